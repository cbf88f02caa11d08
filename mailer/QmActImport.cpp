/*
 * Turns the contacts of the configured contact database into a new address workbook. ReadActDb
 * lets OpenActDb find or create the database object held by the system object and open it, then
 * walks the contact list and passes contacts with a valid address to a row writer. The row and
 * column counters live in the data module and are shared between the walk and the writer, so two
 * imports must not run at once. Errors gain the name of the routine as they rise, while EAbort
 * passes through unchanged.
 */
#include "QmActImport.h"

#include <QCoreApplication>

#include <any>
#include <stdexcept>

#include "KwComm.h"
#include "KwContactDb.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmKwsImport.h"
#include "QmUtil.h"

using kw::contactdb::ContactDatabase;
using kw::contactdb::ContactList;

namespace {

const char kQ = '"';

using kw::Trim;

// The system object holds the database as a std::any. The pointer form of any_cast gives null
// instead of throwing when nothing, or another type, is stored, so first use looks the same as no
// database.
std::shared_ptr<ContactDatabase> ActDbObject() {
  if (!kw::Sys) return nullptr;
  if (auto* db = std::any_cast<std::shared_ptr<ContactDatabase>>(&kw::Sys->ActDb)) return *db;
  return nullptr;
}

// The database object of the ProgID: the stand-in is always created in the program itself.
std::shared_ptr<ContactDatabase> InitOleApp(const std::string& progId) {
  // The ProgID serves only the log texts here. A null object is logged and returned; an exception
  // is logged and rethrown.
  try {
    auto db = kw::contactdb::CreateContactDatabase();
    if (!db) kw::LogError("QmData.InitOleApp", "Cannot \"CreateOleObject(" + progId + ")\"");
    return db;
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    kw::LogError("QmData.InitOleApp", "ABORT ClassName=" + progId + " Msg=" + e.what());
    throw;
  }
}

// Writes the contacts of one import; the counters are the data module's.
class TActRowWriter {
 public:
  TActRowWriter(TfQmData& data, ContactList& list, kw::xls::TXLSBook& book) : data_(data), list_(list), book_(book) {}

  // The column counter goes up before the write, so the first value of a row lands in column 1 and
  // column 0 stays free. The variable's name is written to row 0 only while row 1 is filled; on
  // later rows varIndex has no effect.
  void SetActCell(int varIndex, const std::string& value) {
    ++data_.ImportCol;
    kw::xls::TSheet& sheet = book_.Sheets().Items(0);
    if (data_.ImportRow == 1) sheet.SetAsString(data_.ImportCol, 0, VarList.VarName(varIndex));
    sheet.SetAsString(data_.ImportCol, data_.ImportRow, ImportCellText(value));
  }

  // The order of these calls fixes the columns: variable 10 is the seventh call and so stands in
  // column 7. A call made conditional would shift the cells after it under the wrong headings, so
  // empty values are written too.
  void BuildAct(const std::string& addr) {
    data_.ImportCol = 0;
    try {
      SetActCell(1, addr);
      // Trimmed because the name cutters search for the exact text: a trailing blank in a part
      // could keep it from being found in the full name.
      const std::string first = Trim(list_.Data(78)), last = Trim(list_.Data(79)),
                        full = Trim(list_.Data(26));
      SetActCell(3, ActNamePrefix(first, full));
      SetActCell(4, first);
      SetActCell(5, ActNameMiddle(first, last, full));
      SetActCell(6, last);
      SetActCell(7, ActNameSuffix(last, full));
      SetActCell(10, list_.Data(89));
      SetActCell(17, list_.Data(25));
      SetActCell(18, list_.Data(46));
      SetActCell(24, kw::NormalizePhoneDigits(list_.Data(35)));
      SetActCell(16, kw::NormalizePhoneDigits(list_.Data(37)));
      SetActCell(25, kw::NormalizePhoneDigits(list_.Data(36)));
      SetActCell(13, list_.Data(67));
      SetActCell(14, list_.Data(68));
      SetActCell(15, list_.Data(69));
      SetActCell(21, list_.Data(30));
      SetActCell(22, list_.Data(31));
      SetActCell(23, list_.Data(32));
    } catch (const kw::EAbort&) {
      throw;
    } catch (const std::exception& e) {
      throw std::runtime_error("QmData.BuildAct: Name=" + addr + " Err=" + e.what());
    }
  }

