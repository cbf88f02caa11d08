/*
 * Turns the token bytes of BIFF formulas, stored with operands before their operator, into formula
 * text, and rewrites the cell references inside such tokens in place. Decoding moves one cursor
 * over the tokens and a second one over the data behind them, while a stack of text operands grows
 * and shrinks; the operand on top at the end is the formula. The two rewriting functions keep no
 * stack: they step from token to token by a shared size table and change bytes without changing
 * any length. They throw on an identifier without a known size, whereas the decoder puts a message
 * in the text and stops.
 */
#include "DecodeFormula.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "FormulaTokens.h"
#include "RecordBytes.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

// The identifier appears as two hex digits, so 0x1A gives "Unknown ptg[1A]"; the suffix tells the
// throwing callers apart. snprintf cuts the message at the buffer size instead of running over it.
std::string PtgMessage(uint8_t id, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Unknown ptg[%.2X]%s", id, suffix);
  return buf;
}

// Precedence of a decoded operand: an operator's operand of lower precedence gets parentheses.
enum Prec : int {
  // The union operator is also the comma, so it ranks lowest: asking for precUnion + 1 puts a bare
  // union in parentheses and leaves all other operands alone.
  precUnion = 0,
  precCompare = 1,
  precConcat = 2,
  precAdd = 3,
  precMul = 4,
  precPower = 5,
  precPercent = 6,
  // A sign binds tighter than a power here. Negating 2^2 gives "-(2^2)", while -2 raised to 2
  // gives "-2^2" without parentheses.
  precUnary = 7,
  precIsect = 8,
  precRange = 9,
  precAtom = 10,
};

// A finished piece of formula text with the precedence of its outermost operator. Plain values,
// references and calls keep precAtom and so are not wrapped by an operator.
struct Operand {
  std::string text;
  int prec = precAtom;
};

// Parentheses appear when the operand binds more loosely than `need`; equal precedence passes
// bare, so callers ask for one more where equal precedence must be wrapped.
std::string Wrap(const Operand& o, int need) {
  return o.prec < need ? "(" + o.text + ")" : o.text;
}

// The reference parts of one cell address as stored in a token.
struct CellPart {
  int row = 0, col = 0;
  bool rowRel = false, colRel = false;
};

// BIFF8: row 16-bit, column word (bits 0-13 column, bit 14 column relative, bit 15 row relative).
CellPart Cell8(uint16_t row, uint16_t colWord) {
  // The column keeps its 14 stored bits here. Resolve or Absolute cuts it to the 256 columns of
  // the sheet before it becomes text.
  return CellPart{row, colWord & 0x3FFF, (colWord & 0x8000) != 0, (colWord & 0x4000) != 0};
}
// BIFF2-5: row word (bits 0-13 row, the same two flags), column byte.
CellPart Cell5(uint16_t rowWord, uint8_t col) {
  return CellPart{rowWord & 0x3FFF, col, (rowWord & 0x8000) != 0, (rowWord & 0x4000) != 0};
}

// Resolves the relative parts of a shared-formula reference against the base cell. Offsets are
// kept modulo the sheet size, as the fields are too narrow to hold every distance otherwise.
CellPart Resolve(CellPart c, bool biff8, int baseRow, int baseCol) {
  // The stored field is a signed offset when its relative flag is set. A BIFF8 row field of 0xFFFF
  // is -1, so base row 10 gives row 9, and base row 0 wraps to 65535.
  if (c.rowRel) {
    if (biff8)
      c.row = (baseRow + int16_t(uint16_t(c.row))) & 0xFFFF;
    else {
      int off = c.row & 0x3FFF;
      // Sign extension of a 14-bit offset: 0x3FFF has bit 13 set and becomes 0x3FFF - 0x4000 = -1.
      // The mask on the next line then wraps the sum within 16384 rows.
      if (off & 0x2000) off -= 0x4000;
      c.row = (baseRow + off) & 0x3FFF;
    }
  }
  // Column offsets are signed 8-bit in both layouts: a field of 0xFE is -2, so base column 1 wraps
  // to column 255. An absolute column is just cut to 8 bits.
  if (c.colRel) c.col = (baseCol + int8_t(uint8_t(c.col))) & 0xFF;
  else c.col &= 0xFF;
  return c;
}

// The tokens flag relative parts while the last two arguments are passed as the opposite, hence
// the negations. Column and row are zero-based as stored.
std::string CellText(const CellPart& c) { return CellRefText(c.col, c.row, !c.colRel, !c.rowRel); }

