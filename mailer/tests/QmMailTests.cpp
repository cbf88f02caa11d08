// The mail list and its dictionary, the merge of address workbooks, the status routines, the
// embedded pictures, the skip list and the workbook helpers.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include "KwComm.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwTestEnv.h"
#include "QmTestSupport.h"
#include "QmUtil.h"
#include "XLSBook.h"

using qmtest::CapturedReport;

namespace {

// Gives each test an empty mail list that keeps its rows in the member workbook mail, next to a
// temporary folder for input files. Tests drive the globals MailList and Dict, then read mail
// directly to see which cells were really written.
class MailListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kw::KwCommInitialize();
    dir = kw::test::MakeTempDir("merge");
    qmtest::FreshMailList(mail);
  }
  // Undoes SetUp in reverse. The fixture's members are destroyed after TearDown, so the mail list
  // is dropped while its workbook still exists.
  void TearDown() override {
    qmtest::DropMailList();
    kw::KwCommFinalize();
  }
  // Reads an address workbook written by xlwt.
  void Load(kw::xls::TXLSBook& book, const std::vector<std::vector<std::string>>& rows) {
    // The counter goes up before use, giving addr1.xls, addr2.xls and so on, so a test that loads
    // several books never overwrites an earlier one.
    book.Filename = dir + "/addr" + std::to_string(++files) + ".xls";
    qmtest::WriteXlwt(book.Filename, rows);
    ASSERT_TRUE(ReadXls("Test", &book));
  }
  // Takes the column first, then the row. Row 0 is the header, so the first person is in row 1.
  std::string Cell(int col, int row) { return mail.Sheets().Items(0).GetAsString(col, row); }

  kw::xls::TXLSBook mail;
  std::string dir;
  int files = 0;
};

}  // namespace

TEST(StatusCodes, ErrorCodeOfAndFormat) {
  // Outer blanks are ignored and empty text counts as 0. Text that is not one whole number gives
  // 997, as does 99999999999, which is too large for a 32-bit int. FormatErrorCode pads the same
  // result to six digits, so " 550 " becomes 000550.
  struct Case {
    const char* text;
    int code;
    const char* formatted;
  } cases[] = {
      {"", 0, "000000"},         {"0", 0, "000000"},      {"  0  ", 0, "000000"},
      {"000101", 101, "000101"}, {"101", 101, "000101"},  {" 550 ", 550, "000550"},
      {"5x0", 997, "000997"},    {"abc", 997, "000997"},  {"99999999999", 997, "000997"},
      {"-", 997, "000997"},      {"1 2", 997, "000997"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCodeOf(c.text), c.code) << c.text;
    EXPECT_EQ(FormatErrorCode(c.text), c.formatted) << c.text;
  }
}

