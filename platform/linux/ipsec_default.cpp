// Linked into the host executable only: the Linux provider answers from the start. The tests
// install their providers themselves and keep the honest default otherwise.
#include "platform/linux/ipsec_linux.h"

namespace {

struct InstallLinuxProvider {
    InstallLinuxProvider()
    {
        CompatSetIpsecProvider(LinuxIpsecProvider());
    }
} gInstallLinuxProvider;

} // namespace
