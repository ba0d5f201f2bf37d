// printf-style formatting by the platform's rules, for the console (vwprintf) and for bounded
// narrow buffers (StringCchPrintfA): "%s" is the format's own width of string and "%S" the
// other, "%ld" is 32 bits as the platform's long, a null string prints as "(null)".
#include "platform/win32.h"
#include "platform/compat_internal.h"
#include "platform/compat_utf8.h"

#include <stdio.h>
#include <string.h>
#include <string>
#include <wchar.h>

namespace {

// Formatted text in the units of its format: wide text for the console, bytes for a narrow
// buffer.
struct FormatOutput {
    // The caller sets this once, before FormatTo runs. It picks which of the two strings below
    // grows while the other stays empty, and through TakesWide it also settles what a plain %s or
    // %c means.
    bool fWide;
    std::wstring wide;
    std::string narrow;
};

// These are sizes of the argument, not of the host's own types: a single l gives kSize32, so %ld
// reads 32 bits even where the host's long has 64.
enum ArgSize { kSizeDefault, kSizeChar, kSizeShort, kSize32, kSize64, kSizeLongDouble };

// What stands between '%' and the conversion letter.
struct Directive {
    std::string flags;
    // In width and precision -1 marks a value that was not given, which differs from 0: "%.0f"
    // carries precision 0 and prints no decimals, while "%f" carries -1 and leaves the host's
    // default.
    int width = -1;
    int precision = -1;
    ArgSize size = kSizeDefault;
    bool fForceNarrow = false; // h
    bool fForceWide = false;   // l or w
    bool fLeft = false;
};

} // namespace

static void AppendAscii(FormatOutput *out, const char *text, size_t length)
{
    if (out->fWide) {
        // Going through UCHAR stops a byte above 0x7F from being sign-extended where char is
        // signed.
        for (size_t i = 0; i < length; ++i)
            out->wide.push_back((WCHAR)(UCHAR)text[i]);
    } else {
        out->narrow.append(text, length);
    }
}

// The piece of one conversion, padded to its width.
static void AppendPiece(FormatOutput *out, const std::wstring &wide, const std::string &narrow,
                        int width, bool fLeft)
{
    // Width counts units of the output, so only the string that matches fWide is measured and
    // used. Width 5 with "abc" gives 2 spaces; width 2 gives none, and the text is not cut. The
    // test for a positive width comes before the cast because -1 as a size_t would be enormous.
    const size_t length = out->fWide ? wide.size() : narrow.size();
    const size_t padding = width > 0 && (size_t)width > length ? (size_t)width - length : 0;

    if (!fLeft)
        AppendAscii(out, std::string(padding, ' ').c_str(), padding);
    if (out->fWide)
        out->wide += wide;
    else
        out->narrow += narrow;
    if (fLeft)
        AppendAscii(out, std::string(padding, ' ').c_str(), padding);
}

// Precision cuts the source bytes first, then the text is converted if needed, and AppendPiece
// pads the converted result. "%6.3S" in a wide format turns "abcdef" into three spaces and "abc".
static void AppendNarrowText(FormatOutput *out, const char *text, int precision, int width,
                             bool fLeft)
{
    size_t length = 0;

    // The substitute is put in place before strlen and then obeys precision like other text, so
    // "%.3s" with a null string prints "(nu".
    if (text == NULL)
        text = "(null)";
    length = strlen(text);
    if (precision >= 0 && (size_t)precision < length)
        length = (size_t)precision;
    if (out->fWide)
        AppendPiece(out, CompatUtf8ToWide(text, length, 0), std::string(), width, fLeft);
    else
        AppendPiece(out, std::wstring(), std::string(text, length), width, fLeft);
}

