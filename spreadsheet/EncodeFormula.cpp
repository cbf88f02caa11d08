#include "EncodeFormula.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "FormulaTokens.h"
#include "KwText.h"
#include "RecordBytes.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

enum Sym {
  sEnd, sPlus, sMinus, sTimes, sDivide, sPower, sConcat, sPercent,
  sEQ, sNE, sLT, sGT, sLE, sGE,
  sOpen, sClose, sComma, sSemicolon, sLBrace, sRBrace,
  sFunction, sName, sNumber, sError, sString, sCell, sArea, sSheetRef, sDDE,
};

struct CellRef {
  int col = 0, row = 0;
  bool absCol = false, absRow = false;
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return c == '$' || IsDigit(c) || c == ':' || IsLetter(c) || c == '_' || c == '.'; }
bool IsRefChar(char c) { return c == '$' || IsDigit(c) || c == ':' || IsLetter(c) || c == '_'; }

// An A1 cell: optional "$", column A..IV (upper case), optional "$", row 1..65536, nothing else.
bool ParseCell(std::string_view s, CellRef& r) {
  size_t i = 0;
  r = CellRef{};
  if (i < s.size() && s[i] == '$') {
    r.absCol = true;
    ++i;
  }
  if (i >= s.size() || s[i] < 'A' || s[i] > 'Z') return false;
  int col = s[i] - 'A';
  ++i;
  if (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') {
    if (col > 'I' - 'A') return false;
    col = (col + 1) * 26 + (s[i] - 'A');
    ++i;
  }
  if (col > 255) return false;
  if (i < s.size() && s[i] == '$') {
    r.absRow = true;
    ++i;
  }
  if (i >= s.size()) return false;
  long row = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    row = row * 10 + (s[i] - '0');
    if (row > 65536) return false;
  }
  if (row < 1) return false;
  r.col = col;
  r.row = int(row - 1);
  return true;
}

// A whole column ("A", "$IV") or a whole row ("1", "$65536") of a column or row range.
bool ParseLine(std::string_view s, bool column, int maxRow, int& v, bool& abs) {
  size_t i = 0;
  abs = i < s.size() && s[i] == '$';
  if (abs) ++i;
  if (i >= s.size()) return false;
  if (column) {
    CellRef r;
    std::string cell(s.substr(i));
    cell += "1";
    if (!ParseCell(cell, r) || r.absCol || r.absRow) return false;
    v = r.col;
    return true;
  }
  long row = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    row = row * 10 + (s[i] - '0');
    if (row > maxRow + 1) return false;
  }
  if (row < 1) return false;
  v = int(row - 1);
  return true;
}

// A cell, an area, or a range of whole columns ("A:C") or whole rows ("1:3"): an area over every
// row or column, whose full extent stays absolute.
bool ParseRef(std::string_view s, CellRef& a, CellRef& b, bool& isArea, int maxRow = 65535) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    isArea = false;
    return ParseCell(s, a);
  }
  isArea = true;
  std::string_view first = s.substr(0, colon), second = s.substr(colon + 1);
  if (ParseCell(first, a) && ParseCell(second, b)) return true;
  for (bool column : {true, false}) {
    int v1, v2;
    bool abs1, abs2;
    if (!ParseLine(first, column, maxRow, v1, abs1) || !ParseLine(second, column, maxRow, v2, abs2)) continue;
    a = CellRef{};
    b = CellRef{};
    if (column) {
      a.col = v1, a.absCol = abs1, a.row = 0, a.absRow = true;
      b.col = v2, b.absCol = abs2, b.row = maxRow, b.absRow = true;
    } else {
      a.row = v1, a.absRow = abs1, a.col = 0, a.absCol = true;
      b.row = v2, b.absRow = abs2, b.col = 255, b.absCol = true;
    }
    return true;
  }
  return false;
}

class Parser {
 public:
  Parser(TEncodeFormula& owner, std::string_view text, uint8_t* buf, size_t capacity)
      : o_(owner), whole_(text), t_(text), buf_(buf), cap_(capacity) {}

