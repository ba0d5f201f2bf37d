// SHA-1 as FIPS 180-4 defines it, over a whole message in memory.
#include "platform/linux/sha1.h"

#include <stdint.h>

// Hashes a padded copy of the data in 64-byte blocks, mixing each block into five running words
// that become the digest. Rotate serves both the expansion of a block and its rounds; its count
// must stay from 1 to 31, since shifting 32 bits by 32 is undefined.
static uint32_t Rotate(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

std::string LinuxSha1(const std::string &data)
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string message = data;
    const uint64_t bits = (uint64_t)data.size() * 8;

    message += '\x80';
    // With 3 bytes of data the marker makes 4, 52 zeros bring 56 and the length fills the block to
    // 64; 56 bytes of data run on to 128.
    while (message.size() % 64 != 56)
        message += '\0';
    for (int i = 7; i >= 0; --i)
        message += (char)(uint8_t)(bits >> (8 * i));
    for (size_t block = 0; block < message.size(); block += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) {
            const uint8_t *p = (const uint8_t *)message.data() + block + 4 * t;
            w[t] = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
        }
        for (int t = 16; t < 80; ++t)
            w[t] = Rotate(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t next = Rotate(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rotate(b, 30);
            b = a;
            a = next;
        }
        // Adding to the old words instead of replacing them makes the result depend on the blocks
        // before this one.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::string digest;
    for (uint32_t word : h) {
        for (int i = 3; i >= 0; --i)
            digest += (char)(uint8_t)(word >> (8 * i));
    }
    return digest;
}
