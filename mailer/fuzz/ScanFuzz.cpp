// The scan's readers of outside text: delivery-status fields, bounce texts and reply bodies of any
// content. Each must end, never read outside its input, and keep its promises: a failed address
// found passes the syntax test and is none of the excluded ones.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KwUtil.h"
#include "QmScan.h"
#include "QmUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& r : ParseDeliveryStatus(text)) {
    if (r.Code != 0 && (r.Code < 200 || r.Code > 599)) std::abort();
  }
  const std::string exclude = "mailer-daemon@mx.members.test";
  const std::string found = ExtractBounceAddress(text, {exclude});
  if (!found.empty() && (!kw::IsValidEmail(found) || UpperText(found) == UpperText(exclude))) std::abort();
  const int code = ParseSmtpCode(text);
  if (code < 0) std::abort();
  if (OwnReplyText(text).size() > text.size()) std::abort();
  return 0;
}
