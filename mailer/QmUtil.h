#pragma once
// The mail-merge unit: the fixed table of the 47 variables that head every address workbook, the
// variable occurrences of a memo and the personalised copy for one recipient, the tests of the
// variable filter, and the person-name parser with its word tables.
#include "KwPicture.h"
#include "KwText.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// ---------------- Variable table and merge ----------------

struct TVarItem {
  int Index;            // position in the table = column in every address workbook
  int GridCol;          // Excel column mapped to the variable (0 = none)
  bool Hidden;          // never recognised in a memo, not offered in the pick list
  std::string VarName;  // heads the column in row 0 of every address workbook
  std::string Value;    // the memo's fixed value; when set it replaces every recipient's cell
};

constexpr int VarItemCount = 47;
extern TVarItem VarItems[VarItemCount];

// Column numbers of the variables the merge and the name parser use.
enum TVarColumn : int {
  vcIgnore = 0, vcEmail = 1, vcName = 2, vcPrefix = 3, vcFirst = 4, vcMiddle = 5, vcLast = 6,
  vcSuffix = 7, vcHomeCity = 13, vcHomeState = 14, vcHomeZip = 15, vcWorkCity = 21,
  vcWorkState = 22, vcWorkZip = 23, vcOptOut = 39, vcLastSent = 40, vcSecs = 41,
  vcBulkError = 42, vcBulkInfo = 43, vcReceived = 44, vcSubject = 45, vcSource = 46
};

// Names in braces that stand for a value built from several cells.
enum class TCompositeVar { None, FullName, FirstMid, LastSuf, HomeCityStateZip, WorkCityStateZip };

// One variable occurrence of the text last parsed; positions count from 1.
struct TSeqItem {
  int BegPos = 0;                 // the "{"
  int EndPos = 0;                 // the matching "}"
  TVarItem* VarItem = nullptr;    // none for a composite name
  TCompositeVar Composite = TCompositeVar::None;
};

// The recipient's row as the merge reads it: the text of the cell in a column (0 to 46).
using TVarCells = std::function<std::string(int column)>;

// An internal consistency check that failed (a programming error, never user input).
class EQmAssertion : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class TVarList {
 public:
  TVarList();

  struct TPickItem {
    std::string Name;
    int Index;
  };
  std::vector<TPickItem> PickList;  // "(ignore)" then every visible variable: 40 entries
  std::vector<TSeqItem> SeqList;    // occurrences of the text last parsed

  void ClearSeqList();  // also clears every GridCol and Value
  std::string VarName(int i) const;
  TVarItem& Item(int i);
  TVarItem& Item_ByCnt(int i);
  TVarItem* Item_ByVarName(std::string_view name);
  int Cnt_ByVarName(std::string_view name);
  void ParseVars(std::string_view text);
  void ReparseVars(std::string_view text);
  // The personalised copy of text (the one last parsed) for the recipient whose cells are given.
  // Cell values are text: merged into HTML (html true, the memo's case) they are HTML-escaped.
  // A variable's fixed Value, written by the memo's author, is merged as it stands.
  std::string ReplaceVars(std::string_view text, const TVarCells& cells, bool html = true) const;
  // The same for the bytes [from, to) of that text alone, which must hold every variable they
  // touch whole: what ReplaceVars makes of those bytes when they are whole lines.
  std::string ReplaceVarsIn(std::string_view text, size_t from, size_t to, const TVarCells& cells,
                            bool html = true) const;
  void ShowLists() const {}
};

extern TVarList VarList;

// Whether a name in braces is one the merge fills for each recipient (a variable of the table
// that is not hidden, an alias such as "City", or a composite such as "FullName"), ignoring case;
// MemoVariableOf also says which.
bool MemoVariableOf(std::string_view name, TVarItem*& item, TCompositeVar& composite);
bool IsMemoVariable(std::string_view name);

// The Variable Filter's test names, their code being their position.
constexpr int VarTestCount = 9;
extern const char* const VarTests[VarTestCount];

// Prefix First Middle Last, then ", " and Suffix when there is one (single blanks throughout).
std::string DisplayNameOfCells(const TVarCells& cells);

// ---------------- Person-name parser ----------------

class ENameParseException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TParsedName {
  std::string Prefix, First, Middle, Last, Suffix;
  std::string SortName;  // Last, Suffix, Prefix First Middle
};

void InitNameTables();
const std::vector<std::string>& NameTitles();
const std::vector<std::string>& NameSuffixes();
const std::vector<std::string>& NameDesignations();

TParsedName ParseName(std::string_view name);
std::string BuildSortName(const std::string& prefix, const std::string& first,
                          const std::string& middle, const std::string& last,
                          const std::string& suffix);

