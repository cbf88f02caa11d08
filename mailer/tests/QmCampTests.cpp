// The campaign list: current item, look-ups without case, ownership on delete and clear.
#include <gtest/gtest.h>

#include "QmCamp.h"
#include "QmUtil.h"

// Checks the campaign list and the rules for subjects that serve directly as folder names. The
// list tests follow the current item through adds, removal, clearing and sorting. In the subject
// tests IsValidSubject refuses characters a folder cannot hold, and SubjectFromName drops them
// from a free text so that the result can pass that check.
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
  list.Remove(a);
  // The list does not pick a new current item when the current one is removed, although b is still
  // there.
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
  // The look-up runs before Sort, while "winter Ball" is still at its place of adding, 0;
  // afterwards it is at 2.
  EXPECT_EQ(list.IndexOf("WINTER BALL"), 0);
  EXPECT_EQ(list.IndexOf("Winter Ball "), -1);
  EXPECT_EQ(list.IndexOf("\xC3\xA9t\xC3\xA9"), -1);
  list.Sort();
  std::vector<std::string> subjects;
  for (size_t i = 0; i < list.Count(); ++i) subjects.push_back(list.Item(i)->Subj);
  EXPECT_EQ(subjects, (std::vector<std::string>{"Autumn", "bake sale", "winter Ball", "Zoo"}));
  EXPECT_EQ(list.CurrentItem(), cur);
}

// Blanks and dots are refused only at the ends, so "a.b" passes while ".a" and "a." do not.
// Control characters, 0x7F included, are refused, but letters outside ASCII are accepted.
TEST(CampSubject, FolderNamesOnly) {
  struct Case {
    const char* subj;
    bool ok;
  } cases[] = {{"Spring Fair", true}, {"Fair 2026 - \xC3\xA9t\xC3\xA9", true}, {"a.b", true},
               {"", false},           {".", false},                        {"..", false},
               {"a/b", false},        {"a\\b", false},                      {"a:b", false},
               {"a*b", false},        {"a?b", false},                       {"<a>", false},
               {"a|b", false},        {"\"a\"", false},                     {" a", false},
               {"a ", false},         {".a", false},                        {"a.", false},
               {"a\tb", false},       {"a\x7F", false}};
  for (const Case& c : cases) EXPECT_EQ(IsValidSubject(c.subj), c.ok) << '"' << c.subj << '"';
}

TEST(CampSubject, FromNameDropsRefusedCharacters) {
  // A refused character is removed without a blank in its place, so "May/June" closes up to
  // "MayJune".
  EXPECT_EQ(SubjectFromName("News: May/June *2026*"), "News MayJune 2026");
  EXPECT_EQ(SubjectFromName(" ..Letter.. "), "Letter");
  // A name made only of refused characters leaves an empty text, which IsValidSubject does not
  // accept.
  EXPECT_EQ(SubjectFromName("?:/"), "");
  // Quotes, colon, angle brackets, bar and the final dot all have to go before this text is valid.
  EXPECT_TRUE(IsValidSubject(SubjectFromName("Re: \"Big\" <news> | 1.")));
}
