/*
 * Checks the MD5 functions against known digests, through both the string form and the buffer
 * form. The inputs cover short texts, lengths on either side of the padding edges, zero bytes and
 * negative lengths.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/errors.h"

namespace {

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Md5, ReferenceSuite) {
    const struct {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string in = c.in;
        EXPECT_EQ(md5_of_block(bytes(in), static_cast<int>(in.size())), c.digest);
        char out[33];
        // Filled with a non-digit, so the digits compared below can only come from this call.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(md5_block_hex(bytes(in), static_cast<int>(in.size()), out), 0);
        EXPECT_STREQ(out, c.digest);
    }
}

TEST(Md5, PaddingBoundaries) {
    // Lengths around the 56- and 64-byte padding edges, and binary data.
    const struct {
        size_t len;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},   {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},   {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},   {65, "c743a45e0d2e6a95cb859adae0248435"},
        {1000, "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        // 55 is the longest rest that fits one padded block, 56 to 63 take two, and 64 leaves an
        // empty rest after one whole block.
        std::string in(c.len, 'a');
        EXPECT_EQ(md5_of_block(bytes(in), static_cast<int>(in.size())), c.digest);
    }
    // Zero bytes must count as data: a length found by looking for a NUL would be 0 here, not 3.
    const unsigned char zeros[3] = {0, 0, 0};
    EXPECT_EQ(md5_of_block(zeros, 3), "693e9af84d3dfcc71e640e005bdc5e2e");
}

TEST(Md5, NegativeLengthIsRefused) {
    // Starts with text in it, so the empty string afterwards shows that the refusal wrote the
    // terminator.
    char out[33] = "not touched";
    EXPECT_EQ(md5_block_hex(bytes("abc"), -1, out), ERR_NEGATIVE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(md5_of_block(bytes("abc"), -5), "");
}

}  // namespace
