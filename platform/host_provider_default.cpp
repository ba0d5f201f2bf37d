// The host executable built without the Linux provider keeps the honest default, which has no
// IPsec to give and says so.
#include "platform/win32.h"
#include "platform/compat_ipsec.h"

const CompatIpsecProvider *CompatHostIpsecProvider(void)
{
    return NULL;
}
