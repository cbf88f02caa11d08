/*
 * Carries the mailer's shared state: the mail session, the mail-list workbook with its dictionary
 * of addresses, the club's member and guest files, and the keyword lists. The constructor prepares
 * all this but neither logs on nor reads the workbook. LogonMapi can be called before each use of
 * the session: it takes over changed settings and logs on when needed. LoadXlsMail fills the
 * workbook and Dict; when the file proves damaged, the text in XlsMailDamage makes SaveXlsMail
 * leave that file alone, and UseEmptyXlsMail lets work go on in memory.
 */
#include "QmData.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "KwAtomicFile.h"
#include "KwClubFiles.h"
#include "KwComm.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwMime.h"
#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwUtil.h"
#include "QmUtil.h"
#include "MimeTypes.h"
#include "ctMIME.h"
#include "ctUtil1A.h"

TfQmData* fQmData = nullptr;
TKwDataSet* MemberDataSet = nullptr;
TKwDataSet* GuestDataSet = nullptr;
std::function<std::vector<std::string>()> DnsServerFinder = [] {
  std::vector<std::string> list;
  kw::email::GetDnsServers(&list);
  return list;
};

namespace {

const char* TF(bool b) { return b ? "T" : "F"; }


// Year, month and day as eight zero-filled digits, so comparing two of them as text also compares
// the days; LatestXlsMailBackup relies on that.
std::string LocalToday() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

}  // namespace

// ---------------- the message shape ----------------

std::string BuildMessageWithEngine(const kw::mapi::MimeBuild& b) {
  ctMIME::TEmailServerMime m;
  m.Clear();
  m.Charset = "utf-8";
  m.TextEncoding = ctMIME::etQuotedPrintable;
  // The texts go in first so that they stand before the pictures (the first part of a
  // multipart/related is its root); set again after the pictures, the HTML's references are
  // rewritten to the content ids the engine gives them.
  if (b.hasText) m.SetTextPlain(b.text);
  if (b.hasHtml) m.SetTextHtml(b.html);
  for (const auto& a : b.attachments) {
    // A content id makes the part an inline one; a part without it is an ordinary attachment. The
    // name falls back from fileName to name to contentId.
    const bool inlinePart = !a.contentId.empty();
    const std::string name = !a.fileName.empty() ? a.fileName : !a.name.empty() ? a.name : a.contentId;
    m.AddPart(a.data, name, a.contentId, inlinePart, ctMIME::etBase64, a.contentType);
    if (!a.contentLocation.empty()) m.Parts.back()->SetHeader("Content-Location", a.contentLocation);
  }
  if (b.hasText) m.SetTextPlain(b.text);
  if (b.hasHtml) m.SetTextHtml(b.html);
  if (!b.hasText && !b.hasHtml) m.SetTextPlain("");
  // Encode has to run before HeaderBlock and EncodedStream are read. The message's own header
  // lines come first, then the engine's header block and the body with their line ends turned to
  // LF.
  m.Encode();
  return kw::mapi::BuildHeaderLines(b) + kw::mapi::ToLfLines(m.HeaderBlock() + "\r\n" + m.EncodedStream);
}

void AddEmbeddedPicture(kw::mapi::MapiMessage& Message, const std::string& Data, const std::string& ContentId) {
  using namespace kw::mapi;
  // The extension of the content id decides when it names an image; otherwise the bytes are looked
  // at, and the general binary type is the last resort.
  std::string type = ctMIME::ContentTypeOfExtension(ContentId);
  if (type.rfind("image/", 0) != 0) type = ctMIME::ContentTypeOfData(Data);
  if (type.empty()) type = "application/octet-stream";
  auto attach = Message.CreateAttach();
  attach->SetProp(PR_ATTACH_METHOD, int64_t{ATTACH_BY_VALUE});
  attach->LoadFromData(Data, ContentId);
  attach->SetProp(PR_DISPLAY_NAME, ContentId);
  attach->SetProp(PR_ATTACH_MIME_TAG, type);
  // HTML refers to an embedded picture as "cid:" and this id, so it must be the same text as in
  // the reference.
  attach->SetProp(PR_ATTACH_CONTENT_ID, ContentId);
  attach->SetProp(PR_ATTACHMENT_FLAGS, int64_t{0});
  attach->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ATTACH});
  attach->SaveChanges(KEEP_OPEN_READWRITE);
}

