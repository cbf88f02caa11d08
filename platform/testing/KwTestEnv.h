#pragma once
// Test support: every test process runs with its own XDG folders and registry file, can run peer
// programs (office suites, mail and name servers, Python scripts) and answers prompts from a script.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "KwPrompt.h"

namespace kw::test {

// Creates a private temporary folder and points XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
// XDG_RUNTIME_DIR, HOME and KWS_REGISTRY into it; sets QT_QPA_PLATFORM=offscreen. Called by the
// test mains before any test; the folder is removed at exit unless KW_KEEP_TEST_DIR is set.
void IsolateEnvironment();
const std::string& TempRoot();
// A new empty folder under TempRoot() for one test.
std::string MakeTempDir(const std::string& hint = "t");

std::string SourceDir();   // the project's source tree
std::string BinaryDir();   // the build tree
std::string Python();      // the system Python that has the Debian test packages (/usr/bin/python3)
bool HaveProgram(const std::string& name);  // found on PATH (or an absolute path that exists)

struct RunResult {
  int exitCode = -1;       // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs a program without a shell, feeding `input` to its standard input. A run that outlives
// `timeoutSeconds` is killed and returns exit code 124.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              double timeoutSeconds = 120);

// Runs `body` in a forked child whose address space may grow by at most `memoryBytes` over what
// the process holds already (setrlimit), killed after `timeoutSeconds`: hostile input that
// makes code read without end or hang fails the test instead of the machine. The result is the
// child's exit code: 0 when body returned, 1 when it threw, 124 when it was killed for time,
// 128 + signal when it crashed (an allocation over the bound aborts).
int RunBounded(const std::function<void()>& body, size_t memoryBytes = size_t(512) << 20,
               double timeoutSeconds = 300);

// Bounds this process's address space to what it maps now plus `memoryBytes` (setrlimit): a test
// program started as a bounded child of another test (windows cannot be forked safely) calls it
// first, and its parent runs it through Run with a time-out.
void BoundMemory(size_t memoryBytes);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Answers prompts from a queue and records every request. While it lives it is the installed
// handler; an unexpected prompt (empty queue) fails the test through `unexpected`.
class ScriptedPrompts {
 public:
  ScriptedPrompts();
  ~ScriptedPrompts();
  void Answer(PromptButton button, std::string input = {});
  const std::vector<PromptRequest>& Asked() const { return asked_; }
  size_t Pending() const { return answers_.size(); }

 private:
  std::deque<PromptAnswer> answers_;
  std::vector<PromptRequest> asked_;
  PromptHandler previous_;
};

}  // namespace kw::test