// Precision counts wide characters here and is applied before the conversion to UTF-8, so a narrow
// result can hold more bytes than the precision names.
static void AppendWideText(FormatOutput *out, const WCHAR *text, int precision, int width,
                           bool fLeft)
{
    size_t length = 0;

    if (text == NULL)
        text = L"(null)";
    length = wcslen(text);
    if (precision >= 0 && (size_t)precision < length)
        length = (size_t)precision;
    if (out->fWide)
        AppendPiece(out, std::wstring(text, length), std::string(), width, fLeft);
    else
        AppendPiece(out, std::wstring(), CompatWideToUtf8(text, length), width, fLeft);
}

// A host printf conversion for a number: only flags, width, precision and conversion come
// from the caller's format, so the host's rules agree with the platform's here.
static std::string HostDirective(const Directive &directive, const char *length, char conversion)
{
    // The caller's size letters are left out and the given length is used instead, since the value
    // has already been read and widened. A '*' has become a number by now, so the pattern takes
    // exactly one argument: "%-8.3hd" becomes "%-8.3lld".
    std::string pattern = "%" + directive.flags;
    if (directive.width >= 0)
        pattern += std::to_string(directive.width);
    if (directive.precision >= 0)
        pattern += "." + std::to_string(directive.precision);
    return pattern + length + conversion;
}

template <typename CharT> static bool IsDigit(CharT c)
{
    return c >= '0' && c <= '9';
}

// Each caller of FormatTo pairs the format's character type with fWide, so these casts copy the
// format's units unchanged.
template <typename CharT>
static void AppendFormatText(FormatOutput *out, const CharT *begin, const CharT *end)
{
    for (const CharT *q = begin; q < end; ++q) {
        if (out->fWide)
            out->wide.push_back((WCHAR)*q);
        else
            out->narrow.push_back((char)*q);
    }
}

// Leaves the caller's pointer on the first unit that is not a digit. With no digits at all it
// returns 0, which is how "%.f" gets precision 0.
template <typename CharT> static int ReadDigits(const CharT **p)
{
    int value = 0;

    while (IsDigit(**p))
        value = value * 10 + (int)(*(*p)++ - '0');
    return value;
}

template <typename CharT> static const CharT *ReadSize(const CharT *p, Directive *directive)
{
    // Longer prefixes are tested before their first letter alone; otherwise "hh" would be taken as
    // h and the second h as the conversion letter. The && stops at the terminator, so nothing past
    // the end is read.
    if (*p == 'h' && p[1] == 'h') {
        directive->size = kSizeChar;
        return p + 2;
    }
    if (*p == 'h') {
        directive->size = kSizeShort;
        // The letter h serves two purposes: a 16-bit integer for the number conversions, narrow
        // text for the character and string ones. Both are recorded, as the conversion letter is
        // not yet known.
        directive->fForceNarrow = true;
        return p + 1;
    }
    if (*p == 'l' && p[1] == 'l') {
        directive->size = kSize64;
        return p + 2;
    }
    if (*p == 'l' || *p == 'w') {
        directive->size = kSize32;
        directive->fForceWide = true;
        return p + 1;
    }
    if (*p == 'I' && p[1] == '6' && p[2] == '4') {
        directive->size = kSize64;
        return p + 3;
    }
    if (*p == 'I' && p[1] == '3' && p[2] == '2') {
        directive->size = kSize32;
        return p + 3;
    }
    if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j' || *p == 'q') {
        directive->size = kSize64;
        return p + 1;
    }
    if (*p == 'L') {
        directive->size = kSizeLongDouble;
        return p + 1;
    }
    return p;
}

// Flags, width, precision and size, from just after the '%' to the conversion letter; a '*'
// takes its value from the arguments.
template <typename CharT>
static const CharT *ReadDirective(const CharT *p, va_list *args, Directive *directive)
{
    // A leading 0 is a flag, not part of the width: "%08d" yields the flag 0 and the width 8.
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
        directive->flags.push_back((char)*p++);
    if (*p == '*') {
        directive->width = va_arg(*args, int);
        // A negative '*' width means left alignment: -8 becomes the flag '-' and the width 8. A
        // negative '*' precision is kept as it is, because later code treats any value below 0 as
        // not given.
        if (directive->width < 0) {
            directive->flags.push_back('-');
            directive->width = -directive->width;
        }
        ++p;
    } else if (IsDigit(*p)) {
        directive->width = ReadDigits(&p);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            directive->precision = va_arg(*args, int);
            ++p;
        } else {
            directive->precision = ReadDigits(&p);
        }
    }
    p = ReadSize(p, directive);
    // Derived last, since the '-' may come from the written flags or from a negative '*' width.
    directive->fLeft = directive->flags.find('-') != std::string::npos;
    return p;
}

