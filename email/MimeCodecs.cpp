/*
 * Converts mail text between UTF-8 and other charsets, and bytes to and from quoted-printable,
 * base64 and uuencoded form. NextCodePoint is the one UTF-8 reader here; CleanUtf8, the Latin-1
 * conversion and the splitting of header words rest on it. EncodeHeaderWord chains the parts: it
 * converts the text with Utf8ToCharset, then escapes it piece by piece with EncodeQuotedPrintable.
 * The Append functions and the base64 and uuencode decoders add to the caller's string, whereas
 * Base64EncodeStream replaces it.
 */
#include "MimeCodecs.h"
#include "KwUtf8.h"
#include "ctMIME.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>
#include <QStringEncoder>

#include <array>
#include <stdexcept>

namespace ctMIME {

// The position of a character is its 6-bit value. Base64DecodeText builds its reverse table from
// this string, so the order fixes both directions.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
constexpr const char* kCrLf = "\r\n";
}  // namespace

using kw::AppendUtf8;

// Next code point of UTF-8 text; invalid or truncated sequences give U+FFFD and advance one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  // The caller must make sure that i is inside s.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms and get length 0 here, so the
  // overlong test further down needs to cover just three and four bytes.
  int len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F: 2,
  // then 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // One byte is skipped and not len, so the bytes after it are looked at afresh: ED A0 80, a
    // surrogate, gives three U+FFFD.
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

// Valid UTF-8 (invalid sequences replaced by U+FFFD).
std::string CleanUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendUtf8(out, NextCodePoint(s, i));
  return out;
}

// Gives -1 for anything that is no hex digit. With upperOnly, as DecodeQuotedPrintable asks,
// lower-case digits are refused too, so "=3d" stays literal.
int HexValue(char c, bool upperOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// lineChars says how full the last line of dest already is, so a text can be appended to a line
// that has been begun. Header mode writes no soft breaks.
void AppendQuotedPrintable(std::string& dest, std::string_view text, bool headerMode, int lineChars) {
  static const char kHex[] = "0123456789ABCDEF";
  // Which bytes stand for themselves: in body mode everything below 128 but "=" (blanks are
  // decided by what follows them); header mode also escapes controls, the space, "?", '"', "_".
  static const auto kPlain = [] {
    std::array<std::array<bool, 256>, 2> t{};
    for (int c = 0; c < 128; ++c) {
      t[0][c] = c != '=';
      t[1][c] = c != '=' && c >= 33 && c != '?' && c != '"' && c != '_';
    }
    return t;
  }();
  const std::array<bool, 256>& plainByte = kPlain[headerMode ? 1 : 0];
  const size_t n = text.size();
  const size_t start = dest.size();
  // At most three characters a byte, and a soft break (three more) at most every 24 bytes.
  dest.resize(start + n * 3 + (n / 24 + 1) * 3);
  char* o = dest.data() + start;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  int count = lineChars;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    bool plain = plainByte[c];
    if (!headerMode && (c == ' ' || c == '\t')) {
      // A blank at the end of a line would be dropped by the transport: escape it.
      plain = !(i + 1 == n || p[i + 1] == '\r' || p[i + 1] == '\n');
    }
    if (plain) {
      *o++ = char(c);
      count += 1;
    } else {
      *o++ = '=';
      *o++ = kHex[c >> 4];
      *o++ = kHex[c & 15];
      count += 3;
    }
    // The CR starts the new line; as count is then 0, no soft break can come between it and its
    // LF.
    if (c == '\r') count = 0;
    // count is at most 71 before a byte, and an escape makes it 74 at most; with the "=" of the
    // soft break a line stays at 75, within the 76 that quoted-printable allows.
    if (!headerMode && count > 71) {
      *o++ = '=';
      *o++ = '\r';
      *o++ = '\n';
      count = 0;
    }
  }
  // The buffer was sized for the worst case; cut it to what was written.
  dest.resize(size_t(o - dest.data()));
}

std::string EncodeQuotedPrintable(std::string_view text, bool headerMode) {
  std::string out;
  AppendQuotedPrintable(out, text, headerMode, 0);
  return out;
}

