// Opens every message of a Maildir folder of 10,000 bounces in turn through the store and prints
// messages per second beside Python's mailbox package opening the same messages in the same run
// (each side timing the opening inside its process; alternating, medians of the pairs).
// Then reads a vCard full of quoted-printable soft line breaks and renders an HTML memo full of
// unclosed <head> tags, each at two sizes, and prints the time ratio of the larger to the smaller
// (about 2 when the cost grows with the size, about 4 when it grows with its square).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "KwMapi.h"
#include "KwTestEnv.h"
#include "KwVCard.h"
#include "HtmlToText.h"
#include "PeerPairs.h"

using Clock = std::chrono::steady_clock;

namespace {

double SecondsOf(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string SoftBreakCard(int breaks) {
  std::string text = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Flood\r\nNOTE;ENCODING=QUOTED-PRINTABLE:";
  for (int i = 0; i < breaks; ++i) text += "a=3Db=\r\n";
  return text + "end\r\nEND:VCARD\r\n";
}

std::string UnclosedHeads(int tags) {
  std::string html;
  for (int i = 0; i < tags; ++i) html += "<head>x";
  return html;
}

}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int messages = quick ? 1000 : 10000;
  const int unit = quick ? 5000 : 50000;  // soft breaks or tags of the smaller input

  const std::string dir = kw::test::MakeTempDir("bench");
  kw::mapi::SessionOptions o = kw::mapi::DefaultSessionOptions();
  o.mailRoot = dir + "/Mail";
  o.contactsRoot = dir + "/Contacts";
  auto session = kw::mapi::MapiSession::Create(o);
  session->Logon();
  auto store = session->OpenDefaultMsgStore(1);
  std::vector<std::string> ids;
  for (int i = 0; i < messages; ++i) {
    const std::string unique = "1765000000.M" + std::to_string(i) + "P1.bench";
    kw::test::WriteFile(o.mailRoot + "/cur/" + unique + ":2,S",
                        "From: mailer-daemon@relay.test\r\nTo: secretary@club.test\r\nSubject: Undeliverable " +
                            std::to_string(i) + "\r\n\r\n550 no such user here\r\n");
    ids.push_back("KWMM:" + unique);
  }
  int opened = 0;
  auto ours = [&] {
    opened = 0;
    return SecondsOf([&] {
      for (const auto& id : ids) opened += !store->OpenMessage(id)->PropByTag(kw::mapi::PR_SUBJECT).AsString().empty();
    });
  };
  const std::string script = R"PY(
import sys, time, mailbox
box = mailbox.Maildir(sys.argv[1], create=False)
keys = sorted(box.keys())
start = time.perf_counter()
n = sum(1 for k in keys if box.get_message(k)['Subject'])
print(time.perf_counter() - start)
sys.exit(0 if n == len(keys) else 1)
)PY";
  std::string peerError;
  const auto t = kw::bench::TimePairs(kw::bench::kPairs, ours, [&] {
    return kw::bench::PeerSeconds({kw::test::Python(), "-c", script, o.mailRoot}, &peerError);
  });
  std::printf("mailstore: %d of %d messages opened one by one: %.0f messages/s (median of %d alternating pairs)\n",
              opened, messages, messages / t.Ours, kw::bench::kPairs);
  if (t.PeerOk)
    std::printf("peer (Python mailbox, same folder): %.0f messages/s; store %s\n", messages / t.Peer,
                kw::bench::Versus(t.Ours, t.Peer).c_str());
  else
    std::fprintf(stderr, "peer failed: %s\n", peerError.c_str());

  const std::string card1 = SoftBreakCard(unit), card2 = SoftBreakCard(2 * unit);
  const double c1 = SecondsOf([&] { kw::mapi::ParseVCards(card1); });
  const double c2 = SecondsOf([&] { kw::mapi::ParseVCards(card2); });
  std::printf("vcard: %zu KB of soft line breaks %.1f ms, %zu KB %.1f ms; ratio %.2f\n", card1.size() / 1024,
              c1 * 1000, card2.size() / 1024, c2 * 1000, c2 / c1);
  const std::string html1 = UnclosedHeads(unit), html2 = UnclosedHeads(2 * unit);
  const double h1 = SecondsOf([&] { ctMIME::HtmlToPlainText(html1); });
  const double h2 = SecondsOf([&] { ctMIME::HtmlToPlainText(html2); });
  std::printf("html: %zu KB of unclosed <head> tags %.1f ms, %zu KB %.1f ms; ratio %.2f\n", html1.size() / 1024,
              h1 * 1000, html2.size() / 1024, h2 * 1000, h2 / h1);
  return opened == messages ? 0 : 1;
}
