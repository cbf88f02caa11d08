// The message store against independent Maildir readers and writers: Python's mailbox and email
// packages and mblaze.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "KwMapi.h"
#include "KwMime.h"
#include "KwTestEnv.h"
#include "MailTestUtil.h"

using namespace kw::mapi;
using namespace kw::mapi::test;
namespace fs = std::filesystem;

namespace {

// Both pictures hold zero bytes and bytes above 0x7f, so a store that cut data at a zero or
// treated it as text would fail the byte comparisons below.
const std::string kGif = Unhex("47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
const std::string kJpeg = Unhex("ffd8ffe000104a46494600010100000100010000ffdb004300") + std::string(64, '\x11') + Unhex("ffd9");

// Parses what the Python scripts print, one key=value per line. The scripts print HTML, non-ASCII
// subjects and pictures as hex, so a line break inside the data cannot split a value. A line
// without '=' is dropped, and a key printed twice keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line, so a value may hold more of them:
    // "cid:logo.gif=image/gif 4749" gives the key "cid:logo.gif" and the value "image/gif 4749".
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Python writes a draft with two cid: pictures into the Drafts folder and prints what it reads
// back from the file: the HTML and each picture with its content id.
const char* kPythonDraft = R"PY(
import sys, mailbox, email, email.message, email.policy
root, html, gif, jpg = sys.argv[1], bytes.fromhex(sys.argv[2]).decode('utf-8'), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
m = email.message.EmailMessage()
m['Subject'] = 'Spring newsletter'
m['From'] = 'Ann Example <ann@club.test>'
m.set_content(html, subtype='html')
m.add_related(gif, 'image', 'gif', cid='<banner.gif>', filename='banner.gif')
m.add_related(jpg, 'image', 'jpeg', cid='<photo.jpg>')
key = mailbox.Maildir(root, create=False).get_folder('Drafts').add(m)
back = email.message_from_bytes(mailbox.Maildir(root, create=False).get_folder('Drafts').get_bytes(key), policy=email.policy.default)
print('html=' + back.get_body(('html',)).get_content().encode('utf-8').hex())
for p in back.walk():
    if p.get_content_maintype() == 'image':
        print('cid:' + p['Content-ID'].strip('<>') + '=' + p.get_content().hex())
)PY";

}  // namespace

