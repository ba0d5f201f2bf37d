// UTF-8 to wide text and back.
#include "platform/win32.h"
#include "platform/compat_utf8.h"

// Converts wide text to UTF-8 and back, substituting for malformed input instead of failing.
// CompatWideToUtf8 forms one code point at a time and has it written here as one to four bytes; in
// the other direction DecodeUtf8 validates one sequence and CompatUtf8ToWide stores its value or a
// substitute. No range check is made here, so the caller must first replace surrogates and values
// above 0x10FFFF.
static void AppendUtf8(std::string *out, UINT32 c)
{
    if (c < 0x80) {
        out->push_back((char)c);
    } else if (c < 0x800) {
        // U+00E9, for example, becomes 0xC3 0xA9: the top bits 3 go in the lead byte, the low six
        // bits 0x29 in the second.
        out->push_back((char)(0xC0 | (c >> 6)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back((char)(0xE0 | (c >> 12)));
        out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (c >> 18)));
        out->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (c & 0x3F)));
    }
}

std::string CompatWideToUtf8(const WCHAR *text, size_t length)
{
    std::string out;

    for (size_t i = 0; i < length; ++i) {
        UINT32 c = (UINT32)text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && (UINT32)text[i + 1] >= 0xDC00 &&
            (UINT32)text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra ++i skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + ((UINT32)text[i + 1] - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            // An unpaired surrogate or a value beyond Unicode becomes the replacement character.
            c = 0xFFFD;
        }
        AppendUtf8(&out, c);
    }
    return out;
}

// The length of the valid UTF-8 sequence at text (its value in *c), or 0.
static size_t DecodeUtf8(const unsigned char *text, size_t length, UINT32 *c)
{
    size_t needed = 0;
    UINT32 value = 0;
    UINT32 least = 0;

    if (text[0] < 0x80) {
        *c = text[0];
        return 1;
    }
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
    // none of them may lead.
    if (text[0] >= 0xC2 && text[0] <= 0xDF) {
        needed = 2;
        value = text[0] & 0x1F;
        least = 0x80;
    } else if (text[0] >= 0xE0 && text[0] <= 0xEF) {
        needed = 3;
        value = text[0] & 0x0F;
        least = 0x800;
    } else if (text[0] >= 0xF0 && text[0] <= 0xF4) {
        needed = 4;
        value = text[0] & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (needed > length)
        return 0;
    for (size_t i = 1; i < needed; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (text[i] & 0x3F);
    }
    // The lead byte does not rule out everything: E0 80 80 decodes to 0, below the least value
    // 0x800 for three bytes, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *c = value;
    return needed;
}

std::wstring CompatUtf8ToWide(const char *text, size_t length, WCHAR invalid)
{
    const unsigned char *bytes = (const unsigned char *)text;
    std::wstring out;
    size_t i = 0;

    while (i < length) {
        UINT32 c = 0;
        const size_t used = DecodeUtf8(bytes + i, length - i, &c);
        if (used == 0) {
            // Only one byte is skipped, so decoding resumes at the next: E2 82 41 gives two
            // substitutes and then A. With invalid 0 the byte's own value is kept as the
            // character.
            out.push_back(invalid != 0 ? invalid : (WCHAR)bytes[i]);
            ++i;
        } else {
            // The whole code point goes into one element, never a surrogate pair, which relies on
            // a 32-bit wchar_t.
            out.push_back((WCHAR)c);
            i += used;
        }
    }
    return out;
}
