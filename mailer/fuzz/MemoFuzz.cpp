// Memo texts of any content prepared for sending: the preparation ends in a memo or a refusal,
// never in a crash; every picture it embeds has a plain, unique ".JPG" name that the memo refers
// to as "cid:" + name, and a text without picture references comes back unchanged.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KwPrompt.h"
#include "QmMemo.h"
#include "QmUtil.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Folder() {
  static std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / ("kw-memo-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "img");
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff,
                                 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
                                 0x3b};
    for (const char* name : {"a.gif", "img/a.gif", "b c.gif"})
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
    std::ofstream(dir / "text.txt") << "not a picture";
    return dir.string();
  }();
  return folder;
}

bool PlainName(const std::string& name) {
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".JPG") != 0) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });
    return true;
  }();
  (void)quiet;
  const std::string html(reinterpret_cast<const char*>(data), size);
  TEmbedList embed;
  const std::string out = PrepareMemoHtml(html, Folder(), embed);
  if (out.empty()) {
    Check(embed.Count() == 0);  // a refusal keeps nothing
    return 0;
  }
  for (int i = 0; i < embed.Count(); ++i) {
    Check(PlainName(embed.Strings(i)));
    Check(out.find("cid:" + embed.Strings(i)) != std::string::npos);
    for (int j = 0; j < i; ++j) Check(UpperText(embed.Strings(i)) != UpperText(embed.Strings(j)));
  }
  if (UpperText(html).find("SRC=") == std::string::npos && UpperText(html).find("BACKGROUND=") == std::string::npos)
    Check(out == html);
  return 0;
}
