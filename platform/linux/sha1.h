// SHA-1, for the certificate hash the IKE main-mode line shows (a certificate's thumbprint).
#pragma once
#include <string>

// The 20-byte digest of data.
std::string LinuxSha1(const std::string &data);
