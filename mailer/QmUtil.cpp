/*
 * Keeps the data side of a bulk mailing: the merge variables, the workbook of known addresses, the
 * list of those to be sent to, and helpers for names, pictures, status codes and workbooks.
 * ParseVars notes where the variables stand in a message; ReplaceVars then walks those places for
 * one recipient and must get the same text. Its cells come through MailList, which turns a list
 * index into a workbook row and asks Dict for it. MergeAddrList feeds both from a source workbook
 * and reads the sign of a Dict row as state: positive is listed, negative is known but not listed.
 * Dict and MailList are globals that start null and must be set before use.
 */
#include "QmUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QDir>
#include <QStandardPaths>

#include "KwComm.h"
#include "KwFileLock.h"
#include "KwLogr.h"
#include "KwMapi.h"
#include "KwPaths.h"
#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwStorage.h"
#include "KwUtil.h"
#include "XLSBook.h"

namespace {

using kw::SameText;
using kw::Trim;
using kw::UpperChar;

// Splits at blanks alone; a run of blanks gives no empty word, and a tab stays inside its word.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> words;
  std::string w;
  for (char c : s) {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

// A variable whose value is put together from several cells, so it has no entry of its own in
// VarItems.
struct CompositeName {
  const char* name;
  TCompositeVar kind;
};

// The plain "CityStateZip" means the home address, as the short names in kAliases do.
const CompositeName kComposites[] = {
    {"FullName", TCompositeVar::FullName},
    {"FirstMid", TCompositeVar::FirstMid},
    {"LastSuf", TCompositeVar::LastSuf},
    {"CityStateZip", TCompositeVar::HomeCityStateZip},
    {"HomeCityStateZip", TCompositeVar::HomeCityStateZip},
    {"WorkCityStateZip", TCompositeVar::WorkCityStateZip},
};

// Short names that message text may use for the home columns. MemoVariableOf is what reads them;
// MergeAddrList looks headings up in VarItems directly, so a column headed "City" is not taken for
// "HomeCity".
const std::pair<const char*, const char*> kAliases[] = {
    {"Addr1", "HomeAddr1"}, {"Addr2", "HomeAddr2"}, {"City", "HomeCity"},
    {"State", "HomeState"}, {"Zip", "HomeZip"},     {"Phone", "HomePhone"},
};

// None tells MemoVariableOf to go on and look among the plain variables.
TCompositeVar CompositeOf(std::string_view name) {
  for (const auto& c : kComposites)
    if (SameText(name, c.name)) return c.kind;
  return TCompositeVar::None;
}

// Each separator goes in with the part after it, so an empty state takes its comma along:
// "Austin", "" and "78701" give "Austin 78701". Three empty parts give an empty text, which
// ReplaceVarsIn treats as no value.
std::string CityStateZip(const std::string& city, const std::string& state, const std::string& zip) {
  std::string r = city;
  if (!state.empty()) r += ", " + state;
  if (!zip.empty()) r += " " + zip;
  return r;
}

}  // namespace

// ================= Variable table =================

TVarItem VarItems[VarItemCount] = {
    {0, 0, true, "Ignore", ""},         {1, 0, false, "Email", ""},
    {2, 0, false, "Name", ""},          {3, 0, false, "Prefix", ""},
    {4, 0, false, "First", ""},         {5, 0, false, "Middle", ""},
    {6, 0, false, "Last", ""},          {7, 0, false, "Suffix", ""},
    {8, 0, false, "Gender", ""},        {9, 0, false, "Birthday", ""},
    {10, 0, false, "Spouse", ""},       {11, 0, false, "HomeAddr1", ""},
    {12, 0, false, "HomeAddr2", ""},    {13, 0, false, "HomeCity", ""},
    {14, 0, false, "HomeState", ""},    {15, 0, false, "HomeZip", ""},
    {16, 0, false, "HomePhone", ""},    {17, 0, false, "Organization", ""},
    {18, 0, false, "Title", ""},        {19, 0, false, "WorkAddr1", ""},
    {20, 0, false, "WorkAddr2", ""},    {21, 0, false, "WorkCity", ""},
    {22, 0, false, "WorkState", ""},    {23, 0, false, "WorkZip", ""},
    {24, 0, false, "WorkPhone", ""},    {25, 0, false, "WorkFax", ""},
    {26, 0, false, "WorkWebsite", ""},  {27, 0, false, "MemberClass", ""},
    {28, 0, false, "PlayerClass", ""},  {29, 0, false, "Group1", ""},
    {30, 0, false, "Group2", ""},       {31, 0, false, "Group3", ""},
    {32, 0, false, "Group4", ""},       {33, 0, false, "Id", ""},
    {34, 0, false, "IdType", ""},       {35, 0, false, "Value1", ""},
    {36, 0, false, "Value2", ""},       {37, 0, false, "Value3", ""},
    {38, 0, false, "Notes", ""},        {39, 0, true, "OptOut", ""},
    {40, 0, true, "LastSent", ""},      {41, 0, true, "#Secs", ""},
    {42, 0, true, "BulkError", ""},     {43, 0, true, "BulkInfo", ""},
    {44, 0, true, "Received", ""},      {45, 0, true, "Subject", ""},
    {46, 0, false, "Source", ""},
};

// The constructor reads VarItems, so this must stay below that table: globals of one source file
// are initialized in the order of their definitions.
TVarList VarList;

const char* const VarTests[VarTestCount] = {
    "(ignore)",
    "<   is less than",
    "<= is less than or equal",
    "=   is equal",
    "<> is not equal",
    ">= is greater than or equal",
    ">   is greater than",
    "starts with",
    "contains",
};

// The Trim after each part keeps an empty cell from leaving a double blank: "Dr", "Ann", no middle
// name, "Lee" and the suffix "MD" give "Dr Ann Lee, MD".
std::string DisplayNameOfCells(const TVarCells& cells) {
  std::string r = Trim(cells(vcPrefix));
  for (int col : {vcFirst, vcMiddle, vcLast}) r = Trim(r + " " + cells(col));
  const std::string suffix = cells(vcSuffix);
  if (!suffix.empty()) r = Trim(r + ", " + suffix);
  return r;
}

// Each pick carries its VarItems index, because hidden variables are left out and positions drift
// from indexes: "Source" has index 46 but stands at position 39 of the list.
TVarList::TVarList() {
  PickList.push_back({"(ignore)", 0});
  for (int i = 1; i < VarItemCount; ++i)
    if (!VarItems[i].Hidden) PickList.push_back({VarItems[i].VarName, i});
}

// Goes further than ParseVars: the fixed values of the variables are dropped too, so afterwards
// ReplaceVars takes values from the recipient's cells again.
void TVarList::ClearSeqList() {
  SeqList.clear();
  for (TVarItem& item : VarItems) {
    item.GridCol = 0;
    item.Value.clear();
  }
}

std::string TVarList::VarName(int i) const { return VarItems[i].VarName; }

// Like VarName, this does not check the index, which must lie in 0 to VarItemCount - 1; Item_ByCnt
// is the checked way in.
TVarItem& TVarList::Item(int i) { return VarItems[i]; }

TVarItem& TVarList::Item_ByCnt(int i) {
  if (i < 0 || i >= VarItemCount) throw EQmAssertion("VarList.Item_ByCnt: Index=" + std::to_string(i));
  return VarItems[i];
}

// The pointer leads into the global table, so changes through it are seen by everyone and it must
// not be freed. An unknown name gives null silently, but a blank one also shows an error message;
// IsMemoVariable therefore tests for blank first.
TVarItem* TVarList::Item_ByVarName(std::string_view name) {
  if (name.empty()) {
    kw::ShowMessage("VarList.Item_ByVarName: Value is blank", kw::PromptKind::Error);
    return nullptr;
  }
  for (TVarItem& item : VarItems)
    if (SameText(item.VarName, name)) return &item;
  return nullptr;
}

// Stricter than Item_ByVarName: a blank name throws instead of showing a message. An unknown name
// gives -1, since 0 is the index of a real entry.
int TVarList::Cnt_ByVarName(std::string_view name) {
  if (name.empty()) throw EQmAssertion("VarList.Cnt_ByVarName: Value is blank");
  TVarItem* item = Item_ByVarName(name);
  return item ? item->Index : -1;
}

// Tries the composites first, then swaps an alias for its full name and looks in the table. On
// true exactly one of item and composite is set, and ReplaceVarsIn relies on that to choose
// between a single cell and a built value.
bool MemoVariableOf(std::string_view name, TVarItem*& item, TCompositeVar& composite) {
  item = nullptr;
  composite = CompositeOf(name);
  if (composite != TCompositeVar::None) return true;
  std::string_view target = name;
  for (const auto& [alias, full] : kAliases)
    if (SameText(name, alias)) {
      target = full;
      break;
    }
  TVarItem* found = VarList.Item_ByVarName(target);
  // A hidden variable such as "Subject" or "OptOut" is refused here, so "{Subject}" in a message
  // gets no entry in SeqList and is sent as literal text.
  if (!found || found->Hidden) return false;
  item = found;
  return true;
}

bool IsMemoVariable(std::string_view name) {
  TVarItem* item = nullptr;
  TCompositeVar composite = TCompositeVar::None;
  const std::string trimmed = Trim(name);
  return !trimmed.empty() && MemoVariableOf(trimmed, item, composite);
}

// Rebuilds SeqList from the braces in the text and leaves the fixed values of the variables alone.
// Positions count from 1 and point at the braces themselves: in "Dear {First}," BegPos is 6 and
// EndPos is 12. A name that is not a variable gets no entry and so stays in the message as
// written.
void TVarList::ParseVars(std::string_view text) {
  SeqList.clear();
  for (TVarItem& item : VarItems) item.GridCol = 0;
  size_t p = text.find('{');
  while (p != std::string_view::npos && p + 1 < text.size()) {
    // An opening brace pairs with the next closing one, whatever lies between. In "{a {First}" the
    // name read is "a {First", which is unknown, and the search goes on after the closing brace,
    // so the whole piece stays literal.
    size_t q = text.find('}', p + 1);
    if (q == std::string_view::npos) break;  // the rest of the text is literal
    std::string name = Trim(text.substr(p + 1, q - p - 1));
    size_t crlf = name.find("\r\n");
    if (crlf != std::string::npos) name.replace(crlf, 2, " ");
    TSeqItem seq;
    seq.BegPos = static_cast<int>(p) + 1;
    seq.EndPos = static_cast<int>(q) + 1;
    bool add = MemoVariableOf(name, seq.VarItem, seq.Composite);
    if (add) {
      // ReplaceVarsIn searches SeqList by halving and copies the text in one forward pass; both
      // need the entries in rising order.
      if (!SeqList.empty() && SeqList.back().BegPos >= seq.BegPos) throw EQmAssertion("Assertion failure");
      SeqList.push_back(seq);
    }
    p = text.find('{', q + 1);
  }
}

void TVarList::ReparseVars(std::string_view text) { ParseVars(text); }

// The text must be the one last given to ParseVars, since SeqList holds positions and not names.
std::string TVarList::ReplaceVars(std::string_view text, const TVarCells& cells, bool html) const {
  return ReplaceVarsIn(text, 0, text.size(), cells, html);
}

// Replaces the variables in the part from "from" up to but not including "to", both counted from
// 0, while SeqList still counts over the whole text. This lets a caller handle a message piece by
// piece after one ParseVars, provided no cut falls inside a variable. With First "Ann", "Dear
// {First}, welcome" becomes "Dear Ann, welcome"; with an empty cell it becomes "Dear welcome".
std::string TVarList::ReplaceVarsIn(std::string_view text, size_t from, size_t to, const TVarCells& cells,
                                    bool html) const {
  if (from > to || to > text.size()) throw EQmAssertion("QmUtil.ReplaceVars: range outside the text");
  std::string out;
  // The 50 characters per variable are only a guess to save reallocations; longer values still
  // fit.
  out.reserve(to - from + 50 * SeqList.size());
  auto cell = [&](int col) { return cells(col); };
  size_t pos = from;  // 0-based here; the occurrences count from 1
  // Finds the first variable whose closing brace lies at or after the start. Searching by the end
  // and not the beginning means that a variable cut by the start is still found, and then refused
  // below, instead of being skipped. The max keeps an EndPos of 0 from wrapping round to a huge
  // unsigned number.
  auto first = std::lower_bound(SeqList.begin(), SeqList.end(), from,
                                [](const TSeqItem& s, size_t at) { return size_t(std::max(s.EndPos, 1)) - 1 < at; });
  for (auto it = first; it != SeqList.end(); ++it) {
    const TSeqItem& seq = *it;
    const size_t beg = static_cast<size_t>(seq.BegPos) - 1;
    const size_t end = static_cast<size_t>(seq.EndPos) - 1;
    // Variables from the end of the part on belong to a later part. When the part reaches the end
    // of the text there is no early stop, so a position beyond the text falls through to the check
    // below and is reported. A BegPos below 1 would wrap to a huge number, hence the test for it
    // first.
    if (seq.BegPos >= 1 && to < text.size() && beg >= to) break;
    // Catches a text that was changed after ParseVars: the noted place must still lie inside it
    // and hold an opening brace. The bounds come first in the condition, so text[beg] is not read
    // outside the text.
    if (seq.BegPos < 1 || beg >= text.size() || end >= text.size() || end <= beg || text[beg] != '{')
      throw EQmAssertion("QmUtil.ReplaceVars: Missing '{'");
    if (beg < from || end >= to) throw EQmAssertion("QmUtil.ReplaceVars: a variable crosses the range");
    // Overlapping or unordered entries would make the length beg - pos wrap round in the copy
    // below.
    if (beg < pos)
      throw EQmAssertion("QmSmtp.ReplaceVars: BegPos=" + std::to_string(seq.BegPos) +
                         " MsgPos=" + std::to_string(pos + 1));
    out.append(text.substr(pos, beg - pos));
    // Moves past the closing brace before the value is known, so the variable's own text
    // disappears even when it turns out to have no value.
    pos = end + 1;
    std::string value;
    bool fixed = false;
    if (seq.VarItem) {
      // A value fixed on the variable wins over the recipient's cell. It is inserted as it stands,
      // without HTML escaping, whereas cell values are escaped when html is set.
      if (!seq.VarItem->Value.empty()) {
        value = seq.VarItem->Value;
        fixed = true;
      } else {
        value = cell(seq.VarItem->Index);
      }
    } else {
      switch (seq.Composite) {
        case TCompositeVar::FullName: value = DisplayNameOfCells(cells); break;
        case TCompositeVar::FirstMid: value = cell(vcFirst) + " " + cell(vcMiddle); break;
        case TCompositeVar::LastSuf: {
          value = cell(vcLast);
          std::string suffix = cell(vcSuffix);
          if (!suffix.empty()) value += ", " + suffix;
          break;
        }
        case TCompositeVar::HomeCityStateZip:
          value = CityStateZip(cell(vcHomeCity), cell(vcHomeState), cell(vcHomeZip));
          break;
        case TCompositeVar::WorkCityStateZip:
          value = CityStateZip(cell(vcWorkCity), cell(vcWorkState), cell(vcWorkZip));
          break;
        case TCompositeVar::None: break;
      }
    }
    if (!value.empty()) {
      out += (html && !fixed) ? kw::HtmlEscape(value) : value;
      continue;
    }
    // No value: what separated it from the next word goes too ("Dear {First}, welcome").
    kw::Log(" NOT FOUND", "SeqTxt=" + std::string(text.substr(beg, end - beg + 1)));
    // The whole run goes, not just one character: after an empty variable, ",&nbsp; you" leaves
    // "you". Any other character, a period or line break included, ends the run. The test against
    // "to" keeps the six characters of the entity inside the part.
    while (pos < to) {
      char c = text[pos];
      if (c == ',' || c == ':' || c == ' ') {
        ++pos;
      } else if (pos + 6 <= to && SameText(text.substr(pos, 6), "&nbsp;")) {
        pos += 6;
      } else {
        break;
      }
    }
  }
  // The text after the last variable, or the whole part when it holds none.
  if (pos < to) out.append(text.substr(pos, to - pos));
  return out;
}

// ================= Person-name parser =================

namespace {

struct NameTables {
  std::vector<std::string> titles, suffixes, designations;
};

// A static inside the function is built at first use, so the tables can be reached even while
// other globals are being initialized. They are empty until InitNameTables has run.
NameTables& Tables() {
  static NameTables t;
  return t;
}

// Compares the whole token without regard to case, so "JR" is found as "Jr" but "Drake" is not
// taken for "Dr".
bool InTable(const std::vector<std::string>& table, const std::string& token) {
  return std::any_of(table.begin(), table.end(), [&](const std::string& w) { return SameText(w, token); });
}

// One token from the cursor on: blanks separate, a comma is a token of its own, dots are dropped.
std::string PushChar(std::string_view text, size_t& cursor) {
  // An empty token is returned only when the text is used up; ParseName ends its loop on that.
  std::string token;
  while (cursor < text.size()) {
    char c = text[cursor];
    if (c == ' ') {
      ++cursor;
      if (!token.empty()) return token;
      continue;
    }
    if (c == ',') {
      if (!token.empty()) return token;  // the comma is read again as a token of its own
      ++cursor;
      return ",";
    }
    ++cursor;
    // Without its dots "Ph.D." becomes "PhD" and matches the suffix table, and an initial such as
    // "J." is kept as "J".
    if (c != '.') token += c;
  }
  return token;
}

// True when the token was a designation, a title or a suffix (and so consumed).
bool ClassifyNameToken(const std::string& token, TParsedName& n) {
  const NameTables& t = Tables();
  // A designation is consumed without being stored: "Ann Lee CPA" is read as "Ann Lee".
  if (InTable(t.designations, token)) return true;
  if (InTable(t.titles, token)) {
    // Several titles are joined by a blank, as in "Prof Dr"; several suffixes below are joined by
    // a comma and a blank, as in "Jr, MD".
    n.Prefix += (n.Prefix.empty() ? "" : " ") + token;
    return true;
  }
  if (InTable(t.suffixes, token)) {
    n.Suffix += (n.Suffix.empty() ? "" : ", ") + token;
    return true;
  }
  return false;
}

// The first word given becomes the first name and later ones gather in the middle name, except
// words already there. "Ann Ann Marie" gives First "Ann" and Middle "Marie".
void AddFirstMid(const std::string& token, TParsedName& n) {
  if (n.First.empty()) {
    n.First = Trim(token);
    return;
  }
  if (SameText(token, n.First) || SameText(token, n.Middle)) return;
  // These loops compare single words with exact case, because Middle can hold several words, which
  // the comparison with the whole field above does not see.
  for (const std::string& w : Words(n.First))
    if (w == token) return;
  for (const std::string& w : Words(n.Middle))
    if (w == token) return;
  n.Middle = Trim(n.Middle + " " + token);
}

}  // namespace

void InitNameTables() {
  NameTables& t = Tables();
  // The titles stand for all three tables: once they are filled, later calls return at once.
  if (!t.titles.empty()) return;
  // Entries here are written without dots, because PushChar drops the dots before a token is
  // looked up; an entry with a dot would never match.
  t.titles = {"Dhr", "Doctor", "Dr", "Frau", "Herr", "Miss", "Mister", "Monsieur", "Mr", "Mrs",
              "Ms", "Prof", "Professor", "Mm", "Mme", "Mlle", "Pres", "President", "Rep",
              "Representative", "Rev", "Reverend", "Sen", "Senator", "Se\xC3\xB1or",
              "Se\xC3\xB1ora", "Sir", "Sra"};
  t.suffixes = {"DDS", "Esq", "II", "III", "IV", "JD", "Jr", "MD", "PhD", "Sr"};
  t.designations = {"AAI", "AIA", "APR", "ARM", "CAE", "CCIM", "CEM", "CFO", "CFP", "CFRE",
                    "CHE", "CIPS", "CLU", "CMP", "CPA", "CPCU", "CPP", "CPRF", "CPRS", "CTS",
                    "CTRS", "CTSS", "FACHE", "GRI", "IM", "MBA", "MPA", "MPH", "MPM", "PD",
                    "PE", "RCE", "RID", "RPLS", "SIOR", "TRS/TRC", "VP"};
}

// These three fill the tables on demand, so a caller needs no earlier InitNameTables. The
// references stay valid until the program ends.
const std::vector<std::string>& NameTitles() { InitNameTables(); return Tables().titles; }
const std::vector<std::string>& NameSuffixes() { InitNameTables(); return Tables().suffixes; }
const std::vector<std::string>& NameDesignations() { InitNameTables(); return Tables().designations; }

// Gives "Last, Suffix, Prefix First Middle" with the first letter raised: "lee" with "Jr", "Dr"
// and "Ann" gives "Lee, Jr, Dr Ann". Without a last name the result is empty, whatever the other
// parts hold.
std::string BuildSortName(const std::string& prefix, const std::string& first,
                          const std::string& middle, const std::string& last,
                          const std::string& suffix) {
  if (last.empty()) return {};
  std::string s = last + ", ";
  if (!suffix.empty()) s += suffix + ", ";
  if (!prefix.empty()) s += prefix + " ";
  if (!first.empty()) s += first + " ";
  if (!middle.empty()) s += middle;
  s = Trim(s);
  if (!s.empty()) s[0] = UpperChar(s[0]);
  // With nothing after the last name or suffix their separator is left over: "Lee, " is trimmed to
  // "Lee," and loses its comma here.
  if (!s.empty() && s.back() == ',') {
    s.pop_back();
    s = Trim(s);
  }
  return s;
}

// Titles, suffixes and designations are taken out wherever they stand while the text is cut into
// tokens; only the remaining words and commas decide the first, middle and last name. "Dr. Ann
// Marie Lee, Jr." leaves "Ann", "Marie", "Lee" and a comma, and gives the SortName "Lee, Jr, Dr
// Ann Marie". A name with no such words comes back with Last and SortName empty, so callers must
// test for that.
TParsedName ParseName(std::string_view name) {
  InitNameTables();
  TParsedName n;
  std::vector<std::string> tokens;
  size_t cursor = 0;
  for (;;) {
    std::string token;
    do {
      token = PushChar(name, cursor);
    } while (!token.empty() && ClassifyNameToken(token, n));
    if (token.empty()) break;
    tokens.push_back(token);
  }
  // A title in front can leave its comma behind: "Dr, Ann Lee" starts with a comma once "Dr" is
  // consumed. Left in, it would be taken for the one after a last name, and the last name would be
  // empty.
  size_t front = 0;
  while (front < tokens.size() && tokens[front] == ",") ++front;
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<long>(front));
  if (!tokens.empty()) {
    // "Last, First Middle": every word before the first comma is the last name, so a compound
    // last name written first ("van Dyke, Ann") stays whole.
    auto comma = std::find(tokens.begin(), tokens.end(), std::string(","));
    auto afterComma = comma == tokens.end() ? comma : comma + 1;
    // A comma marks "Last, First" only when a word follows it. In "Ann Smith, Jr." the suffix is
    // already consumed and nothing follows, so the name is read in its natural order.
    bool moreAfter = std::any_of(afterComma, tokens.end(), [](const std::string& t) { return t != ","; });
    if (comma != tokens.end() && moreAfter) {
      for (auto it = tokens.begin(); it != comma; ++it) n.Last += (n.Last.empty() ? "" : " ") + *it;
      for (auto it = afterComma; it != tokens.end(); ++it)
        if (*it != ",") AddFirstMid(*it, n);
    } else {
      while (!tokens.empty() && tokens.back() == ",") tokens.pop_back();
      if (tokens.empty()) throw ENameParseException("No Last Name");
      // In natural order the final word alone is the last name: "Ann van Dyke" gives First "Ann",
      // Middle "van" and Last "Dyke".
      n.Last = tokens.back();
      tokens.pop_back();
      for (const std::string& t : tokens)
        if (t != ",") AddFirstMid(t, n);
    }
  }
  n.SortName = BuildSortName(n.Prefix, n.First, n.Middle, n.Last, n.Suffix);
  return n;
}

