#pragma once
// One routine through which every message box, confirmation, fatal prompt and input box passes.
// Engines call it without knowing about windows; the programs install a handler that shows a real
// message box, and tests install one that answers from a script and records what was asked.
#include <functional>
#include <stdexcept>
#include <string>

namespace kw {

enum class PromptKind { Information, Warning, Error, Confirmation, Fatal, Input };

// Buttons as a bit set; the answer is one of them.
enum PromptButton : unsigned {
  pbNone = 0,
  pbOK = 1u << 0,
  pbCancel = 1u << 1,
  pbYes = 1u << 2,
  pbNo = 1u << 3,
  pbAbort = 1u << 4,
  pbRetry = 1u << 5,
  pbIgnore = 1u << 6,
  pbAll = 1u << 7,
  pbYesToAll = 1u << 8,
  pbNoToAll = 1u << 9,
  pbHelp = 1u << 10,
};

struct PromptRequest {
  PromptKind kind = PromptKind::Information;
  std::string caption;        // window caption; empty means the program's title
  std::string text;           // the message
  unsigned buttons = pbOK;    // which buttons are offered
  PromptButton defaultButton = pbOK;
  std::string inputValue;     // PromptKind::Input: the value shown in the field
  int helpContext = 0;
};

struct PromptAnswer {
  PromptButton button = pbOK;
  std::string input;          // PromptKind::Input: the value the user left in the field
};

using PromptHandler = std::function<PromptAnswer(const PromptRequest&)>;

// Installs a handler and returns the previous one. An empty handler restores the default, which
// writes the message to standard error and answers with the request's default button.
PromptHandler SetPromptHandler(PromptHandler handler);

// Asks the user through the installed handler.
PromptAnswer Prompt(const PromptRequest& request);

// Short forms.
void ShowMessage(const std::string& text, PromptKind kind = PromptKind::Information);
bool Confirm(const std::string& text, PromptButton defaultButton = pbYes);

// The silent abort of a cancelled operation: caught by the event loop, never shown.
class EAbort : public std::runtime_error {
 public:
  EAbort() : std::runtime_error("Operation aborted") {}
  explicit EAbort(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace kw