// One decoding run over a token array. It keeps the data pointer and a reference to the name
// service without copying them, so both must outlive the object. After an operand is pushed or
// combined, the stack holds complete text, and no tree of the formula is built.
class Decoder {
 public:
  Decoder(TExcelVersion v, const uint8_t* data, int tokenLength, size_t totalSize,
          const TNameTextService& names, int baseRow, int baseCol, uint16_t codepage)
      : v_(v), biff8_(v >= xvExcel97 || v <= xvExcelUnknown), d_(data),
        end_(size_t(std::max(0, tokenLength))), total_(totalSize), names_(names),
        baseRow_(baseRow), baseCol_(baseCol), codepage_(codepage) {
    // A token length larger than the buffer is cut down, so that the bounds checks against end_
    // also hold for the buffer itself.
    if (end_ > total_) end_ = total_;
    // The data of array constants and ptgMemArea tokens starts right behind the last token.
    extra_ = end_;
  }

  // Stops at the end of the tokens or when Step returns false. Operands left below the top are
  // dropped, and tokens that push nothing, such as a lone ptgExp, give "[ERROR]".
  std::string Run() {
    while (pos_ < end_) {
      if (!Step()) break;
    }
    if (stack_.empty()) return "[ERROR]";
    return stack_.back().text;
  }

 private:
  TExcelVersion v_;
  bool biff8_;
  const uint8_t* d_;
  size_t end_, total_;
  const TNameTextService& names_;
  int baseRow_, baseCol_;
  uint16_t codepage_;
  size_t pos_ = 0;
  size_t extra_;  // next array-constant or cached-area block after the tokens
  std::vector<Operand> stack_;
  bool externMark_ = false;

  bool biff5() const { return v_ == xvExcel50; }
  bool biff4() const { return v_ == xvExcel40; }
  bool biff23() const { return v_ == xvExcel21 || v_ == xvExcel30; }

  // `n` counts from the identifier byte at pos_, so it is the full token size. It has to run
  // before the payload is read and before pos_ moves.
  void Need(size_t n) const {
    if (pos_ + n > end_) throw EFormulaError("Formula tokens cut short");
  }
  void NeedExtra(size_t n) const {
    if (extra_ + n > total_) throw EFormulaError("Array constant cut short");
  }

  // Without a name service the text is "#NAME?" and decoding goes on. Callers pass -1 for an index
  // that does not apply to the kind asked for.
  std::string Service(int kind, int index, int nameIndex) const {
    if (!names_) return "#NAME?";
    return names_(kind, index, nameIndex);
  }

  void Push(std::string t, int prec = precAtom) { stack_.push_back(Operand{std::move(t), prec}); }

  // Pops the right operand first, as it was pushed last, then the left one, and pushes the joined
  // text. With fewer than two operands it pushes a marker and leaves the stack otherwise as it
  // was.
  void Binary(const char* op, int prec, bool rightAssocSafe = false) {
    if (stack_.size() < 2) {
      Push("<Val missing>");
      return;
    }
    Operand r = std::move(stack_.back());
    stack_.pop_back();
    Operand l = std::move(stack_.back());
    stack_.pop_back();
    // The right side needs one level more, because operators group from the left. For 1, 2, 3, -,
    // - the right operand "2-3" has precAdd and is wrapped, giving "1-(2-3)"; unwrapped it would
    // read as (1-2)-3. Unions can be regrouped freely and skip this.
    int rightNeed = rightAssocSafe ? prec : prec + 1;
    Push(Wrap(l, prec) + op + Wrap(r, rightNeed), prec);
  }

  std::string String8(size_t count, const uint8_t* p) const {
    std::string raw(reinterpret_cast<const char*>(p), count);
    return biff8_ ? Latin1ToUtf8(raw) : CodepageToUtf8(raw, codepage_);
  }

