// Builds a campaign message with a 200 KB picture once, then personalises it for every recipient
// (new plain and HTML texts, the whole body written again) and prints messages per second and the
// bytes that went through an encoder per message. The peer is Python's email package building the
// same message per recipient, measured in the same run; each side times its loop inside its
// process, the two alternate, and each figure is the median of its side.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "ctMIME.h"

using Clock = std::chrono::steady_clock;

static double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int main() {
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int messages = quick ? 200 : 10000;
  const int peerMessages = quick ? 20 : 500;

  std::mt19937 gen(42);
  std::string picture = "\xFF\xD8\xFF\xE0";
  while (picture.size() < 200 * 1024 - 2) picture += char(gen() & 0xFF);
  picture += "\xFF\xD9";
  const std::string memo =
      "<html><body><p>Dear {FirstName},</p><p>The club dinner is on Friday at 7 pm. "
      "Please reply by Wednesday.</p><img src=\"cid:dinner.JPG\"><p>Regards, the Secretary</p>"
      "<p><a href=\"https://club.test/optout\">Opt out</a></p></body></html>";

  ctMIME::TEmailServerMime mime;
  auto t0 = Clock::now();
  mime.Clear();
  mime.AddPart(picture, "dinner.JPG", "dinner.JPG", true, ctMIME::etBase64, "");
  mime.SetHtmlWithPlainText(memo);
  mime.Encode();
  const uint64_t buildBytes = mime.BytesEncoded;
  size_t totalSize = 0;
  uint64_t encoded = 0;
  const auto t1 = Clock::now();
  auto ours = [&] {
    totalSize = 0;
    const uint64_t before = mime.BytesEncoded;
    const auto a = Clock::now();
    for (int i = 0; i < messages; ++i) {
      std::string html = memo;
      html.replace(html.find("{FirstName}"), 11, "Member" + std::to_string(i));
      mime.SetHtmlWithPlainText(html);
      mime.Encode();
      totalSize += mime.EncodedStream.size();
    }
    const double s = Seconds(a, Clock::now());
    encoded = mime.BytesEncoded - before;
    return s;
  };

  // The peer: Python's email package builds the same tree for every recipient.
  std::string dir = kw::test::MakeTempDir("bench");
  kw::test::WriteFile(dir + "/pic.jpg", picture);
  const std::string script = R"PY(
import sys, time
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
pic = open(sys.argv[1], 'rb').read(); n = int(sys.argv[2]); memo = sys.argv[3]
start = time.perf_counter()
for i in range(n):
    html = memo.replace('{FirstName}', 'Member%d' % i)
    rel = MIMEMultipart('related'); alt = MIMEMultipart('alternative')
    alt.attach(MIMEText('Dear Member%d' % i, 'plain', 'iso-8859-1'))
    alt.attach(MIMEText(html, 'html', 'iso-8859-1'))
    rel.attach(alt)
    img = MIMEImage(pic, 'jpeg'); img.add_header('Content-ID', '<dinner.JPG>'); rel.attach(img)
    rel.as_bytes()
print(time.perf_counter() - start)
)PY";
  std::string peerError;
  const auto t = kw::bench::TimePairs(kw::bench::kPairs, ours, [&] {
    return kw::bench::PeerSeconds({kw::test::Python(), "-c", script, dir + "/pic.jpg", std::to_string(peerMessages), memo},
                                  &peerError);
  });
  const double perMessage = double(encoded) / messages;

  std::printf("mime: first build %.1f ms, %llu bytes encoded (picture %zu bytes)\n",
              Seconds(t0, t1) * 1000, static_cast<unsigned long long>(buildBytes), picture.size());
  std::printf("mime: %d personalised messages of %zu bytes: %.0f messages/s, %.0f bytes encoded per message "
              "(medians of %d alternating pairs)\n",
              messages, totalSize / messages, messages / t.Ours, perMessage, kw::bench::kPairs);
  if (t.PeerOk)
    std::printf("peer (Python email, picture encoded per message): %.0f messages/s; ours %s per message\n",
                peerMessages / t.Peer, kw::bench::Versus(t.Ours / messages, t.Peer / peerMessages).c_str());
  else
    std::fprintf(stderr, "peer failed: %s\n", peerError.c_str());
  // Personalising must never re-encode the picture.
  return perMessage < double(picture.size()) / 10 ? 0 : 1;
}