// A dictionary entry maps an address to its row, and the sign carries the state: positive is
// listed, negative is known but not listed, and 0 is unknown. Zero is free for that because row 0
// holds the header.
TEST_F(MailListTest, DictionaryAndListRules) {
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);
  EXPECT_TRUE(Dict->StoreDict("Ann@Club.test", -1));
  // The refused call must leave the first entry alone: RowOf still gives -1 below, not -7.
  EXPECT_FALSE(Dict->StoreDict("ANN@club.TEST", -7)) << "same key whatever the case";
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_EQ(prompts.Asked()[0].text, "QmDict.Store-Dict: Dict.Duplicate Key=ANN@CLUB.TEST");
  EXPECT_EQ(Dict->RowOf("ann@club.test"), -1);
  EXPECT_EQ(Dict->RowOf("bob@club.test"), 0);
  // SetRow changes only an address that is already stored; a new one has to go through StoreDict
  // first.
  EXPECT_THROW(Dict->SetRow("bob@club.test", 3), EQmAssertion);

  mail.Sheets().Items(0).SetAsString(vcEmail, 1, "Ann@Club.test");
  mail.Sheets().Items(0).SetAsString(vcFirst, 1, "Ann");
  mail.Sheets().Items(0).SetAsString(vcLast, 1, "Lee");
  mail.Sheets().Items(0).SetAsString(vcSuffix, 1, "Jr");
  // Each case breaks one precondition of AddToList: a well-formed address, a nonzero row, and a
  // row that agrees with the dictionary. In the last case the dictionary holds -1, which the
  // message shows as 1, against the 2 passed in.
  struct Bad {
    const char* addr;
    int row;
    const char* message;
  } bad[] = {
      {"not-an-address", 1, "MailList.AddToList: Invalid Addr=not-an-address"},
      {"ann@club.test", 0, "MailList.AddToList: DictRow=0"},
      {"ann@club.test", 2, "MailList.AddToList: TestDictRow=1 aDictRow=2"},
  };
  for (const auto& b : bad) {
    try {
      MailList->AddToList(b.addr, b.row);
      // Reached only when AddToList returns normally, so a missing exception fails the test as
      // surely as a wrong message does.
      ADD_FAILURE() << b.addr;
    } catch (const EQmAssertion& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  // Turning -1 into 1 marks the address as listed. Row and list index are both 1 here, because
  // entry 0 of the list is the fixed "Ignore" entry.
  Dict->SetRow("ann@club.test", 1);
  EXPECT_EQ(MailList->AddToList("Ann@Club.test", 1), 1);
  EXPECT_THROW(MailList->AddToList("ANN@CLUB.TEST", 1), EQmAssertion) << "already listed";
  EXPECT_EQ(MailList->DisplayName(1), "Ann Lee, Jr");
  EXPECT_EQ(MailList->DisplayName(0), "");
  EXPECT_EQ(MailList->IndexOfRow(1), 1);
  mail.Sheets().Items(0).SetAsString(vcBulkInfo, 1, "<b>&\"Ann\"</b>");
  // ReparseVars gets the same text before each ReplaceVars. BulkInfo has a value in row 1, yet its
  // placeholder must come out unchanged.
  VarList.ReparseVars("Hi {First}: {BulkInfo}");
  EXPECT_EQ(ReplaceVars("Hi {First}: {BulkInfo}", 1), "Hi Ann: {BulkInfo}") << "hidden variables stay";
  // Cell values go into the text HTML-escaped, so a name holding markup characters shows as plain
  // text and cannot open a tag.
  mail.Sheets().Items(0).SetAsString(vcFirst, 1, "<Ann & \"Co\">");
  VarList.ReparseVars("Hi {First}!");
  EXPECT_EQ(ReplaceVars("Hi {First}!", 1), "Hi &lt;Ann &amp; &quot;Co&quot;&gt;!");
  // VarList is shared and not part of the fixture, so the parsed sequence is emptied here rather
  // than left for a later test.
  VarList.ClearSeqList();

  // Clear empties the list down to "Ignore" but keeps the dictionary, turning row 1 into -1. A
  // later merge can therefore find the person's old row again.
  MailList->Clear();
  EXPECT_EQ(MailList->Count(), 1);
  EXPECT_EQ(MailList->Strings(0), "Ignore");
  EXPECT_EQ(Dict->RowOf("ann@club.test"), -1) << "a cleared entry is known but not listed";
}

TEST_F(MailListTest, MergingOneWorkbookTwice) {
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);  // the invalid-address notice
  kw::xls::TXLSBook addr;
  // Five data rows: one has no address and one has a double @, which makes 2 invalid and 3 added.
  // The Nonsense column matches no mail list column and must not stop the merge.
  Load(addr, {{"Mark", "Email", "Last", "First", "HomePhone", "Nonsense"},
              {"1", "ann@club.test", "Lee", "Ann", "5551234", "x"},
              {"1", "Bob@Club.test", "Smith, Jr.", "Bob", "", ""},
              {"1", "", "Nobody", "", "", ""},
              {"1", "bad@@club.test", "Broken", "", "", ""},
              {"1", "cy@club.test", "", "Cy", "+1 (212) 555 0199", ""}});
  {
    CapturedReport report;
    ASSERT_TRUE(MailList->MergeAddrList(addr, "Members.xls", false));
    EXPECT_EQ(MergeCounters.RowsRead, 5);
    EXPECT_EQ(MergeCounters.Added, 3);
    EXPECT_EQ(MergeCounters.Invalid, 2);
    EXPECT_EQ(MergeCounters.Duplicates, 0);
    EXPECT_TRUE(report.shown) << "invalid rows show the progress window";
    EXPECT_EQ(report.lines.front(), "<Loading Addresses from Members.xls");
    EXPECT_TRUE(report.Has("Email Address                 Name                          Comments"));
    EXPECT_TRUE(report.Has("                              Nobody                        No Email address"));
    EXPECT_TRUE(report.Has("bad@@club.test                Broken                        Invalid Email address"));
    EXPECT_TRUE(report.Has(">     5  Addresses read from Members.xls"));
    EXPECT_TRUE(report.Has("      3  Addresses added to MailList"));
  }
  ASSERT_EQ(prompts.Asked().back().text, "Found 2 invalid email address(s)");
  // New rows at the end, in order, with the source; column 0 (the send mark) never copied.
  EXPECT_EQ(Cell(vcEmail, 1), "ann@club.test");
  // The address is stored as spelled in the workbook; only the comparison of keys ignores case.
  EXPECT_EQ(Cell(vcEmail, 2), "Bob@Club.test");
  EXPECT_EQ(Cell(vcEmail, 3), "cy@club.test");
  EXPECT_EQ(Cell(0, 1), "");
  EXPECT_EQ(Cell(vcSource, 2), "Members.xls");
  // Phone numbers are rewritten to one form. 5551234 has no area code and gets 000, while +1 (212)
  // 555 0199 loses its country code and becomes 212/555-0199.
  EXPECT_EQ(Cell(16, 1), "000/555-1234");
  EXPECT_EQ(Cell(16, 3), "212/555-0199");
  // The Last cell is parsed as a name and the Name cell rebuilt in sort form.
  EXPECT_EQ(Cell(vcLast, 2), "Smith");
  EXPECT_EQ(Cell(vcSuffix, 2), "Jr");
  EXPECT_EQ(Cell(vcName, 2), "Smith, Jr, Bob");
  EXPECT_EQ(Cell(vcName, 1), "Lee, Ann");
  // Three people plus the "Ignore" entry.
  EXPECT_EQ(MailList->Count(), 4);

  // The two invalid rows are reported again on the second merge, so another answer must be queued.
  // The three good addresses are still listed, that is, have positive rows, and so count as
  // duplicates.
  prompts.Answer(kw::pbOK);
  {
    CapturedReport report;
    ASSERT_TRUE(MailList->MergeAddrList(addr, "Members.xls", false));
    EXPECT_EQ(MergeCounters.Duplicates, 3);
    EXPECT_EQ(MergeCounters.Added, 0);
    EXPECT_TRUE(report.Has("Bob@Club.test                 Smith, Jr, Bob                Duplicate Email address"));
  }
  EXPECT_EQ(mail.Sheets().Items(0).LastRow, 3) << "no row added";

  // Cleared and merged again: every address is found, none added; a reload adds nothing new.
  MailList->Clear();
  // After Clear the same addresses have negative rows, so they count as found instead of
  // duplicate. The last argument, true, makes the merge a reload, which lists known people again
  // but adds no one.
  prompts.Answer(kw::pbOK);
  ASSERT_TRUE(MailList->MergeAddrList(addr, "", true));
  EXPECT_EQ(MergeCounters.FoundInMailList, 3);
  EXPECT_EQ(MergeCounters.Added, 0);
  kw::xls::TXLSBook more;
  // The heading is matched whatever its case. The address is unknown, so the reload skips it and
  // its dictionary row stays 0.
  Load(more, {{"", "EMAIL"}, {"", "new@club.test"}});
  ASSERT_TRUE(MailList->MergeAddrList(more, "", true));
  EXPECT_EQ(MergeCounters.Added, 0);
  EXPECT_EQ(Dict->RowOf("new@club.test"), 0);
  EXPECT_EQ(mail.Sheets().Items(0).LastRow, 3);
}

