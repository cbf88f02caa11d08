/*
 * Lets the user pick an SMTP account or type a custom relay host with its login, and keeps the
 * choice in the shared settings. The first show fills the fields from kw::Sys and kw::Usr, and
 * choosing an account refills the account fields. Closing goes through done(), which lets
 * FormCloseQuery check and save the input before the dialog may end; Cancel skips that step. The
 * password goes only to the secret store, under a key made from host and user, while the other
 * values go to the settings.
 */
#include "QmSmtpHo.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwMake.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwSecret.h"
#include "KwUtil.h"
#include "KwUtilQt.h"

std::function<std::optional<std::string>(const std::string&)> SmtpSecretLookup = [](const std::string& key) {
  return kw::secret::Lookup(key);
};
// FormCloseQuery learns of a failed store only through a std::exception. A replacement that fails
// silently would let the dialog close as if the password had been kept.
std::function<void(const std::string&, const std::string&)> SmtpSecretStore = [](const std::string& key,
                                                                                   const std::string& secret) {
  kw::secret::Store(key, "Quillmast relay password", secret);
};

namespace {
const char* kSection = "Quillmast";
using kw::Q;
using kw::S;
}  // namespace

std::string SmtpHostUser() { return kw::Usr ? kw::Usr->GetString(kSection, "SmtpHostUser", "") : ""; }
std::string SmtpHostPort() { return kw::Usr ? kw::Usr->GetString(kSection, "SmtpHostPort", "") : ""; }
// User "bob" and host " relay1 " give "Quillmast/SmtpHost/bob@relay1". Reader and writer must both
// build the key here, since a different host or user names a different secret.
std::string SmtpHostSecretKey(const std::string& Host, const std::string& User) {
  return "Quillmast/SmtpHost/" + kw::TrimmedText(User) + "@" + kw::TrimmedText(Host);
}

TfQmSmtpHo::TfQmSmtpHo(QWidget* parent) : QDialog(parent) {
  setObjectName("fQmSmtpHo");
  setWindowTitle("SMTP Host");
  auto* top = new QVBoxLayout(this);
  auto* head = new QLabel("    Select an Account or type a Custom Address", this);
  head->setObjectName("pTop");
  top->addWidget(head);
  auto* form = new QFormLayout();
  top->addLayout(form);
  xAccounts = kw::Make<QComboBox>(this, "xAccounts", nullptr, nullptr, "SMTP Account");
  kw::AddRow(form, "SMTP &Account", xAccounts);
  // The chosen account's settings, shown; then the custom relay, typed.
  const struct {
    // A pointer to member lets one loop create each edit and assign it to its field; the table's
    // order is the order of the form's rows.
    QLineEdit* TfQmSmtpHo::*Field;
    const char* Name;
    const char* Caption;
    bool ReadOnly;
  } fields[] = {
      {&TfQmSmtpHo::xHostAddr, "xHostAddr", "Server Address", true},
      {&TfQmSmtpHo::xPop3Server, "xPop3Server", "POP3 Server", true},
      {&TfQmSmtpHo::xPop3User, "xPop3User", "POP3 User", true},
      {&TfQmSmtpHo::xSmtpUser, "xSmtpUser", "SMTP User", true},
      {&TfQmSmtpHo::xSmtpEmail, "xSmtpEmail", "SMTP Email", true},
      {&TfQmSmtpHo::xCustomHostAddr, "xCustomHostAddr", "C&ustom Address", false},
      {&TfQmSmtpHo::xLoginUser, "xLoginUser", "&Login User", false},
      {&TfQmSmtpHo::xLoginPort, "xLoginPort", "P&ort", false},
      {&TfQmSmtpHo::xLoginPassword, "xLoginPassword", "Pass&word", false},
  };
  for (const auto& d : fields) {
    QLineEdit* e = this->*d.Field = kw::Make<QLineEdit>(this, d.Name);
    e->setReadOnly(d.ReadOnly);
    e->setAccessibleName(kw::AccessText(d.Caption));
    kw::AddRow(form, d.Caption, e);
  }
  xLoginPassword->setEchoMode(QLineEdit::Password);
  xLoginPort->setValidator(nullptr);
  xLoginPort->setInputMask("");
  // Only the length is limited while typing; FormCloseQuery checks for digits.
  xLoginPort->setMaxLength(5);
  auto* buttons = new QHBoxLayout();
  top->addLayout(buttons);
  buttons->addStretch();
  bExit = kw::Make<QPushButton>(this, "bExit", "&Close");
  bExit->setDefault(true);
  bCancel = kw::Make<QPushButton>(this, "bCancel", "Cancel");
  buttons->addWidget(bExit);
  buttons->addWidget(bCancel);
  setMinimumWidth(420);
  connect(xAccounts, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) {
    if (!filling_) xAccountsChange(i);
  });
  connect(bExit, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  connect(bCancel, &QPushButton::clicked, this, [this] {
    // Must be set before done(), which ignores its argument and tells Cancel from Close by this
    // flag alone.
    cancelRequest_ = true;
    done(QDialog::Rejected);
  });
  kw::ShowAsPlainText(this);  // its labels show outside text as it stands, never as markup
}

