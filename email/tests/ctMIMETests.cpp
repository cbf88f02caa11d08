// MIME entities, encoders and the message builder, checked against Python's email, quopri and
// base64 packages and against munpack.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include "KwTestEnv.h"
#include "HtmlToText.h"
#include "MimeCodecs.h"
#include "MimeTypes.h"
#include "ctMIME.h"

using namespace ctMIME;
namespace fs = std::filesystem;

namespace {

// Turns each byte into two lower-case hex digits, high half first, so 0xE9 becomes "e9". The loop
// variable is unsigned char because a signed char above 0x7F would give a negative index into d.
// The digits have to stay lower case: the memo test looks for this text inside output that
// Python's bytes.hex() wrote.
std::string Hex(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// Reverses Hex by reading two digits at a time. Empty input gives an empty string, a lone last
// digit is dropped by the i + 1 test, and a pair such as "zz" makes std::stoi throw.
std::string Unhex(std::string_view s) {
  std::string r;
  for (size_t i = 0; i + 1 < s.size(); i += 2) r += char(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
  return r;
}

// Splits at '\n' and leaves a '\r' on the end of its line, so "a\r\nb" gives "a\r" and "b". Length
// checks further down count that extra character. A final line break adds no empty line, and empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Runs a Python script that reads hex lines from stdin and prints one hex line per input line.
std::vector<std::string> PythonMap(const std::string& script, const std::vector<std::string>& inputs) {
  std::string in;
  // Hex keeps line breaks and NUL bytes inside an input from disturbing the line protocol. An
  // empty input becomes a blank line, which Python reads and answers like the others, so inputs
  // and outputs stay paired by index.
  for (const auto& s : inputs) in += Hex(s) + "\n";
  auto r = kw::test::Run({kw::test::Python(), "-c", script}, in);
  // A failed script is reported but does not stop the function, so the result may be shorter than
  // the input. Callers therefore compare whole vectors or assert the size before they index.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  for (const auto& l : Lines(r.out)) out.push_back(Unhex(l));
  return out;
}

// The text ends inside the body of the for loop. What a test appends must be indented by four
// spaces, take its input from data and call emit once per line, or the outputs no longer match the
// inputs.
const std::string kMapPrelude =
    "import sys, binascii, base64, quopri, email.header\n"
    "def emit(b): sys.stdout.write(binascii.hexlify(b).decode() + '\\n')\n"
    "for line in sys.stdin:\n"
    "    data = binascii.unhexlify(line.strip())\n";

// Data that starts like a JPEG file and holds every byte value.
std::string FakeJpeg(size_t size, unsigned seed) {
  // The fixed seed gives the same bytes on each run, and different seeds give different pictures.
  std::mt19937 gen(seed);
  std::string s = "\xFF\xD8\xFF\xE0";
  while (s.size() + 2 < size) s += char(gen() & 0xFF);
  // The loop stops two bytes short to leave room for this end marker. A size of 100 gives 4 + 94 +
  // 2 bytes; a size below 6 still gives 6.
  s += "\xFF\xD9";
  return s;
}

std::vector<std::string> EncoderInputs() {
  // The inputs sit on the encoders' edges: 57 and 58 bytes lie on both sides of a full base64
  // line, blanks stand before line ends, and a literal "=3D" must not be taken for an escape. The
  // string with the NUL is built with its length, 5, because the plain constructor would stop at
  // the first byte.
  std::vector<std::string> v = {"", "a", "ab", "abc", std::string(57, 'x'), std::string(58, 'y'),
                                std::string(200, 'L'), "trailing blanks   \r\nnext\t\r\nend  ",
                                "=3D and = and =\r\n", "caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC",
                                std::string("\0\x01\x7F\x80\xFF", 5), ".\r\n.dot\r\n"};
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Doubling the table also puts byte 255 directly before byte 0, and brings in CR and LF that do
  // not form a pair.
  v.push_back(all + all);
  std::string lines;
  // Line lengths run from 70 to 89, across the 72 characters at which the quoted-printable encoder
  // breaks. Two lines in three also end in a blank, which has to be escaped before the line break.
  for (int i = 0; i < 20; ++i) lines += std::string(70 + i, char('a' + i)) + (i % 3 ? " \r\n" : "\r\n");
  v.push_back(lines);
  return v;
}

// A real JPEG file made by cjpeg (Debian libjpeg-turbo-progs) from a generated picture.
std::string RealJpeg(int width, int height, unsigned seed) {
  // Builds a binary PPM with three bytes per pixel: red grows with x, green grows with y, and blue
  // is noise from the seed. The picture goes to cjpeg through stdin and the JPEG comes back on
  // stdout, so the caller checks first that the program is installed.
  std::mt19937 gen(seed);
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      ppm += char((x * 255) / width);
      ppm += char((y * 255) / height);
      ppm += char(gen() & 0xFF);
    }
  auto r = kw::test::Run({"cjpeg", "-quality", "90"}, ppm);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 3), "\xFF\xD8\xFF");
  return r.out;
}

}  // namespace

