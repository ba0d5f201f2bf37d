// Running kestrava as a child with a deadline, one implementation per platform.
#pragma once

#include "check/check.h"

#include <string>
#include <vector>

// The kestrava to run: the one named, else the one beside this program, else the first on PATH.
// Returns an empty string, with the reason in *error, when there is none.
std::string FindKestrava(const std::string &named, std::string *error);

// Runs program with args, its standard output read into the result (at most kMaxChildOutput
// bytes), its standard input empty and its standard error ours. At the deadline, or when it
// prints too much, it is ended and reaped before this returns.
ChildRun RunChild(const std::string &program, const std::vector<std::string> &args,
                  unsigned timeoutMs);
