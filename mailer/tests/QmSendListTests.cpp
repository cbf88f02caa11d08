// The address list's model helpers: placeholder addresses that never repeat, the sort of the send
// list by a column, and All Names.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "KwComm.h"
#include "KwTestEnv.h"
#include "QmSendList.h"
#include "QmTestSupport.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace {

class AddrModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kw::KwCommInitialize();
    dir = kw::test::MakeTempDir("addrmodel");
    qmtest::FreshMailList(mail);
  }
  void TearDown() override {
    qmtest::DropMailList();
    kw::KwCommFinalize();
  }
  void Merge(const std::vector<std::vector<std::string>>& rows) {
    kw::xls::TXLSBook book;
    book.Filename = dir + "/addr" + std::to_string(++files) + ".xls";
    qmtest::WriteXlwt(book.Filename, rows);
    ASSERT_TRUE(ReadXls("Test", &book));
    ASSERT_TRUE(MailList->MergeAddrList(book, "Test", false));
  }
  std::vector<std::string> Column(int col) {
    std::vector<std::string> out;
    for (int i = 1; i < MailList->Count(); ++i) out.push_back(MailList->GetCell(col, i));
    return out;
  }
  kw::xls::TXLSBook mail;
  std::string dir;
  int files = 0;
};

}  // namespace

TEST(Placeholders, NumberOfAddress) {
  EXPECT_EQ(PlaceholderNumber("_@_.17"), 17);
  EXPECT_EQ(PlaceholderNumber("_@_.0"), 0);
  for (const char* t : {"", "_@_.", "_@_.x1", "_@_.12a", "a@b.17", "_@_.-3"}) EXPECT_EQ(PlaceholderNumber(t), -1) << t;
}

// The generator starts above the highest placeholder of the whole mail workbook, also one that
// is no longer in the send list, so that two imports never give two people the same address.
TEST_F(AddrModelTest, PlaceholdersNeverRepeatAcrossImports) {
  Merge({{"", "Email", "Last"}, {"", "_@_.500", "Old"}, {"", "_@_.20", "Older"}, {"", "ann@club.test", "Ann"}});
  // The highest one leaves the send list but stays in the workbook.
  const int32_t row = Dict->RowOf("_@_.500");
  Dict->SetRow("_@_.500", -row);
  MailList->Remove("_@_.500");
  TPlaceholderGen gen;
  EXPECT_EQ(gen.Next(), "_@_.501");
  gen.Consider("_@_.900");
  gen.Consider("bob@club.test");
  EXPECT_EQ(gen.Next(), "_@_.901");
  // A second generator (the next import) starts above what the first one's import stored.
  Merge({{"", "Email", "Last"}, {"", "_@_.501", "New"}, {"", "_@_.901", "Newer"}});
  TPlaceholderGen next;
  EXPECT_EQ(next.Next(), "_@_.902");
  EXPECT_EQ(Dict->GetCell(vcLast, Dict->RowOf("_@_.501")), "New");
}

// Numbers sort by value, text by language ignoring case; descending reverses; entry 0 stays.
TEST_F(AddrModelTest, SortByColumn) {
  Merge({{"", "Email", "Last", "Value1"},
         {"", "a@club.test", "baker", "10"},
         {"", "b@club.test", "Émile", "9"},
         {"", "c@club.test", "Able", "1,000"},
         {"", "d@club.test", "carter", ""},
         {"", "e@club.test", "Dunn", "100"}});
  SortMailList(vcLast, false);
  EXPECT_EQ(Column(vcLast), (std::vector<std::string>{"Able", "baker", "carter", "Dunn", "Émile"}));
  EXPECT_EQ(MailList->Objects(0), 0);
  SortMailList(vcLast, true);
  EXPECT_EQ(Column(vcLast), (std::vector<std::string>{"Émile", "Dunn", "carter", "baker", "Able"}));
  SortMailList(35, false);
  EXPECT_EQ(Column(35), (std::vector<std::string>{"", "9", "10", "100", "1,000"}));
  // One text makes the whole column text.
  MailList->SetCell(35, 2, "n/a");  // the "9"
  SortMailList(35, false);
  EXPECT_EQ(Column(35).front(), "");
  EXPECT_EQ(Column(35).back(), "n/a");
}

// All Names puts every known address that is not listed back into the send list, once.
TEST_F(AddrModelTest, AllNamesBringsBackUnlisted) {
  Merge({{"", "Email"}, {"", "a@club.test"}, {"", "b@club.test"}, {"", "c@club.test"}});
  const int32_t row = Dict->RowOf("b@club.test");
  Dict->SetRow("b@club.test", -row);
  MailList->Remove("b@club.test");
  ASSERT_EQ(MailList->Count(), 3);
  EXPECT_EQ(AddAllNames(), 1);
  EXPECT_EQ(MailList->Count(), 4);
  EXPECT_EQ(Dict->RowOf("b@club.test"), row);
  EXPECT_EQ(AddAllNames(), 0);
}