  // Quotes inside the text are doubled, as formula syntax wants: a"b becomes "a""b".
  static std::string Quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      out += c;
      if (c == '"') out += '"';
    }
    return out + "\"";
  }

  // Joins the top `count` operands from the deepest up, which is their written order, and removes
  // them. A missing argument is an empty operand, so it leaves nothing between two commas. A count
  // of zero gives an empty string.
  std::string Args(size_t count) {
    if (stack_.size() < count) throw EFormulaError("Formula function lacks arguments");
    std::string s;
    for (size_t i = stack_.size() - count; i < stack_.size(); ++i) {
      if (i > stack_.size() - count) s += ',';
      // A union inside an argument list needs its parentheses back.
      s += Wrap(stack_[i], precUnion + 1);
    }
    stack_.resize(stack_.size() - count);
    return s;
  }

  // `count` is the number of operands on the stack that belong to the call. For a function outside
  // the table, or one named by its argument, that count includes the operand holding the name.
  void Call(int index, size_t count) {
    const TExcelFunction* f = index >= 0 && index < ExcelFunctionCount ? &TExcelFunctions[size_t(index)] : nullptr;
    std::string name;
    if (!f || IsNamedByArgument(*f)) {
      if (count == 0 || stack_.size() < count) throw EFormulaError("Formula function lacks arguments");
      // The name is the deepest of the operands. With "Foo", "1", "2" and a count of 3 it is taken
      // out first, and the remaining two become the arguments of "Foo(1,2)".
      name = stack_[stack_.size() - count].text;
      stack_.erase(stack_.end() - long(count));
      std::string args = Args(count - 1);
      Push(name + "(" + args + ")");
      return;
    }
    std::string args = Args(count);
    Push(std::string(f->Name) + "(" + args + ")");
  }

  // Builds {a,b;c,d} from the data behind the tokens, row by row, with commas between columns and
  // semicolons between rows. It leaves extra_ behind the last element, where the data of the next
  // token that has any begins.
  std::string ArrayText() {
    NeedExtra(3);
    // BIFF8 stores columns - 1 and rows - 1; earlier versions the counts (0 columns = 256).
    size_t cols = size_t(d_[extra_]) + (biff8_ ? 1 : 0);
    size_t rows = size_t(Get16(d_ + extra_ + 1)) + (biff8_ ? 1 : 0);
    if (cols == 0) cols = 256;
    if (rows == 0) throw EFormulaError("Array constant without rows");
    extra_ += 3;
    std::string s = "{";
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < cols; ++c) {
        NeedExtra(1);
        uint8_t type = d_[extra_];
        std::string item;
        switch (type) {
          // An empty element still takes 9 bytes, the type and 8 more, like numbers, booleans and
          // errors. It must be stepped over although it adds no text.
          case 0x00:
            NeedExtra(9);
            extra_ += 9;
            break;
          case 0x01: {
            NeedExtra(9);
            item = FormulaNumberText(GetF64(d_ + extra_ + 1));
            extra_ += 9;
            break;
          }
          case 0x02: {
            if (biff8_) {
              NeedExtra(4);
              size_t n = Get16(d_ + extra_ + 1);
              // Bit 0 of the flag byte selects UTF-16LE, where `n` counts 16-bit units and the
              // text takes 2 * n bytes; otherwise one byte stands for one character.
              bool wide = d_[extra_ + 3] & 1;
              size_t bytes = wide ? 2 * n : n;
              NeedExtra(4 + bytes);
              item = Quoted(wide ? Utf16LEToUtf8(d_ + extra_ + 4, n) : String8(n, d_ + extra_ + 4));
              extra_ += 4 + bytes;
            } else {
              NeedExtra(2);
              size_t n = d_[extra_ + 1];
              NeedExtra(2 + n);
              item = Quoted(String8(n, d_ + extra_ + 2));
              extra_ += 2 + n;
            }
            break;
          }
          case 0x04:
            NeedExtra(9);
            item = d_[extra_ + 1] ? "TRUE" : "FALSE";
            extra_ += 9;
            break;
          case 0x10:
            NeedExtra(9);
            item = ErrorCodeToText(d_[extra_ + 1]);
            extra_ += 9;
            break;
          default:
            throw EFormulaError("Bad element ID#" + std::to_string(type) + " in array");
        }
        if (c > 0) s += ',';
        s += item;
      }
      if (r + 1 < rows) s += ';';
    }
    return s + "}";
  }

  // Skips the cached rectangles that a ptgMemArea keeps after the tokens.
  void SkipMemAreaData() {
    // Needed to keep extra_ in step: an array constant later in the formula has its data behind
    // these rectangles. Two BIFF8 rectangles take 2 + 2 * 8 = 18 bytes. Data that is too short
    // moves extra_ to the end instead of throwing, so a later array constant fails its own check.
    if (extra_ + 2 > total_) return;
    size_t n = Get16(d_ + extra_);
    size_t size = 2 + n * (biff8_ ? 8 : 6);
    extra_ = extra_ + size > total_ ? total_ : extra_ + size;
  }

  CellPart ReadCell(size_t at) const {
    return biff8_ ? Cell8(Get16(d_ + at), Get16(d_ + at + 2)) : Cell5(Get16(d_ + at), d_[at + 2]);
  }
  // Area: BIFF8 rows then column words; BIFF2-5 row words then column bytes.
  void ReadArea(size_t at, CellPart& a, CellPart& b) const {
    if (biff8_) {
      a = Cell8(Get16(d_ + at), Get16(d_ + at + 4));
      b = Cell8(Get16(d_ + at + 2), Get16(d_ + at + 6));
    } else {
      a = Cell5(Get16(d_ + at), d_[at + 4]);
      b = Cell5(Get16(d_ + at + 2), d_[at + 5]);
    }
  }
  // For references that hold a position, not an offset. The relative flags stay, as they still
  // decide about the dollar signs.
  CellPart Absolute(CellPart c) const {
    c.col &= 0xFF;
    return c;
  }

  // Book and sheet part of a 3-D reference, ending with "!".
  std::string SheetPart5(size_t at) const {
    // The index is signed: a negative one adds no external part, and the sheet names stand alone.
    // Equal first and last sheets give one name, different ones "first:last", and 0xFFFF in either
    // gives "[DELETED]".
    int16_t ixals = int16_t(Get16(d_ + at));
    uint16_t first = Get16(d_ + at + 10), last = Get16(d_ + at + 12);
    std::string s;
    if (ixals >= 0) s = Service(ntExternSheet, ixals, -1);
    if (first == 0xFFFF || last == 0xFFFF) s += "[DELETED]";
    else if (first == last) s += Service(ntSheetName, first, -1);
    else s += Service(ntSheetName, first, -1) + ":" + Service(ntSheetName, last, -1);
    return s + "!";
  }

  // Handles one token; false ends the run. Tokens with a payload check it, advance pos_ by their
  // own size and return. One-byte tokens break out of the switch and share the single step at the
  // end, so a new case must pick one of the two ways.
  bool Step() {
    uint8_t id = d_[pos_];
    uint8_t base = PtgBase(id);
    switch (base) {
      case 0x00:
        return false;
      case ptgExp:
        Need(5);
        pos_ += 5;
        return true;
      case ptgAdd: Binary("+", precAdd); break;
      case ptgSub: Binary("-", precAdd); break;
      case ptgMul: Binary("*", precMul); break;
      case ptgDiv: Binary("/", precMul); break;
      case ptgPower: Binary("^", precPower); break;
      case ptgConcat: Binary("&", precConcat); break;
      case ptgLT: Binary("<", precCompare); break;
      case ptgLE: Binary("<=", precCompare); break;
      case ptgEQ: Binary("=", precCompare); break;
      case ptgGE: Binary(">=", precCompare); break;
      case ptgGT: Binary(">", precCompare); break;
      case ptgNE: Binary("<>", precCompare); break;
      case ptgIsect: Binary(" ", precIsect); break;
      case ptgUnion: Binary(",", precUnion, true); break;
      case ptgRange: Binary(":", precRange); break;
      case ptgUplus:
      case ptgUminus:
        if (stack_.empty()) Push("<Val missing>");
        else {
          Operand o = std::move(stack_.back());
          stack_.pop_back();
          Push((base == ptgUminus ? "-" : "+") + Wrap(o, precUnary), precUnary);
        }
        break;
      case ptgPercent:
        if (stack_.empty()) Push("<Val missing>");
        else {
          Operand o = std::move(stack_.back());
          stack_.pop_back();
          Push(Wrap(o, precPercent) + "%", precPercent);
        }
        break;
      case ptgParen:
        if (stack_.empty()) throw EFormulaError("Formula parenthesis without operand");
        // Parentheses are stored as a token of their own. Marking the result as an atom keeps Wrap
        // from adding a second pair around it.
        stack_.back().text = "(" + stack_.back().text + ")";
        stack_.back().prec = precAtom;
        break;
      case ptgMissArg:
        // An empty operand holds the place of the omitted argument, so that argument counts still
        // match the stack.
        Push("");
        break;
      case ptgStr: {
        if (biff8_) {
          Need(3);
          size_t n = d_[pos_ + 1];
          bool wide = d_[pos_ + 2] & 1;
          size_t bytes = wide ? 2 * n : n;
          Need(3 + bytes);
          Push(Quoted(wide ? Utf16LEToUtf8(d_ + pos_ + 3, n) : String8(n, d_ + pos_ + 3)));
          pos_ += 3 + bytes;
        } else {
          Need(2);
          size_t n = d_[pos_ + 1];
          Need(2 + n);
          Push(Quoted(String8(n, d_ + pos_ + 2)));
          pos_ += 2 + n;
        }
        return true;
      }
      case ptgAttr: {
        if (v_ == xvExcel21) {
          Need(3);
          uint8_t opt = d_[pos_ + 1];
          size_t size = 3;
          if (opt & attrChoose) size = 3 + size_t(d_[pos_ + 2] + 1) * 1;
          if (opt & attrSum) SumAttr();
          Need(size);
          pos_ += size;
          return true;
        }
        Need(4);
        uint8_t opt = d_[pos_ + 1];
        size_t size = 4;
        // The word holds the number of choices, and one more jump offset than that follows. Three
        // choices take 4 + 2 * 4 = 12 bytes. The jumps do not affect the text and are skipped.
        if (opt & attrChoose) size = 4 + 2 * (size_t(Get16(d_ + pos_ + 2)) + 1);
        if (opt & attrSum) SumAttr();
        Need(size);
        pos_ += size;
        return true;
      }
      case ptgSheet:
        Need(11);
        externMark_ = true;
        pos_ += 11;
        return true;
      case ptgEndSheet:
        Need(5);
        externMark_ = false;
        pos_ += 5;
        return true;
      case ptgErr:
        Need(2);
        Push(ErrorCodeToText(d_[pos_ + 1]));
        pos_ += 2;
        return true;
      case ptgBool:
        Need(2);
        Push(d_[pos_ + 1] ? "TRUE" : "FALSE");
        pos_ += 2;
        return true;
      case ptgInt:
        Need(3);
        Push(std::to_string(Get16(d_ + pos_ + 1)));
        pos_ += 3;
        return true;
      case ptgNum: {
        Need(9);
        Push(FormulaNumberText(GetF64(d_ + pos_ + 1)));
        pos_ += 9;
        return true;
      }
      case ptgArray:
        Need(8);
        // The token's remaining 7 bytes are not used for the text; the values come from the data
        // at extra_.
        Push(ArrayText());
        pos_ += 8;
        return true;
      case ptgFunc: {
        int index;
        if (biff23()) {
          Need(2);
          index = d_[pos_ + 1];
          pos_ += 2;
        } else {
          Need(3);
          index = Get16(d_ + pos_ + 1);
          pos_ += 3;
        }
        // This token carries no argument count; it comes from the function table. For an index
        // beyond the table one argument is assumed, and index 999 with operand A1 gives
        // "?<999>?(A1)".
        if (index >= ExcelFunctionCount) {
          std::string arg = Args(1);
          Push("?<" + std::to_string(index) + ">?(" + arg + ")");
        } else {
          Call(index, TExcelFunctions[size_t(index)].MinArgs);
        }
        return true;
      }
      case ptgFuncVar: {
        size_t count;
        int index;
        if (biff23()) {
          Need(3);
          count = d_[pos_ + 1] & 0x7F;
          index = d_[pos_ + 2];
          pos_ += 3;
        } else {
          Need(4);
          // The top bit is a flag and not part of the count.
          count = d_[pos_ + 1] & 0x7F;
          index = biff4() ? (Get16(d_ + pos_ + 2) & 0xFF) : Get16(d_ + pos_ + 2);
          pos_ += 4;
        }
        Call(index, count);
        return true;
      }
      case ptgName:
        if (biff8_) {
          Need(5);
          Push(Service(ntDefinedName, -1, Get16(d_ + pos_ + 1)));
          pos_ += 5;
        } else if (biff5()) {
          Need(15);
          Push(Service(ntDefinedName, -1, Get16(d_ + pos_ + 1)));
          pos_ += 15;
        } else {
          Need(11);
          // These versions give a placeholder instead of a looked-up name. The mark set by
          // ptgSheet and cleared by ptgEndSheet selects which one.
          Push(externMark_ ? "[EXTERNNAME]" : "[NAME]");
          pos_ += 11;
        }
        return true;
      case ptgRef:
      case ptgRefErr:
      case ptgRefN: {
        size_t size = biff8_ ? 5 : 4;
        Need(size);
        CellPart c = ReadCell(pos_ + 1);
        // The error form has the same size as the plain token, so its address bytes are stepped
        // over though they are not shown.
        if (base == ptgRefErr) Push("#REF!");
        else if (base == ptgRefN) Push(CellText(Resolve(c, biff8_, baseRow_, baseCol_)));
        else Push(CellText(Absolute(c)));
        pos_ += size;
        return true;
      }
      case ptgArea:
      case ptgAreaErr:
      case ptgAreaN: {
        size_t size = biff8_ ? 9 : 7;
        Need(size);
        CellPart a, b;
        ReadArea(pos_ + 1, a, b);
        if (base == ptgAreaErr) Push("#REF!");
        else if (base == ptgAreaN)
          Push(CellText(Resolve(a, biff8_, baseRow_, baseCol_)) + ":" +
               CellText(Resolve(b, biff8_, baseRow_, baseCol_)));
        else Push(CellText(Absolute(a)) + ":" + CellText(Absolute(b)));
        pos_ += size;
        return true;
      }
      case ptgMemArea:
      case ptgMemErr:
      case ptgMemNoMem:
        // The sub-expression that follows is decoded in line.
        Need(7);
        // Of these three tokens, ptgMemArea is the one with data behind the formula; moving extra_
        // for the others would misplace later array constants.
        if (base == ptgMemArea) SkipMemAreaData();
        pos_ += 7;
        return true;
      case ptgMemFunc:
      case ptgMemAreaN:
      case ptgMemNoMemN:
        Need(3);
        pos_ += 3;
        return true;
      case ptgNameX:
        if (biff8_) {
          Need(7);
          Push(Service(ntExternSheet, Get16(d_ + pos_ + 1), Get16(d_ + pos_ + 3)));
          pos_ += 7;
        } else {
          Need(25);
          Push(Service(ntBIFF5Extern, int16_t(Get16(d_ + pos_ + 1)), Get16(d_ + pos_ + 11)));
          pos_ += 25;
        }
        return true;
      case ptgRef3d:
      case ptgRefErr3d: {
        size_t size = biff8_ ? 7 : 18;
        Need(size);
        std::string sheet;
        CellPart c;
        if (biff8_) {
          sheet = Service(ntExternSheet, Get16(d_ + pos_ + 1), -1);
          c = ReadCell(pos_ + 3);
        } else {
          sheet = SheetPart5(pos_ + 1);
          // The address follows the identifier and the 14-byte book and sheet part, hence offset
          // 15; 3 address bytes complete the 18.
          c = ReadCell(pos_ + 15);
        }
        Push(sheet + (base == ptgRefErr3d ? std::string("#REF!") : CellText(Absolute(c))));
        pos_ += size;
        return true;
      }
      case ptgArea3d:
      case ptgAreaErr3d: {
        size_t size = biff8_ ? 11 : 21;
        Need(size);
        std::string sheet;
        CellPart a, b;
        if (biff8_) {
          sheet = Service(ntExternSheet, Get16(d_ + pos_ + 1), -1);
          ReadArea(pos_ + 3, a, b);
        } else {
          sheet = SheetPart5(pos_ + 1);
          ReadArea(pos_ + 15, a, b);
        }
        Push(sheet + (base == ptgAreaErr3d ? std::string("#REF!")
                                           : CellText(Absolute(a)) + ":" + CellText(Absolute(b))));
        pos_ += size;
        return true;
      }
      default:
        // The size of an unknown token cannot be told, so decoding cannot find the next one. The
        // message is on top of the stack and becomes the whole result.
        Push(PtgMessage(id, ""));
        return false;
    }
    pos_ += 1;
    return true;
  }

  // The sum of a single argument is stored as an attribute and not as a function call. It wraps
  // the top operand in place, and a union keeps its own parentheses: "SUM((A1,B1))".
  void SumAttr() {
    if (stack_.empty()) throw EFormulaError("Formula sum without operand");
    stack_.back().text = "SUM(" + Wrap(stack_.back(), precUnion + 1) + ")";
    stack_.back().prec = precAtom;
  }
};

