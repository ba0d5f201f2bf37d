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

std::string SafeText(const std::string &text, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '\t')
            out += ' ';
        else if (c < 0x20 || c == 0x7f || c == '|')
            out += '?';
        else
            out += (char)c;
    }
    return out;
}

std::string ValidUtf8(const std::string &text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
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
        bool fValid = length != 0 && i + length <= text.size();
        uint32_t point = length == 1 ? c : (c & (0x7f >> length));
        for (size_t k = 1; fValid && k < length; ++k) {
            const unsigned char next = (unsigned char)text[i + k];
            fValid = (next & 0xc0) == 0x80;
            point = (point << 6) | (next & 0x3f);
        }
        if (fValid && length > 1)
            fValid = point >= min && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
        if (fValid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}