 private:
  TfQmData& data_;
  ContactList& list_;
  kw::xls::TXLSBook& book_;
};

}  // namespace

// "Dr. John Smith" with the first name "John" leaves "Dr." before the match, and the cut at the
// first dot makes it "Dr". "Prof. Dr. John Smith" gives "Prof" alone. A first name that does not
// occur gives an empty prefix.
std::string ActNamePrefix(const std::string& First, const std::string& Full) {
  if (First.empty()) return {};
  const size_t at = Full.find(First);
  if (at == std::string::npos) return {};
  std::string before = Trim(Full.substr(0, at));
  const size_t dot = before.find('.');
  if (dot != std::string::npos) before = Trim(before.substr(0, dot));
  return before;
}

// "John Q. Smith Jr." with "John" and "Smith" leaves "Q. Smith Jr." after the first name and then
// "Q.", dot kept. When the last name is empty or not found, everything after the first name is
// returned.
std::string ActNameMiddle(const std::string& First, const std::string& Last, const std::string& Full) {
  if (First.empty()) return {};
  const size_t at = Full.find(First);
  if (at == std::string::npos) return {};
  std::string after = Trim(Full.substr(at + First.size()));
  if (!after.empty() && !Last.empty()) {
    const size_t l = after.find(Last);
    if (l != std::string::npos) after = Trim(after.substr(0, l));
  }
  return after;
}

// "John Smith, Jr." with "Smith" leaves ", Jr."; one leading comma is dropped and "Jr." remains.
// An empty last name has to be turned away first, since it would match at position 0 and return
// the whole name.
std::string ActNameSuffix(const std::string& Last, const std::string& Full) {
  if (Last.empty()) return {};
  const size_t at = Full.find(Last);
  if (at == std::string::npos) return {};
  std::string after = Trim(Full.substr(at + Last.size()));
  if (!after.empty() && after[0] == ',') after = Trim(after.substr(1));
  return after;
}

std::string GetActLastUserName() {
  return kw::GetRegString("\\Software\\Symantec\\ACT!\\Database", "Last User Name", "");
}

