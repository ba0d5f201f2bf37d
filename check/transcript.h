// What one kestrava transcript says, read from the lines kestrava is specified to print.
#pragma once

#include "check/check.h"

#include <string>
#include <vector>

struct Transcript : ProbeFacts {
    std::vector<std::string> lines; // as printed, without their line ends
    bool fPartial = false;          // the output ends in the middle of a line
    bool fUsage = false;            // kestrava printed its usage text
    std::string codeLine;           // the line of the code, made safe for a status line
};

Transcript ReadTranscript(const std::string &output);
