// The address tree over a vCard folder tree written by python3-vobject: its address leaves against
// khard's reading of the same folders, the distribution list's members and one-off entry, the
// duplicate that differs in case only, the contact folders at every depth, the rows written for
// ticked leaves, and a broken card file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"
#include "KwUtil.h"
#include "QmAbFixture.h"
#include "QmAbTree.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace fs = std::filesystem;
using namespace kw::mapi;

namespace {

struct Fixture {
  std::string dir, contacts;
  std::shared_ptr<MapiSession> session;
  std::shared_ptr<AddrBook> book;
  std::shared_ptr<MsgStore> store;

  Fixture() {
    dir = kw::test::MakeTempDir("abtree");
    contacts = dir + "/Contacts";
    qmtest::WriteAbTree(contacts);
    SessionOptions o = DefaultSessionOptions();
    o.mailRoot = dir + "/Mail";
    o.contactsRoot = contacts;
    session = MapiSession::Create(o);
    session->Logon();
    book = session->AddressBook(0);
    store = session->OpenDefaultMsgStore(1);
  }
};

// The skeleton the window makes: "Address Book" with "Contacts" and "Groups".
struct Skeleton {
  TAbTree tree;
  TAbNode* root;
  TAbNode* contacts;
  TAbNode* groups;
  Skeleton() {
    root = tree.AddTop("Address Book");
    contacts = root->AddChild("Contacts", {}, 0, asUnticked);
    groups = root->AddChild("Groups", {}, 0, asUnticked);
  }
  int Finish() {
    SortAbTree(tree);
    return CleanTree(root->Children().front().get());
  }
};

using kw::LowerAscii;

std::vector<std::string> Texts(const TAbNode* n) {
  std::vector<std::string> out;
  for (auto& c : n->Children()) out.push_back(c->Text);
  return out;
}

const TAbNode* Child(const TAbNode* n, const std::string& prefix) {
  for (auto& c : n->Children())
    if (c->Text.rfind(prefix, 0) == 0) return c.get();
  return nullptr;
}

}  // namespace

// Both walks give the contact-folder leaves khard lists, less the address that differs only in
// case; the group's members and its one-off entry stand on their own under Groups.
TEST(AbTree, LeavesMatchKhardLessTheCaseDuplicate) {
  Fixture f;
  std::vector<std::string> folders(std::begin(qmtest::kAbFolders), std::end(qmtest::kAbFolders));
  const std::vector<std::string> khard = qmtest::KhardEmails(f.dir, f.contacts, folders);
  std::set<std::string> khardAddresses;
  for (auto& line : khard) khardAddresses.insert(LowerAscii(line.substr(0, line.find('\t'))));
  if (khard.empty()) GTEST_SKIP() << "khard is missing";
  ASSERT_EQ(khard.size(), 6u);               // six addresses in four folders
  ASSERT_EQ(khardAddresses.size(), 5u);      // one of them twice, in another case

  for (const bool contactFolders : {false, true}) {
    SCOPED_TRACE(contactFolders ? "contact folders" : "address-book containers");
    ResetMergeCounters();
    Skeleton s;
    if (contactFolders) {
      ParseContacts(*f.store, *f.book, s.groups, s.contacts);
    } else {
      auto root = f.book->OpenContainer({}, 1, 0);
      ParseAddrBook(s.groups, *root, *f.book, s.contacts);
    }
    const int n = s.Finish();
    std::set<std::string> leaves;
    for (auto& c : s.contacts->Children()) {
      EXPECT_EQ(c->StateIndex, asUnticked);
      EXPECT_EQ(c->ObjType, contactFolders ? MAPI_MESSAGE : MAPI_MAILUSER);
      leaves.insert(LowerAscii(c->Text.substr(0, c->Text.find(Bar_Sep))));
    }
    EXPECT_EQ(leaves, khardAddresses);
    EXPECT_EQ(s.contacts->Children().size(), khard.size() - 1);
    EXPECT_EQ(s.contacts->Text, "Contacts  (5 addresses)");
    // The leaf shows the address, then the name last name first.
    ASSERT_NE(Child(s.contacts, "ann@"), nullptr);
    EXPECT_EQ(Child(s.contacts, "ann@")->Text, std::string("ann@club.test") + Bar_Sep + "Able, Ann");

    // The list: its two members by reference and the one-off entry, "(E-mail)" cut from its name.
    const TAbNode* board = Child(s.groups, "Board");
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->Text, "Board  (3 addresses)");
    EXPECT_EQ(Texts(board), (std::vector<std::string>{std::string("ann@club.test") + Bar_Sep + "Able, Ann",
                                                      std::string("carl@club.test") + Bar_Sep + "Carter, Carl",
                                                      std::string("guest@visitors.test") + Bar_Sep + "Guest, Gus"}));
    // Contact folders leave no empty branches behind: their people went to Contacts.
    EXPECT_EQ(Texts(s.groups), (std::vector<std::string>{"Board  (3 addresses)"}));
    EXPECT_EQ(n, 8);
    EXPECT_EQ(MergeCounters.Invalid, contactFolders ? 1 : 0);  // Fay has no address: no mail user at all
  }
}