// ---- walkers ---------------------------------------------------------------------------------

// Size of the token at `p` for the two walkers, or 0 for an identifier they do not know.
size_t WalkSize(bool biff8, const uint8_t* p, size_t left) {
  // Covers the bytes read here to work out a size. The returned size itself may exceed `left`, so
  // callers compare it with the end before touching the token. They also guarantee at least one
  // byte.
  auto need = [&](size_t n) {
    if (n > left) throw EFormulaError("Formula tokens cut short");
  };
  uint8_t base = PtgBase(p[0]);
  switch (base) {
    case ptgExp:
    case ptgTbl:
      return 5;
    case ptgStr:
      need(2);
      if (biff8) {
        need(3);
        return 3 + size_t(p[1]) * ((p[2] & 1) ? 2 : 1);
      }
      return 2 + size_t(p[1]);
    case ptgAttr:
      need(4);
      // The same length as in the decoder, counted differently: 4 bytes, one offset of 2, and 2
      // for each choice, so 6 + 2 * 3 = 12 for three choices.
      return p[1] == attrChoose ? 6 + 2 * size_t(Get16(p + 2)) : 4;
    case ptgErr:
    case ptgBool:
      return 2;
    case ptgInt:
      return 3;
    case ptgNum:
      return 9;
    case ptgArray:
      return 8;
    case ptgFunc:
      return 3;
    case ptgFuncVar:
      return 4;
    case ptgName:
      return biff8 ? 5 : 15;
    case ptgRef:
    case ptgRefErr:
    case ptgRefN:
      return biff8 ? 5 : 4;
    case ptgArea:
    case ptgAreaErr:
    case ptgAreaN:
      return biff8 ? 9 : 7;
    // The sub-expression of a ptgMem token follows in line and is walked as well.
    case ptgMemArea:
    case ptgMemErr:
    case ptgMemNoMem:
      return 7;
    case ptgMemFunc:
    case ptgMemAreaN:
    case ptgMemNoMemN:
      return 3;
    case ptgNameX:
      return biff8 ? 7 : 25;
    case ptgRef3d:
    case ptgRefErr3d:
      return biff8 ? 7 : 18;
    case ptgArea3d:
    case ptgAreaErr3d:
      return biff8 ? 11 : 21;
    case 0x38:
      return p[0] == 0x38 ? 0 : 3;
    default:
      if (base >= ptgAdd && base <= ptgMissArg) return 1;
      if (base == ptgSheet || base == ptgEndSheet) return 1;
      return 0;
  }
}

