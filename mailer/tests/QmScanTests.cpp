// The inbox scan over a real mail store: the rules of the classification one by one, then a
// Maildir filled with every message of a corpus of real bounces (data/bounces, see its README)
// plus replies written here, with the failed addresses and codes compared with those of an
// independent bounce analyser (sisimai, run as a program).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "KwComm.h"
#include "KwMapi.h"
#include "KwMailStoreImpl.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmScan.h"
#include "QmTestSupport.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace fs = std::filesystem;
using namespace kw::mapi;

namespace {

// The corpus is read from the source tree, not from the temporary directories the fixture makes,
// so its files are only ever read here and copied into the inbox under new names.
std::string CorpusDir() { return kw::test::SourceDir() + "/mailer/tests/data/bounces"; }

// A message file as a mail client or a mail server writes it.
std::string Mail(const std::string& from, const std::string& subject, const std::string& body,
                 const std::string& extraHeaders = "") {
  // The Message-ID is a hash of body plus subject, so two messages with the same text and subject
  // share one ID. extraHeaders goes in as it stands before MIME-Version, so each header in it has
  // to end with its own line break; a blank line in it would end the header block early and push
  // the Content-Type into the body.
  return "From: " + from + "\nTo: Club Secretary <secretary@club.test>\nSubject: " + subject +
         "\nDate: Tue, 01 Dec 2026 10:20:00 +0000\nMessage-ID: <" + std::to_string(std::hash<std::string>()(body + subject)) +
         "@mail.test>\n" + extraHeaders + "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + body + "\n";
}

// Gives each test a signed-on session, an empty mail list and an emptied inbox. Deliver and
// AddMember set up a scan, Cell and Files read back what it did to the list and the folders, and
// Parse classifies one message without putting it in the inbox.
class ScanTest : public ::testing::Test {
 protected:
  // The order matters: settings come before TfQmData loads the list, and the logon comes before
  // the store is opened, because the store is reached through data->MapiSession.
  void SetUp() override {
    // The store's root directory is created between two rounds of initialisation, so the second
    // round starts with the directory in place.
    kw::KwCommInitialize();
    fs::create_directories(kw::MailStoreRoot());
    kw::KwCommFinalize();
    kw::KwCommInitialize();
    folder = kw::test::MakeTempDir("scan") + "/Campaigns";
    kw::Usr->SetEmailCampFolders(folder);
    kw::Usr->SetEmailAddress("secretary@club.test");
    kw::Usr->SetEmailOutlookScanFolder("Inbox");
    // Both blank-message rules start switched off. ClassificationRules turns the subject rule on
    // for its "empty subject" case, while OptOutsAndFailuresOfOrdinaryMail relies on both being
    // off to get 0 for a photo sent without a subject.
    kw::Usr->SetEmailScanBlankSubject(false);
    kw::Usr->SetEmailScanBlankMessage(false);
    qmtest::DropMailList();
    data = std::make_unique<TfQmData>();
    // The scan works through the global fQmData, which only borrows the object; the fixture's
    // unique_ptr owns it.
    fQmData = data.get();
    data->LoadXlsMail();
    data->LogonMapi();
    store = data->MapiSession->OpenDefaultMsgStore(1);
    inbox = store->OpenFolderByType(FOLDER_INBOX);
    // The inbox of a test starts empty.
    for (const char* sub : {"cur", "new"})
      for (const auto& e : fs::directory_iterator(store->Root() + "/" + sub)) fs::remove(e.path());
    // Folders left by an earlier test would spoil the file counts and the check that an empty
    // inbox creates no subfolders. Subfolders of the store are directories whose names begin with
    // a dot.
    for (const char* sub : {"/.Failed", "/.Opt Out"}) fs::remove_all(store->Root() + sub);
  }
  void TearDown() override {
    // The global is cleared before the object is destroyed, so it does not point at freed memory
    // while the mail list and the library are shut down.
    fQmData = nullptr;
    data.reset();
    qmtest::DropMailList();
    kw::KwCommFinalize();
  }

  // Puts a message file into the Inbox (new/), as a delivery agent does.
  void Deliver(const std::string& bytes, const std::string& name) {
    // The name is used unchanged and later serves to find the message again in whichever folder
    // the scan left it, so names within one test have to differ.
    kw::test::WriteFile(store->Root() + "/new/" + name, bytes);
  }
  // Adds an address to the mail list (row in the workbook and the send list).
  int AddMember(const std::string& address, const std::string& status = "") {
    // A member has to be known in three places: the sheet, the dictionary that maps address to
    // row, and the send list. With LastRow at 1, the new member goes to row 2 under the name
    // "Member 2".
    auto& sheet = Dict->GetXlsSheet();
    sheet.CalcDimensions();
    const int row = int(sheet.LastRow) + 1;
    sheet.SetAsString(vcEmail, row, address);
    sheet.SetAsString(vcName, row, "Member " + std::to_string(row));
    if (!status.empty()) sheet.SetAsString(vcBulkError, row, status);
    // LastRow is moved on by hand so that the sheet's extent includes the new row at once. The
    // status, when given, is the six-digit text form such as "000101"; an empty one leaves the
    // cell untouched.
    sheet.LastRow = uint16_t(row);
    Dict->StoreDict(address, row);
    MailList->AddToList(address, row);
    return row;
  }
  std::string Cell(int column, const std::string& address) {
    int row = Dict->RowOf(address);
    return row == 0 ? "<none>" : Dict->GetCell(column, row < 0 ? -row : row);
  }
  // Looks in both cur and new, since a message may lie in either one. An empty sub means the inbox
  // itself, and a folder that does not exist yields an empty list instead of an error. The order
  // of the names is that of the directory and is not defined.
  std::vector<std::string> Files(const std::string& sub) const {
    std::vector<std::string> names;
    for (const char* d : {"cur", "new"}) {
      const std::string dir = store->Root() + "/" + sub + "/" + d;
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    }
    return names;
  }
  // Runs the classification alone: the message is written to a temporary directory of its own, so
  // nothing is moved and no counter or list row is involved. Settings such as the user's own
  // address still apply, so they must be set before the call.
  TMsgInfo Parse(const std::string& bytes) {
    const std::string dir = kw::test::MakeTempDir("one");
    kw::test::WriteFile(dir + "/m.eml", bytes);
    auto m = LoadMessage(store, dir, dir + "/m.eml");
    TMsgInfo info;
    std::string body = m->GetBody(BODY_PLAIN);
    // Leading blanks and line breaks are cut from the body first. For a body of blanks only,
    // find_first_not_of returns npos; the min with the size turns that into the end of the string,
    // giving an empty text where begin() + npos would be out of range.
    ParseMsg(*m, std::string(body.begin() + long(std::min(body.find_first_not_of(" \r\n\t"), body.size())), body.end()), info);
    return info;
  }

