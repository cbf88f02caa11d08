/*
 * Checks the trimming and ASCII-case helpers against tables of inputs and expected results. Each
 * test runs its rows through the helpers in one loop and prints the input of a row that fails, so
 * a new case is one more row. The rows dwell on edges: empty text, text made up of trimmed bytes,
 * control characters, and bytes of 0x80 and above, which must come through unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "KwText.h"

using namespace kw;

namespace {

struct TrimCase {
  std::string in;
  std::string trim, white, blanksTabs;
};

TEST(Text, TrimVariantsStripWhatTheySay) {
  // The row that starts with NUL is built with an explicit length, since a plain literal would end
  // at that NUL.
  const TrimCase cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {" \tabc d\r\n", "abc d", "abc d", "abc d\r\n"},
      {std::string("\0\x01x\x1f ", 5), "x", std::string("\0\x01x\x1f", 4), std::string("\0\x01x\x1f", 4)},
      {"\f\vx\v", "x", "\f\vx\v", "\f\vx\v"},
      // UTF-8 (a no-break space, an e with acute accent) is never trimmed.
      {"\xC2\xA0" "caf\xC3\xA9\xC2\xA0", "\xC2\xA0" "caf\xC3\xA9\xC2\xA0", "\xC2\xA0" "caf\xC3\xA9\xC2\xA0",
       "\xC2\xA0" "caf\xC3\xA9\xC2\xA0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in), c.trim) << c.in;
    EXPECT_EQ(TrimWhite(c.in), c.white) << c.in;
    EXPECT_EQ(TrimBlanksTabs(c.in), c.blanksTabs) << c.in;
  }
}

TEST(Text, TrimOfAndTrimRightOf) {
  // Trimming stops at the first byte outside the set: "x\r\n \t" loses its tab and blank, but the
  // line feed shields the carriage return before it.
  struct Case {
    std::string in, chars, both, right;
  } const cases[] = {
      {"", " ", "", ""},
      {"  a b  ", " ", "a b", "  a b"},
      {"\n a\n", " \n", "a", "\n a"},
      {"x\r\n \t", "\r \t", "x\r\n", "x\r\n"},
      {"\\\\", "\\", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimOf(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(TrimRightOf(c.in, c.chars), c.right) << c.in;
  }
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  // '@', '[', '`' and '{' sit directly beside the letter ranges, so a range test off by one would
  // change them.
  struct Case {
    std::string in, lower, upper;
  } const cases[] = {
      {"", "", ""},
      {"MiXeD 09_@[`{", "mixed 09_@[`{", "MIXED 09_@[`{"},
      // Latin-1 and UTF-8 letters stay as they are: "\xC4" is A-umlaut in Latin-1, "\xC3\xA4" in UTF-8.
      {"\xC4\xE4 \xC3\xA4\xC3\x84", "\xC4\xE4 \xC3\xA4\xC3\x84", "\xC4\xE4 \xC3\xA4\xC3\x84"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerAscii(c.in), c.lower) << c.in;
    EXPECT_EQ(UpperAscii(c.in), c.upper) << c.in;
  }
}

TEST(Text, SameTextAndStartsWithNoCase) {
  struct Case {
    std::string a, b;
    bool same, starts;
  } const cases[] = {
      {"", "", true, true},
      {"Subject", "sUBJECT", true, true},
      {"Subject:", "subject", false, true},
      {"sub", "subject", false, false},
      {"[", "{", false, false},  // 0x5B and 0x7B differ by 0x20 but are not letters
      {"\xC3\xA4", "\xC3\x84", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.starts) << c.a << " / " << c.b;
  }
}

}  // namespace