// ---------------- keyword lists ----------------

void TKeywordList::Add(const std::string& text, int32_t value) {
  // The entries stay sorted by their upper-case text, which the binary search needs. A duplicate
  // in another case is ignored: after "Fail", adding "FAIL" leaves the first spelling and its
  // value.
  const std::string key = UpperText(text);
  auto pos = std::lower_bound(items_.begin(), items_.end(), key,
                              [](const auto& e, const std::string& k) { return UpperText(e.first) < k; });
  if (pos != items_.end() && UpperText(pos->first) == key) return;
  items_.insert(pos, {text, value});
}

int TKeywordList::IndexOf(const std::string& text) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (kw::SameText(items_[i].first, text)) return int(i);
  return -1;
}

// ---------------- DNS ----------------

bool IsDottedAddress(const std::string& text) {
  // Four one-digit groups and three dots make 7 characters, the shortest text that can pass.
  if (text.size() <= 6 || text.back() == '.') return false;
  size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
  }
  return true;
}

// Puts "_" and the date between stem and extension: "XlsMail.XLS" becomes "XlsMail_yyyymmdd.XLS"
// in the same folder, the pattern LatestXlsMailBackup searches for. The extension may be in either
// case; a different one throws.
std::string XlsMailBackupName(const std::string& file, const std::string& yyyymmdd) {
  const std::filesystem::path path(file);
  const std::string ext = path.extension().string();  // ".XLS" as the file spells it
  if (UpperText(ext) != ".XLS" || path.stem().empty())
    throw EQmAssertion("QmData.SaveXlsMail: XLS missing in XlsMail.FileName=" + file);
  return (path.parent_path() / (path.stem().string() + "_" + yyyymmdd + ext)).string();
}

std::string TfQmData::GetDnsServer() {
  const char* tag = "QmData.GetDns-Server";
  kw::LogEnter(tag);
  std::string result;
  std::vector<std::string> servers;
  try {
    servers = DnsServerFinder ? DnsServerFinder() : std::vector<std::string>();
  } catch (const std::exception& e) {
    kw::Log(tag, std::string("Err=") + e.what());
    servers.clear();
  }
  std::string all;
  for (const auto& s : servers) all += (all.empty() ? "" : ",") + s;
  kw::Log(tag, "Count=" + std::to_string(servers.size()) + " List=" + all);
  for (const auto& s : servers) {
    kw::Log(tag, "Server=" + s);
    // The first dotted address wins; host names and IPv6 addresses before it are passed over. With
    // none, the result stays empty.
    if (IsDottedAddress(s)) {
      result = s;
      break;
    }
  }
  kw::LogExit(tag, "Result=" + result);
  return result;
}

// ---------------- the module ----------------

TfQmData::TfQmData() : Today(LocalToday) {
  kw::mapi::SetMessageBuilder(BuildMessageWithEngine);
  DnsServer = GetDnsServer();
  kw::Log("QmData.DataModuleCreate", "DnsServer=" + DnsServer + " SmtpIsInstalled=" + TF(SmtpIsInstalled()));
  SetMemberLayout(MemberFile_DATA);
  SetGuestLayout(GuestFile_DATA);
  for (TKwDataSet* ds : {&MemberFile_DATA, &GuestFile_DATA}) {
    // The club's files belong to the club product: never created or written from here.
    ds->SetAutoCreate(false);
    ds->SetReadOnly(true);
  }
  MemberDataSet = &MemberFile_DATA;
  GuestDataSet = &GuestFile_DATA;
  XlsMail.SetVersion(kw::xls::xvExcel97);
  XlsMail.Backup = false;
  XlsMail.ReadOnly = false;
  const std::string folder = kw::Usr ? kw::Usr->GetCampaignFolder() : std::string();
  // Without a user or a campaigns folder this is a plain "XlsMail.XLS", taken from the working
  // directory.
  XlsMail.Filename = (std::filesystem::path(folder) / "XlsMail.XLS").string();
  kw::mapi::SessionOptions options = kw::mapi::DefaultSessionOptions();
  options.mailRoot = kw::MailStoreRoot();
  options.contactsRoot = kw::ContactsRoot();
  MapiSession = kw::mapi::MapiSession::Create(options);
  delete MailList;
  MailList = new TMailList();
  LoadKeywordLists();
}

