// What one kestrava transcript says, read from the lines kestrava is specified to print.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct Transcript {
    std::vector<std::string> lines; // as printed, without their line ends
    bool fPartial = false;          // the output ends in the middle of a line
    bool fUsage = false;            // kestrava printed its usage text
    bool fConnected = false;
    std::string connectTime; // as kestrava printed it, in seconds
    std::string peer;        // the remote address and port of the success line
    std::string qmAlgorithms;
    std::string ikeAlgorithms;
    bool fHasCode = false;
    uint32_t code = 0;
    std::string codeLine; // the line of the code, made safe for a status line
};

Transcript ReadTranscript(const std::string &output);
