// The campaign list: current item, look-ups without case, ownership on delete and clear.
#include <gtest/gtest.h>

#include "QmCampList.h"
#include "QmUtil.h"

// Checks the campaign list and the text functions for subjects, all in memory. The list tests
// follow the current item through adds, removal, clearing and sorting. The subject tests turn a
// subject into a folder name with CampFolderFromSubject and back with CampSubjectFromFolder, then
// cover the length limit, the subjects refused and the subject taken from a name. The encoded
// folder name lets a subject hold characters such as ":" or "/" that the folder itself must not
// contain.
TEST(CampList, CurrentItemFollowsAddsAndDeletes) {
  TCampList list;
  EXPECT_EQ(list.CurrentItem(), nullptr);
  EXPECT_THROW(list.IsMemoBlank(), EQmAssertion);
  EXPECT_THROW(list.SetCurrentItem(nullptr), EQmAssertion);
  TCampItem* a = list.AddItem("Spring Fair", "Spring Fair", "Members", "07:15pm 03/02/26");
  TCampItem* b = list.AddItem("", "", "", "");
  EXPECT_EQ(list.CurrentItem(), b);
  EXPECT_TRUE(list.IsMemoBlank());
  list.SetCurrentItem(a);
  EXPECT_FALSE(list.IsMemoBlank());
  // Removing the current item leaves no item current; the remaining item b does not take its
  // place.
  list.Remove(a);
  EXPECT_EQ(list.CurrentItem(), nullptr);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Item(0), b);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.CurrentItem(), nullptr);
}

TEST(CampList, LookUpAndSortIgnoreCaseOnly) {
  TCampList list;
  list.AddItem("winter Ball", "m", "", "");
  TCampItem* cur = list.AddItem("Autumn", "m", "", "");
  list.AddItem("Zoo", "m", "", "");
  list.AddItem("bake sale", "m", "", "");
  list.SetCurrentItem(cur);
  // Position 0 is the order of adding, so this look-up has to come before Sort, which moves
  // "winter Ball" to position 2.
  EXPECT_EQ(list.IndexOf("WINTER BALL"), 0);
  EXPECT_EQ(list.IndexOf("Winter Ball "), -1);
  EXPECT_EQ(list.IndexOf("\xC3\xA9t\xC3\xA9"), -1);
  list.Sort();
  std::vector<std::string> subjects;
  for (size_t i = 0; i < list.Count(); ++i) subjects.push_back(list.Item(i)->Subj);
  EXPECT_EQ(subjects, (std::vector<std::string>{"Autumn", "bake sale", "winter Ball", "Zoo"}));
  // The current item is kept by identity, not by position: "Autumn" moves from 1 to 0 and stays
  // current.
  EXPECT_EQ(list.CurrentItem(), cur);
}

TEST(CampSubject, FolderNameEncodesWhatAFolderCannotHold) {
  const struct {
    const char* subj;
    const char* folder;
  } cases[] = {
      {"Spring Fair", "Spring Fair"},
      {"Fjordside news - mars: \xC3\xA5rsm\xC3\xB8te", "Fjordside news - mars%3A \xC3\xA5rsm\xC3\xB8te"},
      {"Dinner: are you coming?", "Dinner%3A are you coming%3F"},
      {"a/b\\c*d\"e<f>g|h", "a%2Fb%5Cc%2Ad%22e%3Cf%3Eg%7Ch"},
      {"tab\there", "tab%09here"},
      {".hidden", "%2Ehidden"},
      {"..", "%2E%2E"},
      {"a.b", "a.b"},
      {"News. ", "News.%20"},
      {"Sale...", "Sale..%2E"},
      {" lead", " lead"},
      {"50% off", "50% off"},  // a "%" that is no pair stays itself
      {"100%", "100%"},
      {"%3A is a colon", "%253A is a colon"},
      {"%3a lower", "%3a lower"},
      {"%41", "%41"},  // not a pair the folder names ever use
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CampFolderFromSubject(c.subj), c.folder) << c.subj;
    // Each row is also read backwards, which is why "%3A is a colon" must be stored as "%253A is a
    // colon": left alone, it would come back as ": is a colon".
    EXPECT_EQ(CampSubjectFromFolder(c.folder), c.subj) << c.folder;
  }
  // Folder names of before read as themselves.
  for (const char* name : {"Spring Fair", "50%", "a%2", "%zz", "x%41y"}) EXPECT_EQ(CampSubjectFromFolder(name), name);
}

TEST(CampSubject, FolderNameIsBoundedAndEndsClean) {
  const std::string long1(300, 'x');
  EXPECT_EQ(CampFolderFromSubject(long1), std::string(kCampFolderMax, 'x'));
  // Cut only between characters: a 2-byte letter or an encoded pair is kept whole or dropped.
  std::string eAcute;
  for (int i = 0; i < 200; ++i) eAcute += "\xC3\xA9";
  const std::string f = CampFolderFromSubject(eAcute);
  // Each letter takes two bytes, so an odd length would mean that a letter was cut in half.
  EXPECT_EQ(f.size() % 2, 0u);
  EXPECT_LE(f.size(), kCampFolderMax);
  const std::string colons(100, ':');
  // A colon takes three bytes once encoded, so 80 of them fill exactly 240 bytes.
  EXPECT_EQ(CampFolderFromSubject(colons).size(), kCampFolderMax);  // 80 pairs
  // A cut that ends on a blank or dot still encodes it.
  const std::string dots = std::string(kCampFolderMax - 1, 'x') + ". tail";
  // The dot is the last byte that fits. Encoded as "%2E" it needs two bytes more, so the result
  // has to give something up to stay within the limit.
  const std::string g = CampFolderFromSubject(dots);
  EXPECT_LE(g.size(), kCampFolderMax);
  EXPECT_NE(g.back(), '.');
  EXPECT_NE(g.back(), ' ');
  // The working names of a save beside the folder fit a file name.
  EXPECT_LE(("." + g + ".saving").size(), 255u);
}

// Characters a folder cannot hold are accepted, since the folder name encodes them. The ending
// "_PREV" is refused in either case, but "x_PREVIEW" passes because the text does not end there.
TEST(CampSubject, RefusedSubjects) {
  const struct {
    const char* subj;
    bool ok;
  } cases[] = {{"Spring Fair", true}, {"Dinner: are you coming?", true}, {"a/b", true},
               {".", true},           {"a\tb", true},                   {"x_PREVIEW", true},
               {"", false},           {"  ", false},                    {"News_PREV", false},
               {"news_prev", false},  {"a\rb", false},                  {"a\nb", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidSubject(c.subj), c.ok) << '"' << c.subj << '"';
  EXPECT_NE(CampSubjectError("News_PREV").find("_PREV"), std::string::npos);
  EXPECT_TRUE(IsValidSubject(std::string(kCampFolderMax, 'x')));
  EXPECT_FALSE(IsValidSubject(std::string(kCampFolderMax + 1, 'x')));
  EXPECT_NE(CampSubjectError(std::string(300, 'x')).find("too long"), std::string::npos);
}

TEST(CampSubject, FromNameKeepsTheName) {
  EXPECT_EQ(SubjectFromName("News: May *2026*"), "News: May *2026*");
  // Blanks, dots and line breaks are cut from both ends, in whatever mix they come.
  EXPECT_EQ(SubjectFromName(" ..Letter\r\n. "), "Letter");
  EXPECT_EQ(SubjectFromName(" \t"), "");
}
