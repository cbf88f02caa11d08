// The inbox scan over 10,000 messages (a third of them carrying a 1 MB attachment; bounces of the
// test corpus, ordinary replies and opt-outs), printed as messages per second beside Python's
// mailbox and email modules, and beside a C mail reader (mblaze's mlist and mshow taking every
// message's MIME structure), parsing the same messages in the same run. Every side is a fresh
// process timed whole, from its start to its exit: ours is this program started again with
// --scan, which loads the mail list, scans, and saves. The three alternate over three rounds and
// each figure is the median of its side. The scan moves what it read and writes the mail list,
// so before each of its rounds the settings, the mail store and the campaign folder are put back
// as the first round had them and the messages are linked into the inbox again (untimed); the
// counters it prints must come out the same every round. Then the time one hostile message of
// 10 MB costs to read and classify (runs of entities, of "<", a References line of many ids, a
// report of many recipients). KW_BENCH_QUICK=1 runs once at a small size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KwComm.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"
#include "KwMailStoreImpl.h"
#include "KwUtil.h"
#include "PeerPairs.h"
#include "QmData.h"
#include "QmScan.h"
#include "QmUtil.h"

namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Attachment(size_t bytes) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes * 4 / 3 + bytes / 54 + 8);
  size_t n = 0;
  for (size_t i = 0; i < bytes * 4 / 3; ++i) {
    out += b64[(i * 7 + i / 3) % 64];
    if (++n == 76) {
      out += '\n';
      n = 0;
    }
  }
  return out + "\n";
}

std::string Reply(int i, bool optOut, const std::string& attachment) {
  std::string from = "member" + std::to_string(i) + "@club.test";
  std::string body = optOut ? "Please remove me from the list." : "Thanks for the news, see you on Friday.";
  std::string head = "From: Member " + std::to_string(i) + " <" + from + ">\nTo: secretary@club.test\nSubject: Re: News\n"
                     "Date: Tue, 01 Dec 2026 10:20:00 +0000\nMessage-ID: <" + std::to_string(i) + "@club.test>\nMIME-Version: 1.0\n";
  if (attachment.empty()) return head + "Content-Type: text/plain; charset=utf-8\n\n" + body + "\n";
  return head + "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain; charset=utf-8\n\n" + body +
         "\n--b\nContent-Type: application/octet-stream; name=\"minutes.bin\"\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"minutes.bin\"\n\n" + attachment + "--b--\n";
}

// One hostile message of about `bytes` of each kind, timed through the mail store's reader and
// the classification.
void HostileMessages(const std::shared_ptr<kw::mapi::MsgStore>& store, size_t bytes) {
  const std::string daemon = "From: Mail Delivery System <MAILER-DAEMON@mx.members.test>\nTo: secretary@club.test\n"
                             "Subject: Undeliverable: News\nMIME-Version: 1.0\n";
  std::string entities, refs = "References:", recipients;
  while (entities.size() < bytes) entities += "&amp;";
  while (refs.size() < bytes) refs += " <" + std::to_string(refs.size()) + "@ids.test>\n";
  for (int i = 0; recipients.size() < bytes; ++i)
    recipients += "Final-Recipient: rfc822; r" + std::to_string(i) + "@members.test\nAction: failed\nStatus: 5.1.1\n\n";
  const std::pair<const char*, std::string> kinds[] = {
      {"HTML of &amp; entities", daemon + "Content-Type: text/html\n\n<p>" + entities + "</p>\n"},
      {"\"<\" run, one \">\"", daemon + "Content-Type: text/plain\n\n" + std::string(bytes, '<') + ">\n"},
      {"References line of many ids", daemon + "Content-Type: text/plain\n\n550 5.1.1 unknown\n" + refs},
      {"report of many recipients",
       daemon + "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\n\n--R\n"
                "Content-Type: text/plain\n\nFailed.\n--R\nContent-Type: message/delivery-status\n\n"
                "Reporting-MTA: dns; mx.members.test\n\n" + recipients + "--R--\n"},
  };
  const std::string dir = kw::test::MakeTempDir("hostile");
  std::printf("hostile messages of %.1f MB, read and classified:\n", bytes / 1e6);
  for (const auto& [name, bytesOfMessage] : kinds) {
    kw::test::WriteFile(dir + "/m.eml", bytesOfMessage);
    auto t0 = std::chrono::steady_clock::now();
    auto m = kw::mapi::LoadMessage(store, dir, dir + "/m.eml");
    TMsgInfo info;
    ParseMsg(*m, kw::Trim(m->GetBody(kw::mapi::BODY_PLAIN)), info);
    std::printf("  %-32s %8.3f s\n", name, Seconds(t0));
  }
}

