// The club member and guest import: the people with a valid address, field by field in the
// import's column order, read from files written by the club engine itself; the club files stay
// byte for byte as they were, their secrets never reach the workbook; the folder is asked for
// when it is gone; a missing or broken file gives no workbook.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "KwClubFiles.h"
#include "KwComm.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmData.h"
#include "QmKwsImport.h"
#include "QmTestSupport.h"
#include "QmUtil.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;

namespace {

class KwsImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kw::KwCommInitialize();
    const std::string campaigns = kw::test::MakeTempDir("kc") + "/Campaigns";
    kw::Usr->SetEmailCampFolders(campaigns);
    qmtest::DropMailList();
    club = kw::test::MakeTempDir("club");
    qmtest::WriteClubFolder(club, qmtest::ClubMembers(), qmtest::ClubGuests());
    data = std::make_unique<TfQmData>();
    data->AskKwsFile = [this](const std::string& name) {
      asked.push_back(name);
      return answer;
    };
  }
  void TearDown() override {
    data.reset();
    qmtest::DropMailList();
    kw::KwCommFinalize();
  }
  std::string club, answer;
  std::vector<std::string> asked;
  std::unique_ptr<TfQmData> data;
};

}  // namespace

TEST_F(KwsImportTest, MembersAndGuestsFieldByFieldAndTheClubFilesUntouched) {
  kw::Usr->SetKwsFolder(club);
  const auto before = qmtest::ClubFolderState(club);
  ASSERT_GE(before.size(), 2u);

  const std::vector<std::string> memberHead = {
      "",         "Email",      "Last",      "First",     "Middle",    "HomeAddr1", "HomeAddr2",
      "HomeCity", "HomeState",  "HomeZip",   "WorkPhone", "HomePhone", "Birthday",  "Spouse",
      "IdType",   "Id",         "MemberClass", "PlayerClass", "Group1", "Group2",    "Group3",
      "Group4",   "Gender",     "Notes"};
  auto members = data->ReadKwsFile(KwsMembers);
  ASSERT_TRUE(members);
  EXPECT_FALSE(data->MemberFile_DATA.GetActive());
  EXPECT_EQ(members->Sheets().Items(0).FixedRows, 1);
  const auto m = qmtest::SheetRows(*members);
  ASSERT_EQ(m.size(), 3u);  // the header and the two people with a valid address
  EXPECT_EQ(m[0], memberHead);
  std::vector<std::vector<std::string>> wantMembers = {
      {"", "ann@club.test", "Lee", "Ann", "", "1 Fairway Rd", "Suite 9", "Dunmore", "PA", "18512",
       kw::NormalizePhoneDigits("(570) 555-0101"), kw::NormalizePhoneDigits("570.555.0102"), "19700412", "Sam",
       "Member", "M100", "3", "A", "Y", "", "N", "Y", "Female", "Board member"},
      {"", "bob@club.test", "Adams", "Bob", "J", "2 Green St", "Flat 4 Rear", "Scranton", "PA", "18503", "", "",
       "", "", "Member", "M200", "12", "", "", "", "", "", "Male", ""}};
  std::sort(wantMembers.begin(), wantMembers.end());
  std::vector<std::vector<std::string>> gotMembers(m.begin() + 1, m.end());
  std::sort(gotMembers.begin(), gotMembers.end());
  EXPECT_EQ(gotMembers, wantMembers);

  auto guests = data->ReadKwsFile(KwsGuests);
  ASSERT_TRUE(guests);
  EXPECT_FALSE(data->GuestFile_DATA.GetActive());
  const auto g = qmtest::SheetRows(*guests);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], (std::vector<std::string>{"", "Email", "Last", "First", "Middle", "HomeAddr1", "HomeAddr2",
                                            "HomeCity", "HomeState", "HomeZip", "WorkPhone", "HomePhone",
                                            "Birthday", "Spouse", "IdType", "Id", "Gender", "Notes"}));
  std::vector<std::vector<std::string>> wantGuests = {
      {"", "vic@visit.test", "Visitor", "Vic", "Q", "", "", "", "", "185120001", "", "", "19800101", "", "Guest",
       "G0077", "X", "Came twice"},
      {"", "other@visit.test", "Other", "", "", "", "", "", "", "", "", "", "", "", "Guest", "G0078", "Female", ""}};
  std::sort(wantGuests.begin(), wantGuests.end());
  std::vector<std::vector<std::string>> gotGuests(g.begin() + 1, g.end());
  std::sort(gotGuests.begin(), gotGuests.end());
  EXPECT_EQ(gotGuests, wantGuests);

  // No secret of either file reaches a workbook.
  for (const std::vector<std::vector<std::string>>* rows : {&m, &g})
    for (const auto& row : *rows)
      for (const auto& cell : row) {
        EXPECT_EQ(cell.find("pw-"), std::string::npos);
        EXPECT_EQ(cell.find("4111"), std::string::npos);
        EXPECT_EQ(cell.find("5500"), std::string::npos);
      }
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(qmtest::ClubFolderState(club) == before);
}