// Lenient: a "=" that starts neither an escape nor a soft break stays in the text. "a=3Db=\r\nc"
// gives "a=bc". An underscore is not turned into a space.
std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, eq - i));
    size_t left = n - eq - 1;
    if (left < 2) {
      // "=" with fewer than two characters after it: removed when last, else kept with the rest.
      if (left == 1) out.append(text.substr(eq));
      break;
    }
    char a = text[eq + 1], b = text[eq + 2];
    int hi = HexValue(a, true), lo = HexValue(b, true);
    if (hi >= 0 && lo >= 0) {
      out += char(hi * 16 + lo);
      i = eq + 3;
    } else if ((a == '\r' && b == '\n') || (a == '\n' && b == '\r')) {
      i = eq + 3;
    } else if (a == '\r' || a == '\n') {
      i = eq + 2;
    } else {
      out += '=';
      i = eq + 1;
    }
  }
  return out;
}

// out is written only on success. False means that the charset is unknown or cannot hold the text,
// and the caller may then choose another, as EncodeHeaderWord does.
bool Utf8ToCharset(std::string_view utf8, std::string_view charset, std::string& out) {
  const std::string cs = LowerText(TrimSpaces(charset));
  if (cs == "utf-8" || cs == "utf8") {
    out = CleanUtf8(utf8);
    return true;
  }
  if (cs == "us-ascii" || cs == "ascii") {
    for (char c : utf8)
      if (static_cast<unsigned char>(c) >= 128) return false;
    out.assign(utf8);
    return true;
  }
  if (cs == "iso-8859-1" || cs == "iso8859-1" || cs == "iso_8859-1" || cs == "latin1" ||
      cs == "latin-1") {
    // Each code point takes at least one input byte and gives one output byte, so the input size
    // is enough.
    std::string r(utf8.size(), '\0');
    char* o = r.data();
    for (size_t i = 0; i < utf8.size();) {
      if (static_cast<unsigned char>(utf8[i]) < 0x80) {
        *o++ = utf8[i++];
        continue;
      }
      char32_t cp = NextCodePoint(utf8, i);
      // Invalid UTF-8 ends here too, since it is read as U+FFFD.
      if (cp > 0xFF) return false;
      *o++ = char(cp);
    }
    r.resize(size_t(o - r.data()));
    out = std::move(r);
    return true;
  }
  // Any other charset Qt knows: converted, and refused unless it converts back unchanged.
  QStringEncoder enc(cs.c_str());
  QStringDecoder dec(cs.c_str());
  if (!enc.isValid() || !dec.isValid()) return false;
  const QString text = QString::fromUtf8(CleanUtf8(utf8));
  QByteArray bytes = enc.encode(text);
  if (enc.hasError()) return false;
  QString back = dec.decode(bytes);
  if (dec.hasError() || back != text) return false;
  out.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  return true;
}

std::string EncodeHeaderWord(std::string_view text, std::string_view charset) {
  bool needs = false;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 128) {
      needs = true;
      break;
    }
  }
  // Text of bytes 32 to 127 alone is returned unchanged.
  if (!needs) return std::string(text);
  std::string bytes;
  std::string cs = TrimSpaces(charset);
  bool utf8 = false;
  if (!Utf8ToCharset(text, cs, bytes)) {
    bytes = CleanUtf8(text);
    cs = "utf-8";
  }
  // Determined after the fallback above, which may have changed cs.
  utf8 = EqualsNoCase(cs, "utf-8") || EqualsNoCase(cs, "utf8");
  // Encoded words of at most 75 characters; a multi-byte character never spans two words.
  const std::string head = "=?" + cs + "?Q?";
  // For "utf-8" the head has 10 characters, which leaves 63 for the text. The floor of 12 is the
  // room that one escaped four-byte character takes.
  const size_t room = head.size() + 2 < 75 ? 75 - head.size() - 2 : 12;
  std::string result, word;
  for (size_t i = 0; i < bytes.size();) {
    size_t len = 1;
    if (utf8) {
      size_t j = i;
      NextCodePoint(bytes, j);
      len = j - i;
    }
    std::string piece = EncodeQuotedPrintable(std::string_view(bytes).substr(i, len), true);
    if (!word.empty() && word.size() + piece.size() > room) {
      // Mail readers drop the blank between two adjacent encoded words, so the text joins up
      // again.
      if (!result.empty()) result += ' ';
      result += head + word + "?=";
      word.clear();
    }
    word += piece;
    i += len;
  }
  if (!result.empty()) result += ' ';
  result += head + word + "?=";
  return result;
}

