// The draftwell program: one window that prepares a newsletter message and hands it to the mail
// store's Drafts folder or to an HTML file. No command line. It names itself "Draftwell" (with
// the version) in every message box and crash report, and a start that the settings refuse ends
// after the one message that names the file and line.
#include <QApplication>

#include <memory>

#include "DraftwellMa.h"
#include "DraftwellUt.h"
#include "KwComm.h"
#include "KwRouter.h"
#include "KwStart.h"
#include "KwUtil.h"
#include "QmData.h"

int main(int argc, char** argv) {
  std::string name, version;
  kw::GetProductVersion(name, version);
  kw::SetProductInfo("Draftwell", version);
  kw::TKwProgramStart start = kw::StartProgram(argc, argv, "draftwell", QStringLiteral("Draftwell"));
  if (!start.Modules) return 2;  // told to the user already; nothing was written
  kw::TKwApplication& app = *start.App;
  kw::KwRouterInitialize();
  dw::SeedUserFolder();
  int rc = 0;
  {
    dw::TfDraftwellMa window;
    fQmData = new TfQmData();
    window.show();
    rc = app.exec();
    delete fQmData;
    fQmData = nullptr;
  }
  kw::KwRouterFinalize();
  return rc;
}
