// The store over a Maildir that other programs fill and read: procmail delivers into it, a mail
// reader marks a message seen (moved from new to cur with the flag S), Python's mailbox and mblaze
// read it back. The store
// lists the Inbox (the Maildir's root), makes "Failed" and "Opt Out" as Maildir++ sub-folders and
// moves messages there under their own names; every other message keeps its name, flags and bytes;
// a message marked, removed or delivered by another program after the listing is no error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "KwAtomicFile.h"
#include "KwMapi.h"
#include "KwTestEnv.h"
#include "MailTestUtil.h"

namespace fs = std::filesystem;
using namespace kw::mapi;
using kw::mapi::test::RunPython;

namespace {

// Delivers a message into the Maildir with procmail, as a local mail server does.
void Deliver(const std::string& dir, const std::string& maildir, const std::string& message) {
  const std::string rc = dir + "/procmailrc";
  kw::test::WriteFile(rc, ":0\n" + maildir + "/\n");
  auto r = kw::test::Run({"procmail", "-m", rc}, message, 60);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// What a mail reader does to a message it showed: new/NAME becomes cur/NAME:2,S.
void MarkSeen(const std::string& maildir, const std::string& file) {
  ASSERT_EQ(file.rfind("new/", 0), 0u) << file;
  fs::rename(maildir + "/" + file, maildir + "/cur/" + file.substr(4) + ":2,S");
}

std::string Message(const std::string& from, const std::string& subject, const std::string& body) {
  std::string m = "From: " + from + "\nTo: secretary@club.test\n";
  if (!subject.empty()) m += "Subject: " + subject + "\n";
  return m + "Message-ID: <" + std::to_string(std::hash<std::string>()(from + subject)) + "@club.test>\n\n" + body;
}

// Every message file below the Maildir (its sub-folders included): relative path -> bytes.
std::map<std::string, std::string> Files(const std::string& maildir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(maildir)) {
    const std::string sub = e.path().parent_path().filename().string();
    if (e.is_regular_file() && (sub == "cur" || sub == "new"))
      out[fs::relative(e.path(), maildir).string()] = kw::ReadWholeFile(e.path().string());
  }
  return out;
}

std::string FileOf(const std::map<std::string, std::string>& files, const std::string& text) {
  for (const auto& [path, bytes] : files)
    if (bytes.find(text) != std::string::npos) return path;
  return {};
}

}  // namespace

TEST(DeliveredMaildir, ScanLikeMovesKeepNamesFlagsAndBytes) {
  const std::string dir = kw::test::MakeTempDir("delivered");
  const std::string maildir = dir + "/Maildir";
  Deliver(dir, maildir, Message("MAILER-DAEMON <postmaster@mx.test>", "Undeliverable: Club news",
                                "550 5.1.1 <gone@members.test>: user unknown\n"));
  Deliver(dir, maildir, Message("Ann <ann@club.test>", "unsubscribe", "Please take me off the list.\n"));
  Deliver(dir, maildir, Message("Treasurer <treasurer@club.test>", "payment failed", "The card was refused.\n"));
  Deliver(dir, maildir, Message("Bob <bob@club.test>", "please remove the photo", "The one from May.\n"));
  Deliver(dir, maildir, Message("Cy <cy@club.test>", "", "[a photo]\n"));
  // A mail reader has seen the treasurer's message: it moved to cur with the flag S.
  MarkSeen(maildir, FileOf(Files(maildir), "payment failed"));

  SessionOptions o = DefaultSessionOptions();
  o.mailRoot = maildir;
  o.contactsRoot = dir + "/Contacts";
  auto session = MapiSession::Create(o);
  session->Logon();
  auto store = session->OpenDefaultMsgStore(1);
  auto inbox = store->OpenFolderByType(FOLDER_INBOX);
  MapiTable t = inbox->ContentsTable();
  std::map<std::string, EntryId> bySubject;
  for (bool ok = t.First(); ok; ok = t.Next())
    bySubject[t.FieldByTag(PR_SUBJECT).AsString()] = t.FieldByTag(PR_ENTRYID).AsBinary();
  ASSERT_EQ(bySubject.size(), 5u);
  ASSERT_TRUE(bySubject.count("") && bySubject.count("payment failed"));
  EXPECT_EQ(inbox->OpenMessage(bySubject["payment failed"])->GetBody(BODY_PLAIN), "The card was refused.\n");
  auto failed = inbox->CreateFolder("Failed", "Quillmast", true);
  auto optOut = inbox->CreateFolder("Opt Out", "Quillmast", true);
  const auto before = Files(maildir);

  // After the listing, other programs go on: the reader marks the bounce seen, Cy's message is
  // deleted, a new message arrives.
  const std::string bounce = FileOf(before, "Undeliverable");
  MarkSeen(maildir, bounce);
  const std::string cy = FileOf(before, "[a photo]");
  fs::remove(maildir + "/" + cy);
  Deliver(dir, maildir, Message("Dee <dee@club.test>", "Re: Club news", "Thanks!\n"));

  inbox->CopyMessage(bySubject["Undeliverable: Club news"], *failed, true);
  inbox->CopyMessage(bySubject["unsubscribe"], *optOut, true);
  EXPECT_THROW(inbox->OpenMessage(bySubject[""]), EMapiError);
  EXPECT_THROW(inbox->CopyMessage(bySubject[""], *optOut, true), EMapiError);

  // The moved messages keep their names (the bounce with the flag the reader gave it) and bytes;
  // the others are where they were, as they were.
  const auto after = Files(maildir);
  const std::string seenBounce = FileOf(after, "Undeliverable");
  EXPECT_EQ(seenBounce.rfind(".Failed/cur/", 0), 0u) << seenBounce;
  EXPECT_EQ(seenBounce.substr(seenBounce.size() - 4), ":2,S");
  EXPECT_EQ(after.at(seenBounce), before.at(bounce));
  const std::string ann = FileOf(before, "unsubscribe");
  EXPECT_EQ(after.at(".Opt Out/" + ann), before.at(ann));
  for (const char* text : {"payment failed", "please remove the photo"}) {
    const std::string f = FileOf(before, text);
    ASSERT_TRUE(after.count(f)) << f;
    EXPECT_EQ(after.at(f), before.at(f));
  }
  EXPECT_EQ(FileOf(after, "payment failed").substr(FileOf(after, "payment failed").size() - 4), ":2,S");

  // Read back by Python's mailbox: the Inbox holds the three that stayed and the new one,
  // Failed and Opt Out one each, and the flags are those the reader gave.
  EXPECT_EQ(RunPython(R"PY(
import sys, mailbox
box = mailbox.Maildir(sys.argv[1], create=False)
print(sorted((m['Subject'] or '', m.get_flags()) for m in box))
for name in ('Failed', 'Opt Out'):
    print(name, [(m['Subject'], m.get_flags()) for m in box.get_folder(name)])
)PY",
                      {maildir}),
            "[('Re: Club news', ''), ('payment failed', 'S'), ('please remove the photo', '')]\n"
            "Failed [('Undeliverable: Club news', 'S')]\n"
            "Opt Out [('unsubscribe', '')]\n");
  // mblaze lists the same Inbox.
  auto listed = kw::test::Run({"mlist", maildir});
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 3) << listed.out;
}
