// The address book over a vCard folder written by python3-vobject, compared with Python's and
// khard's reading of the same folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "KwMapi.h"
#include "KwTestEnv.h"
#include "KwVCard.h"
#include "MailTestUtil.h"

using namespace kw::mapi;
using namespace kw::mapi::test;
namespace fs = std::filesystem;

namespace {

// Two collections in the vdir layout: persons with zero, one and two addresses, and a group with
// two members by uid, one one-off address and one member whose card is gone.
const char* kWriteCards = R"PY(
import sys, os, vobject
root = sys.argv[1]
def person(folder, uid, family, given, emails, **extra):
    c = vobject.vCard()
    c.add('uid').value = uid
    c.add('n').value = vobject.vcard.Name(family=family, given=given, additional=extra.get('middle', ''),
                                          prefix=extra.get('prefix', ''), suffix=extra.get('suffix', ''))
    c.add('fn').value = extra.get('fn', (given + ' ' + family).strip())
    for i, (addr, types) in enumerate(emails):
        e = c.add('email'); e.value = addr; e.type_paramlist = types
    for kind, box, street, city, region, code in extra.get('adr', []):
        a = c.add('adr'); a.value = vobject.vcard.Address(box=box, street=street, city=city, region=region, code=code, country='USA')
        a.type_param = kind
    for kind, number in extra.get('tel', []):
        t = c.add('tel'); t.value = number; t.type_paramlist = kind
    for key in ('bday', 'org', 'title', 'gender', 'x-spouse'):
        if key in extra:
            v = c.add(key); v.value = [extra[key]] if key == 'org' else extra[key]
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    open(os.path.join(root, folder, uid + '.vcf'), 'w').write(c.serialize())
person('friends', 'ann-uid', 'Example', 'Ann', [('ann@home.test', ['INTERNET', 'HOME']), ('ann@work.test', ['INTERNET', 'WORK', 'pref'])],
       middle='Marie', prefix='Dr.', suffix='Jr.', fn='Dr. Ann Marie Example, Jr.',
       adr=[('HOME', 'PO 5', '1 Fairway', 'Springfield', 'IL', '62701'), ('WORK', '', '9 Clubhouse Rd', 'Shelbyville', 'IL', '62565')],
       tel=[(['HOME', 'VOICE'], '(217) 555-0101'), (['WORK'], '217-555-0102'), (['WORK', 'FAX'], '217 555 0103')],
       bday='1970-04-07', org='Golf Club', title='Captain', gender='F', **{'x-spouse': 'Sam Example'})
person('friends', 'bob-uid', 'Builder', 'Bob', [('bob@members.test', ['INTERNET'])])
person('friends', 'cy-uid', 'Nomail', 'Cy', [])
person('committee', 'dee-uid', 'Treasurer', 'Dee', [('dee@members.test', ['INTERNET'])], fn='Dee, the Treasurer')
g = vobject.vCard()
g.add('uid').value = 'board-uid'
g.add('fn').value = 'Board'
g.add('n').value = vobject.vcard.Name(family='Board')
g.add('kind').value = 'group'
for m in ('urn:uuid:ann-uid', 'urn:uuid:bob-uid', 'mailto:guest@visitors.test', 'urn:uuid:gone-uid'):
    g.add('member').value = m
open(os.path.join(root, 'committee', 'board.vcf'), 'w').write(g.serialize())
open(os.path.join(root, 'committee', 'displayname'), 'w').write('The Committee\n')
)PY";

// Python's own count: the addresses of every card that is not a group.
const char* kCountAddresses = R"PY(
import sys, os, vobject
n = 0
for folder in sorted(os.listdir(sys.argv[1])):
    for f in os.listdir(os.path.join(sys.argv[1], folder)):
        if f.endswith('.vcf'):
            for c in vobject.readComponents(open(os.path.join(sys.argv[1], folder, f)).read()):
                if 'kind' not in c.contents:
                    n += len(c.contents.get('email', []))
print(n)
)PY";

