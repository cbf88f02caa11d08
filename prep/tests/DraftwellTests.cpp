// Draftwell's model: the value table and Values.TXT, the template tree and Master.TXT, the build
// in its three modes (checked against a fixed expected page, against tidy for every section, and
// against a real mail-store message for the pictures), and the editor's text forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "DraftwellBuild.h"
#include "DraftwellUt.h"
#include "KwAtomicFile.h"
#include "KwMapi.h"
#include "KwPaths.h"
#include "KwTestEnv.h"

namespace fs = std::filesystem;
using namespace dw;

namespace {

// Ends every line with CR LF, the last one too, so the text has the form of a saved Values.TXT. An
// empty list gives an empty string.
std::string CrLf(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The value table and the three path variables belong to the whole process, not to a test, so each
// test starts by resetting them and ends by clearing its values.
class DraftwellTest : public ::testing::Test {
 protected:
  // Only the paths are set here; neither Values.TXT nor Master.TXT is written. A test that calls
  // LoadValues without writing the file first therefore sees the defaults.
  void SetUp() override {
    ResetValues();
    dir = kw::test::MakeTempDir("draftwell");
    ValuesFile = dir + "/Values.TXT";
    MasterFile = dir + "/Master.TXT";
    // Relative picture names resolve against this folder, so tests can predict the full path that
    // a message or a page will hold.
    StartDir = dir;
  }
  void TearDown() override { ResetValues(); }
  // Only the sections given checked (General always).
  static TSectionChecks Only(std::initializer_list<TSection> s) {
    // Nothing is ticked by hand for General, so Only({}) is the way to ask for the page with no
    // optional section.
    TSectionChecks c;
    for (TSection x : s) c.Checked[x] = true;
    return c;
  }
  // Uses a fresh builder each time and throws it away, so its Problems() are lost. Tests that
  // check problems make their own THtmlBuild, and so does the mode 1 test, which has to pass a
  // message.
  std::string Build(const TSectionChecks& c, int mode = 2) {
    THtmlBuild b(mode);
    return b.Build(BuiltInTree(), c);
  }
  std::string dir;
};

// ----- value table ---------------------------------------------------------------------------

TEST_F(DraftwellTest, DefaultsAndMissingFile) {
  EXPECT_EQ(GetValue(viUnknown), "Unknown");
  EXPECT_EQ(GetValue(viGenWidth), "100%");
  EXPECT_EQ(GetValue(viTeeText), "Click here to reserve a tee time ");
  EXPECT_EQ(std::string(ValueName(viOptAlign)), "OptAlign");
  LoadValues();  // no file: every default stays
  // The list stays empty while GetValue still answers, so defaults are not stored in the list; it
  // holds only what was read or set.
  EXPECT_TRUE(ValueList.empty());
  EXPECT_EQ(GetValue(viOptMessage), "Send this email to remove your name from our mailing list.");
}

TEST_F(DraftwellTest, ReadingValuesTxtLineRules) {
  // Must exist before LoadValues runs, because each unknown name raises a prompt. The answers are
  // queued, one for each prompt expected.
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);  // the unknown name with a blank
  prompts.Answer(kw::pbOK);  // the name nobody knows
  // Names match in any case (genwidth), but a blank before the "=" belongs to the name, so
  // "GenMargin " is unknown. The value starts after the first "=", which leaves "a=b<BR>c" whole.
  // A line without "=" and a new value for Unknown are passed over without a prompt.
  kw::test::WriteFile(ValuesFile, CrLf({"genwidth=80%", "GenMargin =9", "TexText=a=b<BR>c", "Unknown=Other",
                                        "no equals sign here", "Nobody=1", "AdrOrg=   "}));
  LoadValues();
  ASSERT_EQ(prompts.Asked().size(), 2u);
  EXPECT_EQ(prompts.Asked()[0].text, "DraftwellUt: Unknown Name=GenMargin ");
  EXPECT_EQ(prompts.Asked()[1].text, "DraftwellUt: Unknown Name=Nobody");
  EXPECT_EQ(GetValue(viGenWidth), "80%");
  // Still the default, since the line with 9 was refused for its name.
  EXPECT_EQ(GetValue(viGenMargin), "5");
  EXPECT_EQ(GetValue(viTexText), "a=b<BR>c");
  EXPECT_EQ(GetValue(viUnknown), "Unknown");
  // Blanks count as set for the section boxes but put in nothing.
  EXPECT_TRUE(HasValue(viAdrOrg));
  EXPECT_EQ(ValueOfName("AdrOrg"), "");

  SaveValues();  // 52 lines, unknown ones dropped, Unknown=Unknown first
  const std::string saved = kw::test::ReadFile(ValuesFile);
  // 17 is the 15 characters of "Unknown=Unknown" plus CR LF.
  EXPECT_EQ(saved.substr(0, 17), "Unknown=Unknown\r\n");
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 52);
  EXPECT_EQ(saved.find("Nobody"), std::string::npos);
}