  // Parent of nothing else in the tests: it is the campaign folder handed to the settings, inside
  // a temporary directory made for this test.
  std::string folder;
  std::unique_ptr<TfQmData> data;
  std::shared_ptr<MsgStore> store;
  std::shared_ptr<MapiFolder> inbox;
};

}  // namespace

// ParseSmtpCode looks at the text alone and knows nothing of its context, which is why "we have
// 500 members and more" gives 500 here. It is ParseMsg that keeps such numbers in an ordinary
// reply from counting, as the "numbers in a reply" case of ClassificationRules shows.
TEST(ScanRules, SmtpCodesInText) {
  struct Case {
    const char* text;
    int code;
  } cases[] = {
      {"Delivery failed: 550 5.1.1 user unknown", 550},
      {"remote said 550-5.1.1 The account does not exist", 0},  // multi-line form: six digits, dropped
      {"connect failed 10060 after 30 seconds", 10060},
      {"we have 500 members and more", 500},
      {"code at the end 550 ", 0},                             // the blank before it is among the last six
      {"unknown 123 then 552 mailbox full here", 552},         // 123 has no text: scanning goes on
      {"", 0},
  };
  // The text is printed on a mismatch because the cases carry no names; EXPECT rather than ASSERT
  // lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(ParseSmtpCode(c.text), c.code) << c.text;
}

TEST(ScanRules, DeliveryStatusFields) {
  // Two recipients run together, one with only a Status, one delayed, one with an
  // Original-Recipient only.
  const std::string fields =
      "Reporting-MTA: dns; mx.club.test\r\nArrival-Date: Tue, 1 Dec 2026 10:00:00 +0000\r\n\r\n"
      "Final-Recipient: rfc822; ann@members.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
      "Diagnostic-Code: smtp; 550 5.1.1 <ann@members.test>: Recipient address\r\n rejected: User unknown\r\n"
      "Final-Recipient: RFC822; <bob@members.test>\r\nAction: failed\r\nStatus: 5.2.2\r\n\r\n"
      "Final-Recipient: rfc822; cy@members.test\r\nAction: delayed\r\nStatus: 4.4.1\r\n\r\n"
      "Original-Recipient: rfc822;dee@members.test\r\nFinal-Recipient: x400; /O=club/\r\nAction: failed (bad)\r\n"
      "Status: 4.0.0\r\nDiagnostic-Code: X-Postfix; host said: 452 4.2.2 Over quota\r\n";
  // The leading Reporting-MTA and Arrival-Date describe the whole report and must not become a
  // recipient. The second Final-Recipient follows the first block without a blank line, so the
  // field itself has to open a new entry.
  auto r = ParseDeliveryStatus(fields);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Address, "ann@members.test");
  // The Diagnostic-Code is folded over two lines, the second beginning with a blank; the
  // continuation belongs to the same field and does not disturb the code.
  EXPECT_EQ(r[0].Code, 550);
  // The address type is matched without regard to case (RFC822), and the angle brackets are
  // removed from the address.
  EXPECT_EQ(r[1].Address, "bob@members.test");
  EXPECT_EQ(r[1].Code, 550) << "a permanent Status without a Diagnostic-Code gives 550";
  // Delayed recipients are still returned by this function. Leaving them out of the failures is up
  // to its caller, which can tell them apart by Action.
  EXPECT_EQ(r[2].Action, "delayed");
  EXPECT_EQ(r[2].Code, 450) << "a transient Status without a Diagnostic-Code gives 450";
  // The Final-Recipient of this block is of type x400 and holds no mail address, so the rfc822
  // address of the Original-Recipient is kept although the other field comes after it.
  EXPECT_EQ(r[3].Address, "dee@members.test");
  // The remark in brackets is removed: "failed (bad)" is compared as "failed".
  EXPECT_EQ(r[3].Action, "failed");
  // A code in the diagnostic text wins over the one derived from the Status: 4.0.0 alone would
  // give 450, but "host said: 452" gives 452.
  EXPECT_EQ(r[3].Code, 452);
}

TEST(ScanRules, OwnTextOfAReply) {
  // The line "On Tue, Ann wrote:" ends the reply's own text, and the blank line before it is
  // trimmed. Without this cut, the footer of the quoted newsletter would turn a friendly answer
  // into an opt-out.
  EXPECT_EQ(OwnReplyText("Thanks, see you Friday.\n\nOn Tue, Ann wrote:\n> To unsubscribe, reply remove\n"),
            "Thanks, see you Friday.");
  // Here the quoted message has no ">" marks, so the separator line is the only sign of where it
  // begins; all that follows it is dropped.
  EXPECT_EQ(OwnReplyText("Please remove me.\n-----Original Message-----\nunsubscribe\n"), "Please remove me.");
  // With no introducing line, quoted lines are dropped one at a time and reading goes on, so "Bye"
  // below the quotation survives.
  EXPECT_EQ(OwnReplyText("Yes!\n> > unsubscribe\n>remove\nBye"), "Yes!\nBye");
}

