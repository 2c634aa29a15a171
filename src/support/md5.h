// MD5 digests (RFC 1321) as lower-case hex.
#pragma once

#include <string>

// 32 lower-case hex digits and a NUL into out (33 bytes). 0; ERR_NEGATIVE
// (out empty) for a negative len.
int md5_block_hex(const unsigned char* data, int len, char* out);

// The same digits as a string (empty for a negative len).
std::string md5_of_block(const unsigned char* data, int len);