TEST(MimeHeaderRules, ValuesAndParameters) {
  // A semicolon inside quotes belongs to the value, and the quotes are removed on reading. Without
  // quotes the value ends at the semicolon, as in the next check.
  EXPECT_EQ(GetHeaderValue("Subject: \"Hello; world\""), "Hello; world");
  EXPECT_EQ(GetHeaderValue("Content-Type: text/plain; charset=\"iso-8859-1\""), "text/plain");
  EXPECT_EQ(GetHeaderValue("no colon here"), "");
  EXPECT_EQ(GetHeaderParam("Content-Type: multipart/related; boundary=\"ab;cd\"", "BOUNDARY"), "ab;cd");
  // An unquoted parameter value ends at a second '=', so "a=b" reads as "a".
  EXPECT_EQ(GetHeaderParam("Content-Type: text/plain; name=a=b", "name"), "a");
  // Parameter names match without regard to case or to blanks around them.
  EXPECT_EQ(GetHeaderParam("Content-Type: text/plain; x=1; charset=utf-8", " Charset "), "utf-8");
  EXPECT_EQ(GetHeaderParam("Content-Type: text/plain", "charset"), "");
  EXPECT_EQ(GetHeaderParam("charset=utf-8", "charset"), "");

  // The value is inserted exactly as given, so the caller supplies the quotes. A missing parameter
  // is appended; the second call finds it present and replaces it where it stands.
  std::string line = ReplaceHeaderParam("Content-Type: text/plain", "charset", "\"iso-8859-1\"");
  EXPECT_EQ(line, "Content-Type: text/plain; charset=\"iso-8859-1\"");
  line = ReplaceHeaderParam(line, "charset", "\"utf-8\"");
  EXPECT_EQ(line, "Content-Type: text/plain; charset=\"utf-8\"");
  EXPECT_EQ(ReplaceHeaderValue(line, "text/html"), "Content-Type: text/html; charset=\"utf-8\"");
  EXPECT_EQ(ReplaceHeaderValue("nothing", "x"), "nothing");
  // A parameter on a line without a value, then the value filled in before it.
  line = ReplaceHeaderParam("Content-Disposition: ", "filename", "\"a.jpg\"");
  EXPECT_EQ(line, "Content-Disposition:; filename=\"a.jpg\"");
  EXPECT_EQ(ReplaceHeaderValue(line, "inline"), "Content-Disposition: inline; filename=\"a.jpg\"");

  // The blank in " 9" gives way to the pad character although the text is already two wide. Text
  // that is too long loses characters on the left, so "123" becomes "23".
  EXPECT_EQ(PadLeft(" 9", 2, '0'), "09");
  EXPECT_EQ(PadLeft("123", 2, '0'), "23");
  std::vector<std::string> list = {"X-A: 1", "content-type: a", "Content-Type: b"};
  // The list holds two lines of the same name in different case. A last argument of 0 yields the
  // first, at index 1, and an argument of 1 yields the second, at index 2. A null list gives -1.
  EXPECT_EQ(FindHeaderLine(&list, "CONTENT-TYPE:", 0), 1);
  EXPECT_EQ(FindHeaderLine(&list, "Content-Type:", 1), 2);
  EXPECT_EQ(FindHeaderLine(nullptr, "X", 0), -1);

  std::string text = "one\r\ntwo", got;
  long pos = 0;
  // The line is returned with its CRLF still attached, and pos carries the reading position from
  // call to call. After the last piece, which needs no line end, pos is -1, and that is how a
  // reading loop knows to stop.
  ReadCrlfLine(text, got, pos);
  EXPECT_EQ(got, "one\r\n");
  ReadCrlfLine(text, got, pos);
  EXPECT_EQ(got, "two");
  EXPECT_EQ(pos, -1);

  // The pattern demands all eight digits, so a number printed without its leading zeros would
  // fail. Repeating the draw gives such a number a chance to turn up.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(NewBoundary(), std::regex("boundary[0-9A-F]{8}")));
}

// Setting an existing header changes its value in place: the position, the first spelling of the
// name and the charset parameter all survive the switch to text/html. An empty value deletes the
// header, and for an absent header it adds nothing. Single quotes are stored as given and taken
// off when the value is read.
TEST(MimeHeaderRules, PartHeadersKeepOrderAndDelete) {
  TEmailServerPart2 p;
  p.SetHeader("Content-Type", "text/plain");
  p.SetHeaderParam("Content-Type", "charset", "\"utf-8\"");
  p.SetHeader("Subject", "'quoted'");
  p.SetHeader("content-type", "text/html");
  EXPECT_EQ(p.Headers, (std::vector<std::string>{"Content-Type: text/html; charset=\"utf-8\"", "Subject: 'quoted'"}));
  EXPECT_EQ(p.GetHeader("Subject"), "quoted");
  EXPECT_EQ(p.GetHeaderParam("CONTENT-TYPE", "Charset"), "utf-8");
  p.SetHeader("Subject", "");
  p.SetHeader("Absent", "");
  EXPECT_EQ(p.Headers.size(), 1u);
}

TEST(MimeEncoders, QuotedPrintableRules) {
  // 200 characters split into 72 + 72 + 56. Each full piece ends in the soft break "=\r\n", of
  // which Lines leaves "=\r".
  std::string enc = EncodeQuotedPrintable(std::string(200, 'a'), false);
  auto pieces = Lines(enc);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], std::string(72, 'a') + "=\r");
  EXPECT_EQ(pieces[1], std::string(72, 'a') + "=\r");
  EXPECT_EQ(pieces[2], std::string(56, 'a'));
  EXPECT_EQ(EncodeQuotedPrintable("\xE9=", false), "=E9=3D");
  // A blank or tab at the end of a line or of the text is escaped, because mail transport may
  // strip trailing white space. The blank between a and b is followed by text and stays as it is.
  EXPECT_EQ(EncodeQuotedPrintable("a b \r\nc\t", false), "a b=20\r\nc=09");
  // With true the encoder follows the stricter rules for header words, where blank, '?', '_' and
  // the quote are escaped too. '?' delimits the fields of an encoded word, and a bare '_' would be
  // read there as a blank.
  EXPECT_EQ(EncodeQuotedPrintable("a b?_\"", true), "a=20b=3F=5F=22");
  // Only upper-case hex digits count as an escape for the decoder; "=e9" and "=3d" pass through
  // unchanged, as does the malformed "=x" below.
  EXPECT_EQ(DecodeQuotedPrintable("=e9=E9=3d"), "=e9\xE9=3d");
  // A soft break vanishes whether it ends in CRLF, in a bare LF or at the end of the text.
  EXPECT_EQ(DecodeQuotedPrintable("soft=\r\nbreak=\nend="), "softbreakend");
  EXPECT_EQ(DecodeQuotedPrintable("a=x"), "a=x");
  for (const std::string& s : EncoderInputs()) {
    EXPECT_EQ(DecodeQuotedPrintable(EncodeQuotedPrintable(s, false)), s);
    // The limit is the 76 characters the standard allows for a line, plus the '\r' that Lines
    // keeps.
    for (const auto& l : Lines(EncodeQuotedPrintable(s, false))) EXPECT_LE(l.size(), 77u);
  }
}

