/*
 * Sends messages and questions through one handler shared by the whole process. ShowMessage and
 * Confirm build a request for Prompt, which without a handler prints the text to stderr and
 * answers with the request's own defaults.
 */
#include "KwPrompt.h"

#include <cstdio>
#include <utility>

namespace kw {
namespace {

PromptAnswer DefaultHandler(const PromptRequest& r) {
  std::fprintf(stderr, "%s%s%s\n", r.caption.c_str(), r.caption.empty() ? "" : ": ", r.text.c_str());
  PromptAnswer a;
  a.button = r.defaultButton;
  a.input = r.inputValue;
  return a;
}

PromptHandler& Handler() {
  static PromptHandler h;
  return h;
}

}  // namespace

// Returns the previous handler so that the caller can restore it; an empty one brings back the
// default.
PromptHandler SetPromptHandler(PromptHandler handler) {
  return std::exchange(Handler(), std::move(handler));
}

PromptAnswer Prompt(const PromptRequest& request) {
  // Copy first: a handler may install another one while it runs.
  PromptHandler h = Handler();
  return h ? h(request) : DefaultHandler(request);
}

void ShowMessage(const std::string& text, PromptKind kind) {
  PromptRequest r;
  r.kind = kind;
  r.text = text;
  Prompt(r);
}

bool Confirm(const std::string& text, PromptButton defaultButton) {
  PromptRequest r;
  r.kind = PromptKind::Confirmation;
  r.text = text;
  r.buttons = pbYes | pbNo;
  r.defaultButton = defaultButton;
  return Prompt(r).button == pbYes;
}

}  // namespace kw
