#pragma once
// The contact-database picker: lists the contact databases the user worked with recently (the
// contact manager's recent-file list in the user's settings) and lets the user choose the one to
// import addresses from. The databases are dBASE tables (".DBF").
#include <QDialog>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QListWidget;
class QPushButton;

namespace kw {

class TKwFlatBtn;

// The contact manager's keys in the current user's settings (read only).
inline constexpr const char* KwActRecentKey = "Software\\Symantec\\ACT!\\MRU\\ACT!\\Recent File List";
inline constexpr const char* KwActDatabaseKey = "Software\\Symantec\\ACT!\\Database";

class TfKwActDb : public QDialog {
  Q_OBJECT
 public:
  explicit TfKwActDb(QWidget* parent = nullptr);

  QFrame* pTool = nullptr;
  QLabel* xToolText = nullptr;
  TKwFlatBtn* bCancel = nullptr;
  TKwFlatBtn* bExit = nullptr;
  QListWidget* xActDbList = nullptr;
  QFrame* pBottom = nullptr;
  QLabel* xActDbName = nullptr;
  QLabel* xFwpDbName = nullptr;

  // Shows Name as the chosen database and selects its item (none when no item matches).
  void SetChosenName(const std::string& Name);

  void done(int r) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  bool settingName_ = false;
};

// The existing ".DBF" files of the recent-file list, in the order stored, trimmed; entries on
// drive A: are left out. A missing key gives an empty list.
void ListActDatabases(std::vector<std::string>& List);
// The database the contact manager opened last ("Last DB Name"), "" when not known.
std::string GetActLastDatabase();
// Chooses the database to import from; DbName is its full path, or "" when there is none or the
// user cancels.
void CallKwActDb(std::string& DbName);

// The candidates of the current call and the database the window accepted.
const std::vector<std::string>& ActDbCandidates();
std::string ActDbChosen();

}  // namespace kw