TEST_F(DraftwellTest, ValuesTxtWrittenReadsBackByteForByte) {
  // The three values hold what could break a one-line format: bytes outside ASCII, and line breaks
  // in both coded forms, <BR> and %0D%0A. Neither code is turned into a real line break in the
  // file.
  SetValue(viTexText, "Dear members,<BR>the course opens at 7 \xC3\xA0 sharp.");
  SetValue(viOptMessage, "Please remove me.%0D%0AThanks");
  SetValue(viAdrStreet, "1 Fairway Drive<BR>Suite 2");
  SaveValues();
  const std::string first = kw::test::ReadFile(ValuesFile);
  // Without this reset the second save could be written from memory and would prove nothing about
  // reading.
  ResetValues();
  LoadValues();
  EXPECT_EQ(GetValue(viAdrStreet), "1 Fairway Drive<BR>Suite 2");
  SaveValues();
  EXPECT_EQ(kw::test::ReadFile(ValuesFile), first);
  // The search text starts with CR LF, so it matches only if the name stands at the start of its
  // line.
  EXPECT_NE(first.find("\r\nTexText=Dear members,<BR>the course opens at 7 \xC3\xA0 sharp.\r\n"), std::string::npos);
}

TEST_F(DraftwellTest, SeedingCopiesTheInstalledDefaultsOnce) {
  const std::string images = ImagesDir();
  // Seeding acts only on a first start, and other tests may have created the folder already, so it
  // is removed first.
  fs::remove_all(DraftwellDir());
  SeedUserFolder();
  ASSERT_TRUE(fs::exists(images + "/Values.TXT"));
  EXPECT_TRUE(fs::exists(images + "/Banner.jpg"));
  EXPECT_EQ(kw::test::ReadFile(images + "/Values.TXT"),
            kw::test::ReadFile(kw::test::SourceDir() + "/share/kws/Draftwell/Images/Values.TXT"));
  // Text that differs from the installed file, so a second copy over it would show.
  kw::test::WriteFile(images + "/Values.TXT", "Unknown=Unknown\r\n");
  SeedUserFolder();  // not the first start: the user's file stays
  EXPECT_EQ(kw::test::ReadFile(images + "/Values.TXT"), "Unknown=Unknown\r\n");
  // "Images..." values resolve in the user's folder, relative ones against the start folder.
  EXPECT_EQ(ExpandPicturePath("Images\\Banner.jpg"), images + "/Banner.jpg");
  // A relative path that does not begin with Images goes to the start folder, and an absolute one
  // comes back unchanged.
  EXPECT_EQ(ExpandPicturePath("pics/a.gif"), dir + "/pics/a.gif");
  EXPECT_EQ(ExpandPicturePath("/x/y.jpg"), "/x/y.jpg");
}

// ----- template tree -------------------------------------------------------------------------

TEST_F(DraftwellTest, BuiltInTreeAndMasterTxtRoundTrip) {
  const TTemplateTree t = BuiltInTree();
  EXPECT_EQ(CountNodes(t), 60u);
  EXPECT_EQ(t.size(), 15u);
  int sections = 0;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test, and
  // its true or false is added as 1 or 0.
  for (const auto& n : t) sections += n.Text.rfind("<!--<", 0) == 0;
  for (const auto& n : t)
    for (const auto& c : n.Children) sections += c.Text.rfind("<!--<", 0) == 0;
  // Counts headings on the top level and one level below it. A section moved deeper into the tree
  // would drop out of this count.
  EXPECT_EQ(sections, 11);
  const std::string text = FormatMasterText(t);
  EXPECT_EQ(text.substr(0, 16), "<HTML>\r\n<HEAD>\r\n");
  // Five tabs for a node five levels down: the indent is one tab for each level.
  EXPECT_NE(text.find("\r\n\t\t\t\t\twidth={BanWidth} height={BanHeight}\r\n"), std::string::npos);
  // Compares text with text, so a node that is lost, moved to another level or changed in either
  // direction shows up as a difference.
  EXPECT_EQ(FormatMasterText(ParseMasterText(text)), text);
}