// ================= Progress report =================

namespace {
const char* const kProgTag = "QmUtil.Progress";
}

// A progress report without a window: messages go to the log, Show does nothing, and Run carries
// out the work at once on the caller's thread.
TQmProgress LogProgress() {
  TQmProgress p;
  p.Begin = [](const std::string& m) { kw::LogEnter(kProgTag, m); };
  p.End = [](const std::string& m) { kw::LogExit(kProgTag, m); };
  p.Msg = [](const std::string& m) { kw::Log(kProgTag, m); };
  p.MsgAlways = [](const std::string& m) { kw::Log(kProgTag, m); };
  p.MsgColumns = [](const std::string& a, const std::string& b, const std::string& m, int w) {
    // Fills up to the width but never cuts, so a long address pushes the next column to the right
    // instead of losing its end.
    auto pad = [w](std::string s) {
      if (int(s.size()) < w) s.append(size_t(w) - s.size(), ' ');
      return s;
    };
    kw::Log(kProgTag, pad(a) + pad(b) + m);
  };
  p.Show = [](bool) {};
  p.Run = [](const std::function<void()>& proc) { proc(); };
  return p;
}

// The report in force, which other code can replace. MergeAddrList calls Begin, Msg, MsgColumns
// and Show without testing them, so a replacement must set them as well as End.
TQmProgress QmProgress = LogProgress();