// Every contact folder is entered, those without folders of their own too (family, past); a list
// met twice is shown once; the counters count contact items, never list members.
TEST(AbTree, EveryContactFolderIsEntered) {
  Fixture f;
  ResetMergeCounters();
  Skeleton s;
  ParseContacts(*f.store, *f.book, s.groups, s.contacts);
  // Before tidying: the folders as nested branches under Groups, the list beside them.
  EXPECT_EQ(Texts(s.groups), (std::vector<std::string>{"club", "Board", "family"}));
  EXPECT_EQ(Texts(s.groups->Children()[0].get()), (std::vector<std::string>{"board"}));
  EXPECT_EQ(Texts(s.groups->Children()[0]->Children()[0].get()), (std::vector<std::string>{"past"}));
  std::set<std::string> found;
  for (auto& c : s.contacts->Children()) found.insert(c->Text.substr(0, c->Text.find(Bar_Sep)));
  EXPECT_TRUE(found.count("dora@club.test"));  // a folder two levels down without sub-folders
  EXPECT_TRUE(found.count("eve@home.test"));   // a top-level folder without sub-folders
  EXPECT_EQ(MergeCounters.Added, 6);
  EXPECT_EQ(MergeCounters.Invalid, 1);  // Fay has no address
}

// Duplicates are found whatever the order of the leaves: a case-sensitive sort puts "B..." before
// "a..." and "b...", so a check of neighbours alone misses them.
TEST(AbTree, DuplicatesFoundAcrossTheSortOrder) {
  TAbTree tree;
  TAbNode* root = tree.AddTop("Address Book");
  TAbNode* c = root->AddChild("Contacts", {}, 0, asUnticked);
  for (const char* a : {"ann@club.test", "Bob@Club.test", "Ann@Club.test", "bob@club.test", "ANN@CLUB.TEST"})
    c->AddChild(std::string(a) + Bar_Sep + "Name, A", "id", MAPI_MAILUSER, asUnticked);
  root->AddChild("Groups", {}, 0, asUnticked);  // left empty: dropped
  SortAbTree(tree);
  EXPECT_EQ(CleanTree(root->Children().front().get()), 2);
  ASSERT_EQ(c->Children().size(), 2u);
  EXPECT_EQ(root->Children().size(), 1u);
  EXPECT_EQ(c->Text, "Contacts  (2 addresses)");
}

// Sorting, swapping the halves (twice gives the texts back), ticking down and up, and finding.
TEST(AbTree, SwapTickAndFind) {
  Fixture f;
  Skeleton s;
  ParseAddrBook(s.groups, *f.book->OpenContainer({}, 1, 0), *f.book, s.contacts);
  s.Finish();
  std::vector<std::string> before;
  for (const TAbNode* n = s.tree.First(); n; n = n->GetNext()) before.push_back(n->Text);
  SwapAndSort(s.tree);
  ASSERT_NE(Child(s.contacts, "Able, "), nullptr);
  EXPECT_EQ(Child(s.contacts, "Able, ")->Text, std::string("Able, Ann") + Bar_Sep + "ann@club.test");
  SwapAndSort(s.tree);
  std::vector<std::string> after;
  for (const TAbNode* n = s.tree.First(); n; n = n->GetNext()) after.push_back(n->Text);
  EXPECT_EQ(after, before);
  EXPECT_EQ(s.tree.NodeCount(), size_t(1 + 2 + 5 + 1 + 3));

  // Ticking Groups ticks the list and its members; unticking one member makes the list, Groups
  // and the root partly ticked; a double click ticks.
  TAbNode* board = s.groups->Children().front().get();
  EXPECT_TRUE(ClickAbNode(s.groups, false));
  for (auto& m : board->Children()) EXPECT_EQ(m->StateIndex, asTicked);
  EXPECT_EQ(s.root->StateIndex, asPartly);
  EXPECT_TRUE(ClickAbNode(board->Children()[1].get(), false));
  EXPECT_EQ(board->StateIndex, asPartly);
  EXPECT_EQ(s.groups->StateIndex, asPartly);
  EXPECT_TRUE(ClickAbNode(board->Children()[1].get(), true));
  EXPECT_EQ(s.groups->StateIndex, asTicked);
  EXPECT_TRUE(ClickAbNode(s.contacts, false));
  EXPECT_EQ(s.root->StateIndex, asTicked);
  EXPECT_TRUE(ClickAbNode(s.root, false));
  EXPECT_EQ(board->Children()[2]->StateIndex, asUnticked);
  TAbNode boxless;
  boxless.StateIndex = asNoBox;
  EXPECT_FALSE(ClickAbNode(&boxless, false));

  // Find: case folded, from the remembered start on; nothing after the last hit.
  const TAbNode* hit = FindAbNode(s.tree, nullptr, "  CARL ");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Parent(), s.contacts);
  hit = FindAbNode(s.tree, hit->GetNext(), "carl");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Parent(), board);
  EXPECT_EQ(FindAbNode(s.tree, hit->GetNext(), "carl"), nullptr);
  EXPECT_EQ(FindAbNode(s.tree, nullptr, "   "), nullptr);
}