static void AppendInteger(FormatOutput *out, const Directive &directive, char conversion,
                          va_list *args)
{
    const bool fSigned = conversion == 'd' || conversion == 'i';
    long long value = 0;
    char number[512];

    // The type named in va_arg must match what was passed, or the arguments after it are misread.
    // Reading unsigned 32-bit values as unsigned int keeps the widening from adding sign bits: -1
    // under %x prints ffffffff, not sixteen digits.
    if (directive.size == kSize64)
        value = va_arg(*args, long long);
    else if (fSigned)
        value = va_arg(*args, int);
    else
        value = (long long)va_arg(*args, unsigned int);
    // Char and short arguments arrive promoted to int, so they are cut back here: 200 under %hhd
    // prints -56, and 65537 under %hu prints 1.
    if (directive.size == kSizeChar)
        value = fSigned ? (long long)(signed char)value : (long long)(unsigned char)value;
    else if (directive.size == kSizeShort)
        value = fSigned ? (long long)(short)value : (long long)(unsigned short)value;
    else if (directive.size != kSize64 && !fSigned)
        value = (long long)(unsigned int)value;
    const std::string pattern = HostDirective(directive, "ll", conversion);
    snprintf(number, sizeof(number), pattern.c_str(), value);
    AppendAscii(out, number, strlen(number));
}

static void AppendFloat(FormatOutput *out, const Directive &directive, char conversion,
                        va_list *args)
{
    // A long double is passed differently from a double, so it must be fetched as its own type
    // before being reduced to double for the host pattern.
    const double value = directive.size == kSizeLongDouble ? (double)va_arg(*args, long double)
                                                           : va_arg(*args, double);
    const std::string pattern = HostDirective(directive, "", conversion);
    char number[512];

    snprintf(number, sizeof(number), pattern.c_str(), value);
    AppendAscii(out, number, strlen(number));
}

static void AppendPointer(FormatOutput *out, const Directive &directive, va_list *args)
{
    const void *value = va_arg(*args, void *);
    char number[32];

    // The platform prints pointers as 16 uppercase hex digits without a prefix, so 0x1F becomes
    // 000000000000001F. Only the width and the '-' flag of the directive are applied.
    snprintf(number, sizeof(number), "%016llX", (unsigned long long)(uintptr_t)value);
    AppendPiece(out, CompatUtf8ToWide(number, strlen(number), 0), number, directive.width,
                directive.fLeft);
}

// 'c' and 's' are the format's own width of character, 'C' and 'S' the other; h and l decide
// alone.
static bool TakesWide(const FormatOutput *out, const Directive &directive, bool fOwn)
{
    // With neither h nor l, %S in a narrow format has fOwn false and fWide false, so it takes wide
    // text; in a wide format it takes narrow text.
    return directive.fForceWide || (!directive.fForceNarrow && (fOwn ? out->fWide : !out->fWide));
}

static void AppendCharacter(FormatOutput *out, const Directive &directive, bool fOwn, va_list *args)
{
    // Character arguments are passed promoted to int, whichever width is meant. The value then
    // goes through the text helpers for conversion and padding, with precision -1 because
    // precision does not apply to characters.
    const int value = va_arg(*args, int);

    if (TakesWide(out, directive, fOwn)) {
        const WCHAR text[2] = {(WCHAR)value, 0};
        AppendWideText(out, text, -1, directive.width, directive.fLeft);
    } else {
        const char text[2] = {(char)value, 0};
        AppendNarrowText(out, text, -1, directive.width, directive.fLeft);
    }
}

