#pragma once
// The transfer codecs of MIME bodies and header words: quoted-printable, Base64, uudecoding,
// RFC 2047 encoded words; and the charset conversion they rely on. Shared by the message builder
// (`ctMIME`) and the SMTP client's own message assembly (`SmtpMessage.cpp`).
#include <string>
#include <string_view>

namespace ctMIME {

// The 64 characters of standard Base64, in order of value.
extern const char kBase64Alphabet[];

// Quoted-printable. Body mode escapes "=", bytes from 128 up and blanks at the end of a line, and
// breaks lines softly after 72 characters; header mode (the Q form of encoded words) also escapes
// controls, the space, "?", the double quote and "_", and never breaks lines.
std::string EncodeQuotedPrintable(std::string_view text, bool headerMode);
// The same, appended to dest, for a text that starts lineChars characters into an encoded line
// (after a CR LF the encoder stands at 1: the LF counts).
void AppendQuotedPrintable(std::string& dest, std::string_view text, bool headerMode, int lineChars);
std::string DecodeQuotedPrintable(std::string_view text);
// A text with any byte below 32 or from 128 up becomes one or more encoded words
// "=?charset?Q?...?=" (each at most 75 characters, separated by a space, never splitting a
// character); the UTF-8 text is converted to charset when it fits, else the words say utf-8.
// Other texts come back unchanged.
std::string EncodeHeaderWord(std::string_view text, std::string_view charset);
// Appends source in standard Base64 to dest; with lines, in lines of 76 characters, each ended
// with CR LF (the last one too), else as one run without line ends.
void AppendBase64(std::string& dest, std::string_view source, bool lines);
// Base64 in lines of 76 characters, each ended with CR LF; returns the size of dest.
size_t Base64EncodeStream(std::string& dest, std::string_view source);
// Decodes one line of base64 text, appending to buffer; returns the number of bytes appended.
size_t Base64DecodeText(std::string_view text, std::string& buffer);
int UUDecodeChar(char c);  // throws std::runtime_error("UUCODE message format error")
size_t UUDecodeLine(std::string_view line, std::string& buffer);

// ---- Charsets ----

// Converts UTF-8 text to charset; false (and out untouched) when a character does not fit or the
// charset is unknown. Invalid UTF-8 sequences count as U+FFFD.
bool Utf8ToCharset(std::string_view utf8, std::string_view charset, std::string& out);
// Next code point of UTF-8 text; invalid or truncated sequences give U+FFFD and advance one byte.
char32_t NextCodePoint(std::string_view s, size_t& i);
// Valid UTF-8 (invalid sequences replaced by U+FFFD).
std::string CleanUtf8(std::string_view s);
// The value of a hexadecimal digit, or -1; upperOnly refuses "a" to "f".
int HexValue(char c, bool upperOnly);

}  // namespace ctMIME