// Offsets of the cell addresses inside a reference token: returns the number of addresses (0 for
// tokens without one); for areas the two corners share their fields as stored.
struct RefLayout {
  bool isRef = false, isArea = false;
  size_t at = 0;  // offset of the address after the identifier
};

// In a 3-D token the address comes after the sheet part: 2 bytes in BIFF8, 14 in BIFF5, plus the
// identifier. Both flags stay false for a token without an address.
RefLayout LayoutOf(bool biff8, uint8_t base) {
  RefLayout l;
  switch (base) {
    case ptgRef: case ptgRefN: case ptgRefErr:
      l.isRef = true; l.at = 1; break;
    case ptgArea: case ptgAreaN: case ptgAreaErr:
      l.isArea = true; l.at = 1; break;
    case ptgRef3d: case ptgRefErr3d:
      l.isRef = true; l.at = biff8 ? 3 : 15; break;
    case ptgArea3d: case ptgAreaErr3d:
      l.isArea = true; l.at = biff8 ? 3 : 15; break;
    default: break;
  }
  return l;
}

// The row and column fields of one corner: pointers into the token.
struct Corner {
  uint8_t* row;  // BIFF8: 16-bit row; BIFF5: row word with flags
  uint8_t* col;  // BIFF8: column word with flags; BIFF5: column byte
};

