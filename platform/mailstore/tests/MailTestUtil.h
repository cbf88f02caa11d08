#pragma once
// Helpers of the mail-store tests: a logged-on session over a fresh folder, and running Python
// scripts as independent peers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KwMapi.h"
#include "KwTestEnv.h"

namespace kw::mapi::test {

inline std::shared_ptr<MapiSession> NewSession(const std::string& root, bool extended = true) {
  SessionOptions o = DefaultSessionOptions();
  o.mailRoot = root + "/Mail";
  o.contactsRoot = root + "/Contacts";
  o.identityName = "Club Secretary";
  o.identityAddress = "secretary@club.test";
  o.useExtendedMapi = extended;
  auto s = MapiSession::Create(o);
  s->Logon();
  return s;
}

// Runs a Python script with arguments; fails the test when it does not exit 0.
inline std::string RunPython(const std::string& script, const std::vector<std::string>& args = {},
                             const std::string& input = {}) {
  std::vector<std::string> argv{kw::test::Python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kw::test::Run(argv, input, 120);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline std::string Unhex(const std::string& s) {
  std::string out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(v(s[i]) * 16 + v(s[i + 1]));
  return out;
}

}  // namespace kw::mapi::test