// ================= Address dictionary =================

TQmDict* Dict = nullptr;
// Null at the start, like Dict. The free ReplaceVars tests this pointer and TMailList's cell
// access tests Dict; both throw EQmAssertion when it is null.
TMailList* MailList = nullptr;
// Describes the latest merge only: MergeAddrList resets it once it has found an Email column.
TMergeCounters MergeCounters;

// The size is a hint for the first allocation, raised to at least 1; the map grows beyond it when
// needed.
TQmDict::TQmDict(int hashSize) : hashSize_(hashSize) { map_.reserve(size_t(std::max(hashSize, 1))); }

kw::xls::TXLSBook* TQmDict::GetXls() const {
  if (!xls_) throw EQmAssertion("QmDict.GetXls: Xls is nil");
  return xls_;
}

// The address list is the first sheet of the workbook; other sheets are not looked at.
kw::xls::TSheet& TQmDict::GetXlsSheet() const {
  if (!xls_) throw EQmAssertion("QmDict.GetXlsSheet: Xls is nil");
  return xls_->Sheets().Items(0);
}

// Keys are raised to upper case, so addresses that differ only in case are one entry. A duplicate
// leaves the stored row as it was, shows a warning and gives false.
bool TQmDict::StoreDict(const std::string& address, int32_t row) {
  const std::string key = UpperText(address);
  if (!map_.emplace(key, row).second) {
    kw::ShowMessage("QmDict.Store-Dict: Dict.Duplicate Key=" + key, kw::PromptKind::Warning);
    return false;
  }
  return true;
}