TEST(MimeEncoders, Base64AndUuencodeRules) {
  // One, two and three bytes give the three paddings "==", "=" and none. 57 bytes are 19 groups of
  // three and fill one line of 76 characters; the 58th byte opens a second line.
  struct Case {
    size_t n;
    std::string expectTail;
    size_t lines;
  } cases[] = {{0, "", 0}, {1, "==\r\n", 1}, {2, "=\r\n", 1}, {3, "\r\n", 1}, {57, "\r\n", 1}, {58, "==\r\n", 2}};
  for (const auto& c : cases) {
    // The target starts with junk to show that the encoder replaces its content instead of
    // appending. With n = 0 it must come back empty.
    std::string src(c.n, 'q'), dst = "junk";
    Base64EncodeStream(dst, src);
    EXPECT_EQ(Lines(dst).size(), c.lines) << c.n;
    if (c.n == 0) {
      EXPECT_TRUE(dst.empty());
    } else {
      EXPECT_EQ(dst.substr(dst.size() - c.expectTail.size()), c.expectTail) << c.n;
    }
    if (c.n == 57 || c.n == 58) {
      // 57 bytes take 76 characters plus CRLF, 78 in total. One more byte adds a four-character
      // group and its CRLF, which are the 6.
      EXPECT_EQ(dst.size(), c.n == 57 ? 78u : 78u + 6u);
    }
    std::string back;
    // Lines can be decoded one at a time because a full line holds whole groups of four.
    // Base64DecodeText appends to back and skips the '\r' left on each line.
    for (const auto& l : Lines(dst)) Base64DecodeText(l, back);
    EXPECT_EQ(back, src);
  }
  std::string out;
  // The return value counts the bytes added by this call, while out keeps growing: "A", then "AB",
  // then "ABC" make "AABABC". White space inside the text is skipped.
  EXPECT_EQ(Base64DecodeText("QQ==", out), 1u);
  EXPECT_EQ(Base64DecodeText("QUI=", out), 2u);
  EXPECT_EQ(Base64DecodeText("Q U\tJD\r\n", out), 3u);
  EXPECT_EQ(out, "AABABC");

  out.clear();
  // '#' is 35 - 32 = 3, the number of bytes in the line. The characters 0V%T are the six-bit
  // values 16, 54, 5 and 52, which join into 67, 97 and 116.
  EXPECT_EQ(UUDecodeLine("#0V%T\r\n", out), 3u);  // "Cat"; the line end is not data
  EXPECT_EQ(out, "Cat");
  EXPECT_EQ(UUDecodeLine("", out), 0u);
  EXPECT_THROW(UUDecodeLine("#0V%\x7F", out), std::runtime_error);
  try {
    UUDecodeChar('~');
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "UUCODE message format error");
  }
}

