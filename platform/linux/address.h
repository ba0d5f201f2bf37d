// Addresses as the provider keeps them, and every conversion it needs, written once: the host's
// family and protocol numbers, text, the IPv4-mapped rule of dual-stack sockets, and IPv4 in
// host byte order as the engine's records hold it. No Windows or kernel declarations here, so
// every part of the provider and the daemon's records can use it.
#pragma once
#include <stdint.h>
#include <string>

// The Linux values, which differ from the Windows ones of the layer (AF_INET6 is 23 there).
const int kLinuxAfInet = 2;
const int kLinuxAfInet6 = 10;
const int kLinuxProtoTcp = 6;
const int kLinuxProtoEsp = 50;
const int kLinuxProtoAh = 51;

// An address in network byte order; family is kLinuxAfInet or kLinuxAfInet6, 0 for none.
struct LinuxAddress {
    int family = 0;
    uint8_t bytes[16] = {};
};

// 4 for IPv4, else 16.
size_t LinuxAddressSize(int family);
// The whole text must be the address: a NUL or anything after it makes it none.
bool LinuxParseAddress(const std::string &text, LinuxAddress *address);
bool LinuxSameAddress(const LinuxAddress &a, const LinuxAddress &b);

// Sixteen bytes of an IPv6 socket address: an IPv4-mapped one (::ffff:a.b.c.d) is the IPv4
// address it carries, as a dual-stack socket sends IPv4.
LinuxAddress LinuxAddressOfV6Bytes(const uint8_t bytes[16]);
// The sixteen bytes an IPv6 socket takes for an address: IPv4 in its mapped form.
void LinuxV6BytesOfAddress(const LinuxAddress &address, uint8_t bytes[16]);

// IPv4 in host byte order, as the engine's records hold it.
uint32_t LinuxV4HostOrder(const LinuxAddress &address);
LinuxAddress LinuxAddressOfV4HostOrder(uint32_t value);