// Gives 0 for an unknown address, which cannot be mistaken for a data row because row 0 holds the
// headings. The result may be negative (known but not listed), so take its absolute value before
// using it as a workbook row.
int32_t TQmDict::RowOf(const std::string& address) const {
  auto it = map_.find(UpperText(address));
  return it == map_.end() ? 0 : it->second;
}

// Changes an existing entry only, mostly to turn its sign; new addresses go through StoreDict.
void TQmDict::SetRow(const std::string& address, int32_t row) {
  auto it = map_.find(UpperText(address));
  if (it == map_.end()) throw EQmAssertion("QmDictDict: No key=" + UpperText(address));
  it->second = row;
}

// Only the key goes: the workbook row keeps its cells. An unknown address is ignored.
void TQmDict::Remove(const std::string& address) { map_.erase(UpperText(address)); }

std::string TQmDict::GetCell(int column, int row) const { return GetXlsSheet().GetAsString(column, row); }

void TQmDict::SetCell(int column, int row, const std::string& text) {
  GetXlsSheet().SetAsString(column, row, text);
}

// Built from the name part cells and not from the Name cell, so it also shows what that cell ought
// to hold after a part was edited.
std::string TQmDict::SortName(int row) const {
  return BuildSortName(GetCell(vcPrefix, row), GetCell(vcFirst, row), GetCell(vcMiddle, row),
                       GetCell(vcLast, row), GetCell(vcSuffix, row));
}

// Spreads a whole name over the part cells and gives back the new Name cell. Parts the name does
// not supply keep their old text: "Smith, Jr." on a row with the first name "Ann" gives "Smith,
// Jr, Ann". An empty name clears the Name cell and leaves the parts.
std::string TQmDict::FillNameCell(const std::string& name, int row) {
  if (name.empty()) {
    SetCell(vcName, row, "");
    return "";
  }
  // A name of titles, suffixes or punctuation only gives no part: the cells keep what they hold
  // and the Name cell is rebuilt from them.
  TParsedName n;
  try {
    n = ParseName(name);
  } catch (const ENameParseException&) {
  }
  const std::pair<int, const std::string*> parts[] = {{vcPrefix, &n.Prefix}, {vcFirst, &n.First},
                                                      {vcMiddle, &n.Middle}, {vcLast, &n.Last},
                                                      {vcSuffix, &n.Suffix}};
  for (const auto& [col, text] : parts)
    if (!text->empty()) SetCell(col, row, *text);
  // Read back from the cells and not taken from n.SortName, which would lack the parts that were
  // already in the row.
  std::string sortName = SortName(row);
  SetCell(vcName, row, sortName);
  return sortName;
}

void ResetMergeCounters() { MergeCounters = TMergeCounters(); }

// ================= Send list =================

TMailList::TMailList() { entries_.push_back({VarItems[0].VarName, 0}); }

// Turns the rows of the listed addresses negative in Dict, so that the next merge finds them as
// known but not listed and can list them again. Entry 0 is a placeholder with row 0; the loops
// skip it, and it is put back at the end because list indexes start at 1.
void TMailList::Clear() {
  if (Dict) {
    for (size_t i = 1; i < entries_.size(); ++i) {
      const std::string addr = Dict->GetCell(vcEmail, entries_[i].Row);
      const int32_t row = Dict->RowOf(addr);
      // The absolute value keeps a row that is already negative from being turned positive.
      if (row != 0) Dict->SetRow(addr, -std::abs(row));
    }
  }
  entries_.clear();
  listed_.clear();
  entries_.push_back({VarItems[0].VarName, 0});
}

// The set answers quickly for an address that is not listed; only a listed one costs the walk
// through the entries. The placeholder is not searched, so a found index is at least 1.
int TMailList::IndexOf(const std::string& address) const {
  if (!listed_.count(UpperText(address))) return -1;
  for (size_t i = 1; i < entries_.size(); ++i)
    if (SameText(entries_[i].Text, address)) return int(i);
  return -1;
}