// Each codec is tested in both directions, since an encoder and a decoder that share a mistake
// would still agree with each other. Python decodes what ours wrote, and ours decodes what Python
// wrote in its own line layout.
TEST(MimeEncoders, RoundTripThroughPythonPeers) {
  const auto inputs = EncoderInputs();
  std::vector<std::string> ours;
  for (const auto& s : inputs) ours.push_back(EncodeQuotedPrintable(s, false));
  EXPECT_EQ(PythonMap(kMapPrelude + "    emit(quopri.decodestring(data))\n", ours), inputs);
  auto theirs = PythonMap(kMapPrelude + "    emit(quopri.encodestring(data))\n", inputs);
  ASSERT_EQ(theirs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(DecodeQuotedPrintable(theirs[i]), inputs[i]) << i;

  ours.clear();
  for (const auto& s : inputs) {
    std::string b;
    Base64EncodeStream(b, s);
    ours.push_back(b);
  }
  // validate=True makes Python reject characters outside the base64 alphabet instead of skipping
  // them, so the CRLFs are taken out first and anything else foreign in our output fails the test.
  EXPECT_EQ(PythonMap(kMapPrelude + "    emit(base64.b64decode(data.replace(b'\\r\\n', b''), validate=True))\n", ours), inputs);
  theirs = PythonMap(kMapPrelude + "    emit(base64.encodebytes(data))\n", inputs);
  ASSERT_EQ(theirs.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string back;
    for (const auto& l : Lines(theirs[i])) Base64DecodeText(l, back);
    EXPECT_EQ(back, inputs[i]) << i;
  }

  // uuencoded lines written by Python, 45 bytes a line at most.
  std::vector<std::string> chunks;
  // b2a_uu refuses more than 45 bytes at a time, so longer inputs are cut up. The empty input
  // yields no chunk.
  for (const auto& s : inputs)
    for (size_t i = 0; i < s.size(); i += 45) chunks.push_back(s.substr(i, 45));
  theirs = PythonMap(kMapPrelude + "    emit(binascii.b2a_uu(data))\n", chunks);
  ASSERT_EQ(theirs.size(), chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string back;
    EXPECT_EQ(UUDecodeLine(theirs[i], back), chunks[i].size());
    EXPECT_EQ(back, chunks[i]);
  }
}

TEST(MimeEncoders, EncodedWordsDecodeInPython) {
  // The third name is too long for a single encoded word, and the last one is pure ASCII whose tab
  // still forces encoding.
  const std::vector<std::string> names = {
      "Ren\xC3\xA9 M\xC3\xBCller.jpg",                       // fits Latin-1
      "\xC5\x81\xC3\xB3" "d\xC5\xBA \xE2\x82\xAC report.pdf",  // needs UTF-8
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E" + std::string(40, 'x') + "\xE2\x80\x94 long name with a tail.png",
      "tab\there"};
  std::vector<std::string> words;
  for (const auto& n : names) {
    std::string w = EncodeHeaderWord(n, "iso-8859-1");
    EXPECT_EQ(w.rfind("=?", 0), 0u) << w;
    // A long name becomes several encoded words separated by blanks, and each word may have at
    // most 75 characters. Blanks of the name itself appear as =20, so splitting at blanks cuts
    // between words.
    for (const auto& piece : Lines(std::regex_replace(w, std::regex(" "), "\n"))) EXPECT_LE(piece.size(), 75u);
    // Without raw quotes, tabs or line breaks a word can stand inside a quoted parameter on one
    // header line.
    EXPECT_EQ(w.find_first_of("\r\n\"\t"), std::string::npos);
    words.push_back(w);
  }
  EXPECT_NE(words[0].find("=?iso-8859-1?Q?Ren=E9=20M=FCller.jpg?="), std::string::npos);
  EXPECT_EQ(words[1].rfind("=?utf-8?Q?", 0), 0u);
  EXPECT_EQ(EncodeHeaderWord("plain name.jpg", "iso-8859-1"), "plain name.jpg");
  // Python drops the blanks between neighbouring encoded words when it joins them, so the result
  // must equal the original UTF-8 name, with nothing added where a long name was split.
  auto decoded = PythonMap(kMapPrelude + "    emit(str(email.header.make_header(email.header.decode_header(data.decode()))).encode('utf-8'))\n", words);
  EXPECT_EQ(decoded, names);
}

TEST(MimeContentTypes, TableFromFileAndDataSignatures) {
  std::string dir = kw::test::MakeTempDir("types");
  // The table mixes tabs and blanks, has a comment after an entry and lists one type with no
  // extension. That type gives "" when asked for its extension, while image/jpeg gives the first
  // one listed, ".jpeg".
  kw::test::WriteFile(dir + "/mime.types", "# comment\nimage/jpeg\t\tjpeg jpg jpe\nimage/png png\ntext/plain txt # x\nvideo/JPEG\n");
  SetMimeTypesFile(dir + "/mime.types");
  EXPECT_EQ(ContentTypeOfExtension("C:/pics/Photo.JPG"), "image/jpeg");
  EXPECT_EQ(ContentTypeOfExtension("a.png"), "image/png");
  EXPECT_EQ(ContentTypeOfExtension("a.unknownext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeOfExtension("noext"), "application/octet-stream");
  EXPECT_EQ(ExtensionOfContentType("IMAGE/JPEG"), ".jpeg");
  EXPECT_EQ(ExtensionOfContentType("video/jpeg"), "");
  // Naming another file discards the table read before: with a file that does not exist, even jpg
  // falls back to application/octet-stream.
  SetMimeTypesFile(dir + "/missing");
  EXPECT_EQ(ContentTypeOfExtension("a.jpg"), "application/octet-stream");
  // The setting is not tied to an object and outlasts this test, so it is pointed at the system
  // table again. The builder tests rely on types such as application/pdf for a .pdf name.
  SetMimeTypesFile("/etc/mime.types");
  EXPECT_EQ(ContentTypeOfExtension("x.JPG"), "image/jpeg");

  EXPECT_EQ(ContentTypeOfData(FakeJpeg(100, 1)), "image/jpeg");
  EXPECT_EQ(ContentTypeOfData(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(ContentTypeOfData("GIF89a......"), "image/gif");
  // BMP files begin with "BM", but those two letters alone do not make a text a picture. An empty
  // result means that the data matched no signature.
  EXPECT_EQ(ContentTypeOfData("BM and then some text that is long enough"), "");
  EXPECT_EQ(ContentTypeOfData("hello"), "");
}

// Each case pins down a rule of the renderer. A link is followed by its address unless its text
// already shows it, table cells are joined by a blank and rows by a line break, and a picture is
// replaced by its alt text. Unknown entities and a '<' that opens no tag stay as they are, and pre
// keeps its blanks.
TEST(MimePlainText, HtmlRendering) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<html><head><title>T</title><style>p{color:red}</style></head><body><p>Hello&nbsp;<b>World</b></p><p>Second &amp; last</p></body></html>",
       "Hello World\n\nSecond & last"},
      {"Line one<br>Line two<BR/>\n  spaced    out  ", "Line one\nLine two\nspaced out"},
      {"<a href=\"http://club.test/x?a=1&amp;b=2\">our site</a> and <a href=\"mailto:sec@club.test\">sec@club.test</a>",
       "our site <http://club.test/x?a=1&b=2> and sec@club.test"},
      {"<ul><li>one</li><li>two</li></ul>after", "- one\n- two\n\nafter"},
      {"&eacute;t&#233; &#x20AC; &unknown; a < b", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC &unknown; a < b"},
      {"<!-- hidden --><script>var x='<p>';</script><table><tr><td>A</td><td>B</td></tr><tr><td>C</td></tr></table>",
       "A B\nC"},
      {"<pre>  keep\n    this</pre>", "  keep\n    this"},
      {"<img src=\"cid:a.JPG\" alt=\"Logo\"> text", "Logo text"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToPlainText(c.html), c.text) << c.html;
}

TEST(MimePlainText, ManyUnclosedHeadTagsAreRenderedInOneGo) {
  // 700 KB of "<head>" tags that are never closed (a hostile memo that took minutes when each
  // tag searched the rest of the text for its end); their text is shown.
  constexpr int kTags = 100000;
  std::string html;
  for (int i = 0; i < kTags; ++i) html += "<head>x";
  // An unclosed title hides the text after it, so "gone" must not appear in the result, whereas
  // the text after an unclosed head is kept.
  html += "<title>gone";
  EXPECT_EQ(HtmlToPlainText(html), std::string(kTags, 'x'));
}

namespace {

// Child content types of a part, for comparing trees.
std::vector<std::string> ChildTypes(const TEmailServerPart2* p) {
  std::vector<std::string> v;
  for (auto* c : p->Children) v.push_back(c->GetContentType());
  return v;
}

// Every delimiter line "--x" in the body names the boundary of some container.
void ExpectDelimitersMatch(const TEmailServerMime& m) {
  std::set<std::string> boundaries;
  // The lambda calls itself through the captured name, which needs a std::function: a variable
  // declared with auto could not be used in its own initializer.
  std::function<void(const TEmailServerPart2*)> walk = [&](const TEmailServerPart2* p) {
    if (!p->Children.empty()) boundaries.insert(p->GetBoundary());
    for (auto* c : p->Children) {
      // Each child holds a copy of its container's boundary. Adding a part can give the container
      // a new boundary, and a copy left behind would write delimiters that belong to no container.
      EXPECT_EQ(c->ParentBoundary, p->GetBoundary());
      walk(c);
    }
  };
  walk(&m);
  int delimiters = 0;
  for (auto line : Lines(m.EncodedStream)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("--boundary", 0) != 0) continue;
    std::string b = line.substr(2);
    // The closing delimiter of a container is "--x--". Cutting the last two hyphens leaves the
    // same name x that the opening delimiters carry.
    if (b.size() > 2 && b.substr(b.size() - 2) == "--") b.resize(b.size() - 2);
    EXPECT_TRUE(boundaries.count(b)) << line;
    ++delimiters;
  }
  // Without this check a body with no delimiter at all would pass, since the loop would have
  // nothing to compare.
  EXPECT_GT(delimiters, 0);
}

}  // namespace

TEST(MimeBuilder, TreeShapes) {
  const std::string jpg1 = FakeJpeg(3000, 1), jpg2 = FakeJpeg(5000, 2);
  {
    TEmailServerMime m;
    m.AddPart(jpg1, "one.JPG", "one.JPG", true, etBase64, "");
    EXPECT_EQ(m.GetContentType(), "multipart/related");
    const std::string first = m.GetBoundary();
    ASSERT_EQ(m.Children.size(), 1u);
    m.AddPart(jpg2, "two.JPG", "two.JPG", true, etBase64, "");
    // The second picture gives the container a new boundary, and the first child has to follow it,
    // as checked below.
    EXPECT_NE(m.GetBoundary(), first);
    ASSERT_EQ(m.Children.size(), 2u);
    EXPECT_EQ(m.Children[0]->ParentBoundary, m.GetBoundary());
    EXPECT_EQ(m.Children[0]->GetContentType(), "image/jpeg");
  }
  {
    TEmailServerMime m;
    m.SetTextPlain("only text\n");
    m.Encode();
    EXPECT_TRUE(m.Children.empty());
    EXPECT_EQ(m.EncodedStream, "only text\r\n");
    // With a single text the message itself is the text part and has no children. "only text" is 9
    // bytes and its '\n' goes out as CRLF, which makes 11.
    EXPECT_EQ(m.ContentLength, "11");
    EXPECT_EQ(m.GetContentType(), "text/plain");
    EXPECT_EQ(m.Headers, (std::vector<std::string>{"User-Agent: Quillmast via SMTP",
                                                   "Content-Transfer-Encoding: quoted-printable",
                                                   "Content-Type: text/plain; charset=\"iso-8859-1\"",
                                                   "Content-Disposition: inline"}));
  }
  {
    TEmailServerMime m;
    m.SetTextPlain("plain");
    m.SetTextHtml("<p>html</p>");
    m.Encode();
    EXPECT_EQ(m.GetContentType(), "multipart/alternative");
    // Plain text comes before HTML because a mail reader shows the last alternative it can handle.
    EXPECT_EQ(ChildTypes(&m), (std::vector<std::string>{"text/plain", "text/html"}));
    EXPECT_EQ(m.Children[0]->Headers, (std::vector<std::string>{"Content-Transfer-Encoding: quoted-printable",
                                                                "Content-Type: text/plain; charset=\"iso-8859-1\"",
                                                                "Content-Disposition: inline"}));
    EXPECT_EQ(m.EncodedStream.rfind("This is a multipart message in mime format.\r\n", 0), 0u);
    ExpectDelimitersMatch(m);
  }
  {
    TEmailServerMime m;
    m.SetTextHtml("<p>html</p>");
    m.AddPart("PDFDATA", "/home/u/report.pdf", "", false, etBase64, "");
    m.Encode();
    EXPECT_EQ(m.GetContentType(), "multipart/mixed");
    EXPECT_NE(m.GetBoundary().find("_mixed"), std::string::npos);
    ASSERT_EQ(m.Children.size(), 2u);
    EXPECT_EQ(m.Children[1]->GetHeader("Content-Disposition"), "attachment");
    // The filename parameter keeps the path as it was passed in, while the name parameter holds
    // just the last component.
    EXPECT_EQ(m.Children[1]->GetHeaderParam("Content-Disposition", "filename"), "/home/u/report.pdf");
    EXPECT_EQ(m.Children[1]->GetHeaderParam("Content-Type", "name"), "report.pdf");
    EXPECT_EQ(m.Children[1]->GetContentType(), "application/pdf");
    ExpectDelimitersMatch(m);
  }
  {
    // An attachment alone, then a picture: the first attachment leaves the message for a part.
    TEmailServerMime m;
    m.AddPart("abc", "a.txt", "", false, etBase64, "");
    EXPECT_EQ(m.GetContentType(), "text/plain");
    m.AddPart(jpg1, "p.jpg", "", true, etBase64, "");
    m.Encode();
    EXPECT_EQ(m.GetContentType(), "multipart/mixed");
    // The related container with the picture comes first although the attachment was added before
    // it.
    EXPECT_EQ(ChildTypes(&m), (std::vector<std::string>{"multipart/related", "text/plain"}));
    EXPECT_EQ(m.Children[1]->EncodedStream, "YWJj\r\n");
    ExpectDelimitersMatch(m);
  }
}

namespace {

struct Built {
  std::string message;  // the whole message as the SMTP client would send it
  std::vector<std::string> cids;
};

// Pictures are added before the text so that their Content-IDs exist when the text's cid:
// references are rewritten. The cids are in the order of pics. Clear at the start lets a caller
// pass a message that was used before.
Built BuildMemo(TEmailServerMime& m, const std::string& html, const std::vector<std::pair<std::string, std::string>>& pics) {
  Built b;
  m.Clear();
  for (const auto& [name, data] : pics) b.cids.push_back(m.AddPart(data, name, name, true, etBase64, ""));
  m.SetHtmlWithPlainText(html);
  m.Encode();
  // The extra CRLF after the header block is the blank line that separates headers from body.
  b.message = "From: sec@club.test\r\nTo: member@club.test\r\nSubject: News\r\nMIME-Version: 1.0\r\n" +
              m.HeaderBlock() + "\r\n" + m.EncodedStream;
  return b;
}

const char* kInspect = R"PY(
import sys, json, email, email.policy
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
def tree(p):
    if p.is_multipart():
        return [p.get_content_type(), [tree(c) for c in p.iter_parts()]]
    return p.get_content_type()
out = {'tree': tree(msg), 'defects': [str(d) for p in msg.walk() for d in p.defects], 'parts': []}
for p in msg.walk():
    if p.is_multipart():
        continue
    info = {'type': p.get_content_type(), 'cid': p.get('Content-ID'), 'charset': p.get_content_charset(),
            'filename': p.get_filename(), 'disposition': p.get_content_disposition()}
    if p.get_content_maintype() == 'text':
        info['text'] = p.get_content()
    else:
        info['hex'] = p.get_content().hex()
    out['parts'].append(info)
print(json.dumps(out))
)PY";

}  // namespace

TEST(MimeBuilder, MemoWithTwoPicturesParsesInPythonAndMunpack) {
  ASSERT_TRUE(kw::test::HaveProgram("cjpeg")) << "cjpeg (Debian libjpeg-turbo-progs) is needed";
  const std::string jpg1 = RealJpeg(160, 120, 7), jpg2 = RealJpeg(64, 200, 8);
  ASSERT_GT(jpg1.size(), 1000u);
  // The same file name twice would clash; here the names hold blanks and differ only in case.
  const std::string html =
      "<html><body><p>Dear Member, caf\xC3\xA9 at 5.</p><img src=\"cid:club logo.JPG\">"
      "<p style=\"x\">Visit <a href=\"https://club.test/\">us</a></p><img src='cid:Team%20photo.jpg'></body></html>";
  TEmailServerMime m;
  Built b = BuildMemo(m, html, {{"club logo.JPG", jpg1}, {"Team photo.jpg", jpg2}});
  ASSERT_EQ(b.cids.size(), 2u);
  EXPECT_NE(b.cids[0], b.cids[1]);
  // The names contain blanks, and the pattern allows none in a Content-ID, so they must have been
  // replaced.
  for (const auto& cid : b.cids) EXPECT_TRUE(std::regex_match(cid, std::regex("[A-Za-z0-9._-]+@[0-9A-F]{8}\\.quillmast"))) << cid;
  EXPECT_EQ(m.GetContentType(), "multipart/related");
  EXPECT_EQ(m.Headers.size(), 2u);  // User-Agent and Content-Type only
  ExpectDelimitersMatch(m);

  std::string dir = kw::test::MakeTempDir("memo");
  kw::test::WriteFile(dir + "/msg.eml", b.message);
  auto r = kw::test::Run({kw::test::Python(), "-c", kInspect, dir + "/msg.eml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("\"tree\": [\"multipart/related\", [[\"multipart/alternative\", [\"text/plain\", \"text/html\"]], \"image/jpeg\", \"image/jpeg\"]]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"defects\": []"), std::string::npos) << out;
  EXPECT_NE(out.find("\"hex\": \"" + Hex(jpg1) + "\""), std::string::npos);
  EXPECT_NE(out.find("\"hex\": \"" + Hex(jpg2) + "\""), std::string::npos);
  EXPECT_NE(out.find("\"cid\": \"<" + b.cids[0] + ">\""), std::string::npos);
  // The HTML refers to the Content-IDs really written; the plain part is a rendering, not HTML.
  EXPECT_NE(out.find("src=\\\"cid:" + b.cids[0] + "\\\""), std::string::npos) << out;
  EXPECT_NE(out.find("src='cid:" + b.cids[1] + "'"), std::string::npos) << out;
  EXPECT_NE(out.find("\"text\": \"Dear Member, caf\\u00e9 at 5.\\n\\nVisit us <https://club.test/>\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"charset\": \"iso-8859-1\""), std::string::npos);

  ASSERT_TRUE(kw::test::HaveProgram("munpack")) << "munpack (Debian mpack) is needed";
  auto u = kw::test::Run({"munpack", "-q", "-C", dir, "msg.eml"});
  ASSERT_EQ(u.exitCode, 0) << u.err << u.out;
  std::set<std::string> unpacked;
  // Files are compared by content, so the names munpack picks for them do not matter.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "msg.eml") unpacked.insert(kw::test::ReadFile(e.path().string()));
  EXPECT_TRUE(unpacked.count(jpg1));
  EXPECT_TRUE(unpacked.count(jpg2));
}

// A text goes out in the message's charset if it fits and in UTF-8 otherwise: 0xE9 is enough for
// the accented e, while the euro sign is missing from Latin-1. An invalid byte becomes U+FFFD, the
// bytes EF BF BD, which in turn forces UTF-8.
TEST(MimeBuilder, CharsetFollowsTheText) {
  struct Case {
    std::string text;
    std::string charset;
    std::string wireFragment;
  } cases[] = {
      {"plain ascii", "iso-8859-1", "plain ascii"},
      {"Ren\xC3\xA9", "iso-8859-1", "Ren=E9"},
      {"Zo\xC5\x9B\xC5\x82 \xE2\x82\xAC", "utf-8", "Zo=C5=9B=C5=82 =E2=82=AC"},
      {"bad \xFF byte", "utf-8", "bad =EF=BF=BD byte"},
  };
  std::string dir = kw::test::MakeTempDir("cs");
  const char* script = R"PY(
import sys, email, email.policy
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
sys.stdout.buffer.write(msg.get_body(('html',)).get_content().encode('utf-8'))
)PY";
  for (const auto& c : cases) {
    TEmailServerMime m;
    m.SetTextPlain("p");
    m.SetTextHtml(c.text);
    m.Encode();
    EXPECT_EQ(m.TextHtmlPart->GetHeaderParam("Content-Type", "charset"), c.charset) << c.text;
    EXPECT_NE(m.EncodedStream.find(c.wireFragment), std::string::npos) << m.EncodedStream;
    kw::test::WriteFile(dir + "/m.eml", "MIME-Version: 1.0\r\n" + m.HeaderBlock() + "\r\n" + m.EncodedStream);
    auto r = kw::test::Run({kw::test::Python(), "-c", script, dir + "/m.eml"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.text.find('\xFF') != std::string::npos ? "bad \xEF\xBF\xBD byte" : c.text);
  }
  TEmailServerMime m;
  m.Charset = "windows-1252";
  m.SetTextPlain("\xE2\x82\xAC 5");
  EXPECT_EQ(m.GetHeaderParam("Content-Type", "charset"), "windows-1252");
  // DecodedStream holds the text in the part's charset, not in UTF-8, before any transfer
  // encoding. The euro sign is the single byte 0x80 in windows-1252.
  EXPECT_EQ(m.DecodedStream, "\x80 5");
}

TEST(MimeBuilder, SameNamesGetUniqueContentIds) {
  TEmailServerMime m;
  std::string a = m.AddPart(FakeJpeg(100, 1), "dir1/pic.jpg", "pic.jpg", true, etBase64, "");
  std::string b = m.AddPart(FakeJpeg(100, 2), "dir2/pic.jpg", "pic.jpg", true, etBase64, "");
  std::string c = m.AddPart(FakeJpeg(100, 3), "we\"ird <name>.png", "", true, etBase64, "");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.find('@')), "pic.jpg");
  // The second part with the same name gets the suffix "-2", as two equal Content-IDs would make a
  // cid: reference ambiguous. In the third name the quote, the blank and both angle brackets each
  // become '_'.
  EXPECT_EQ(b.substr(0, b.find('@')), "pic.jpg-2");
  EXPECT_EQ(c.substr(0, c.find('@')), "we_ird__name_.png");
  // The content type comes from the data, not from the ".png" of the name.
  EXPECT_EQ(m.Children[2]->GetContentType(), "image/jpeg");
  EXPECT_EQ(m.Children[2]->GetHeaderParam("Content-Type", "name"), "we\\\"ird <name>.png");
  m.SetTextHtml("<img src=\"cid:pic.jpg\"><img src=\"CID:PIC.JPG\"><img src=\"cid:other.jpg\">");
  EXPECT_EQ(m.TextHtmlLines, "<img src=\"cid:pic.jpg\"><img src=\"CID:PIC.JPG\"><img src=\"cid:other.jpg\">");
  // References are matched to names without regard to case, and the first part of that name wins.
  // The rewriting shows up in DecodedStream, while TextHtmlLines keeps the text as it was set. A
  // reference to an unknown name is left alone.
  EXPECT_NE(m.TextHtmlPart->DecodedStream.find("src=\"cid:" + a + "\"><img src=\"CID:" + a + "\">"), std::string::npos);
  EXPECT_NE(m.TextHtmlPart->DecodedStream.find("cid:other.jpg"), std::string::npos);
}

