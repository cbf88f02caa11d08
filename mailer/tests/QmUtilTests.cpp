// The variable table and merge, and the person-name parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "KwTestEnv.h"
#include "QmUtil.h"

namespace {

struct Row {
  std::map<int, std::string> cells;
  // The returned function keeps a pointer to this Row, so the Row must outlive it. A column
  // without an entry reads as empty text.
  TVarCells Cells() const {
    return [this](int col) {
      auto it = cells.find(col);
      return it == cells.end() ? std::string() : it->second;
    };
  }
};

std::string Merge(const std::string& text, const Row& row, bool html = true) {
  // ReplaceVars works with the positions found by the last ReparseVars, so the same text has to be
  // parsed first; the list is global and holds one parsed text at a time.
  VarList.ReparseVars(text);
  return VarList.ReplaceVars(text, row.Cells(), html);
}

class VarListTest : public ::testing::Test {
 protected:
  // VarList is shared by all tests of the program, and a fixed Value set in one would otherwise
  // show up in the next.
  void SetUp() override { VarList.ClearSeqList(); }
  void TearDown() override { VarList.ClearSeqList(); }
};

}  // namespace

TEST(NameParser, TableOfNames) {
  // The rows pin these rules: periods go ("K.L." gives "KL"), a word repeated right after itself
  // counts once, and MBA or CPA is dropped while PhD, III and md stay as suffixes. A single word
  // is a last name. Without a comma the final name word is the last name, so "van Dyke" has the
  // first name "van"; with the last name first, "van Dyke, Ann Marie" keeps it whole.
  struct Case {
    const char* text;
    const char *prefix, *first, *middle, *last, *suffix, *sort;
  } cases[] = {
      {"Dr. John Q. Public, Jr.", "Dr", "John", "Q", "Public", "Jr", "Public, Jr, Dr John Q"},
      {"Smith, John A", "", "John", "A", "Smith", "", "Smith, John A"},
      {"Smith", "", "", "", "Smith", "", "Smith"},
      {"Jane Doe MBA", "", "Jane", "", "Doe", "", "Doe, Jane"},
      {"Mr Mrs John Smith", "Mr Mrs", "John", "", "Smith", "", "Smith, Mr Mrs John"},
      {"van Dyke", "", "van", "", "Dyke", "", "Dyke, van"},
      {"dyke, Ann", "", "Ann", "", "dyke", "", "Dyke, Ann"},
      {"John John Smith", "", "John", "", "Smith", "", "Smith, John"},
      {"John Paul Paul Smith", "", "John", "Paul", "Smith", "", "Smith, John Paul"},
      {"Dr., Jr. MBA, .", "Dr", "", "", "", "Jr", ""},
      {"", "", "", "", "", "", ""},
      {"Jos\xC3\xA9 Mar\xC3\xAD" "a \xC3\x81lvarez-N\xC3\xBA\xC3\xB1\x65z", "", "Jos\xC3\xA9", "Mar\xC3\xAD\x61",
       "\xC3\x81lvarez-N\xC3\xBA\xC3\xB1\x65z", "", "\xC3\x81lvarez-N\xC3\xBA\xC3\xB1\x65z, Jos\xC3\xA9 Mar\xC3\xAD\x61"},
      {"Se\xC3\xB1or Juan P\xC3\xA9rez III", "Se\xC3\xB1or", "Juan", "", "P\xC3\xA9rez", "III",
       "P\xC3\xA9rez, III, Se\xC3\xB1or Juan"},
      {"SMITH, JOHN, Esq., CPA", "", "JOHN", "", "SMITH", "Esq", "SMITH, Esq, JOHN"},
      {"Prof. Dr. Hans-J\xC3\xBCrgen von der Heide PhD", "Prof Dr", "Hans-J\xC3\xBCrgen", "von der", "Heide", "PhD",
       "Heide, PhD, Prof Dr Hans-J\xC3\xBCrgen von der"},
      {"Mary K.L. Blige", "", "Mary", "KL", "Blige", "", "Blige, Mary KL"},
      {"Mary J.R. Blige", "", "Mary", "", "Blige", "JR", "Blige, JR, Mary"},  // JR reads as the suffix Jr
      {"mr. bob jones jr md", "mr", "bob", "", "jones", "jr, md", "Jones, jr, md, mr bob"},
      // A compound last name written first stays whole.
      {"van Dyke, Ann Marie", "", "Ann", "Marie", "van Dyke", "", "Van Dyke, Ann Marie"},
      {"de la Cruz, Maria", "", "Maria", "", "de la Cruz", "", "De la Cruz, Maria"},
      {"Ludwig van Beethoven", "", "Ludwig", "van", "Beethoven", "", "Beethoven, Ludwig van"},
  };
  for (const auto& c : cases) {
    TParsedName n = ParseName(c.text);
    EXPECT_EQ(n.Prefix, c.prefix) << c.text;
    EXPECT_EQ(n.First, c.first) << c.text;
    EXPECT_EQ(n.Middle, c.middle) << c.text;
    EXPECT_EQ(n.Last, c.last) << c.text;
    EXPECT_EQ(n.Suffix, c.suffix) << c.text;
    // The order is last name, suffix, then prefix, first and middle. Only the first letter is
    // raised, and only here: "dyke, Ann" sorts as "Dyke, Ann" while Last stays "dyke".
    EXPECT_EQ(n.SortName, c.sort) << c.text;
  }
  // The sizes are fixed here, so adding a word to one of the name tables means changing its number
  // too.
  EXPECT_EQ(NameTitles().size(), 28u);
  EXPECT_EQ(NameSuffixes().size(), 10u);
  EXPECT_EQ(NameDesignations().size(), 37u);
  EXPECT_EQ(BuildSortName("", "", "", "smith", ""), "Smith");
  EXPECT_EQ(BuildSortName("Mr", "", "", "Smith", "Jr"), "Smith, Jr, Mr");
}

