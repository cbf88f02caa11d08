// MD5 message digests (RFC 1321).
#include "ctUtil5A.h"

#include <cstring>
#include <vector>

namespace kw::email {

namespace {
// The rotation counts in R run from 4 to 23, so neither shift reaches 0 or 32; a shift by 32 on a
// 32-bit value would be undefined.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Folds one 64-byte block into the four state words. Md5Add calls it whenever the context's buffer
// fills, so it never sees a partial block.
void Md5Block(uint32_t s[4], const uint8_t block[64]) {
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t m[16];
  // Words are read low byte first whatever the machine's byte order: 61 62 63 80 becomes
  // 0x80636261.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and visits every message word once, in
    // another order: step 17 takes word (5*17+1)%16 = 6, step 49 takes word 343%16 = 7.
    if (i < 16) { f = (b & c) | (~b & d); g = i; }
    else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
    else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
    else { f = c ^ (b | ~d); g = (7 * i) % 16; }
    uint32_t t = d;
    d = c;
    c = b;
    // b still holds its old value here, because c = b only copied it; moving this line above that
    // copy would change the digest.
    b = b + Rol(a + f + K[i] + m[g], R[i]);
    a = t;
  }
  s[0] += a; s[1] += b; s[2] += c; s[3] += d;
}
}  // namespace

// Must run before the first Md5Add, and again before a context is reused, since Md5Finish leaves
// it all zero.
void Md5Start(TMD5Context& c) {
  c.State[0] = 0x67452301;
  c.State[1] = 0xefcdab89;
  c.State[2] = 0x98badcfe;
  c.State[3] = 0x10325476;
  c.Count[0] = c.Count[1] = 0;
  std::memset(c.Buffer, 0, sizeof c.Buffer);
}

void Md5Add(TMD5Context& c, const void* Data, int Len) {
  if (Len <= 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  // The count is in bits, so >> 3 gives bytes and & 63 the fill of the buffer: after 70 bytes it
  // is 6.
  uint32_t have = (c.Count[0] >> 3) & 63;
  uint64_t bits = (uint64_t(c.Count[1]) << 32 | c.Count[0]) + (uint64_t(Len) << 3);
  c.Count[0] = static_cast<uint32_t>(bits);
  c.Count[1] = static_cast<uint32_t>(bits >> 32);
  while (Len > 0) {
    uint32_t take = 64 - have;
    if (take > static_cast<uint32_t>(Len)) take = Len;
    std::memcpy(c.Buffer + have, p, take);
    have += take;
    p += take;
    Len -= static_cast<int>(take);
    if (have == 64) {
      Md5Block(c.State, c.Buffer);
      have = 0;
    }
  }
}

void Md5AddBuffer(TMD5Context& c, const void* Data, int Len) {
  std::vector<uint8_t> block(16384);
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  while (Len > 0) {
    int n = Len < 16384 ? Len : 16384;
    std::memcpy(block.data(), p, n);
    Md5Add(c, block.data(), n);
    p += n;
    Len -= n;
  }
}

// Appends 0x80, zeros and the 8-byte bit length, then writes the state low byte first. The length
// is saved before padding because Md5Add counts the padding too.
void Md5Finish(TMD5Digest& Digest, TMD5Context& c) {
  uint8_t len[8];
  for (int i = 0; i < 4; ++i) {
    len[i] = static_cast<uint8_t>(c.Count[0] >> (8 * i));
    len[4 + i] = static_cast<uint8_t>(c.Count[1] >> (8 * i));
  }
  uint32_t have = (c.Count[0] >> 3) & 63;
  static const uint8_t pad[64] = {0x80};
  // Padding stops at byte 56 of a block, leaving room for the length: 3 buffered bytes take 53, 55
  // take 1, and 56 take 64, which spills into another block.
  uint32_t padLen = have < 56 ? 56 - have : 120 - have;
  Md5Add(c, pad, static_cast<int>(padLen));
  Md5Add(c, len, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) Digest[i * 4 + j] = static_cast<uint8_t>(c.State[i] >> (8 * j));
  std::memset(&c, 0, sizeof c);
}

std::string Md5Bytes(const std::string& Data) {
  TMD5Context c;
  Md5Start(c);
  Md5AddBuffer(c, Data.data(), static_cast<int>(Data.size()));
  TMD5Digest d;
  Md5Finish(d, c);
  return std::string(reinterpret_cast<const char*>(d), 16);
}

std::string Md5Hex(const std::string& Data) {
  static const char* hex = "0123456789abcdef";
  std::string b = Md5Bytes(Data), out;
  // The unsigned type matters: a negative char shifted right would index before the table. Byte
  // 0xd4 gives "d4".
  for (unsigned char ch : b) {
    out.push_back(hex[ch >> 4]);
    out.push_back(hex[ch & 15]);
  }
  return out;
}

}  // namespace kw::email
