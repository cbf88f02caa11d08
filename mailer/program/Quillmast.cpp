// Quillmast: the program block. The shared modules start first (logger with the command line,
// then the settings), the data module is created before the main window and destroyed after it.
// A last-chance handler writes a report file for an error that nothing else caught and for a
// fatal signal.
#include <QApplication>
#include <QFileDialog>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "KwComm.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwStart.h"
#include "KwUtil.h"
#include "KwUtilQt.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmProgWindow.h"
#include "QmUtil.h"

namespace {

// The data module asks for a club file through the shared open dialog: the file chosen, or "".
std::string AskKwsFileDialog(const std::string& defaultName) {
  QFileDialog* dlg = kw::ProgOpenDialog();
  dlg->setWindowTitle("Select KWS Member.DAT folder");
  dlg->setDirectory(QString::fromStdString(DialogFolder(kw::Usr ? kw::Usr->GetKwsFolder() : std::string())));
  dlg->selectFile(QString::fromStdString(defaultName));
  dlg->setDefaultSuffix("DAT");
  dlg->setNameFilter("DAT  (*.dat *.DAT)");
  dlg->setFileMode(QFileDialog::ExistingFile);
  if (dlg->exec() == QDialog::Accepted && !dlg->selectedFiles().isEmpty())
    return dlg->selectedFiles().first().toStdString();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  kw::TKwProgramStart start = kw::StartProgram(argc, argv, "quillmast", "Quillmast");
  if (!start.Modules) return 2;  // told to the user already; nothing was written
  kw::TKwApplication& app = *start.App;
  kw::SetApplicationTitle("Quillmast");
  ConnectProgressWindow();
  int rc = 0;
  {
    std::unique_ptr<TfQmData> data(new TfQmData());
    fQmData = data.get();
    data->AskKwsFile = AskKwsFileDialog;
    {
      std::vector<std::string> args;
      for (const QString& a : QApplication::arguments()) args.push_back(a.toStdString());
      std::unique_ptr<TfQmMain> main(new TfQmMain());
      fQmMain = main.get();
      main->Params = ProgramParams(args);
      main->OnClosed = [&app] { QTimer::singleShot(0, &app, &QCoreApplication::quit); };
      main->show();
      rc = app.exec();
      if (rc == 0) rc = main->ExitCode();
      fQmMain = nullptr;
    }
    fQmData = nullptr;
  }
  return rc;
}
