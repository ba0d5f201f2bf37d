// The VICI packet parser and message decoder over any bytes: a packet that parses and a
// message that decodes must encode back to exactly what was read, however deep the input
// tries to nest.
#include "platform/linux/vici.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ViciPacket packet;
    ViciNode root;
    std::string again;

    if (!ViciParsePacket(data, size, &packet))
        return 0;
    if (!ViciDecodeMessage(packet.message.data(), packet.message.size(), &root))
        return 0;
    if (!ViciEncodeMessage(root, &again) || again != packet.message)
        abort();
    std::string wire;
    if (ViciFramePacket(packet, &wire) && wire.compare(4, std::string::npos, (const char *)data,
                                                       size) != 0)
        abort();
    return 0;
}
