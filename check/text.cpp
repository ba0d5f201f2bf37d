// Safe text for the monitoring system, and the tests the parsers make of a field.
#include "check/text.h"

#include <stdint.h>
#include <string.h>

bool StartsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool IsDigits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], with its code point; 0 for none.
size_t Utf8Sequence(const std::string &text, size_t i, uint32_t *point)
{
    const unsigned char c = (unsigned char)text[i];
    size_t length = 0;
    uint32_t min = 0;
    if (c < 0x80)
        length = 1;
    else if ((c & 0xe0) == 0xc0)
        length = 2, min = 0x80;
    else if ((c & 0xf0) == 0xe0)
        length = 3, min = 0x800;
    else if ((c & 0xf8) == 0xf0)
        length = 4, min = 0x10000;
    if (length == 0 || i + length > text.size())
        return 0;
    *point = length == 1 ? c : (c & (0x7f >> length));
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = (unsigned char)text[i + k];
        if ((next & 0xc0) != 0x80)
            return 0;
        *point = (*point << 6) | (next & 0x3f);
    }
    if (length > 1 && (*point < min || *point > 0x10ffff || (*point >= 0xd800 && *point <= 0xdfff)))
        return 0;
    return length;
}

} // namespace

std::string SafeText(const std::string &text, size_t limit)
{
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < limit) {
        uint32_t point = 0;
        const size_t length = Utf8Sequence(text, i, &point);
        if (length == 0) {
            out += '?';
            ++i;
            continue;
        }
        // A terminal obeys C1 controls (U+0080-U+009F) as it does C0 ones.
        if (point == '\t')
            out += ' ';
        else if (point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == '|')
            out += '?';
        else if (out.size() + length > limit)
            break;
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}
