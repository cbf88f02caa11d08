// The Drafts picker's listing: a Drafts folder of 1,000 drafts of 200 KB each (a picture inline in
// each) is listed through the mail store's header-only contents table, as the picker lists it;
// beside it Python's mailbox module reads the header block of each draft of the same folder in
// the same run, each side timing the listing inside its process; the two alternate and each
// figure is the median of its side.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "KwMapi.h"
#include "KwTestEnv.h"
#include "PeerPairs.h"
#include "QmDraft.h"

namespace fs = std::filesystem;

namespace {
using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One draft of about `size` bytes: an HTML memo and one base64 picture part.
std::string Draft(int i, size_t size) {
  std::string m;
  m += "From: editor@club.test\nSubject: Newsletter number " + std::to_string(i) +
       "\nDate: Tue, 15 Dec 2026 09:00:00 +0000\nMessage-ID: <draft" + std::to_string(i) +
       "@club.test>\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"b1\"\n\n";
  m += "--b1\nContent-Type: text/html; charset=utf-8\n\n<html><body><img src=\"cid:pic@club.test\">"
       "<p>Dear {First},</p></body></html>\n";
  m += "--b1\nContent-Type: image/jpeg\nContent-ID: <pic@club.test>\nContent-Transfer-Encoding: base64\n\n";
  const std::string line(76, 'Q');
  while (m.size() + 80 < size) m += line + "\n";
  m += "--b1--\n";
  return m;
}
}  // namespace

int main() {
  kw::test::IsolateEnvironment();
  const bool quick = std::getenv("KW_BENCH_QUICK") != nullptr;
  const int n = quick ? 50 : 1000;
  const size_t size = 200 * 1024;
  const std::string root = kw::test::MakeTempDir("drafts") + "/Mail";

  auto opts = kw::mapi::DefaultSessionOptions();
  opts.mailRoot = root;
  auto session = kw::mapi::MapiSession::Create(opts);
  session->Logon();  // makes the folders
  const std::string cur = root + "/.Drafts/cur";
  for (int i = 0; i < n; ++i) {
    std::ofstream(cur + "/17660000" + std::to_string(10000 + i) + ".M1P1.bench:2,DS", std::ios::binary) << Draft(i, size);
  }

  size_t listed = 0;
  auto ours = [&] {
    const auto t0 = Clock::now();
    listed = ListDrafts(*session).size();
    return Since(t0);
  };
  const char* script = R"PY(
import sys, time, mailbox
from email.parser import BytesHeaderParser
t = time.perf_counter()
d = mailbox.Maildir(sys.argv[1], create=False).get_folder('Drafts')
p = BytesHeaderParser()
subjects = []
for key in d.iterkeys():
    with d.get_file(key) as f:
        head = b''
        for line in f:
            head += line
            if line in (b'\n', b'\r\n'):
                break
        h = p.parsebytes(head)
        subjects.append((h['Subject'], h['Content-Type']))
print(time.perf_counter() - t, len(subjects))
sys.exit(0 if len(subjects) == int(sys.argv[2]) else 1)
)PY";
  std::string pyError;
  const auto t = kw::bench::TimePairs(kw::bench::kPairs, ours, [&] {
    return kw::bench::PeerSeconds({kw::test::Python(), "-c", script, root, std::to_string(n)}, &pyError);
  });
  if (int(listed) != n) {
    std::fprintf(stderr, "listed %zu drafts of %d\n", listed, n);
    return 1;
  }
  if (!t.PeerOk) {
    std::fprintf(stderr, "python mailbox failed: %s\n", pyError.c_str());
    return 1;
  }
  std::printf("Drafts picker listing %d drafts of %zu KB: %.1f ms; Python mailbox headers of the same folder: "
              "%.1f ms; picker %s (medians of %d alternating pairs)\n",
              n, size / 1024, t.Ours * 1000, t.Peer * 1000, kw::bench::Versus(t.Ours, t.Peer).c_str(),
              kw::bench::kPairs);
  return 0;
}
