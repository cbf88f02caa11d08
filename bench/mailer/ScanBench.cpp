// The inbox scan over 10,000 messages (a third of them carrying a 1 MB attachment; bounces of the
// test corpus, ordinary replies and opt-outs), printed as messages per second beside Python's
// mailbox and email modules, and beside a C mail reader (mblaze's mlist and mshow taking every
// message's MIME structure), parsing the same folder in the same run. The scan moves what it read,
// so each side runs once; the peers go first. Then the time one hostile message of 10 MB costs to
// read and classify (runs of entities, of "<", a References line of many ids, a report of many
// recipients). KW_BENCH_QUICK=1 runs at a small size.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KwComm.h"
#include "KwMapi.h"
#include "KwPrompt.h"
#include "KwTestEnv.h"
#include "KwMailStoreImpl.h"
#include "KwUtil.h"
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

}  // namespace

int main() {
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int count = quick ? 60 : 10000;
  // Private XDG folders and registry: the bench never touches the user's own mail store.
  kw::test::IsolateEnvironment();
  kw::KwCommInitialize();
  fs::create_directories(kw::MailStoreRoot());
  kw::KwCommFinalize();
  kw::KwCommInitialize();
  kw::SetPromptHandler([](const kw::PromptRequest& r) { return kw::PromptAnswer{r.defaultButton, {}}; });
  kw::Usr->SetEmailCampFolders(kw::test::MakeTempDir("benchscan") + "/Campaigns");
  kw::Usr->SetEmailAddress("secretary@club.test");
  TfQmData data;
  fQmData = &data;
  data.LoadXlsMail();
  data.LogonMapi();
  auto store = data.MapiSession->OpenDefaultMsgStore(1);
  const std::string inbox = store->Root();

  // The corpus's bounces, taken in turn.
  std::vector<std::string> bounces;
  const std::string corpus = kw::test::SourceDir() + "/mailer/tests/data/bounces";
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().extension() == ".eml" && e.path().filename().string().rfind("lhost", 0) == 0)
      bounces.push_back(kw::test::ReadFile(e.path().string()));
  const std::string big = Attachment(1 << 20);
  uint64_t bytes = 0;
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
    kw::test::WriteFile(inbox + "/new/" + name, m);
  }

  // The peer: Python reads and parses every message of the same folder.
  const char* script =
      "import sys, time, mailbox, email, email.policy\n"
      "t = time.monotonic(); n = 0\n"
      "box = mailbox.Maildir(sys.argv[1], factory=None, create=False)\n"
      "for key in box.keys():\n"
      "    with box.get_file(key) as f:\n"
      "        m = email.message_from_binary_file(f, policy=email.policy.default)\n"
      "    b = m.get_body(preferencelist=('plain', 'html'))\n"
      "    if b is not None: b.get_content()\n"
      "    n += 1\n"
      "print(n, time.monotonic() - t)\n";
  auto peer = kw::test::Run({kw::test::Python(), "-c", script, inbox}, {}, 3600);
  int peerCount = 0;
  double peerSeconds = 0;
  std::sscanf(peer.out.c_str(), "%d %lf", &peerCount, &peerSeconds);
  // The C reader: lists the folder and parses every message's header and MIME parts (a whole
  // process, with its start-up of a few milliseconds).
  double cSeconds = -1;
  if (kw::test::HaveProgram("mlist") && kw::test::HaveProgram("mshow")) {
    auto c0 = std::chrono::steady_clock::now();
    auto c = kw::test::Run({"/bin/sh", "-c", "mlist \"$1\" | mshow -t >/dev/null", "sh", inbox}, {}, 3600);
    if (c.exitCode == 0) cSeconds = Seconds(c0);
  }

  auto t0 = std::chrono::steady_clock::now();
  ScanInbox();
  const double ours = Seconds(t0);
  std::printf("inbox scan: %d messages (%.0f MB, a third with a 1 MB attachment)\n", LastScan.RowsRead, bytes / 1e6);
  std::printf("  scan (classify, write mail list, move, save): %8.0f messages/s  (%.2f s)\n", LastScan.RowsRead / ours, ours);
  auto sense = [](double r) { return r >= 1 ? "faster" : "slower"; };
  if (peerCount > 0 && peerSeconds > 0) {
    const double r = (LastScan.RowsRead / ours) / (peerCount / peerSeconds);
    std::printf("  Python mailbox+email, parse only:             %8.0f messages/s  (%.2f s)  scan %.2fx %s\n",
                peerCount / peerSeconds, peerSeconds, r >= 1 ? r : 1 / r, sense(r));
  }
  else {
    std::printf("  Python peer failed: %s\n", peer.err.c_str());
  }
  if (cSeconds > 0) {
    const double r = (LastScan.RowsRead / ours) / (count / cSeconds);
    std::printf("  mblaze mlist | mshow -t, parse only:          %8.0f messages/s  (%.2f s)  scan %.2fx %s\n",
                count / cSeconds, cSeconds, r >= 1 ? r : 1 / r, sense(r));
  } else {
    std::printf("  mblaze not measured\n");
  }
  std::printf("  failed %d, opted out %d, unknown %d\n", MergeCounters.Failed, MergeCounters.OptedOut, MergeCounters.UnknownStatus);
  HostileMessages(store, quick ? (size_t(1) << 20) : size_t(10) << 20);
  fQmData = nullptr;
  kw::KwCommFinalize();
  return LastScan.RowsRead == count ? 0 : 1;
}
