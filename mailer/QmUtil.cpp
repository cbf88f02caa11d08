#include "QmUtil.h"

#include <algorithm>

#include "KwPrompt.h"

namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  return true;
}

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Characters at or below the blank removed from both ends.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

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

struct CompositeName {
  const char* name;
  TCompositeVar kind;
};

const CompositeName kComposites[] = {
    {"FullName", TCompositeVar::FullName},
    {"FirstMid", TCompositeVar::FirstMid},
    {"LastSuf", TCompositeVar::LastSuf},
    {"CityStateZip", TCompositeVar::HomeCityStateZip},
    {"HomeCityStateZip", TCompositeVar::HomeCityStateZip},
    {"WorkCityStateZip", TCompositeVar::WorkCityStateZip},
};

const std::pair<const char*, const char*> kAliases[] = {
    {"Addr1", "HomeAddr1"}, {"Addr2", "HomeAddr2"}, {"City", "HomeCity"},
    {"State", "HomeState"}, {"Zip", "HomeZip"},     {"Phone", "HomePhone"},
};

TCompositeVar CompositeOf(std::string_view name) {
  for (const auto& c : kComposites)
    if (SameText(name, c.name)) return c.kind;
  return TCompositeVar::None;
}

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

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string DisplayNameOfCells(const TVarCells& cells) {
  std::string r = Trim(cells(vcPrefix));
  for (int col : {vcFirst, vcMiddle, vcLast}) r = Trim(r + " " + cells(col));
  const std::string suffix = cells(vcSuffix);
  if (!suffix.empty()) r = Trim(r + ", " + suffix);
  return r;
}

TVarList::TVarList() {
  PickList.push_back({"(ignore)", 0});
  for (int i = 1; i < VarItemCount; ++i)
    if (!VarItems[i].Hidden) PickList.push_back({VarItems[i].VarName, i});
}

void TVarList::ClearSeqList() {
  SeqList.clear();
  for (TVarItem& item : VarItems) {
    item.GridCol = 0;
    item.Value.clear();
  }
}

std::string TVarList::VarName(int i) const { return VarItems[i].VarName; }

TVarItem& TVarList::Item(int i) { return VarItems[i]; }

TVarItem& TVarList::Item_ByCnt(int i) {
  if (i < 0 || i >= VarItemCount) throw EQmAssertion("VarList.Item_ByCnt: Index=" + std::to_string(i));
  return VarItems[i];
}

TVarItem* TVarList::Item_ByVarName(std::string_view name) {
  if (name.empty()) {
    kw::ShowMessage("VarList.Item_ByVarName: Value is blank", kw::PromptKind::Error);
    return nullptr;
  }
  for (TVarItem& item : VarItems)
    if (SameText(item.VarName, name)) return &item;
  return nullptr;
}

int TVarList::Cnt_ByVarName(std::string_view name) {
  if (name.empty()) throw EQmAssertion("VarList.Cnt_ByVarName: Value is blank");
  TVarItem* item = Item_ByVarName(name);
  return item ? item->Index : -1;
}

void TVarList::ParseVars(std::string_view text) {
  SeqList.clear();
  for (TVarItem& item : VarItems) item.GridCol = 0;
  size_t p = text.find('{');
  while (p != std::string_view::npos && p + 1 < text.size()) {
    size_t q = text.find('}', p + 1);
    if (q == std::string_view::npos) break;  // the rest of the text is literal
    std::string name = Trim(text.substr(p + 1, q - p - 1));
    size_t crlf = name.find("\r\n");
    if (crlf != std::string::npos) name.replace(crlf, 2, " ");
    TSeqItem seq;
    seq.BegPos = static_cast<int>(p) + 1;
    seq.EndPos = static_cast<int>(q) + 1;
    seq.Composite = CompositeOf(name);
    bool add = seq.Composite != TCompositeVar::None;
    if (!add) {
      for (const auto& [alias, target] : kAliases)
        if (SameText(name, alias)) {
          name = target;
          break;
        }
      TVarItem* item = Item_ByVarName(name);
      if (item && !item->Hidden) {
        seq.VarItem = item;
        add = true;
      }
    }
    if (add) {
      if (!SeqList.empty() && SeqList.back().BegPos >= seq.BegPos) throw EQmAssertion("Assertion failure");
      SeqList.push_back(seq);
    }
    p = text.find('{', q + 1);
  }
}

void TVarList::ReparseVars(std::string_view text) { ParseVars(text); }

