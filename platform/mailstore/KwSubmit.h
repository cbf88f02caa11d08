#pragma once
// Submission of a finished message through a sendmail-compatible command. The command runs with
// an argument list, never through a shell: program and its fixed arguments, then
// "-i -f FROM -- RECIPIENT...", the message on standard input.
#include <functional>
#include <string>
#include <vector>

namespace kw::mapi {

// An address that may be passed as an argument: not empty, no CR, LF or NUL, no list separator,
// comment or quote (",", ";", "(", ")", '"'), and not starting with "-" (which the command would
// take for an option).
bool IsSafeAddressArgument(const std::string& address);

// The texts a failed submission begins with, so that callers can tell why it failed.
inline constexpr const char* kSubmitTimedOut = "The mail submission command did not finish in time and was stopped.";
inline constexpr const char* kSubmitStopped = "The mail submission command was stopped before it finished.";
inline constexpr const char* kSubmitSignal = "The mail submission command was ended by signal ";
inline constexpr const char* kSubmitExitCode = "The mail submission command failed with exit code ";

// Runs the command; throws EMapiError when an address is refused, the command cannot be started,
// exits with another status than 0 (the text carries its standard error) or outlives the
// time-out (it is then killed). While it waits it calls whileWaiting (when given) about every
// 50 ms; a false answer kills the command and fails with kSubmitStopped.
void RunSendmail(const std::vector<std::string>& command, const std::string& from,
                 const std::vector<std::string>& recipients, const std::string& message,
                 double timeoutSeconds, const std::function<bool()>& whileWaiting = {});

}  // namespace kw::mapi
