#pragma once
// The checks of the mail store's settings, made when the user sets them and before anything is
// written: the mailbox folder (a Maildir, or a folder a Maildir may be made in), the contacts folder
// (a folder of vCard files) and the submission command (resolved on the path, never run). Each
// answers "" when the value serves, else one sentence that names what is wrong.
#include <string>
#include <vector>

namespace kw::mapi {

std::string CheckMailRoot(const std::string& dir);
std::string CheckContactsRoot(const std::string& dir);

// The program of a command: a name without "/" looked up on $PATH, a full path as it stands.
// "" when there is no such program this user may run.
std::string FindProgram(const std::string& program);

struct TCommandCheck {
  std::string problem;            // "" when the command can be run
  std::vector<std::string> argv;  // the program as found, then the command's arguments
};
// A command setting as the submission runs it (split by SplitCommandLine; blank is the default
// command).
TCommandCheck CheckSubmitCommand(const std::string& setting);
// An argument list as one line, arguments with blanks in double quotes.
std::string ShowCommand(const std::vector<std::string>& argv);

}  // namespace kw::mapi
