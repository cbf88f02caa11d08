// A campaign's record of sends: read back as written, addresses without case, a damaged file
// losing only its damaged lines, a missing file an empty record, the file private to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "KwTestEnv.h"
#include "QmSends.h"

namespace fs = std::filesystem;

TEST(CampSends, WrittenAndReadBackWithoutCase) {
  const std::string folder = kw::test::MakeTempDir("sends") + "/April";
  TCampSends sends;
  sends.Load(folder);  // no folder yet: an empty record
  EXPECT_EQ(sends.Count(), 0u);
  sends.Add("Ann@Club.test", "2026/04/01 10:00");
  sends.Add(" bob@club.test", "2026/04/01 10:01");
  sends.Add("ANN@club.test", "2026/04/02 09:00");  // the same member, sent again
  sends.Save(folder);
  struct stat st{};
  ASSERT_EQ(stat((folder + "/" + TCampSends::kFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TCampSends back;
  back.Load(folder);
  EXPECT_EQ(back.Count(), 2u);
  EXPECT_TRUE(back.Has("ann@club.test"));
  EXPECT_TRUE(back.Has("BOB@CLUB.TEST"));
  EXPECT_FALSE(back.Has("cy@club.test"));
  EXPECT_NE(kw::test::ReadFile(folder + "/" + TCampSends::kFileName).find("2026/04/02 09:00\tann@club.test\n"),
            std::string::npos);
}

TEST(CampSends, DamagedLinesArePassedOver) {
  const std::string folder = kw::test::MakeTempDir("sends");
  kw::test::WriteFile(folder + "/" + TCampSends::kFileName,
                      "# note\r\n2026/04/01 10:00\tann@club.test\r\nno tab here bob@club.test\n\t\n"
                      "2026/04/01 10:02\tnot an address\n\xFF\xFE\tcy@club.test");
  TCampSends sends;
  sends.Load(folder);
  EXPECT_EQ(sends.Count(), 2u);
  EXPECT_TRUE(sends.Has("ann@club.test"));
  EXPECT_TRUE(sends.Has("cy@club.test"));
  EXPECT_FALSE(sends.Has("bob@club.test"));
}

TEST(CampSends, AFolderThatCannotBeWrittenIsToldWithItsName) {
  const std::string file = kw::test::MakeTempDir("sends") + "/file";
  kw::test::WriteFile(file, "x");
  TCampSends sends;
  sends.Add("ann@club.test", "2026/04/01 10:00");
  try {
    sends.Save(file + "/April");
    ADD_FAILURE() << "a record that could not be written was reported as written";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(file + "/April"), std::string::npos) << e.what();
  }
}