TEST_F(DraftwellTest, MasterTxtLevels) {
  // Blanks count as levels; the first line is top-level whatever its indent.
  const TTemplateTree t = ParseMasterText("  <A>\r\n <B>\r\n\t\t<C>\r\n<D>\r\n");
  // The four lines stand on levels 0, 1, 2 and 0: the two blanks before <A> are ignored, the one
  // blank before <B> is one level, and <D> begins a second top-level node.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Text, "<A>");
  ASSERT_EQ(t[0].Children.size(), 1u);
  EXPECT_EQ(t[0].Children[0].Children[0].Text, "<C>");
  // Writing evens out the indent: the single blank before <B> comes back as a tab.
  EXPECT_EQ(FormatMasterText(t), "<A>\r\n\t<B>\r\n\t\t<C>\r\n<D>\r\n");
  try {
    // Goes from level 0 straight to level 2, which would leave <B> without a parent. The parser
    // throws and names the line rather than guessing one.
    ParseMasterText("<A>\r\n\t\t<B>\r\n");
    FAIL() << "two levels at once were accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 2 is indented more than one level"), std::string::npos) << e.what();
  }
}

// ----- the build -----------------------------------------------------------------------------

TEST_F(DraftwellTest, GeneralOnlyEqualsTheFixture) {
  const std::string expected = kw::test::ReadFile(kw::test::SourceDir() + "/prep/tests/data/general-only.htm");
  // The whole page is compared, so a change to the built-in tree or to a default that shows in it
  // means a new fixture. Modes 2 and 0 must agree here.
  EXPECT_EQ(Build(Only({})), expected);
  EXPECT_EQ(Build(Only({}), 0), expected);
}

TEST_F(DraftwellTest, SectionChecksFollowTheValues) {
  TSectionChecks c = SectionChecksFromValues();
  EXPECT_TRUE(c[secGeneral]);
  EXPECT_TRUE(c[secBanner]);   // the default banner picture
  EXPECT_FALSE(c[secBak]);     // white, no picture
  EXPECT_TRUE(c[secText]);
  EXPECT_FALSE(c[secAddress]);
  EXPECT_TRUE(c[secOptOut] == false);  // no opt-out address yet
  // The colour is compared without regard to case: WHITE still counts as no background.
  SetValue(viBakColor, "WHITE");
  SetValue(viTxtBakColor, "navy");
  SetValue(viAdrCity, "Springfield");
  SetValue(viAdrState, "IL");
  EXPECT_FALSE(SectionChecksFromValues()[secAddress]);  // city, state and zip all needed
  SetValue(viAdrZip, "62701");
  SetValue(viOptAddress, "optout@club.test");
  c = SectionChecksFromValues();
  EXPECT_FALSE(c[secBak]);
  EXPECT_TRUE(c[secTxtBak]);
  EXPECT_TRUE(c[secAddress]);
  EXPECT_TRUE(c[secOptOut]);
  // A white background with no picture gives a body tag without background attributes.
  EXPECT_NE(Build(c).find("<BODY\r\n link=blue>\r\n"), std::string::npos);
}

TEST_F(DraftwellTest, ValuesAreEscapedWhereTheyLand) {
  // Each value is escaped for its place: as HTML in text, as percent codes in the mailto link, and
  // as an attribute in the web link.
  SetValue(viAdrOrg, "Smith & <Sons> \"Golf\"");
  SetValue(viAdrStreet, "1 Main St<br>Suite <2>");
  // State and zip are left empty. The address is still built because its check is given directly
  // here and not worked out from the values.
  SetValue(viAdrCity, "A");
  SetValue(viTexText, "<b>Welcome</b> to {AdrOrg}");
  SetValue(viOptAddress, "optout@club.test");
  SetValue(viOptSubject, "remove me & co");
  // The first "%" begins no line break code and becomes %25, while the %0D%0A after it is kept, so
  // "100%%0D%0A" ends as "100%25%0D%0A".
  SetValue(viOptMessage, "Line one 100%%0D%0ALine two?");
  SetValue(viWebUrl, "https://club.test/a?b=1&c=\"2\"");
  const std::string html = Build(Only({secText, secAddress, secOptOut, secWebsite}));
  EXPECT_NE(html.find("color=black> Smith &amp; &lt;Sons&gt; &quot;Golf&quot; <BR>"), std::string::npos) << html;
  EXPECT_NE(html.find("<b>Welcome</b> to Smith &amp; &lt;Sons&gt;"), std::string::npos);
  EXPECT_NE(html.find("<BR>1 Main St<BR>Suite &lt;2&gt;"), std::string::npos);
  EXPECT_NE(html.find("mailto:optout@club.test?Subject=remove%20me%20%26%20co&body=Line%20one%20100%25%0D%0ALine%20two%3F\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("href=\"https://club.test/a?b=1&amp;c=&quot;2&quot;\""), std::string::npos);
}