TEST_F(VarListTest, TableLookupsAndLists) {
  // Of the 47 variables 8 are hidden, index 0 and 39 to 45; the 39 others and "(ignore)" in front
  // make 40.
  EXPECT_EQ(VarList.PickList.size(), 40u);
  EXPECT_EQ(VarList.PickList[0].Name, "(ignore)");
  EXPECT_EQ(VarList.PickList.back().Name, "Source");
  EXPECT_EQ(VarList.PickList.back().Index, 46);
  for (int i = 0; i < VarItemCount; ++i) {
    EXPECT_EQ(VarItems[i].Index, i);
    EXPECT_EQ(VarItems[i].Hidden, i == 0 || (i >= 39 && i <= 45)) << i;
  }
  // The lookup ignores case and returns the table entry itself, not a copy, which is why a Value
  // set through it takes effect in later merges.
  EXPECT_EQ(VarList.Item_ByVarName("email"), &VarItems[1]);
  EXPECT_EQ(VarList.Cnt_ByVarName("#SECS"), 41);
  // An unknown name is an ordinary answer, -1, while a blank name or an index past 46 throws.
  EXPECT_EQ(VarList.Cnt_ByVarName("Nickname"), -1);
  EXPECT_THROW(VarList.Cnt_ByVarName(""), EQmAssertion);
  EXPECT_THROW(VarList.Item_ByCnt(47), EQmAssertion);
  EXPECT_EQ(VarList.Item_ByCnt(46).VarName, "Source");
  EXPECT_STREQ(VarTests[1], "<   is less than");
  EXPECT_STREQ(VarTests[4], "<> is not equal");
  EXPECT_STREQ(VarTests[8], "contains");
}

TEST_F(VarListTest, EveryVariableMergesAndHiddenOnesStayLiteral) {
  Row row;
  // Each cell holds its own column number, so a variable that read the wrong column would show it.
  for (int i = 0; i < VarItemCount; ++i) row.cells[i] = "v" + std::to_string(i);
  for (int i = 0; i < VarItemCount; ++i) {
    const std::string text = "<p>{" + VarItems[i].VarName + "}</p>";
    const std::string expect = VarItems[i].Hidden ? text : "<p>v" + std::to_string(i) + "</p>";
    EXPECT_EQ(Merge(text, row), expect) << VarItems[i].VarName;
  }
}

