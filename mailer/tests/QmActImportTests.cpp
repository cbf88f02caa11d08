// The contact-database import over a .DBF contact table written by python3-dbf: the contacts with
// a valid address become rows with the name parts cut from the full name, numbered without gaps;
// a database already open is read without being opened again; a broken table gives a message
// naming it and no workbook.
#include <gtest/gtest.h>

#include <filesystem>

#include "KwComm.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmActImport.h"
#include "QmData.h"
#include "QmTestSupport.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

namespace {


class ActImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kw::KwCommInitialize();
    kw::Usr->SetEmailCampFolders(kw::test::MakeTempDir("ac") + "/Campaigns");
    qmtest::DropMailList();
    dir = kw::test::MakeTempDir("dbf");
    table = dir + "/Contacts.DBF";
    ASSERT_NO_FATAL_FAILURE(qmtest::WriteDbfContacts(table));
    data = std::make_unique<TfQmData>();
  }
  void TearDown() override {
    data.reset();
    qmtest::DropMailList();
    kw::KwCommFinalize();
  }
  std::string dir, table;
  std::unique_ptr<TfQmData> data;
};

}  // namespace

TEST_F(ActImportTest, ContactsWithAnAddressBecomeRowsAndAnOpenDatabaseIsKept) {
  ASSERT_TRUE(kw::Sys->HasActDatabase());
  kw::Usr->SetActDbName(table);
  auto book = data->ReadActDb();
  ASSERT_TRUE(book);
  EXPECT_EQ(MergeCounters.RowsRead, 5);
  EXPECT_EQ(MergeCounters.Added, 3);
  const auto rows = qmtest::SheetRows(*book);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"", "Email", "Prefix", "First", "Middle", "Last", "Suffix", "Spouse",
                                               "Organization", "Title", "WorkPhone", "HomePhone", "WorkFax", "HomeCity",
                                               "HomeState", "HomeZip", "WorkCity", "WorkState", "WorkZip"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"", "ann@members.test", "Dr", "Zo\u00eb", "Q.", "Example", "Jr.", "Sam",
                                               "Golf Club", "Captain", kw::NormalizePhoneDigits("217-555-0102"),
                                               kw::NormalizePhoneDigits("(217) 555-0101"),
                                               kw::NormalizePhoneDigits("217 555 0103"), "Springfield", "IL", "62701",
                                               "Shelbyville", "IL", "62565"}));
  // A middle word not followed by the last name, a spouse of "." (empty), a full name with the
  // last name first.
  EXPECT_EQ(rows[2][1], "bob@members.test");
  EXPECT_EQ(rows[2][4], "the");
  EXPECT_EQ(rows[2][7], "");
  EXPECT_EQ(rows[3][1], "dee@members.test");
  EXPECT_EQ(std::vector<std::string>(rows[3].begin() + 2, rows[3].begin() + 7),
            (std::vector<std::string>{"Treasurer", "Dee", "", "Treasurer", "Dee"}));

  // The database stays open under its path: the next import reads it without opening the table
  // again (the file is gone by then).
  fs::remove(table);
  auto again = data->ReadActDb();
  ASSERT_TRUE(again);
  EXPECT_EQ(qmtest::SheetRows(*again).size(), 4u);
}

TEST_F(ActImportTest, ABrokenOrMissingTableGivesAMessageNamingItAndNoWorkbook) {
  const std::string broken = dir + "/Broken.DBF";
  kw::test::WriteFile(broken, std::string("\x03\x7e\x01\x01", 4) + std::string(20, '\xff'));
  for (const std::string& path : {broken, dir + "/Missing.DBF"}) {
    SCOPED_TRACE(path);
    kw::Usr->SetActDbName(path);
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    EXPECT_FALSE(data->ReadActDb());
    ASSERT_EQ(prompts.Asked().size(), 1u);
    EXPECT_NE(prompts.Asked()[0].text.find("Cannot open the contact database=" + path), std::string::npos)
        << prompts.Asked()[0].text;
  }
  // No database configured: nothing is asked, nothing returned.
  kw::Usr->SetActDbName("");
  kw::test::ScriptedPrompts prompts;
  EXPECT_FALSE(data->ReadActDb());
  EXPECT_TRUE(prompts.Asked().empty());
}

TEST(ActNameParts, CutFromTheFullName) {
  struct Case {
    const char *first, *last, *full, *prefix, *middle, *suffix;
  } cases[] = {
      {"John", "Smith", "Rev. John Q. Smith, III", "Rev", "Q.", "III"},
      {"John", "Smith", "John Smith", "", "", ""},
      {"John", "Smith", "Mr Smith", "", "", ""},              // no first name in the full name
      {"John", "Smith", "John Paul Jones", "", "Paul Jones", ""},  // last name not in the rest
      {"John", "", "John Paul", "", "Paul", ""},
      {"", "Smith", "Smith Jr", "", "", "Jr"},
      {"john", "Smith", "John Smith", "", "", ""},           // the searches keep case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(ActNamePrefix(c.first, c.full), c.prefix);
    EXPECT_EQ(ActNameMiddle(c.first, c.last, c.full), c.middle);
    EXPECT_EQ(ActNameSuffix(c.last, c.full), c.suffix);
  }
}
