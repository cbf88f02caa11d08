/*
 * Brings a program up in a fixed order: the last-chance handler is in place before the application
 * exists, and the dialog handlers before the modules, whose start may be refused.
 */
#include "KwStart.h"

#include "KwLastChance.h"

namespace kw {

TKwProgramStart StartProgram(int& argc, char** argv, const std::string& program, const QString& name) {
  InstallLastChanceHandler(program);
  TKwProgramStart start;
  start.App = std::make_unique<TKwApplication>(argc, argv);
  QApplication::setApplicationName(name);
  QApplication::setStyle("Fusion");
  InstallDialogHandlers();
  try {
    start.Modules = std::make_unique<TKwSharedModules>(argc, argv);
  } catch (const EStartRefused&) {
    // told to the user already
  }
  return start;
}

}  // namespace kw