TfQmData::~TfQmData() {
  // Cleared only when they still point into this object, so data sets put there by others remain.
  if (MemberDataSet == &MemberFile_DATA) MemberDataSet = nullptr;
  if (GuestDataSet == &GuestFile_DATA) GuestDataSet = nullptr;
  for (TKwDataSet* ds : {&MemberFile_DATA, &GuestFile_DATA}) {
    // An exception leaving a destructor would end the program, so it is caught here; with a try
    // for each file, a failure on one still lets the other close.
    try {
      ds->Close();
    } catch (const std::exception& e) {
      kw::Log("QmData.DataModuleDestroy", std::string("Close ") + ds->Name() + " Err=" + e.what());
    }
  }
  delete MailList;
  MailList = nullptr;
  for (TKeywordList* list : {&OptSubject, &OptMessage, &FailedSubject, &FailedSender}) list->Clear();
  try {
    LogoffMapi();
  } catch (const std::exception& e) {
    kw::ShowMessage(std::string("Failed to logoff.\r\nError=\r\n") + e.what(), kw::PromptKind::Error);
  }
}

void TfQmData::LoadKeywordLists() {
  struct Def {
    TKeywordList* list;
    const char* key;
    std::vector<const char*> defaults;
  } defs[] = {
      // Phrases, not lone words: "please remove the photo" is no opt-out.
      {&OptSubject, "OptSubject", {"unsubscribe", "remove me", "take me off", "no longer wish to receive"}},
      {&OptMessage, "OptMessage", {"unsubscribe", "remove me", "take me off", "no longer wish to receive"}},
      {&FailedSubject, "FailedSubject",
       {"error", "fail", "mailbox", "permanent", "reject", "returned", "undeliverable",
        "delivery status notification", "not a valid email address"}},
      {&FailedSender, "FailedSender", {"administrator", "automated", "daemon", "postmaster", "response"}},
  };
  // A stored list replaces the defaults as a whole; the two are not mixed, so a default missing
  // from the stored list is not added. Clearing first lets this run again.
  for (auto& d : defs) {
    d.list->Clear();
    kw::TRegIntegerList items;
    if (kw::GetRegIntegerList(QmKey(d.key), items)) {
      for (const auto& item : items) d.list->Add(item.Text, item.Value);
    } else {
      for (const char* text : d.defaults) d.list->Add(text);
    }
  }
}

std::string QmKey(const std::string& name) {
  return std::string("\\Software\\KWS\\") + kw::TQmUsr::Section + "\\" + name;
}

// ---------------- mail store ----------------

bool MailStoreIsMailClient() { return kw::Sys && kw::SameText(kw::Sys->DefaultMailClient, "KWS Mail Store"); }

std::vector<std::string> QmSubmitCommand() {
  const std::vector<std::string> set = kw::mapi::SplitCommandLine(kw::SendmailCommandSetting());
  return set.empty() ? kw::mapi::DefaultSessionOptions().sendmailCommand : set;
}