// Gives pointers into the token, so writing through them changes the formula. Call it for
// reference or area layouts only, because a layout that is not a single reference is taken as an
// area. The rows of both area corners come before the columns.
void Corners(bool biff8, uint8_t* p, const RefLayout& l, Corner out[2], int& n) {
  uint8_t* a = p + l.at;
  if (l.isRef) {
    n = 1;
    out[0] = biff8 ? Corner{a, a + 2} : Corner{a, a + 2};
  } else {
    n = 2;
    if (biff8) {
      out[0] = Corner{a, a + 4};
      out[1] = Corner{a + 2, a + 6};
    } else {
      out[0] = Corner{a, a + 4};
      out[1] = Corner{a + 2, a + 5};
    }
  }
}

}  // namespace

// `totalSize` covers the tokens and the data behind them, counted from `tokens`. Null or empty
// tokens give "[ERROR]", while tokens cut short throw EFormulaError. The base cell matters for the
// offset forms ptgRefN and ptgAreaN.
std::string DecodeFormulaTokens(TExcelVersion version, const uint8_t* tokens, int tokenLength,
                                size_t totalSize, const TNameTextService& names, int baseRow,
                                int baseCol, uint16_t codepage) {
  if (!tokens || tokenLength <= 0) return "[ERROR]";
  Decoder d(version, tokens, tokenLength, totalSize, names, baseRow, baseCol, codepage);
  return d.Run();
}

