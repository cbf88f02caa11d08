// Messages built by the e-mail engine's MIME builder, installed as the store's builder the way
// the programs do it, are stored, read back and read by Python like the store's own.
#include <gtest/gtest.h>

#include <map>

#include "KwMapi.h"
#include "KwMime.h"
#include "KwTestEnv.h"
#include "MailTestUtil.h"
#include "ctMIME.h"

using namespace kw::mapi;
using namespace kw::mapi::test;

namespace {

// The adapter a program installs with SetMessageBuilder.
std::string BuildWithEngine(const MimeBuild& b) {
  ctMIME::TEmailServerMime m;
  m.Clear();
  m.Charset = "utf-8";
  m.TextEncoding = ctMIME::etQuotedPrintable;
  // The texts go in first so that they stand before the pictures (the first part of a
  // multipart/related is its root); set again after the pictures, the HTML's references are
  // rewritten to the content ids the engine gives them.
  if (b.hasText) m.SetTextPlain(b.text);
  if (b.hasHtml) m.SetTextHtml(b.html);
  for (auto& a : b.attachments) {
    bool inlinePart = !a.contentId.empty();
    std::string name = !a.fileName.empty() ? a.fileName : !a.name.empty() ? a.name : a.contentId;
    m.AddPart(a.data, name, a.contentId, inlinePart, ctMIME::etBase64, a.contentType);
    if (!a.contentLocation.empty()) m.Parts.back()->SetHeader("Content-Location", a.contentLocation);
  }
  if (b.hasText) m.SetTextPlain(b.text);
  if (b.hasHtml) m.SetTextHtml(b.html);
  if (!b.hasText && !b.hasHtml) m.SetTextPlain("");
  m.Encode();
  return BuildHeaderLines(b) + ToLfLines(m.HeaderBlock() + "\r\n" + m.EncodedStream);
}

struct Restore {
  ~Restore() { SetMessageBuilder({}); }
};

}  // namespace

TEST(EngineBuilder, DraftBuiltByTheEngineReadsBackWithItsPictures) {
  Restore restore;
  SetMessageBuilder(BuildWithEngine);
  for (bool withText : {false, true}) {
    SCOPED_TRACE(withText ? "HTML and plain text" : "HTML alone");
    std::string dir = kw::test::MakeTempDir("engine");
    auto session = NewSession(dir);
    auto store = session->OpenDefaultMsgStore(1);
    auto drafts = store->OpenFolderByType(FOLDER_DRAFTS, 1);
    auto msg = drafts->CreateMessage("IPM.Note");
    const std::string gif =
        Unhex("47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b");
    const std::string html =
        "<html><body><img src=\"cid:Banner.JPG\"><p>Gr\xc3\xbc\xc3\x9f"
        "e, {First}!</p>\n"
        "<img src=\"cid:logo.gif\"></body></html>\n";
    for (auto& cid : {std::string("Banner.JPG"), std::string("logo.gif")}) {
      auto a = msg->CreateAttach();
      a->SetProp(PR_ATTACH_METHOD, int64_t{ATTACH_BY_VALUE});
      a->LoadFromData(gif + cid, cid);
      a->SetProp(PR_ATTACH_MIME_TAG, std::string("image/GIF"));
      a->SetProp(PR_ATTACH_CONTENT_ID, cid);
      a->SaveChanges(KEEP_OPEN_READWRITE);
    }
    msg->SetProp(PR_SUBJECT, std::string("Engine \xe2\x80\x94 built"));
    msg->SetBody(html, BODY_HTML);
    if (withText)
      msg->SetBody(
          "Gr\xc3\xbc\xc3\x9f"
          "e\n",
          BODY_PLAIN);
    msg->SaveChanges(KEEP_OPEN_READONLY);
    ASSERT_NE(kw::test::ReadFile(dir + "/Mail/.Drafts/cur/" + msg->EntryID().substr(5) + ":2,DS").find("User-Agent"),
              std::string::npos);

    auto back = store->OpenMessage(msg->EntryID());
    EXPECT_EQ(back->PropByTag(PR_SUBJECT).AsString(), "Engine \xe2\x80\x94 built");
    // The engine gives each picture a content id of its own and rewrites the references to it.
    std::string expected = html;
    MapiTable at = back->AttachmentTable();
    ASSERT_EQ(at.RowCount(), 2u);
    for (bool ok = at.First(); ok; ok = at.Next()) {
      auto a = back->OpenAttach(static_cast<int>(at.FieldByTag(PR_ATTACH_NUM).AsInteger()));
      std::string cid = a->PropByTag(PR_ATTACH_CONTENT_ID).AsString();
      std::string name = a->PropByTag(PR_DISPLAY_NAME).AsString();
      EXPECT_EQ(a->Data(), gif + name);
      EXPECT_EQ(cid.substr(0, name.size() + 1), name + "@");
      expected.replace(expected.find("cid:" + name), 4 + name.size(), "cid:" + cid);
    }
    EXPECT_EQ(back->PropByTag(PR_BODY_HTML).AsString(), expected);
    auto py = RunPython(R"PY(
import sys, mailbox, email, email.policy
d = mailbox.Maildir(sys.argv[1], create=False).get_folder('Drafts')
m = email.message_from_bytes(d.get_bytes(d.keys()[0]), policy=email.policy.default)
sys.stdout.write(m.get_body(('html',)).get_content())
)PY",
                        {dir + "/Mail"});
    EXPECT_EQ(py, expected);
    if (withText) {
      EXPECT_EQ(back->PropByTag(PR_BODY).AsString(),
                "Gr\xc3\xbc\xc3\x9f"
                "e\n");
    }
  }
}
