// Header lines, transfer-encoded bodies and HTML from outside: the decoders and header rules must
// never crash, and what the encoders write must decode back to the input.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "HtmlToText.h"
#include "MimeCodecs.h"
#include "ctMIME.h"

using namespace ctMIME;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  // Header rules over the input as one line.
  GetHeaderValue(in);
  GetHeaderParam(in, "boundary");
  std::string line = ReplaceHeaderParam(in, "charset", "\"utf-8\"");
  ReplaceHeaderValue(line, "text/plain");

  // Encoders round-trip whatever they are given.
  if (DecodeQuotedPrintable(EncodeQuotedPrintable(in, false)) != in) std::abort();
  std::string b64, back;
  Base64EncodeStream(b64, in);
  for (size_t pos = 0; pos < b64.size();) {
    size_t end = b64.find("\r\n", pos);
    Base64DecodeText(std::string_view(b64).substr(pos, end - pos), back);
    pos = end + 2;
  }
  if (back != in) std::abort();
  EncodeHeaderWord(in, "iso-8859-1");

  // Decoders and the part's own decoding, for each transfer encoding.
  DecodeQuotedPrintable(in);
  std::string out;
  Base64DecodeText(in, out);
  try {
    UUDecodeLine(in, out);
  } catch (const std::runtime_error&) {
  }
  for (const char* cte : {"quoted-printable", "base64", "uucode", "7bit"}) {
    TEmailServerPart2 part;
    part.SetHeader("Content-Transfer-Encoding", cte);
    part.EncodedStream = in;
    try {
      part.Decode();
    } catch (const std::runtime_error&) {
    }
  }
  HtmlToPlainText(in);

  // The builder with the input as text and as a file name.
  TEmailServerMime mime;
  mime.AddPart(in, in, in, true, etBase64, "");
  mime.SetHtmlWithPlainText(in);
  mime.Encode();
  return 0;
}
