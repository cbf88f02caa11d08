// The draftwell program: one window that prepares a newsletter message and hands it to the mail
// store's Drafts folder or to an HTML file. No command line.
#include <QApplication>

#include "DraftwellMa.h"
#include "DraftwellUt.h"
#include "KwComm.h"
#include "KwRouter.h"
#include "KwUtilQt.h"
#include "QmData.h"

int main(int argc, char** argv) {
  kw::TKwApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Draftwell"));
  app.setStyle(QStringLiteral("Fusion"));
  kw::TKwSharedModules modules(argc, argv);
  kw::InstallDialogHandlers();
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