// One row of an address-book container, held as a value so the walk below can compare whole sets
// at once. The address belongs to its identity: a person with two addresses gives two leaves that
// differ in nothing else.
struct Leaf {
  std::string container, name, address;
  int type;
  // Orders by container, then name, address and type, as std::set needs. Both ties must list the
  // fields in the same order, and a field left out would make the set drop rows that differ only
  // there.
  bool operator<(const Leaf& o) const {
    return std::tie(container, name, address, type) < std::tie(o.container, o.name, o.address, o.type);
  }
  // Comparing two sets for equality uses the elements' ==, not their <, so EXPECT_EQ on the leaves
  // needs this as well.
  bool operator==(const Leaf&) const = default;
};

}  // namespace

// Walks from the root container down to single persons, using the entry id in each row to open the
// next level, then checks the same folder against two other readers, the distribution list's
// members and one person's fields.
TEST(AddrBook, VCardFolderGivesContainersEntriesAndAddresses) {
  std::string dir = kw::test::MakeTempDir("ab");
  // The session is opened on dir and finds the cards in its "Contacts" sub-folder, so they are
  // written there before NewSession.
  RunPython(kWriteCards, {dir + "/Contacts"});
  auto session = NewSession(dir);
  auto book = session->AddressBook(0);
  // An empty entry id opens the root container. Its own id has to be the one reported as the
  // personal address book, while the global list has no id.
  auto root = book->OpenContainer({}, 1, 0);
  EXPECT_EQ(book->GetPabId(), root->EntryID());
  EXPECT_TRUE(book->GetGalId().empty());

  // Walk the containers as the address tree does.
  std::set<Leaf> leaves;
  std::vector<EntryId> lists;
  MapiTable h = root->HierarchyTable(0);
  h.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE});
  std::vector<std::string> containers;
  for (bool ok = h.First(); ok; ok = h.Next()) {
    EXPECT_EQ(h.FieldByTag(PR_OBJECT_TYPE).AsInteger(), MAPI_ABCONT);
    std::string cname = h.FieldByTag(PR_DISPLAY_NAME).AsString();
    containers.push_back(cname);
    // The row's binary entry id is handed back unchanged, which shows that ids taken from a
    // hierarchy table can be opened.
    auto c = book->OpenContainer(h.FieldByTag(PR_ENTRYID).AsBinary(), 0, 0);
    MapiTable t = c->ContentsTable(0);
    for (bool more = t.First(); more; more = t.Next()) {
      int type = static_cast<int>(t.FieldByTag(PR_OBJECT_TYPE).AsInteger());
      leaves.insert({cname, t.FieldByTag(PR_DISPLAY_NAME).AsString(), t.FieldByTag(PR_SMTP_ADDRESS).AsString(), type});
      // Lists are kept by entry id because their members are read further down, where the table
      // they came from is out of scope.
      if (type == MAPI_DISTLIST) lists.push_back(t.FieldByTag(PR_ENTRYID).AsBinary());
    }
  }
  // "committee" appears under the text of its displayname file, without that file's line end;
  // "friends" has no such file and keeps its folder name. The comparison also fixes the order of
  // the rows.
  EXPECT_EQ(containers, (std::vector<std::string>{"The Committee", "friends"}));
  // There is one row for each address, not for each person: Ann has two, and Cy, who has no
  // address, has none. The group still gets a row, with an empty address.
  EXPECT_EQ(leaves, (std::set<Leaf>{{"The Committee", "Board", "", MAPI_DISTLIST},
                                    {"The Committee", "Dee, the Treasurer", "dee@members.test", MAPI_MAILUSER},
                                    {"friends", "Bob Builder", "bob@members.test", MAPI_MAILUSER},
                                    {"friends", "Dr. Ann Marie Example, Jr.", "ann@home.test", MAPI_MAILUSER},
                                    {"friends", "Dr. Ann Marie Example, Jr.", "ann@work.test", MAPI_MAILUSER}}));
  // Groups are not counted here, just as the Python script skips cards with a "kind". Ann gives 2,
  // Bob 1, Dee 1 and Cy 0, so both sides reach 4.
  size_t addresses = std::count_if(leaves.begin(), leaves.end(), [](const Leaf& l) { return l.type == MAPI_MAILUSER; });
  // RunPython returns what the script printed, and print ends with a line break, hence the "\n"
  // added to the number.
  EXPECT_EQ(std::to_string(addresses) + "\n", RunPython(kCountAddresses, {dir + "/Contacts"}));

  // khard, an independent reader, lists the same addresses.
  if (kw::test::HaveProgram("khard")) {
    std::string conf = dir + "/khard.conf";
    kw::test::WriteFile(conf, "[addressbooks]\n[[friends]]\npath = " + dir + "/Contacts/friends\n[[committee]]\npath = " +
                                  dir + "/Contacts/committee\n[general]\ndefault_action = list\n");
    auto r = kw::test::Run({"khard", "-c", conf, "--skip-unparsable", "email", "-p"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Every address holds one "@" and the names hold none, so counting that character counts the
    // addresses without depending on khard's column layout.
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '@')), addresses) << r.out << r.err;
  }

  // The distribution list: its reachable members, the one-off among them; the lost member is left out.
  ASSERT_EQ(lists.size(), 1u);
  // A distribution list opens through OpenContainer like a folder, and its contents table gives
  // its members.
  auto board = book->OpenContainer(lists[0], 0, 0);
  MapiTable m = board->ContentsTable(0);
  std::set<std::string> members;
  for (bool ok = m.First(); ok; ok = m.Next())
    members.insert(m.FieldByTag(PR_DISPLAY_NAME).AsString() + " <" + m.FieldByTag(PR_EMAIL_ADDRESS).AsString() + ">");
  // Four members are written and three come back. Ann appears once, with her "pref" address though
  // it is second in her card; the guest has no CN parameter, so the address serves as the name
  // too; gone-uid matches no card.
  EXPECT_EQ(members, (std::set<std::string>{"Bob Builder <bob@members.test>", "Dr. Ann Marie Example, Jr. <ann@work.test>",
                                            "guest@visitors.test <guest@visitors.test>"}));

  // A mail user carries the person's fields under their property tags.
  EntryId annWork;
  for (auto& l : leaves) (void)l;
  auto friends = book->OpenContainer("KWAB:C:friends", 0, 0);
  MapiTable ft = friends->ContentsTable(0);
  // Ann has two rows with the same display name, so the address picks the one to open. The entry
  // opened from it must then report the work address, not the home one.
  for (bool ok = ft.First(); ok; ok = ft.Next())
    if (ft.FieldByTag(PR_EMAIL_ADDRESS).AsString() == "ann@work.test") annWork = ft.FieldByTag(PR_ENTRYID).AsBinary();
  auto ann = book->OpenMailUser(annWork, 0, 0);
  // Values are compared in their string form, whatever type the property has: GENDER "F" reads as
  // "1", and BDAY 1970-04-07 reads as month/day/year, "04/07/1970". The home address goes to the
  // PR_HOME_ tags and the work address to the plain ones such as PR_LOCALITY.
  std::map<uint32_t, std::string> expected{
      {PR_DISPLAY_NAME_PREFIX, "Dr."},       {PR_GIVEN_NAME, "Ann"},
      {PR_MIDDLE_NAME, "Marie"},             {PR_SURNAME, "Example"},
      {PR_GENERATION, "Jr."},                {PR_GENDER, "1"},
      {PR_BIRTHDAY, "04/07/1970"},           {PR_SPOUSE_NAME, "Sam Example"},
      {PR_HOME_ADDRESS_STREET, "1 Fairway"}, {PR_HOME_ADDRESS_POST_OFFICE_BOX, "PO 5"},
      {PR_HOME_ADDRESS_CITY, "Springfield"}, {PR_HOME_ADDRESS_STATE_OR_PROVINCE, "IL"},
      {PR_HOME_ADDRESS_POSTAL_CODE, "62701"}, {PR_HOME_TELEPHONE_NUMBER, "(217) 555-0101"},
      {PR_COMPANY_NAME, "Golf Club"},        {PR_TITLE, "Captain"},
      {PR_STREET_ADDRESS, "9 Clubhouse Rd"}, {PR_LOCALITY, "Shelbyville"},
      {PR_STATE_OR_PROVINCE, "IL"},          {PR_POSTAL_CODE, "62565"},
      {PR_BUSINESS_TELEPHONE_NUMBER, "217-555-0102"}, {PR_BUSINESS_FAX_NUMBER, "217 555 0103"},
      {PR_SMTP_ADDRESS, "ann@work.test"},    {PR_EMAIL_ADDRESS, "ann@work.test"},
  };
  for (auto& [tag, value] : expected) EXPECT_EQ(ann->PropByTag(tag).AsString(), value) << std::hex << tag;
  // The same property read as a date must give the same day, so no time zone shift may move it to
  // April 6.
  auto bday = ann->PropByTag(PR_BIRTHDAY).AsDateTime();
  EXPECT_EQ(std::tie(bday.year, bday.month, bday.day), std::make_tuple(1970, 4, 7));
  // A well-formed id whose card file does not exist must throw, not give an empty person.
  EXPECT_THROW(book->OpenMailUser("KWAB:U:friends/none.vcf#0|0", 0, 0), EMapiError);
}