// The address must already be in Dict under the same row, so StoreDict comes first for a new one.
// The sign is not changed here; MergeAddrList turns it with SetRow. The index returned holds until
// the list is sorted, cleared or has an entry removed.
int TMailList::AddToList(const std::string& address, int32_t row) {
  if (!kw::IsValidEmail(address)) throw EQmAssertion("MailList.AddToList: Invalid Addr=" + address);
  if (row <= 0) throw EQmAssertion("MailList.AddToList: DictRow=" + std::to_string(row));
  if (listed_.count(UpperText(address)))
    throw EQmAssertion("MailList.AddToList: Dupe Addr=" + address + " Ndx=" + std::to_string(IndexOf(address)));
  if (!Dict) throw EQmAssertion("MailList.AddToList: Dict is nil");
  const int32_t found = std::abs(Dict->RowOf(address));
  if (found != row)
    throw EQmAssertion("MailList.AddToList: TestDictRow=" + std::to_string(found) +
                       " aDictRow=" + std::to_string(row));
  entries_.push_back({address, row});
  listed_.insert(UpperText(address));
  return int(entries_.size()) - 1;
}

// An address that is not listed is ignored. Dict is not touched: a row that is positive there
// stays so, and a later merge counts the address as a duplicate.
void TMailList::Remove(const std::string& address) {
  const int i = IndexOf(Trim(address));
  if (i >= 1) {
    // Must come before the entry is erased, because the key is made from the entry's text. Indexes
    // after the removed entry move down by one.
    listed_.erase(UpperText(entries_[size_t(i)].Text));
    entries_.erase(entries_.begin() + i);
  }
}

// Index 0 is accepted and gives row 0, the heading row of the workbook.
int32_t TMailList::GetDictRow(int index) const {
  if (index < 0 || index >= Count()) throw EQmAssertion("MailList.GetDictRow: aRow=" + std::to_string(index));
  const int32_t row = entries_[size_t(index)].Row;
  if (row < 0) throw EQmAssertion("MailList.GetDictRow: Result=" + std::to_string(row));
  return row;
}

// Row 0 finds the placeholder at index 0; a row that is not listed gives -1.
int TMailList::IndexOfRow(int32_t row) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].Row == row) return int(i);
  return -1;
}

// The index is a place in the send list, not a workbook row. Index 0 therefore reads a column
// heading.
std::string TMailList::GetCell(int column, int index) const {
  if (!Dict) throw EQmAssertion("MailList.GetCell: Dict is nil");
  return Dict->GetCell(column, GetDictRow(index));
}

void TMailList::SetCell(int column, int index, const std::string& text) {
  if (!Dict) throw EQmAssertion("MailList.SetCell: Dict is nil");
  Dict->SetCell(column, GetDictRow(index), text);
}

// Index 0 would give a name made of column headings, so it and negative indexes give an empty
// text.
std::string TMailList::DisplayName(int index) const {
  if (index <= 0) return "";
  return DisplayNameOfCells([this, index](int col) { return GetCell(col, index); });
}

// The placeholder stays in front, outside the sorted range; the constructor and Clear see to it
// that it exists. Equal entries keep their order. Indexes taken before the sort no longer fit
// afterwards.
void TMailList::Sort(const std::function<bool(const std::string&, int32_t, const std::string&, int32_t)>& less) {
  std::stable_sort(entries_.begin() + 1, entries_.end(),
                   [&](const Entry& a, const Entry& b) { return less(a.Text, a.Row, b.Text, b.Row); });
}

std::string ReplaceVars(std::string_view text, int index, bool html) {
  if (!MailList) throw EQmAssertion("QmUtil.ReplaceVars: MailList is nil");
  return VarList.ReplaceVars(text, [index](int col) { return MailList->GetCell(col, index); }, html);
}

// Reads a status cell as a number: blank gives 0, "000101" gives 101, and text that is not a whole
// number, such as "12x" or a lone sign, gives 997.
int ErrorCodeOf(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty() || t == "0") return 0;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return 997;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 997;
    v = v * 10 + (t[i] - '0');
    // Tested after each digit, so a long row of digits ends here before it can overflow v.
    if (v > 2147483647LL) return 997;
  }
  return t[0] == '-' ? int(-v) : int(v);
}

// The precision pads with zeros to six digits: "101" becomes "000101". TSkipList::Add uses the
// same form.
std::string FormatErrorCode(const std::string& text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6d", ErrorCodeOf(text));
  return buf;
}

// ================= Merge =================

namespace {

// The format must take exactly one int. "%7d  " with 12 puts five blanks before the number, so
// that the counts line up in the report.
std::string Fmt(const char* format, int value, const std::string& text) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf + text;
}

// An OptOut cell that asks for the opt-out: "True" as the grid writes it, or a plain yes.
bool IsTrueText(const std::string& text) {
  return SameText(text, "True") || SameText(text, "Yes") || SameText(text, "Y") || text == "1";
}

// The places of HomePhone, WorkPhone and WorkFax in VarItems; they must follow if that table is
// renumbered.
bool IsPhoneColumn(int v) { return v == 16 || v == 24 || v == 25; }
// A range test: the columns between LastSent and Subject, such as BulkError and Received, count as
// history too, so the group must stay together in the numbering.
bool IsSendHistory(int v) { return v >= vcLastSent && v <= vcSubject; }

}  // namespace

// Copies one source row into the workbook row behind a list index. The map gives, for each source
// column, the variable it fills, or 0 to pass it over; column 0 is not read. With add the row is
// new and its Email cell must be blank.
void TMailList::CopyRow(kw::xls::TSheet& addr, int addrRow, int index, bool add,
                        const std::vector<int>& map, bool nameParts) {
  const int32_t mailRow = GetDictRow(index);
  // Status 101 is the one opt-out rule. No import writes the opt-out or the send history of a
  // known row: only the person editor and the grid's OptOut tick change them. A new row whose
  // OptOut asks for it starts opted out.
  bool importOptOut = false;
  bool givenFirst = false;  // the source gave the first name in a cell of its own
  for (size_t c = 1; c < map.size(); ++c) {
    const int v = map[c];
    if (v <= 0) continue;
    std::string text = Trim(addr.GetAsString(int(c), addrRow));
    // A blank source cell does not wipe what a known row already holds.
    if (text.empty()) continue;
    if (v == vcOptOut) {
      importOptOut = importOptOut || IsTrueText(text);
      if (!add) continue;
    }
    if (!add && IsSendHistory(v)) continue;
    // The Email cell must agree with the key that led to this row. On an update only the case may
    // differ; for a new row the cell must still be blank, or the row belongs to somebody else.
    if (v == vcEmail) {
      const std::string cur = GetCell(vcEmail, index);
      const bool ok = add ? cur.empty() : SameText(cur, text);
      if (!ok) {
        char buf[160];
        std::snprintf(buf, sizeof buf, " Addr=%4d Addr=%-30s MailRow=%4d Mail=%s", addrRow, text.c_str(),
                      int(mailRow), cur.c_str());
        throw EQmAssertion(std::string("Copy XlsAddr to XlsMail ") + (add ? "ADD Not blank" : "UPD Diff Addr") + buf);
      }
    }
    if (IsPhoneColumn(v)) text = kw::FormatPhone(text);
    if (v == vcFirst) givenFirst = true;
    SetCell(v, index, text);
  }
  if (nameParts) {
    // A whole name in the Last cell is parsed into the name cells. When the source gives the first
    // name in a cell of its own, the Last cell is parsed only for a family name with its suffix
    // ("Smith, Jr."): one the parser would split into given names ("de la Tour" beside
    // "Jean-Luc") stands as it is, and the first name given is kept.
    const std::string last = GetCell(vcLast, index);
    // With no first name column, a Last cell of "Ann Lee" is split: First gets "Ann" and Last
    // keeps "Lee".
    bool parse = !last.empty();
    if (parse && givenFirst) {
      TParsedName n;
      try {
        n = ParseName(last);
      } catch (const ENameParseException&) {
      }
      parse = n.Prefix.empty() && n.First.empty() && n.Middle.empty() && !n.Last.empty();
    }
    // Without a last name the Name cell stays as the source gave it (a list of Email, Name and
    // First keeps its names).
    if (parse) Dict->FillNameCell(last, mailRow);
    else if (!last.empty()) SetCell(vcName, index, Dict->SortName(mailRow));
  }
  // The history of a new row is copied from the source, so a BulkError of 101 there opts the row
  // out just as its OptOut cell does. Both cells are written so that they agree.
  if (add && (importOptOut || IsOptedOut(index))) {
    SetCell(vcBulkError, index, FormatErrorCode("101"));
    SetCell(vcOptOut, index, "True");
  }
}