static void AppendString(FormatOutput *out, const Directive &directive, bool fOwn, va_list *args)
{
    if (TakesWide(out, directive, fOwn))
        AppendWideText(out, va_arg(*args, const WCHAR *), directive.precision, directive.width,
                       directive.fLeft);
    else
        AppendNarrowText(out, va_arg(*args, const char *), directive.precision, directive.width,
                         directive.fLeft);
}

template <typename CharT>
static void FormatTo(FormatOutput *out, const CharT *format, va_list *args)
{
    const CharT *p = format;

    // Every helper takes the same va_list by pointer, so what one conversion consumes is gone for
    // the next. A new conversion must read exactly its own argument to keep the later ones
    // aligned.
    while (*p != 0) {
        const CharT *start = p;
        Directive directive;

        if (*p != '%') {
            AppendFormatText(out, p, p + 1);
            ++p;
            continue;
        }
        p = ReadDirective(p + 1, args, &directive);
        const CharT conversion = *p;
        // A format that ends inside a directive leaves p on the terminator, so the loop ends and
        // the default branch prints the unfinished text.
        if (conversion != 0)
            ++p;
        switch (conversion) {
        case '%':
            AppendAscii(out, "%", 1);
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            AppendInteger(out, directive, (char)conversion, args);
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            AppendFloat(out, directive, (char)conversion, args);
            break;
        case 'p':
            AppendPointer(out, directive, args);
            break;
        case 'c':
        case 'C':
            AppendCharacter(out, directive, conversion == 'c', args);
            break;
        case 's':
        case 'S':
            AppendString(out, directive, conversion == 's', args);
            break;
        case 'n':
            // Writing through a format is refused on the platform; the pointer is consumed.
            (void)va_arg(*args, void *);
            break;
        default:
            // Not a conversion: the text stands as written.
            AppendFormatText(out, start, p);
            break;
        }
    }
}

int CompatVwprintf(const wchar_t *format, va_list args)
{
    FormatOutput out;
    va_list copy;
    std::string utf8;

    if (format == NULL)
        return -1;
    out.fWide = true;
    // On some ABIs a va_list parameter decays to a pointer, so its address has the wrong type for
    // FormatTo; a local copy has the right one.
    va_copy(copy, args);
    FormatTo(&out, format, &copy);
    va_end(copy);

    // Standard output carries UTF-8 whatever the locale says.
    utf8 = CompatWideToUtf8(out.wide.data(), out.wide.size());
    // The hook gets the text first. Standard output is used when there are no hooks or the hook
    // returns false.
    if (gCompatHooks == NULL || !gCompatHooks->consoleText(utf8.data(), utf8.size())) {
        if (fwrite(utf8.data(), 1, utf8.size(), stdout) != utf8.size())
            return -1;
    }
    // The count is in wide characters, not in the UTF-8 bytes written.
    return (int)out.wide.size();
}

HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...)
{
    const size_t kMaxChars = 2147483647;
    FormatOutput out;
    va_list args;
    size_t length = 0;

    // Checked before anything is written, since even the empty string stored for a null format
    // needs one element of room.
    if (pszDest == NULL || cchDest == 0 || cchDest > kMaxChars)
        return STRSAFE_E_INVALID_PARAMETER;
    if (pszFormat == NULL) {
        pszDest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    out.fWide = false;
    va_start(args, pszFormat);
    FormatTo(&out, pszFormat, &args);
    va_end(args);

    length = out.narrow.size();
    // Equality is already too long, because the terminator needs a place. With cchDest 4, "hello"
    // leaves "hel" and a terminator, and the caller gets the truncated text along with the error.
    if (length >= cchDest) {
        memcpy(pszDest, out.narrow.data(), cchDest - 1);
        pszDest[cchDest - 1] = '\0';
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    memcpy(pszDest, out.narrow.data(), length);
    pszDest[length] = '\0';
    return S_OK;
}
