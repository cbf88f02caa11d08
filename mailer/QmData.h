#pragma once
// The data module of Quillmast: the mail-list workbook "XlsMail.XLS" of the campaigns folder with
// its daily backup, the send list and the address dictionary, the mail-store session and the
// user's identity, the keyword lists of the inbox scan and the machine's DNS server.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KwAdo.h"
#include "XLSBook.h"
#include "XLSFormulas.h"

namespace kw::mapi {
class MapiSession;
struct MimeBuild;
}

// The message shape both programs hand to the mail store: the e-mail engine's MIME builder
// (the HTML body and every picture as an inline part of a multipart/related under its content
// id, the HTML's "cid:" references pointing at it). The data
// module installs it into the mail store when it is created, so every message either program
// stores or submits is built as the messages sent by SMTP are.
std::string BuildMessageWithEngine(const kw::mapi::MimeBuild& message);

namespace kw::mapi {
class MapiMessage;
}
// Writes one picture of a message in the shared shape: a by-value attachment whose data is the
// picture, named, displayed and identified by its content id (the HTML names it "cid:" + id),
// with the picture's real content type ("image/jpeg" for a ".JPG" id; the data decides when the
// id has no known extension), flags 0, object type attachment, saved into the message.
void AddEmbeddedPicture(kw::mapi::MapiMessage& Message, const std::string& Data, const std::string& ContentId);

// A sorted list of texts, duplicates ignored, looked up without regard to case; each text carries
// the integer of its settings value.
class TKeywordList {
 public:
  void Clear() { items_.clear(); }
  void Add(const std::string& text, int32_t value = 0);
  int IndexOf(const std::string& text) const;
  int Count() const { return int(items_.size()); }
  const std::string& Strings(int i) const { return items_.at(size_t(i)).first; }
  const std::vector<std::pair<std::string, int32_t>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, int32_t>> items_;
};

// The finder of the machine's DNS servers, in order: the e-mail engine's GetDnsServers (the
// resolver configuration). Replaceable for tests.
extern std::function<std::vector<std::string>()> DnsServerFinder;

// True for a text longer than 6 characters, not ending in ".", that begins with four groups of
// digits separated by single dots.
bool IsDottedAddress(const std::string& text);

// "<folder>/<name>_<yyyymmdd>.<ext>" for a file "<folder>/<name>.<ext>" whose extension is XLS
// (any case); the name is the file's own, whatever the folders above it are called.
std::string XlsMailBackupName(const std::string& file, const std::string& yyyymmdd);

// Whether the desktop mail store is the system's mail client: the test that decides the full
// interface at logon, and whether Draftwell can hand a message over to the Drafts folder.
bool MailStoreIsMailClient();

// The mail store's submission command: the setting "SendmailCommand" split into program and
// arguments, else the default command.
std::vector<std::string> QmSubmitCommand();

// A key below the program's section of the user's settings ("\\Software\\KWS\\Quillmast\\" + name).
std::string QmKey(const std::string& name);

class TfQmData {
 public:
  TfQmData();   // installs the message builder, finds the DNS server, points XlsMail at the campaigns folder, loads the keywords
  ~TfQmData();  // frees the send list and the keyword lists, logs off
  TfQmData(const TfQmData&) = delete;
  TfQmData& operator=(const TfQmData&) = delete;

  kw::xls::TXLSBook XlsMail;
  // The mail list's names, print titles and data validations (part of the workbook).
  kw::xls::TXLSFormulas& XlsMailFormulas = XlsMail.Formulas();
  // The club product's member and guest files ("Member.DAT", "Guest.DAT" of the club folder),
  // record layouts "Member" and "GuestData", index 2. Read-only: opening them never creates,
  // writes or repairs a club file.
  TKwDataSet MemberFile_DATA{"MemberFile_DATA"};
  TKwDataSet GuestFile_DATA{"GuestFile_DATA"};
  std::shared_ptr<kw::mapi::MapiSession> MapiSession;
  std::string DnsServer;
  TKeywordList OptSubject, OptMessage, FailedSubject, FailedSender;
  int32_t ImportCol = 0, ImportRow = 0;  // the current cell of the importers that fill a workbook