// Needs the system object, which ReadActDb checks beforehand. A blank configured name skips
// everything and gives false.
bool OpenActDb() {
  const char* tag = "QmData.OpenActDb";
  const std::string name = kw::Usr ? kw::Usr->GetActDbName() : std::string();
  bool result = false;
  try {
    if (!Trim(name).empty()) {
      std::shared_ptr<ContactDatabase> db = ActDbObject();
      if (!db) {
        const std::string progId = kw::Sys->ActDatabaseProgId.empty() ? "ActOle.DATABASE" : kw::Sys->ActDatabaseProgId;
        try {
          db = InitOleApp(progId);
        } catch (const kw::EAbort&) {
          throw;
        } catch (const std::exception& e) {
          throw std::runtime_error("QmData.OpenActDb: ABORT InitOleApp(" + progId + ") " + e.what());
        }
        kw::Sys->ActDb = db;
      }
      // The paths are compared as exact text, so the same file spelled in another way is opened
      // anew.
      if (db->IsOpen() && db->GetDatabasePath() == name) {
        result = true;
      } else {
        kw::Log(tag, "NOT Open - Usr.ActDbName=" + name + " Sys.ActDb.GetDatabasePath=" + db->GetDatabasePath());
        kw::StartClock(tag);
        try {
          db->Open(name);
        } catch (...) {
          kw::StopClock(tag);
          throw;
        }
        kw::StopClock(tag);
        // Open can fail by an exception or by setting Error(), so both are handled.
        if (db->Error()) {
          kw::ShowMessage(std::string(tag) + ": ActErr=" + std::to_string(db->LastError()) + "\r" +
                              "Cannot open the contact database=" + name + "\r" +
                              "Ensure that the contact database is for Version=" + db->Version(),
                          kw::PromptKind::Error);
        } else if (db->IsMultiUser() && db->IsOpening()) {
          // The login is the user's own, asked for now; another program's remembered password is
          // never read or replayed.
          const std::string user = GetActLastUserName();
          kw::PromptRequest ask;
          ask.kind = kw::PromptKind::Input;
          ask.text = "Password of " + std::string(1, kQ) + user + kQ + " for the contact database " + name;
          ask.buttons = kw::pbOK | kw::pbCancel;
          const kw::PromptAnswer answer = kw::Prompt(ask);
          // Cancel does not skip the login: an empty password is passed, and the database decides
          // whether that is enough.
          db->ValidateUser(user, answer.button == kw::pbOK ? answer.input : std::string());
          if (db->Error())
            kw::ShowMessage(std::string(tag) + ": ActErr=" + std::to_string(db->LastError()) + "\r" +
                                "Cannot ValidateUser=" + kQ + user + kQ + " for the contact database=" + name,
                            kw::PromptKind::Error);
        }
        result = db->IsOpen() && !db->Error();
      }
    }
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("QmData.OpenActDb: Err=") + e.what());
  }
  kw::Log(tag, result ? "Opened ActDbName=" + name : "Cannot process the " + std::string(1, kQ) + name + kQ + " ACT! Database");
  return result;
}

std::unique_ptr<kw::xls::TXLSBook> TfQmData::ReadActDb() {
  const char* tag = "QmData.Read-ActDb";
  kw::LogEnter(tag);
  // The destructor writes the exit line on every way out, early returns and exceptions included.
  struct Exit {
    const char* tag;
    ~Exit() { kw::LogExit(tag); }
  } exitLog{tag};
  ImportRow = 0;
  if (!kw::Sys || !kw::Sys->HasActDatabase()) return nullptr;
  try {
    ResetMergeCounters();
    if (!OpenActDb()) {
      kw::Log(tag, "Cannot OpenActDb");
      return nullptr;
    }
    std::shared_ptr<ContactDatabase> db = ActDbObject();
    kw::StartClock(tag);
    std::shared_ptr<ContactList> list;
    try {
      if (!db || !db->IsOpen()) throw EQmAssertion("QmData.Read-ActDb: the database is not open");
      list = db->CONTACT();
      if (!list) throw std::runtime_error("QmData.Read-ActDb: DbContactList is nil");
      if (!list->IsOpen()) throw std::runtime_error("QmData.Read-ActDb: DbContactList did not open");
    } catch (...) {
      kw::StopClock(tag);
      throw;
    }
    kw::StopClock(tag);
    list->MoveFirst();
    auto book = std::make_unique<kw::xls::TXLSBook>();
    TActRowWriter writer(*this, *list, *book);
    while (!list->IsEof()) {
      ++MergeCounters.RowsRead;
      // A contact without a valid address counts as read but gets no row: of 10 contacts with 7
      // valid addresses, RowsRead is 10 and Added 7. The row counter goes up before BuildAct
      // because row 0 is for the headings. Without any valid address the workbook is returned
      // empty, not null.
      const std::string addr = list->Data(200);
      if (kw::IsValidEmail(addr)) {
        ++ImportRow;
        writer.BuildAct(addr);
        ++MergeCounters.Added;
      }
      list->MoveNext();
      // Keeps the windows responding during a long walk.
      if (QCoreApplication::instance()) QCoreApplication::processEvents();
    }
    kw::Log(tag, "RowsRead=" + std::to_string(MergeCounters.RowsRead) + " Rows=" + std::to_string(ImportRow));
    return book;
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("QmData.Read-ActDb: ABORT Err=") + e.what());
  }
}
