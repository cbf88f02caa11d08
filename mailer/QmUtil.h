#pragma once
// The mail-merge unit: the fixed table of the 47 variables that head every address workbook, the
// variable occurrences of a memo and the personalised copy for one recipient, the tests of the
// variable filter, and the person-name parser with its word tables.
#include <functional>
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
  void ShowLists() const {}
};

extern TVarList VarList;

constexpr int VarTestCount = 9;
extern const char* const VarTests[VarTestCount];

// Prefix First Middle Last, then ", " and Suffix when there is one (single blanks throughout).
std::string DisplayNameOfCells(const TVarCells& cells);
// &, <, >, " and ' as HTML character references.
std::string HtmlEscape(std::string_view text);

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
