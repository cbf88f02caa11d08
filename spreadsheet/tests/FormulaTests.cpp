// Formula token arrays: encoding formula text, decoding it back, the function table, and the two
// walkers that expand shared formulas and move references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DecodeFormula.h"
#include "EncodeFormula.h"
#include "FormulaTokens.h"
#include "KwTestEnv.h"
#include "XLSBook.h"
#include "XLSFormulas.h"

using namespace kw::xls;

namespace {

using Bytes = std::vector<uint8_t>;

// A small workbook's worth of names, sheets and external functions for the two directions.
struct Book {
  // The sheet names cover both spellings: "Sheet 2" has a blank and needs quotes in formula text,
  // the other two do not. The encoded sheet numbers in the tests below depend on this order.
  std::vector<std::string> sheets{"Sheet1", "Sheet 2", "Data"};
  std::vector<std::string> names{"Total", "Rate"};
  // MYFUNC is therefore NAME index 3: two defined names take 1 and 2, and the token bytes 23 03 00
  // in the tests count on that. Adding a defined name shifts it.
  std::vector<std::string> addins{"MYFUNC"};  // NAME indexes after the defined names

  // Accepts a sheet name either plain or as QuoteSheetName writes it, because formula text can
  // carry both forms. The result is zero-based, and -1 means the sheet is unknown.
  int SheetIndex(const std::string& s) const {
    for (size_t i = 0; i < sheets.size(); ++i)
      if (s == sheets[i] || s == QuoteSheetName(sheets[i])) return int(i);
    return -1;
  }

  // The callbacks capture this Book by pointer, so it must outlive the encoder's use of them.
  void Bind(TEncodeFormula& e) const {
    // Returns a zero-based position, unlike the function service below, which returns a one-based
    // NAME index. "Rate" gives 1 here and is stored as 02 00 in its token.
    e.NameService = [this](const std::string& n) {
      for (size_t i = 0; i < names.size(); ++i)
        if (n == names[i]) return int(i);
      return -1;
    };
    // Add-in functions are numbered after the defined names, counting from one: MYFUNC gives 2 + 0
    // + 1 = 3. NameText reverses the same numbering when decoding.
    e.FunctionService = [this](const std::string& n) {
      for (size_t i = 0; i < addins.size(); ++i)
        if (n == addins[i]) return int(names.size() + i + 1);
      return -1;
    };
    // EXTERNSHEET entry k stands for sheets (k / 8, k % 8) of this book.
    e.SheetService = [this](const std::string& s) {
      // An untouched TSheetRef is the answer for an unknown sheet. The refusal of "Nowhere!A1"
      // further down relies on it.
      TSheetRef r;
      size_t colon = s.find(':');
      int first = SheetIndex(s.substr(0, colon));
      // Without a colon, substr(0, npos) above has already taken the whole text, and the range
      // starts and ends on the same sheet. "Sheet1:Data" gives 0 and 2.
      int last = colon == std::string::npos ? first : SheetIndex(s.substr(colon + 1));
      if (first < 0 || last < 0) return r;
      // Packs the pair into one number that NameText can unpack without a table. "Data" alone
      // gives 2 * 8 + 2 = 18, the 12 00 in the expected BIFF8 bytes. It stays reversible while
      // sheet indexes are below 8.
      r.ExternSheet = first * 8 + last;
      r.FirstSheet = first;
      r.LastSheet = last;
      return r;
    };
  }