// What a round of ours leaves behind is put back from a copy of these folders under the private
// root: the settings (registry), the mail store, and the campaign folder holding the mail list.
const char* const kState[] = {"config", "data", "cache", "home", "campaigns"};

void CopyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(fs::path(to).parent_path());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// What one run of ours did: the counters that must agree from round to round.
struct TScanRun {
  double ScanSeconds = 0;
  int Rows = 0, Found = 0, Added = 0, Failed = 0, OptedOut = 0, Unknown = 0;
  bool operator==(const TScanRun& o) const {
    return Rows == o.Rows && Found == o.Found && Added == o.Added && Failed == o.Failed && OptedOut == o.OptedOut &&
           Unknown == o.Unknown;
  }
};

// --scan: one scan of the inbox as the program does it, in the private folders the driver made
// (inherited through the environment), printing "scan-seconds rows found added failed opted-out
// unknown".
int ScanOnce() {
  if (!std::getenv("KWS_REGISTRY")) {
    std::fprintf(stderr, "--scan runs only in the private folders the benchmark made\n");
    return 2;
  }
  kw::KwCommInitialize();
  kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });
  double seconds = 0;
  {
    TfQmData data;
    fQmData = &data;
    data.LoadXlsMail();
    seconds = kw::bench::Seconds([] { ScanInbox(); });
    fQmData = nullptr;
  }
  kw::KwCommFinalize();
  std::printf("%.4f %d %d %d %d %d %d\n", seconds, LastScan.RowsRead,
              MergeCounters.FoundInMailList, MergeCounters.Added, MergeCounters.Failed, MergeCounters.OptedOut,
              MergeCounters.UnknownStatus);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--scan") == 0) return ScanOnce();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int count = quick ? 60 : 10000;
  const int rounds = quick ? 1 : kw::bench::kPairs;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Private XDG folders and registry: the bench never touches the user's own mail store.
  kw::test::IsolateEnvironment();
  const std::string root = kw::test::TempRoot();
  std::string inbox;
  {
    kw::KwCommInitialize();
    fs::create_directories(kw::MailStoreRoot());
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });
    kw::Usr->SetEmailCampFolders(root + "/campaigns/Campaigns");
    kw::Usr->SetEmailAddress("secretary@club.test");
    TfQmData data;
    fQmData = &data;
    data.LoadXlsMail();
    data.LogonMapi();
    inbox = data.MapiSession->OpenDefaultMsgStore(1)->Root();
    fQmData = nullptr;
  }
  kw::KwCommFinalize();
  for (const char* d : kState) CopyTree(root + "/" + d, root + "/first/" + d);

  // The messages, written once into a folder of their own that the peers read; the corpus's
  // bounces taken in turn.
  const std::string source = root + "/source";
  for (const char* d : {"new", "cur", "tmp"}) fs::create_directories(source + "/" + d);
  std::vector<std::string> bounces;
  const std::string corpus = kw::test::SourceDir() + "/mailer/tests/data/bounces";
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().extension() == ".eml" && e.path().filename().string().rfind("lhost", 0) == 0)
      bounces.push_back(kw::test::ReadFile(e.path().string()));
  const std::string big = Attachment(1 << 20);
  uint64_t bytes = 0;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string m;
    switch (i % 3) {
      case 0: m = Reply(i, false, big); break;                      // a third with 1 MB attached
      case 1: m = bounces[size_t(i) % bounces.size()]; break;
      default: m = Reply(i, i % 2 == 0, ""); break;
    }
    bytes += m.size();
    char name[64];
    std::snprintf(name, sizeof name, "%d.%06d.bench", 1700000000 + i / 1000, i);
    names.push_back(name);
    kw::test::WriteFile(source + "/new/" + name, m);
  }
  // Before each scan: the state the first round had, and every message back in the inbox.
  auto putBack = [&] {
    for (const char* d : kState) CopyTree(root + "/first/" + d, root + "/" + d);
    for (const auto& name : names) fs::create_hard_link(source + "/new/" + name, inbox + "/new/" + name);
  };

  // Python reads and parses every message.
  const char* script =
      "import sys, mailbox, email, email.policy\n"
      "n = 0\n"
      "box = mailbox.Maildir(sys.argv[1], factory=None, create=False)\n"
      "for key in box.keys():\n"
      "    with box.get_file(key) as f:\n"
      "        m = email.message_from_binary_file(f, policy=email.policy.default)\n"
      "    b = m.get_body(preferencelist=('plain', 'html'))\n"
      "    if b is not None: b.get_content()\n"
      "    n += 1\n"
      "print(n)\n";
  // The C reader lists the folder and parses every message's header and MIME parts.
  const bool haveMblaze = kw::test::HaveProgram("mlist") && kw::test::HaveProgram("mshow");
  std::vector<double> ours, oursScan, python, mblaze;
  std::string pythonError, mblazeError;
  TScanRun first;
  for (int round = 0; round < rounds; ++round) {
    putBack();
    kw::test::RunResult r;
    const double s = kw::bench::ProcessSeconds({self, "--scan"}, &r);
    TScanRun run;
    if (s < 0 || std::sscanf(r.out.c_str(), "%lf %d %d %d %d %d %d", &run.ScanSeconds, &run.Rows, &run.Found,
                             &run.Added, &run.Failed, &run.OptedOut, &run.Unknown) != 7 || run.Rows != count) {
      std::fprintf(stderr, "our scan failed in round %d (exit %d): %s%s\n", round + 1, r.exitCode, r.out.c_str(),
                   r.err.c_str());
      return 1;
    }
    if (round == 0) first = run;
    if (!(run == first)) {
      std::fprintf(stderr, "round %d did other work than the first: %s", round + 1, r.out.c_str());
      return 1;
    }
    ours.push_back(s);
    oursScan.push_back(run.ScanSeconds);
    if (pythonError.empty()) {
      const double p = kw::bench::ProcessSeconds({kw::test::Python(), "-c", script, source}, &r);
      if (p >= 0 && std::atoi(r.out.c_str()) == count)
        python.push_back(p);
      else
        pythonError = "exit " + std::to_string(r.exitCode) + ", read " + r.out + r.err;
    }
    if (haveMblaze && mblazeError.empty()) {
      const double c = kw::bench::ProcessSeconds({"/bin/sh", "-c", "mlist \"$1\" | mshow -t >/dev/null", "sh", source}, &r);
      if (c >= 0)
        mblaze.push_back(c);
      else
        mblazeError = "exit " + std::to_string(r.exitCode) + ": " + r.err;
    }
  }

  using kw::bench::Median;
  const double o = Median(ours);
  std::printf("inbox scan: %d messages (%.0f MB, a third with a 1 MB attachment); median of %d alternating round%s,\n"
              "each side a fresh process timed whole\n", count, bytes / 1e6, rounds, rounds == 1 ? "" : "s");
  std::printf("  scan (load, classify, write mail list, move, save): %8.0f messages/s  (%.2f s; the scan itself %.2f s)\n",
              count / o, o, Median(oursScan));
  if (pythonError.empty()) {
    const double p = Median(python);
    std::printf("  Python mailbox+email, parse only:                   %8.0f messages/s  (%.2f s)  scan %s\n", count / p, p,
                kw::bench::Versus(o, p).c_str());
  } else {
    std::printf("  Python peer failed: %s\n", pythonError.c_str());
  }
  if (haveMblaze && mblazeError.empty()) {
    const double c = Median(mblaze);
    std::printf("  mblaze mlist | mshow -t, parse only:                %8.0f messages/s  (%.2f s)  scan %s\n", count / c, c,
                kw::bench::Versus(o, c).c_str());
  } else {
    std::printf("  mblaze not measured%s%s\n", mblazeError.empty() ? "" : ": ", mblazeError.c_str());
  }
  std::printf("  failed %d, opted out %d, unknown %d; addresses found %d, added %d (the same in every round)\n",
              first.Failed, first.OptedOut, first.Unknown, first.Found, first.Added);

  kw::KwCommInitialize();
  {
    TfQmData data;
    fQmData = &data;
    data.LogonMapi();
    HostileMessages(data.MapiSession->OpenDefaultMsgStore(1), quick ? (size_t(1) << 20) : size_t(10) << 20);
    fQmData = nullptr;
  }
  kw::KwCommFinalize();
  return 0;
}