std::string TVarList::ReplaceVars(std::string_view text, const TVarCells& cells, bool html) const {
  std::string out;
  out.reserve(text.size() + 50 * SeqList.size());
  auto cell = [&](int col) { return cells(col); };
  size_t pos = 0;  // 0-based here; the occurrences count from 1
  for (const TSeqItem& seq : SeqList) {
    const size_t beg = static_cast<size_t>(seq.BegPos) - 1;
    const size_t end = static_cast<size_t>(seq.EndPos) - 1;
    if (seq.BegPos < 1 || beg >= text.size() || end >= text.size() || end <= beg || text[beg] != '{')
      throw EQmAssertion("QmUtil.ReplaceVars: Missing '{'");
    if (beg < pos)
      throw EQmAssertion("QmSmtp.ReplaceVars: BegPos=" + std::to_string(seq.BegPos) +
                         " MsgPos=" + std::to_string(pos + 1));
    out.append(text.substr(pos, beg - pos));
    pos = end + 1;
    std::string value;
    bool fixed = false;
    if (seq.VarItem) {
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
      out += (html && !fixed) ? HtmlEscape(value) : value;
      continue;
    }
    // No value: what separated it from the next word goes too ("Dear {First}, welcome").
    while (pos < text.size()) {
      char c = text[pos];
      if (c == ',' || c == ':' || c == ' ') {
        ++pos;
      } else if (pos + 6 <= text.size() && SameText(text.substr(pos, 6), "&nbsp;")) {
        pos += 6;
      } else {
        break;
      }
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// ================= Person-name parser =================

namespace {

struct NameTables {
  std::vector<std::string> titles, suffixes, designations;
};

NameTables& Tables() {
  static NameTables t;
  return t;
}

bool InTable(const std::vector<std::string>& table, const std::string& token) {
  return std::any_of(table.begin(), table.end(), [&](const std::string& w) { return SameText(w, token); });
}

// One token from the cursor on: blanks separate, a comma is a token of its own, dots are dropped.
std::string PushChar(std::string_view text, size_t& cursor) {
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
    if (c != '.') token += c;
  }
  return token;
}

// True when the token was a designation, a title or a suffix (and so consumed).
bool ClassifyNameToken(const std::string& token, TParsedName& n) {
  const NameTables& t = Tables();
  if (InTable(t.designations, token)) return true;
  if (InTable(t.titles, token)) {
    n.Prefix += (n.Prefix.empty() ? "" : " ") + token;
    return true;
  }
  if (InTable(t.suffixes, token)) {
    n.Suffix += (n.Suffix.empty() ? "" : ", ") + token;
    return true;
  }
  return false;
}

void AddFirstMid(const std::string& token, TParsedName& n) {
  if (n.First.empty()) {
    n.First = Trim(token);
    return;
  }
  if (SameText(token, n.First) || SameText(token, n.Middle)) return;
  for (const std::string& w : Words(n.First))
    if (w == token) return;
  for (const std::string& w : Words(n.Middle))
    if (w == token) return;
  n.Middle = Trim(n.Middle + " " + token);
}

}  // namespace

void InitNameTables() {
  NameTables& t = Tables();
  if (!t.titles.empty()) return;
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

const std::vector<std::string>& NameTitles() { InitNameTables(); return Tables().titles; }
const std::vector<std::string>& NameSuffixes() { InitNameTables(); return Tables().suffixes; }
const std::vector<std::string>& NameDesignations() { InitNameTables(); return Tables().designations; }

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
  if (!s.empty()) s[0] = UpperAscii(s[0]);
  if (!s.empty() && s.back() == ',') {
    s.pop_back();
    s = Trim(s);
  }
  return s;
}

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
  size_t front = 0;
  while (front < tokens.size() && tokens[front] == ",") ++front;
  tokens.erase(tokens.begin(), tokens.begin() + static_cast<long>(front));
  if (!tokens.empty()) {
    // "Last, First Middle": every word before the first comma is the last name, so a compound
    // last name written first ("van Dyke, Ann") stays whole.
    auto comma = std::find(tokens.begin(), tokens.end(), std::string(","));
    auto afterComma = comma == tokens.end() ? comma : comma + 1;
    bool moreAfter = std::any_of(afterComma, tokens.end(), [](const std::string& t) { return t != ","; });
    if (comma != tokens.end() && moreAfter) {
      for (auto it = tokens.begin(); it != comma; ++it) n.Last += (n.Last.empty() ? "" : " ") + *it;
      for (auto it = afterComma; it != tokens.end(); ++it)
        if (*it != ",") AddFirstMid(*it, n);
    } else {
      while (!tokens.empty() && tokens.back() == ",") tokens.pop_back();
      if (tokens.empty()) throw ENameParseException("No Last Name");
      n.Last = tokens.back();
      tokens.pop_back();
      for (const std::string& t : tokens)
        if (t != ",") AddFirstMid(t, n);
    }
  }
  n.SortName = BuildSortName(n.Prefix, n.First, n.Middle, n.Last, n.Suffix);
  return n;
}
