// Whether an XFRM selector admits a connection, as the kernel matches it.
#include "platform/linux/xfrm.h"

// Compares address prefixes bit by bit from the top of each byte; the full match tests protocol
// and ports first, then leaves both addresses to the address-only check.
static bool PrefixMatches(const LinuxAddress &net, int prefix, const LinuxAddress &address)
{
    // This stands before the family test, so an empty prefix admits an address of either family.
    if (prefix == 0)
        return true;
    if (net.family != address.family)
        return false;
    for (int bit = 0; bit < prefix; ++bit) {
        const uint8_t mask = (uint8_t)(0x80 >> (bit % 8));
        if ((net.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool LinuxSelectorAdmitsAddresses(const LinuxXfrmSelector &sel, const LinuxAddress &src,
                                  const LinuxAddress &dst)
{
    if (sel.family != 0 && sel.family != src.family)
        return false;
    return PrefixMatches(sel.src, sel.prefixSrc, src) && PrefixMatches(sel.dst, sel.prefixDst, dst);
}

bool LinuxSelectorMatches(const LinuxXfrmSelector &sel, const LinuxAddress &src, unsigned sport,
                          const LinuxAddress &dst, unsigned dport)
{
    if (sel.proto != 0 && sel.proto != kLinuxProtoTcp)
        return false;
    // XOR leaves the bits that differ and the mask keeps those that count: mask 0 admits any port.
    if (((sport ^ sel.sport) & sel.sportMask) != 0 || ((dport ^ sel.dport) & sel.dportMask) != 0)
        return false;
    return LinuxSelectorAdmitsAddresses(sel, src, dst);
}