// Compares the number and not the text, so "101" and "000101" both count.
bool TMailList::IsOptedOut(int index) const { return ErrorCodeOf(GetCell(vcBulkError, index)) == 101; }

// Maps the source headings to variables, then sorts each row by what Dict says of its address.
// With reload, addresses unknown to Dict are passed over without being counted. False means that
// nothing was merged: the sheet was empty or had no Email column. A list that fills up midway
// still gives true, so a caller must look at LastMergeProblem as well.
bool TMailList::MergeAddrList(kw::xls::TXLSBook& xlsAddr, const std::string& source, bool reload) {
  LastMergeProblem.clear();
  if (IsXlsEmpty(&xlsAddr)) {
    kw::Log("Merge-AddrList", "XlsAddr is empty");
    return false;
  }
  if (!Dict) throw EQmAssertion("MailList.MergeAddrList: Dict is nil");
  kw::xls::TSheet& addr = xlsAddr.Sheets().Items(0);
  const int lastCol = addr.LastCol, lastRow = addr.LastRow;
  // Indexed by source column, with 0 for "not copied"; the extra place is there because columns
  // count from 1 here.
  std::vector<int> map(size_t(lastCol) + 1, 0);
  int emailCol = -1, lastNameCol = -1;
  bool nameParts = false;
  for (int c = 1; c <= lastCol; ++c) {
    const std::string header = addr.GetAsString(c, 0);
    TVarItem* item = VarList.Item_ByVarName(header);
    // Unknown headings and "Ignore" (index 0) leave the column unmapped. Hidden variables are
    // accepted, so a source can bring OptOut or send history columns.
    if (!item || item->Index < 1) continue;
    map[size_t(c)] = item->Index;
    if (item->Index == vcEmail) emailCol = c;
    if (item->Index == vcLast) lastNameCol = c;
    if (item->Index >= vcPrefix && item->Index <= vcSuffix) nameParts = true;
  }
  // With two "Email" columns the last one gives the address; the others are not copied (a copy
  // of a different address into the row would break the row's key).
  for (int c = 1; c <= lastCol; ++c)
    if (map[size_t(c)] == vcEmail && c != emailCol) map[size_t(c)] = 0;
  if (emailCol < 0) {
    // A workbook from the command line or the earlier-list picker can be anything.
    LastMergeProblem = "The address list " + (source.empty() ? std::string("being reloaded") : "from " + source) +
                       " has no \"Email\" column, so none of its rows can be merged. Row 1 must hold the "
                       "variable names, one of them \"Email\" (the first column holds the send mark and is "
                       "never read).";
    kw::ShowMessage(LastMergeProblem, kw::PromptKind::Error);
    return false;
  }
  QmProgress.Begin(source.empty() ? "Reloading Addresses" : "Loading Addresses from " + source);
  // The section is closed on every way out, an internal error included.
  struct SectionGuard {
    bool open = true;
    ~SectionGuard() {
      if (!open || !QmProgress.End) return;
      // An exception that left this destructor while another one is under way would end the
      // program.
      try {
        QmProgress.End("Loading Addresses stopped by an error");
      } catch (...) {
        // the error under way is the one to report
      }
    }
  } section;
  if (entries_.empty()) entries_.push_back({VarItems[0].VarName, 0});
  ResetMergeCounters();
  LastInvalid.clear();
  kw::xls::TSheet& mail = Dict->GetXlsSheet();
  // Known rows are overwritten only for a named source and when the user's setting asks for it;
  // otherwise they are just listed again.
  const bool update = !source.empty() && kw::Usr && kw::Usr->GetEmailUpdateMailList();
  auto report = [](const std::string& a, const std::string& n, const std::string& c) {
    QmProgress.MsgColumns(a, n, c, 30);
  };
  // The next free row is counted from LastRow, so it must be up to date first. A sheet with
  // headings only has LastRow 0, and the first address goes to row 1.
  mail.CalcDimensions();
  int nextRow = int(mail.LastRow) + 1;
  for (int r = 1; r <= lastRow; ++r) {
    if (r == 1) {
      report("Email Address", "Name", "Comments");
      report(std::string(28, '-'), std::string(28, '-'), std::string(8, '-'));
    }
    ++MergeCounters.RowsRead;
    const std::string address = Trim(addr.GetAsString(emailCol, r));
    const std::string nameText = lastNameCol >= 0 ? Trim(addr.GetAsString(lastNameCol, r)) : std::string();
    if (address.empty() || !kw::IsValidEmail(address)) {
      kw::Log("Merge-AddrList: AddrRow=" + std::to_string(r),
              "<" + address + "> is not a valid Email address. Name=<" + nameText + ">");
      ++MergeCounters.Invalid;
      LastInvalid.emplace_back(address, nameText);
      report(address, nameText, address.empty() ? "No Email address" : "Invalid Email address");
      continue;
    }
    // The sign decides. With 12 the address is already listed and counts as a duplicate; with -12
    // it is turned to 12 and listed again; with 0 it is new. An address that comes twice in one
    // source is positive by its second row and so is a duplicate there.
    const int32_t row = Dict->RowOf(address);
    if (row > 0) {
      ++MergeCounters.Duplicates;
      report(address, Dict->GetCell(vcName, row), "Duplicate Email address");
    } else if (row < 0) {
      Dict->SetRow(address, -row);
      const int index = AddToList(address, -row);
      if (update) {
        CopyRow(addr, r, index, false, map, nameParts);
        SetCell(vcSource, index, source);
      }
      ++MergeCounters.FoundInMailList;
    } else if (!reload) {
      const int newRow = nextRow;
      // Stops the merge but keeps what was done: the earlier rows stay listed and the closing
      // report still runs. Later rows are not looked at, even those with known addresses.
      if (newRow > MaxMailRow) {
        LastMergeProblem = "The mail list is full: it holds at most " + std::to_string(MaxMailRow) +
                           " addresses (the row limit of the workbook). " + std::to_string(r - 1) +
                           " rows of this list were merged; row " + std::to_string(r) +
                           " and those after it were not added.";
        kw::ShowMessage(LastMergeProblem, kw::PromptKind::Error);
        // This row was counted at the top of the loop but not merged.
        --MergeCounters.RowsRead;
        break;
      }
      // The order matters: AddToList checks the row against Dict, and CopyRow needs the list index
      // that AddToList returns.
      Dict->StoreDict(address, newRow);
      const int index = AddToList(address, newRow);
      CopyRow(addr, r, index, true, map, nameParts);
      SetCell(vcSource, index, source);
      // LastRow holds 16 bits, so MaxMailRow must not exceed 65535.
      mail.LastRow = uint16_t(newRow);
      ++nextRow;
      ++MergeCounters.Added;
    }
  }
  QmProgress.Msg("");
  // Cleared before the call, so that the guard does not close the section a second time.
  section.open = false;
  QmProgress.End(Fmt("%6d  ", MergeCounters.RowsRead,
                     source.empty() ? "Addresses reloaded" : "Addresses read from " + source));
  QmProgress.Msg(Fmt("%7d  ", MergeCounters.Invalid, "Invalid addresses"));
  QmProgress.Msg(Fmt("%7d  ", MergeCounters.Duplicates, "Duplicate addresses"));
  QmProgress.Msg(Fmt("%7d  ", MergeCounters.FoundInMailList, "Addresses found in MailList"));
  QmProgress.Msg(Fmt("%7d  ", MergeCounters.Added, "Addresses added to MailList"));
  if (MergeCounters.Invalid > 0 && WarnInvalid) {
    QmProgress.Show(true);
    kw::ShowMessage("Found " + std::to_string(MergeCounters.Invalid) + " invalid email address(s)",
                    kw::PromptKind::Warning);
  }
  mail.CalcDimensions();
  return true;
}