TEST(MimeBuilder, PersonalisingReusesTheTreeAndEncodesOnlyTexts) {
  const std::string pic = FakeJpeg(200 * 1024, 3);
  TEmailServerMime m;
  Built b = BuildMemo(m, "<p>Hello {FirstName}</p><img src=\"cid:a.JPG\">", {{"a.JPG", pic}});
  const std::string header = m.HeaderBlock();
  const std::string body = m.EncodedStream;
  // The counter runs on over the life of the message, so the cost of a later step is the
  // difference between two readings.
  const uint64_t encoded = m.BytesEncoded;
  EXPECT_GE(encoded, pic.size());

  // A second build with no change writes nothing new.
  m.SetHtmlWithPlainText("<p>Hello {FirstName}</p><img src=\"cid:a.JPG\">");
  EXPECT_FALSE(m.Changed);
  m.Encode();
  EXPECT_EQ(m.BytesEncoded, encoded);
  EXPECT_EQ(m.EncodedStream, body);

  std::string pictureBase64;
  Base64EncodeStream(pictureBase64, pic);
  for (const char* name : {"Ann", "Bob", "\xC5\x81ukasz"}) {
    const uint64_t before = m.BytesEncoded;
    m.SetHtmlWithPlainText(std::string("<p>Hello ") + name + "</p><img src=\"cid:a.JPG\">");
    m.Encode();
    // The picture has 204800 bytes, so a limit of 200 holds only if its stored encoding is reused
    // and just the two short texts are encoded.
    EXPECT_LT(m.BytesEncoded - before, 200u);
    // An equal header block means the boundary is unchanged too. The last name needs UTF-8, but in
    // this tree the charset stands in the headers of the text parts, not in those of the message.
    EXPECT_EQ(m.HeaderBlock(), header);
    EXPECT_NE(m.EncodedStream.find(pictureBase64), std::string::npos);
    EXPECT_EQ(m.ContentLength, std::to_string(m.EncodedStream.size()));
    ExpectDelimitersMatch(m);
  }
  EXPECT_NE(m.EncodedStream.find("charset=\"utf-8\""), std::string::npos);
}

