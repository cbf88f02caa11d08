// Outside input of the club layer: schema text lines, and record bytes read through the member
// and guest layouts (every field converted, every key built). Errors must be clear exceptions,
// never reads outside the record.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KwClubFiles.h"
#include "KwPrompt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    kw::SetPromptHandler([](const kw::PromptRequest&) { return kw::PromptAnswer{}; });
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {  // schema lines
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      TSchemaToken tok;
      TokParse(text.substr(start, end - start), tok, (data[0] & 2) ? "record" : "");
      start = end + 1;
    }
    return 0;
  }
  TKwDataSet ds;
  if (data[0] & 2)
    SetMemberLayout(ds);
  else
    SetGuestLayout(ds);
  TBtFields& layout = *ds.BtFields();
  int32_t recLen = (data[0] & 2) ? MemberRecordSize : GuestRecordSize;
  std::vector<uint8_t> rec(size_t(recLen), 0);  // exactly the record: ASan sees any overrun
  std::memcpy(rec.data(), data + 1, std::min(size - 1, rec.size()));
  TIndexList keys;
  keys.SetText(ds.RecordKey(), &layout);
  for (int i = 0; i < layout.Count(); ++i) {
    TFieldValue v;
    try {
      GetBtData(layout[i], rec.data(), v);
    } catch (const EKwFileError&) {
    }
  }
  for (auto& ix : keys.items) {
    IsamKeyStr key;
    try {
      for (auto& [name, f] : ix.Fields) {
        TFieldValue v;
        GetBtData(*f, rec.data(), v);
        AppendToKey(*f, v, key, false, "");
      }
    } catch (const std::exception&) {
    }
    if (key.size() > size_t(IsamMaxKeyLen)) __builtin_trap();
  }
  return 0;
}