// ================= Embedded pictures =================

TEmbedList EmbedList;

// Gives a reference into the list and not a copy, so it must not be kept across a change of the
// list.
const std::string& TEmbedList::MemStream(int index) const {
  if (index < 0) throw EQmAssertion("QmUtil.EmbedList.MemStream: Index=" + std::to_string(index));
  if (index >= Count())
    throw EQmAssertion("QmUtil.EmbedList.MemStream: Index=" + std::to_string(index) +
                       " Count=" + std::to_string(Count()));
  return entries_[size_t(index)].Data;
}

// Gives the picture as JPEG bytes, or nothing when it cannot. The kind is judged from the bytes,
// not from the name. A JPEG passes through unchanged; GIF, BMP, ICO and PNG are decoded and
// encoded anew. Unrecognized data gives nothing silently, while the other failures show a message
// first.
std::optional<std::string> TEmbedList::LoadGraphic(std::string_view picture, kw::TPictureBudget* budget,
                                                   const std::string& name) {
  std::string kind = kw::GraphicTypeOfBytes(picture);
  // Recognizes a PNG by its eight-byte signature when GraphicTypeOfBytes names no kind.
  if (kind.empty() && picture.size() >= 8 && picture.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    kind = "PNG";
  if (kind.empty()) return std::nullopt;
  std::string error;
  // Asked before the picture is decoded, so a refused one costs no decoding. Without a budget
  // there is no limit here.
  if (budget && !budget->Take(picture, name.empty() ? kind : name, &error)) {
    kw::ShowMessage(error, kw::PromptKind::Error);
    return std::nullopt;
  }
  if (kind == "JPG") return std::string(picture);
  const char* qtFormat = kind == "GIF" ? "GIF" : kind == "BMP" ? "BMP" : kind == "ICO" ? "ICO" : kind == "PNG" ? "PNG" : nullptr;
  if (!qtFormat) {
    kw::ShowMessage("QmUtil.LoadGraphic: Graphic format=\"" + kind + "\" is not supported.", kw::PromptKind::Error);
    return std::nullopt;
  }
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(picture.data()), int(picture.size()), qtFormat) ||
      image.isNull()) {
    kw::ShowMessage("QmUtil.LoadGraphic: The " + kind + " picture cannot be read: its data is damaged or of a "
                    "kind this program cannot decode.", kw::PromptKind::Error);
    return std::nullopt;
  }
  // JPEG has no transparency: the picture is drawn on white.
  QImage canvas(image.size(), QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    // The inner block ends the painter before the canvas is saved; the drawing must be finished by
    // then.
    QPainter painter(&canvas);
    painter.drawImage(0, 0, image);
  }
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  if (!canvas.save(&buffer, "JPEG")) {
    kw::ShowMessage("QmUtil.LoadGraphic: The " + kind + " picture could not be stored as JPEG.", kw::PromptKind::Error);
    return std::nullopt;
  }
  return std::string(out.constData(), size_t(out.size()));
}

void TEmbedList::LogList(const std::string& tag) const {
  kw::Log(tag, "  EmbedList.Count=" + std::to_string(Count()));
  for (int i = 0; i < Count(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " Cnt=%2d Stream.Size=%5d", i, int(entries_[size_t(i)].Data.size()));
    kw::Log(tag, "DispName=" + entries_[size_t(i)].Name + buf);
  }
}

// ================= Skip list =================

TSkipList SkipList("SkipList");

TSkipList::TSkipList(std::string name) : name_(std::move(name)) {}

// Put together at each call and not in the constructor, so building the global SkipList does not
// depend on TQmUsr::Section being ready.
std::string TSkipList::Key() const { return std::string("\\Software\\KWS\\") + kw::TQmUsr::Section + "\\" + name_; }

int TSkipList::IndexOf(int status) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].second == status) return int(i);
  return -1;
}

// Inserts each item at its sorted place, whatever order the stored list has, because Add searches
// by halving. Of two items with the same text the first is kept.
void TSkipList::Load() {
  entries_.clear();
  kw::TRegIntegerList list;
  kw::GetRegIntegerList(Key(), list);
  for (const auto& item : list) {
    auto pos = std::lower_bound(entries_.begin(), entries_.end(), item.Text,
                                [](const auto& e, const std::string& t) { return e.first < t; });
    if (pos == entries_.end() || pos->first != item.Text) entries_.insert(pos, {item.Text, item.Value});
  }
}

void TSkipList::Save() const {
  kw::TRegIntegerList list;
  for (const auto& [text, value] : entries_) list.push_back({text, value});
  kw::PutRegIntegerList(Key(), list);
}

// Zero padding makes the order of the texts match that of the numbers for codes from 0 up: 5 as
// "000005" comes before 101 as "000101". A status already there is not added twice. The change
// lives in memory until Save.
void TSkipList::Add(int status) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6d", status);
  const std::string text = buf;
  auto pos = std::lower_bound(entries_.begin(), entries_.end(), text,
                              [](const auto& e, const std::string& t) { return e.first < t; });
  if (pos == entries_.end() || pos->first != text) entries_.insert(pos, {text, status});
}

void TSkipList::Remove(int status) {
  const int i = IndexOf(status);
  if (i >= 0) entries_.erase(entries_.begin() + i);
}

// ================= Workbook helpers =================

namespace {

// Call it only from within a catch block: the bare throw raises the current exception again to
// sort it by type, and without one the program would end. A locked file gives a message and then
// EAbort, EAbort passes unchanged, and other standard exceptions get the tag put before their
// text.
[[noreturn]] void RaiseXlsFailure(const std::string& tag, const std::string& file) {
  try {
    throw;
  } catch (const kw::EOleSysError& e) {
    if (e.ErrorCode() == kw::stg::kShareViolation || e.ErrorCode() == kw::stg::kLockViolation) {
      kw::ShowMessage(tag + ": Another application, probably Xcel,\ris accessing file=" + file,
                      kw::PromptKind::Warning);
      throw kw::EAbort();
    }
    throw std::runtime_error(tag + " Err=" + e.what());
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(tag + " Err=" + e.what());
  }
}

// Stops the clock on every way out of the scope, an exception included.
struct ClockGuard {
  explicit ClockGuard(std::string n) : name(std::move(n)) { kw::StartClock(name); }
  ~ClockGuard() { kw::StopClock(name); }
  std::string name;
};

}  // namespace

bool IsXlsEmpty(kw::xls::TXLSBook* xls) {
  if (!xls) throw EQmAssertion("QmUtil.IsXlsEmpty: Xls is nil");
  kw::xls::TSheet& sheet = xls->Sheets().Items(0);
  sheet.CalcDimensions();
  // LastCol and LastRow are 0 both for an empty sheet and for one with a single cell in the
  // corner, so that cell is looked at too.
  return sheet.LastCol == 0 && sheet.LastRow == 0 && sheet.GetAsString(0, 0).empty();
}

// False means that the file was read but holds nothing; a failure to read leaves as an exception
// from RaiseXlsFailure.
bool ReadXls(const std::string& tag, kw::xls::TXLSBook* xls) {
  if (!xls) throw EQmAssertion("QmUtil.ReadXls: Xls is nil");
  ClockGuard clock("QmUtil.ReadXls");
  kw::Log("QmUtil.ReadXls " + tag, "XlsFile=" + xls->Filename);
  try {
    xls->Read();
  } catch (...) {
    RaiseXlsFailure(tag, xls->Filename);
  }
  return !IsXlsEmpty(xls);
}