TEST_F(MailListTest, UpdateNeverClearsAnOptOutOrTheSendHistory) {
  // With this setting on, a merge overwrites the cells of people it already knows. The test
  // switches it off again at the end.
  kw::Usr->SetEmailUpdateMailList(true);
  kw::xls::TXLSBook first;
  Load(first, {{"", "Email", "First", "OptOut"}, {"", "OUT@club.test", "Old", ""}, {"", "in@club.test", "Ina", ""}});
  ASSERT_TRUE(MailList->MergeAddrList(first, "First.xls", false));
  // Ann opted out; both have a send history.
  MailList->SetCell(vcBulkError, 1, "000101");
  MailList->SetCell(vcOptOut, 1, "Y");
  for (int i : {1, 2}) {
    MailList->SetCell(vcLastSent, i, "12/01/2026");
    MailList->SetCell(vcSubject, i, "Newsletter");
  }
  // Without this Clear both people would still be listed, and the second merge would treat them as
  // duplicates instead of updating them.
  MailList->Clear();
  kw::xls::TXLSBook second;
  // The file tries both directions: row 1 would cancel an opt-out, row 2 would set one along with
  // a 550 status. Both also carry an older send date and subject. Only the address spelling, the
  // first name and the source may change.
  Load(second, {{"", "Email", "First", "OptOut", "BulkError", "LastSent", "Subject"},
                {"", "out@club.test", "New", "N", "0", "01/01/2020", "Old news"},
                {"", "in@club.test", "Inez", "Y", "550", "01/01/2020", "Old news"}});
  ASSERT_TRUE(MailList->MergeAddrList(second, "Second.xls", false));
  EXPECT_EQ(MergeCounters.FoundInMailList, 2);
  EXPECT_EQ(Cell(vcEmail, 1), "out@club.test") << "the new spelling of the address is taken";
  EXPECT_EQ(Cell(vcFirst, 1), "New");
  EXPECT_EQ(Cell(vcBulkError, 1), "000101");
  EXPECT_EQ(Cell(vcOptOut, 1), "Y");
  EXPECT_EQ(Cell(vcSource, 1), "Second.xls");
  EXPECT_EQ(Cell(vcFirst, 2), "Inez");
  EXPECT_EQ(Cell(vcOptOut, 2), "") << "an import never changes a known row's opt-out";
  EXPECT_EQ(Cell(vcBulkError, 2), "") << "nor its status";
  for (int row : {1, 2}) {
    EXPECT_EQ(Cell(vcLastSent, row), "12/01/2026");
    EXPECT_EQ(Cell(vcSubject, row), "Newsletter");
  }
  kw::Usr->SetEmailUpdateMailList(false);
}