  // The decoding half of Bind: turns the numbers stored in tokens back into text. Sheet and index
  // arguments are not range-checked for sheets, so tests must pass indexes that exist in this
  // book.
  std::string NameText(int kind, int index, int nameIndex) const {
    // NAME indexes are one-based and run through the defined names first, then the add-ins. With
    // two names, index 3 becomes 3 - 3 = 0, the first add-in; an index past both lists yields
    // "#NAME?".
    auto byIndex = [&](int i) -> std::string {
      if (i >= 1 && i <= int(names.size())) return names[size_t(i - 1)];
      i -= int(names.size()) + 1;
      if (i >= 0 && i < int(addins.size())) return addins[size_t(i)];
      return "#NAME?";
    };
    switch (kind) {
      case ntDefinedName: return byIndex(nameIndex);
      case ntBIFF5Extern: return byIndex(nameIndex);
      case ntExternSheet: {
        // Undoes first * 8 + last: 18 gives sheets 2 and 2, printed as one sheet, while 2 gives
        // sheets 0 and 2, printed as "Sheet1:Data!".
        int first = index / 8, last = index % 8;
        std::string s = QuoteSheetName(sheets[size_t(first)]);
        if (last != first) s = sheets[size_t(first)] + ":" + sheets[size_t(last)];
        return s + "!";
      }
      case ntSheetName: return QuoteSheetName(sheets[size_t(index)]);
    }
    return "";
  }
  // The returned callback keeps a pointer to this Book, which has to stay alive as long as the
  // callback is used.
  TNameTextService Service() const {
    return [this](int k, int i, int n) { return NameText(k, i, n); };
  }
};

// Encodes with a fresh encoder for each call, so no state carries over between formulas. The token
// length is reported separately because array constants add data behind the tokens: {1,"a"} has 8
// token bytes but a longer buffer.
Bytes Encode(const std::string& text, TExcelVersion v, int* tokenLength = nullptr) {
  static Book book;
  TEncodeFormula e;
  e.Version = v;
  book.Bind(e);
  Bytes b = e.Encode(text);
  if (tokenLength) *tokenLength = e.TokenLength();
  return b;
}

// tokenLength marks where the tokens end and b.size() where the buffer ends; the bytes between
// hold array constant data. Row and column are zero-based and matter for tokens with relative
// offsets.
std::string Decode(const Bytes& b, int tokenLength, TExcelVersion v, int row = 0, int col = 0) {
  static Book book;
  return DecodeFormulaTokens(v, b.data(), tokenLength, b.size(), book.Service(), row, col);
}
// Takes the whole buffer as tokens, so it does not suit formulas with array constants, whose
// trailing data would be read as tokens.
std::string Decode(const Bytes& b, TExcelVersion v = xvExcel97) {
  return Decode(b, int(b.size()), v);
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Room for two digits, the blank and the terminating zero.
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  // Drops the blank after the last byte so that the text matches the literals. The check is needed
  // because pop_back on an empty string is undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace

TEST(FormulaTable, ArgumentCountsFollowTheFileFormat) {
  // The index is checked twice over: the name lookup must return it, and the table entry at that
  // position must carry the listed argument limits. A row inserted in the middle of the table
  // would break both.
  struct Case { const char* name; int index; int min, max; } cases[] = {
      {"COUNT", 0, 1, 30},      {"IF", 1, 2, 3},       {"NA", 10, 0, 0},     {"ROUNDUP", 212, 2, 2},
      {"ROUNDDOWN", 213, 2, 2}, {"CELL", 125, 1, 2},   {"MID", 31, 3, 3},    {"INDEX", 29, 2, 4},
      {"LOOKUP", 28, 2, 3},     {"OFFSET", 78, 3, 5},  {"SYD", 143, 4, 4},   {"BINOMDIST", 273, 4, 4},
      {"ROW", 8, 0, 1},         {"PI", 19, 0, 0},      {"VARA", 367, 1, 30}, {"255", 255, 1, 1},
      {"ERROR.TYPE", 261, 1, 1}, {"DATEDIF", 351, 3, 3}, {"SUMPRODUCT", 228, 1, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindExcelFunction(c.name), c.index);
    EXPECT_EQ(TExcelFunctions[size_t(c.index)].MinArgs, c.min);
    EXPECT_EQ(TExcelFunctions[size_t(c.index)].MaxArgs, c.max);
  }
  // A longer name that starts with a known one must not match: SUMX is not SUM. The next check
  // shows that an entry can also be found by its number written as text.
  EXPECT_EQ(FindExcelFunction("SUMX"), -1);
  EXPECT_EQ(FindExcelFunction("202"), 202);
}

// Formula text that encodes and decodes back to itself, in both file layouts.
TEST(FormulaRoundTrip, TextSurvivesEncodeAndDecode) {
  // Each text is already in the form the decoder prints, with no spare blanks and with numbers in
  // its own notation, because the comparison is exact. Pairs such as A1-B1-C1 and A1-(B1-C1) make
  // sure grouping is kept. Row 16384 is used since it is the last one that fits both layouts.
  const char* formulas[] = {
      "A1+B1*2", "(A1+B1)*2", "A1-B1-C1", "A1-(B1-C1)", "2^3^2", "2^(3^2)", "-A1^2", "-(A1^2)",
      "\"a\"&1+2", "(\"a\"&1)+2", "A1=B1", "A1<>B1", "A1<=B1&\"x\"", "1<2=TRUE", "5%", "-5%",
      "-(5%)", "--A1", "+A1", "$A$1:B$2", "SUM($A1:IV16384)", "A1/B1*C1", "A1/(B1*C1)",
      "Sheet1!A1", "'Sheet 2'!$B$3:C4", "Data!$A$1", "Sheet1:Data!A1:B2", "NA()", "ROUNDUP(A1,2)",
      "ROUNDDOWN(1.25,1)", "CELL(\"row\")", "CELL(\"row\",A1)", "IF(A1,\"x)\",2)", "IF(A1,,2)",
      "\"say \"\"hi\"\"\"", "\"\"", "\"Grüße €\"", "Total*Rate", "Total", "SUM((A1,B1),C1)",
      "ERROR.TYPE(#DIV/0!)", "40000", "32767", "0.1", "1.5E+300", "1E-07", "TRUE", "FALSE",
      "PI()", "ROW()", "MYFUNC(1,2)", "MYFUNC()", "#N/A", "#NULL!", "{1,2;3,4}",
      "{\"a\",TRUE,#N/A,-1.5}", "SUM({1,2},{3;4})", "VLOOKUP(A1,Data!$A$1:$B$10,2,FALSE)",
      "IF(AND(A1>0,B1<0),\"mixed\",IF(A1=0,\"zero\",SUM(A1:B1)))", "A1:B2 B1:C3",
  };
  for (TExcelVersion v : {xvExcel97, xvExcel50}) {
    for (const char* f : formulas) {
      SCOPED_TRACE(std::string(f) + (v == xvExcel97 ? " BIFF8" : " BIFF5"));
      if (std::strstr(f, " B1:C3")) continue;  // intersections decode but do not encode
      int tokens = 0;
      Bytes b;
      // Asserts rather than expects, so a formula that fails to encode ends the test instead of
      // decoding an empty buffer.
      ASSERT_NO_THROW(b = Encode(f, v, &tokens));
      // Passes the token length, not the buffer size: for {1,2;3,4} the array values lie behind
      // the tokens and must not be decoded as tokens.
      EXPECT_EQ(Decode(b, tokens, v), f) << Hex(b);
    }
  }
}

TEST(FormulaEncode, TokenBytes) {
  // Operands come before their operator, so A1+B1*2 ends in 05 (times) and then 03 (plus). In
  // BIFF8 the relative flags sit above the column: $B3 is row 02 00, column 01, flag 80 for the
  // relative row. BIFF5 puts them on top of the row, giving 02 80 01. Token 41 calls a function
  // with a fixed argument count; 42 adds a count byte, and for MYFUNC(1) that count is 2 because
  // the name itself is the first argument.
  struct Case { const char* text; TExcelVersion v; const char* hex; } cases[] = {
      {"A1+B1*2", xvExcel97, "44 00 00 00 C0 44 00 00 01 C0 1E 02 00 05 03"},
      {"A1-B1-C1", xvExcel97, "44 00 00 00 C0 44 00 00 01 C0 04 44 00 00 02 C0 04"},
      {"2^3^2", xvExcel97, "1E 02 00 1E 03 00 07 1E 02 00 07"},
      {"\"a\"&\"b\"+1", xvExcel97, "17 01 00 61 17 01 00 62 1E 01 00 03 08"},
      {"40000", xvExcel97, "1F 00 00 00 00 00 88 E3 40"},
      {"32767", xvExcel97, "1E FF 7F"},
      {"3.0E0", xvExcel97, "1E 03 00"},
      {"PI()", xvExcel97, "41 13 00"},
      {"NA()", xvExcel97, "41 0A 00"},
      {"ROW()", xvExcel97, "42 00 08 00"},
      {"ROUNDUP(1,2)", xvExcel97, "1E 01 00 1E 02 00 41 D4 00"},
      {"CELL(\"row\",A1)", xvExcel97, "17 03 00 72 6F 77 44 00 00 00 C0 42 02 7D 00"},
      {"#DIV/0!", xvExcel97, "1C 07"},
      {"#NAME?", xvExcel97, "1C 1D"},
      {"#N/A", xvExcel97, "1C 2A"},
      {"TRUE", xvExcel97, "1D 01"},
      {"$B3", xvExcel97, "44 02 00 01 80"},
      {"$B3", xvExcel50, "44 02 80 01"},
      {"A1:$C$4", xvExcel97, "25 00 00 03 00 00 C0 02 00"},
      {"A1:$C$4", xvExcel50, "25 00 C0 03 00 00 02"},
      {"Data!B2", xvExcel97, "3A 12 00 01 00 01 C0"},
      {"Data!B2", xvExcel50, "3A FF FF 00 00 00 00 00 00 00 00 02 00 02 00 01 C0 01"},
      {"Rate", xvExcel97, "43 02 00 00 00"},
      {"MYFUNC(1)", xvExcel97, "23 03 00 00 00 1E 01 00 42 02 FF 00"},
      {"\"\xE2\x82\xAC\"", xvExcel97, "17 01 01 AC 20"},
      {"{1,\"a\"}", xvExcel50,
       "60 00 00 00 00 00 00 00 02 01 00 01 00 00 00 00 00 00 F0 3F 02 01 61"},
      {"{1,\"a\"}", xvExcel97,
       "60 00 00 00 00 00 00 00 01 00 00 01 00 00 00 00 00 00 F0 3F 02 01 00 00 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares the whole buffer, so data stored behind the tokens of an array constant is checked
    // too.
    EXPECT_EQ(Hex(Encode(c.text, c.v)), c.hex);
  }
}

// Text that does not parse to its end is refused, never stored as half a formula.
TEST(FormulaEncode, RefusesBrokenText) {
  // Messages are matched as fragments. Several cases show how text is classed: A0, IW1 and
  // lower-case a1 are no valid cell references, so they are looked up as names and reported as
  // unknown names. "A1 B1" is likewise taken as one name with a blank inside.
  struct Case { const char* text; const char* message; } cases[] = {
      {"1+", "Missing operand in formula \"1+\""},
      {"A1)", "Unexpected \")\" in formula \"A1)\""},
      {")", "Unexpected \")\""},
      {"\"abc", "Missing right quote"},
      {"(1+2", "Right paranthese is missing \"(1+2\""},
      {"SUM(1,2", "Right paranthese is missing"},
      {"=A1", "Unexpected \"=\""},
      {"*2", "Unexpected \"*\""},
      {"", "Missing operand"},
      {"1 2", "Unexpected \"2\""},
      {"a1", "Unknown Name \"a1\" in function \"a1\""},
      {"A0+1", "Unknown Name \"A0\""},
      {"IW1", "Unknown Name \"IW1\""},
      {"NOPE(1)", "Unknown function in formula: \"NOPE\""},
      {"ROUND(1)", "To few arguments to function:  \"ROUND\""},
      {"NA(1)", "To many arguments to function:  \"NA\""},
      {"#FOO!", "Unknown error value \"#FOO!\" in formula \"#FOO!\""},
      {"1.2.3", "Invalid number \"1.2.3\" in function \"1.2.3\""},
      {"Nowhere!A1", "Unknown Sheet \"Nowhere\" in formula \"Nowhere!A1\""},
      {"'Sheet 2'A1", "Invalid symbol"},
      {"Data!X", "Invalid reference: \"Data!X\""},
      {"A1~2", "Invalid character \"~\""},
      {"{1,2;3}", "Array rows of different lengths"},
      {"{A1}", "Unexpected \"A1\""},
      {"SUM(A1 B1)", "Unknown Name \"A1 B1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A plain try block is used because the message has to be inspected. Reaching the line after
    // Encode means broken text was accepted, which is recorded as a failure.
    try {
      Encode(c.text, xvExcel97);
      ADD_FAILURE() << "accepted";
    } catch (const EEncodeFormula& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(FormulaEncode, LimitsOfStringsBufferAndBIFF5) {
  std::string s255 = "\"" + std::string(255, 'x') + "\"";
  // The three extra bytes are the token, the length and the character-width flag. The length has a
  // single byte, so 255 characters is the limit and 256 must be refused.
  EXPECT_EQ(Encode(s255, xvExcel97).size(), 3u + 255u);
  EXPECT_THROW(Encode("\"" + std::string(256, 'x') + "\"", xvExcel97), EEncodeFormula);
  // BIFF5 strings are in the code page; characters it lacks are refused, not replaced.
  EXPECT_EQ(Hex(Encode("\"\xE2\x82\xAC\"", xvExcel50)), "17 01 80");
  EXPECT_THROW(Encode("\"\xE4\xB8\xAD\"", xvExcel50), EEncodeFormula);
  // BIFF5 rows stop at 16384.
  EXPECT_NO_THROW(Encode("A16384", xvExcel50));
  // The row is stored zero-based in 14 bits beside two flag bits. A16384 is 16383, the largest
  // such value; A16385 would need a fifteenth bit.
  EXPECT_THROW(Encode("A16385", xvExcel50), EEncodeFormula);
  // A token that does not fit the capacity.
  TEncodeFormula e;
  // Plain numbers need no name or sheet lookups, so this encoder can work without Bind.
  std::string sum = "1";
  for (int i = 0; i < 170; ++i) sum += "+1";  // 171 x 3 + 170 = 683 bytes
  EXPECT_THROW(
      {
        try {
          // The second argument is the capacity in bytes; 683 bytes of tokens cannot fit in 512.
          e.Encode(sum, 512);
        } catch (const EEncodeFormula& x) {
          EXPECT_STREQ(x.what(), "Formula buffer owerflow");
          // Thrown again after the message is checked, because the surrounding EXPECT_THROW still
          // has to see the exception.
          throw;
        }
      },
      EEncodeFormula);
  // Nesting is bounded: deep text is refused, never a stack overflow.
  EXPECT_NO_THROW(Encode(std::string(100, '(') + "1" + std::string(100, ')'), xvExcel97));
  EXPECT_THROW(Encode(std::string(5000, '(') + "1" + std::string(5000, ')'), xvExcel97), EEncodeFormula);
  // Repeated signs nest as well, without any parenthesis, so the depth limit has to cover them
  // too.
  EXPECT_THROW(Encode(std::string(5000, '-') + "1", xvExcel97), EEncodeFormula);
  // Blanks between symbols are separators; inside a sheet name they belong to it.
  EXPECT_EQ(Decode(Encode(" A1 + B1 ", xvExcel97)), "A1+B1");
  // A sheet name typed without quotes is accepted, and decoding adds the quotes it needs.
  EXPECT_EQ(Decode(Encode("Sheet 2!A1", xvExcel97)), "'Sheet 2'!A1");
  // Function names ignore case, whereas the cell reference a1 in the refusal test does not.
  EXPECT_EQ(Decode(Encode("sum(1)", xvExcel97)), "SUM(1)");
}

// Token arrays as files hold them, including forms the encoder never writes.
TEST(FormulaDecode, TokenArraysFromFiles) {
  // Decoding is more tolerant than encoding. An integer token is read unsigned, so 9C40 gives
  // 40000, which the encoder would write as a floating-point number. An unknown token or a missing
  // operand yields a readable text instead of an exception. Parentheses absent from the tokens are
  // added when precedence needs them: 1, 2, 3, minus, minus becomes 1-(2-3).
  struct Case { const char* name; Bytes tokens; TExcelVersion v; const char* text; } cases[] = {
      {"ref plus int", {0x44, 0, 0, 0, 0xC0, 0x1E, 2, 0, 0x03}, xvExcel97, "A1+2"},
      {"paren", {0x44, 0, 0, 0, 0xC0, 0x1E, 2, 0, 0x03, 0x15}, xvExcel97, "(A1+2)"},
      {"int above 32767", {0x1E, 0x40, 0x9C}, xvExcel97, "40000"},
      {"percent", {0x1E, 5, 0, 0x14}, xvExcel97, "5%"},
      {"sum of three", {0x44, 0, 0, 0, 0xC0, 0x44, 0, 0, 1, 0xC0, 0x44, 0, 0, 2, 0xC0, 0x42, 3, 4, 0},
       xvExcel97, "SUM(A1,B1,C1)"},
      {"function by name", {0x23, 3, 0, 0, 0, 0x1E, 1, 0, 0x42, 2, 0xFF, 0}, xvExcel97, "MYFUNC(1)"},
      {"index beyond the table", {0x1E, 1, 0, 0x21, 0x90, 0x01}, xvExcel97, "?<400>?(1)"},
      {"fixed ROUNDUP", {0x1E, 1, 0, 0x1E, 2, 0, 0x41, 0xD4, 0x00}, xvExcel97, "ROUNDUP(1,2)"},
      {"fixed NA", {0x41, 0x0A, 0x00}, xvExcel97, "NA()"},
      {"ref error 3d", {0x3C, 0, 0, 0, 0, 0, 0xC0}, xvExcel97, "Sheet1!#REF!"},
      {"only an operator", {0x03}, xvExcel97, "<Val missing>"},
      {"unknown token", {0x1E, 1, 0, 0x18, 0, 0}, xvExcel97, "Unknown ptg[18]"},
      {"missing parentheses come back", {0x1E, 1, 0, 0x1E, 2, 0, 0x03, 0x1E, 3, 0, 0x05}, xvExcel97,
       "(1+2)*3"},
      {"right operand of a minus", {0x1E, 1, 0, 0x1E, 2, 0, 0x1E, 3, 0, 0x04, 0x04}, xvExcel97,
       "1-(2-3)"},
      {"sum attribute", {0x25, 0, 0, 2, 0, 0, 0xC0, 0, 0xC0, 0x19, 0x10, 0, 0}, xvExcel97, "SUM(A1:A3)"},
      {"space and if attributes", {0x19, 0x40, 0, 1, 0x1D, 1, 0x19, 0x02, 4, 0, 0x1E, 1, 0, 0x19, 0x08, 3, 0,
                                   0x1E, 2, 0, 0x19, 0x08, 3, 0, 0x42, 3, 1, 0},
       xvExcel97, "IF(TRUE,1,2)"},
      {"choose jump table", {0x1E, 1, 0, 0x19, 0x04, 1, 0, 8, 0, 12, 0, 0x1E, 7, 0, 0x42, 2, 100, 0},
       xvExcel97, "CHOOSE(1,7)"},
      {"ptgMemFunc sub-expression", {0x29, 11, 0, 0x25, 0, 0, 1, 0, 0, 0, 0, 0, 0x25, 0, 0, 0, 0, 1, 0, 1, 0,
                                     0x10},
       xvExcel97, "$A$1:$A$2,$B$1:$B$1"},
      {"intersection", {0x25, 0, 0, 1, 0, 0, 0xC0, 1, 0xC0, 0x25, 0, 0, 1, 0, 1, 0xC0, 2, 0xC0, 0x0F},
       xvExcel97, "A1:B2 B1:C2"},
      {"BIFF5 ref and name", {0x44, 2, 0x80, 1, 0x43, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03},
       xvExcel50, "$B3+Rate"},
      {"BIFF5 deleted sheet", {0x3A, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xC0, 0},
       xvExcel50, "[DELETED]!A1"},
      {"BIFF5 8-bit string in the code page", {0x17, 1, 0x80}, xvExcel50, "\"\xE2\x82\xAC\""},
      {"BIFF3 function", {0x1E, 4, 0, 0x21, 0x14}, xvExcel30, "SQRT(4)"},
      {"BIFF4 variable function", {0x1E, 4, 0, 0x1E, 5, 0, 0x22, 2, 4, 0x55}, xvExcel40, "SUM(4,5)"},
      {"BIFF2 attribute", {0x1E, 4, 0, 0x19, 0x10, 0}, xvExcel21, "SUM(4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.tokens, c.v), c.text);
  }
  // No tokens at all is a text result, not an exception.
  EXPECT_EQ(Decode(Bytes{}, xvExcel97), "[ERROR]");
  // Array constants follow the tokens; booleans, errors and rows come back.
  Bytes arr = {0x60, 0, 0, 0, 0, 0, 0, 0, /* 3 x 2 */ 2, 1, 0,
               0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x40,
               0x02, 1, 0, 0, 'a', 0x04, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x2A, 0, 0, 0, 0, 0, 0, 0,
               0x02, 2, 0, 1, 0xAC, 0x20, 0x22, 0};
  // The first 8 bytes are the token; the counts 2 and 1 behind it are each one less than the size,
  // giving 3 columns by 2 rows. Values are stored row by row. The last string uses 16-bit
  // characters, and its quote character is doubled on output.
  EXPECT_EQ(Decode(arr, 8, xvExcel97), "{1,2,\"a\";TRUE,#N/A,\"\xE2\x82\xAC\"\"\"}");
  // BIFF5 keeps the counts of columns and rows, not the counts minus one (as a file has it).
  Bytes arr5 = {0x40, 2, 0, 0, 0, 0, 0, 0, 0x41, 0x05, 0x01, 3, 1, 0,
                1, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 1, 0, 0, 0, 0, 0, 0, 0, 0x40,
                1, 0, 0, 0, 0, 0, 0, 0x08, 0x40};
  // The 11 token bytes are the array token (8) and the function call (3). The array values come
  // after both, not directly behind the token that uses them. Function index 0105 is 261,
  // ERROR.TYPE.
  EXPECT_EQ(Decode(arr5, 11, xvExcel50), "ERROR.TYPE({1,2,3})");
  // Cut short or unbalanced arrays are errors, never reads past the end.
  EXPECT_THROW(Decode(Bytes{0x1F, 0, 0}, xvExcel97), EFormulaError);
  // The string claims 5 characters and the buffer holds one.
  EXPECT_THROW(Decode(Bytes{0x17, 5, 0, 'a'}, xvExcel97), EFormulaError);
  // A parenthesis token needs an operand before it, and none has been read.
  EXPECT_THROW(Decode(Bytes{0x15}, xvExcel97), EFormulaError);
  EXPECT_THROW(Decode(Bytes{0x1E, 1, 0, 0x41, 27, 0}, xvExcel97), EFormulaError);  // ROUND of one
  // Two bytes follow the 8 token bytes, too few even for the three bytes of array counts.
  EXPECT_THROW(Decode(Bytes{0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, xvExcel97), EFormulaError);
}

TEST(FormulaDecode, SharedReferencesResolveAgainstTheCell) {
  // ptgRefN row -1, column +1, both relative, in the cell at row 10, column 3.
  Bytes refN = {0x2C, 0xFF, 0xFF, 0x01, 0xC0};
  // Row 10 - 1 is 9 and column 3 + 1 is 4. Both are zero-based, so the text shows column E, row
  // 10.
  EXPECT_EQ(Decode(refN, 5, xvExcel97, 10, 3), "E10");
  // Offsets wrap around the sheet: column 250 + 10 is column 4 (E), row 0 - 1 is the last row.
  Bytes wrap = {0x2C, 0xFF, 0xFF, 0x0A, 0xC0};
  EXPECT_EQ(Decode(wrap, 5, xvExcel97, 0, 250), "E65536");
  // BIFF5: 14-bit row offset.
  Bytes refN5 = {0x2C, 0xFF, 0xFF, 0x01};
  // The upper two bits of FFFF are the relative flags; the remaining 3FFF is -1 in 14 bits,
  // leading to the same cell as in BIFF8.
  EXPECT_EQ(Decode(refN5, 4, xvExcel50, 10, 3), "E10");
}

TEST(FormulaWalkers, ExpandSharedFormula) {
  // Offset tokens turn into plain reference tokens of the same size and operand class: 4C becomes
  // 44, 2C becomes 24, 6D becomes 65. Because no size changes, the lengths stored in ptgMemFunc
  // and ptgMemArea stay valid while the tokens inside them are rewritten. Relative parts are added
  // to the cell position and wrap at the sheet edge: column 250 + 10 becomes 4.
  struct Case { const char* name; bool biff8; Bytes in; int row, col; Bytes out; } cases[] = {
      {"ref offsets", true, {0x4C, 0xFF, 0xFF, 0x01, 0xC0}, 10, 3, {0x44, 9, 0, 4, 0xC0}},
      {"absolute parts stay", true, {0x2C, 7, 0, 2, 0x00}, 10, 3, {0x24, 7, 0, 2, 0x00}},
      {"area", true, {0x6D, 0, 0, 1, 0, 0, 0xC0, 0, 0xC0}, 5, 1, {0x65, 5, 0, 6, 0, 1, 0xC0, 1, 0xC0}},
      {"wraps", true, {0x2C, 0, 0, 0x0A, 0xC0}, 0, 250, {0x24, 0, 0, 4, 0xC0}},
      {"BIFF5", false, {0x2C, 0xFF, 0xFF, 0x01}, 10, 3, {0x24, 9, 0xC0, 4}},
      {"inside ptgMemFunc", true, {0x29, 5, 0, 0x2C, 1, 0, 0, 0xC0, 0x1E, 1, 0, 0x03},
       2, 2, {0x29, 5, 0, 0x24, 3, 0, 2, 0xC0, 0x1E, 1, 0, 0x03}},
      {"inside ptgMemArea", true, {0x26, 0, 0, 0, 0, 5, 0, 0x2C, 1, 0, 0, 0xC0},
       2, 2, {0x26, 0, 0, 0, 0, 5, 0, 0x24, 3, 0, 2, 0xC0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walker rewrites its buffer in place, so it gets a copy. Its return value is the number
    // of bytes it has walked.
    Bytes b = c.in;
    EXPECT_EQ(ExpandSharedFormula(c.biff8, b.data(), int(b.size()), c.row, c.col), int(b.size()));
    EXPECT_EQ(Hex(b), Hex(c.out));
  }
  // The walker has to know each token's size to find the next one, so it throws on an unknown
  // token, where the decoder returns a text.
  Bytes bad = {0x1E, 1, 0, 0x18, 0};
  try {
    ExpandSharedFormula(true, bad.data(), int(bad.size()), 0, 0);
    ADD_FAILURE();
  } catch (const EFormulaError& e) {
    EXPECT_STREQ(e.what(), "Unknown ptg[18] in Shared Formula");
  }
  Bytes cut = {0x2C, 0, 0};
  EXPECT_THROW(ExpandSharedFormula(true, cut.data(), 3, 0, 0), EFormulaError);
}

TEST(FormulaWalkers, AdjustCell) {
  // Relative parts move by dr rows and dc columns, absolute parts stay. Unlike shared offsets, a
  // move never wraps: column 251 + 7 is past 255, so token 44 becomes the error token 4A and its
  // operand keeps the old bytes. An area becomes an error as soon as one corner leaves the sheet,
  // as with rows 0 to 2 moved up by 2. In BIFF5, row 16383 + 1 is already outside.
  struct Case { const char* name; bool biff8; Bytes in; bool keepRows; int dr, dc; Bytes out; } cases[] = {
      {"$A1 moves its row only", true, {0x44, 0, 0, 0, 0x80}, false, 3, 7, {0x44, 3, 0, 0, 0x80}},
      {"keep rows", true, {0x44, 0, 0, 0, 0x80}, true, 3, 7, {0x44, 0, 0, 0, 0x80}},
      {"IR1 + 7 falls off", true, {0x44, 0, 0, 251, 0xC0}, false, 0, 7, {0x4A, 0, 0, 251, 0xC0}},
      {"area", true, {0x25, 1, 0, 2, 0, 0, 0xC0, 1, 0xC0}, false, 2, 1,
       {0x25, 3, 0, 4, 0, 1, 0xC0, 2, 0xC0}},
      {"3d area off the top", true, {0x3B, 0, 0, 1, 0, 2, 0, 0, 0xC0, 1, 0xC0}, false, -2, 0,
       {0x3D, 0, 0, 1, 0, 2, 0, 0, 0xC0, 1, 0xC0}},
      {"BIFF5 row limit", false, {0x24, 0xFF, 0xFF, 0}, false, 1, 0, {0x2A, 0xFF, 0xFF, 0}},
      {"inside ptgMemFunc", true, {0x29, 5, 0, 0x24, 0, 0, 0, 0xC0}, false, 1, 1,
       {0x29, 5, 0, 0x24, 1, 0, 1, 0xC0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.in;
    AdjustCell(c.biff8, b.data(), int(b.size()), c.keepRows, c.dr, c.dc);
    EXPECT_EQ(Hex(b), Hex(c.out));
  }
  // The walker must skip four operand bytes after 02 and none after 0F to arrive at 5F. With a
  // wrong size for either, the message would name another byte.
  Bytes bad = {0x02, 0, 0, 0, 0, 0x0F, 0x5F};
  try {
    AdjustCell(true, bad.data(), int(bad.size()), false, 0, 0);
    ADD_FAILURE();
  } catch (const EFormulaError& e) {
    EXPECT_STREQ(e.what(), "Unknown ptg[5F] in AdjustCell");
  }
}

std::string kw_formula_test_file() {
  return kw::test::SourceDir() + "/spreadsheet/tests/data/formulas/xls_formula.xls";
}

// The workbook's hooks: formula text for ShowFormulas, and formulas adjusted when cells move.
TEST(FormulaWorkbook, ShowFormulasAndMovedFormulas) {
  // Cell positions in this test are column first, then row: (2, 0) is C1. The Decode helper above
  // takes the row first.
  TXLSBook book;
  TXLSFormulas& f = book.Formulas();
  TSheet& s = book.Sheets()[0];
  TEncodeFormula& e = f.Names.EncoderForBook();
  Bytes t = e.Encode("A1+$B$1*2");
  // Stores the value 7 together with the tokens. The two GetAsString calls that follow show either
  // one, depending on ShowFormulas, without the cell being written again.
  s.SetNumberFormula(2, 0, -1, t.data(), int32_t(t.size()), 7);
  EXPECT_EQ(s.GetAsString(2, 0), "7");
  book.ShowFormulas = true;
  EXPECT_EQ(s.GetAsString(2, 0), "A1+$B$1*2");
  // Moves C1 to E4, 2 columns right and 3 rows down. The relative A1 follows to C4, and $B$1
  // stays.
  book.MoveCells(0, 2, 0, 2, 0, 0, 4, 3, true, false);
  EXPECT_EQ(s.GetAsString(4, 3), "C4+$B$1*2");
  // Three rows up, from E4 to E1, so C4 becomes C1.
  book.MoveCells(0, 4, 3, 4, 3, 0, 4, 0, true, false);
  EXPECT_EQ(s.GetAsString(4, 0), "C1+$B$1*2");
  // The move is 4 columns left and column C has index 2, so the result would be -2. The reference
  // is lost while the rest of the formula survives.
  book.MoveCells(0, 4, 0, 4, 0, 0, 0, 0, true, false);  // C1 would move left of column A
  EXPECT_EQ(s.GetAsString(0, 0), "#REF!+$B$1*2");
  // A caller's own after-read callback runs once the names are in.
  int calls = 0;
  TXLSBook other;
  // Has to be set before Read, which runs the callback. The counter is captured by reference so
  // that a second call or a missing one shows up in the final check.
  other.AfterRead = [&](TXLSBook& b) {
    ++calls;
    EXPECT_FALSE(b.Formulas().Names.Defs.ExternSheets.empty());  // Sheet2!A1 refers through one
  };
  other.Filename = kw_formula_test_file();
  other.Read();
  EXPECT_EQ(calls, 1);
}
