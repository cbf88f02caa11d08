#include "SmtpTestSupport.h"

#include <QJsonDocument>

#include "KwTestEnv.h"

namespace kw::email::test {

bool StartSmtpPeer(Peer& p, const std::string& host, int port, const std::string& outdir,
                   const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kw::test::Python(), PeerScript("smtp_peer.py"), "--host", host, "--port",
                                   std::to_string(port), "--outdir", outdir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return p.Start(argv, "READY", 15000);
}

QJsonArray ParseMail(const std::string& outdir) {
  auto r = kw::test::Run({kw::test::Python(), PeerScript("parse_mail.py"), outdir}, {}, 60);
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
}

bool StartDns(Peer& p, int port, const std::vector<std::string>& records) {
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
                                   "--no-hosts", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=" + std::to_string(port), "--user=root",
                                   "--pid-file=", "--local=/test/"};
  argv.insert(argv.end(), records.begin(), records.end());
  return p.Start(argv, "started");
}

const TestCert& GetTestCert() {
  static TestCert cert = [] {
    TestCert c;
    std::string dir = kw::test::MakeTempDir("cert");
    c.certFile = dir + "/cert.pem";
    c.keyFile = dir + "/key.pem";
    c.otherCaFile = dir + "/other.pem";
    auto a = kw::test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.keyFile,
                            "-out", c.certFile, "-days", "2", "-subj", "/CN=mx.relay.test", "-addext",
                            "subjectAltName=DNS:mx.relay.test,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3"},
                           {}, 60);
    auto b = kw::test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            dir + "/other.key", "-out", c.otherCaFile, "-days", "2", "-subj", "/CN=other.test"},
                           {}, 60);
    c.ok = a.exitCode == 0 && b.exitCode == 0;
    return c;
  }();
  return cert;
}

}  // namespace kw::email::test
