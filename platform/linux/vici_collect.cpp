// What the tool itself never does with VICI: encode a decoded message again and keep every
// event of a stream. For the tests, the fuzzers, the benchmarks and the lab's tool; a static
// library member of its own, so the shipped binary links none of it.
#include "platform/linux/vici.h"

static bool EncodeChildren(const ViciNode &section, std::string *message)
{
    for (const ViciNode &child : section.children) {
        bool fOk = true;
        switch (child.kind) {
        case VICI_NODE_KEY_VALUE:
            fOk = ViciAddKeyValue(message, child.name, child.value);
            break;
        case VICI_NODE_LIST:
            fOk = ViciAddListStart(message, child.name);
            for (size_t i = 0; fOk && i < child.items.size(); ++i)
                fOk = ViciAddListItem(message, child.items[i]);
            ViciAddListEnd(message);
            break;
        case VICI_NODE_SECTION:
            fOk = ViciAddSectionStart(message, child.name) && EncodeChildren(child, message);
            ViciAddSectionEnd(message);
            break;
        }
        if (!fOk)
            return false;
    }
    return true;
}

bool ViciEncodeMessage(const ViciNode &root, std::string *message)
{
    std::string out;

    if (!EncodeChildren(root, &out))
        return false;
    message->append(out);
    return true;
}

ViciStatus ViciCollectEvent(void *context, const ViciNode &event, size_t wireBytes)
{
    ViciEvents *collected = (ViciEvents *)context;

    if (wireBytes > VICI_MAX_KEPT_BYTES - collected->keptBytes)
        return VICI_MALFORMED;
    collected->keptBytes += wireBytes;
    collected->events.push_back(event);
    return VICI_OK;
}