// ---------------- Progress report ----------------

// Where the merge and the data module write their reports: the progress window's calls. Until a
// program connects the window, the lines go to the logger. Msg and MsgColumns are detail lines
// (the window shows them only when the user's details option is on).
struct TQmProgress {
  std::function<void(const std::string&)> Begin;
  std::function<void(const std::string&)> End;
  std::function<void(const std::string&)> Msg;
  std::function<void(const std::string&)> MsgAlways;
  std::function<void(const std::string&, const std::string&, const std::string&, int)> MsgColumns;
  std::function<void(bool force)> Show;
  // Runs a long procedure with the report visible: the progress window runs it inside its modal
  // loop, so the lines show as they are written; without the window it simply runs.
  std::function<void(const std::function<void()>&)> Run;
};
// The logger-backed default of every call.
TQmProgress LogProgress();
extern TQmProgress QmProgress;

// ---------------- Mail list and address dictionary ----------------

namespace kw::xls {
class TXLSBook;
class TSheet;
}  // namespace kw::xls

// The largest row of a workbook: the mail list holds at most this many addresses.
constexpr int MaxMailRow = 65535;

// Upper-cased e-mail address -> row of the mail-list workbook; a positive row is in the send list,
// a negative one is known but not listed.
class TQmDict {
 public:
  explicit TQmDict(int hashSize);
  kw::xls::TXLSBook* GetXls() const;
  void SetXls(kw::xls::TXLSBook* xls) { xls_ = xls; }
  kw::xls::TSheet& GetXlsSheet() const;
  bool StoreDict(const std::string& address, int32_t row);
  int32_t RowOf(const std::string& address) const;
  void SetRow(const std::string& address, int32_t row);
  void Remove(const std::string& address);
  std::string GetCell(int column, int row) const;
  void SetCell(int column, int row, const std::string& text);
  std::string SortName(int row) const;
  std::string FillNameCell(const std::string& name, int row);
  size_t Count() const { return map_.size(); }
  int HashSize() const { return hashSize_; }

 private:
  std::unordered_map<std::string, int32_t> map_;
  kw::xls::TXLSBook* xls_ = nullptr;
  int hashSize_;
};

extern TQmDict* Dict;  // created by the first load of the mail list, lives to the end of the run
// ASCII letters upper-cased; other bytes unchanged.
inline std::string UpperText(std::string_view text) { return kw::UpperAscii(text); }

// The nine counters of the merge and import reports.
struct TMergeCounters {
  int32_t RowsRead = 0, Duplicates = 0, FoundInMailList = 0, BlankNames = 0, Invalid = 0,
          UnknownStatus = 0, Added = 0, OptedOut = 0, Failed = 0;
};
extern TMergeCounters MergeCounters;
void ResetMergeCounters();

// The addresses of the current campaign, each with its row of the mail-list workbook. Entry 0 is
// the placeholder "Ignore" with row 0.
class TMailList {
 public:
  TMailList();
  void Clear();
  int Count() const { return int(entries_.size()); }
  const std::string& Strings(int index) const { return entries_.at(size_t(index)).Text; }
  int32_t Objects(int index) const { return entries_.at(size_t(index)).Row; }
  int IndexOf(const std::string& address) const;  // ignoring case, -1 when absent
  int32_t ToBeSent = 0;
  void SetToBeSent(int32_t count) { ToBeSent = count; }
  int AddToList(const std::string& address, int32_t row);
  void Remove(const std::string& address);
  int32_t GetDictRow(int index) const;
  int IndexOfRow(int32_t row) const;
  std::string GetCell(int column, int index) const;
  void SetCell(int column, int index, const std::string& text);
  std::string DisplayName(int index) const;
  // Whether the entry has opted out: its status (BulkError) is 101. The one opt-out rule of the
  // merge, the address grid and the selection of recipients.
  bool IsOptedOut(int index) const;
  // Reorders the entries 1.. (the grid's display order); the placeholder stays first.
  void Sort(const std::function<bool(const std::string& a, int32_t rowA, const std::string& b,
                                     int32_t rowB)>& less);
  // Merges an address workbook into the mail list and the send list; writes the report. False
  // when nothing could be merged (empty workbook, no "Email" column).
  bool MergeAddrList(kw::xls::TXLSBook& xlsAddr, const std::string& source, bool reload);
  // The text of the last merge's refusal or stop, empty when it ran through.
  std::string LastMergeProblem;
  // The rows of the last merge whose address was missing or invalid: the address and the name
  // as read.
  std::vector<std::pair<std::string, std::string>> LastInvalid;
  // Whether a merge warns about invalid addresses itself; an import that reports them in its
  // own closing summary turns this off.
  bool WarnInvalid = true;

