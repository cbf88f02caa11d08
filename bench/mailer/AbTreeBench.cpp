// The address tree over a large address book: 50,000 vCards in nested folders (every tenth
// person with a second address, one address in ten repeated in another case, 200 groups of 25
// members and a one-off). Times, beside khard listing the addresses of the same folders (one
// address book each) in the same run: reading the folders and building the tree from the
// address-book containers, the same from the contact folders, and the sort, tidy and swap of the
// leaf texts. KW_BENCH_QUICK=1 runs at 2,000 cards, KW_BENCH_CARDS=n at n.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "KwMapi.h"
#include "KwTestEnv.h"
#include "QmAbTree.h"
#include "QmUtil.h"

namespace fs = std::filesystem;
using namespace kw::mapi;

namespace {

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Card(const std::string& uid, const std::string& family, const std::string& given,
                 const std::vector<std::string>& emails) {
  std::string c = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + family + ";" + given + ";;;\r\nFN:" + given + " " +
                  family + "\r\n";
  for (auto& e : emails) c += "EMAIL;TYPE=INTERNET:" + e + "\r\n";
  return c + "END:VCARD\r\n";
}

}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const char* size = std::getenv("KW_BENCH_CARDS");
  const int cards = size ? std::max(100, std::atoi(size)) : quick ? 2000 : 50000;
  const std::string dir = kw::test::MakeTempDir("benchabtree");
  const std::string root = dir + "/Contacts";

  // Ten top-level folders, each with two sub-folders, one of which holds one more: 40 folders.
  std::vector<std::string> folders;
  for (int t = 0; t < 10; ++t) {
    const std::string top = "region" + std::to_string(t);
    folders.push_back(top);
    folders.push_back(top + "/members");
    folders.push_back(top + "/members/past");
    folders.push_back(top + "/guests");
  }
  for (auto& f : folders) fs::create_directories(root + "/" + f);
  const char* first[] = {"Anna", "Bert", "Carla", "Dieter", "Eva", "Frank", "Gisela", "Hans", "Ines", "Jürgen"};
  const char* last[] = {"Meyer", "Schulz", "Fischer", "Weber", "Wagner", "Becker", "Hoffmann", "Koch", "Richter"};
  for (int i = 0; i < cards; ++i) {
    const std::string uid = "p" + std::to_string(i);
    std::string addr = "person" + std::to_string(i) + "@club.test";
    if (i % 10 == 9) addr = "PERSON" + std::to_string(i - 1) + "@CLUB.TEST";  // the same address in another case
    std::vector<std::string> emails{addr};
    if (i % 10 == 3) emails.push_back("work" + std::to_string(i) + "@firm.test");
    kw::test::WriteFile(root + "/" + folders[size_t(i) % folders.size()] + "/" + uid + ".vcf",
                        Card(uid, last[i % 9], first[i % 10], emails));
  }
  const int groups = std::max(1, cards / 250);
  for (int g = 0; g < groups; ++g) {
    std::string c = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:g" + std::to_string(g) + "\r\nKIND:group\r\nFN:Group " +
                    std::to_string(g) + "\r\n";
    for (int m = 0; m < 25; ++m) c += "MEMBER:urn:uuid:p" + std::to_string((g * 97 + m * 13) % cards) + "\r\n";
    c += "MEMBER:mailto:guest" + std::to_string(g) + "@visitors.test\r\nEND:VCARD\r\n";
    kw::test::WriteFile(root + "/" + folders[size_t(g) % folders.size()] + "/g" + std::to_string(g) + ".vcf", c);
  }

  SessionOptions o = DefaultSessionOptions();
  o.mailRoot = dir + "/Mail";
  o.contactsRoot = root;
  auto session = MapiSession::Create(o);
  session->Logon();

  int fromContainers = 0, fromFolders = 0;
  size_t contactLeaves = 0;
  TAbTree tree;
  const double tContainers = Seconds([&] {
    auto book = session->AddressBook(0);
    tree.Clear();
    TAbNode* top = tree.AddTop("Address Book");
    TAbNode* contacts = top->AddChild("Contacts", {}, 0, asUnticked);
    TAbNode* grp = top->AddChild("Groups", {}, 0, asUnticked);
    ParseAddrBook(grp, *book->OpenContainer({}, 1, 0), *book, contacts);
    SortAbTree(tree);
    fromContainers = CleanTree(contacts);
    contactLeaves = contacts->Children().size();
  });
  const double tFolders = Seconds([&] {
    auto book = session->AddressBook(0);
    auto store = session->OpenDefaultMsgStore(1);
    TAbTree t2;
    TAbNode* top = t2.AddTop("Address Book");
    TAbNode* contacts = top->AddChild("Contacts", {}, 0, asUnticked);
    TAbNode* grp = top->AddChild("Groups", {}, 0, asUnticked);
    ParseContacts(*store, *book, grp, contacts);
    SortAbTree(t2);
    fromFolders = CleanTree(contacts);
  });
  const double tSwap = Seconds([&] { SwapAndSort(tree); });

  // khard lists the addresses of the same folders.
  double tKhard = 0;
  size_t khardLines = 0;
  if (kw::test::HaveProgram("khard")) {
    std::string conf = "[addressbooks]\n";
    for (size_t i = 0; i < folders.size(); ++i) conf += "[[b" + std::to_string(i) + "]]\npath = " + root + "/" + folders[i] + "\n";
    conf += "[general]\ndefault_action = list\n";
    kw::test::WriteFile(dir + "/khard.conf", conf);
    kw::test::RunResult r;
    tKhard = Seconds([&] { r = kw::test::Run({"khard", "-c", dir + "/khard.conf", "--skip-unparsable", "email", "--parsable"}, {}, 900); });
    if (r.exitCode != 0) std::fprintf(stderr, "khard: %s\n", r.err.c_str());
    khardLines = size_t(std::count(r.out.begin(), r.out.end(), '@'));
  }

  std::printf("address tree over %d vCards in %zu folders (%d groups)\n", cards, folders.size(), groups);
  std::printf("  containers walk, sort and tidy   %8.3f s   %d addresses kept (%zu under Contacts)\n", tContainers,
              fromContainers, contactLeaves);
  std::printf("  contact folders walk, sort, tidy %8.3f s   %d addresses kept\n", tFolders, fromFolders);
  std::printf("  swap and sort of the leaf texts  %8.3f s\n", tSwap);
  if (tKhard > 0) {
    std::printf("  khard email --parsable           %8.3f s   %zu addresses listed\n", tKhard, khardLines);
    std::printf("  ratio tree/khard                 %8.2f\n", tContainers / tKhard);
  } else {
    std::printf("  khard is missing: no peer figure\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Every person's first address once, and the second address of one in ten, less the repeats.
  const size_t expected = size_t(cards - cards / 10 + (cards + 6) / 10);
  if (contactLeaves != expected || (khardLines > 0 && khardLines != expected + size_t(cards / 10))) {
    std::fprintf(stderr, "expected %zu addresses under Contacts (khard: that and %d repeats), got %zu (khard %zu)\n",
                 expected, cards / 10, contactLeaves, khardLines);
    return 1;
  }
  return 0;
}