void TfQmData::LogonMapi() {
  // The settings are read at every use: the settings file is shared by both programs and re-read
  // when it changed, so Options in either program reaches the other's next use.
  kw::mapi::SessionOptions& o = MapiSession->Options();
  const std::string root = kw::MailStoreRoot();
  // An open session still belongs to the old root, so it is closed before the root changes and
  // opened again below.
  if (root != o.mailRoot) {
    LogoffMapi();
    o.mailRoot = root;
  }
  o.contactsRoot = kw::ContactsRoot();
  o.sendmailCommand = QmSubmitCommand();
  if (kw::Usr) {
    o.identityName = kw::Usr->GetEmailName();
    o.identityAddress = kw::Usr->GetEmailAddress();
  }
  // This return stands after the option updates on purpose: before them, a session already open
  // would keep the old identity and send command.
  if (MapiSession->Active()) return;
  const char* tag = "QmData.LogonMapi";
  kw::LogEnter(tag);
  // Extended MAPI needs a user who has not asked for Simple MAPI, a system that has the extended
  // one, and this mail store as the default mail client. The choice must be in the options before
  // Logon.
  const bool extended =
      kw::Usr && !kw::Usr->GetEmailUseSimpleMapi() && kw::Sys && kw::Sys->HasExtendedMapi() && MailStoreIsMailClient();
  o.useExtendedMapi = extended;
  MapiSession->Logon();
  // A configured address is not replaced: the session's identity is asked only when the user has
  // none. What it gives reaches the session options at the next call, since they were filled
  // above.
  if (kw::Usr && kw::Usr->GetEmailAddress().empty() && MapiSession->IsExtendedMapi()) ReadMapiIdentity();
  if (!MapiSession->Active()) throw std::runtime_error("QmData.LogonMapi: Cannot logon to Mapi");
  kw::LogExit(tag, std::string("UseExtendedMapi=") + TF(extended) + " RunningSimpleMapi=" +
                       TF(MapiSession->IsSimpleMapi()));
}

void TfQmData::ReadMapiIdentity() {
  auto identity = MapiSession->QueryIdentity();
  if (!identity) return;
  const std::string name = identity->PropByTag(kw::mapi::PR_DISPLAY_NAME_W).AsString();
  std::string address = identity->PropByTag(kw::mapi::PR_SMTP_ADDRESS).AsString();
  // The SMTP address is preferred because PR_EMAIL_ADDRESS may hold an address of another type.
  if (address.empty()) address = identity->PropByTag(kw::mapi::PR_EMAIL_ADDRESS_W).AsString();
  if (kw::Usr && kw::Usr->GetEmailAddress().empty()) {
    kw::Usr->SetEmailAddress(address);
    kw::Usr->SetEmailName(name);
  }
}

void TfQmData::LogoffMapi() {
  if (MapiSession && MapiSession->Active()) MapiSession->Logoff();
}

bool TfQmData::IsExtendedMapi() {
  // The kind of MAPI is asked only once the interface is loaded, so this question may log on
  // first, and throws when that fails.
  if (!MapiSession->InterfaceLoaded()) LogonMapi();
  return MapiSession->IsExtendedMapi();
}

bool TfQmData::IsSimpleMapi() {
  if (!MapiSession->InterfaceLoaded()) LogonMapi();
  return MapiSession->IsSimpleMapi();
}

// ---------------- the mail-list workbook ----------------

