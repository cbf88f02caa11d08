/*
 * Starts the processes a mail test talks to, points a client or server component at them and
 * gathers what comes back. A peer gets its port on construction, before it is started, and the
 * component is then aimed at that same port. Results hooks into a server's callbacks and files the
 * codes by recipient, while ParseMail reads the folder in which the peer script stored its mail.
 * The certificates are made on first use and shared by the whole process.
 */
#include "SmtpTestSupport.h"

#include <sys/socket.h>

#include <QJsonDocument>

#include "KwTestEnv.h"

namespace kw::email::test {

bool StartSmtpScript(Peer& p, const std::string& script, const std::string& host, int port,
                     const std::string& outdir, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {kw::test::Python(), PeerScript(script), "--host", host, "--port",
                                   std::to_string(port), "--outdir", outdir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return p.Start(argv, "READY", 15000);
}

bool StartSmtpPeer(Peer& p, const std::string& host, int port, const std::string& outdir,
                   const std::vector<std::string>& extra) {
  return StartSmtpScript(p, "smtp_peer.py", host, port, outdir, extra);
}

SmtpPeer::SmtpPeer(const std::string& tag) : port(FreePort(SOCK_STREAM)), out(kw::test::MakeTempDir(tag)) {}

// Probed as a datagram socket because DNS queries normally travel over UDP.
DnsPeer::DnsPeer() : port(FreePort(SOCK_DGRAM)) {}

void AimClient(Te_SmtpCli& c, const std::string& host, int port, const std::string& from,
               const std::string& signOn) {
  c.Host = host;
  c.Port = std::to_string(port);
  if (!from.empty()) c.FromName = from;
  if (!signOn.empty()) c.SignOn = signOn;
}

void ConfigureDirect(TEmailServer& s, int port, int dnsPort, const std::string& dns) {
  s.From = "sec@club.test";
  s.HeaderFrom = "Club Secretary <sec@club.test>";
  s.Signon = "club.test";
  s.Port = std::to_string(port);
  s.SetDns(dns);
  s.DnsPort = std::to_string(dnsPort);
  s.DnsTimeout = 1000;
}

void Results::Attach(TEmailServer& s) {
  // The handlers capture this, so the Results object has to stay where it is while the server can
  // still call them.
  s.OnEMailProcessed = [this](TEmailServer* srv, int idx, const std::string& r, int err, int mxi, int) {
    codes[r].push_back(err);
    all.emplace_back(idx, r, err);
    if (err == rcRcptOk) mx[r] = mxi;  // the exchanger in use (reset after the message went)
    log += "result [" + std::to_string(idx) + "] " + r + " " + std::to_string(err) + "\n";
    // Codes that are neither positive nor one of these two are progress only. A later final code
    // replaces an earlier one: 550 followed by rcRetriesUsed leaves rcRetriesUsed.
    if (err == rcQuitOk || err > 0 || err == rcRetriesUsed) {
      final[r] = err;
      if (onFinal) onFinal(srv, idx, r, err);
    }
  };
  s.OnDisplayMsg = [this](TEmailServer*, int, const std::string& m) { log += m + "\n"; };
  s.OnFinished = [this](TEmailServer*, bool a) {
    finished = true;
    aborted = a;
  };
}

QJsonArray ParseMail(const std::string& outdir) {
  auto r = kw::test::Run({kw::test::Python(), PeerScript("parse_mail.py"), outdir}, {}, 60);
  // Output that is not a JSON array, such as that of a failed run, becomes an empty array.
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
}

bool StartDns(Peer& p, int port, const std::vector<std::string>& records) {
  // The machine's own hosts, resolver and dnsmasq settings are shut out, and --local=/test/ keeps
  // unknown .test names from being forwarded, so only the given records answer.
  std::vector<std::string> argv = {"dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
                                   "--no-hosts", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                                   "--bind-interfaces", "--port=" + std::to_string(port), "--user=root",
                                   "--pid-file=", "--local=/test/"};
  argv.insert(argv.end(), records.begin(), records.end());
  return p.Start(argv, "started");
}

std::vector<std::string> MxRecords(const std::vector<std::pair<std::string, std::string>>& domainsAndIps) {
  std::vector<std::string> records;
  for (const auto& [domain, ip] : domainsAndIps) {
    records.push_back("--mx-host=" + domain + ",mx." + domain + ",10");
    records.push_back("--host-record=mx." + domain + "," + ip);
  }
  return records;
}

const TestCert& GetTestCert() {
  static TestCert cert = [] {
    TestCert c;
    std::string dir = kw::test::MakeTempDir("cert");
    c.certFile = dir + "/cert.pem";
    c.keyFile = dir + "/key.pem";
    c.otherCaFile = dir + "/other.pem";
    // The addresses are listed beside the name because a client that connects by IP checks the
    // certificate against them; -nodes leaves the key without a passphrase.
    auto a = kw::test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.keyFile,
                            "-out", c.certFile, "-days", "2", "-subj", "/CN=mx.relay.test", "-addext",
                            "subjectAltName=DNS:mx.relay.test,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3"},
                           {}, 60);
    auto b = kw::test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            dir + "/other.key", "-out", c.otherCaFile, "-days", "2", "-subj", "/CN=other.test"},
                           {}, 60);
    // The paths are filled in even if openssl fails, so callers check ok first.
    c.ok = a.exitCode == 0 && b.exitCode == 0;
    return c;
  }();
  return cert;
}

}  // namespace kw::email::test
