// A recipient's bulk message made from the encoded template must be, byte for byte, the message
// made whole from the merged text, for every template shape and value; where it cannot be, it must
// say so and leave the message to be made whole.
#include <gtest/gtest.h>

#include <map>

#include "QmMergeBody.h"
#include "QmUtil.h"
#include "ctMIME.h"

namespace {

using Cells = std::map<int, std::string>;

TVarCells CellsOf(const Cells& cells) {
  return [&cells](int col) {
    auto it = cells.find(col);
    return it == cells.end() ? std::string() : it->second;
  };
}

// The message made whole, split into body lines as the bulk window hands them to the engine.
std::vector<std::string> Whole(ctMIME::TEmailServerMime& mime, const std::string& text) {
  mime.SetTextPlain(text);
  mime.SetTextHtml(text);
  mime.Encode();
  std::vector<std::string> lines;
  const std::string& enc = mime.EncodedStream;
  for (size_t p = 0; p < enc.size();) {
    size_t e = enc.find("\r\n", p);
    if (e == std::string::npos) e = enc.size();
    lines.emplace_back(enc, p, e - p);
    p = e + 2;
  }
  return lines;
}

std::string LongLine(char c) { return "<p>" + std::string(150, c) + " = end</p>\n"; }

struct Template {
  const char* name;
  std::string text;
  bool picture;      // a picture part, referred to as "cid:logo.png"
  bool lineWise;     // expected to be made line by line
};

struct Row {
  const char* name;
  Cells cells;
  bool fitsLatin1;  // its first name fits ISO-8859-1 (every template merges it)
};

class MergedBodyTest : public ::testing::Test {
 protected:
  void TearDown() override { VarList.ClearSeqList(); }
};

}  // namespace