// Replaces the offset tokens of a shared formula with ordinary references as seen from the cell at
// `row`, `col`. It writes into `tokens`, so pass a copy if the shared formula is needed for
// further cells. A throw leaves the tokens before the bad one already rewritten. Returns the
// number of bytes walked.
int ExpandSharedFormula(bool isBIFF8, uint8_t* tokens, int length, int row, int col) {
  size_t pos = 0, end = size_t(std::max(0, length));
  while (pos < end) {
    uint8_t* p = tokens + pos;
    size_t size = WalkSize(isBIFF8, p, end - pos);
    // A size of zero must end the walk, as the loop would otherwise stay on the same token.
    if (size == 0) throw EFormulaError(PtgMessage(p[0], " in Shared Formula"));
    if (pos + size > end) throw EFormulaError("Formula tokens cut short");
    uint8_t base = PtgBase(p[0]);
    if (base == ptgRefN || base == ptgAreaN) {
      // The offset forms lie at the same distance above both plain forms, so one subtraction
      // serves cells and areas and keeps the class bits: 0x4C becomes 0x44.
      p[0] = uint8_t(p[0] - (ptgRefN - ptgRef));
      RefLayout l = LayoutOf(isBIFF8, base);
      Corner cs[2];
      int n;
      Corners(isBIFF8, p, l, cs, n);
      for (int i = 0; i < n; ++i) {
        if (isBIFF8) {
          CellPart c = Resolve(Cell8(Get16(cs[i].row), Get16(cs[i].col)), true, row, col);
          Put16(cs[i].row, uint16_t(c.row));
          uint16_t w = Get16(cs[i].col);
          // The relative flags are kept, so the result still prints without dollar signs and can
          // still be moved. Resolve has cut the column to 8 bits, so it cannot run into the flags.
          Put16(cs[i].col, uint16_t((w & 0xC000) | c.col));
        } else {
          uint16_t w = Get16(cs[i].row);
          CellPart c = Resolve(Cell5(w, *cs[i].col), false, row, col);
          Put16(cs[i].row, uint16_t((w & 0xC000) | c.row));
          *cs[i].col = uint8_t(c.col);
        }
      }
    }
    pos += size;
  }
  return int(pos);
}

