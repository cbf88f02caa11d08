#pragma once
// The relay host picker: the user picks one of the mail accounts the system object found, or types
// a custom address, and gives the relay's login (user and port, kept in the settings) and its
// password (kept only by the secret store: the field is never filled from it and the password is
// never logged).
#include <QDialog>
#include <functional>
#include <optional>
#include <string>

class QComboBox;
class QLineEdit;
class QPushButton;

// The secret store as the relay login reaches it; tests put their own in.
extern std::function<std::optional<std::string>(const std::string& Key)> SmtpSecretLookup;
extern std::function<void(const std::string& Key, const std::string& Secret)> SmtpSecretStore;

// The relay's login settings (section "Quillmast"): "SmtpHostUser" and "SmtpHostPort" (empty:
// 587 with a user, else the SMTP port).
std::string SmtpHostUser();
std::string SmtpHostPort();
// The key of the relay password in the secret store.
std::string SmtpHostSecretKey(const std::string& Host, const std::string& User);

class TfQmSmtpHo : public QDialog {
 public:
  explicit TfQmSmtpHo(QWidget* parent = nullptr);

  QComboBox* xAccounts = nullptr;
  QLineEdit* xHostAddr = nullptr;
  QLineEdit* xPop3Server = nullptr;
  QLineEdit* xPop3User = nullptr;
  QLineEdit* xSmtpUser = nullptr;
  QLineEdit* xSmtpEmail = nullptr;
  QLineEdit* xCustomHostAddr = nullptr;
  QLineEdit* xLoginUser = nullptr;
  QLineEdit* xLoginPort = nullptr;
  QLineEdit* xLoginPassword = nullptr;
  QPushButton* bExit = nullptr;
  QPushButton* bCancel = nullptr;

  void FormShow();
  void SelectAccount(int i);
  void xAccountsChange(int i);
  // The close check of every way of closing except Cancel; true when the dialog may close.
  bool FormCloseQuery();
  void done(int r) override;

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  bool cancelRequest_ = false;
  bool shown_ = false;
  bool filling_ = false;
};

// Shows the picker modally; true when it closed with OK.
bool ShowSmtpHost();
