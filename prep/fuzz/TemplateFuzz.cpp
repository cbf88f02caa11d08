// Any bytes as Master.TXT, as Values.TXT and as the message text: parsing either refuses them
// with its message or gives a tree, and the build over it always ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DraftwellBuild.h"
#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwPaths.h"
#include "KwPrompt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    kw::SetPromptHandler([](const kw::PromptRequest&) { return kw::PromptAnswer{}; });
    return true;
  }();
  (void)once;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  dw::ResetValues();
  dw::TTemplateTree tree;
  try {
    tree = dw::ParseMasterText(bytes);
  } catch (const std::runtime_error&) {
    tree = dw::BuiltInTree();
  }
  // The same bytes as the lines of Values.TXT and as the text of the message.
  dw::ValueList.clear();
  size_t pos = 0;
  while (pos <= bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    dw::ValueList.push_back(bytes.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  dw::BuildValueList();
  dw::SetValue(dw::viTexText, bytes.substr(0, 256));
  dw::TSectionChecks all;
  for (bool& b : all.Checked) b = true;
  dw::THtmlBuild build(0);
  (void)build.Build(tree, all);
  (void)dw::FormatMasterText(tree);
  return 0;
}