// Moves the relative parts of references by the given deltas, as when a formula is copied to
// another cell; absolute parts stay. With `keepRows` the rows are left alone and just the columns
// move. Returns the number of bytes walked, and sizes do not change.
int AdjustCell(bool isBIFF8, uint8_t* tokens, int length, bool keepRows, int rowDelta,
               int colDelta) {
  size_t pos = 0, end = size_t(std::max(0, length));
  const int maxRow = isBIFF8 ? 65535 : 16383;
  while (pos < end) {
    uint8_t* p = tokens + pos;
    size_t size = WalkSize(isBIFF8, p, end - pos);
    if (size == 0) throw EFormulaError(PtgMessage(p[0], " in AdjustCell"));
    if (pos + size > end) throw EFormulaError("Formula tokens cut short");
    uint8_t base = PtgBase(p[0]);
    if (base == ptgRef || base == ptgRefN || base == ptgArea || base == ptgAreaN ||
        base == ptgRef3d || base == ptgArea3d) {
      RefLayout l = LayoutOf(isBIFF8, base);
      Corner cs[2];
      int n;
      Corners(isBIFF8, p, l, cs, n);
      int rows[2], cols[2];
      // Both corners are worked out before anything is written, so an area with one corner off the
      // sheet becomes an error token as a whole and is not left half moved.
      bool fits = true;
      for (int i = 0; i < n; ++i) {
        CellPart c = isBIFF8 ? Cell8(Get16(cs[i].row), Get16(cs[i].col))
                             : Cell5(Get16(cs[i].row), *cs[i].col);
        rows[i] = c.row;
        cols[i] = c.col;
        // Offsets of shared-formula tokens are not positions: they travel with the formula.
        bool offsets = base == ptgRefN || base == ptgAreaN;
        if (c.rowRel && !keepRows && !offsets) rows[i] += rowDelta;
        if (c.colRel && !offsets) cols[i] += colDelta;
        // A relative reference to row 0 moved by -1 gives row -1 and fails here. Values at the
        // limits, such as column 255, still fit.
        if (rows[i] < 0 || rows[i] > maxRow || cols[i] < 0 || cols[i] > 255) fits = false;
      }
      if (!fits) {
        // The error forms follow their plain tokens: 0x24 -> 0x2A, 0x25 -> 0x2B, 0x3A -> 0x3C.
        uint8_t cls = p[0] & 0x60;
        uint8_t err = base == ptgRef || base == ptgRefN ? ptgRefErr
                      : base == ptgArea || base == ptgAreaN ? ptgAreaErr
                      : base == ptgRef3d ? ptgRefErr3d : ptgAreaErr3d;
        // The new identifier joins the error form's low five bits with the old class bits: 0x44
        // has class 0x40, and 0x2A gives 0x0A, so the result is 0x4A. The address bytes stay, as
        // both forms have the same size.
        p[0] = uint8_t((err & 0x1F) | cls);
      } else {
        for (int i = 0; i < n; ++i) {
          if (isBIFF8) {
            Put16(cs[i].row, uint16_t(rows[i]));
            Put16(cs[i].col, uint16_t((Get16(cs[i].col) & 0xC000) | cols[i]));
          } else {
            Put16(cs[i].row, uint16_t((Get16(cs[i].row) & 0xC000) | rows[i]));
            *cs[i].col = uint8_t(cols[i]);
          }
        }
      }
    }
    pos += size;
  }
  return int(pos);
}

// Formula text for a number, independent of the locale. NaN and infinities have no literal and
// become "#NUM!"; negative zero compares equal to zero and gives "0".
std::string FormulaNumberText(double value) {
  if (std::isnan(value) || std::isinf(value)) return "#NUM!";
  if (value == 0) return "0";
  // The shortest digits that read back to the same double, then plain notation for exponents
  // from -5 to 14 and "1.5E+20" beyond.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // Collects the digits without the point: "1.2345e+03" gives "12345" and exponent 3. A single
  // digit has no point, so 'e' is at index 1 and there is no fraction to take.
  std::string digits = s.substr(0, 1) + (e > 2 ? s.substr(2, e - 2) : "");
  std::string out;
  if (exp >= -5 && exp < 15) {
    if (exp < 0) {
      // For 0.05 the digit is 5 and the exponent -2, so one zero goes between the point and the
      // digit.
      out = "0." + std::string(size_t(-exp - 1), '0') + digits;
    } else if (size_t(exp) + 1 >= digits.size()) {
      // Whole numbers are filled up with zeros: 1500 has digits "15" and exponent 3, so two zeros
      // follow.
      out = digits + std::string(size_t(exp) + 1 - digits.size(), '0');
    } else {
      // The point goes behind exp + 1 digits: "12345" with exponent 3 becomes "1234.5".
      out = digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "E%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return sign + out;
}

// Returns the name bare if it starts with no digit and consists of ASCII letters, digits,
// underscores and points; otherwise in apostrophes. The bytes of non-ASCII UTF-8 characters fail
// that test, and an empty name is quoted too.
std::string QuoteSheetName(const std::string& name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (unsigned char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.'))
      plain = false;
  // A name that reads as a cell reference or a truth word needs quotes too.
  if (plain) {
    size_t i = 0;
    while (i < name.size() && ((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) ++i;
    // One to three letters followed by nothing but digits look like a cell address. "Q1" is
    // therefore quoted, while "Sheet1" has five letters and stays bare.
    if (i > 0 && i <= 3 && i < name.size()) {
      size_t j = i;
      while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
      if (j == name.size()) plain = false;
    }
  }
  if (plain) return name;
  std::string out = "'";
  for (char c : name) {
    out += c;
    // An apostrophe within the name is doubled so that it does not end the quoted part: It's
    // becomes 'It''s'.
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace kw::xls