TEST_F(MergedBodyTest, EveryRecipientMatchesTheWholeMessage) {
  const Template templates[] = {
      {"name on the first line, LF, no final break",
       "<html><body><p>Dear {First} {Last},</p>\n" + LongLine('a') + LongLine('b') + "</body></html>", false, true},
      {"CR LF lines and a final break", "{First}, hello\r\n" + LongLine('c') + "Regards\r\n", false, true},
      {"variable on the last line without a break", LongLine('d') + "Bye {First}", false, true},
      {"lone CR breaks, trailing blanks", "a\rDear {First}   \r" + LongLine('e') + "b\r", false, true},
      {"a variable across a line break", "Dear {First\r\n} and {Last}\r\n" + LongLine('f'), false, true},
      {"consecutive and blank lines", "\n\n{First}\n{Last}, {City}\n\n" + LongLine('g') + "{Email}\n", false, true},
      {"empty value takes its separators", "Dear {Middle}, friend\n" + LongLine('h') + "{First}\n", false, true},
      {"picture on a fixed line", "<img src=\"cid:logo.png\">\n<p>Dear {First}</p>\n" + LongLine('i'), true, true},
      {"picture on the variable's line", "<p><img src=\"cid:logo.png\"> {First}</p>\n" + LongLine('j'), true, false},
      {"template outside Latin-1", "<p>Price \xE2\x82\xAC" "5, {First}</p>\n" + LongLine('k'), false, true},
      {"only variables", "{First}\n{Last}", false, false},
  };
  const Row rows[] = {
      {"plain", {{vcFirst, "Ann"}, {vcLast, "Lee"}, {vcHomeCity, "Leeds"}, {vcEmail, "ann@club.test"}}, true},
      {"long value, soft breaks", {{vcFirst, std::string(200, 'x')}, {vcLast, "L"}}, true},
      {"empty values", {}, true},
      {"value with a line break", {{vcFirst, "Ann\nMarie"}, {vcLast, "Lee\r\n"}}, true},
      {"HTML and '=' in values", {{vcFirst, "<Ann & \"Co\">"}, {vcLast, "a=b =3D"}}, true},
      {"Latin-1 letters", {{vcFirst, "Jos\xC3\xA9"}, {vcLast, "M\xC3\xBCller"}}, true},
      {"outside Latin-1", {{vcFirst, "\xC5\x81ukasz"}}, false},
      {"invalid UTF-8", {{vcFirst, "A\xFF"}}, false},
      {"picture reference in a value", {{vcFirst, "cid:logo.png"}}, false},
  };
  for (const Template& t : templates) {
    SCOPED_TRACE(t.name);
    ctMIME::TEmailServerMime mime;
    mime.Charset = "iso-8859-1";
    mime.TextEncoding = ctMIME::etQuotedPrintable;
    if (t.picture) mime.AddPart("\x89PNG picture bytes", "logo.png", "logo.png", true, ctMIME::etBase64, "");
    VarList.ReparseVars(t.text);
    const size_t lineCount = Whole(mime, t.text).size();
    const std::string header = mime.HeaderBlock();
    TMergedBody merged;
    EXPECT_EQ(merged.Build(t.text, mime, VarList), t.lineWise);
    const bool utf8Template = std::string(t.name) == "template outside Latin-1";
    int lineWise = 0;
    std::vector<std::string> previous;  // one lane's lines, recipient after recipient
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      // The engine hands in the previous message's lines: Fill must not depend on them.
      std::vector<std::string> body = {"left over", "from", "another message"};
      size_t bytes = 0;
      const bool filled = merged.Fill(body, CellsOf(r.cells), bytes);
      const bool cidValue = std::string(r.name) == "picture reference in a value";
      if (t.lineWise) {
        EXPECT_EQ(filled, (r.fitsLatin1 || utf8Template) && !cidValue);
      }
      const std::string text = VarList.ReplaceVars(t.text, CellsOf(r.cells));
      const std::vector<std::string> whole = Whole(mime, text);
      if (!filled) continue;
      ++lineWise;
      EXPECT_EQ(body, whole);
      // ... nor on blank lines of the message's shape (the bulk window's engine holds those).
      std::vector<std::string> blank(lineCount);
      EXPECT_TRUE(merged.Fill(blank, CellsOf(r.cells), bytes));
      EXPECT_EQ(blank, whole);
      // ... nor on the previous recipient's message, lines of other values included.
      EXPECT_TRUE(merged.Fill(previous, CellsOf(r.cells), bytes));
      EXPECT_EQ(previous, whole);
      EXPECT_EQ(bytes, mime.EncodedStream.size());
      EXPECT_EQ(merged.Header(), mime.HeaderBlock());
    }
    if (t.lineWise) {
      EXPECT_EQ(merged.Header(), header);
      EXPECT_GE(lineWise, 6);
    }
  }
}

TEST_F(MergedBodyTest, RefusesWhatItCannotProve) {
  ctMIME::TEmailServerMime mime;
  TMergedBody merged;
  const std::string text = "Dear {First}\n<p>news</p>\n";
  VarList.ReparseVars(text);
  EXPECT_FALSE(merged.Build(text, mime, VarList)) << "nothing encoded yet";
  Whole(mime, text);
  EXPECT_FALSE(merged.Build("Dear Ann\n<p>news</p>\n", mime, VarList)) << "not the text the parts hold";
  VarList.ReparseVars("no variables\n");
  EXPECT_FALSE(merged.Build(text, mime, VarList)) << "variables parsed from another text";
  VarList.ReparseVars(text);
  ASSERT_TRUE(merged.Build(text, mime, VarList));
  mime.TextEncoding = ctMIME::etBase64;
  Whole(mime, "Dear {First}\n<p>other news</p>\n");
  EXPECT_FALSE(merged.Build("Dear {First}\n<p>other news</p>\n", mime, VarList)) << "not quoted-printable";
  std::vector<std::string> body;
  size_t bytes = 0;
  EXPECT_FALSE(merged.Fill(body, CellsOf({}), bytes)) << "a refused template fills nothing";
}
