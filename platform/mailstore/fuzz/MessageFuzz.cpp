// Any bytes as a message file: parsed, and what was read written again and parsed once more.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KwMapi.h"
#include "KwMime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kw::mapi;
  MimeMessage m;
  try {
    m = ParseMessage(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const EMapiError&) {
    return 0;
  }
  MimeBuild b;
  b.from = m.from;
  b.to = m.to;
  b.subject = m.subject;
  b.hasHtml = m.hasHtml;
  b.html = m.html;
  b.hasText = m.hasText;
  b.text = m.text;
  for (auto& a : m.attachments)
    if (!HasLineBreak(a.contentId) && !HasLineBreak(a.fileName) && !HasLineBreak(a.contentLocation))
      b.attachments.push_back(a);
  MimeMessage again = ParseMessage(BuildMessage(b));
  if (m.hasHtml && again.html != m.html) __builtin_trap();
  return 0;
}