void TfQmSmtpHo::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Show events can come again for the same window, and refilling then would overwrite what the
  // user has typed.
  if (!shown_) {
    shown_ = true;
    FormShow();
    kw::FormShown(this);
  }
}

void TfQmSmtpHo::FormShow() {
  // Clearing the box and adding its first item change the current index; without the flag, that
  // signal would select an account while the list is still being built.
  filling_ = true;
  xAccounts->clear();
  for (const auto& a : kw::Sys->AccountList) xAccounts->addItem(Q(a->AccountName));
  xAccounts->setCurrentIndex(-1);
  filling_ = false;
  SelectAccount(kw::Sys->AccountIndex);
  // Must follow SelectAccount, which clears this field.
  xCustomHostAddr->setText(Q(kw::Sys->SmtpHostAddress));
  xLoginUser->setText(Q(SmtpHostUser()));
  xLoginPort->setText(Q(SmtpHostPort()));
  xLoginPassword->clear();
  xLoginPassword->setPlaceholderText("(unchanged)");
  QCoreApplication::processEvents();
}

// Also tells kw::Sys of the choice at once, without waiting for Close. A negative index only
// clears the selection and leaves the fields as they are.
void TfQmSmtpHo::SelectAccount(int i) {
  if (xAccounts->currentIndex() != i) {
    filling_ = true;
    xAccounts->setCurrentIndex(i);
    filling_ = false;
  }
  if (i < 0) return;
  kw::TAccountInfo* a = kw::Sys->SelectAccount(i);
  if (!a) return;
  xHostAddr->setText(Q(a->SmtpHostAddress));
  xPop3Server->setText(Q(a->Pop3Server));
  xPop3User->setText(Q(a->Pop3UserName));
  xSmtpUser->setText(Q(a->SmtpDisplayName));
  xSmtpEmail->setText(Q(a->SmtpEmailAddress));
  // A typed host wins over the account's in FormCloseQuery, so it must be emptied for the new
  // account to take effect.
  xCustomHostAddr->clear();
}

void TfQmSmtpHo::xAccountsChange(int i) { SelectAccount(i); }

// Returns false, after a message, to keep the dialog open. The secret is stored before any setting
// is written, so a failed store leaves the old settings whole.
bool TfQmSmtpHo::FormCloseQuery() {
  const std::string typed = kw::TrimmedText(xCustomHostAddr->text());
  std::string host = typed;
  if (host.empty()) host = kw::TrimmedText(xHostAddr->text());
  if (host.empty()) {
    kw::ShowMessage("Server Address is blank.");
    if (xCustomHostAddr->isEnabled()) xCustomHostAddr->setFocus();
    return false;
  }
  const std::string user = kw::TrimmedText(xLoginUser->text());
  const std::string port = kw::TrimmedText(xLoginPort->text());
  // A blank port passes; "58a" is refused at the "a".
  for (char c : port)
    if (c < '0' || c > '9') {
      kw::ShowMessage("Port must be a number.");
      xLoginPort->setFocus();
      return false;
    }
  // Not trimmed, unlike the other fields, because spaces may belong to a password. Left empty, it
  // keeps the stored secret untouched.
  const std::string password = S(xLoginPassword->text());
  if (!password.empty()) {
    if (user.empty()) {
      kw::ShowMessage("A password needs a Login User.");
      xLoginUser->setFocus();
      return false;
    }
    try {
      SmtpSecretStore(SmtpHostSecretKey(host, user), password);
    } catch (const std::exception& e) {
      kw::ShowMessage(std::string("The password could not be stored: ") + e.what(), kw::PromptKind::Error);
      return false;
    }
    xLoginPassword->clear();
  }
  kw::Sys->SmtpHostAddress = host;
  // A typed host is kept for the next start, with the login's user and port; an account's server
  // is found again from the account.
  kw::Sys->SetTypedSmtpHost(typed);
  kw::Usr->PutString(kSection, "SmtpHostUser", user);
  kw::Usr->PutString(kSection, "SmtpHostPort", port);
  kw::Log("QmSmtpHo.Close", "Host=" + host + " User=" + user + " Port=" + port);
  return true;
}

void TfQmSmtpHo::done(int) {
  if (cancelRequest_) {
    cancelRequest_ = false;
    QDialog::done(QDialog::Rejected);
    return;
  }
  if (!FormCloseQuery()) return;
  QDialog::done(QDialog::Accepted);
}

void TfQmSmtpHo::closeEvent(QCloseEvent* e) {
  // The close box runs the close check as Close does.
  e->ignore();
  done(QDialog::Accepted);
}

// True means FormCloseQuery passed and the settings were saved.
bool ShowSmtpHost() {
  TfQmSmtpHo* form = nullptr;
  return kw::ShowFormModal(form) == QDialog::Accepted;
}
