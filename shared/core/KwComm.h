#pragma once
// The settings objects of both programs: the system object `Sys` (what the machine offers: the
// mail store, the spreadsheet engine, the contact database, the user's mail accounts) and the
// per-user object `Usr` (every option as a get/set pair with a default).
//
// Findings of `Sys` on this platform: the desktop mail store stands in for the mail client, its
// full and simple messaging interfaces and its address book; the spreadsheet engine stands in
// for the spreadsheet program's import; the contact database for the contact manager's
// automation object. The word processor and a simple-messaging-only mail client never exist.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KwRegs.h"

namespace kw {

// ----- Free routines ------------------------------------------------------------------------
// The running program's folder without a trailing "/".
std::string ProgramFolder();
// ProgramFolder()/Name when it exists, else the same name in the read-only program data
// (ShareDir()), else "".
std::string FindProgramFile(const std::string& Name);
// "Mr John Smith, Jr" from its parts; blank parts are left out with their separator.
std::string FormatPersonName(const std::string& Title, const std::string& First, const std::string& Middle,
                             const std::string& Last, const std::string& Suffix);
// Whether the machine hive names an installed program file under
// "Software\Microsoft\Windows\CurrentVersion\App Paths\<ExeName>.exe" ("Path" + "/" + ExeName + ".exe").
bool AppPathExists(const std::string& ExeName);
// ProgId when its stand-in is present (and, with ExeName, AppPathExists), else "" with a log line.
std::string AppIsInstalled(const std::string& ProgId, const std::string& ExeName);

// Which stand-ins are present. The defaults: the mail store when its folder exists or can be
// created by the first logon; the spreadsheet engine and the contact database always (they are
// part of the programs). A program or a test may put its own probes in before `Sys` is built.
struct TStandInProbes {
  std::function<bool()> MailStore;
  std::function<bool()> Spreadsheet;
  std::function<bool()> ContactDatabase;
};
void SetStandInProbes(TStandInProbes probes);
// The one place that decides the mail store's folder, for the findings and the session alike: the
// setting "MailStoreRoot" under "\Software\KWS", else DefaultMailStoreRoot().
std::string MailStoreRoot();
// The same for the address book's folder of vCards: the setting "ContactsRoot", else
// DefaultContactsRoot().
std::string ContactsRoot();
// The mail store's submission command as the user wrote it: the setting "SendmailCommand" (blank:
// the default command, "/usr/sbin/sendmail").
std::string SendmailCommandSetting();

// ----- Mail accounts -------------------------------------------------------------------------
struct TAccountInfo {
  std::string AccountName;
  std::string Pop3Server;
  std::string Pop3UserName;
  std::string SmtpDisplayName;
  std::string SmtpEmailAddress;
  std::string SmtpReplyAddress;
  std::string SmtpHostAddress;
  bool IsDefault = false;
  std::string SourceKey;
};

// ----- System object -----------------------------------------------------------------------
class TKwSys : public TKwReg {
 public:
  explicit TKwSys(std::string BaseKey);
  ~TKwSys() override;

  virtual bool GetUseExternalSmtpHost();
  virtual void SetUseExternalSmtpHost(bool Value);
  // The relay host the user typed, kept beside UseExternalSmtpHost; "" when the server of a mail
  // account is used. At start-up it takes the place of the default account's server.
  std::string GetTypedSmtpHost() const;
  void SetTypedSmtpHost(const std::string& Host);

  // Index -1 clears the selected-account texts; else copies them from AccountList[Index].
  // Returns the account, or nullptr.
  TAccountInfo* SelectAccount(int Index);