 private:
  struct Entry {
    std::string Text;
    int32_t Row;
  };
  std::vector<Entry> entries_;
  std::unordered_set<std::string> listed_;  // upper-cased addresses of entries 1..
  void CopyRow(kw::xls::TSheet& addr, int addrRow, int index, bool add, const std::vector<int>& map,
               bool nameParts);
};

extern TMailList* MailList;

// The personalised copy of the text last parsed for the send-list entry `index`.
std::string ReplaceVars(std::string_view text, int index, bool html = true);

int ErrorCodeOf(const std::string& text);
std::string FormatErrorCode(const std::string& text);

// ---------------- Embedded pictures ----------------

// The pictures of the current memo, each as JPEG data under the name the memo refers to it by.
class TEmbedList {
 public:
  struct Entry {
    std::string Name;
    std::string Data;  // JPEG bytes
  };
  int Count() const { return int(entries_.size()); }
  const std::string& Strings(int index) const { return entries_.at(size_t(index)).Name; }
  void Add(const std::string& name, std::string jpeg) { entries_.push_back({name, std::move(jpeg)}); }
  void Clear() { entries_.clear(); }
  const std::string& MemStream(int index) const;
  // The picture as JPEG data: JPEG as it stands, GIF/BMP/PNG/ICO decoded and encoded as JPEG (on
  // white where the picture is transparent). Data of no known kind: none, without a message. A
  // kind that cannot be decoded: a message and none.
  // When a budget is given, the picture's pixels are taken from it first: one past it is refused
  // with a message naming `name`, before it is decoded.
  static std::optional<std::string> LoadGraphic(std::string_view picture, kw::TPictureBudget* budget = nullptr,
                                                const std::string& name = {});
  void LogList(const std::string& tag) const;

 private:
  std::vector<Entry> entries_;
};
extern TEmbedList EmbedList;

// ---------------- Skip list ----------------

// Error statuses that the error filter leaves out, kept in the settings under
// "\Software\KWS\Quillmast\SkipList" (value name "%.6d", value the status).
class TSkipList {
 public:
  explicit TSkipList(std::string name);
  void Load();
  void Save() const;
  void Add(int status);
  void Remove(int status);
  int Count() const { return int(entries_.size()); }
  const std::string& Strings(int index) const { return entries_.at(size_t(index)).first; }
  int Objects(int index) const { return entries_.at(size_t(index)).second; }
  int IndexOf(int status) const;
  std::string Key() const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, int>> entries_;  // sorted by text
};
extern TSkipList SkipList;

// ---------------- Workbook helpers ----------------

bool IsXlsEmpty(kw::xls::TXLSBook* xls);
bool ReadXls(const std::string& tag, kw::xls::TXLSBook* xls);
// With privateFile, a file (or folder) that does not exist yet is created without access for
// others (a file that exists keeps its mode).
bool WriteXls(const std::string& tag, kw::xls::TXLSBook* xls, bool privateFile = false);
void AddXlsRow(kw::xls::TXLSBook* xls, const std::string& address, const std::string& name,
               int mark, bool header);

// ---------------- Small helpers ----------------

bool IsPrevFolder(const std::string& folder);
void LogStringList(const std::string& tag, const std::vector<std::pair<std::string, int>>& list);
void ShowString(const std::string&, const std::string&);
void ShowTokList(const std::string&);

namespace kw::mapi {
class PropHolder;
class MapiMessage;
}  // namespace kw::mapi

// The node data of the address tree.
struct TEntryIdData {
  std::string EntryId;  // empty on the fixed nodes
  std::string Name;
  int32_t ObjType = 0;
};
extern const char* const MapiObjTypeNames[13];
extern const char* const AbContainerKindNames[4];

std::string GetContactName(const kw::mapi::PropHolder& object);
std::string ContactNameOfText(std::string text);
void ListMessageAttachments(const std::string& tag, const kw::mapi::MapiMessage& message);

// A file's or message's time as the pickers show it, in local time: "hh:mma/p mm/dd/yy", with
// YearDigits 4 "hh:mma/p mm/dd/yyyy".
std::string FileTimeText(int64_t UnixSeconds, int YearDigits = 2);

// Where an open dialog for one kind of file starts: the folder given when it exists, else the
// user's documents folder (else the home folder); never the folder the program runs in.
std::string DialogFolder(const std::string& folder);
// The file a dialog's choice stands for, as it is on disk: when no file has exactly that name
// (the dialog added its default suffix in another case, "members.XLS"), the one file of the
// folder whose name differs only by case; else the name as given.
std::string FileAsOnDisk(const std::string& path);
