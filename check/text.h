// The small text services every part of check_kestrava shares: safe text for the monitoring
// system, and the tests the parsers make of a field.
#pragma once

#include <stddef.h>

#include <string>

// One status or label text stays readable; the long output keeps the whole line.
const size_t kMaxSummaryText = 200;

bool StartsWith(const std::string &text, const char *prefix);
bool IsDigits(const std::string &text);
// A line from kestrava, which may carry what a daemon or peer sent: no control character (C0, DEL
// or C1) may reach the monitoring system, and "|" would start its performance data. Well-formed
// UTF-8 passes; each byte of anything else becomes "?". At most limit bytes, whole characters.
std::string SafeText(const std::string &text, size_t limit);