// Python is the writer and the store the reader here. What the store returns is compared with
// Python's own reading of the same file, and then with the bytes that went in.
TEST(MailStore, DraftWrittenByPythonReadsBackWithItsHtmlAndPictures) {
  // The second case has UTF-8 text and a run of 1500 characters, longer than the 998 a mail line
  // may have. Its HTML can only come back whole if the transfer encoding is undone and the soft
  // line breaks are joined.
  struct Case {
    const char* what;
    std::string html;
  } cases[] = {
      {"plain ASCII", "<html><body><img src=\"cid:banner.gif\"><p>Hello {First}</p>"
                      "<img src=\"cid:photo.jpg\"></body></html>"},
      {"UTF-8 and a long line", "<html><body background=\"cid:banner.gif\"><p>Caf\xc3\xa9 \xe2\x80\x94 Gr\xc3\xbc\xc3\x9f" "e</p><p>" +
                                    std::string(1500, 'x') + "</p><img src='cid:photo.jpg'></body></html>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = kw::test::MakeTempDir("draft");
    auto session = NewSession(dir);
    // The session has to exist before the script runs: Python opens the Maildir and its Drafts
    // folder with create=False and raises an error if they are not there.
    auto py = KeyValues(RunPython(kPythonDraft, {dir + "/Mail", Hex(c.html), Hex(kGif), Hex(kJpeg)}));
    // One html line and two cid lines. The check stops the test here because py["..."] below would
    // quietly add an empty string for a missing key.
    ASSERT_EQ(py.size(), 3u);

    auto store = session->OpenDefaultMsgStore(0);
    auto drafts = store->OpenFolderByType(FOLDER_DRAFTS);
    MapiTable t = drafts->ContentsTable();
    t.SetColumns({PR_ENTRYID, PR_DISPLAY_NAME});
    ASSERT_TRUE(t.First());
    // The class and the subject are not among the columns set above; a row must still answer for
    // them.
    EXPECT_EQ(t.FieldByTag(PR_MESSAGE_CLASS).AsString(), "IPM.Note");
    EXPECT_EQ(t.FieldByTag(PR_SUBJECT).AsString(), "Spring newsletter");
    auto msg = store->OpenMessage(t.FieldByTag(PR_ENTRYID).AsBinary());
    // The draft was the only row, so a second one would mean that the file was listed twice.
    EXPECT_FALSE(t.Next());

    // Python's set_content ends the text with a newline that c.html lacks. The full comparison is
    // therefore with Python's reading, and c.html is only expected as the beginning of it.
    EXPECT_EQ(Hex(msg->PropByTag(PR_BODY_HTML).AsString()), py["html"]);
    EXPECT_EQ(Unhex(py["html"]).substr(0, c.html.size()), c.html);
    EXPECT_EQ(msg->PropByTag(PR_SENDER_EMAIL_ADDRESS).AsString(), "ann@club.test");
    EXPECT_EQ(msg->PropByTag(PR_SENDER_NAME).AsString(), "Ann Example");

    MapiTable at = msg->AttachmentTable();
    at.SetColumns({PR_ATTACH_NUM});
    // Keyed with the "cid:" prefix so that the keys equal those the script prints.
    std::map<std::string, std::string> pictures;
    for (bool ok = at.First(); ok; ok = at.Next()) {
      // OpenAttach takes the attachment number from the row, not the position of the row in the
      // table.
      auto a = msg->OpenAttach(static_cast<int>(at.FieldByTag(PR_ATTACH_NUM).AsInteger()));
      EXPECT_EQ(a->PropByTag(PR_ATTACH_METHOD).AsInteger(), ATTACH_BY_VALUE);
      pictures["cid:" + a->PropByTag(PR_ATTACH_CONTENT_ID).AsString()] = Hex(a->Data());
    }
    // Comparing whole maps also catches a picture too many or one under a wrong content id. The
    // last check ties the data to kGif itself, since the map only shows that the store and Python
    // agree.
    EXPECT_EQ(pictures, (std::map<std::string, std::string>{{"cid:banner.gif", py["cid:banner.gif"]},
                                                            {"cid:photo.jpg", py["cid:photo.jpg"]}}));
    EXPECT_EQ(pictures["cid:banner.gif"], Hex(kGif));
  }
}

// A message written by the store, read by Python's mailbox.Maildir and listed by mblaze.
TEST(MailStore, SavedDraftIsReadUnchangedByIndependentReaders) {
  std::string dir = kw::test::MakeTempDir("save");
  auto session = NewSession(dir);
  auto store = session->OpenDefaultMsgStore(1);
  auto drafts = store->OpenFolderByType(FOLDER_DRAFTS, 1);
  auto msg = drafts->CreateMessage("IPM.Note");
  // The literal is split before "e" because e is a hex digit and would otherwise be taken into the
  // \x9f escape. The CRLF inside the HTML and the missing line end after it are there to be kept:
  // the checks below expect exactly these bytes.
  const std::string html = "<html><body><img src=\"cid:Banner.JPG\"><p>Gr\xc3\xbc\xc3\x9f" "e, {First}!</p>\r\n"
                           "<img src=\"cid:logo.gif\"></body></html>";
  for (auto& [cid, data] : {std::pair{std::string("Banner.JPG"), kJpeg}, std::pair{std::string("logo.gif"), kGif}}) {
    auto a = msg->CreateAttach();
    a->SetProp(PR_ATTACH_METHOD, int64_t{ATTACH_BY_VALUE});
    a->LoadFromData(data, cid);
    a->SetProp(PR_DISPLAY_NAME, cid);
    // Gives "image/JPG" and "image/GIF", as a program might derive them from a file extension. The
    // store has to write the registered name for the first: Python must read image/jpeg. The
    // change of case alone proves nothing, because Python lowers the type itself.
    a->SetProp(PR_ATTACH_MIME_TAG, "image/" + std::string(cid.ends_with("JPG") ? "JPG" : "GIF"));
    a->SetProp(PR_ATTACH_CONTENT_ID, cid);
    a->SetProp(PR_ATTACHMENT_FLAGS, int64_t{0});
    // Each attachment is saved before the message is; the message stays open in between, so the
    // body and subject can still be set after the pictures.
    a->SaveChanges(KEEP_OPEN_READWRITE);
  }
  msg->SetBody(html, BODY_HTML);
  msg->SetProp(PR_SUBJECT, std::string("Newsletter \xe2\x80\x94 May"));
  msg->SaveChanges(KEEP_OPEN_READONLY);
  ASSERT_FALSE(msg->EntryID().empty());
  EXPECT_EQ(drafts->Count(), 1u);

  auto py = KeyValues(RunPython(R"PY(
import sys, mailbox, email, email.policy
d = mailbox.Maildir(sys.argv[1], create=False).get_folder('Drafts')
keys = d.keys()
print('count=%d' % len(keys))
m = email.message_from_bytes(d.get_bytes(keys[0]), policy=email.policy.default)
print('subject=' + m['Subject'].encode('utf-8').hex())
print('from=' + m['From'])
print('html=' + m.get_body(('html',)).get_content().encode('utf-8').hex())
print('draftflag=' + d.get_message(keys[0]).get_flags())
for p in m.walk():
    if p.get('Content-ID'):
        print('cid:' + p['Content-ID'].strip('<>') + '=' + p.get_content_type() + ' ' + p.get_content().hex())
)PY",
                                {dir + "/Mail"}));
  EXPECT_EQ(py["count"], "1");
  EXPECT_EQ(Unhex(py["subject"]), "Newsletter \xe2\x80\x94 May");
  // No sender was set on the message, so the From line has to come from the session's settings.
  EXPECT_EQ(py["from"], "Club Secretary <secretary@club.test>");
  EXPECT_EQ(Unhex(py["html"]), html);
  // D is the Maildir flag for a draft and S for seen. Flags stand in ASCII order after ":2," in
  // the file name.
  EXPECT_EQ(py["draftflag"], "DS");
  EXPECT_EQ(py["cid:Banner.JPG"], "image/jpeg " + Hex(kJpeg));
  EXPECT_EQ(py["cid:logo.gif"], "image/gif " + Hex(kGif));

  // Our own reading gives back what was written.
  auto back = store->OpenMessage(msg->EntryID());
  // Python's reading alone would not show a mistake in the store's own decoding, so the same HTML,
  // CRLF included, is expected from a freshly opened message.
  EXPECT_EQ(back->PropByTag(PR_BODY_HTML).AsString(), html);
  EXPECT_EQ(back->PropByTag(PR_SUBJECT).AsString(), "Newsletter \xe2\x80\x94 May");
  EXPECT_EQ(back->AttachmentTable().RowCount(), 2u);

  // A missing mblaze fails the test instead of skipping it, so that the second independent reader
  // cannot drop out unnoticed.
  if (kw::test::HaveProgram("mlist")) {
    auto r = kw::test::Run({"mlist", dir + "/Mail/.Drafts"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // mlist prints one path per line, and the first is handed to mhdr. With -d mhdr decodes the
    // header, so the dash in the subject must come back as UTF-8.
    auto h = kw::test::Run({"mhdr", "-h", "subject", "-d", r.out.substr(0, r.out.find('\n'))});
    EXPECT_EQ(h.out, "Newsletter \xe2\x80\x94 May\n") << h.err;
  } else {
    ADD_FAILURE() << "mblaze (mlist) is not installed";
  }
}

// Follows one message out of the Inbox by its entry id. The id belongs to the message and not to
// its folder: the store finds it wherever it is, while a folder answers only for what it holds.
TEST(MailStore, MoveChangesBothCountsAndKeepsTheEntryId) {
  std::string dir = kw::test::MakeTempDir("move");
  auto session = NewSession(dir);
  RunPython(R"PY(
import sys, mailbox, email.message
inbox = mailbox.Maildir(sys.argv[1], create=False)
for i in range(3):
    m = email.message.EmailMessage()
    m['Subject'] = 'Undeliverable: news %d' % i
    m['From'] = 'MAILER-DAEMON <postmaster@mx.test>'
    m.set_content('550 5.1.1 <gone%d@club.test>: user unknown\n' % i)
    inbox.add(m)
)PY",
            {dir + "/Mail"});
  auto store = session->OpenDefaultMsgStore(1);
  auto inbox = store->OpenFolderByType(FOLDER_INBOX);
  ASSERT_EQ(inbox->Count(), 3u);
  auto failed = inbox->CreateFolder("Failed", "Quillmast", true);
  // The last argument decides what happens when the folder exists: true opens it, false makes the
  // call throw, as the third call shows.
  auto again = inbox->CreateFolder("Failed", "Quillmast", true);  // opens the same folder
  EXPECT_EQ(failed->EntryID(), again->EntryID());
  EXPECT_THROW(inbox->CreateFolder("Failed", "", false), EMapiError);

  MapiTable t = inbox->ContentsTable();
  t.SetColumns({PR_ENTRYID});
  ASSERT_TRUE(t.First());
  EntryId id = t.FieldByTag(PR_ENTRYID).AsBinary();
  // Opened before the move and read again after it, so this object must still give its subject
  // once the file has gone to another folder.
  auto before = store->OpenMessage(id);
  inbox->CopyMessage(id, *failed, true);
  EXPECT_EQ(inbox->Count(), 2u);
  EXPECT_EQ(failed->Count(), 1u);
  // The entry id still finds the message, now in the other folder.
  auto after = store->OpenMessage(id);
  EXPECT_EQ(after->PropByTag(PR_SUBJECT).AsString(), before->PropByTag(PR_SUBJECT).AsString());
  // The folder lists its messages by their unique names, which need not follow the order in
  // which they were added: the subject says which of the three was moved.
  const std::string subject = before->PropByTag(PR_SUBJECT).AsString();
  // Guards the substr below: with the prefix present the subject is not empty, and its last
  // character is the message number. "Undeliverable: news 2" belongs to the body with gone2.
  ASSERT_EQ(subject.rfind("Undeliverable: news ", 0), 0u) << subject;
  EXPECT_EQ(failed->OpenMessage(id)->PropByTag(PR_BODY).AsString(),
            "550 5.1.1 <gone" + subject.substr(subject.size() - 1) + "@club.test>: user unknown\n");
  EXPECT_THROW(inbox->OpenMessage(id), EMapiError);
  EXPECT_THROW(inbox->CopyMessage(id, *failed, true), EMapiError);  // not there any more

  // The hierarchy shows the new sub-folder; Python sees it as a folder of the Inbox.
  MapiTable h = inbox->HierarchyTable();
  std::vector<std::string> names;
  for (bool ok = h.First(); ok; ok = h.Next()) names.push_back(h.FieldByTag(PR_DISPLAY_NAME).AsString());
  // Drafts, Outbox and Sent Items are there without being made in this test, and the names are
  // expected in alphabetical order.
  EXPECT_EQ(names, (std::vector<std::string>{"Drafts", "Failed", "Outbox", "Sent Items"}));
  EXPECT_EQ(RunPython("import sys, mailbox; print(len(mailbox.Maildir(sys.argv[1]).get_folder('Failed')))", {dir + "/Mail"}),
            "1\n");

  // A copy leaves the source alone; folder names that cannot be a Maildir++ folder are refused.
  inbox->CopyMessage(t.Next() ? t.FieldByTag(PR_ENTRYID).AsBinary() : EntryId(), *failed, false);
  EXPECT_EQ(inbox->Count(), 2u);
  EXPECT_EQ(failed->Count(), 2u);
  // A dot separates the levels in a Maildir++ directory name, so "a.b" would read as b below a.
  // These names are refused even though true is passed for opening an existing folder.
  for (const char* bad : {"", "a.b", "a/b", "..", "x\ny"}) EXPECT_THROW(inbox->CreateFolder(bad, "", true), EMapiError) << bad;
  // A sub-folder of a sub-folder, opened by name.
  failed->CreateFolder("Opt Out", "", true);
  EXPECT_EQ(store->OpenFolderByName("Inbox/Failed/Opt Out")->Name(), "Opt Out");
  // A folder below the Inbox is also found without the "Inbox/" in front. Its count stays 2: the
  // new sub-folder is not counted as a message.
  EXPECT_EQ(store->OpenFolderByName("Failed")->Count(), 2u);
  // Folder names are matched without case, and a second "failed" is the same folder.
  EXPECT_EQ(store->OpenFolderByName("inbox\\FAILED/opt out")->Name(), "Opt Out");
  EXPECT_EQ(inbox->CreateFolder("failed", "", true)->EntryID(), failed->EntryID());
  EXPECT_THROW(store->OpenFolderByName("Nowhere"), EMapiError);
}

// A message that came from a file can be changed in memory but not saved, and neither given a new
// body nor sent. The file is compared byte for byte afterwards, still under its old name in new.
TEST(MailStore, MessagesReadFromTheStoreAreNeverRewritten) {
  std::string dir = kw::test::MakeTempDir("ro");
  auto session = NewSession(dir);
  std::string raw = "From: a@b.test\nSubject: keep me\nX-Odd: stays\n\nbody\n";
  kw::test::WriteFile(dir + "/Mail/new/1.odd.host", raw);
  // The length is given because the data begins with a zero byte, where a plain C string would
  // end. The 18 bytes are the 17 written out and the literal's closing zero.
  kw::test::WriteFile(dir + "/Mail/cur/garbage:2,S", std::string("\x00\x01\xff not a message", 18));
  auto store = session->OpenDefaultMsgStore(1);
  auto inbox = store->OpenFolderByType(FOLDER_INBOX);
  EXPECT_EQ(inbox->ContentsTable().RowCount(), 2u);
  // An entry id is the prefix KWMM: and the unique part of the file name, without the folder and
  // without flags: cur/garbage:2,S is KWMM:garbage.
  auto m = store->OpenMessage("KWMM:1.odd.host");
  m->SaveChanges(KEEP_OPEN_READWRITE);  // unchanged: nothing happens
  // Setting the property is accepted; the refusal comes at the save. SetBody, in contrast, throws
  // at once.
  m->SetProp(PR_SUBJECT, std::string("changed"));
  EXPECT_THROW(m->SaveChanges(KEEP_OPEN_READWRITE), EMapiError);
  EXPECT_THROW(m->SetBody("x", BODY_PLAIN), EMapiError);
  EXPECT_THROW(m->SubmitMessage(), EMapiError);
  EXPECT_EQ(kw::test::ReadFile(dir + "/Mail/new/1.odd.host"), raw);
  // The unreadable file is listed and can be opened or refused, but is never touched.
  try {
    store->OpenMessage("KWMM:garbage");
  } catch (const EMapiError&) {
  }
  EXPECT_TRUE(fs::exists(dir + "/Mail/cur/garbage:2,S"));
  // The part after the prefix leads to a name on disk, so one with "../" would point outside the
  // Maildir. Such ids must be refused for messages and for folders.
  EXPECT_THROW(store->OpenMessage("KWMM:../../etc"), EMapiError);
  EXPECT_THROW(store->OpenFolder("KWMF:../x"), EMapiError);
}

// The second argument of NewSession chooses the mode. The mode limits what may be called, not what
// is stored, so a second session in the extended mode can work on the same directory.
TEST(MailStore, RestrictedModeRefusesWhatTheSimpleInterfaceCannotDo) {
  std::string dir = kw::test::MakeTempDir("simple");
  auto session = NewSession(dir, false);
  EXPECT_TRUE(session->IsSimpleMapi());
  EXPECT_FALSE(session->IsExtendedMapi());
  auto store = session->OpenDefaultMsgStore(1);
  auto outbox = store->OpenFolderByType(FOLDER_OUTBOX);
  auto msg = outbox->CreateMessage("IPM.Note");
  msg->SetProp(PR_SUBJECT, std::string("plain"));
  msg->SetBody("<p>hi</p>", BODY_HTML);
  msg->SaveChanges(KEEP_OPEN_READWRITE);  // storing a message works in both modes
  EXPECT_EQ(outbox->Count(), 1u);
  auto inbox = store->OpenFolderByType(FOLDER_INBOX);
  // The lambdas hold references to the objects above, so they may run only inside this test. Those
  // objects are valid and msg is saved, which leaves the mode as the reason for each refusal, not
  // a missing message or folder.
  struct Refused {
    const char* what;
    std::function<void()> call;
  } refused[] = {
      {"identity", [&] { session->QueryIdentity(); }},
      {"folder by name", [&] { store->OpenFolderByName("Drafts"); }},
      {"create folder", [&] { inbox->CreateFolder("Failed", "", true); }},
      {"hierarchy", [&] { inbox->HierarchyTable(); }},
      {"move", [&] { outbox->CopyMessage(msg->EntryID(), *inbox, true); }},
      {"picture attachment", [&] { outbox->CreateMessage("IPM.Note")->CreateAttach(); }},
      {"contacts folder", [&] { store->OpenFolderByType(FOLDER_CONTACTS); }},
  };
  for (auto& r : refused) EXPECT_THROW(r.call(), EMapiError) << r.what;
  // The address book is there as the personal address book.
  fs::create_directories(dir + "/Contacts");
  // The card is written before the address book is opened, and its one contact must be the one row
  // of the personal address book's container.
  kw::test::WriteFile(dir + "/Contacts/a.vcf", "BEGIN:VCARD\nVERSION:3.0\nFN:Ann\nEMAIL:ann@members.test\nEND:VCARD\n");
  auto book = session->AddressBook(0);
  EXPECT_EQ(book->OpenContainer(book->GetPabId(), 1, 0)->ContentsTable().RowCount(), 1u);
  // The same store in the extended mode allows them; the identity comes from the settings.
  auto full = NewSession(dir, true);
  auto id = full->QueryIdentity();
  EXPECT_EQ(id->PropByTag(PR_SMTP_ADDRESS).AsString(), "secretary@club.test");
  EXPECT_EQ(id->PropByTag(PR_DISPLAY_NAME_W).AsString(), "Club Secretary");
  // After logoff the objects handed out refuse to work.
  session->Logoff();
  EXPECT_THROW(outbox->ContentsTable(), EMapiError);
  EXPECT_THROW(session->OpenDefaultMsgStore(1), EMapiError);
}

// The hand-over of a blank build: the new draft's entry id is read and the draft deleted again.
TEST(MailStore, ANewMessageHasItsEntryIdBeforeItIsSavedAndCanBeDeletedByIt) {
  std::string dir = kw::test::MakeTempDir("blank");
  auto session = NewSession(dir);
  auto drafts = session->OpenDefaultMsgStore(1)->OpenFolderByType(FOLDER_DRAFTS, 1);
  auto blank = drafts->CreateMessage("IPM.Note");
  // The id is given when the message is created, before any file exists, so a caller can note it
  // first and save later. The save must keep it, as the check on keptId shows.
  EntryId id = blank->PropByTag(PR_ENTRYID).AsBinary();
  ASSERT_FALSE(id.empty());
  drafts->DeleteMessage(id);  // never saved: nothing to delete, no error
  EXPECT_EQ(drafts->Count(), 0u);
  auto kept = drafts->CreateMessage("IPM.Note");
  EntryId keptId = kept->PropByTag(PR_ENTRYID).AsBinary();
  kept->SetBody("<p>x</p>", BODY_HTML);
  kept->SaveChanges(KEEP_OPEN_READONLY);
  EXPECT_EQ(kept->EntryID(), keptId);
  EXPECT_EQ(drafts->Count(), 1u);
  EXPECT_NE(kept->ToRfc5322().find("Message-Id: <"), std::string::npos);
  EXPECT_NE(kept->ToRfc5322().find("@club.test>"), std::string::npos);
  // The same call that did nothing for the unsaved message removes the file of the saved one.
  drafts->DeleteMessage(keptId);
  EXPECT_EQ(drafts->Count(), 0u);
}

// A bounce flood: every message of a large folder is opened in turn, by the store and by its
// folder. Each opening must not list the folder again (the size here took minutes when it did).
TEST(MailStore, OpeningEveryMessageOfALargeFolderInTurn) {
  std::string dir = kw::test::MakeTempDir("flood");
  auto session = NewSession(dir);
  auto store = session->OpenDefaultMsgStore(1);
  const std::string inbox = dir + "/Mail";
  constexpr int kMessages = 10000;
  std::vector<std::string> uniques;
  // Odd numbers go to cur with the flag S, even ones to new without flags: 7 becomes
  // cur/1765000000.M7P1.flood:2,S. The ids below leave the suffix out, so a lookup has to match
  // the unique part in both directories.
  for (int i = 0; i < kMessages; ++i) {
    const std::string unique = "1765000000.M" + std::to_string(i) + "P1.flood";
    kw::test::WriteFile(inbox + (i % 2 ? "/cur/" + unique + ":2,S" : "/new/" + unique),
                        "From: mailer-daemon@relay.test\r\nSubject: Undeliverable " + std::to_string(i) +
                            "\r\n\r\nno such user\r\n");
    uniques.push_back(unique);
  }
  auto folder = store->OpenFolderByType(FOLDER_INBOX);
  int matched = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "KWMM:" + uniques[size_t(i)];
    // Odd messages are opened through the store and even ones through the folder, so the two kinds
    // of lookup alternate and neither may make the other list the directory anew.
    auto message = i % 2 ? store->OpenMessage(id) : folder->OpenMessage(id);
    // The comparison adds 1 or 0, so a general failure shows as one wrong total and not as 10000
    // messages.
    matched += message->PropByTag(PR_SUBJECT).AsString() == "Undeliverable " + std::to_string(i);
  }
  EXPECT_EQ(matched, kMessages);
  // A message moved away and one that arrived meanwhile are found where they are now.
  auto failed = folder->CreateFolder("Failed", "", true);
  // By now the folder has been read many times, so anything remembered about it is out of date
  // after the move. The folder must refuse the id, while the store finds the message in Failed.
  folder->CopyMessage("KWMM:" + uniques[7], *failed, true);
  EXPECT_THROW(folder->OpenMessage("KWMM:" + uniques[7]), EMapiError);
  EXPECT_EQ(store->OpenMessage("KWMM:" + uniques[7])->PropByTag(PR_SUBJECT).AsString(), "Undeliverable 7");
  // Written straight to disk, behind the store's back. An id that is not among the remembered
  // names must therefore lead to another look at the directory before it counts as missing.
  kw::test::WriteFile(inbox + "/new/1765000001.Mlate.flood", "Subject: Late\r\n\r\nx\r\n");
  EXPECT_EQ(folder->OpenMessage("KWMM:1765000001.Mlate.flood")->PropByTag(PR_SUBJECT).AsString(), "Late");
  folder->DeleteMessage("KWMM:1765000001.Mlate.flood");
  // The folder deleted the message, and the store must notice: a remembered place for the id may
  // not outlive the file.
  EXPECT_THROW(store->OpenMessage("KWMM:1765000001.Mlate.flood"), EMapiError);
}