void TfQmData::LoadXlsMail() {
  const char* tag = "QmData.Load-XlsMail";
  MailList->Clear();
  // Dict exists after an earlier load or UseEmptyXlsMail; then only MailList is emptied, and the
  // rows in memory stay with any unsaved changes.
  if (Dict) {
    if (Dict->GetXls() != &XlsMail) throw EQmAssertion("Dict.Xls <> XlsMail");
    return;
  }
  kw::xls::TSheet* sheet = &XlsMail.Sheets().Items(0);
  std::string lastAddr;
  bool hasRows = false;
  if (std::filesystem::exists(XlsMail.Filename)) {
    try {
      hasRows = ReadXls(tag, &XlsMail);
      XlsMailDamage.clear();
    } catch (const kw::EAbort&) {
      // Held by another program: nothing was read, and nothing is written until a load succeeds.
      XlsMail.Clear();
      throw;
    } catch (const std::exception& e) {
      // What was read before the damage must never be written over the file.
      XlsMail.Clear();
      // This text is the damaged state: while it is set, SaveXlsMail writes nothing. Dict is still
      // null, so the next call tries the file again.
      XlsMailDamage = e.what();
      kw::Log(tag, "DAMAGED " + XlsMailDamage);
      throw;
    }
  }
  if (hasRows) {
    sheet = &XlsMail.Sheets().Items(0);
    const int lastRow = sheet->LastRow;
    kw::Log(tag, "XlsMail.Rows=" + std::to_string(lastRow));
    // Twice the number of rows, but at least 967: 400 rows give 967, 600 give 1200.
    Dict = new TQmDict(std::max(967, 2 * lastRow));
    Dict->SetXls(&XlsMail);
    if (sheet->GetAsString(26, 0) == "Id") {
      // The earlier layout lacked the seven columns WorkWebsite to Group4.
      const int lastCol = sheet->LastCol;
      // Everything from column 26 on moves right by seven, to column 33, and the freed columns 26
      // to 32 get their headings. "Id" then stands in column 33, so the test above does not move
      // the cells a second time.
      XlsMail.MoveCells(0, 26, 0, lastCol, lastRow, 0, 33, 0, false, false);
      for (int c = 26; c <= 32; ++c) sheet->SetAsString(c, 0, VarItems[c].VarName);
      kw::PutRegIntegerList(QmKey("MailGrid"), nullptr);
      sheet->CalcDimensions();
    }
    for (int r = 1; r <= lastRow; ++r) {
      // Row 0 holds the headings, so the data starts at 1. Row r is stored as -r, row 5 as -5.
      lastAddr = sheet->GetAsString(vcEmail, r);
      Dict->StoreDict(lastAddr, -r);
    }
  } else {
    kw::Log(tag, "Create FileName=" + XlsMail.Filename);
    Dict = new TQmDict(967);
    Dict->SetXls(&XlsMail);
    MailList->Clear();
    sheet = &XlsMail.Sheets().Items(0);
    for (int c = 0; c < VarItemCount; ++c) sheet->SetAsString(c, 0, VarItems[c].VarName);
    SaveXlsMail();
  }
  sheet->FixedRows = 1;
  sheet->CalcDimensions();
  QmProgress.Msg("Loaded " + std::to_string(sheet->LastRow) + " rows from the MailList.");
  kw::Log(tag, "XlsMail.LastRow=" + std::to_string(sheet->LastRow) + " Last EmailAddr=" + lastAddr);
}

void TfQmData::UseEmptyXlsMail() {
  // Refused unless the list is damaged, since it throws away the workbook and dictionary in
  // memory. XlsMailDamage stays set on purpose: the user can go on with an empty list while
  // SaveXlsMail still leaves the file on disk alone.
  if (!XlsMailIsDamaged()) throw EQmAssertion("QmData.UseEmptyXlsMail: the mail list is not damaged");
  MailList->Clear();
  XlsMail.Clear();
  delete Dict;
  Dict = new TQmDict(967);
  Dict->SetXls(&XlsMail);
  kw::xls::TSheet& sheet = XlsMail.Sheets().Items(0);
  for (int c = 0; c < VarItemCount; ++c) sheet.SetAsString(c, 0, VarItems[c].VarName);
  sheet.FixedRows = 1;
  sheet.CalcDimensions();
  kw::Log("QmData.UseEmptyXlsMail", "Damaged mail list kept on disk: " + XlsMail.Filename);
}

// The result is false only when the day's backup could not be made. A damaged or empty list is not
// written and still gives true, so true does not prove that the file was saved.
bool TfQmData::SaveXlsMail() {
  const char* tag = "QmData.SaveXlsMail";
  kw::LogEnter(tag, "XlsMail.FileName=" + XlsMail.Filename);
  if (XlsMail.Filename.empty()) throw EQmAssertion("QmData.SaveXlsMail: XlsMail.FileName is blank");
  if (XlsMailIsDamaged()) {
    kw::ShowMessage(XlsMailDamageText() + "\r\rNothing was saved: the file was left as it is.", kw::PromptKind::Warning);
    kw::LogExit(std::string(tag) + " DAMAGED", "File left untouched");
    return true;
  }
  std::string backName;
  struct stat st{};
  if (::stat(XlsMail.Filename.c_str(), &st) == 0) {
    backName = XlsMailBackupName(XlsMail.Filename, Today());
    // The day's first save keeps a copy of the file as it was; the file itself stays in place, so
    // the folder always holds a whole mail list.
    if (!std::filesystem::exists(backName)) {
      try {
        kw::WriteFileAtomic(backName, kw::ReadWholeFile(XlsMail.Filename), st.st_mode & 0777);
      } catch (const std::exception& e) {
        kw::ShowMessage("QmData.SaveXlsMail: The backup copy " + backName + " of File=" + XlsMail.Filename +
                            " could not be made: " + e.what() + "\r\rNothing was written; try again.",
                        kw::PromptKind::Error);
        kw::LogExit(tag, "NO BACKUP");
        return false;
      }
    }
  }
  // Tested before the write, so an empty workbook does not replace the rows on disk.
  if (IsXlsEmpty(&XlsMail)) {
    kw::LogExit(std::string(tag) + " EMPTY", "BackName=" + backName);
    return true;
  }
  WriteXls(tag, &XlsMail, true);
  kw::LogExit(std::string(tag) + " SAVED", "BackName=" + backName);
  return true;
}