TEST(MimeBuilder, ParseFindsThePartsOfABuiltTree) {
  TEmailServerMime m;
  m.TextEncoding = etBase64;
  std::string cid = m.AddPart(FakeJpeg(500, 4), "a.jpg", "", true, etBase64, "");
  m.AddPart("data", "notes.txt", "", false, etBase64, "");
  m.SetTextPlain("plain \xC3\xA9t\xC3\xA9");
  m.SetTextHtml("<p>html</p>");
  m.Encode();
  EXPECT_EQ(ChildTypes(&m), (std::vector<std::string>{"multipart/related", "text/plain"}));
  EXPECT_EQ(ChildTypes(m.Children[0]), (std::vector<std::string>{"multipart/alternative", "image/jpeg"}));
  auto* plain = m.TextPlainPart;
  auto* html = m.TextHtmlPart;
  EXPECT_EQ(plain->GetHeader("Content-Transfer-Encoding"), "base64");
  const std::string body = m.EncodedStream;

  // Forget every reference and find them again from the tree.
  m.ParsePending = true;
  m.Changed = true;
  m.Encode();
  EXPECT_EQ(m.EncodedStream, body);
  EXPECT_EQ(m.TextPlainPart, plain);
  EXPECT_EQ(m.TextHtmlPart, html);
  // The text was set as UTF-8, but after the search it is taken from the part and so appears in
  // the part's charset, with one byte 0xE9 for each accented letter.
  EXPECT_EQ(m.TextPlainLines, "plain \xE9t\xE9");
  EXPECT_EQ(m.MixedPart, &m);
  EXPECT_EQ(m.RelatedPart, m.Children[0]);
  ASSERT_EQ(m.Parts.size(), 2u);
  EXPECT_TRUE(m.Parts[0]->IsInline);
  EXPECT_FALSE(m.Parts[1]->IsInline);

  // A new text goes into the part found, and the tree stays as it is.
  m.SetTextPlain("changed");
  m.Encode();
  EXPECT_EQ(m.TextPlainPart, plain);
  // "changed" has 7 bytes: two groups of three and one byte left over, hence the "==" at the end.
  EXPECT_EQ(plain->EncodedStream, "Y2hhbmdlZA==\r\n");
  EXPECT_EQ(m.Children[0]->Children[1]->GetHeader("Content-ID"), "<" + cid + ">");
  ExpectDelimitersMatch(m);
}