TEST_F(MailListTest, StatusOneHundredOneIsTheOneOptOutRule) {
  kw::xls::TXLSBook first;
  // For new rows the two columns are brought into line: OptOut True sets status 000101, and status
  // 101 sets OptOut to True. Any other status, such as 550, is kept as written and opts no one
  // out.
  Load(first, {{"", "Email", "OptOut", "BulkError"},
               {"", "true@club.test", "True", ""},
               {"", "false@club.test", "False", ""},
               {"", "status@club.test", "False", "101"},
               {"", "plain@club.test", "", "550"}});
  ASSERT_TRUE(MailList->MergeAddrList(first, "First.xls", false));
  struct Row {
    const char* address;
    bool out;
    const char* optOut;
    const char* status;
  } rows[] = {{"true@club.test", true, "True", "000101"},
              {"false@club.test", false, "False", ""},
              {"status@club.test", true, "True", "000101"},
              {"plain@club.test", false, "", "550"}};
  for (const auto& r : rows) {
    const int index = MailList->IndexOf(r.address);
    // Index 0 is the "Ignore" entry, so a person who was really listed has an index above 0.
    ASSERT_GT(index, 0) << r.address;
    EXPECT_EQ(MailList->IsOptedOut(index), r.out) << r.address;
    EXPECT_EQ(MailList->GetCell(vcOptOut, index), r.optOut) << r.address;
    EXPECT_EQ(MailList->GetCell(vcBulkError, index), r.status) << r.address;
  }
  // An import never changes the opt-out of a known row, either way: only the person editor and
  // the grid's OptOut tick do.
  kw::Usr->SetEmailUpdateMailList(true);
  MailList->Clear();
  kw::xls::TXLSBook second;
  // The values are swapped against the first file, so one row tries to opt out and the other to
  // opt back in. Neither may take effect.
  Load(second, {{"", "Email", "OptOut"}, {"", "false@club.test", "True"}, {"", "true@club.test", "False"}});
  ASSERT_TRUE(MailList->MergeAddrList(second, "Second.xls", false));
  kw::Usr->SetEmailUpdateMailList(false);
  const int now = MailList->IndexOf("false@club.test"), still = MailList->IndexOf("true@club.test");
  EXPECT_FALSE(MailList->IsOptedOut(now));
  EXPECT_EQ(MailList->GetCell(vcBulkError, now), "");
  EXPECT_EQ(MailList->GetCell(vcOptOut, now), "False");
  EXPECT_TRUE(MailList->IsOptedOut(still));
  EXPECT_EQ(MailList->GetCell(vcOptOut, still), "True");
}

