// The store's message reader and writer on their own: what is written reads back exactly, and
// messages of other writers give the fields the programs use.
#include <gtest/gtest.h>

#include "KwMapi.h"
#include "KwMime.h"

using namespace kw::mapi;

// Each case passes through BuildMessage and straight into ParseMessage, so the two halves are
// checked against each other and no fixed message text is needed.
TEST(Mime, WrittenBodiesReadBackExactly) {
  struct Case {
    const char* what;
    bool hasHtml, hasText;
    std::string html, text;
    size_t pictures;
  } cases[] = {
      {"html alone, no final line break", true, false, "<p>x</p>", "", 0},
      {"html alone, final line break", true, false, "<p>x</p>\n", "", 0},
      {"html with CR LF and 8-bit text", true, false, "<p>\xc3\xa9</p>\r\n<p>y</p>", "", 0},
      {"text alone", false, true, "", "Hello\nthere", 0},
      {"both, with pictures", true, true, "<img src=\"cid:a.JPG\">", "see the picture", 2},
      {"neither", false, false, "", "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    MimeBuild b;
    b.from = {"Club Secretary", "secretary@club.test"};
    // The literal is split after \xb6 because a following b is a hex digit and would be read as
    // part of the escape.
    b.to = {{"", "ann@members.test"}, {"B\xc3\xb6" "b", "bob@members.test"}};
    b.subject = "Caf\xc3\xa9 night";
    b.date = 1700000000;
    b.hasHtml = c.hasHtml;
    b.html = c.html;
    b.hasText = c.hasText;
    b.text = c.text;
    for (size_t i = 0; i < c.pictures; ++i)
      b.attachments.push_back({"image/jpeg", "p" + std::to_string(i) + ".JPG", "", "p" + std::to_string(i) + ".JPG", "",
                               std::string("\xff\xd8\x00\r\n\xff\xd9", 7), true});
    MimeMessage m = ParseMessage(BuildMessage(b));
    EXPECT_EQ(m.hasHtml, c.hasHtml);
    EXPECT_EQ(m.html, c.html);
    // Plain text is compared only where the case supplied it, while html is compared in each case
    // and so must come back empty when none was written.
    if (c.hasText) { EXPECT_EQ(m.text, c.text); }
    EXPECT_EQ(m.subject, b.subject);
    EXPECT_EQ(m.from.address, "secretary@club.test");
    // A wrong count has to end the test here, since the next line indexes the second recipient.
    ASSERT_EQ(m.to.size(), 2u);
    EXPECT_EQ(m.to[1].name, "B\xc3\xb6" "b");
    EXPECT_EQ(m.date.value_or(0), 1700000000);
    // With 0 pictures this also shows that a body is not reported as an attachment.
    ASSERT_EQ(m.attachments.size(), c.pictures);
    for (auto& a : m.attachments) {
      // The length 7 is given because the data holds a zero byte, where a plain C string would end
      // after two bytes.
      EXPECT_EQ(a.data, std::string("\xff\xd8\x00\r\n\xff\xd9", 7));
      EXPECT_EQ(a.contentType, "image/jpeg");
    }
  }
}

TEST(Mime, OtherWritersMessagesGiveClassBodyAndSender) {
  struct Case {
    const char* what;
    std::string raw;
    std::string cls, text, senderAddr;
  } cases[] = {
      {"delivery report",
       "From: Mail Delivery System <MAILER-DAEMON@mx.test>\nSubject: Undelivered Mail\nMIME-Version: 1.0\n"
       "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\n\n--B\n"
       "Content-Type: text/plain\n\n<gone@club.test>: host said: 550 5.1.1 unknown\n--B\n"
       "Content-Type: message/delivery-status\n\nFinal-Recipient: rfc822; gone@club.test\nStatus: 5.1.1\n--B--\n",
       "REPORT.IPM.Note.NDR", "<gone@club.test>: host said: 550 5.1.1 unknown", "MAILER-DAEMON@mx.test"},
      {"latin-1 text, Sender header",
       "From: a@b.test\nSender: list@b.test\nSubject: =?iso-8859-1?q?Gr=FC=DFe?=\nContent-Type: text/plain; "
       "charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\nGr\xfc\xdf" "e\n",
       "IPM.Note", "Gr\xc3\xbc\xc3\x9f" "e\n", "list@b.test"},
      {"meeting request",
       "From: a@b.test\nSubject: Meeting\nContent-Type: text/calendar; method=REQUEST\n\nBEGIN:VCALENDAR\n",
       "IPM.Schedule.Meeting.Request", "", "a@b.test"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    MimeMessage m = ParseMessage(c.raw);
    EXPECT_EQ(m.messageClass, c.cls);
    // An empty expected text means "not checked", as for the meeting request, whose calendar body
    // is not compared.
    if (!c.text.empty()) { EXPECT_EQ(m.text, c.text); }
    EXPECT_EQ(m.sender.address, c.senderAddr);
  }
  // Bytes that hold no message give a clear error.
  EXPECT_THROW(ParseMessage("just some words\n"), EMapiError);
  // Empty input must be refused as well, not returned as a message with empty fields.
  EXPECT_THROW(ParseMessage(""), EMapiError);
}
