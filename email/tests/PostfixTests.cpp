// The server component against a real Postfix smtpd with the strict settings receivers commonly
// use (fully qualified HELO names, 7-bit headers, no bare newlines): every message is accepted
// and Python's email package reads it under its strict policy. Postfix runs from a private
// configuration directory and queue, on loopback; it needs root, so the test is skipped without.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <map>

#include "EmailTestSupport.h"
#include "KwTestEnv.h"
#include "SmtpTestSupport.h"
#include "ctEmailServer.h"
#include "ctMIME.h"

using namespace kw::email;
using namespace kw::email::test;
namespace fs = std::filesystem;

namespace {

std::string Str(const QJsonValue& v) { return v.toString().toStdString(); }

// A folder the postfix user can enter (the tests' own temporary folders may be private).
struct OpenTempDir {
  std::string path;
  OpenTempDir() {
    char tmpl[] = "/tmp/kw-postfix-XXXXXX";
    if (mkdtemp(tmpl)) {
      path = tmpl;
      chmod(tmpl, 0755);
    }
  }
  ~OpenTempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find("\r\n", b);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(b, e - b));
    b = e + 2;
  }
  return out;
}

}  // namespace

TEST(Postfix, StrictReceiverAcceptsEveryMessage) {
  if (geteuid() != 0) GTEST_SKIP() << "a private Postfix master needs root: skipped";
  ASSERT_TRUE(fs::exists("/usr/lib/postfix/sbin/master")) << "Debian postfix is needed";
  EnsureApp();
  OpenTempDir base;
  ASSERT_FALSE(base.path.empty());
  int port = FreePort(SOCK_STREAM);
  Peer postfix;
  ASSERT_TRUE(postfix.Start({kw::test::Python(), PeerScript("postfix_peer.py"), base.path, std::to_string(port)},
                            "daemon started", 20000))
      << postfix.Output();
  int dnsPort = FreePort(SOCK_DGRAM);
  Peer dns;
  ASSERT_TRUE(StartDns(dns, dnsPort,
                       {"--mx-host=pf.test,mx.pf.test,10", "--mx-host=xn--mnchen-3ya.test,mx.pf.test,10",
                        "--host-record=mx.pf.test,127.0.0.1"}))
      << dns.Output();

  // The club's newsletter as the bulk path builds it: text, HTML and a picture with a non-ASCII
  // name in multipart/related.
  ctMIME::TEmailServerMime mime;
  mime.SetTextPlain("Dear member,\n.\n.hidden line\nGrüße vom Vorstand");
  mime.SetTextHtml("<p>Dear member, Grüße vom Vorstand <img src=\"cid:logo\"></p>");
  mime.AddPart(std::string("\xFF\xD8\xFF\xE0 picture", 11), "Clubhaus Süd.jpg", "logo", true, ctMIME::etBase64,
               "image/jpeg");
  mime.Encode();
  std::string longSubject;
  for (int i = 0; longSubject.size() < 1220; ++i) longSubject += "Termin" + std::to_string(i) + " ";
  longSubject.pop_back();

  struct Mail {
    std::string to;
    TContentType type;
    std::string subject;
    int want;  // the final result
  };
  const std::vector<Mail> mails = {
      {"ann@pf.test", ctMultiPart, "Newsletter Grüße", rcQuitOk},
      {"Müller, Jörg <joerg@münchen.test>", ctHTML, "Einladung zum Sommerfest", rcQuitOk},
      {"bob@pf.test", ctPlainText, longSubject, rcQuitOk},
      {"refused@pf.test", ctPlainText, "Refused by the server", 554},
      {"jörg@pf.test", ctPlainText, "Needs SMTPUTF8", 553},
  };
  TEmailServer s;
  s.From = "sec@club.test";
  s.HeaderFrom = "\"Club Secretary, \\\"Fairway\\\"\" <sec@club.test>";
  s.Port = std::to_string(port);  // no Signon: the machine's own name or address literal
  s.SetDns("127.0.0.1");
  s.DnsPort = std::to_string(dnsPort);
  s.DnsTimeout = 1000;
  s.SetTimeOut(20);
  // The envelope address of each row is the bare address; the To line keeps the display name.
  std::vector<std::string> envelope = {"ann@pf.test", "joerg@münchen.test", "bob@pf.test", "refused@pf.test",
                                       "jörg@pf.test"};
  s.SetRecipients(envelope);
  s.SetSubject("unused");
  s.SetBody({"unused"});
  s.ContentType = ctPlainText;
  s.OnPrepareData = [&](TEmailServer*, int idx, std::string& to, std::string& subject, std::string& mph,
                        std::vector<std::string>& body, TContentType& ct, std::vector<std::string>&,
                        std::vector<std::string>&) {
    const Mail& m = mails[idx];
    to = m.to;
    subject = m.subject;
    ct = m.type;
    if (m.type == ctMultiPart) {
      mph = mime.HeaderBlock();
      body = Lines(mime.EncodedStream);
    } else if (m.type == ctHTML) {
      body = {"<p>Liebe Mitglieder,</p>", ".", "<p>Grüße, café</p>"};
    } else {
      body = {"Dear member,", ".", "..two dots", "See you on the green."};
    }
  };
  std::map<std::string, int> last;
  std::string log;
  bool finished = false;
  s.OnEMailProcessed = [&](TEmailServer*, int, const std::string& r, int err, int, int) {
    last[r] = err;
    log += "result " + r + " " + std::to_string(err) + "\n";
  };
  s.OnDisplayMsg = [&](TEmailServer*, int, const std::string& m) { log += m + "\n"; };
  s.OnFinished = [&](TEmailServer*, bool) { finished = true; };
  s.doConnect();
  ASSERT_TRUE(PumpUntil([&] { return finished; }, 60000)) << log;
  for (size_t i = 0; i < mails.size(); ++i) EXPECT_EQ(last[envelope[i]], mails[i].want) << envelope[i] << "\n" << log;

  // Every accepted message went on hold; Postfix's own reader gives them back.
  PumpFor(500);
  std::string out = kw::test::MakeTempDir("postfix-held");
  int n = 0;
  for (const auto& e : fs::directory_iterator(base.path + "/spool/hold")) {
    auto r = kw::test::Run({"postcat", "-c", base.path + "/etc", "-bh", e.path().string()}, {}, 30);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    kw::test::WriteFile(out + "/held-" + std::to_string(++n) + ".eml", r.out);
  }
  ASSERT_EQ(n, 3) << postfix.Output() << log;
  auto parsed = kw::test::Run({kw::test::Python(), PeerScript("strict_mail.py"), out}, {}, 60);
  QJsonArray held = QJsonDocument::fromJson(QByteArray::fromStdString(parsed.out)).array();
  ASSERT_EQ(held.size(), 3) << parsed.err;
  std::map<std::string, QJsonObject> bySubject;
  for (const auto& v : held) {
    QJsonObject m = v.toObject();
    SCOPED_TRACE(Str(m["file"]));
    EXPECT_EQ(Str(m["error"]), "");
    EXPECT_EQ(m["defects"].toArray().size(), 0);
    EXPECT_TRUE(m["raw_ascii"].toBool());
    EXPECT_LE(m["longest"].toInt(), 998);
    QJsonObject h = m["headers"].toObject();
    EXPECT_FALSE(h.contains("sender"));
    EXPECT_FALSE(h.contains("x-antiabuse"));
    EXPECT_EQ(Str(m["from"].toArray()[0].toArray()[0]), "Club Secretary, \"Fairway\"");
    bySubject[Str(h["subject"].toArray()[0])] = m;
  }
  ASSERT_TRUE(bySubject.count("Newsletter Grüße"));
  ASSERT_TRUE(bySubject.count("Einladung zum Sommerfest"));
  ASSERT_TRUE(bySubject.count(longSubject));
  QJsonObject html = bySubject["Einladung zum Sommerfest"];
  EXPECT_EQ(Str(html["to"].toArray()[0].toArray()[0]), "Müller, Jörg");
  EXPECT_EQ(Str(html["to"].toArray()[0].toArray()[1]), "joerg@xn--mnchen-3ya.test");
  bool sawPicture = false;
  for (const auto& p : bySubject["Newsletter Grüße"]["parts"].toArray()) {
    QJsonObject part = p.toObject();
    if (Str(part["type"]) == "image/jpeg") {
      sawPicture = true;
      EXPECT_EQ(Str(part["filename"]), "Clubhaus Süd.jpg");
    }
    if (Str(part["type"]) == "text/plain") { EXPECT_NE(Str(part["text"]).find("\n.\n.hidden line\n"), std::string::npos); }
  }
  EXPECT_TRUE(sawPicture);

  // Postfix saw a QUIT on every connection: no "lost connection" in its log.
  postfix.Drain();
  EXPECT_EQ(postfix.Output().find("lost connection"), std::string::npos) << postfix.Output();
  EXPECT_EQ(postfix.Output().find("reject: RCPT from localhost[127.0.0.1]: 504"), std::string::npos);
  EXPECT_EQ(postfix.Output().find("bare <LF>"), std::string::npos);
}