  bool HasActObject() const { return !ActObjectProgId.empty(); }
  bool HasActDatabase() const { return !ActDatabaseProgId.empty(); }
  bool HasExcel() const { return !ExcelProgId.empty(); }
  bool HasOutlook() const { return !OutlookProgId.empty(); }
  bool HasOutlookExpress() const { return FOutlookExpress; }
  bool HasExtendedMapi() const { return FExtendedMapi; }
  bool HasSimpleMapi() const { return FSimpleMapi; }
  bool IsRmt() const { return FIsRmt; }
  bool IsDebugging() const;   // "Debugging" of "\Software\KWS\ReRevode", read at each call
  bool HasKwsFolder() const;  // the user's "KwsFolder" is not empty

  bool FIsRmt = false;
  bool FOutlookExpress = false;
  bool FSimpleMapi = false;
  bool FExtendedMapi = false;
  std::string Pop3Server, Pop3UserName, SmtpDisplayName, SmtpEmailAddress, SmtpReplyAddress, SmtpHostAddress;
  std::string MapiSessionProgId;
  std::string ProductName;
  std::string ProductVersion;
  std::string ActObjectProgId;
  std::string ActDatabaseProgId;
  std::string ExcelProgId;
  std::string OutlookProgId;
  std::string WordProgId;
  std::string DefaultMailClient;
  std::vector<std::unique_ptr<TAccountInfo>> AccountList;
  std::string AccountName;
  int AccountIndex = -1;
  // Automation slots: the contact database object kept for the rest of the run, and one more.
  std::any ActDb;
  std::any ActApp;

  // The account list of one manager key appended to List; the index of its default account in
  // List, or -1.
  int BuildAccountList(std::vector<std::unique_ptr<TAccountInfo>>& List, const std::string& ManagerKey);

 private:
  void Build();
  void LogInstalled(bool Installed, const std::string& Name);
};

// ----- Per-user objects ----------------------------------------------------------------------
// Passwords are kept by the desktop's secret service, never in the settings file; without a
// running secret service the four password accessors throw kw::secret::ESecretUnavailable.
class TQmUsr : public TKwReg {
 public:
  explicit TQmUsr(std::string BaseKey);

  static constexpr const char* Section = "Quillmast";

  virtual int32_t GetAddressBook();
  virtual void SetAddressBook(int32_t Value);
  virtual std::string GetEmailLastAddrFile();
  virtual void SetEmailLastAddrFile(const std::string& Value);
  virtual std::string GetEmailLastMemoFile();
  virtual void SetEmailLastMemoFile(const std::string& Value);
  virtual std::string GetEmailCampaign();
  virtual void SetEmailCampaign(const std::string& Value);
  virtual std::string GetCampaignFolder();
  virtual std::string GetEmailCampFolders();
  virtual void SetEmailCampFolders(const std::string& Value);
  virtual std::string GetEmailOutlookScanFolder();
  virtual void SetEmailOutlookScanFolder(const std::string& Value);
  virtual std::string GetEmailAddress();
  virtual void SetEmailAddress(const std::string& Value);
  virtual std::string GetEmailName();
  virtual void SetEmailName(const std::string& Value);
  virtual uint8_t GetEmailTransport();
  virtual void SetEmailTransport(uint8_t Value);
  virtual std::string GetEmailPassword();
  virtual void SetEmailPassword(const std::string& Value);
  virtual bool GetEmailRememberPassword();
  virtual void SetEmailRememberPassword(bool Value);
  virtual bool GetEmailSaveToSentItems();
  virtual void SetEmailSaveToSentItems(bool Value);
  virtual bool GetEmailClearErrorFilter();
  virtual void SetEmailClearErrorFilter(bool Value);
  virtual bool GetEmailSortByAddr();
  virtual void SetEmailSortByAddr(bool Value);
  virtual bool GetEmailUseSimpleMapi();
  virtual void SetEmailUseSimpleMapi(bool Value);

