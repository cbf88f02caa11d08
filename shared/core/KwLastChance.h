#pragma once
// The last chance of a program (both programs install it first thing in main): an exception that
// nothing caught, or a fatal signal, writes a short report file (what happened, when, the
// program's name and version) into the user's data folder ($XDG_DATA_HOME/kws/crash) before the
// program ends. The report holds no settings and no data of the user.
#include <string>

namespace kw {

// Installs the handlers; Program names the reports ("<Program>-<time>.txt").
void InstallLastChanceHandler(const std::string& Program);
// The folder the reports go to.
std::string LastChanceFolder();

}  // namespace kw