// False means just that the user declined to save an empty workbook; failures leave as exceptions.
// The folder is created when it is missing.
bool WriteXls(const std::string& tag, kw::xls::TXLSBook* xls, bool privateFile) {
  if (!xls || xls->Filename.empty()) throw EQmAssertion("QmUtil.WriteXls: Xls is nil");
  const std::string ext = kw::ExtractFileExtUpper(xls->Filename);
  if (ext.substr(0, 3) != "XLS")
    throw EQmAssertion("QmUtil.WriteXls: Extension must be XLS in FileName=" + xls->Filename);
  // Asked only for the exact extension XLS; a longer one that starts with it is written empty
  // without a question.
  if (IsXlsEmpty(xls) && ext == "XLS" && !kw::Confirm("Save the empty FileName=" + xls->Filename + "?", kw::pbNo))
    return false;
  try {
    const std::filesystem::path folder = std::filesystem::path(xls->Filename).parent_path();
    if (!folder.empty()) {
      if (privateFile) kw::MakeDirs(folder.string(), true);
      else std::filesystem::create_directories(folder);
    }
    if (privateFile) {
      // Built in memory first, so that a new file is created without access for others.
      std::vector<uint8_t> bytes;
      xls->WriteToStream(&bytes);
      kw::WriteLockedFileAtomic(xls->Filename,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                kw::kPrivateFileMode);
    } else {
      xls->Write();
    }
  } catch (...) {
    RaiseXlsFailure(tag, xls->Filename);
  }
  return true;
}

// Writes the mark, address and name to columns 0, 1 and 2, either as the heading in row 0 or after
// the last row.
void AddXlsRow(kw::xls::TXLSBook* xls, const std::string& address, const std::string& name, int mark,
               bool header) {
  kw::xls::TSheet& sheet = xls->Sheets().Items(0);
  int row = 0;
  if (!header) {
    sheet.CalcDimensions();
    // LastRow is 0 both for an empty sheet and for one with only a heading; the first case must
    // give row 0 and the second row 1.
    row = IsXlsEmpty(xls) ? 0 : sheet.LastRow + 1;
  }
  if (row > MaxMailRow)
    throw std::runtime_error("The address list is full: a workbook holds at most " + std::to_string(MaxMailRow) +
                             " rows after its heading.");
  sheet.SetAsInteger(0, row, mark);
  sheet.SetAsString(1, row, address);
  sheet.SetAsString(2, row, name);
  sheet.LastRow = uint16_t(row);
}

// ================= Small helpers =================

bool IsPrevFolder(const std::string& folder) {
  // Something must stand before the ending: "Spring_prev" counts, a bare "_PREV" does not. The
  // length test also keeps substr within the text.
  return folder.size() > 5 && SameText(std::string_view(folder).substr(folder.size() - 5), "_PREV");
}

void LogStringList(const std::string& tag, const std::vector<std::pair<std::string, int>>& list) {
  kw::Log(tag, ".");
  kw::Log(tag, "List.Count=" + std::to_string(list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  Cnt=%3d Data=%8d", int(i), list[i].second);
    kw::Log(tag, list[i].first + buf);
  }
}

void ShowString(const std::string&, const std::string&) {}
void ShowTokList(const std::string&) {}

// Indexed by the MAPI object type, from 1 for a message store to 12 for form info, so the order is
// fixed by MAPI. Nothing here checks the index.
const char* const MapiObjTypeNames[13] = {"??Unk??", "MsgStore", "AdBk",     "Folder",   "AdBkCont",
                                          "Msg",     "MailUser", "Attach",   "DistList", "ProfSect",
                                          "Status",  "Session",  "FormInfo"};
const char* const AbContainerKindNames[4] = {"Unknown", "Folder", "ABCont", "DistList"};

// Drops a remark in parentheses at the end: "Ann Lee (office)" gives "Ann Lee". When the
// parentheses enclose the whole text, what is inside is the name: "(Ann Lee)" gives "Ann Lee".
std::string ContactNameOfText(std::string text) {
  text = Trim(text);
  if (text.size() < 2 || text.back() != ')') return text;
  // Searches backwards from before the closing parenthesis, so only the last remark goes: "Ann
  // (home) (old)" gives "Ann (home)". The length test above keeps size() - 2 from wrapping round.
  const size_t open = text.rfind('(', text.size() - 2);
  if (open == std::string::npos) return text;
  if (open > 0) return Trim(text.substr(0, open));
  return Trim(text.substr(1, text.size() - 2));
}

// The display name is only the fallback for an empty normalized subject.
std::string GetContactName(const kw::mapi::PropHolder& object) {
  std::string text = object.PropByTag(kw::mapi::PR_NORMALIZED_SUBJECT).AsString();
  if (text.empty()) text = object.PropByTag(kw::mapi::PR_DISPLAY_NAME).AsString();
  return ContactNameOfText(text);
}

void ListMessageAttachments(const std::string& tag, const kw::mapi::MapiMessage& message) {
  kw::mapi::MapiTable table = message.AttachmentTable();
  table.SetColumns({kw::mapi::PR_ATTACH_NUM});
  for (bool more = table.First(); more; more = table.Next()) {
    // Attachments are opened by the number read from the table, not by their place in it; one that
    // does not open is passed over.
    auto attach = message.OpenAttach(int(table.FieldByTag(kw::mapi::PR_ATTACH_NUM).AsInteger()));
    if (attach) kw::Log(tag, "Attachment=" + attach->PropByTag(kw::mapi::PR_DISPLAY_NAME).AsString());
  }
}

namespace fs = std::filesystem;

// Writes the local time on a 12-hour clock with "a" or "p", then month, day and year. Any
// YearDigits other than 4 gives a two-digit year.
std::string FileTimeText(int64_t UnixSeconds, int YearDigits) {
  const std::time_t t = std::time_t(UnixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  int h = tm.tm_hour % 12;
  // Midnight and noon both leave 0 after the division and are shown as 12: "12:00a" and "12:00p".
  if (h == 0) h = 12;
  const int year = YearDigits == 4 ? tm.tm_year + 1900 : tm.tm_year % 100;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d%c %02d/%02d/%0*d", h, tm.tm_min, tm.tm_hour < 12 ? 'a' : 'p', tm.tm_mon + 1,
                tm.tm_mday, YearDigits == 4 ? 4 : 2, year);
  return buf;
}

// Picks the first folder that exists: the given one, then the user's documents folder, and at last
// the home folder, which is not tested. The error code argument makes a folder that cannot be
// examined count as missing instead of throwing.
std::string DialogFolder(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
  const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!docs.isEmpty() && fs::is_directory(docs.toStdString(), ec)) return docs.toStdString();
  return QDir::homePath().toStdString();
}

// Finds a file whose name differs from the one asked for only in case, as happens when a path
// comes from a system that ignores case. Only the file name is matched this way; the folder must
// be right. Without a single clear match the path comes back unchanged.
std::string FileAsOnDisk(const std::string& path) {
  std::error_code ec;
  if (path.empty() || fs::exists(path, ec)) return path;
  const fs::path p(path);
  const QString name = QString::fromStdString(p.filename().string());
  std::string found;
  // A bare file name has no parent, so the current folder is searched and the result then starts
  // with "./". A folder that cannot be read ends the loop through ec, without an exception.
  for (fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (QString::fromStdString(it->path().filename().string()).compare(name, Qt::CaseInsensitive) != 0) continue;
    if (!found.empty()) return path;  // two files differ only by case: neither is taken for the other
    found = it->path().string();
  }
  return found.empty() ? path : found;
}
