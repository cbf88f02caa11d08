#pragma once
// A vCard folder tree written by python3-vobject for the address tree's tests and window tests,
// and khard's reading of the same folders (one khard address book per folder).
//
//   Contacts/club               Ann Able, Bob Baker <Bob@Club.test>
//   Contacts/club/board         Carl Carter; group "Board": Ann, Carl and the one-off Gus Guest
//   Contacts/club/board/past    Dora Dunn; Bob Baker again <bob@club.test> (the address's case only)
//   Contacts/family             Eve Evans; Fay Nomail without an address
#include <algorithm>
#include <string>
#include <vector>

#include "KwTestEnv.h"

namespace qmtest {

inline const char* const kAbFolders[] = {"club", "club/board", "club/board/past", "family"};

inline const char* const kWriteAbTree = R"PY(
import sys, os, vobject
root = sys.argv[1]
def card(folder, uid, family, given, emails, **extra):
    c = vobject.vCard()
    c.add('uid').value = uid
    c.add('n').value = vobject.vcard.Name(family=family, given=given, additional=extra.get('middle', ''),
                                          prefix=extra.get('prefix', ''))
    c.add('fn').value = extra.get('fn', (given + ' ' + family).strip())
    for addr in emails:
        e = c.add('email'); e.value = addr; e.type_param = 'INTERNET'
    for kind, street, city, region, code in extra.get('adr', []):
        a = c.add('adr'); a.value = vobject.vcard.Address(street=street, city=city, region=region, code=code)
        a.type_param = kind
    for kind, number in extra.get('tel', []):
        t = c.add('tel'); t.value = number; t.type_param = kind
    for key in ('bday', 'org', 'title', 'gender'):
        if key in extra:
            v = c.add(key); v.value = [extra[key]] if key == 'org' else extra[key]
    for m in extra.get('members', []):
        c.add('member').value = m
    if 'members' in extra:
        c.add('kind').value = 'group'
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    open(os.path.join(root, folder, uid + '.vcf'), 'w').write(c.serialize())
card('club', 'ann', 'Able', 'Ann', ['ann@club.test'], middle='Marie', prefix='Dr.', bday='1970-04-07', gender='F',
     org='Golf Club', title='Captain', adr=[('HOME', '1 Fairway', 'Springfield', 'IL', '62701')],
     tel=[('HOME', '(217) 555-0101'), ('WORK', '217.555.0102')])
card('club', 'bob', 'Baker', 'Bob', ['Bob@Club.test'])
card('club/board', 'carl', 'Carter', 'Carl', ['carl@club.test'])
card('club/board', 'board', '', '', [], fn='Board',
     members=['urn:uuid:ann', 'urn:uuid:carl', 'mailto:guest@visitors.test'])
card('club/board/past', 'dora', 'Dunn', 'Dora', ['dora@club.test'])
card('club/board/past', 'bob-again', 'Baker', 'Bob', ['bob@club.test'])
card('family', 'eve', 'Evans', 'Eve', ['eve@home.test'])
card('family', 'fay', 'Nomail', 'Fay', [])
# The one-off member carries its display name, as writers of groups put it.
p = os.path.join(root, 'club/board/board.vcf')
text = open(p).read().replace('MEMBER:mailto:guest', 'MEMBER;CN="Gus Guest (E-mail)":mailto:guest')
open(p, 'w').write(text)
)PY";

inline void WriteAbTree(const std::string& contactsRoot) {
  auto r = kw::test::Run({kw::test::Python(), "-c", kWriteAbTree, contactsRoot}, {}, 120);
  if (r.exitCode != 0) throw std::runtime_error("vobject: " + r.err);
}

// khard's addresses of the folders (one address book each), one per line as "address\tname";
// empty when khard is missing.
inline std::vector<std::string> KhardEmails(const std::string& dir, const std::string& contactsRoot,
                                            const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  if (!kw::test::HaveProgram("khard")) return out;
  std::string conf = "[addressbooks]\n";
  for (size_t i = 0; i < folders.size(); ++i)
    conf += "[[book" + std::to_string(i) + "]]\npath = " + contactsRoot + "/" + folders[i] + "\n";
  conf += "[general]\ndefault_action = list\n";
  kw::test::WriteFile(dir + "/khard.conf", conf);
  auto r = kw::test::Run({"khard", "-c", dir + "/khard.conf", "--skip-unparsable", "email", "--parsable"}, {}, 300);
  if (r.exitCode != 0) throw std::runtime_error("khard: " + r.err);
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    at = end + 1;
    if (line.find('@') == std::string::npos) continue;
    const size_t tab2 = line.find('\t', line.find('\t') + 1);
    out.push_back(line.substr(0, tab2));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qmtest