// Reads the same cards through the message store, where each card is an item in a contact folder.
// Unlike the address book, a person appears once however many addresses the card has.
TEST(AddrBook, ContactFoldersGiveContactItemsAndDistributionLists) {
  std::string dir = kw::test::MakeTempDir("cf");
  RunPython(kWriteCards, {dir + "/Contacts"});
  auto session = NewSession(dir);
  auto store = session->OpenDefaultMsgStore(1);
  auto contacts = store->OpenFolderByType(FOLDER_CONTACTS, 1, 0);
  // The tag of the first e-mail address comes from a scratch contact item.
  uint32_t email1 = contacts->CreateMessage("IPM.Contact")->PropByName(PSETID_Address, LID_EMAIL1_ADDRESS).PropTag();
  // Contact items can be created in memory, as the line above does, but saving one must fail.
  EXPECT_THROW(contacts->CreateMessage("IPM.Contact")->SaveChanges(0), EMapiError);

  std::map<std::string, std::string> items;  // display name -> class and Email1
  EntryId boardId;
  MapiTable h = contacts->HierarchyTable(0);
  for (bool ok = h.First(); ok; ok = h.Next()) {
    auto folder = store->OpenFolder(h.FieldByTag(PR_ENTRYID).AsBinary());
    MapiTable t = folder->ContentsTable(0);
    t.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_MESSAGE_CLASS, email1});
    for (bool more = t.First(); more; more = t.Next()) {
      // Class and address are joined with a space, so an item without an address leaves a trailing
      // one: Cy gives "IPM.Contact ". The map is keyed by display name, which works because the
      // five names differ.
      items[t.FieldByTag(PR_DISPLAY_NAME).AsString()] =
          t.FieldByTag(PR_MESSAGE_CLASS).AsString() + " " + t.FieldByTag(email1).AsString();
      if (t.FieldByTag(PR_MESSAGE_CLASS).AsString() == "IPM.DistList") boardId = t.FieldByTag(PR_ENTRYID).AsBinary();
    }
  }
  // Five cards give five items. Cy is listed here though the address book has no row for him, and
  // Ann's Email1 is her preferred work address, not the first in her card.
  EXPECT_EQ(items, (std::map<std::string, std::string>{{"Board", "IPM.DistList "},
                                                       {"Bob Builder", "IPM.Contact bob@members.test"},
                                                       {"Cy Nomail", "IPM.Contact "},
                                                       {"Dee, the Treasurer", "IPM.Contact dee@members.test"},
                                                       {"Dr. Ann Marie Example, Jr.", "IPM.Contact ann@work.test"}}));

  // Members and one-off entries in parallel; a member whose card is gone does not open, and it
  // has no one-off entry either.
  auto board = store->OpenMessage(boardId);
  auto members = board->PropByName(PSETID_Address, LID_DISTLIST_MEMBERS).AsMultiBinary();
  auto oneOffs = board->PropByName(PSETID_Address, LID_DISTLIST_ONEOFFS).AsMultiBinary();
  // Both arrays keep a slot for all four written members, the lost one included. The loop reads
  // them with one index, so unequal lengths must stop the test here.
  ASSERT_EQ(members.size(), 4u);
  ASSERT_EQ(oneOffs.size(), 4u);
  std::vector<std::string> seen;
  for (size_t i = 0; i < members.size(); ++i) {
    int type = 0;
    std::shared_ptr<PropHolder> p;
    try {
      p = session->OpenEntry(members[i], 0, &type);
    } catch (const EMapiError&) {
      // The lost member keeps its place, and its one-off slot must be empty, so a reader has
      // neither a card nor a fallback address for it.
      EXPECT_TRUE(oneOffs[i].empty());
      seen.push_back("(lost)");
      continue;
    }
    std::string addr = p->PropByTag(PR_SMTP_ADDRESS).AsString();
    // What OpenEntry returns depends on the member: a one-off mail user or a contact item. Where
    // PR_SMTP_ADDRESS is empty, the address is taken from the named Email1 property.
    if (addr.empty()) addr = p->PropByName(PSETID_Address, LID_EMAIL1_ADDRESS).AsString();
    seen.push_back(std::to_string(type) + " " + p->PropByTag(PR_DISPLAY_NAME).AsString() + " " + addr);
  }
  // The leading number is the object type set by OpenEntry: in MAPI 5 is a message, here a contact
  // item, and 6 a mail user, here the one-off guest. The order is that of the MEMBER lines in the
  // card.
  EXPECT_EQ(seen, (std::vector<std::string>{"5 Dr. Ann Marie Example, Jr. ann@work.test", "5 Bob Builder bob@members.test",
                                            "6 guest@visitors.test guest@visitors.test", "(lost)"}));
  // A contact item reads like a message of class IPM.Contact.
  auto item = store->OpenMessage(members[0]);
  EXPECT_EQ(item->PropByTag(PR_MESSAGE_CLASS).AsString(), "IPM.Contact");
  // Ten characters are just the date, so a time of day after it would not matter.
  EXPECT_EQ(item->PropByTag(PR_BIRTHDAY).AsString().substr(0, 10), "04/07/1970");
}

