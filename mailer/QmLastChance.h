#pragma once
// The last chance of the program: an exception that nothing caught, or a fatal signal, writes a
// short report file (what happened, when, the program's version) into the user's data folder
// ($XDG_DATA_HOME/kws/crash) before the program ends. The report holds no settings and no data
// of the user.
#include <string>

// Installs the handlers; Program names the reports ("<Program>-<time>.txt").
void InstallLastChanceHandler(const std::string& Program);
// The folder the reports go to.
std::string LastChanceFolder();