  size_t Run(size_t& tokenLength) {
    Next();
    ParseUnion();
    if (sym_ != sEnd) Unexpected();
    tokenLength = n_;
    // Array-constant data follows the tokens, in the order of their tokens.
    Put(extra_.data(), extra_.size());
    return n_;
  }

 private:
  TEncodeFormula& o_;
  std::string whole_;
  std::string_view t_;
  size_t p_ = 0;
  uint8_t* buf_;
  size_t cap_;
  size_t n_ = 0;
  std::vector<uint8_t> extra_;

  Sym sym_ = sEnd;
  std::string symText_;  // identifier, number, string contents, sheet part ...
  std::string refText_;  // reference part of a sheet reference, item of a DDE link
  CellRef a_, b_;

  bool biff8() const { return o_.Version >= xvExcel97 || o_.Version <= xvExcelUnknown; }
  int maxRow() const { return biff8() ? 65535 : 16383; }

  [[noreturn]] void Fail(const std::string& m) const { throw EEncodeFormula(m); }
  std::string Q(const std::string& s) const { return "\"" + s + "\""; }
  [[noreturn]] void Unexpected() const {
    if (sym_ == sEnd) Fail("Missing operand in formula " + Q(whole_));
    Fail("Unexpected " + Q(std::string(Current())) + " in formula " + Q(whole_));
  }
  std::string_view Current() const { return t_.substr(symStart_, p_ - symStart_); }
  size_t symStart_ = 0;

  // ---- output ----
  void Put(const void* d, size_t len) {
    if (n_ + len > cap_) Fail("Formula buffer owerflow");
    if (len) std::memcpy(buf_ + n_, d, len);
    n_ += len;
  }
  void Put8(uint8_t v) { Put(&v, 1); }
  void Put16(uint16_t v) {
    uint8_t b[2];
    ::kw::xls::Put16(b, v);
    Put(b, 2);
  }
  void Zeros(size_t k) {
    for (size_t i = 0; i < k; ++i) Put8(0);
  }

  // ---- lexer ----
  void SkipBlanks() {
    while (p_ < t_.size() && uint8_t(t_[p_]) <= ' ') ++p_;
  }

  void Next() {
    SkipBlanks();
    symStart_ = p_;
    if (p_ >= t_.size()) {
      sym_ = sEnd;
      return;
    }
    char c = t_[p_];
    switch (c) {
      case '"': LexString(); return;
      case '&': ++p_; sym_ = sConcat; return;
      case '(': ++p_; sym_ = sOpen; return;
      case ')': ++p_; sym_ = sClose; return;
      case '*': ++p_; sym_ = sTimes; return;
      case '+': ++p_; sym_ = sPlus; return;
      case '-': ++p_; sym_ = sMinus; return;
      case '/': ++p_; sym_ = sDivide; return;
      case '^': ++p_; sym_ = sPower; return;
      case '=': ++p_; sym_ = sEQ; return;
      case '%': ++p_; sym_ = sPercent; return;
      case ',': ++p_; sym_ = sComma; return;
      case ';': ++p_; sym_ = sSemicolon; return;
      case '{': ++p_; sym_ = sLBrace; return;
      case '}': ++p_; sym_ = sRBrace; return;
      case '<':
        ++p_;
        if (p_ < t_.size() && t_[p_] == '>') { ++p_; sym_ = sNE; }
        else if (p_ < t_.size() && t_[p_] == '=') { ++p_; sym_ = sLE; }
        else sym_ = sLT;
        return;
      case '>':
        ++p_;
        if (p_ < t_.size() && t_[p_] == '=') { ++p_; sym_ = sGE; }
        else sym_ = sGT;
        return;
      case '\'': LexQuotedSheet(); return;
      case '#': LexError(); return;
      default: break;
    }
    if (IsDigit(c) && LexRows()) return;
    if (c == '$' || IsLetter(c) || c == '_') {
      LexIdentifier();
      return;
    }
    if (IsDigit(c) || c == '.') {
      LexNumber();
      return;
    }
    Fail("Invalid character " + Q(std::string(1, c)) + " in formula " + Q(whole_));
  }