TEST_F(ScanTest, BounceAddressIsNeverAMessageIdTheUserOrTheSender) {
  // The caller passes the bounce's own sender here; the user's address is not in the list and is
  // excluded through the setting made in SetUp.
  const std::vector<std::string> exclude{"mailer-daemon@mx.members.test"};
  EXPECT_EQ(ExtractBounceAddress("Message-ID: <20261201.abc@mx.members.test>\n"
                                 "Delivery to <ann@members.test> failed\n",
                                 exclude),
            "ann@members.test");
  // The References field runs on over an indented second line, whose ID has to be skipped as well.
  // The found address keeps "_", "-" and "+" in its local part but loses the full stop that ends
  // the sentence.
  EXPECT_EQ(ExtractBounceAddress("References: <a1@x.test>\n <a2@x.test>\nreturned to mailer-daemon@mx.members.test "
                                 "for jo_ann-lee+news@members.test.",
                                 exclude),
            "jo_ann-lee+news@members.test");
  // One candidate is a message ID and the other is the user, so nothing is left and the result is
  // an empty string.
  EXPECT_EQ(ExtractBounceAddress("Message-Id: <1@mx.test>\nsent by secretary@club.test", exclude), "");
}

// Status 101 is an opt-out, a three-digit reply code is a failure, 997 is a failure for which no
// code was taken, and 0 means the message changes nothing.
TEST_F(ScanTest, ClassificationRules) {
  kw::Usr->SetEmailScanBlankSubject(true);  // off by default
  const std::string daemon = "Mail Delivery System <MAILER-DAEMON@mx.members.test>";
  // The cases come in near pairs that differ in one trait. With the same 550 in the text, a
  // failure word in the subject gives 550, while a daemon as sender under the plain subject "News"
  // gives 997. "Please remove me" gives 101, but "href=remove" gives 0.
  struct Case {
    const char* name;
    std::string message;
    std::string addr;
    int error;
  } cases[] = {
      {"bounce with code", Mail(daemon, "Undeliverable: News", "Your message to <ann@members.test> failed:\n 550 5.1.1 no such user\n\nbye now"), "ann@members.test", 550},
      {"failure subject, no code", Mail(daemon, "Undeliverable: News", "Your message to <ann@members.test> could not be delivered."), "ann@members.test", 997},
      {"failure sender, no failure word", Mail(daemon, "News", "To <ann@members.test>: 550 5.1.1 no such user\n\nbye now"), "ann@members.test", 997},
      {"bounce without a findable address", Mail(daemon, "Undeliverable: News", "It failed: 550 5.1.1 unknown\n\nbye now"), "", 550},
      {"opt-out", Mail("Bob <bob@members.test>", "Re: News", "Please remove me from the list."), "bob@members.test", 101},
      {"remove after =", Mail("Bob <bob@members.test>", "Re: News", "see href=remove link there"), "bob@members.test", 0},
      {"quoted footer", Mail("Cy <cy@members.test>", "Re: News", "Great issue!\n\nOn Tue, Club wrote:\n> To unsubscribe reply with remove\n"), "cy@members.test", 0},
      {"numbers in a reply", Mail("Dee <dee@members.test>", "Re: News", "We have 500 members and 550 guests now.\nRegards"), "dee@members.test", 0},
      {"empty subject", Mail("Eve <eve@members.test>", "", "Hello"), "eve@members.test", 101},
      {"auto-reply", Mail("Fay <fay@members.test>", "Out of office", "I am away; reply remove later", "Auto-Submitted: auto-replied\n"), "fay@members.test", 0},
      {"failure word from a person", Mail("Gil <gil@members.test>", "Re: error in the News", "There is a typo on page 2, 550 words too long."), "", 550},
  };
  // SenderAddr has two meanings: for a failure it is the failed recipient named in the text, for
  // other mail the person who wrote. It is filled in even when the status is 0, and is empty when
  // a failure names no address, so the two expectations are checked separately.
  for (auto& c : cases) {
    TMsgInfo info = Parse(c.message);
    EXPECT_EQ(info.SenderAddr, c.addr) << c.name;
    EXPECT_EQ(info.Error, c.error) << c.name;
  }
}

namespace {

// A delivery-status report as servers write it: text part, report part, returned headers.
std::string Report(const std::string& recipients, const std::string& returnedFrom = "secretary@club.test",
                   const std::string& text = "Your message could not be delivered.") {
  // Three parts are joined with the fixed boundary "R": a text for people, the report fields, and
  // the headers of the returned message. The From in the third part is what ties the report to the
  // user; passing another returnedFrom makes it a report on somebody else's message.
  return "From: Mail Delivery System <MAILER-DAEMON@mx.members.test>\nTo: secretary@club.test\n"
         "Subject: Undelivered Mail Returned to Sender\nDate: Tue, 01 Dec 2026 10:20:00 +0000\n"
         "Message-ID: <r1@mx.members.test>\nMIME-Version: 1.0\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\n\n--R\n"
         "Content-Type: text/plain\n\n" + text + "\n\n--R\nContent-Type: message/delivery-status\n\n"
         "Reporting-MTA: dns; mx.members.test\n\n" + recipients + "\n--R\nContent-Type: text/rfc822-headers\n\n"
         "From: Club <" + returnedFrom + ">\nTo: members@club.test\nSubject: News\nMessage-ID: <n1@club.test>\n\n--R--\n";
}
std::string Recipient(const std::string& address, const std::string& action = "failed",
                      const std::string& status = "5.1.1", const std::string& diagnostic = "") {
  // Each block ends with a blank line, so several can simply be concatenated. An empty status
  // still writes a "Status:" field with no value, whereas an empty diagnostic leaves its field
  // out; the case "code only in the text" uses both to force the code to come from the text part.
  std::string r = "Final-Recipient: rfc822; " + address + "\nAction: " + action + "\nStatus: " + status + "\n";
  if (!diagnostic.empty()) r += "Diagnostic-Code: " + diagnostic + "\n";
  return r + "\n";
}

}  // namespace