// A name already being expanded is left as text when it turns up inside its own value. In the
// second case TexText brings in AdrOrg, whose value names TexText again, so that inner name stays.
// Repeats side by side are no loop: {AdrOrg}{AdrOrg} gives "OO".
TEST_F(DraftwellTest, ExpansionAlwaysEnds) {
  struct Case {
    const char* texText;
    const char* adrOrg;
    const char* expected;
  } cases[] = {
      {"A {TexText} B", "", "A {TexText} B"},  // names itself: put in once
      {"x {AdrOrg} y", "<{TexText}>", "x &lt;{TexText}&gt; y"},  // through another value
      {"open { brace", "", "open { brace"},              // "{" without "}" is text
      {"a {b {AdrOrg}} c", "Org", "a {b Org} c"},        // the first "{" has no "}" of its own
      {"{AdrOrg}{AdrOrg}", "O", "OO"},
      {"trailing {", "", "trailing {"},
  };
  for (const Case& c : cases) {
    ResetValues();
    SetValue(viTexText, c.texText);
    SetValue(viAdrOrg, c.adrOrg);
    THtmlBuild b(0);
    // A template of one node, so the result is the expansion alone with no page around it.
    std::vector<TTemplateNode> text{{"{TexText}", {}}};
    EXPECT_EQ(b.BuildNode(text), c.expected) << c.texText;
  }
  // An unknown name disappears without a message of its own; the build names it once.
  kw::test::ScriptedPrompts prompts;
  SetValue(viTexText, "Hello {Nobody}!");
  THtmlBuild b(0);
  EXPECT_EQ(b.BuildNode({{"{TexText}", {}}}), "Hello !");
  EXPECT_TRUE(prompts.Asked().empty());
}

// Values inside values: a chain that doubles at each step, and one deeper than the bound, end
// at once with the section left out and one problem said.
TEST_F(DraftwellTest, NestedValuesAreBounded) {
  // 26 different names, so no value ever names itself and the check for loops cannot stop the
  // chain. Only a bound on depth or size can.
  const int chain[] = {viTexText, viAdrOrg, viAdrStreet, viAdrCity, viAdrState, viAdrZip, viAdrPhone, viTeeText,
                       viWebText, viOptText, viTeeUrl, viWebUrl, viOptAddress, viOptSubject, viOptMessage,
                       viBanAlign, viTeeFont, viAdrFont, viWebFont, viOptFont, viTexFont, viTeeAlign,
                       viAdrAlign, viWebAlign, viOptAlign, viTexAlign};
  // Stops one short of the end, because the last name holds the leaf. Each of the 25 others holds
  // the next name twice, so full expansion would give 2 to the power 25, over 33 million, leaves.
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    const std::string next = std::string("{") + ValueName(chain[i + 1]) + "}";
    SetValue(chain[i], "x" + next + next);
  }
  SetValue(chain[std::size(chain) - 1], "leaf");
  THtmlBuild b(0);
  const std::string html = b.Build(BuiltInTree(), Only({secText}));
  // No part of the expansion may remain: the section goes as a whole.
  EXPECT_EQ(html.find("leaf"), std::string::npos);
  EXPECT_NE(html.find("<TABLE cellSpacing=0"), std::string::npos);  // the rest is built
  ASSERT_EQ(b.Problems().size(), 1u);
  EXPECT_NE(b.Problems()[0].find("Line 34 of the template: the values put inside one another"), std::string::npos)
      << b.Problems()[0];
}