// A text part encoded once per recipient reuses the lines of the last encoding: whatever the
// texts before it, each encoding equals the encoder's output for that text alone.
TEST(MimeBuilder, TextsEncodedInTurnMatchTheEncoderAlone) {
  // The '=' sits at column 71 and grows to the three characters "=3D", which would reach column
  // 73. The soft break at 72 must not cut through that escape.
  const std::string longLine = std::string(70, 'x') + "=" + std::string(90, 'y') + "\n" + std::string(100, 'z');
  const std::vector<std::string> texts = {
      "Dear Ann,\nline two\n" + longLine + "\nend",
      "Dear Bartholomew,\nline two\n" + longLine + "\nend",
      "Dear Bo,\n\nline two \n" + longLine + "\nend\n",
      "Dear Bo,\nline two\t\n" + longLine + "\nend \n",
      "caf\xC3\xA9 " + longLine + "\r\nline two\rthree\n",
      "Dear Ann,\nline two\n" + longLine + "\nend",
      "",
      "one line, no break " + longLine,
      "Dear Ann,\nline two\n" + longLine + "\nend",
  };
  // One message serves all the texts, so each encoding finds the lines of the one before. The list
  // varies the first line, the blanks at line ends and the kind of line break, passes through an
  // empty text and returns to the first text several times.
  TEmailServerMime m;
  m.Charset = "iso-8859-1";
  m.TextEncoding = etQuotedPrintable;
  for (size_t k = 0; k < texts.size(); ++k) {
    m.SetTextPlain(texts[k]);
    m.SetTextHtml(texts[k]);
    m.Encode();
    for (const TEmailServerPart2* part : {m.TextPlainPart, m.TextHtmlPart}) {
      ASSERT_NE(part, nullptr);
      // The expected value comes from DecodedStream rather than from texts[k], because the encoder
      // works on the text after its conversion to the part's charset.
      EXPECT_EQ(part->EncodedStream, EncodeQuotedPrintable(part->DecodedStream, false)) << "text " << k;
    }
  }
}