// Bounces of kinds the corpus lacks: each failed recipient found with its address, never a
// server's, the user's or one from trace or returned headers.
TEST_F(ScanTest, BouncesOfOtherServers) {
  const std::string daemon = "Mail Delivery System <MAILER-DAEMON@mx.members.test>";
  using Failed = std::vector<std::pair<std::string, int>>;
  // Each case gives the complete list of failures, so an address found in excess fails the test
  // just like a missing one. Typical traps are the help and postmaster addresses in "the user's
  // envelope address", and the FROM address on a continuation line in "MAIL FROM in a transcript".
  struct Case {
    const char* name;
    std::string message;
    // Expected pairs of address and code, in the order the message names them. A code may be
    // derived: "Action: expired" carries only Status 4.4.7, which as a transient status gives 450.
    Failed failed;
  } cases[] = {
      {"text bounce listing three", Mail(daemon, "Undeliverable: News",
           "The following addresses had permanent fatal errors:\n\n<ann@members.test>: host mx said: 550 5.1.1 unknown\n"
           "<bob@members.test>: host mx said: 550 5.1.1 unknown\n  cy@members.test\n    mailbox unavailable\n"),
       {{"ann@members.test", 550}, {"bob@members.test", 550}, {"cy@members.test", 550}}},
      {"mailto: prefix", Mail(daemon, "Undeliverable: News",
           "Delivery has failed to these recipients:\n\n<mailto:ann@members.test>\n\nRemote server said: 550 5.1.1 no mailbox"),
       {{"ann@members.test", 550}}},
      {"mailto: in a report", Report(Recipient("mailto:ann@members.test", "failed", "5.1.1", "smtp; 550 5.1.1 unknown")),
       {{"ann@members.test", 550}}},
      {"Action: expired", Report(Recipient("ann@members.test", "expired", "4.4.7")), {{"ann@members.test", 450}}},
      {"code only in the text", Report(Recipient("ann@members.test", "failed", "", ""), "secretary@club.test",
                                       "553 5.1.1 <ann@members.test>... User unknown"),
       {{"ann@members.test", 553}}},
      {"boundary on the next line without a blank",
       "From: " + daemon + "\nTo: secretary@club.test\nSubject: Delivery Status Notification (Failure)\n"
       "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status;\nboundary=\"B1\"\n\n"
       "--B1\nContent-Type: text/plain\n\nDelivery failed.\n\n--B1\nContent-Type: message/delivery-status\n\n"
       "Reporting-MTA: dns; mx.members.test\n\nFinal-Recipient: rfc822; ann@members.test\nAction: failed\n"
       "Status: 5.1.1\nDiagnostic-Code: smtp; 550 5.1.1 unknown\n\n--B1--\n",
       {{"ann@members.test", 550}}},
      {"trace and returned headers only", Mail(daemon, "Undeliverable: News",
           "Delivery failed permanently: 550 5.1.1 unknown user.\n\n------ This is a copy of the message ------\n\n"
           "Received: from club.test by mx.members.test\n\tfor <ann@members.test>; Tue, 1 Dec 2026\n"
           "From: Club <other@club.test>\nTo: ann@members.test\nSubject: News\n\nHello"),
       {}},
      {"the user's envelope address, the bounce's sender and a contact",
       "From: " + daemon + "\nTo: news-bounces@club.test\nSubject: Undeliverable: News\n\n"
       "A message sent by\n\n  <news-bounces@club.test>\n\ncould not be delivered. For help please contact "
       "<help@mx.members.test>. Report to <postmaster@mx.members.test>.\n\n  dee@members.test\n    550 5.1.1 unknown\n",
       {{"dee@members.test", 550}}},
      {"MAIL FROM in a transcript", Mail(daemon, "Undeliverable: News",
           " In:  MAIL\n     FROM:<bounce-1=club.test@club.test>\n Out: 250 ok\n In:  RCPT TO:<eve@members.test>\n"
           " Out: 550 5.1.1 unknown\n"),
       {{"eve@members.test", 550}}},
  };
  for (auto& c : cases) {
    TMsgInfo info = Parse(c.message);
    Failed got = info.Failed;
    // A bounce with a single recipient may be returned in SenderAddr and Error alone, so it is
    // turned into a list of one to compare all cases alike. The address must not be empty here:
    // "trace and returned headers only" contains a 550 but no usable address, and has to end as an
    // empty list.
    if (got.empty() && !info.SenderAddr.empty() && info.Error != 0) got.emplace_back(info.SenderAddr, info.Error);
    EXPECT_EQ(got, c.failed) << c.name;
  }
}

// Replies a secretary would not call opt-outs or failures, and those she would.
TEST_F(ScanTest, OptOutsAndFailuresOfOrdinaryMail) {
  const std::string daemon = "Mail Delivery System <MAILER-DAEMON@mx.members.test>";
  // Most pairs turn on what a word refers to: "remove me" asks to leave the list, "remove the
  // photo of me" does not. Likewise "Payment failed" from a person stays at 0 although its text
  // holds a member's address, because no reply code goes with it.
  struct Case {
    const char* name;
    std::string message;
    // Only the status is compared. The last case shows that the switched-off blank-message rules
    // concern people's mail: an empty message from a daemon still counts as a failure, 997.
    int error;
  } cases[] = {
      {"photo, no subject", Mail("Ann <ann@members.test>", "", "Here is the photo from Saturday."), 0},
      {"empty reply", Mail("Ann <ann@members.test>", "Re: News", ""), 0},
      {"remove the photo", Mail("Ann <ann@members.test>", "Re: News", "Could you please remove the photo of me?"), 0},
      {"delete", Mail("Ann <ann@members.test>", "Re: News", "I will delete the old list."), 0},
      {"take me off", Mail("Ann <ann@members.test>", "Re: News", "Please take me off the list."), 101},
      {"no longer wish", Mail("Ann <ann@members.test>", "Re: News", "I no longer wish to receive these."), 101},
      {"unsubscribe", Mail("Ann <ann@members.test>", "Unsubscribe", "Thanks"), 101},
      {"remove me", Mail("Ann <ann@members.test>", "Re: News", "Remove me please."), 101},
      {"payment failed", Mail("Treasurer <tre@members.test>", "Payment failed", "The card payment of ann@members.test failed."), 0},
      {"error in the subject", Mail("Bob <bob@members.test>", "Error on page 2", "See bob@members.test's note: 3 errors."), 0},
      {"a server's notice is never an opt-out", Mail("<no-reply@notices.members.test>", "Unsubscribe", "unsubscribe"), 0},
      {"a blank notice from a daemon", Mail(daemon, "", ""), 997},
  };
  for (auto& c : cases) EXPECT_EQ(Parse(c.message).Error, c.error) << c.name;
}