  void LexString() {
    std::string s;
    ++p_;
    for (;;) {
      if (p_ >= t_.size()) Fail("Missing right quote");
      char c = t_[p_++];
      if (c == '"') {
        if (p_ < t_.size() && t_[p_] == '"') {  // "" stands for one quote
          s += '"';
          ++p_;
          continue;
        }
        break;
      }
      s += c;
    }
    symText_ = std::move(s);
    sym_ = sString;
  }

  void LexError() {
    size_t start = p_++;
    while (p_ < t_.size() && (t_[p_] == '!' || t_[p_] == '/' || t_[p_] == '?' || IsDigit(t_[p_]) ||
                              IsLetter(t_[p_])))
      ++p_;
    symText_ = std::string(t_.substr(start, p_ - start));
    sym_ = sError;
  }

  void LexNumber() {
    size_t start = p_;
    while (p_ < t_.size() && (IsDigit(t_[p_]) || t_[p_] == '.')) ++p_;
    if (p_ < t_.size() && (t_[p_] == 'E' || t_[p_] == 'e')) {
      size_t save = p_++;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ < t_.size() && IsDigit(t_[p_])) {
        while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
      } else {
        p_ = save;
      }
    }
    symText_ = std::string(t_.substr(start, p_ - start));
    sym_ = sNumber;
  }

  // A range of whole rows such as "1:3" (one starting with "$" is an identifier).
  bool LexRows() {
    size_t end = p_;
    while (end < t_.size() && IsDigit(t_[end])) ++end;
    if (end >= t_.size() || t_[end] != ':') return false;
    ++end;
    if (end < t_.size() && t_[end] == '$') ++end;
    size_t digits = end;
    while (end < t_.size() && IsDigit(t_[end])) ++end;
    if (end == digits || (end < t_.size() && (IsLetter(t_[end]) || t_[end] == '_' || t_[end] == '.'))) return false;
    std::string id(t_.substr(p_, end - p_));
    bool isArea;
    if (!ParseRef(id, a_, b_, isArea, maxRow())) return false;
    p_ = end;
    sym_ = sArea;
    symText_ = id;
    return true;
  }

  // The reference part after "!": must be a cell or an area.
  void LexSheetTail(const std::string& sheet) {
    size_t start = p_;
    while (p_ < t_.size() && IsRefChar(t_[p_])) ++p_;
    refText_ = std::string(t_.substr(start, p_ - start));
    bool isArea;
    if (!ParseRef(refText_, a_, b_, isArea, maxRow()))
      Fail("Invalid reference: " + Q(whole_));
    symText_ = sheet;
    sym_ = sSheetRef;
  }

  void LexQuotedSheet() {
    std::string s = "'";
    ++p_;
    for (;;) {
      if (p_ >= t_.size()) Fail("Missing right quote");
      char c = t_[p_++];
      s += c;
      if (c == '\'') {
        if (p_ < t_.size() && t_[p_] == '\'') {
          s += '\'';
          ++p_;
          continue;
        }
        break;
      }
    }
    if (p_ >= t_.size() || t_[p_] != '!')
      Fail("Invalid symbol " + Q(std::string(t_.substr(symStart_))) + " in formula " + Q(whole_));
    ++p_;
    LexSheetTail(s);
  }

  void LexIdentifier() {
    size_t start = p_;
    while (p_ < t_.size() && (IsIdentChar(t_[p_]) || t_[p_] == ' ')) ++p_;
    size_t end = p_;
    while (end > start && t_[end - 1] == ' ') --end;  // trailing blanks separate symbols
    p_ = end;
    std::string id(t_.substr(start, end - start));
    bool isArea;
    if (ParseRef(id, a_, b_, isArea, maxRow())) {
      sym_ = isArea ? sArea : sCell;
      symText_ = id;
      return;
    }
    SkipBlanks();
    if (p_ < t_.size()) {
      char c = t_[p_];
      if (c == '(') {
        ++p_;
        sym_ = sFunction;
        symText_ = id;
        return;
      }
      if (!std::strchr("!&)*+-/<=>^|,%;}", c))
        Fail("Invalid symbol " + Q(std::string(t_.substr(start))) + " in formula " + Q(whole_));
      if (c == '!') {
        ++p_;
        LexSheetTail(id);
        return;
      }
      if (c == '|') {
        ++p_;
        LexDDE(id);
        return;
      }
    }
    sym_ = sName;
    symText_ = id;
  }

  // application|topic!'item'
  void LexDDE(const std::string& app) {
    size_t bang = t_.find('!', p_);
    if (bang == std::string_view::npos) Fail("Invalid DDE reference informula");
    std::string topic(t_.substr(p_, bang - p_));
    p_ = bang + 1;
    if (p_ >= t_.size() || t_[p_] != '\'') Fail("Invalid DDE reference informula");
    size_t close = t_.find('\'', p_ + 1);
    if (close == std::string_view::npos) Fail("Invalid DDE reference informula");
    refText_ = std::string(t_.substr(p_ + 1, close - p_ - 1));
    p_ = close + 1;
    symText_ = app + '\x03' + topic;
    sym_ = sDDE;
  }

  // ---- grammar ----
  void ParseUnion() {
    ParseCompare();
    while (sym_ == sComma) {
      Next();
      ParseCompare();
      Put8(ptgUnion);
    }
  }

  void ParseCompare() {
    ParseConcat();
    for (;;) {
      uint8_t op;
      switch (sym_) {
        case sEQ: op = ptgEQ; break;
        case sNE: op = ptgNE; break;
        case sLT: op = ptgLT; break;
        case sGT: op = ptgGT; break;
        case sLE: op = ptgLE; break;
        case sGE: op = ptgGE; break;
        default: return;
      }
      Next();
      ParseConcat();
      Put8(op);
    }
  }

  void ParseConcat() {
    ParseAdd();
    while (sym_ == sConcat) {
      Next();
      ParseAdd();
      Put8(ptgConcat);
    }
  }

  void ParseAdd() {
    ParseMul();
    while (sym_ == sPlus || sym_ == sMinus) {
      uint8_t op = sym_ == sPlus ? ptgAdd : ptgSub;
      Next();
      ParseMul();
      Put8(op);
    }
  }

  void ParseMul() {
    ParsePower();
    while (sym_ == sTimes || sym_ == sDivide) {
      uint8_t op = sym_ == sTimes ? ptgMul : ptgDiv;
      Next();
      ParsePower();
      Put8(op);
    }
  }

  void ParsePower() {
    ParsePercent();
    while (sym_ == sPower) {
      Next();
      ParsePercent();
      Put8(ptgPower);
    }
  }

  void ParsePercent() {
    ParseUnary();
    while (sym_ == sPercent) {
      Next();
      Put8(ptgPercent);
    }
  }

  // Every level of nesting (parentheses, arguments, signs) passes here.
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  };
  int depth_ = 0;

  void ParseUnary() {
    Depth guard(depth_);
    if (depth_ > 200) Fail("Formula nested too deeply: " + Q(whole_));
    if (sym_ == sMinus || sym_ == sPlus) {
      uint8_t op = sym_ == sMinus ? ptgUminus : ptgUplus;
      Next();
      ParseUnary();
      Put8(op);
      return;
    }
    ParsePrimary();
  }

  void ParsePrimary() {
    switch (sym_) {
      case sOpen:
        Next();
        ParseUnion();
        if (sym_ != sClose) Fail("Right paranthese is missing " + Q(whole_));
        Put8(ptgParen);
        Next();
        return;
      case sFunction:
        ParseCall();
        return;
      case sName:
        EmitName();
        Next();
        return;
      case sNumber:
        EmitNumber();
        Next();
        return;
      case sError:
        EmitError(symText_);
        Next();
        return;
      case sString:
        EmitString(symText_);
        Next();
        return;
      case sCell:
        Put8(ptgRef + ptgClassValue);
        EmitCell(a_);
        Next();
        return;
      case sArea:
        Put8(ptgArea);
        EmitArea(a_, b_);
        Next();
        return;
      case sSheetRef:
        EmitSheetRef();
        Next();
        return;
      case sDDE:
        EmitDDE();
        Next();
        return;
      case sLBrace:
        ParseArray();
        return;
      default:
        Unexpected();
    }
  }

  void ParseCall() {
    std::string name = symText_;
    std::string upper = UpperAscii(name);
    int index = FindExcelFunction(upper);
    int external = -1;
    if (index < 0) {
      if (o_.Version < xvExcel40 && o_.Version > xvExcelUnknown)
        Fail("Unknown function in formula: " + Q(upper));
      if (o_.FunctionService) external = o_.FunctionService(name);
      if (external < 0) Fail("Unknown function in formula: " + Q(upper));
      if (biff8()) {
        Put8(ptgName);
        Put16(uint16_t(external));
        Zeros(2);
      } else {
        Put8(ptgNameX);
        Put16(1);
        Zeros(8);
        Put16(uint16_t(external));
        Zeros(12);
      }
    }
    Next();
    int count = 0;
    if (sym_ == sClose) {
      Next();
    } else {
      for (;;) {
        if (sym_ == sComma || sym_ == sClose) Put8(ptgMissArg);
        else ParseCompare();
        if (++count > 255) Fail("Too many arguments in formula " + Q(whole_));
        if (sym_ == sComma) {
          Next();
          continue;
        }
        if (sym_ != sClose) Fail("Right paranthese is missing " + Q(whole_));
        Next();
        break;
      }
    }
    if (index < 0) {
      if (count + 1 > 127) Fail("Too many arguments in formula " + Q(whole_));
      Put8(ptgFuncVar + ptgClassValue);
      Put8(uint8_t(count + 1));
      Put16(ExcelFunctionByName);
      return;
    }
    const TExcelFunction& f = TExcelFunctions[size_t(index)];
    if (count < f.MinArgs) Fail("To few arguments to function:  " + Q(f.Name));
    if (count > f.MaxArgs) Fail("To many arguments to function:  " + Q(f.Name));
    if (f.MinArgs == f.MaxArgs) {
      Put8(ptgFunc + ptgClassValue);
      Put16(uint16_t(index));
    } else {
      Put8(ptgFuncVar + ptgClassValue);
      Put8(uint8_t(count));
      Put16(uint16_t(index));
    }
  }

  void EmitName() {
    std::string u = UpperAscii(symText_);
    if (u == UpperAscii(o_.TrueWord) || u == UpperAscii(o_.FalseWord)) {
      Put8(ptgBool);
      Put8(u == UpperAscii(o_.TrueWord) ? 1 : 0);
      return;
    }
    int index = o_.NameService ? o_.NameService(symText_) : -1;
    if (index < 0) Fail("Unknown Name " + Q(symText_) + " in function " + Q(whole_));
    Put8(ptgName + ptgClassValue);
    Put16(uint16_t(index + 1));
    Zeros(biff8() ? 2 : 12);
  }

  double NumberValue() const {
    double v = 0;
    const char* b = symText_.data();
    const char* e = b + symText_.size();
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v))
      Fail("Invalid number " + Q(symText_) + " in function " + Q(whole_));
    return v;
  }

  void EmitNumber() {
    double v = NumberValue();
    if (v >= 0 && v <= 32767 && v == std::floor(v)) {
      Put8(ptgInt);
      Put16(uint16_t(v));
    } else {
      Put8(ptgNum);
      uint8_t b[8];
      ::kw::xls::PutF64(b, v);
      Put(b, 8);
    }
  }

  static int ErrorCode(const std::string& s) {
    static const struct { const char* text; int code; } kErrors[] = {
        {"#NULL!", 0x00}, {"#DIV/0!", 0x07}, {"#VALUE!", 0x0F}, {"#REF!", 0x17},
        {"#NAME?", 0x1D}, {"#NUM!", 0x24},   {"#N/A", 0x2A}};
    for (const auto& e : kErrors)
      if (s == e.text) return e.code;
    return -1;
  }

  void EmitError(const std::string& s) {
    int code = ErrorCode(s);
    if (code < 0) Fail("Unknown error value " + Q(s) + " in formula " + Q(whole_));
    Put8(ptgErr);
    Put8(uint8_t(code));
  }

  // A string as the file holds it: BIFF8 8-bit when every character fits, else UTF-16; earlier
  // versions in the code page. At most 255 characters.
  struct Chars {
    std::string bytes;
    size_t count = 0;
    bool wide = false;
  };
  Chars StringChars(const std::string& s) const {
    Chars c;
    if (biff8()) {
      std::string latin1;
      if (Utf8ToLatin1(s, latin1)) {
        c.bytes = latin1;
        c.count = latin1.size();
      } else {
        std::u16string w = Utf8ToUtf16(s);
        c.bytes = Utf16ToLEBytes(w);
        c.count = w.size();
        c.wide = true;
      }
    } else {
      if (!Utf8ToCodepage(s, o_.Codepage, c.bytes))
        Fail("String not representable in the workbook's code page in formula " + Q(whole_));
      c.count = c.bytes.size();
    }
    return c;
  }

  void EmitString(const std::string& s) {
    Chars c = StringChars(s);
    if (c.count > 255) Fail("String longer than 255 characters in formula " + Q(whole_));
    Put8(ptgStr);
    Put8(uint8_t(c.count));
    if (biff8()) Put8(c.wide ? 1 : 0);
    Put(c.bytes.data(), c.bytes.size());
  }

  void CheckRow(const CellRef& r) const {
    if (!biff8() && r.row > 16383)
      Fail("Row beyond 16384 in formula " + Q(whole_));
  }

  void EmitCell(const CellRef& r) {
    CheckRow(r);
    uint16_t flags = uint16_t((r.absCol ? 0 : 0x4000) | (r.absRow ? 0 : 0x8000));
    if (biff8()) {
      Put16(uint16_t(r.row));
      Put16(uint16_t(r.col | flags));
    } else {
      Put16(uint16_t(r.row | flags));
      Put8(uint8_t(r.col));
    }
  }

  void EmitArea(const CellRef& a, const CellRef& b) {
    CheckRow(a);
    CheckRow(b);
    uint16_t fa = uint16_t((a.absCol ? 0 : 0x4000) | (a.absRow ? 0 : 0x8000));
    uint16_t fb = uint16_t((b.absCol ? 0 : 0x4000) | (b.absRow ? 0 : 0x8000));
    if (biff8()) {
      Put16(uint16_t(a.row));
      Put16(uint16_t(b.row));
      Put16(uint16_t(a.col | fa));
      Put16(uint16_t(b.col | fb));
    } else {
      Put16(uint16_t(a.row | fa));
      Put16(uint16_t(b.row | fb));
      Put8(uint8_t(a.col));
      Put8(uint8_t(b.col));
    }
  }

  void EmitSheetRef() {
    bool isArea;
    if (!ParseRef(refText_, a_, b_, isArea, maxRow()))
      Fail("Invalid Reference " + Q(symText_ + "!" + refText_) + " in formula " + Q(whole_));
    TSheetRef s;
    if (o_.SheetService) s = o_.SheetService(symText_);
    if (s.ExternSheet < 0) Fail("Unknown Sheet " + Q(symText_) + " in formula " + Q(whole_));
    Put8(isArea ? ptgArea3d : ptgRef3d);
    if (biff8()) {
      Put16(uint16_t(s.ExternSheet));
    } else {
      // This workbook's sheets: the sheet indexes stand in the token.
      Put16(0xFFFF);
      Zeros(8);
      Put16(uint16_t(s.FirstSheet));
      Put16(uint16_t(s.LastSheet));
    }
    if (isArea) EmitArea(a_, b_);
    else EmitCell(a_);
  }

  void EmitDDE() {
    // Links live in SUPBOOK and EXTERNNAME records, which BIFF5 files do not have.
    if (!biff8()) Fail("DDE links need an Excel 97 workbook in formula " + Q(whole_));
    if (!o_.DDEService) Fail("Invalid DDE reference informula");
    TDDERef r = o_.DDEService(symText_, refText_);
    if (r.NameIndex < 0 || r.ExternSheet < 0) Fail("Invalid DDE reference informula");
    Put8(ptgNameX + ptgClassValue);
    Put16(uint16_t(r.ExternSheet));
    Put16(uint16_t(r.NameIndex));
    Zeros(2);
  }

  // {1,2;"a",TRUE}: columns separated by ",", rows by ";", every row as long as the first.
  void ParseArray() {
    std::vector<uint8_t> data;
    size_t cols = 0, rows = 0, inRow = 0;
    Next();
    for (;;) {
      bool neg = false;
      if (sym_ == sMinus || sym_ == sPlus) {
        neg = sym_ == sMinus;
        Next();
        if (sym_ != sNumber) Unexpected();
      }
      switch (sym_) {
        case sNumber: {
          double v = NumberValue();
          if (neg) v = -v;
          data.push_back(0x01);
          AppendF64(data, v);
          break;
        }
        case sString: {
          Chars c = StringChars(symText_);
          if (biff8()) {
            if (c.count > 65535) Fail("String too long in formula " + Q(whole_));
            data.push_back(0x02);
            Append16(data, unsigned(c.count));
            data.push_back(c.wide ? 1 : 0);
          } else {
            if (c.count > 255) Fail("String longer than 255 characters in formula " + Q(whole_));
            data.push_back(0x02);
            data.push_back(uint8_t(c.count));
          }
          data.insert(data.end(), c.bytes.begin(), c.bytes.end());
          break;
        }
        case sName: {
          std::string u = UpperAscii(symText_);
          if (u != UpperAscii(o_.TrueWord) && u != UpperAscii(o_.FalseWord)) Unexpected();
          data.push_back(0x04);
          data.push_back(u == UpperAscii(o_.TrueWord) ? 1 : 0);
          data.insert(data.end(), 7, 0);
          break;
        }
        case sError: {
          int code = ErrorCode(symText_);
          if (code < 0) Fail("Unknown error value " + Q(symText_) + " in formula " + Q(whole_));
          data.push_back(0x10);
          data.push_back(uint8_t(code));
          data.insert(data.end(), 7, 0);
          break;
        }
        default:
          Unexpected();
      }
      ++inRow;
      Next();
      if (sym_ == sComma) {
        Next();
        continue;
      }
      if (sym_ == sSemicolon || sym_ == sRBrace) {
        if (rows == 0) cols = inRow;
        else if (inRow != cols) Fail("Array rows of different lengths in formula " + Q(whole_));
        ++rows;
        inRow = 0;
        if (sym_ == sRBrace) break;
        Next();
        continue;
      }
      Fail("Unexpected " + Q(std::string(Current())) + " in formula " + Q(whole_));
    }
    if (cols > 256 || rows > 65536) Fail("Array constant too large in formula " + Q(whole_));
    Put8(ptgArray + ptgClassArray);
    Zeros(7);
    // BIFF8 stores columns - 1 and rows - 1; BIFF5 the counts (256 columns as 0).
    size_t c = biff8() ? cols - 1 : cols, r = biff8() ? rows - 1 : rows;
    if (!biff8() && rows > 65535) Fail("Array constant too large in formula " + Q(whole_));
    extra_.push_back(uint8_t(c));
    Append16(extra_, unsigned(r));
    extra_.insert(extra_.end(), data.begin(), data.end());
    Next();
  }
};

}  // namespace

int TEncodeFormula::Encode(std::string_view text, uint8_t* buffer, int capacity) {
  Parser p(*this, text, buffer, size_t(std::max(0, capacity)));
  size_t tokens = 0;
  size_t n = p.Run(tokens);
  tokenLength_ = int(tokens);
  return int(n);
}

std::vector<uint8_t> TEncodeFormula::Encode(std::string_view text, size_t capacity) {
  std::vector<uint8_t> buf(capacity);
  int n = Encode(text, buf.data(), int(capacity));
  buf.resize(size_t(n));
  return buf;
}

}  // namespace kw::xls
