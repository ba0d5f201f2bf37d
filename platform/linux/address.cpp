// The provider's address conversions.
#include "platform/linux/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

// Converts addresses between text, socket bytes and host-order integers, with LinuxAddress as the
// common form. The header spells out the system's numbers itself, and these checks stop the build
// if they differ.
static_assert(AF_INET == kLinuxAfInet && AF_INET6 == kLinuxAfInet6, "the host's families");
static_assert(IPPROTO_TCP == kLinuxProtoTcp && IPPROTO_ESP == kLinuxProtoEsp &&
                  IPPROTO_AH == kLinuxProtoAh,
              "the host's protocols");

static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Any family but IPv4 gives 16, including 0 for none.
size_t LinuxAddressSize(int family)
{
    return family == kLinuxAfInet ? 4 : 16;
}

bool LinuxParseAddress(const std::string &text, LinuxAddress *address)
{
    *address = LinuxAddress();
    // c_str() ends at the first NUL, so text after one would otherwise go unnoticed.
    if (text.find('\0') != std::string::npos)
        return false;
    if (inet_pton(AF_INET, text.c_str(), address->bytes) == 1) {
        address->family = kLinuxAfInet;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), address->bytes) == 1) {
        address->family = kLinuxAfInet6;
        return true;
    }
    return false;
}

// Family 0 equals nothing, not even itself.
bool LinuxSameAddress(const LinuxAddress &a, const LinuxAddress &b)
{
    return a.family == b.family && a.family != 0 &&
           memcmp(a.bytes, b.bytes, LinuxAddressSize(a.family)) == 0;
}

LinuxAddress LinuxAddressOfV6Bytes(const uint8_t bytes[16])
{
    LinuxAddress address;

    if (memcmp(bytes, kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        address.family = kLinuxAfInet;
        memcpy(address.bytes, bytes + 12, 4);
    } else {
        address.family = kLinuxAfInet6;
        memcpy(address.bytes, bytes, 16);
    }
    return address;
}

// Undoes LinuxAddressOfV6Bytes: 12 prefix bytes, then the 4 of IPv4.
void LinuxV6BytesOfAddress(const LinuxAddress &address, uint8_t bytes[16])
{
    if (address.family == kLinuxAfInet) {
        memcpy(bytes, kMappedPrefix, sizeof(kMappedPrefix));
        memcpy(bytes + 12, address.bytes, 4);
    } else {
        memcpy(bytes, address.bytes, 16);
    }
}

uint32_t LinuxV4HostOrder(const LinuxAddress &address)
{
    return ((uint32_t)address.bytes[0] << 24) | ((uint32_t)address.bytes[1] << 16) |
           ((uint32_t)address.bytes[2] << 8) | address.bytes[3];
}

LinuxAddress LinuxAddressOfV4HostOrder(uint32_t value)
{
    LinuxAddress address;

    address.family = kLinuxAfInet;
    address.bytes[0] = (uint8_t)(value >> 24);
    address.bytes[1] = (uint8_t)(value >> 16);
    address.bytes[2] = (uint8_t)(value >> 8);
    address.bytes[3] = (uint8_t)value;
    return address;
}
