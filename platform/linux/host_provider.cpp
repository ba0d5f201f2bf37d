// The host executable's provider: the Linux one, on the system's kernel.
#include "platform/linux/ipsec_linux.h"

const CompatIpsecProvider *CompatHostIpsecProvider(void)
{
    return LinuxIpsecProvider();
}