TEST(VCard, ParserReadsTheFormsWritersUse) {
  // The first card is 4.0 and the second 2.1 with bare parameters and quoted-printable; the third
  // is a group with a junk line and a card nested inside it; the last has no END. Unfolding
  // removes the line break and one blank, so "Long", then two blanks and "Name", becomes "Long
  // Name".
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:1\r\nFN:Long\r\n  Name\r\nN:O\\,Neil;Pat;;;\r\n"
      "EMAIL;PREF=2:second@x.test\r\nEMAIL;PREF=1:first@x.test\r\nEMAIL:mailto:third@x.test\r\n"
      "TEL;VALUE=uri;TYPE=\"work,voice\":tel:+1-555-0100\r\nBDAY:19800229\r\nGENDER:M\r\n"
      "item1.ADR;TYPE=home:;;1 Main St\\nFlat 2;Town;;12345;\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\nVERSION:2.1\nN:Smith;Jo\nFN;ENCODING=QUOTED-PRINTABLE:Jo=20Sm=\nith\nEMAIL;INTERNET;PREF:jo@x.test\n"
      "END:VCARD\n"
      "BEGIN:VCARD\nVERSION:3.0\nFN:Team\nX-ADDRESSBOOKSERVER-KIND:group\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:1\nMEMBER;CN=\"Guest, A\":mailto:guest%40y.test\nnonsense line\n"
      "BEGIN:VCARD\nFN:nested\nEND:VCARD\nEMAIL:team@x.test\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:no end\n";
  auto cards = ParseVCards(text);
  // The nested card is not returned on its own and the unfinished last one is, which makes four.
  // The indexes below rely on that count.
  ASSERT_EQ(cards.size(), 4u);
  AbCard a = MakeAbCard(cards[0]);
  // "urn:uuid:" is dropped from a card's UID and from a group's member alike, so the two can be
  // matched.
  EXPECT_EQ(a.uid, "1");
  EXPECT_EQ(a.displayName, "Long Name");
  EXPECT_EQ(a.family, "O,Neil");
  ASSERT_EQ(a.emails.size(), 3u);
  // PREF=1 comes before PREF=2 although it is written later, and the address without PREF goes
  // last, with its "mailto:" removed.
  EXPECT_EQ(a.emails[0].address, "first@x.test");
  EXPECT_EQ(a.emails[2].address, "third@x.test");
  // The quoted list "work,voice" still counts as work, and the "tel:" prefix is not part of the
  // number.
  EXPECT_EQ(a.workPhone, "+1-555-0100");
  EXPECT_EQ(a.homeStreet, "1 Main St\nFlat 2");
  EXPECT_EQ(a.homeCode, "12345");
  EXPECT_EQ(a.gender, 2);
  // 19800229 is written without dashes and is a real day, 1980 being a leap year.
  EXPECT_TRUE(a.birthday.has_value());
  AbCard b = MakeAbCard(cards[1]);
  // "Jo=20Sm=" ends in a soft line break, so "ith" on the next line continues it; "=20" is a
  // blank, giving "Jo Smith".
  EXPECT_EQ(b.displayName, "Jo Smith");
  ASSERT_EQ(b.emails.size(), 1u);
  // Version 2.1 writes PREF as a bare parameter without "TYPE=", and it must count as preferred
  // all the same.
  EXPECT_TRUE(b.emails[0].preferred);
  AbCard g = MakeAbCard(cards[2]);
  EXPECT_TRUE(g.group);
  EXPECT_EQ(g.displayName, "Team");  // the nested card's FN does not leak into it
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members[0].uid, "1");
  // The mailto address is percent-decoded, "%40" becoming "@". In the CN parameter the quotes
  // protect the comma, so the name stays in one piece.
  EXPECT_EQ(g.members[1].address, "guest@y.test");
  EXPECT_EQ(g.members[1].name, "Guest, A");
  EXPECT_EQ(MakeAbCard(cards[3]).displayName, "no end");
  // Nothing is expected of these results; the loop passes if no call throws or crashes. The third
  // text has an END before any BEGIN, lines with empty names, an N with more than its five parts
  // and a birthday without a year.
  for (const char* bad : {"", "BEGIN:VCARD", "END:VCARD\nBEGIN:VCARD\n:\n;;;\nN:;;;;;;;;\nBDAY:--0229\nEND:VCARD"})
    for (auto& c : ParseVCards(bad)) MakeAbCard(c);
}

