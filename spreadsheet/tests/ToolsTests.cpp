// xlsdump's output format: escapes, numbers in their shortest round-trip form, kinds, sheets, and
// the one-line error with status 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KwTestEnv.h"

namespace {

// Builds the bytes of a BIFF stream in s. Each R call appends the id and the data length as two
// bytes each, low byte first, then the data, and returns the same object so that calls chain in
// file order. Data must stay below 65536 bytes to fit its length field.
struct Rec {
  std::string s;
  Rec& R(unsigned id, const std::string& data) {
    s += char(id & 0xFF);
    s += char(id >> 8);
    s += char(data.size() & 0xFF);
    s += char(data.size() >> 8);
    s += data;
    return *this;
  }
};
std::string W(unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
std::string Head(unsigned row, unsigned col) { return W(row) + W(col) + W(15); }
// Copies the double as it lies in memory, so the record is right only where doubles are 8-byte
// IEEE values stored low byte first.
std::string Dbl(double d) {
  std::string b(8, '\0');
  std::memcpy(b.data(), &d, 8);
  return b;
}
std::string Label(unsigned row, unsigned col, const std::string& text) {
  return Head(row, col) + W(unsigned(text.size())) + text;
}

}  // namespace

TEST(XlsDump, PrintsCellsInItsFormat) {
  const std::string dump = kw::test::BinaryDir() + "/spreadsheet/tools/xlsdump";
  std::string dir = kw::test::MakeTempDir("dump");
  // A BIFF4 worksheet file: numbers, texts with characters to escape, a boolean, an error, an
  // empty text and a blank (both left out).
  Rec f;
  // The BOF record has to come first: a file that does not start with one is refused, as the
  // second half of the test shows.
  f.R(0x0409, W(0) + W(0x0010) + W(0));
  f.R(0x0203, Head(0, 0) + Dbl(97)).R(0x0203, Head(0, 1) + Dbl(0.1)).R(0x0203, Head(0, 2) + Dbl(1e20));
  f.R(0x0203, Head(0, 3) + Dbl(-0.5)).R(0x0203, Head(0, 4) + Dbl(1e-05)).R(0x0203, Head(0, 5) + Dbl(1e16));
  f.R(0x0203, Head(0, 6) + Dbl(123456.789)).R(0x0203, Head(0, 7) + Dbl(-1234567890123456.0));
  f.R(0x0204, Label(1, 0, "a\tb\\c\r\nd")).R(0x0204, Label(1, 1, "")).R(0x0201, Head(1, 2));
  // The second byte tells the two kinds apart: {1, 0} is the boolean TRUE, {0x17, 1} the error
  // #REF!. The braces make two characters.
  f.R(0x0205, Head(2, 0) + std::string{1, 0}).R(0x0205, Head(2, 1) + std::string{0x17, 1});
  f.R(0x000A, "");
  kw::test::WriteFile(dir + "/cells.xls", f.s);
  auto r = kw::test::Run({dump, dir + "/cells.xls"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "sheet\t0\tSheet 1\n"
            "0\t0\tnumber\t97\n"
            "0\t1\tnumber\t0.1\n"
            "0\t2\tnumber\t1e+20\n"
            "0\t3\tnumber\t-0.5\n"
            "0\t4\tnumber\t1e-05\n"
            "0\t5\tnumber\t1e+16\n"
            "0\t6\tnumber\t123456.789\n"
            "0\t7\tnumber\t-1234567890123456\n"
            "1\t0\ttext\ta\\tb\\\\c\\r\\nd\n"
            "2\t0\tbool\tTRUE\n"
            "2\t1\terror\t#REF!\n");

  kw::test::WriteFile(dir + "/text.xls", "Name,Email\n");
  r = kw::test::Run({dump, dir + "/text.xls"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "xlsdump: " + dir + "/text.xls: BOF is missing in file\n");
}