// Ticked leaves give one row each, in the writers' column order, the name in its parts; the
// header row comes with the first row; a leaf of Contacts unticked under a partly ticked root is
// not written.
TEST(AbTree, RowsOfTickedLeaves) {
  Fixture f;
  for (const bool contactFolders : {false, true}) {
    SCOPED_TRACE(contactFolders ? "contact items" : "mail users");
    Skeleton s;
    if (contactFolders) ParseContacts(*f.store, *f.book, s.groups, s.contacts);
    else ParseAddrBook(s.groups, *f.book->OpenContainer({}, 1, 0), *f.book, s.contacts);
    s.Finish();
    SwapAndSort(s.tree);  // names first: the address still goes to the Email column
    ClickAbNode(s.contacts->Children().front().get(), false);  // Ann: the name in the leaf is "Able, Ann"
    ClickAbNode(Child(s.groups, "Board")->Children().back().get(), false);  // Gus, the one-off
    kw::xls::TXLSBook book;
    EXPECT_EQ(LoadAbAddrList(s.tree, true, f.store.get(), f.book.get(), book), 2);
    kw::xls::TSheet& sheet = book.Sheets().Items(0);
    std::map<std::string, std::string> ann, gus;
    for (int c = 0; c <= 30; ++c) {
      const std::string head = sheet.GetAsString(c, 0);
      if (head.empty()) continue;
      ann[head] = sheet.GetAsString(c, 1);
      gus[head] = sheet.GetAsString(c, 2);
    }
    EXPECT_EQ(sheet.GetAsString(0, 0), "Ignore");
    EXPECT_EQ(sheet.GetAsString(1, 0), "Email");
    EXPECT_EQ(sheet.GetAsString(24, 0), "WorkFax");  // the Name column is not written
    EXPECT_EQ(sheet.GetAsString(25, 0), "");
    EXPECT_EQ(ann["Email"], "ann@club.test");
    EXPECT_EQ(ann["Prefix"], "Dr.");    // not in the leaf's name: from the person's own fields
    EXPECT_EQ(ann["First"], "Ann");
    EXPECT_EQ(ann["Middle"], "Marie");
    EXPECT_EQ(ann["Last"], "Able");
    EXPECT_EQ(ann["Gender"], "Female");
    EXPECT_EQ(ann["Birthday"], "04/07/1970");
    EXPECT_EQ(ann["HomeAddr1"], "1 Fairway");
    EXPECT_EQ(ann["HomeCity"], "Springfield");
    EXPECT_EQ(ann["HomeZip"], "62701");
    EXPECT_EQ(ann["Organization"], "Golf Club");
    EXPECT_EQ(ann["Title"], "Captain");
    EXPECT_EQ(ann["HomePhone"], kw::NormalizePhoneDigits("(217) 555-0101"));
    EXPECT_EQ(ann["WorkPhone"], kw::NormalizePhoneDigits("217.555.0102"));
    EXPECT_EQ(gus["Email"], "guest@visitors.test");
    EXPECT_EQ(gus["First"], "Gus");
    EXPECT_EQ(gus["Last"], "Guest");
    EXPECT_EQ(gus["Birthday"], "");
    EXPECT_EQ(gus["Gender"], "");
  }
}

// A card file cut short stops the walk with a message naming the file: nothing is half read.
TEST(AbTree, BrokenCardFileNamesTheFile) {
  Fixture f;
  const std::string broken = f.contacts + "/club/board/past/broken.vcf";
  kw::test::WriteFile(broken, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut Short\r\nEMAIL:cut@club.test\r\n");
  auto book = f.session->AddressBook(0);
  for (const bool contactFolders : {false, true}) {
    Skeleton s;
    try {
      if (contactFolders) ParseContacts(*f.store, *book, s.groups, s.contacts);
      else ParseAddrBook(s.groups, *book->OpenContainer({}, 1, 0), *book, s.contacts);
      ADD_FAILURE() << "the broken file was passed over";
    } catch (const EMapiError& e) {
      EXPECT_NE(std::string(e.what()).find(broken), std::string::npos) << e.what();
    }
  }
}
