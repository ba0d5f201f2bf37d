// UTF-8 to wide text and back, for the host's narrow world.
#pragma once
#include "platform/win32.h"

#include <string>

// Pairs of UTF-16 surrogates are joined; a lone surrogate or a value past U+10FFFF becomes
// U+FFFD.
std::string CompatWideToUtf8(const WCHAR *text, size_t length);
// A byte that does not start a valid UTF-8 sequence becomes `invalid`, or, when `invalid` is 0,
// the Latin-1 character of that byte.
std::wstring CompatUtf8ToWide(const char *text, size_t length, WCHAR invalid);