// Forged or runaway reports change nothing: too many recipients, or a report on a message that
// was not the user's. Both stay in the folder with a line that says why.
TEST_F(ScanTest, ForgedReportsChangeNothing) {
  // The one real member is named in both reports, so her status cell would show at once if either
  // of them were acted on.
  AddMember("ann@members.test");
  std::string many;
  // Together with ann this makes 151 recipients, above the limit of 100. None of the 150 is on the
  // list, so acting on the report could also show up as added rows.
  for (int i = 0; i < 150; ++i) many += Recipient("m" + std::to_string(i) + "@members.test");
  Deliver(Report(Recipient("ann@members.test") + many), "1700000000.many.host");
  Deliver(Report(Recipient("ann@members.test"), "someone@else.test"), "1700000001.other.host");
  // The capture and the prepared answer must both exist before ScanInbox runs: it writes its
  // report lines and shows its closing message during the call.
  qmtest::CapturedReport report;
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);
  // The extent is worked out anew before the row count is taken, so that the comparison after the
  // scan starts from the sheet's actual size.
  Dict->GetXlsSheet().CalcDimensions();
  const int rows = Dict->GetXlsSheet().LastRow;
  ScanInbox();
  EXPECT_EQ(Cell(vcBulkError, "ann@members.test"), "");
  EXPECT_EQ(Dict->GetXlsSheet().LastRow, rows) << "no row added";
  EXPECT_EQ(Files("").size(), 2u);
  // Both reports are counted as unknown, in line with their staying in the inbox.
  EXPECT_EQ(MergeCounters.UnknownStatus, 2);
  // Searches for a part of a line, since the report lines contain more than the sentence looked
  // for.
  auto shown = [&](const std::string& text) {
    return std::any_of(report.lines.begin(), report.lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(shown("A report of more than 100 failed recipients: nothing marked, left in the folder"));
  EXPECT_TRUE(shown("A report on a message from someone@else.test, not from secretary@club.test"));
  // With no own address set the second is a report like any other.
  kw::Usr->SetEmailAddress("");
  EXPECT_EQ(Parse(Report(Recipient("ann@members.test"), "someone@else.test")).SenderAddr, "ann@members.test");
}

// Hostile messages: each is read in a bounded child (memory and time) and gives its answer.
TEST_F(ScanTest, HostileMessagesAreReadInLinearTime) {
  const std::string daemon = "Mail Delivery System <MAILER-DAEMON@mx.members.test>";
  // 4 MiB for each repeated pattern. At this size a search that starts again from every "<" or "@"
  // would need time growing with the square of the length and run into the time limit.
  const size_t n = 4u << 20;
  std::string entities, lts(n, '<'), refs = "References:", ats, dots, longLine(n, 'a');
  // Each entity has 5 bytes, so about 839,000 of them are needed to reach 4 MiB; every one has to
  // be decoded before the address at the end is found.
  for (size_t i = 0; entities.size() < n; ++i) entities += "&amp;";
  // Only one ">" closes the whole run of "<", so nearly every opening bracket has its partner
  // millions of characters away.
  lts += ">";
  while (refs.size() < n) refs += " <" + std::to_string(refs.size()) + "@ids.test>\n";
  while (ats.size() < n) ats += "a@";
  // Runs of 4 MiB on both sides of a single "@" invite a search to extend a candidate address in
  // both directions, only to find that it is not one.
  dots = std::string(n, '.') + "@" + std::string(n, '.');
  std::string recipients;
  // The blocks are valid and have about 75 bytes each, which makes tens of thousands of
  // recipients. That is far beyond the limit of 100, hence the empty address expected for this
  // case.
  for (int i = 0; recipients.size() < n; ++i) recipients += Recipient("r" + std::to_string(i) + "@members.test");
  struct Case {
    const char* name;
    std::string message;
    std::string addr;
  } cases[] = {
      {"entities", "From: " + daemon + "\nSubject: Undeliverable\nMIME-Version: 1.0\nContent-Type: text/html\n\n<p>" +
                       entities + " &lt;ann@members.test&gt;: 550 5.1.1</p>\n", "ann@members.test"},
      {"angle brackets", Mail(daemon, "Undeliverable", lts + "\n<ann@members.test>: 550 5.1.1 unknown"), "ann@members.test"},
      {"references", Mail(daemon, "Undeliverable", "<ann@members.test>: 550 5.1.1 unknown\n\n" + refs), "ann@members.test"},
      {"at-signs", Mail(daemon, "Undeliverable", ats + "\n<ann@members.test>: 550 5.1.1 unknown"), "ann@members.test"},
      {"dots", Mail(daemon, "Undeliverable", dots + "\n<ann@members.test>: 550 5.1.1 unknown"), "ann@members.test"},
      {"one long word", Mail(daemon, "Undeliverable", longLine + "@x\n<ann@members.test>: 550 5.1.1 unknown"), "ann@members.test"},
      {"many recipients", Report(recipients), ""},
  };
  for (auto& c : cases) {
    // The child may use 1 GiB (1 << 30 bytes), so a runaway case ends the child and not the test
    // program, and the remaining cases still run.
    const int rc = kw::test::RunBounded([&] {
      TMsgInfo info = Parse(c.message);
      // A failed expectation inside the child would not be recorded in the parent process. The
      // mismatch is therefore thrown, so that it shows in the child's result code.
      if (info.SenderAddr != c.addr) throw std::runtime_error(c.name + std::string(": ") + info.SenderAddr);
    }, size_t(1) << 30, 300);
    EXPECT_EQ(rc, 0) << c.name;
  }
}

namespace {

// Sisimai's reading of every corpus file: file -> list of (address, reply code, status, reason).
struct Verdict {
  // The codes stay as text because they may be empty, which is different from a code of 0.
  // addresser is the sender of the message that bounced, which the comparison uses as the user's
  // own address.
  std::string address, replyCode, status, reason, addresser;
};
// One perl process reads all the files, with a line printed for each verdict. A file without a
// verdict prints nothing and is absent from the returned map.
std::map<std::string, std::vector<Verdict>> Sisimai(const std::vector<std::string>& files) {
  // make may return nothing for a message it does not take for a bounce; "|| []" turns that into
  // an empty list so that the loop over it does not fail.
  const std::string script =
      "use Sisimai; for my $f (@ARGV) { my $r = Sisimai->make($f) || []; "
      "for my $e (@$r) { print join(\"\\t\", $f, $e->recipient->address, $e->replycode, $e->deliverystatus, "
      "$e->reason, $e->addresser->address), \"\\n\" } }";
  // The program is given as a list of arguments, the script after -e and the files after that,
  // which perl then offers to the script as @ARGV.
  std::vector<std::string> argv{"perl", "-e", script};
  argv.insert(argv.end(), files.begin(), files.end());
  auto r = kw::test::Run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::vector<Verdict>> out;
  size_t start = 0;
  while (start < r.out.size()) {
    // When the last line has no line break, end is npos: substr then takes the rest of the output,
    // and start is set to its size, which ends the loop.
    size_t end = r.out.find('\n', start);
    std::string line = r.out.substr(start, end - start);
    start = end == std::string::npos ? r.out.size() : end + 1;
    std::vector<std::string> f;
    size_t a = 0;
    // Empty fields are kept, which a splitter that skips repeated separators would lose: "a\t\tb"
    // gives "a", "" and "b". Without this, a missing reply code would shift the later columns to
    // the left.
    for (;;) {
      size_t t = line.find('\t', a);
      f.push_back(line.substr(a, t == std::string::npos ? std::string::npos : t - a));
      if (t == std::string::npos) break;
      a = t + 1;
    }
    // Only lines with exactly six fields are taken, so other output cannot be mistaken for a
    // verdict. The key is the bare file name, and both addresses are put in lower case because the
    // comparison is made on plain strings.
    if (f.size() == 6) out[fs::path(f[0]).filename().string()].push_back({kw::LowerAscii(f[1]), f[2], f[3], f[4], kw::LowerAscii(f[5])});
  }
  return out;
}

}  // namespace

TEST_F(ScanTest, CorpusComparedWithSisimai) {
  // The test for perl comes first, so no attempt is made to start a program that is not there; the
  // second run checks that the module loads.
  if (!kw::test::HaveProgram("perl") || kw::test::Run({"perl", "-MSisimai", "-e", "1"}).exitCode != 0)
    GTEST_SKIP() << "sisimai (libsisimai-perl) is not installed";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(CorpusDir()))
    if (e.path().extension() == ".eml") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  // Without a lower bound, a missing or half-copied corpus would leave little to compare and the
  // test would pass.
  ASSERT_GT(files.size(), 250u);
  auto verdicts = Sisimai(files);

  // Where the scan reads a message otherwise than sisimai, and why.
  const std::string kDelayed = "a delay report (Action: delayed): no failure, the message may still arrive";
  const std::string kNotInText =
      "a text bounce that names the failed address only outside its text part: unknown, left in the folder";
  // The list is checked both ways: a difference not listed here fails the test, and so does an
  // entry whose file now agrees. After a change to the scan, entries may therefore have to be
  // removed as well as added.
  const std::map<std::string, std::string> knownDifferences = {
      {"lhost-exim-04.eml", "the text names the failed recipient without its domain; the full address stands only in "
                            "a Received line of the returned message, which is never read"},
      {"lhost-exim-07.eml", kNotInText},
      {"lhost-exim-44.eml", "the report's Final-Recipient is a program or file path, not an address"},
      {"lhost-exim-52.eml", "a notice of a malformed address list (\"kijitora@example.com <neko@example.net>\"): "
                            "the text lists the first address, sisimai the bracketed one"},
      {"lhost-exim-60.eml", "the report's Final-Recipient is a program or file path, not an address"},
      {"lhost-exim-61.eml", kNotInText},
      {"lhost-opensmtpd-06.eml", kDelayed},
      {"lhost-opensmtpd-12.eml", kDelayed},
      {"lhost-opensmtpd-13.eml", kDelayed},
      {"lhost-opensmtpd-15.eml", kDelayed},
      {"lhost-opensmtpd-16.eml", kDelayed},
      {"lhost-opensmtpd-17.eml", "no Diagnostic-Code: the permanent Status gives 550, sisimai takes 552 from the status detail"},
      {"lhost-postfix-32.eml", "a quoted local part with runs of dots fails the address syntax test"},
      {"lhost-postfix-64.eml", "the report part holds no recipient fields"},
      {"lhost-postfix-79.eml", "Final-Recipient kijitora@mailhub0 has no dot in its domain: the Original-Recipient is taken"},
      {"lhost-qmail-08.eml", kNotInText},
      {"lhost-sendmail-14.eml", kNotInText},
      {"lhost-sendmail-15.eml", "the report's Final-Recipient \"@mx.example.org\" is no address"},
      {"lhost-sendmail-18.eml", "the Diagnostic-Code is a program's exit code (X-Unix; 255): the permanent Status gives 550"},
      {"lhost-sendmail-29.eml", kDelayed},
      {"lhost-sendmail-30.eml", "empty Diagnostic-Code: the transient Status gives 450, sisimai reads 421 from the text"},
      {"lhost-sendmail-54.eml", kNotInText},
      {"lhost-sendmail-55.eml", kDelayed},
      {"rfc3464-04.eml", kNotInText},
      {"rfc3464-06.eml", kNotInText},
      {"rfc3464-07.eml", kDelayed},
      {"rfc3464-09.eml", kDelayed},
      {"rfc3464-55.eml", kDelayed},
  };
  std::vector<std::string> differences;
  int reports = 0, codesCompared = 0;
  for (const auto& path : files) {
    const std::string name = fs::path(path).filename().string();
    // The campaign's sender is the user: the address the bounced message came from.
    kw::Usr->SetEmailAddress(verdicts[name].empty() ? std::string() : verdicts[name].front().addresser);
    // The user's address was set for this file just before, because ParseMsg checks it against the
    // returned message's sender; with the address of the previous file, reports would be turned
    // away.
    TMsgInfo info = Parse(kw::test::ReadFile(path));
    // Verdicts of "vacation" and "delivered" are not failures, so they are left out before
    // anything is compared.
    std::vector<Verdict> theirs;
    for (const auto& v : verdicts[name])
      if (v.reason != "vacation" && v.reason != "delivered") theirs.push_back(v);
    std::string diff;
    // rfind with position 0 is a test for a prefix. For these files only the status counts, and
    // sisimai's verdict is not looked at.
    if (name.rfind("rfc3834", 0) == 0) {
      // Automatic replies are no bounce and no opt-out.
      if (info.Error != 0) diff = "auto-reply classified with status " + std::to_string(info.Error);
    } else if (info.DeliveryReport) {
      ++reports;
      // Sets make the comparison independent of order and of an address being named twice.
      std::set<std::string> ours, want;
      for (const auto& f : info.Failed) ours.insert(kw::LowerAscii(f.first));
      for (const auto& v : theirs) want.insert(v.address);
      if (ours != want) {
        diff = "addresses differ:";
        for (auto& a : ours) diff += " ours=" + a;
        for (auto& a : want) diff += " sisimai=" + a;
      } else {
        // Codes are compared only once the addresses agree; otherwise the same cause would be
        // reported twice. A verdict without a reply code has nothing to compare and is not
        // counted.
        for (const auto& v : theirs) {
          if (v.replyCode.empty()) continue;
          ++codesCompared;
          for (const auto& f : info.Failed)
            if (kw::LowerAscii(f.first) == v.address && std::to_string(f.second) != v.replyCode)
              diff += "code of " + v.address + ": ours=" + std::to_string(f.second) + " sisimai=" + v.replyCode + " ";
        }
      }
    } else {
      // A text bounce is judged by its address only, against the first remaining verdict. If there
      // is none, the scan must not have found an address either.
      std::string want = theirs.empty() ? std::string() : theirs.front().address;
      if (kw::LowerAscii(info.SenderAddr) != want)
        diff = "address: ours=" + info.SenderAddr + " (status " + std::to_string(info.Error) + ") sisimai=" + want;
    }
    auto known = knownDifferences.find(name);
    if (!diff.empty() && known == knownDifferences.end()) differences.push_back(name + ": " + diff);
    // Reports an entry that is no longer needed, so that the list does not hide a later change in
    // the same file.
    if (diff.empty() && known != knownDifferences.end())
      differences.push_back(name + ": listed as a difference (" + known->second + ") but agrees now");
  }
  // These two bounds show that the comparison really took place: if reports were no longer
  // recognised as such, the files would slip into the weaker text branch.
  EXPECT_GT(reports, 150);
  EXPECT_GT(codesCompared, 100);
  // All differences are gathered into one message, so a single run shows every file affected by a
  // change.
  std::string all;
  for (const auto& d : differences) all += d + "\n";
  EXPECT_TRUE(differences.empty()) << differences.size() << " unexplained differences:\n" << all;
}