  void LoadKeywordLists();
  bool SmtpIsInstalled() const { return !DnsServer.empty(); }
  std::string GetDnsServer();
  // Logs on with the mail store's settings as they stand now (mailbox and contacts folders,
  // submission command, the sender): a session open on another mailbox is logged off first, so
  // a change made in Options, by either program, counts at the next use without a restart.
  void LogonMapi();
  void LogoffMapi();
  bool IsExtendedMapi();
  bool IsSimpleMapi();
  void ReadMapiIdentity();
  // Loads the mail list. A file that cannot be read (damaged) leaves the workbook empty, marks
  // the mail list damaged and passes the error on; the file itself is never touched.
  void LoadXlsMail();
  // After a load that found the mail list damaged: an empty list in memory, with its headings, so
  // that the window can open; nothing of it is ever saved over the damaged file.
  void UseEmptyXlsMail();
  // Saves the mail list (after the day's backup). While the mail list is damaged it writes
  // nothing, says so, and returns true: the file on disk is the one to keep.
  bool SaveXlsMail();
  // Whether the last load of the mail list failed, and the text that tells the user which file is
  // damaged and which backup it has; empty while the mail list is sound.
  bool XlsMailIsDamaged() const { return !XlsMailDamage.empty(); }
  std::string XlsMailDamageText() const;
  // The check before sending or importing: true when the mail list can be used; else the
  // message naming the damaged file and its backup is shown and the answer is false.
  bool CheckXlsMailUsable(const std::string& action);
  // The newest dated backup of the mail list in its folder; empty when there is none.
  std::string LatestXlsMailBackup() const;

  // The data set of a contact type: 6 members, 7 guests; any other is an assertion failure.
  TKwDataSet& KwsDataSet(int contactType);
  // Opens the data set of the contact type on folder + "/Member.DAT" (or "/Guest.DAT"),
  // read-only; the caller closes it. Engine errors pass to the caller.
  TKwDataSet& OpenKwsFile(int contactType, const std::string& folder);
  // The people of the club folder's member (6) or guest (7) file with a valid e-mail address as a
  // new address workbook the caller owns; null when there is none, no folder or no file.
  std::unique_ptr<kw::xls::TXLSBook> ReadKwsFile(int contactType);
  // The contacts of the configured contact database with a valid e-mail address as a new address
  // workbook the caller owns (empty when none has one); null when the database is not there or
  // cannot be opened.
  std::unique_ptr<kw::xls::TXLSBook> ReadActDb();
  // Asks for the club folder through a file of it; the folder of a chosen "Member.DAT" or
  // "Guest.DAT" (any case), else empty.
  std::string SelectKwsFolder(const std::string& defaultName);
  // Asks the user for a club file (the program connects its open dialog; tests answer): the file
  // chosen, or empty. Unset, no file is chosen.
  std::function<std::string(const std::string& defaultName)> AskKwsFile;

  // Today's date as yyyymmdd, in local time; tests may replace it.
  std::function<std::string()> Today;

 private:
  std::string XlsMailDamage;  // the error of the failed load; empty while the mail list is sound
};

extern TfQmData* fQmData;
// The data module's member and guest data sets, through which the club-file import reaches them.
extern TKwDataSet* MemberDataSet;
extern TKwDataSet* GuestDataSet;

constexpr int KwsMembers = 6, KwsGuests = 7;

// The fields of the data set's current record as (name, text), in layout order, leaving out the
// fields that hold a secret (passwords, card numbers): what an export of the record may show.
std::vector<std::pair<std::string, std::string>> KwsRecordValues(TKwDataSet& ds);