TEST(VCard, ManySoftLineBreaksAreReadInOneGo) {
  // 400 KB of a quoted-printable note broken after every few characters (a hostile card that
  // took many seconds when each break re-read the line so far).
  constexpr int kBreaks = 100000;
  std::string text = "BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Flood\r\nNOTE;ENCODING=QUOTED-PRINTABLE:";
  // Each round adds one broken line: "=3D" decodes to "=", and the last "=" with the line break
  // vanishes, so "a=3Db=" leaves "a=b".
  for (int i = 0; i < kBreaks; ++i) text += "a=3Db=\r\n";
  text += "end\r\nEMAIL:flood@x.test\r\nEND:VCARD\r\n";
  auto cards = ParseVCards(text);
  ASSERT_EQ(cards.size(), 1u);
  std::string expected;
  for (int i = 0; i < kBreaks; ++i) expected += "a=b";
  expected += "end";
  EXPECT_EQ(cards[0].Text("NOTE"), expected);
  // The property after the long note must still be found, so joining the lines may not swallow the
  // one that follows.
  EXPECT_EQ(MakeAbCard(cards[0]).emails.at(0).address, "flood@x.test");
}

// Folders inside folders: each is a container below its parent and a contact folder whose
// sub-folder flag says whether it has folders of its own; a card file cut short stops the reading
// of its folder with the file's name instead of leaving its people out unseen.
TEST(AddrBook, NestedFoldersAndBrokenCardFiles) {
  std::string dir = kw::test::MakeTempDir("nest");
  RunPython(R"PY(
import sys, os, vobject
root = sys.argv[1]
def person(folder, uid, name, addr):
    c = vobject.vCard()
    c.add('uid').value = uid
    c.add('n').value = vobject.vcard.Name(family=name)
    c.add('fn').value = name
    c.add('email').value = addr
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    open(os.path.join(root, folder, uid + '.vcf'), 'w').write(c.serialize())
person('club', 'a', 'Able', 'able@club.test')
person('club/board', 'b', 'Baker', 'baker@club.test')
person('club/board/past', 'c', 'Carter', 'carter@club.test')
person('family', 'd', 'Dunn', 'dunn@home.test')
)PY",
            {dir + "/Contacts"});
  auto session = NewSession(dir);
  auto book = session->AddressBook(0);
  // Lists a table's display names, with "+" behind those flagged as having sub-folders. It works
  // on a copy because callers pass temporaries, which bind to a const reference, while First and
  // Next move the table's position.
  auto names = [](const MapiTable& t0) {
    MapiTable t = t0;
    std::vector<std::string> out;
    for (bool ok = t.First(); ok; ok = t.Next())
      out.push_back(t.FieldByTag(PR_DISPLAY_NAME).AsString() + (t.FieldByTag(PR_SUBFOLDERS).AsBoolean() ? "+" : ""));
    return out;
  };
  // A hierarchy table lists direct children, so "board" is missing at the root. The address book's
  // rows do not set the sub-folder flag, hence "club" without "+" here and "club+" among the
  // contact folders below.
  EXPECT_EQ(names(book->OpenContainer({}, 1, 0)->HierarchyTable()), (std::vector<std::string>{"club", "family"}));
  EXPECT_EQ(names(book->OpenContainer("KWAB:C:club", 0, 0)->HierarchyTable()), (std::vector<std::string>{"board"}));
  EXPECT_EQ(names(book->OpenContainer("KWAB:C:club/board/past", 0, 0)->ContentsTable()), (std::vector<std::string>{"Carter"}));

  auto store = session->OpenDefaultMsgStore(1);
  auto contacts = store->OpenFolderByType(FOLDER_CONTACTS, 1, 0);
  EXPECT_TRUE(contacts->PropByTag(PR_SUBFOLDERS).AsBoolean());
  EXPECT_EQ(names(contacts->HierarchyTable()), (std::vector<std::string>{"club+", "family"}));
  // The same relative folder has two ids: "KWAB:F:" before it names the contact folder, "KWAB:C:"
  // the address-book container.
  auto club = store->OpenFolder("KWAB:F:club");
  EXPECT_EQ(names(club->HierarchyTable()), (std::vector<std::string>{"board+"}));
  EXPECT_EQ(names(store->OpenFolder("KWAB:F:club/board")->HierarchyTable()), (std::vector<std::string>{"past"}));

  // A card cut short, a file with no card and one with binary data: each names its file.
  const std::string board = dir + "/Contacts/club/board";
  // The binary text needs its length spelled out, as a plain literal would end at the NUL after
  // "FN:X". The 30 characters reach to the end of "END:VCARD", so the card is complete and the NUL
  // is its one defect.
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"cut.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut Short\r\nEMAIL:cut@club.test\r\n"},
           {"empty.vcf", ""},
           {"binary.vcf", std::string("BEGIN:VCARD\r\nFN:X\0Y\r\nEND:VCARD\r\n", 30)}}) {
    kw::test::WriteFile(board + "/" + file, text);
    // A new address book is taken after each change to the folder, so the result does not hang on
    // what an earlier one had read.
    book = session->AddressBook(0);
    try {
      book->OpenContainer("KWAB:C:club/board", 0, 0);
      // Reached when the broken file caused no error. ADD_FAILURE records that and lets the
      // remaining files be tried.
      ADD_FAILURE() << file << " was read";
    } catch (const EMapiError& e) {
      // The message must hold the full path, so that a user can find the one bad file among many.
      EXPECT_NE(std::string(e.what()).find(board + "/" + file), std::string::npos) << e.what();
    }
    // The store was opened before any of these files existed, so it has to notice them without
    // being reopened.
    EXPECT_THROW(store->OpenFolder("KWAB:F:club/board")->ContentsTable(), EMapiError) << file;
    // The other folders read as before.
    EXPECT_EQ(names(book->OpenContainer("KWAB:C:club", 0, 0)->ContentsTable()), (std::vector<std::string>{"Able"}));
    // Each round must leave the folder sound again, or the next error could name the file of an
    // earlier round.
    fs::remove(board + "/" + file);
  }
  book = session->AddressBook(0);
  // With the last bad file gone the folder reads again, so an earlier failure must not stick to
  // the session.
  EXPECT_EQ(names(book->OpenContainer("KWAB:C:club/board", 0, 0)->ContentsTable()), (std::vector<std::string>{"Baker"}));
}
