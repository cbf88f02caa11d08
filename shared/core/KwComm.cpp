/*
 * Finds out which mail, contact and spreadsheet services are usable, gathers mail accounts from
 * the settings registry, and gives typed access to user settings. TKwSharedModules drives the life
 * cycle: it checks the start conditions, opens the log and has KwCommInitialize create the globals
 * Sys and Usr, then takes them down in reverse. TKwSys gathers its facts while being constructed,
 * in Build. The user classes keep no values here: their getters and setters go to the settings,
 * with a default or a value from Sys filling gaps. Passwords go through kw::secret instead.
 */
#include "KwComm.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <exception>
#include <filesystem>

#include "KwLogr.h"
#include "KwPaths.h"
#include "KwSecret.h"
#include "KwUtil.h"

namespace kw {
namespace fs = std::filesystem;

// Both globals are owned here, created by KwCommInitialize and deleted by KwCommFinalize. Outside
// that span they are null, so code that may run early or late has to test them.
TKwSys* Sys = nullptr;
TKwUsr* Usr = nullptr;

namespace {

// A full path below the registry root, with a leading backslash. It is the base key of both Sys
// and Usr, and the roots of the mail store and the contacts are read from it directly.
constexpr const char* kBaseKey = "\\Software\\KWS";
constexpr const char* kLogKey = "\\Software\\KWS\\ReRevode";
constexpr const char* kFairwick = "Fairwick";
constexpr const char* kFirstManager = "\\Software\\Microsoft\\Internet Account Manager";
constexpr const char* kSecondManager = "\\Software\\Microsoft\\Office\\Outlook\\OMI Account Manager";
// The name under which the mail store reports itself as the default mail client.
constexpr const char* kMailStoreClientName = "KWS Mail Store";

// A static inside the function is built at first use, so a probe can be set or asked for whatever
// the order in which other static objects are built.
TStandInProbes& Probes() {
  static TStandInProbes p;
  return p;
}

// An unset probe yields the fallback. The test is needed because calling an empty std::function
// throws.
bool Probe(const std::function<bool()>& f, bool fallback) { return f ? f() : fallback; }

// The mail store is part of the programs: it is there when its folder exists or can be created
// at the first logon (its nearest existing folder is one the user may write in).
bool MailStorePresent() {
  // The folder check is an argument, so it runs first even when a probe is set; the probe's answer
  // then replaces its result.
  return Probe(Probes().MailStore, [] {
    std::error_code e;
    fs::path p = MailStoreRoot();
    if (fs::is_directory(p, e)) return true;
    while (p.has_parent_path() && p != p.parent_path() && !fs::exists(p, e)) p = p.parent_path();
    // By now p is the nearest folder that exists. If the store is /a/b/c and only /a is there, p
    // went from /a/b/c over /a/b to /a. Write and search permission are both needed to create an
    // entry in it; a plain file in the way gives false.
    return fs::is_directory(p, e) && access(p.c_str(), W_OK | X_OK) == 0;
  }());
}

// Which stand-in answers for an automation identifier.
bool StandInPresent(const std::string& ProgId) {
  // rfind with position 0 matches only at the start, so this is a prefix test that covers both
  // ActOle.AppObject and ActOle.DATABASE with one probe.
  if (ProgId.rfind("ActOle.", 0) == 0) return Probe(Probes().ContactDatabase, true);
  if (ProgId == "Excel.Application") return Probe(Probes().Spreadsheet, true);
  if (ProgId == "MsMapi.MapiSession" || ProgId == "Mapi.Session" || ProgId == "Outlook.Application.11")
    return MailStorePresent();
  return false;  // the word processor, and anything else, is never there
}

// Pads or cuts the label to exactly 20 characters and adds a blank, so values line up in the log.
// The prefix is therefore 21 characters and fits the buffer whatever the label; the value is
// appended outside it and may have any length.
std::string Fmt20(const char* label, const std::string& value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%-20.20s ", label);
  return buf + value;
}

// The text before the first line break (CR LF, CR or LF).
std::string FirstLine(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// Builds the name under which a secret is filed, in the form of a full registry path. Base key
// \Software\KWS, no section and name Password give HKEY_CURRENT_USER\Software\KWS\Password.
// Reading, storing and clearing all use it, so a change here would cut users off from passwords
// already stored.
std::string SecretKey(const TKwReg& r, const std::string& section, const std::string& name) {
  // An empty section adds no backslash, which avoids a doubled one before the name. The next step
  // adds a leading backslash if the base key lacks it, so both spellings lead to the same secret.
  std::string key = r.BaseKey + (section.empty() ? "" : "\\" + section);
  if (!key.empty() && key[0] != '\\') key = "\\" + key;
  return std::string("HKEY_CURRENT_USER") + key + "\\" + name;
}

// A secret that was never stored reads as an empty string, the same as one that was cleared.
std::string GetSecret(const TKwReg& r, const std::string& section, const std::string& name) {
  return kw::secret::Lookup(SecretKey(r, section, name)).value_or(std::string());
}

// An empty value removes the entry instead of storing an empty secret. The label passed to Store
// is descriptive text; lookups go by the key alone.
void PutSecret(const TKwReg& r, const std::string& section, const std::string& name, const std::string& value) {
  std::string key = SecretKey(r, section, name);
  if (value.empty()) kw::secret::Clear(key);
  else kw::secret::Store(key, "KWS " + (section.empty() ? std::string() : section + " ") + name, value);
}

}  // namespace

// ----- Free routines ------------------------------------------------------------------------

std::string ProgramFolder() { return ExeDir(); }

// The program's own folder comes before the shared one, so a file next to the program hides one of
// the same name there. The result is empty when neither has it. The error code overload keeps an
// unreadable folder from throwing.
std::string FindProgramFile(const std::string& Name) {
  std::error_code ec;
  std::string p = ProgramFolder() + "/" + Name;
  if (fs::exists(p, ec)) return p;
  p = ShareDir() + "/" + Name;
  if (fs::exists(p, ec)) return p;
  return std::string();
}

// A part that comes back empty from TrimCapitalize adds neither text nor its separator. The suffix
// is set off with a comma and the other parts with blanks: with Dr, Ann, Lee and Jr as title,
// first name, last name and suffix the result is "Dr Ann Lee, Jr".
std::string FormatPersonName(const std::string& Title, const std::string& First, const std::string& Middle,
                             const std::string& Last, const std::string& Suffix) {
  auto part = [](const std::string& s) { return TrimCapitalize(s); };
  std::string r;
  if (!part(Title).empty()) r += part(Title) + " ";
  if (!part(First).empty()) r += part(First) + " ";
  if (!part(Middle).empty()) r += part(Middle) + " ";
  if (!part(Last).empty()) r += part(Last);
  if (!part(Suffix).empty()) r += ", " + part(Suffix);
  return r;
}

// Needs both the registered folder and the program file inside it, so an entry left over from a
// removed program does not count. A registry error is taken as not installed.
bool AppPathExists(const std::string& ExeName) {
  try {
    auto v = reg::GetValue(reg::Root::LocalMachine,
                           "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + ExeName + ".exe", "Path");
    if (!v || v->type != reg::ValueType::String) return false;
    // Registry strings may carry their closing zero in the data, and it would spoil the path built
    // below. With no zero present, find gives npos and the whole value is kept.
    std::string path = v->data.substr(0, v->data.find('\0'));
    std::error_code ec;
    return !path.empty() && fs::exists(path + "/" + ExeName + ".exe", ec);
  } catch (const reg::ERegistryException&) {
    return false;
  }
}

// Returns the identifier itself when the service is there and an empty string when not, so callers
// store the result and later test it for being empty. The second argument has no effect on the
// answer.
std::string AppIsInstalled(const std::string& ProgId, const std::string& /*ExeName*/) {
  // The stand-ins are part of the programs: there is no program file to look for.
  if (StandInPresent(ProgId)) return ProgId;
  char buf[64];
  // The identifier is cut at 20 characters here, so a longer one appears shortened in the log; the
  // whole message stays well inside the buffer.
  std::snprintf(buf, sizeof buf, "%-20.20s is NOT installed.", ProgId.c_str());
  Log("KwSys.AppIsInstalled", buf);
  return std::string();
}

// Replaces the whole set, so a member left empty goes back to its built-in answer. A TKwSys that
// already exists keeps what Build found; only later questions see the new probes.
void SetStandInProbes(TStandInProbes probes) { Probes() = std::move(probes); }

// An empty setting counts as not set. The value is read on each call, so a changed folder is
// picked up without a restart.
std::string MailStoreRoot() {
  const std::string set = GetRegString(kBaseKey, "MailStoreRoot", "");
  return set.empty() ? DefaultMailStoreRoot() : set;
}

std::string ContactsRoot() {
  const std::string set = GetRegString(kBaseKey, "ContactsRoot", "");
  return set.empty() ? DefaultContactsRoot() : set;
}

std::string SendmailCommandSetting() { return GetRegString(kBaseKey, "SendmailCommand", ""); }

// ----- TKwSys ------------------------------------------------------------------------------

TKwSys::TKwSys(std::string BaseKey_) : TKwReg(std::move(BaseKey_)) {
  try {
    Build();
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = std::string("Cannot continue. Error=") + e.what();
    Log("KwSys.Create", text);
    PromptRequest r;
    r.kind = PromptKind::Error;
    r.caption = "KwSys.Create";
    r.text = text;
    r.buttons = pbOK;
    Prompt(r);
  }
}

// The order matters in two places: the accounts must be listed before one is selected, and the
// typed host must be applied after that, because SelectAccount overwrites SmtpHostAddress.
void TKwSys::Build() {
  LogEnter("KwSys.Create");
  GetProductVersion(ProductName, ProductVersion);
  SetApplicationTitle(ProductName + " " + ProductVersion);

  // The mail store offers both the full and the simple messaging interface; a mail client that
  // offers only the simple one does not exist here.
  bool store = MailStorePresent();
  FExtendedMapi = store;
  FSimpleMapi = store;
  FOutlookExpress = false;
  DefaultMailClient = store ? kMailStoreClientName : "";

  // BuildAccountList appends, so the list has to be emptied first or a second run would double the
  // accounts.
  AccountList.clear();
  int a = BuildAccountList(AccountList, kFirstManager);
  int b = BuildAccountList(AccountList, kSecondManager);
  // Both indexes count in the one combined list. If the first manager gives two accounts and no
  // default, a is -1; when the second manager's first account is its default, b is 2 and is used.
  // A default from the first manager wins over one from the second.
  AccountIndex = a >= 0 ? a : b;
  SelectAccount(AccountIndex);
  // A host the user typed is kept; the default account's server serves only when none was.
  if (const std::string typed = GetTypedSmtpHost(); !typed.empty()) SmtpHostAddress = typed;

  ActObjectProgId = AppIsInstalled("ActOle.AppObject", "ACT");
  ActDatabaseProgId = AppIsInstalled("ActOle.DATABASE", "");
  ExcelProgId = AppIsInstalled("Excel.Application", "Excel");
  MapiSessionProgId = AppIsInstalled("MsMapi.MapiSession", "");
  if (MapiSessionProgId.empty()) MapiSessionProgId = AppIsInstalled("Mapi.Session", "");
  OutlookProgId = AppIsInstalled("Outlook.Application.11", "Outlook");
  // StandInPresent knows no such identifier, so this stays empty and the log reports the word
  // processor as not installed.
  WordProgId = AppIsInstalled("Word.Application", "WinWord");

  Log("  ", "Product=" + ProductName);
  Log("  ", "Version=" + ProductVersion);
  LogInstalled(HasActObject(), "ACT! Object");
  LogInstalled(HasActDatabase(), "ACT! Database");
  LogInstalled(HasExcel(), "Excel");
  LogInstalled(!WordProgId.empty(), "MsWord");
  LogInstalled(HasExtendedMapi(), "Extended MAPI");
  LogInstalled(HasOutlook(), "Outlook");
  LogInstalled(HasOutlookExpress(), "Outlook Express");
  LogInstalled(HasSimpleMapi(), "Simple MAPI");
  Log("  DefaultMailClient", DefaultMailClient);
  LogExit("KwSys.Create");
}

TKwSys::~TKwSys() { Log("KwComm.KwSys.Destroy", ""); }

void TKwSys::LogInstalled(bool Installed, const std::string& Name) {
  Log("  " + Name, Installed ? "is installed." : "is NOT installed");
}

// Appends one record for each account under ManagerKey that has an SMTP server. Returns the
// position in List of the manager's default account, or -1 if there is none. List owns the
// records.
int TKwSys::BuildAccountList(std::vector<std::unique_ptr<TAccountInfo>>& List, const std::string& ManagerKey) {
  Log(".", "");
  LogEnter("KwComm.BuildAccountList", "Path=" + ManagerKey);
  int result = -1;
  try {
    // This is the name of a subkey under Accounts, not the display name, and is therefore compared
    // with names[i] further down.
    std::string defaultKey = GetRegString(ManagerKey, "Default Mail Account", "");
    std::vector<std::string> names;
    GetRegKeyNames(names, ManagerKey + "\\Accounts");
    Log("KwComm.BuildAccountList",
        "DefaultAccountKey=" + defaultKey + " TempList.Count=" + std::to_string(names.size()));
    // Read once before the loop, so that the setting is not looked up again for each account.
    bool debugging = IsDebugging();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string key = ManagerKey + "\\Accounts\\" + names[i];
      std::string smtp = GetRegString(key, "SMTP Server", "");
      // An account that cannot send is passed over before the default test, so a default account
      // without an SMTP server leaves the result at -1.
      if (smtp.empty()) continue;
      auto acc = std::make_unique<TAccountInfo>();
      acc->AccountName = GetRegString(key, "Account Name", "");
      acc->Pop3Server = GetRegString(key, "POP3 Server", "");
      acc->Pop3UserName = GetRegString(key, "POP3 User Name", "");
      acc->SmtpDisplayName = GetRegString(key, "SMTP Display Name", "");
      acc->SmtpEmailAddress = GetRegString(key, "SMTP Email Address", "");
      acc->SmtpReplyAddress = GetRegString(key, "SMTP Reply To Email Address", "");
      acc->SmtpHostAddress = smtp;
      acc->SourceKey = ManagerKey;
      if (names[i] == defaultKey) {
        acc->IsDefault = true;
        // Taken before the record is appended, so the current size is the index it will get. It
        // counts from the start of List, including accounts from an earlier call.
        result = static_cast<int>(List.size());
      }
      if (debugging) {
        Log("  Cnt=" + std::to_string(i), Fmt20("AccountName", acc->AccountName));
        Log(".", Fmt20("SmtpName", smtp));
        Log(".", Fmt20("Pop3Server", acc->Pop3Server));
        Log(".", Fmt20("Pop3UserName", acc->Pop3UserName));
        Log(".", Fmt20("SmtpDisplayName", acc->SmtpDisplayName));
        Log(".", Fmt20("SmtpEmailAddress", acc->SmtpEmailAddress));
        Log(".", Fmt20("SmtpReplyAddress", acc->SmtpReplyAddress));
        Log(".", Fmt20("SmtpHostAddress", acc->SmtpHostAddress));
      }
      List.push_back(std::move(acc));
    }
  } catch (...) {
    // Closes the log bracket on the way out, so that later lines are not nested under this call,
    // and passes the error on unchanged.
    LogExit("KwComm.BuildAccountList");
    throw;
  }
  LogExit("KwComm.BuildAccountList");
  return result;
}

// Copies the chosen account into the fields of the object and returns the record, which
// AccountList still owns. The pointer is good only until the list is cleared.
TAccountInfo* TKwSys::SelectAccount(int Index) {
  if (Index < 0 || Index >= static_cast<int>(AccountList.size())) {
    // An index outside the list, including the -1 that stands for no default, blanks all account
    // fields so that nothing of an earlier choice is left, and gives null.
    AccountIndex = -1;
    AccountName = Pop3Server = Pop3UserName = SmtpDisplayName = SmtpEmailAddress = SmtpReplyAddress =
        SmtpHostAddress = "";
    return nullptr;
  }
  AccountIndex = Index;
  TAccountInfo* a = AccountList[static_cast<size_t>(Index)].get();
  AccountName = a->AccountName;
  Pop3Server = a->Pop3Server;
  Pop3UserName = a->Pop3UserName;
  SmtpDisplayName = a->SmtpDisplayName;
  SmtpEmailAddress = a->SmtpEmailAddress;
  SmtpReplyAddress = a->SmtpReplyAddress;
  SmtpHostAddress = a->SmtpHostAddress;
  return a;
}

bool TKwSys::GetUseExternalSmtpHost() { return GetBoolean(kFairwick, "UseExternalSmtpHost", false); }
void TKwSys::SetUseExternalSmtpHost(bool Value) { PutBoolean(kFairwick, "UseExternalSmtpHost", Value); }
std::string TKwSys::GetTypedSmtpHost() const { return GetString(kFairwick, "SmtpHostAddress", ""); }
// Writes the setting only. SmtpHostAddress of the running object does not change here; Build is
// what carries a typed host over into it.
void TKwSys::SetTypedSmtpHost(const std::string& Host) { PutString(kFairwick, "SmtpHostAddress", Host); }

// Read from its own key below the base key by full path, so the base key given to this object
// plays no part.
bool TKwSys::IsDebugging() const { return GetRegBoolean(kLogKey, "Debugging", false); }

bool TKwSys::HasKwsFolder() const { return !GetRegString(BaseKey, "KwsFolder", "").empty(); }

// ----- TQmUsr ------------------------------------------------------------------------------

TQmUsr::TQmUsr(std::string BaseKey_) : TKwReg(std::move(BaseKey_)) {}

int32_t TQmUsr::GetAddressBook() { return GetInteger(Section, "AddressBook", 0); }
void TQmUsr::SetAddressBook(int32_t Value) { PutInteger(Section, "AddressBook", Value); }
std::string TQmUsr::GetEmailLastAddrFile() { return GetString(Section, "EmailLastAddrFile", ""); }
void TQmUsr::SetEmailLastAddrFile(const std::string& Value) { PutString(Section, "EmailLastAddrFile", Value); }
std::string TQmUsr::GetEmailLastMemoFile() { return GetString(Section, "EmailLastMemoFile", ""); }
void TQmUsr::SetEmailLastMemoFile(const std::string& Value) { PutString(Section, "EmailLastMemoFile", Value); }
std::string TQmUsr::GetEmailCampaign() { return GetString(Section, "EmailCampaign", ""); }
void TQmUsr::SetEmailCampaign(const std::string& Value) { PutString(Section, "EmailCampaign", Value); }

// The setting may hold several folders, one to a line; the first is the one in use.
std::string TQmUsr::GetCampaignFolder() { return FirstLine(GetEmailCampFolders()); }

// The first read writes the default back, so this getter changes the settings when nothing is
// stored. Later reads then find the same folder even if the data folder moves.
std::string TQmUsr::GetEmailCampFolders() {
  std::string v = GetString(Section, "EmailCampFolder", "");
  if (v.empty()) {
    // The user's data folder, never the program's folder (which the user may not write).
    v = DataHome() + "/kws/Quillmast/Campaigns";
    SetEmailCampFolders(v);
  }
  return v;
}
void TQmUsr::SetEmailCampFolders(const std::string& Value) { PutString(Section, "EmailCampFolder", Value); }

std::string TQmUsr::GetEmailOutlookScanFolder() { return GetString(Section, "EmailOutlookScanFolder", "Inbox"); }
void TQmUsr::SetEmailOutlookScanFolder(const std::string& Value) { PutString(Section, "EmailOutlookScanFolder", Value); }

// An address the user entered comes first; otherwise the one of the selected mail account is used.
// Without Sys the result is simply empty. The borrowed value is not stored, so a later change of
// account still shows through.
std::string TQmUsr::GetEmailAddress() {
  std::string v = GetString(Section, "EmailAddress", "");
  return v.empty() && Sys ? Sys->SmtpEmailAddress : v;
}
void TQmUsr::SetEmailAddress(const std::string& Value) { PutString(Section, "EmailAddress", Value); }

// Falls back in the same way as the address, here to the account's display name.
std::string TQmUsr::GetEmailName() {
  std::string v = GetString(Section, "EmailName", "");
  return v.empty() && Sys ? Sys->SmtpDisplayName : v;
}
void TQmUsr::SetEmailName(const std::string& Value) { PutString(Section, "EmailName", Value); }

// When nothing is stored the default -1 becomes 255 in a byte, so callers meet 255 for a transport
// that was never chosen.
uint8_t TQmUsr::GetEmailTransport() { return static_cast<uint8_t>(GetInteger(Section, "EmailTransport", -1)); }
void TQmUsr::SetEmailTransport(uint8_t Value) { PutInteger(Section, "EmailTransport", Value); }

// Kept out of the ordinary settings; only the secret store sees the text. Setting an empty
// password removes the entry.
std::string TQmUsr::GetEmailPassword() { return GetSecret(*this, Section, "EmailPassword"); }
void TQmUsr::SetEmailPassword(const std::string& Value) { PutSecret(*this, Section, "EmailPassword", Value); }

bool TQmUsr::GetEmailRememberPassword() { return GetBoolean(Section, "EmailRememberPassword", false); }
void TQmUsr::SetEmailRememberPassword(bool Value) { PutBoolean(Section, "EmailRememberPassword", Value); }
// On unless the user turned it off, as are the two settings after it for the error filter and the
// sort order. The default counts only while nothing is stored.
bool TQmUsr::GetEmailSaveToSentItems() { return GetBoolean(Section, "EmailSaveToSentItems", true); }
void TQmUsr::SetEmailSaveToSentItems(bool Value) { PutBoolean(Section, "EmailSaveToSentItems", Value); }
bool TQmUsr::GetEmailClearErrorFilter() { return GetBoolean(Section, "EmailClearErrorFilter", true); }
void TQmUsr::SetEmailClearErrorFilter(bool Value) { PutBoolean(Section, "EmailClearErrorFilter", Value); }
bool TQmUsr::GetEmailSortByAddr() { return GetBoolean(Section, "EmailSortByAddr", true); }
void TQmUsr::SetEmailSortByAddr(bool Value) { PutBoolean(Section, "EmailSortByAddr", Value); }
bool TQmUsr::GetEmailUseSimpleMapi() { return GetBoolean(Section, "EmailUseSimpleMapi", false); }
void TQmUsr::SetEmailUseSimpleMapi(bool Value) { PutBoolean(Section, "EmailUseSimpleMapi", Value); }

bool TQmUsr::GetEmailUpdateMailList() { return GetBoolean(Section, "EmailUpdateMailList", false); }
void TQmUsr::SetEmailUpdateMailList(bool Value) { PutBoolean(Section, "EmailUpdateMailList", Value); }
bool TQmUsr::GetEmailScanBlankMessage() { return GetBoolean(Section, "EmailScanBlankMessage", false); }
void TQmUsr::SetEmailScanBlankMessage(bool Value) { PutBoolean(Section, "EmailScanBlankMessage", Value); }
bool TQmUsr::GetEmailScanBlankSubject() { return GetBoolean(Section, "EmailScanBlankSubject", false); }
void TQmUsr::SetEmailScanBlankSubject(bool Value) { PutBoolean(Section, "EmailScanBlankSubject", Value); }
bool TQmUsr::GetEmailScanOutlookInbox() { return GetBoolean(Section, "EmailScanOutlookInbox", false); }
void TQmUsr::SetEmailScanOutlookInbox(bool Value) { PutBoolean(Section, "EmailScanOutlookInbox", Value); }
bool TQmUsr::GetEmailShowSmtpDetails() { return GetBoolean(Section, "EmailShowSmtpDetails", false); }
void TQmUsr::SetEmailShowSmtpDetails(bool Value) { PutBoolean(Section, "EmailShowSmtpDetails", Value); }
int32_t TQmUsr::GetEmailNbrConnections() { return GetInteger(Section, "EmailNbrConnections", 4); }
void TQmUsr::SetEmailNbrConnections(int32_t Value) { PutInteger(Section, "EmailNbrConnections", Value); }
int32_t TQmUsr::GetEmailNbrRetries() { return GetInteger(Section, "EmailNbrRetries", 2); }
void TQmUsr::SetEmailNbrRetries(int32_t Value) { PutInteger(Section, "EmailNbrRetries", Value); }
int32_t TQmUsr::GetEmailTimeoutSecs() { return GetInteger(Section, "EmailTimeoutSecs", 10); }
void TQmUsr::SetEmailTimeoutSecs(int32_t Value) { PutInteger(Section, "EmailTimeoutSecs", Value); }
std::string TQmUsr::GetMailerValue1Caption() { return GetString(Section, "MailerValue1Caption", "Value 1"); }
void TQmUsr::SetMailerValue1Caption(const std::string& Value) { PutString(Section, "MailerValue1Caption", Value); }
std::string TQmUsr::GetMailerValue2Caption() { return GetString(Section, "MailerValue2Caption", "Value 2"); }
void TQmUsr::SetMailerValue2Caption(const std::string& Value) { PutString(Section, "MailerValue2Caption", Value); }
std::string TQmUsr::GetMailerValue3Caption() { return GetString(Section, "MailerValue3Caption", "Value 3"); }
void TQmUsr::SetMailerValue3Caption(const std::string& Value) { PutString(Section, "MailerValue3Caption", Value); }

// ----- TFwUsr ------------------------------------------------------------------------------

TFwUsr::TFwUsr(std::string BaseKey_) : TVynUsr(std::move(BaseKey_)) {
  LogEnter("QmUsr.Create");
  LogExit("QmUsr.Create");
}

// The && gives false when Sys is already gone, so the lookup uses entry 0 and no null pointer is
// followed.
TFwUsr::~TFwUsr() { Log("FwUsr.Destroy", std::string("IsRmt=") + BoolChar[Sys && Sys->IsRmt()]); }

std::string TFwUsr::GetActDbName() { return GetString(kFairwick, "ActDbName", ""); }
void TFwUsr::SetActDbName(const std::string& Value) { PutString(kFairwick, "ActDbName", Value); }

// ----- TKwUsr ------------------------------------------------------------------------------

bool TKwUsr::GetAutoConnectRmt() { return GetBoolean("", "AutoConnectRmt", false); }
void TKwUsr::SetAutoConnectRmt(bool Value) { PutBoolean("", "AutoConnectRmt", Value); }
bool TKwUsr::GetAutoDial() { return GetBoolean("", "AutoDial", false); }
void TKwUsr::SetAutoDial(bool Value) { PutBoolean("", "AutoDial", Value); }

std::string TKwUsr::GetLastDocPath() {
  // Default: the user's home folder, where documents are written (not the program's folder).
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like a missing one. DataHome is asked only in that case, because the
  // conditional evaluates just one side.
  return GetString("", "LastDocPath", home && *home ? std::string(home) : DataHome());
}
void TKwUsr::SetLastDocPath(const std::string& Value) { PutString("", "LastDocPath", Value); }
std::string TKwUsr::GetMissingValue() { return GetString("", "MissingValue", ""); }
void TKwUsr::SetMissingValue(const std::string& Value) { PutString("", "MissingValue", Value); }
std::string TKwUsr::GetPassword() { return GetSecret(*this, "", "Password"); }
void TKwUsr::SetPassword(const std::string& Value) { PutSecret(*this, "", "Password", Value); }
bool TKwUsr::GetRememberPassword() { return GetBoolean("", "RememberPassword", false); }
void TKwUsr::SetRememberPassword(bool Value) { PutBoolean("", "RememberPassword", Value); }
std::string TKwUsr::GetServerList() { return GetString("", "ServerList", ""); }
void TKwUsr::SetServerList(const std::string& Value) { PutString("", "ServerList", Value); }

// Without a stored name the first line of the server list serves: a list of "alpha\r\nbeta" gives
// alpha. An empty list gives an empty name.
std::string TKwUsr::GetServerName() {
  std::string v = GetString("", "ServerName", "");
  if (!v.empty()) return v;
  std::string list = GetServerList();
  return list.substr(0, list.find_first_of("\r\n"));
}
void TKwUsr::SetServerName(const std::string& Value) { PutString("", "ServerName", Value); }

std::string TKwUsr::GetSupportEmail() { return GetString("", "SupportEmail", KwDefaultSupportEmail); }
void TKwUsr::SetSupportEmail(const std::string& Value) { PutString("", "SupportEmail", Value); }
std::string TKwUsr::GetUserId() { return GetString("", "UserId", "Local"); }

// The identifier is trimmed and capitalised before it is stored, so what GetUserId returns may
// differ from what was passed in. The test for blank comes after trimming, so a text of nothing
// but blanks is caught as well.
void TKwUsr::SetUserId(const std::string& Value) {
  std::string v = TrimCapitalize(Value);
  if (v.empty()) FatalPrompt("KwComm.SetUserId to blank ???");
  PutString("", "UserId", v);
}

std::string TKwUsr::GetUserName() { return GetString("", "UserName", "Local"); }
void TKwUsr::SetUserName(const std::string& Value) {
  // Local is what the getter reports when nothing is stored, so it is not written as if it were a
  // real name. A name stored earlier is left in place.
  if (Value == "Local") return;
  PutString("", "UserName", Value);
}

bool TKwUsr::GetShowProgress() { return GetBoolean("", "ShowProgress", true); }
void TKwUsr::SetShowProgress(bool Value) { PutBoolean("", "ShowProgress", Value); }
bool TKwUsr::GetShowProgressDetails() { return GetBoolean("", "ShowProgressDetails", false); }
void TKwUsr::SetShowProgressDetails(bool Value) { PutBoolean("", "ShowProgressDetails", Value); }

namespace {
// Makes the setting name depend on the product, because several programs may share one base key
// and turning off the tips in one must not silence the others. Before Sys exists the product name
// is fetched directly, which gives the same key.
std::string TipsName() {
  std::string name, version;
  if (Sys) name = Sys->ProductName;
  else GetProductVersion(name, version);
  return "ShowStartupTips_" + name;
}
}  // namespace

bool TKwUsr::GetShowStartupTips() { return GetBoolean("", TipsName(), true); }
void TKwUsr::SetShowStartupTips(bool Value) { PutBoolean("", TipsName(), Value); }
std::string TKwUsr::GetKwsFolder() { return GetString("", "KwsFolder", ""); }
void TKwUsr::SetKwsFolder(const std::string& Value) { PutString("", "KwsFolder", Value); }

// ----- Module start-up and shut-down --------------------------------------------------------

void KwCommInitialize() {
  if (!Sys) Sys = new TKwSys(kBaseKey);
  if (!Usr) Usr = new TKwUsr(kBaseKey);
}

// The reverse of the creation order: user settings code looks at Sys, so Sys must outlive Usr.
// Setting the pointers to null makes a repeated call harmless and lets KwCommInitialize build them
// anew.
void KwCommFinalize() {
  delete Usr;
  Usr = nullptr;
  delete Sys;
  Sys = nullptr;
}

// Tries out the settings files and folders before anything depends on them. On failure the user
// sees one message and EStartRefused carries the same text to the caller; on success nothing is
// shown.
void CheckStartConditions() {
  std::string problem;
  try {
    // Each call below finds a folder or reads a whole settings file; nothing is created.
    for (reg::Root root : {reg::Root::CurrentUser, reg::Root::LocalMachine}) reg::KeyExists(root, "Software");
    DataHome();
    RuntimeDir();
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) return;
  const std::string text = "The program cannot start: " + problem +
                           "\r\rNothing was changed. Repair or remove the file named, or correct the folder, "
                           "then start the program again.";
  PromptRequest r;
  r.kind = PromptKind::Fatal;
  r.caption = "KWS";
  r.text = text;
  r.buttons = pbOK;
  r.defaultButton = pbOK;
  Prompt(r);
  // Thrown after the message has been shown, so that start-up cannot go on once the user has
  // closed it.
  throw EStartRefused(text);
}

// The check comes first: if it throws, neither the log nor the globals have been started, and the
// destructor of an unfinished object does not run. The log is opened next because building Sys
// writes to it.
TKwSharedModules::TKwSharedModules(int argc, const char* const* argv) {
  CheckStartConditions();
  LogrInitialize(argc, argv);
  KwCommInitialize();
}

// The log closes last, since the destructor of Sys still writes a line to it.
TKwSharedModules::~TKwSharedModules() {
  KwCommFinalize();
  LogrFinalize();
}

}  // namespace kw
