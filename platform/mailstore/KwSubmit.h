#pragma once
// Submission of a finished message through a sendmail-compatible command. The command runs with
// an argument list, never through a shell: program and its fixed arguments, then
// "-i -f FROM -- RECIPIENT...", the message on standard input.
#include <string>
#include <vector>

namespace kw::mapi {

// An address that may be passed as an argument: not empty, no CR, LF or NUL, no list separator,
// comment or quote (",", ";", "(", ")", '"'), and not starting with "-" (which the command would
// take for an option).
bool IsSafeAddressArgument(const std::string& address);

// Runs the command; throws EMapiError when an address is refused, the command cannot be started,
// exits with another status than 0 (the text carries its standard error) or outlives the
// time-out (it is then killed).
void RunSendmail(const std::vector<std::string>& command, const std::string& from,
                 const std::vector<std::string>& recipients, const std::string& message,
                 double timeoutSeconds);

}  // namespace kw::mapi
