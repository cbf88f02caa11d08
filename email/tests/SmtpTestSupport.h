#pragma once
// Peers of the SMTP tests: the scripted aiosmtpd server, the parser of what it received, a DNS
// server for .test domains and a throw-away certificate authority.
#include <QJsonArray>
#include <string>
#include <vector>

#include "EmailTestSupport.h"

namespace kw::email::test {

bool StartSmtpPeer(Peer& p, const std::string& host, int port, const std::string& outdir,
                   const std::vector<std::string>& extra = {});
// The messages smtp_peer.py stored in outdir, as parse_mail.py reads them.
QJsonArray ParseMail(const std::string& outdir);
// dnsmasq on 127.0.0.1:port with extra options (--mx-host=..., --host-record=...).
bool StartDns(Peer& p, int port, const std::vector<std::string>& records);

struct TestCert {
  bool ok = false;
  std::string certFile, keyFile;  // self-signed for mx.relay.test and 127.0.0.1
  std::string otherCaFile;        // a certificate that signed nothing of the above
};
const TestCert& GetTestCert();

}  // namespace kw::email::test