// Lines are counted from 0, so dest should stand at the start of a line when lines is set. Empty
// input adds nothing.
void AppendBase64(std::string& dest, std::string_view source, bool lines) {
  const size_t n = source.size();
  dest.reserve(dest.size() + (n + 2) / 3 * 4 + (lines ? (n / 57 + 1) * 2 : 0));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(source.data());
  size_t lineChars = 0;
  size_t i = 0;
  char quad[4];
  for (; i + 3 <= n; i += 3) {
    // Three bytes make four 6-bit values: "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and
    // gives "TWFu".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    quad[0] = kBase64Alphabet[v >> 18];
    quad[1] = kBase64Alphabet[(v >> 12) & 63];
    quad[2] = kBase64Alphabet[(v >> 6) & 63];
    quad[3] = kBase64Alphabet[v & 63];
    dest.append(quad, 4);
    lineChars += 4;
    if (lines && lineChars == 76) {
      dest += kCrLf;
      lineChars = 0;
    }
  }
  size_t rest = n - i;
  if (rest > 0) {
    // The missing bytes count as zero bits and "=" fills the group: "M" gives "TQ==".
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    quad[0] = kBase64Alphabet[v >> 18];
    quad[1] = kBase64Alphabet[(v >> 12) & 63];
    quad[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    quad[3] = '=';
    dest.append(quad, 4);
    lineChars += 4;
  }
  // Skipped when the last full line has just been ended, so no blank line follows.
  if (lines && lineChars > 0) dest += kCrLf;
}

size_t Base64EncodeStream(std::string& dest, std::string_view source) {
  // dest is emptied first, so source must not point into it.
  dest.clear();
  AppendBase64(dest, source, true);
  return dest.size();
}

size_t Base64DecodeText(std::string_view text, std::string& buffer) {
  static const auto kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(kBase64Alphabet[k])] = int8_t(k);
    // 64 lies outside the 6-bit range and marks padding, while -1 marks characters to skip, such
    // as line ends.
    t['='] = 64;
    return t;
  }();
  const size_t before = buffer.size();
  int group[4];
  int filled = 0;
  for (char ch : text) {
    int v = kValues[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    group[filled++] = v;
    if (filled < 4) continue;
    filled = 0;
    // Decoding goes on after a padded group, so base64 texts joined end to end decode in full. An
    // incomplete last group is dropped.
    if (group[0] == 64 || group[1] == 64) continue;
    uint32_t bits = (uint32_t(group[0]) << 18) | (uint32_t(group[1]) << 12);
    buffer += char(bits >> 16);
    if (group[2] == 64) continue;  // "xx==": one byte
    bits |= uint32_t(group[2]) << 6;
    buffer += char((bits >> 8) & 0xFF);
    if (group[3] == 64) continue;  // "xxx=": two bytes
    bits |= uint32_t(group[3]);
    buffer += char(bits & 0xFF);
  }
  return buffer.size() - before;
}

int UUDecodeChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u == ' ' || u == '`') return 0;
  if (u >= 33 && u <= 95) return u - 32;
  throw std::runtime_error("UUCODE message format error");
}

// The first character holds the number of bytes in the line: "#0V%T" announces 3 and gives "Cat".
// Fill characters beyond that number are ignored, and a short line returns fewer bytes than
// announced. If UUDecodeChar throws, bytes already appended stay in buffer.
size_t UUDecodeLine(std::string_view line, std::string& buffer) {
  if (line.empty()) return 0;
  const size_t n = static_cast<size_t>(UUDecodeChar(line[0]));
  size_t produced = 0;
  uint32_t bits = 0;
  int nbits = 0;
  for (size_t i = 1; i < line.size() && produced < n; ++i) {
    char c = line[i];
    if (c == '\r' || c == '\n') break;  // the line end is never data
    bits = (bits << 6) | static_cast<uint32_t>(UUDecodeChar(c));
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      // bits is never cleared; the mask picks the newest whole byte and used bits move out at the
      // top.
      buffer += char((bits >> nbits) & 0xFF);
      ++produced;
    }
  }
  return produced;
}

}  // namespace ctMIME