TEST_F(KwsImportTest, AGoneFolderIsAskedForAndAnyCaseOfTheFileNameServes) {
  kw::Usr->SetKwsFolder(club + "/moved-away");
  // The guest file picked, in capitals, during a member import: its folder is stored and the
  // member file of that folder read.
  answer = club + "/GUEST.DAT";
  auto book = data->ReadKwsFile(KwsMembers);
  ASSERT_TRUE(book);
  EXPECT_EQ(asked, std::vector<std::string>{"Member"});
  EXPECT_EQ(kw::Usr->GetKwsFolder(), club);
  EXPECT_EQ(qmtest::SheetRows(*book).size(), 3u);

  // A file of another name chooses no folder.
  struct Case {
    std::string folder, answer, message;
  } cases[] = {
      {"", club + "/Notes.DAT", "Cannot find the KWS folder"},
      {club + "/gone", "", "Cannot find the KWS folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    kw::Usr->SetKwsFolder(c.folder);
    answer = c.answer;
    asked.clear();
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    EXPECT_FALSE(data->ReadKwsFile(KwsGuests));
    EXPECT_EQ(asked, std::vector<std::string>{"Guest"});
    ASSERT_EQ(prompts.Asked().size(), 1u);
    EXPECT_EQ(prompts.Asked()[0].text, c.message);
    EXPECT_EQ(kw::Usr->GetKwsFolder(), c.folder);
  }
  EXPECT_THROW(data->ReadKwsFile(5), EQmAssertion);
}

TEST_F(KwsImportTest, AMissingOrBrokenFileGivesNoWorkbook) {
  // A folder holding only the member file: the guest import names the file it misses.
  const std::string only = kw::test::MakeTempDir("only");
  for (const auto& e : fs::directory_iterator(club))
    if (UpperText(e.path().filename().string()).starts_with("MEMBER."))
      fs::copy_file(e.path(), only + "/" + kw::LowerAscii(e.path().filename().string()));
  kw::Usr->SetKwsFolder(only);
  {
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    EXPECT_FALSE(data->ReadKwsFile(KwsGuests));
    ASSERT_EQ(prompts.Asked().size(), 1u);
    EXPECT_EQ(prompts.Asked()[0].text, "QmData.Read-KwsFile: Cannot find File=" + only + "/Guest.DAT");
  }
  // The lower-case member file is found and read.
  auto book = data->ReadKwsFile(KwsMembers);
  ASSERT_TRUE(book);
  EXPECT_EQ(qmtest::SheetRows(*book).size(), 3u);

  // A member file cut short: the engine's error reaches the caller naming the file, the data set is
  // closed and no workbook comes back to be merged.
  const std::string bytes = kw::test::ReadFile(only + "/member.dat");
  kw::test::WriteFile(only + "/member.dat", bytes.substr(0, bytes.size() / 3));
  kw::test::ScriptedPrompts prompts;
  for (int i = 0; i < 4; ++i) prompts.Answer(kw::pbOK);
  std::unique_ptr<kw::xls::TXLSBook> broken;
  std::string what;
  try {
    broken = data->ReadKwsFile(KwsMembers);
  } catch (const std::exception& e) {
    what = e.what();
  }
  EXPECT_FALSE(broken);
  EXPECT_FALSE(data->MemberFile_DATA.GetActive());
  std::string shown = what;
  for (const auto& a : prompts.Asked()) shown += "\n" + a.text;
  EXPECT_NE(UpperText(shown).find("MEMBER.DAT"), std::string::npos) << "[" << shown << "]";
}

TEST(KwsImportCells, GenderCellsAndGuestNumbers) {
  const std::pair<std::string, std::string> gender[] = {
      {"m", "Male"}, {"Male", "Male"}, {"F", "Female"}, {"f", "Female"}, {"X", "X"}, {"fe", "FE"}, {"", ""}};
  for (const auto& [in, out] : gender) EXPECT_EQ(KwsGender(in), out) << in;
  const std::pair<std::string, std::string> cells[] = {
      {".", ""},     {" / ", ""},    {"\"", ""}, {"&", ""},   {"'", ""},  {",", ""},   {"[", ""},
      {"\\", ""},    {"]", ""},      {"..", ".."}, {" A ", "A"}, {"-", "-"}, {" Suite 9", "Suite 9"}};
  for (const auto& [in, out] : cells) EXPECT_EQ(ImportCellText(in), out) << in;
  EXPECT_EQ(KwsGuestId("*G7"), "G7");
  EXPECT_EQ(KwsGuestId("G7"), "G7");
  EXPECT_EQ(KwsGuestId("**"), "*");
}
