#pragma once
// The start of a program: what both programs do first, in this order, before their own windows.
#include <QString>
#include <memory>
#include <string>

#include "KwComm.h"
#include "KwUtilQt.h"

namespace kw {

// A started program: its application, and the shared modules (null when the settings refused the
// start; the user was told and nothing was written). The modules end before the application.
struct TKwProgramStart {
  std::unique_ptr<TKwApplication> App;
  std::unique_ptr<TKwSharedModules> Modules;
};

// Installs the last-chance handler (its reports named after `program`), creates the application
// (named `name`, in the Fusion style) with the dialog handlers, then starts the shared modules.
TKwProgramStart StartProgram(int& argc, char** argv, const std::string& program, const QString& name);

}  // namespace kw
