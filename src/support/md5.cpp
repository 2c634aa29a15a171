/*
 * Computes the MD5 digest of a buffer and writes it as hex text. The digest routine feeds the
 * whole 64-byte blocks straight from the input to the state, then one or two padded blocks built
 * on the stack, and turns the four state words into 16 bytes. The state carries over from block to
 * block, so blocks must go in order and each digest starts from a fresh state.
 */
#include "support/md5.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/errors.h"

namespace {

// Per-round shift amounts and the sine-derived constants of the algorithm.
constexpr uint32_t shifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must be 1 to 31, since a shift by 32 is undefined; the table above holds 4 to 23.
inline uint32_t rotate_left(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

struct MD5_STATE {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

    void block(const unsigned char* p) {
        uint32_t m[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            // Lowest byte first whatever the host's byte order or the alignment of p. The casts
            // come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
            // would not fit.
            m[i] = static_cast<uint32_t>(p[4 * i]) | static_cast<uint32_t>(p[4 * i + 1]) << 8 |
                   static_cast<uint32_t>(p[4 * i + 2]) << 16 |
                   static_cast<uint32_t>(p[4 * i + 3]) << 24;
        }
        uint32_t aa = a, bb = b, cc = c, dd = d;
        // One step: mix, rotate, and shift the four words along.
        auto step = [&](uint32_t f, int i, int g) {
            // Taken before the words move along, as it needs the old aa and bb.
            uint32_t next = bb + rotate_left(aa + f + sines[i] + m[g], shifts[i]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = next;
        };
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) step((bb & cc) | (~bb & dd), i, i);
#pragma GCC unroll 16
        // Picks the words in the order 1, 6, 11, 0 and so on: for i = 17, 86 % 16 = 6.
        for (int i = 16; i < 32; ++i) step((dd & bb) | (~dd & cc), i, (5 * i + 1) % 16);
#pragma GCC unroll 16
        for (int i = 32; i < 48; ++i) step(bb ^ cc ^ dd, i, (3 * i + 5) % 16);
#pragma GCC unroll 16
        for (int i = 48; i < 64; ++i) step(cc ^ (bb | ~dd), i, (7 * i) % 16);
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
};

void md5_digest(const unsigned char* data, size_t len, unsigned char digest[16]) {
    MD5_STATE st;
    size_t whole = len - len % 64;
    for (size_t i = 0; i < whole; i += 64) st.block(data + i);

    // Padding: a 1 bit, zeros to 56 mod 64, then the bit length, little-endian.
    unsigned char tail[128] = {};
    size_t rest = len - whole;
    if (rest > 0) memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes: a rest of 55 just fills one block, 56
    // needs a second.
    size_t tail_len = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(len) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    st.block(tail);
    if (tail_len == 128) st.block(tail + 64);

    const uint32_t words[4] = {st.a, st.b, st.c, st.d};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(words[i] >> (8 * j));
    }
}

}  // namespace

int md5_block_hex(const unsigned char* data, int len, char* out) {
    // Checked before the cast to size_t below, which would turn -1 into a huge length.
    if (len < 0) {
        out[0] = '\0';
        return ERR_NEGATIVE;
    }
    unsigned char digest[16];
    md5_digest(data, static_cast<size_t>(len), digest);
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    out[32] = '\0';
    return 0;
}

std::string md5_of_block(const unsigned char* data, int len) {
    char out[33];
    // The result code can be dropped: a negative len leaves out as an empty string.
    md5_block_hex(data, len, out);
    return out;
}