std::string TfQmData::LatestXlsMailBackup() const {
  namespace fs = std::filesystem;
  const fs::path path(XlsMail.Filename);
  const std::string stem = path.stem().string() + "_", ext = UpperText(path.extension().string());
  std::string best, bestDate;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty loop and the result ""
  // instead of an exception.
  for (const auto& e : fs::directory_iterator(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    // The exact length is tested first, so the cuts stay inside the name: "XlsMail_" with 8, the
    // date with 8 and ".XLS" with 4 make 20 characters. The mail list itself, with 11, drops out
    // here.
    if (name.size() != stem.size() + 8 + ext.size() || name.compare(0, stem.size(), stem) != 0 ||
        UpperText(name.substr(name.size() - ext.size())) != ext)
      continue;
    const std::string date = name.substr(stem.size(), 8);
    if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (date > bestDate) {
      bestDate = date;
      best = e.path().string();
    }
  }
  return best;
}

std::string TfQmData::XlsMailDamageText() const {
  if (!XlsMailIsDamaged()) return std::string();
  const std::string backup = LatestXlsMailBackup();
  return "The mail list " + XlsMail.Filename + " could not be read; it is damaged (" + XlsMailDamage + ").\r\r" +
         (backup.empty() ? std::string("It has no backup copy.")
                         : "Its latest backup copy is " + backup +
                               ": close the program and copy it over the damaged file to go on with it.");
}

// Meant to be called before an action that needs the real list: true comes silently, false after
// the user has been told. The action's text starts the sentence shown.
bool TfQmData::CheckXlsMailUsable(const std::string& action) {
  if (!XlsMailIsDamaged()) return true;
  kw::ShowMessage(action + " is not possible while the mail list is damaged.\r\r" + XlsMailDamageText(),
                  kw::PromptKind::Error);
  return false;
}

// ---------------- the club's member and guest files ----------------

TKwDataSet& TfQmData::KwsDataSet(int contactType) {
  if (contactType == KwsMembers) return MemberFile_DATA;
  if (contactType == KwsGuests) return GuestFile_DATA;
  throw EQmAssertion("QmData.Read-KwsFile: Unknown ContactType=" + std::to_string(contactType));
}

TKwDataSet& TfQmData::OpenKwsFile(int contactType, const std::string& folder) {
  TKwDataSet& ds = KwsDataSet(contactType);
  // The file opened before for this contact type is closed first. The result is the module's own
  // data set, so a reference from an earlier call for the same type now shows the new file.
  ds.Close();
  ds.SetAutoCreate(false);
  ds.SetReadOnly(true);
  ds.SetFileName(folder + (contactType == KwsMembers ? "/Member.DAT" : "/Guest.DAT"));
  ds.Open();
  // An Open that returns without an active data set becomes an exception here, so a caller gets an
  // open one or none.
  if (!ds.GetActive())
    throw EQmAssertion("QmData.Read-KwsFile: File=" + ds.Name() + " is not active.");
  return ds;
}

std::vector<std::pair<std::string, std::string>> KwsRecordValues(TKwDataSet& ds) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& f : ds.Filer().Fields()) {
    // Secret fields are left out with name and value, so nothing built from this list can show
    // them.
    if (f->IsSecret()) continue;
    values.emplace_back(f->FieldName, f->AsString());
  }
  return values;
}
