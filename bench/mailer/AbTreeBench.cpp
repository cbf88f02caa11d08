// The address tree over a large address book: 50,000 vCards in nested folders (every tenth
// person with a second address, one address in ten repeated in another case, 200 groups of 25
// members and a one-off). Times, beside khard listing the addresses of the same folders (one
// address book each) in the same run: reading the folders and building the tree from the
// address-book containers, the same from the contact folders, and the sort, tidy and swap of the
// leaf texts. The comparison with khard times whole processes, alternating: a fresh process of
// this program reading the containers into the tree, and khard; medians of the pairs.
// KW_BENCH_QUICK=1 runs at 2,000 cards, KW_BENCH_CARDS=n at n.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KwMapi.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "QmAbTree.h"
#include "QmUtil.h"

namespace fs = std::filesystem;
using namespace kw::mapi;

namespace {

using kw::bench::Seconds;

std::string Card(const std::string& uid, const std::string& family, const std::string& given,
                 const std::vector<std::string>& emails) {
  std::string c = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + family + ";" + given + ";;;\r\nFN:" + given + " " +
                  family + "\r\n";
  for (auto& e : emails) c += "EMAIL;TYPE=INTERNET:" + e + "\r\n";
  return c + "END:VCARD\r\n";
}

// Reads the address-book containers under dir into the tree, sorts and tidies it, and prints the
// number of addresses kept under Contacts: the process timed beside khard.
size_t ReadContainers(const std::string& dir, TAbTree& tree, int& kept) {
  SessionOptions o = DefaultSessionOptions();
  o.mailRoot = dir + "/Mail";
  o.contactsRoot = dir + "/Contacts";
  auto session = MapiSession::Create(o);
  session->Logon();
  auto book = session->AddressBook(0);
  tree.Clear();
  TAbNode* top = tree.AddTop("Address Book");
  TAbNode* contacts = top->AddChild("Contacts", {}, 0, asUnticked);
  TAbNode* grp = top->AddChild("Groups", {}, 0, asUnticked);
  ParseAddrBook(grp, *book->OpenContainer({}, 1, 0), *book, contacts);
  SortAbTree(tree);
  kept = CleanTree(contacts);
  return contacts->Children().size();
}

}  // namespace

int main(int argc, char** argv) {
  kw::test::IsolateEnvironment();
  if (argc == 3 && std::string(argv[1]) == "--containers") {
    TAbTree tree;
    int kept = 0;
    std::printf("%zu\n", ReadContainers(argv[2], tree, kept));
    return 0;
  }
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
  const double tContainers = Seconds([&] { contactLeaves = ReadContainers(dir, tree, fromContainers); });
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

  // khard lists the addresses of the same folders; both sides whole processes, alternating.
  kw::bench::TPairTimes process;
  size_t khardLines = 0;
  const bool haveKhard = kw::test::HaveProgram("khard");
  if (haveKhard) {
    std::string conf = "[addressbooks]\n";
    for (size_t i = 0; i < folders.size(); ++i) conf += "[[b" + std::to_string(i) + "]]\npath = " + root + "/" + folders[i] + "\n";
    conf += "[general]\ndefault_action = list\n";
    kw::test::WriteFile(dir + "/khard.conf", conf);
    process = kw::bench::TimePairs(
        kw::bench::kPairs,
        [&] {
          kw::test::RunResult r;
          const double s = Seconds([&] { r = kw::test::Run({argv[0], "--containers", dir}, {}, 900); });
          if (r.exitCode != 0 || std::strtoul(r.out.c_str(), nullptr, 10) != contactLeaves)
            std::fprintf(stderr, "the process reading the containers failed: %s%s\n", r.out.c_str(), r.err.c_str());
          return s;
        },
        [&] {
          kw::test::RunResult r;
          const double s = Seconds([&] {
            r = kw::test::Run({"khard", "-c", dir + "/khard.conf", "--skip-unparsable", "email", "--parsable"}, {}, 900);
          });
          if (r.exitCode != 0) {
            std::fprintf(stderr, "khard: %s\n", r.err.c_str());
            return -1.0;
          }
          khardLines = size_t(std::count(r.out.begin(), r.out.end(), '@'));
          return s;
        });
  }

  std::printf("address tree over %d vCards in %zu folders (%d groups)\n", cards, folders.size(), groups);
  std::printf("  containers walk, sort and tidy   %8.3f s   %d addresses kept (%zu under Contacts)\n", tContainers,
              fromContainers, contactLeaves);
  std::printf("  contact folders walk, sort, tidy %8.3f s   %d addresses kept\n", tFolders, fromFolders);
  std::printf("  swap and sort of the leaf texts  %8.3f s\n", tSwap);
  if (haveKhard && process.PeerOk) {
    std::printf("  process reading the containers   %8.3f s\n", process.Ours);
    std::printf("  khard email --parsable           %8.3f s   %zu addresses listed\n", process.Peer, khardLines);
    std::printf("  tree %s than khard (whole processes, medians of %d alternating pairs)\n",
                kw::bench::Versus(process.Ours, process.Peer).c_str(), kw::bench::kPairs);
  } else {
    std::printf("  khard is missing or failed: no peer figure\n");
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