// The message text may hold HTML; a "<" or "&" that begins none is text.
TEST(DraftwellText, TextAsHtmlKeepsMarkupAndEscapesTheRest) {
  // Known tags in any case, comments and well-formed character references pass through. Otherwise
  // only the "<" or "&" itself is replaced; ">" and quotes stay, unlike in AdrOrg, where they are
  // escaped too. Names in braces are left for the later expansion.
  const std::pair<const char*, const char*> cases[] = {
      {"Prices: coffee < 2 \u20ac & tea \"free\" for <members only>.",
       "Prices: coffee &lt; 2 \u20ac &amp; tea \"free\" for &lt;members only>."},
      {"<b>bold</b> <I>it</I><br><BR/><p align=center>x</P>", "<b>bold</b> <I>it</I><br><BR/><p align=center>x</P>"},
      {"<!-- note --> a<b", "<!-- note --> a&lt;b"},
      {"&amp; &eacute; &#233; &#xE9; & &; &#; &#x; &1a;", "&amp; &eacute; &#233; &#xE9; &amp; &amp;; &amp;#; &amp;#x; &amp;1a;"},
      {"<bogus> </bogus> <3 <a href=\"x\">l</a> <", "&lt;bogus> &lt;/bogus> &lt;3 <a href=\"x\">l</a> &lt;"},
      {"{First} & {AdrOrg}", "{First} &amp; {AdrOrg}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TextAsHtml(in), out) << in;
}

TEST_F(DraftwellTest, NodeTextAndStripComments) {
  const std::vector<TTemplateNode> nodes{{" a ", {{"b", {{"c", {}}}}}}, {"d", {}}};
  // The text is gathered depth first, a node before its children, each trimmed and joined by one
  // blank.
  EXPECT_EQ(NodeText(nodes), "a b c d");
  // A comment may end in "--!>" as well as in "-->"; the template's own section marks can take the
  // first form.
  EXPECT_EQ(StripComments("x<!--<Banner>--!>y<!-- z -->w"), "xyw");
  // With no end to the comment the result is empty, and even the "x" before it is gone.
  // UnclosedComment finds where such a comment begins.
  EXPECT_EQ(StripComments("x<!-- no end"), "");
  EXPECT_EQ(UnclosedComment("a<!-- b --> c <!-- d --!> e"), std::string::npos);
  // Position 14 is the second "<!--": one character, a comment of ten, then three more characters
  // come before it.
  EXPECT_EQ(UnclosedComment("a<!-- b --> c <!-- d"), 14u);
}

TEST_F(DraftwellTest, MissingPictureDropsTheSection) {
  // A bare name, so it is looked for in the start folder, and the problem text below shows that
  // full path.
  SetValue(viBanFile, "nothere.jpg");
  THtmlBuild b(2);
  const std::string html = b.Build(BuiltInTree(), Only({secBanner}));
  ASSERT_EQ(b.Problems().size(), 1u);
  EXPECT_EQ(b.Problems()[0], "Line 11 of the template: the picture file \"" + dir +
                                 "/nothere.jpg\" (BanFile) cannot be found, so the section was left out. Choose the "
                                 "picture again in its section.");
  EXPECT_EQ(html.find("<IMG"), std::string::npos);
  EXPECT_NE(html.find("<TABLE cellSpacing=0"), std::string::npos);  // the rest is built
}

// Every section on its own, and all of them, pass tidy without errors.
TEST_F(DraftwellTest, EverySectionPassesTidy) {
  ASSERT_TRUE(kw::test::HaveProgram("tidy")) << "Debian package tidy is needed";
  // Absolute paths into the source tree, so the pictures are found without seeding the user's
  // folder.
  const std::string banner = kw::test::SourceDir() + "/share/kws/Draftwell/Images/Banner.jpg";
  const std::string paper = kw::test::SourceDir() + "/share/kws/Draftwell/Images/Paper.jpg";
  SetValue(viBanFile, banner);
  SetValue(viBakFile, paper);
  SetValue(viBakColor, "silver");
  SetValue(viTxtBakFile, paper);
  SetValue(viTxtBakColor, "yellow");
  SetValue(viTexText, "Dear members,<BR><b>the greens</b> are open & dry.");
  SetValue(viTeeUrl, "https://tee.club.test/");
  SetValue(viAdrOrg, "Golf & Country <Club>");
  SetValue(viAdrStreet, "1 Fairway<BR>Suite 2");
  SetValue(viAdrCity, "Springfield");
  SetValue(viAdrState, "IL");
  SetValue(viAdrZip, "62701");
  SetValue(viAdrPhone, "217/555-0100");
  SetValue(viWebUrl, "https://www.club.test/?a=1&b=2");
  SetValue(viOptAddress, "optout@club.test");
  std::vector<std::pair<std::string, TSectionChecks>> builds;
  // One page for each section alone, so that markup left open by one section cannot be hidden by
  // another that closes it.
  for (int s = 0; s < SectionCount; ++s) {
    TSectionChecks c;
    c.Checked[s] = true;
    builds.emplace_back("section" + std::to_string(s), c);
  }
  TSectionChecks all;
  for (bool& b : all.Checked) b = true;
  builds.emplace_back("all", all);
  for (const auto& [name, checks] : builds) {
    // Mode 1 is left out because it needs a message to attach to.
    for (int mode : {0, 2}) {
      const std::string file = dir + "/" + name + "-" + std::to_string(mode) + ".htm";
      kw::test::WriteFile(file, Build(checks, mode));
      const auto r = kw::test::Run({"tidy", "-q", "-errors", file});
      // tidy exits with 0 for no complaint, 1 for warnings and 2 for errors, so warnings are let
      // through.
      EXPECT_LT(r.exitCode, 2) << name << " mode " << mode << ":\n" << r.err << r.out;
    }
  }
}

// Mode 1 attaches each picture file once to a real mail-store message, with a unique content id
// and its real type, and strips the template's comments.
TEST_F(DraftwellTest, OutlookModeEmbedsPictures) {
  using namespace kw::mapi;
  SessionOptions o = DefaultSessionOptions();
  // The mail store is kept in the test's folder, so the Drafts folder used here is not shared with
  // another test.
  o.mailRoot = dir + "/Mail";
  auto session = MapiSession::Create(o);
  session->Logon();
  auto drafts = session->OpenDefaultMsgStore(1)->OpenFolderByType(FOLDER_DRAFTS, 1);
  auto message = drafts->CreateMessage("IPM.Note");

  kw::MakeDirs(ImagesDir());
  const std::string banner = ImagesDir() + "/Banner.jpg";
  // Copied to the user's picture folder because values that begin with Images are looked up there.
  kw::WriteFileAtomic(banner, kw::ReadWholeFile(kw::test::SourceDir() + "/share/kws/Draftwell/Images/Banner.jpg"));
  kw::MakeDirs(dir + "/other");
  const std::string gifAsJpg = dir + "/other/Banner.jpg";  // same name, other folder, really a GIF
  // The length is given because the data holds zero bytes, at which a plain C string would end.
  // The GIF mark at its start contradicts the .jpg name, so the type has to come from the content.
  kw::test::WriteFile(gifAsJpg, std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 13));
  SetValue(viBanFile, "Images/Banner.jpg");
  SetValue(viBakFile, "Images\\Banner.jpg");  // the same file again
  SetValue(viTxtBakFile, gifAsJpg);
  // Checks taken from the values, so the three pictures just set switch on the banner and both
  // backgrounds.
  TSectionChecks c = SectionChecksFromValues();
  THtmlBuild b(1, message);
  const std::string html = b.Build(BuiltInTree(), c);
  EXPECT_EQ(html.find("<!--"), std::string::npos);
  EXPECT_NE(html.find("<IMG src=\"cid:Banner.jpg@draftwell\""), std::string::npos) << html;
  EXPECT_NE(html.find("background=\"cid:Banner.jpg@draftwell\""), std::string::npos);
  // The content id is the file name with "@draftwell". The second file has the same name, so it
  // gets "-2"; otherwise both references would point to one picture.
  EXPECT_NE(html.find("background=\"cid:Banner.jpg-2@draftwell\""), std::string::npos);
  MapiTable t = message->AttachmentTable();
  // Three values but two rows: the slash and backslash spellings lead to the same file, which is
  // attached once.
  ASSERT_EQ(t.RowCount(), 2u);
  std::set<std::string> types, ids;
  // First() gives false on an empty table, so the loop needs no check of its own.
  for (bool ok = t.First(); ok; ok = t.Next()) {
    types.insert(t.FieldByTag(PR_ATTACH_MIME_TAG).AsString());
    ids.insert(t.FieldByTag(PR_ATTACH_CONTENT_ID).AsString());
  }
  EXPECT_EQ(types, (std::set<std::string>{"image/jpeg", "image/gif"}));
  EXPECT_EQ(ids, (std::set<std::string>{"Banner.jpg@draftwell", "Banner.jpg-2@draftwell"}));
  // Modes 0 and 2 keep the full local path.
  EXPECT_NE(Build(c, 2).find("<IMG src=\"" + banner + "\""), std::string::npos);
}

// ----- the editor's text forms ---------------------------------------------------------------

TEST(DraftwellForms, Conversions) {
  // An unusable percentage falls back to 100 percent, as an empty value does, while an unusable
  // plain number falls back to the pixel default passed in.
  struct W {
    const char* value;
    int pixelDefault, number;
    bool percent;
  } widths[] = {{"", 754, 100, true},  {"80%", 754, 80, true},  {"x%", 754, 100, true},
                {"640", 754, 640, false}, {"wide", 754, 754, false}, {"wide", 600, 600, false}};
  for (const W& w : widths) {
    const TWidthValue v = WidthFromValue(w.value, w.pixelDefault);
    EXPECT_EQ(v.Number, w.number) << w.value;
    EXPECT_EQ(v.Percent, w.percent) << w.value;
  }
  // Both directions round to the nearest: 80% of 754 is 603.2, giving 603, and 603 of 754 is
  // 79.97%, giving 80. Cutting off the fraction would turn 80% into 79% on the way back.
  EXPECT_EQ(PercentToPixels(80, 754), 603);
  EXPECT_EQ(PixelsToPercent(603, 754), 80);
  EXPECT_EQ(PercentToPixels(50, 0), 50);  // no picture: unchanged
  EXPECT_EQ(WidthToValue(603, false), "603");
  EXPECT_EQ(WidthToValue(80, true), "80%");
  const std::pair<const char*, const char*> urls[] = {{"tee.club.test", "http://tee.club.test"},
                                                      {"http://a.test", "http://a.test"},
                                                      {"HTTPS://b.test/x", "HTTPS://b.test/x"},
                                                      {"http:\\\\c.test", "http://c.test"},
                                                      {"httpd.test", "http://httpd.test"},
                                                      {"", ""}};
  for (const auto& [in, out] : urls) EXPECT_EQ(UrlToValue(in), out) << in;
  // A hyphen with nothing after it is dropped along with the blanks, while a full nine-digit code
  // keeps its own.
  EXPECT_EQ(ZipToValue(" 62701- "), "62701");
  EXPECT_EQ(ZipToValue("62701-1234"), "62701-1234");
  // Ten digits become 3/3-4 and seven become 3-4. Anything else, such as five digits, is left as
  // typed.
  EXPECT_EQ(PhoneToValue("2175550100"), "217/555-0100");
  EXPECT_EQ(PhoneToValue("217/555-0100"), "217/555-0100");
  EXPECT_EQ(PhoneToValue("5550100"), "555-0100");
  EXPECT_EQ(PhoneToValue("12345"), "12345");
  // CR LF counts as one break, not two.
  EXPECT_EQ(LinesToBr("a\r\nb\nc"), "a<BR>b<BR>c");
  EXPECT_EQ(BrToLines("a<br>b<BR>c"), "a\nb\nc");
  EXPECT_EQ(LinesToCrLfCode("a\nb"), "a%0D%0Ab");
  EXPECT_EQ(CrLfCodeToLines("a%0d%0Ab"), "a\nb");
  std::string s1, s2;
  // Splits at the first <BR> only, so further breaks stay in the second part and JoinStreet can
  // put the value together again without losing a line.
  SplitStreet("1 Main<br>Suite 2<BR>x", s1, s2);
  EXPECT_EQ(s1, "1 Main");
  EXPECT_EQ(s2, "Suite 2<BR>x");
  EXPECT_EQ(JoinStreet("1 Main", ""), "1 Main");
  EXPECT_EQ(JoinStreet("1 Main", "Suite 2"), "1 Main<BR>Suite 2");
  EXPECT_EQ(SizeIndexOf("5"), 5);
  // Text that is no number and a number outside the list, such as 9, both give index 0.
  EXPECT_EQ(SizeIndexOf("big"), 0);
  EXPECT_EQ(SizeIndexOf("9"), 0);
}

}  // namespace
