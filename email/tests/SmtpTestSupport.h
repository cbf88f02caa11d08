#pragma once
// Peers of the SMTP tests: the scripted aiosmtpd server, the parser of what it received, a DNS
// server for .test domains and a throw-away certificate authority.
#include <QJsonArray>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "EmailTestSupport.h"
#include "SmtpCli.h"
#include "ctEmailServer.h"

namespace kw::email::test {

// A peer script of email/tests/peers that serves SMTP on host:port, storing what it receives in
// outdir; started and awaited until it says READY.
bool StartSmtpScript(Peer& p, const std::string& script, const std::string& host, int port,
                     const std::string& outdir, const std::vector<std::string>& extra = {});
// smtp_peer.py, the aiosmtpd server.
bool StartSmtpPeer(Peer& p, const std::string& host, int port, const std::string& outdir,
                   const std::vector<std::string>& extra = {});
// The messages smtp_peer.py stored in outdir, as parse_mail.py reads them.
QJsonArray ParseMail(const std::string& outdir);
// dnsmasq on 127.0.0.1:port with extra options (--mx-host=..., --host-record=...).
bool StartDns(Peer& p, int port, const std::vector<std::string>& records);
// The records of domains each with one exchanger, mx.<domain>, at the address given.
std::vector<std::string> MxRecords(const std::vector<std::pair<std::string, std::string>>& domainsAndIps);
inline std::vector<std::string> MxRecords(const std::string& domain, const std::string& ip) {
  return MxRecords({{domain, ip}});
}

// Aims a client at host:port; a sender and a HELO name are set only where given.
void AimClient(Te_SmtpCli& c, const std::string& host, int port, const std::string& from = {},
               const std::string& signOn = {});

// An SMTP peer script on a free port, storing what it receives in a new temporary folder.
struct SmtpPeer {
  Peer peer;
  int port;
  std::string out;
  explicit SmtpPeer(const std::string& tag);
  // Serves on host; script is a peer script such as smtp_peer.py (aiosmtpd) or script_smtp.py.
  bool Start(const std::string& host, const std::vector<std::string>& extra = {},
             const std::string& script = "smtp_peer.py") {
    return StartSmtpScript(peer, script, host, port, out, extra);
  }
};

// dnsmasq on a free port of 127.0.0.1.
struct DnsPeer {
  Peer peer;
  int port;
  DnsPeer();
  bool Start(const std::vector<std::string>& records) { return StartDns(peer, port, records); }
  const std::string& Output() const { return peer.Output(); }
};

struct TestCert {
  bool ok = false;
  std::string certFile, keyFile;  // self-signed for mx.relay.test and 127.0.0.1
  std::string otherCaFile;        // a certificate that signed nothing of the above
};
const TestCert& GetTestCert();

// A server component sending straight to host:port of the exchanger of every domain (found
// through the DNS server at dns, port dnsPort), as the club's secretary.
void ConfigureDirect(TEmailServer& s, int port, int dnsPort, const std::string& dns = "127.0.0.1");

// What a server component reports, recorded for the assertions.
struct Results {
  std::map<std::string, std::vector<int>> codes;  // recipient -> every result, in order
  std::map<std::string, int> final;               // recipient -> its last final code
  std::map<std::string, int> mx;                  // MXIndex reported with RCPT OK
  std::vector<std::tuple<int, std::string, int>> all;
  bool finished = false;
  bool aborted = false;
  std::function<void(TEmailServer*, int, const std::string&, int)> onFinal;
  std::string log;  // progress texts and results, shown when a test fails
  void Attach(TEmailServer& s);
  int Last(const std::string& r) { return codes[r].empty() ? 0 : codes[r].back(); }
};

// Runs a client's requests one after the other, each from the completion of the one before; a
// request that throws is recorded as smtpCustom with -1 and its message kept in errors.
struct Driver {
  Te_SmtpCli& c;
  std::vector<std::pair<TSmtpRequest, int>> done;
  std::deque<std::function<void()>> steps;
  std::vector<std::string> errors;
  std::vector<std::string> shown;  // what the client displayed
  explicit Driver(Te_SmtpCli& client) : c(client) {
    c.OnRequestDone = [this](Te_CustomSmtpClient*, TSmtpRequest rq, uint16_t e) {
      done.push_back({rq, e});
      Next();
    };
    c.OnDisplay = [this](Te_CustomSmtpClient*, const std::string& m) { shown.push_back(m); };
  }
  void Next() {
    while (!steps.empty()) {
      auto f = steps.front();
      steps.pop_front();
      try {
        f();
        return;
      } catch (const std::exception& e) {
        errors.push_back(e.what());
        done.push_back({smtpCustom, -1});
      }
    }
  }
  // One whole mail: CONNECT, HELO, MAIL FROM, RCPT TO, DATA and, where quit, QUIT.
  void OneMail(bool quit = true) {
    steps = {[this] { c.Connect(); }, [this] { c.Helo(); }, [this] { c.MailFrom(); },
             [this] { c.RcptTo(); },  [this] { c.Data(); }};
    if (quit) steps.push_back([this] { c.Quit(); });
  }
  bool Run(int ms = 10000) {
    size_t want = steps.size();
    Next();
    return PumpUntil([&] { return done.size() >= want; }, ms);
  }
  int Code(TSmtpRequest rq) const {
    for (const auto& d : done)
      if (d.first == rq) return d.second;
    return -99;
  }
};

}  // namespace kw::email::test