  bool GetEmailUpdateMailList();
  void SetEmailUpdateMailList(bool Value);
  bool GetEmailScanBlankMessage();
  void SetEmailScanBlankMessage(bool Value);
  bool GetEmailScanBlankSubject();
  void SetEmailScanBlankSubject(bool Value);
  bool GetEmailScanOutlookInbox();
  void SetEmailScanOutlookInbox(bool Value);
  bool GetEmailShowSmtpDetails();
  void SetEmailShowSmtpDetails(bool Value);
  int32_t GetEmailNbrConnections();
  void SetEmailNbrConnections(int32_t Value);
  int32_t GetEmailNbrRetries();
  void SetEmailNbrRetries(int32_t Value);
  int32_t GetEmailTimeoutSecs();
  void SetEmailTimeoutSecs(int32_t Value);
  std::string GetMailerValue1Caption();
  void SetMailerValue1Caption(const std::string& Value);
  std::string GetMailerValue2Caption();
  void SetMailerValue2Caption(const std::string& Value);
  std::string GetMailerValue3Caption();
  void SetMailerValue3Caption(const std::string& Value);
};

class TVynUsr : public TQmUsr {
 public:
  using TQmUsr::TQmUsr;
};

class TFwUsr : public TVynUsr {
 public:
  explicit TFwUsr(std::string BaseKey);
  ~TFwUsr() override;

  std::string GetActDbName();
  void SetActDbName(const std::string& Value);
};

class TKwUsr : public TFwUsr {
 public:
  using TFwUsr::TFwUsr;

  virtual bool GetAutoConnectRmt();
  virtual void SetAutoConnectRmt(bool Value);
  virtual bool GetAutoDial();
  virtual void SetAutoDial(bool Value);
  virtual std::string GetLastDocPath();
  virtual void SetLastDocPath(const std::string& Value);
  virtual std::string GetMissingValue();
  virtual void SetMissingValue(const std::string& Value);
  virtual std::string GetPassword();
  virtual void SetPassword(const std::string& Value);
  virtual bool GetRememberPassword();
  virtual void SetRememberPassword(bool Value);
  virtual std::string GetServerList();
  virtual void SetServerList(const std::string& Value);
  virtual std::string GetServerName();
  virtual void SetServerName(const std::string& Value);
  virtual std::string GetSupportEmail();
  virtual void SetSupportEmail(const std::string& Value);
  virtual std::string GetUserId();
  virtual void SetUserId(const std::string& Value);
  virtual std::string GetUserName();
  virtual void SetUserName(const std::string& Value);

  bool GetShowProgress();
  void SetShowProgress(bool Value);
  bool GetShowProgressDetails();
  void SetShowProgressDetails(bool Value);
  bool GetShowStartupTips();
  void SetShowStartupTips(bool Value);
  std::string GetKwsFolder();
  void SetKwsFolder(const std::string& Value);
};

// The support mailbox the progress window writes to when "SupportEmail" is not set.
inline constexpr const char* KwDefaultSupportEmail = "support@kws.test";

// The two globals, created by KwCommInitialize (Sys first) and freed by KwCommFinalize (Usr first).
extern TKwSys* Sys;
extern TKwUsr* Usr;
void KwCommInitialize();
void KwCommFinalize();

// What a program cannot start with: a settings file that cannot be read (damaged), or a private
// folder that is not private. Found once at start, before anything is read or written.
class EStartRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Reads both settings files and finds the user's folders once. A problem is reported in one
// fatal message (the file and line of the damage, or why a folder is refused) and thrown as
// EStartRefused; nothing has been written then.
void CheckStartConditions();

// Start-up and shut-down of the library's modules in their order: the start conditions, the
// logger (with the command line), then Sys and Usr; the reverse at the end. A refused start
// throws EStartRefused from the constructor, and the program ends without writing anything.
class TKwSharedModules {
 public:
  TKwSharedModules(int argc, const char* const* argv);
  ~TKwSharedModules();
  TKwSharedModules(const TKwSharedModules&) = delete;
  TKwSharedModules& operator=(const TKwSharedModules&) = delete;
};

}  // namespace kw
