// Reading a kestrava transcript: its success line, SA lines, the code of a failure, its usage text.
#include "check/transcript.h"

#include "check/text.h"

#include <stdlib.h>
#include <string.h>

namespace {

const char kSuccessPrefix[] = "TCP over IPSec WSAConnect: success, ";

// The fields of an SA line before the first one that ends in the given unit: its algorithms (and,
// for the main mode, its authentication methods), without lifetimes, addresses or cookies.
std::string LeadingFields(const std::string &fields, const char *unit)
{
    std::string kept;
    size_t start = 0;
    while (start <= fields.size()) {
        size_t end = fields.find(", ", start);
        if (end == std::string::npos)
            end = fields.size();
        const std::string field = fields.substr(start, end - start);
        const size_t unitLength = strlen(unit);
        if (field.size() > unitLength &&
            field.compare(field.size() - unitLength, unitLength, unit) == 0 &&
            IsDigits(field.substr(0, field.size() - unitLength)))
            break;
        kept += kept.empty() ? field : ", " + field;
        start = end + 2;
    }
    return kept;
}

// "TCP over IPSec WSAConnect: success, 0.35s from 10.99.0.1:39288 to 10.99.0.2:5001"
bool ParseSuccessLine(const std::string &line, std::string *seconds, std::string *peer)
{
    if (!StartsWith(line, kSuccessPrefix))
        return false;
    const std::string rest = line.substr(sizeof(kSuccessPrefix) - 1);
    const size_t unit = rest.find("s from ");
    const size_t to = rest.rfind(" to ");
    if (unit == std::string::npos || to == std::string::npos || to < unit)
        return false;
    const std::string time = rest.substr(0, unit);
    const size_t dot = time.find('.');
    if (dot == std::string::npos || !IsDigits(time.substr(0, dot)) ||
        !IsDigits(time.substr(dot + 1)))
        return false;
    *seconds = time;
    *peer = rest.substr(to + 4);
    return !peer->empty();
}

// "0x3601 - The IKE daemon has no ..." or "0xffffffff"
bool ParseCodeLine(const std::string &line, uint32_t *code)
{
    if (!StartsWith(line, "0x"))
        return false;
    size_t end = 2;
    while (end < line.size() &&
           ((line[end] >= '0' && line[end] <= '9') || (line[end] >= 'a' && line[end] <= 'f')))
        ++end;
    if (end == 2 || end > 10)
        return false;
    if (end != line.size() && line.compare(end, 3, " - ") != 0)
        return false;
    *code = (uint32_t)strtoul(line.substr(2, end - 2).c_str(), NULL, 16);
    return true;
}

std::vector<std::string> SplitLines(const std::string &output, bool *fPartial)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        const bool fLast = end == std::string::npos;
        if (fLast)
            end = output.size();
        std::string line = output.substr(start, end - start);
        // The Windows console stream ends lines with CRLF, and a system text with one more CR.
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    *fPartial = !output.empty() && output.back() != '\n';
    return lines;
}

bool IsUsageText(const std::vector<std::string> &lines)
{
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (StartsWith(lines[i], "Kestrava Version ") && lines[i + 2] == "Usage:")
            return true;
    }
    return false;
}

} // namespace

Transcript ReadTranscript(const std::string &output)
{
    Transcript read;
    read.lines = SplitLines(output, &read.fPartial);
    read.fUsage = IsUsageText(read.lines);
    const std::vector<std::string> &lines = read.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!read.fConnected)
            read.fConnected = ParseSuccessLine(lines[i], &read.connectTime, &read.peer);
        if (StartsWith(lines[i], "IKEQM: ") && read.qmAlgorithms.empty())
            read.qmAlgorithms = LeadingFields(lines[i].substr(7), "kb");
        if (StartsWith(lines[i], "IKEMM: ") && read.ikeAlgorithms.empty())
            read.ikeAlgorithms = LeadingFields(lines[i].substr(7), "s");
        // A system text may run over several lines; the code is on the one after " failed".
        if (lines[i] == " failed" && i + 1 < lines.size() &&
            ParseCodeLine(lines[i + 1], &read.code)) {
            read.fHasCode = true;
            read.codeLine = SafeText(lines[i + 1], kMaxSummaryText);
        }
    }
    return read;
}
