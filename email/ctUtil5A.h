#pragma once
// MD5 message digests (RFC 1321). The caller owns the context; the digest is 16 bytes.
#include <cstdint>
#include <string>

namespace kw::email {

struct TMD5Context {
  uint32_t State[4];
  uint32_t Count[2];  // message length in bits, low word first
  uint8_t Buffer[64];
};
using TMD5Digest = uint8_t[16];

void Md5Start(TMD5Context& Context);
void Md5Add(TMD5Context& Context, const void* Data, int Len);
void Md5AddBuffer(TMD5Context& Context, const void* Data, int Len);
void Md5Finish(TMD5Digest& Digest, TMD5Context& Context);

// Convenience: the 16 digest bytes of a text, and their lower-case hexadecimal form.
std::string Md5Bytes(const std::string& Data);
std::string Md5Hex(const std::string& Data);

}  // namespace kw::email