TEST_F(ScanTest, EmptyInboxCreatesNoSubFolders) {
  kw::test::ScriptedPrompts prompts;
  // The answer is prepared beforehand because ScanInbox asks for it even when there is nothing to
  // scan.
  prompts.Answer(kw::pbOK);
  ScanInbox();
  EXPECT_EQ(prompts.Asked().back().text, "The Inbox folder is empty.");
  // The subfolders were removed in SetUp, so finding one here would mean that the scan created it
  // without a message to put in it.
  EXPECT_FALSE(fs::exists(store->Root() + "/.Failed"));
  EXPECT_FALSE(fs::exists(store->Root() + "/.Opt Out"));
}

TEST_F(ScanTest, WholeCorpusAndRepliesInOneInbox) {
  // Members: the replies' senders, an opted-out member and a failed address of a report.
  AddMember("ann@members.test");
  AddMember("bob@members.test");
  AddMember("cy@members.test");
  AddMember("dee@members.test");
  // This member is already opted out, which lets the test send a second request and see that the
  // existing columns stay as they are.
  AddMember("old@members.test", "000101");
  const std::string daemon = "Mail Delivery System <MAILER-DAEMON@mx.members.test>";
  struct Written {
    std::string name, bytes;
  } written[] = {
      {"reply-ordinary", Mail("Ann <ann@members.test>", "Re: News", "We have 500 members now, see you.\n\nOn Mon, Club wrote:\n> To unsubscribe, reply remove")},
      {"reply-auto", Mail("Bob <bob@members.test>", "Out of office", "Away until Monday.", "Auto-Submitted: auto-replied\n")},
      {"opt-out", Mail("Cy <cy@members.test>", "Re: News", "Please unsubscribe me.")},
      {"opt-out-new", Mail("Newcomer <new@members.test>", "remove", "Take me off.")},
      {"opt-out-again", Mail("Old <old@members.test>", "Re: News", "remove me, again")},
      {"bounce-text", Mail(daemon, "Undeliverable: News", "Delivery to <dee@members.test> failed:\n 550 5.1.1 no such user\n\nend")},
  };
  for (const auto& w : written) Deliver(w.bytes, "1700000000." + w.name + ".host");
  int corpus = 0;
  for (const auto& e : fs::directory_iterator(CorpusDir()))
    if (e.path().extension() == ".eml") {
      Deliver(kw::test::ReadFile(e.path().string()), "1700000001." + e.path().stem().string() + ".host");
      ++corpus;
    }
  // Corpus and written messages together; the folder contents and the counters must both add up to
  // this number at the end.
  const int total = corpus + int(std::size(written));
  qmtest::CapturedReport report;
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);
  ScanInbox();
  // The numbers in the expected text come from the counters themselves, so this checks the
  // wording; whether the counters are right is checked below against the files. The line on
  // invalid addresses appears only when there are any.
  EXPECT_EQ(prompts.Asked().back().text,
            "Scanned " + std::to_string(total) + " Inbox messages.\r\r" + std::to_string(MergeCounters.Failed) +
                " failed: moved to the subfolder \"Failed\" of \"Inbox\".\r" + std::to_string(MergeCounters.OptedOut) +
                " opted out: moved to the subfolder \"Opt Out\" of \"Inbox\".\r" +
                std::to_string(MergeCounters.UnknownStatus) + " unknown: left in \"Inbox\".\r" +
                (MergeCounters.Invalid ? std::to_string(MergeCounters.Invalid) + " with an invalid address: left in \"Inbox\".\r" : "") +
                std::to_string(MergeCounters.Added) + " added to the mail list: on the Address List tab with Source \"Scanner\".");
  EXPECT_EQ(LastScan.RowsRead, total);

  // Ordinary and automatic replies stay and change nothing.
  EXPECT_EQ(Cell(vcBulkError, "ann@members.test"), "");
  EXPECT_EQ(Cell(vcBulkError, "bob@members.test"), "");
  // Opt-outs: status 101, moved; a second opt-out keeps its columns.
  EXPECT_EQ(Cell(vcBulkError, "cy@members.test"), "000101");
  // An unknown address that opts out is added with its status, so that it stays excluded if it is
  // put on the list again; the Source column tells where the row came from.
  EXPECT_EQ(Cell(vcBulkError, "new@members.test"), "000101");
  EXPECT_EQ(Cell(vcSource, "new@members.test"), "Scanner");
  EXPECT_EQ(Cell(vcBulkError, "old@members.test"), "000101");
  EXPECT_EQ(Cell(vcBulkInfo, "old@members.test"), "");
  // The date written by Mail() is 1 December 2026; the first eight characters cover its year and
  // month.
  EXPECT_EQ(Cell(vcReceived, "cy@members.test").substr(0, 8), "2026/12/");
  // The text bounce marks the address it names.
  EXPECT_EQ(Cell(vcBulkError, "dee@members.test"), "000550");
  // The status cell holds the code padded to six digits, 550 as "000550", and the info cell holds
  // the matching text.
  EXPECT_EQ(Cell(vcBulkInfo, "dee@members.test"), "Mailbox unavailable");
  // A report naming several failed recipients marks each one (exim-02: two of them).
  EXPECT_EQ(Cell(vcBulkError, "sabatora@example.jp").size(), 6u);

  // The three folders are read after the scan, when every move has been made.
  const auto inboxLeft = Files("");
  const auto failed = Files(".Failed");
  const auto optOut = Files(".Opt Out");
  auto has = [](const std::vector<std::string>& v, const std::string& part) {
    return std::any_of(v.begin(), v.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has(inboxLeft, "reply-ordinary"));
  EXPECT_TRUE(has(inboxLeft, "reply-auto"));
  // The full stop is part of the search text: the file is named "1700000000.opt-out.host", and
  // without it "opt-out-new" or "opt-out-again" would match too.
  EXPECT_TRUE(has(optOut, "opt-out."));
  EXPECT_TRUE(has(optOut, "opt-out-new"));
  EXPECT_TRUE(has(optOut, "opt-out-again"));
  EXPECT_TRUE(has(failed, "bounce-text"));
  EXPECT_TRUE(has(failed, "lhost-postfix-01"));
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(has(inboxLeft, "rfc3834-0" + std::to_string(i))) << i;
  // Equality with the total shows that no message was lost or left behind as a copy when it was
  // moved.
  EXPECT_EQ(int(inboxLeft.size() + failed.size() + optOut.size()), total);

  // The counters add up: every message is opted out, failed, unknown or invalid.
  EXPECT_EQ(MergeCounters.OptedOut, int(optOut.size()));
  // Counts messages, not addresses: a report naming two failed recipients is one file and adds
  // one.
  EXPECT_EQ(MergeCounters.Failed, int(failed.size()));
  EXPECT_EQ(MergeCounters.OptedOut + MergeCounters.Failed + MergeCounters.UnknownStatus + MergeCounters.Invalid, total);
  EXPECT_EQ(MergeCounters.UnknownStatus + MergeCounters.Invalid, int(inboxLeft.size()));
  // Rebuilds a report line with the number right-aligned in six places, so 12 becomes four blanks
  // and "12" before the text. The blanks inside the texts passed in are part of the report's
  // columns and have to match exactly.
  auto line = [](int n, const std::string& text) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%6d %s", n, text.c_str());
    return std::string(buf);
  };
  EXPECT_TRUE(report.Has(line(MergeCounters.Failed, "Failed         - Moved to the \"Failed\" subfolder")));
  EXPECT_TRUE(report.Has(line(MergeCounters.UnknownStatus, "Unknown status - Left  in the \"Inbox\" folder")));
  char end[64];
  // Here the number has five places after the ">", so 300 is written as ">  300".
  std::snprintf(end, sizeof end, ">%5d Inbox messages scanned", total);
  EXPECT_TRUE(report.Has(end));

  // The mail list was saved: read back by another reader.
  auto rows = qmtest::ReadXlrd(data->XlsMail.Filename);
  bool found = false;
  // Rows too short to hold the status column are skipped before it is read. The status must come
  // back as the text "000101", with its leading zeros, not as the number 101.
  for (const auto& r : rows)
    if (r.size() > vcBulkError && r[vcEmail] == "cy@members.test") found = r[vcBulkError] == "000101";
  EXPECT_TRUE(found);
}