TEST_F(MailListTest, AnInternalErrorClosesTheReportSection) {
  // The dictionary says row 1 holds ann, the workbook holds someone else there: an update of
  // that row is an internal error.
  mail.Sheets().Items(0).SetAsString(vcEmail, 1, "other@club.test");
  // The -1 points at row 1 without listing the address, which sends the merge down the update path
  // to a row that belongs to someone else.
  Dict->StoreDict("ann@club.test", -1);
  kw::Usr->SetEmailUpdateMailList(true);
  kw::xls::TXLSBook addr;
  Load(addr, {{"", "Email", "First"}, {"", "ann@club.test", "Ann"}});
  CapturedReport report;
  EXPECT_THROW(MailList->MergeAddrList(addr, "Odd.xls", false), EQmAssertion);
  // EXPECT_THROW does not end the test when it fails, so the setting is switched off either way.
  kw::Usr->SetEmailUpdateMailList(false);
  int opened = 0, closed = 0;
  for (const auto& line : report.lines) {
    // Searching backwards from position 0 can match only at the start of the line. A leading <
    // opens a report section and a leading > closes one.
    if (line.rfind("<", 0) == 0) ++opened;
    if (line.rfind(">", 0) == 0) ++closed;
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(closed, opened) << "the section opened by the merge is closed";
}

TEST_F(MailListTest, RefusalsAndTheRowLimit) {
  kw::test::ScriptedPrompts prompts;
  kw::xls::TXLSBook noEmail;
  Load(noEmail, {{"", "First", "Last"}, {"", "Ann", "Lee"}});
  prompts.Answer(kw::pbOK);
  EXPECT_FALSE(MailList->MergeAddrList(noEmail, "Odd.xls", false));
  EXPECT_NE(prompts.Asked().back().text.find("has no \"Email\" column"), std::string::npos);
  // Still only the "Ignore" entry: the refused workbook listed nobody.
  EXPECT_EQ(MailList->Count(), 1);

  kw::xls::TXLSBook empty;
  EXPECT_FALSE(MailList->MergeAddrList(empty, "Empty.xls", false));

  // Two "Email" columns: the last gives the address, the other is not copied.
  kw::xls::TXLSBook twice;
  Load(twice, {{"", "Email", "Email"}, {"", "home@club.test", "work@club.test"}});
  ASSERT_TRUE(MailList->MergeAddrList(twice, "Twice.xls", false));
  EXPECT_EQ(MergeCounters.Added, 1);
  EXPECT_EQ(Cell(vcEmail, 1), "work@club.test");

  // The mail list is one row short of the workbook's limit.
  MailList->Clear();
  // New rows go after the last used one, so filling this single cell is enough to leave exactly
  // one free row. Of the three addresses a takes it, while b and c are left out and b stays
  // unknown to the dictionary.
  mail.Sheets().Items(0).SetAsString(vcEmail, MaxMailRow - 1, "last@club.test");
  Dict->StoreDict("last@club.test", -(MaxMailRow - 1));
  kw::xls::TXLSBook addr;
  Load(addr, {{"", "Email"}, {"", "a@club.test"}, {"", "b@club.test"}, {"", "c@club.test"}});
  prompts.Answer(kw::pbOK);
  CapturedReport report;
  ASSERT_TRUE(MailList->MergeAddrList(addr, "Big.xls", false));
  EXPECT_EQ(MergeCounters.Added, 1);
  EXPECT_EQ(Cell(vcEmail, MaxMailRow), "a@club.test");
  EXPECT_EQ(Dict->RowOf("b@club.test"), 0);
  EXPECT_NE(prompts.Asked().back().text.find("at most 65535 addresses"), std::string::npos)
      << prompts.Asked().back().text;
  EXPECT_EQ(mail.Sheets().Items(0).LastRow, MaxMailRow);
}

TEST(EmbeddedPictures, EveryKindBecomesJpeg) {
  // Uses EXPECT because an ASSERT cannot stand in a function that returns a value. The size is
  // passed on explicitly since picture data contains zero bytes.
  auto encode = [](const QImage& img, const char* fmt) {
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    EXPECT_TRUE(img.save(&buf, fmt)) << fmt;
    return std::string(out.constData(), size_t(out.size()));
  };
  QImage red(20, 10, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  // JPEG has no transparency. These pixels are transparent black, so they would turn out black
  // unless the picture is first laid on white.
  QImage clear(8, 8, QImage::Format_ARGB32);
  clear.fill(Qt::transparent);
  const std::string jpeg = encode(red, "JPEG");
  // A 1x1 GIF whose only pixel is transparent.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43);
  struct Case {
    const char* what;
    std::string data;
    int width, height;
    QColor color;
  } cases[] = {
      {"BMP", encode(red, "BMP"), 20, 10, QColor(255, 0, 0)},
      {"PNG on white", encode(clear, "PNG"), 8, 8, QColor(255, 255, 255)},
      {"ICO", encode(red, "ICO"), 20, 10, QColor(255, 0, 0)},
      {"GIF on white", gif, 1, 1, QColor(255, 255, 255)},
  };
  kw::test::ScriptedPrompts prompts;
  for (const auto& c : cases) {
    auto out = TEmbedList::LoadGraphic(c.data);
    ASSERT_TRUE(out) << c.what;
    QImage back;
    ASSERT_TRUE(back.loadFromData(reinterpret_cast<const uchar*>(out->data()), int(out->size()), "JPEG")) << c.what;
    EXPECT_EQ(back.width(), c.width) << c.what;
    EXPECT_EQ(back.height(), c.height) << c.what;
    const QColor px = back.pixelColor(0, 0);
    // JPEG is lossy, hence the tolerance of 12. Red and green are enough to tell the cases apart:
    // black fails on red, and white differs from pure red on green.
    EXPECT_NEAR(px.red(), c.color.red(), 12) << c.what;
    EXPECT_NEAR(px.green(), c.color.green(), 12) << c.what;
  }
  // The bytes must be identical, since encoding a JPEG again would cost quality.
  EXPECT_EQ(*TEmbedList::LoadGraphic(jpeg), jpeg) << "JPEG is kept as it stands";
  EXPECT_FALSE(TEmbedList::LoadGraphic("plain text, no picture"));
  EXPECT_TRUE(prompts.Asked().empty()) << "unknown data is refused silently";

  prompts.Answer(kw::pbOK);
  // The length is given because the data holds zero bytes, at which a plain C string would end.
  const std::string wmf("\xD7\xCD\xC6\x9A\x00\x00\x00\x00\x00\x00\x10\x00", 12);
  EXPECT_FALSE(TEmbedList::LoadGraphic(wmf));
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_EQ(prompts.Asked()[0].text, "QmUtil.LoadGraphic: Graphic format=\"WMF\" is not supported.");
  prompts.Answer(kw::pbOK);
  // The first 40 bytes still hold the PNG signature and header, so the format is recognised but
  // the pixels are missing. Unlike unknown data, this brings up a message.
  EXPECT_FALSE(TEmbedList::LoadGraphic(encode(red, "PNG").substr(0, 40))) << "a damaged picture";
  EXPECT_EQ(prompts.Asked().size(), 2u);

  TEmbedList list;
  list.Add("pic1.jpg", jpeg);
  EXPECT_EQ(list.MemStream(0), jpeg);
  EXPECT_THROW(list.MemStream(1), EQmAssertion);
  EXPECT_THROW(list.MemStream(-1), EQmAssertion);
}

TEST(SkipListTest, KeptSortedOnceEachInTheSettings) {
  kw::KwCommInitialize();
  TSkipList skip("SkipList");
  // Adding a code twice keeps one entry, and removing the absent 550 changes nothing, which leaves
  // two. Codes are held as six-digit text, so text order equals number order.
  skip.Add(997);
  skip.Add(997);
  skip.Add(101);
  skip.Remove(550);
  ASSERT_EQ(skip.Count(), 2);
  EXPECT_EQ(skip.Strings(0), "000101");
  EXPECT_EQ(skip.Strings(1), "000997");
  skip.Save();
  kw::TRegIntegerList stored;
  ASSERT_TRUE(kw::GetRegIntegerList("\\Software\\KWS\\Quillmast\\SkipList", stored));
  EXPECT_EQ(stored, (kw::TRegIntegerList{{"000101", 101}, {"000997", 997}}));
  // Saving again must replace the stored list, not add to it: the second object loads 997 alone.
  skip.Remove(101);
  skip.Save();
  TSkipList again("SkipList");
  again.Load();
  ASSERT_EQ(again.Count(), 1);
  EXPECT_EQ(again.Objects(0), 997);
  kw::KwCommFinalize();
}

TEST(WorkbookHelpers, EmptinessWritingAndFailures) {
  const std::string dir = kw::test::MakeTempDir("helpers");
  kw::test::ScriptedPrompts prompts;
  kw::xls::TXLSBook book;
  EXPECT_TRUE(IsXlsEmpty(&book));
  // A single cell is enough to make a book non-empty, even in the header row.
  book.Sheets().Items(0).SetAsString(0, 0, "x");
  EXPECT_FALSE(IsXlsEmpty(&book));

  kw::xls::TXLSBook empty;
  // The folders do not exist yet. Answering No writes no file; the .XlsVar save below creates the
  // folders as well as the file.
  empty.Filename = dir + "/sub/folder/Empty.XLS";
  prompts.Answer(kw::pbNo);
  EXPECT_FALSE(WriteXls("T", &empty));
  EXPECT_EQ(prompts.Asked().back().text, "Save the empty FileName=" + empty.Filename + "?");
  EXPECT_FALSE(std::filesystem::exists(empty.Filename));
  empty.Filename = dir + "/sub/folder/Empty.XlsVar";
  EXPECT_TRUE(WriteXls("T", &empty)) << "no question for a .XlsVar file";
  EXPECT_TRUE(std::filesystem::exists(empty.Filename));
  EXPECT_EQ(prompts.Asked().size(), 1u);
  // Any text before the dot is fine, but the extension .csv is refused with an exception and not
  // with a question.
  empty.Filename = dir + "/Empty.csv";
  EXPECT_THROW(WriteXls("T", &empty), EQmAssertion);

  kw::xls::TXLSBook rows;
  AddXlsRow(&rows, "", "", 0, true);
  rows.Sheets().Items(0).SetAsString(0, 0, "Ignore");
  rows.Sheets().Items(0).SetAsString(1, 0, "Email");
  rows.Sheets().Items(0).SetAsString(2, 0, "Last");
  AddXlsRow(&rows, "ann@club.test", "Lee, Ann", 1, false);
  AddXlsRow(&rows, "bob@club.test", "Smith, Bob", 0, false);
  rows.Filename = dir + "/Rows.xls";
  ASSERT_TRUE(WriteXls("T", &rows));
  auto read = qmtest::ReadXlrd(rows.Filename);
  ASSERT_EQ(read.size(), 3u);
  // The fourth argument of AddXlsRow lands in column 0. It is stored as a number, which the reader
  // returns as 1.0.
  EXPECT_EQ(read[1], (std::vector<std::string>{"1.0", "ann@club.test", "Lee, Ann"}));
  EXPECT_EQ(read[2][1], "bob@club.test");

  // A file another writer holds: a message, then the silent abort.
  const int fd = ::open(rows.Filename.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the opened file, not to the process, so ReadXls meets a conflict when
  // it opens the same file itself.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  kw::xls::TXLSBook locked;
  locked.Filename = rows.Filename;
  prompts.Answer(kw::pbOK);
  EXPECT_THROW(ReadXls("QmData.Load-XlsMail", &locked), kw::EAbort);
  EXPECT_EQ(prompts.Asked().back().text,
            "QmData.Load-XlsMail: Another application, probably Xcel,\ris accessing file=" + rows.Filename);
  ::close(fd);

  kw::test::WriteFile(dir + "/Broken.xls", "this is not a workbook");
  kw::xls::TXLSBook broken;
  broken.Filename = dir + "/Broken.xls";
  try {
    ReadXls("QmData.Load-XlsMail", &broken);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // Position 0 means the message starts with the caller's name that was passed to ReadXls.
    EXPECT_EQ(std::string(e.what()).rfind("QmData.Load-XlsMail Err=", 0), 0u) << e.what();
  }
}

TEST(SmallHelpers, FoldersAndContactNames) {
  struct Prev {
    const char* name;
    // The suffix counts in either case, but only at the very end and with at least one character
    // before it, so "_PREV" alone is no such folder.
    bool prev;
  } prevs[] = {{"Demo_PREV", true}, {"demo_prev", true}, {"_PREV", false}, {"Demo", false}, {"Demo_PREVx", false}};
  for (const auto& p : prevs) EXPECT_EQ(IsPrevFolder(p.name), p.prev) << p.name;
  struct Contact {
    const char* text;
    const char* name;
  } contacts[] = {{"(John Smith)", "John Smith"}, {"John (Home)", "John"}, {"Smith)", "Smith)"},
                  {" Ann Lee ", "Ann Lee"},      {")", ")"},              {"A (b) (c)", "A (b)"}};
  // A closing bracket at the end cuts the text at the last opening one, so "A (b) (c)" gives "A
  // (b)". If nothing stands before the brackets, their content is the name, and without an opening
  // bracket the text stays.
  for (const auto& c : contacts) EXPECT_EQ(ContactNameOfText(c.text), c.name) << c.text;
  kw::mapi::PropHolder item;
  item.SetProp(kw::mapi::PR_DISPLAY_NAME, std::string("Ann Lee (Work)"));
  EXPECT_EQ(GetContactName(item), "Ann Lee");
  // When both properties are set, the normalized subject wins over the display name.
  item.SetProp(kw::mapi::PR_NORMALIZED_SUBJECT, std::string("Bob"));
  EXPECT_EQ(GetContactName(item), "Bob");
}