TEST_F(VarListTest, ReplaceVarsTable) {
  // The home address lacks a state and the work address a ZIP, so the joined forms must leave out
  // the comma or the ZIP. The work state does not stand in for the missing home state: {State}
  // stays empty.
  Row ann;
  ann.cells = {{vcFirst, "Ann"}, {vcLast, "Lee"}, {vcSuffix, "Jr"}, {vcPrefix, "Dr"},
               {vcHomeCity, "Springfield"}, {vcHomeZip, "12345"}, {vcWorkCity, "Shelbyville"},
               {vcWorkState, "IL"}, {11, "1 Main St"}, {16, "555-0100"}};
  // Here {FirstMid} still yields the blank between its two parts, so its value is not empty and
  // nothing after it is swallowed.
  Row empty;
  // An opening brace reaches to the next closing one, so in "{a{First} and }" the name read is
  // "a{First", which is unknown and stays as written. Blanks and line breaks around a name are
  // ignored, but one inside it makes it unknown.
  struct Case {
    const char* text;
    const Row* row;
    const char* expect;
  } cases[] = {
      {"Dear {First}!", &ann, "Dear Ann!"},
      {"Dear { First }, {first} {FIRST}", &ann, "Dear Ann, Ann Ann"},
      {"{FullName}|{FirstMid}|{LastSuf}", &ann, "Dr Ann Lee, Jr|Ann |Lee, Jr"},
      {"{ FullName }! {lastsuf\r\n}", &ann, "Dr Ann Lee, Jr! Lee, Jr"},
      {"{CityStateZip}|{HomeCityStateZip}|{WorkCityStateZip}", &ann, "Springfield 12345|Springfield 12345|Shelbyville, IL"},
      {"{Addr1}/{City}/{Zip}/{Phone}/{State}/{Addr2}", &ann, "1 Main St/Springfield/12345/555-0100//"},
      {"{Subject} {Ignore} {Nickname} {BulkError}", &ann, "{Subject} {Ignore} {Nickname} {BulkError}"},
      {"{a{First} and } alone", &ann, "{a{First} and } alone"},
      {"Hi {First without end {Last}", &ann, "Hi {First without end {Last}"},
      {"ends with {", &ann, "ends with {"},
      {"no braces at all", &ann, "no braces at all"},
      {"{Full\r\nName}", &ann, "{Full\r\nName}"},
      {"{First\r\n}", &ann, "Ann"},
      // An empty value swallows commas, colons, blanks and no-break spaces after it.
      {"Dear {First}, welcome", &empty, "Dear welcome"},
      {"Dear {First},&NBSP; :welcome", &empty, "Dear welcome"},
      {"Dear {First}x", &empty, "Dear x"},
      {"{FirstMid}.", &empty, " ."},
      {"{FullName}, hi", &empty, "hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(Merge(c.text, *c.row), c.expect) << c.text;
}

TEST_F(VarListTest, CellValuesAreEscapedInHtmlAndFixedValuesAreNot) {
  Row row;
  row.cells = {{vcFirst, "Tom & \"Jerry\" <script>"}, {vcLast, "O'Neil"}, {vcHomeCity, "A<B"}};
  EXPECT_EQ(Merge("<p>{First} {LastSuf} {CityStateZip}</p>", row),
            "<p>Tom &amp; &quot;Jerry&quot; &lt;script&gt; O&#39;Neil A&lt;B</p>");
  EXPECT_EQ(Merge("{First}", row, false), "Tom & \"Jerry\" <script>");
  // A fixed Value wins over the recipient's cell: {First} gives "Members" although the row holds
  // another name.
  VarList.Item_ByVarName("Organization")->Value = "<b>Springfield Golf Club</b>";
  VarList.Item_ByVarName("First")->Value = "Members";
  // The fixed values hold after the sender parses its HTML again, for every recipient.
  EXPECT_EQ(Merge("{Organization}: Dear {First}", row), "<b>Springfield Golf Club</b>: Dear Members");
  VarList.ReparseVars("{First}");
  EXPECT_EQ(VarList.ReplaceVars("{First}", Row().Cells()), "Members");
  // This drops the fixed values along with the parsed positions, so {First} reads the empty row
  // again.
  VarList.ClearSeqList();
  EXPECT_EQ(Merge("{First}", Row()), "");
}

TEST_F(VarListTest, EmptyBracesAndForeignTexts) {
  {
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    prompts.Answer(kw::pbOK);
    // Each pair of blank braces raises one message, hence the two answers prepared, and leaves no
    // entry in SeqList.
    VarList.ReparseVars("a {} b {  } c {First}");
    ASSERT_EQ(prompts.Asked().size(), 2u);
    EXPECT_EQ(prompts.Asked()[0].text, "VarList.Item_ByVarName: Value is blank");
    ASSERT_EQ(VarList.SeqList.size(), 1u);
    // The opening brace is the 15th character of the text and the closing one the 21st.
    EXPECT_EQ(VarList.SeqList[0].BegPos, 15);
    EXPECT_EQ(VarList.SeqList[0].EndPos, 21);
  }
  // A text other than the one parsed is a programming error, never a wrong copy.
  VarList.ReparseVars("Dear {First}, hello {Last}");
  // The first text ends before the recorded positions; the second has one more blank, which shifts
  // every brace by one.
  EXPECT_THROW(VarList.ReplaceVars("Dear", Row().Cells()), EQmAssertion);
  EXPECT_THROW(VarList.ReplaceVars("Dear  {First}, hello {Last}", Row().Cells()), EQmAssertion);
}

// The pickers' times, in local time: the hour on a 12-hour clock with a/p, the year in two or four
// digits.
TEST(FileTimeText, TwelveHourClockAndYearDigits) {
  const char* oldTz = getenv("TZ");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards oldTz
  // only tells whether TZ was set.
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 946684800 is midnight UTC on 1 January 2000, so 13 hours and 7 minutes later reads 01:07p.
  // 1796083199 is one second before December 2026: the 59 seconds are cut, not rounded up into the
  // next day.
  struct Case {
    int64_t seconds;
    int yearDigits;
    const char* text;
  } cases[] = {
      {0, 2, "12:00a 01/01/70"},                   // midnight is 12 a
      {0, 4, "12:00a 01/01/1970"},
      {12 * 3600 + 5 * 60, 2, "12:05p 01/01/70"},  // noon is 12 p
      {946684800 + 13 * 3600 + 7 * 60, 2, "01:07p 01/01/00"},
      {946684800 + 13 * 3600 + 7 * 60, 4, "01:07p 01/01/2000"},
      {1796083199, 4, "11:59p 11/30/2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileTimeText(c.seconds, c.yearDigits), c.text) << c.seconds;
  // An unset TZ must be removed again, since an empty one means UTC and not the system's zone.
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
