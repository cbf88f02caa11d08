#pragma once
// MIME entities, header-line rules, and the message builder that turns a plain text, an HTML text,
// inline pictures and attachments into one multipart message. The transfer codecs are in
// `MimeCodecs.h`, the content types in `MimeTypes.h`, the HTML-to-text rendering in `HtmlToText.h`.
//
// Texts handed in (message texts, file names, content ids) are UTF-8. A text part is written in the
// builder's `Charset` when every character fits it, otherwise in UTF-8, and its charset parameter
// always names the bytes that are really there. Bodies are byte strings.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ctMIME {

enum TEncodingType { etBase64 = 0, etQuotedPrintable = 1, etNoEncoding = 2, et7Bit = 3 };

class TEmailServerPart2;
class TEmailServerMime;

// A plain list of parts; the list does not own them (the parent part does).
using TEMailServerPartList2 = std::vector<TEmailServerPart2*>;

// ---- Text helpers (positions count from 0 here; the behaviour is the same as 1-based) ----

std::string TrimSpaces(std::string_view text);         // only the space character
std::string TrimLeadingSpaces(std::string_view text);
std::string PadLeft(std::string_view text, size_t width, char fill);
// Index of the n-th line (from 0) that begins with prefix (ASCII case ignored), or -1.
int FindHeaderLine(const std::vector<std::string>* list, std::string_view prefix, int n);
// Copies from pos up to and including the first CR LF into line and advances pos; pos becomes -1
// once the last character has been taken.
void ReadCrlfLine(std::string_view text, std::string& line, long& pos);
std::string LowerText(std::string_view s);  // ASCII letters only
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Line breaks of any kind (CR LF, a lone CR, a lone LF) become CR LF.
std::string CrLfLines(std::string_view s);
// The file name without its folder ("/" or "\\" separated).
std::string BaseName(std::string_view fileName);

// ---- Header-line rules ("Name: value; param=value; ...": double quotes protect delimiters, and
// inside quotes a backslash makes the next character plain) ----

std::string GetHeaderValue(std::string_view line);
std::string ReplaceHeaderValue(std::string_view line, std::string_view value);
std::string GetHeaderParam(std::string_view line, std::string_view name);
std::string ReplaceHeaderParam(std::string_view line, std::string_view name, std::string_view value);

// "boundary" followed by eight upper-case hexadecimal digits of a random number.
std::string NewBoundary();

// ---- The MIME entity ----

class TEmailServerPart2 {
 public:
  TEmailServerPart2();
  virtual ~TEmailServerPart2();  // destroys the children
  TEmailServerPart2(const TEmailServerPart2&) = delete;
  TEmailServerPart2& operator=(const TEmailServerPart2&) = delete;

  std::vector<std::string> Headers;  // "Name: value; param=value", in order of first setting
  std::string EncodedStream;         // the body as it goes on the wire
  std::string DecodedStream;         // the body content
  std::string ParentBoundary;        // the boundary of the container this part sits in
  TEmailServerMime* OwnerMime = nullptr;
  TEMailServerPartList2 Children;    // owned
  TEmailServerPart2* Parent = nullptr;
  bool Decoded = false;
  bool IsInline = false;

  std::string GetHeader(std::string_view name) const;
  std::string GetHeaderParam(std::string_view name, std::string_view param) const;
  void SetHeader(std::string_view name, std::string_view value);
  void SetHeaderParam(std::string_view name, std::string_view param, std::string_view value);
  void Detach();
  std::string GetContentType() const;
  std::string GetBoundary() const;
  void SetEncoding(TEncodingType kind);
  void EncodeQP();
  void EncodeBase64();
  bool Decode();

 protected:
  void CountEncoded(size_t bytes);

 private:
  // Quoted-printable, reusing the lines that the last encoding of this part had at the same place.
  void EncodeQPLines();
  struct QpLine {
    size_t decodedStart, decodedLen, encodedStart, encodedLen;
  };
  std::vector<QpLine> qpLines_;  // the lines of the last quoted-printable encoding
  std::string qpDecoded_, qpEncoded_;
};

// ---- The message builder ----

class TEmailServerMime : public TEmailServerPart2 {
 public:
  TEmailServerMime();
  ~TEmailServerMime() override;

  TEMailServerPartList2 Parts;     // attachments and inline parts, in order of addition
  std::string TextPlainLines;      // the last plain text set (UTF-8)
  std::string TextHtmlLines;       // the last HTML text set (UTF-8, as given)
  TEmailServerPart2* TextPlainPart = nullptr;
  TEmailServerPart2* TextHtmlPart = nullptr;
  TEmailServerPart2* MixedPart = nullptr;
  TEmailServerPart2* RelatedPart = nullptr;
  TEmailServerPart2* AlternativePart = nullptr;
  TEmailServerPart2* InsertionPart = nullptr;
  std::string Charset = "iso-8859-1";
  int FileCounter = 0;
  TEncodingType TextEncoding = etQuotedPrintable;
  bool Changed = false;
  bool ParsePending = false;
  std::string ContentLength;
  // Bytes that went through a transfer encoder for this message since it was created or cleared.
  uint64_t BytesEncoded = 0;

  void Clear();
  void SetTextPlain(std::string_view text);
  // The HTML's "cid:" references to content ids given to AddPart are rewritten to the Content-ID
  // values the parts really carry.
  void SetTextHtml(std::string_view text);
  // Sets the plain alternative to the plain-text rendering of html, then the HTML itself.
  void SetHtmlWithPlainText(std::string_view html);
  // Adds an inline part or an attachment; returns the part's Content-ID value (without angle
  // brackets; empty for an attachment). contentType may be empty: then the data's own signature,
  // else the file name's extension, gives it.
  std::string AddPart(std::string_view data, std::string_view fileName, std::string_view contentId,
                      bool isInline, TEncodingType encoding, std::string_view contentType);
  void Encode();
  void Build(int mode);
  void Parse();

  // The message's own header lines, each ended by CR LF.
  std::string HeaderBlock() const;
  // The HTML as SetTextHtml writes it: every "cid:" reference to a picture of this message
  // rewritten to the Content-ID that picture was given.
  std::string RewriteCidReferences(std::string_view html) const;

 private:
  void SetText(std::string_view text, TEmailServerPart2*& part, std::string_view contentType);
  TEmailServerPart2* NewChild(TEmailServerPart2* container);
  TEmailServerPart2* MakeContainer(TEmailServerPart2* parentContainer, const char* type,
                                   const char* suffix);
  void PlaceText(TEmailServerPart2*& part, const char* contentType);
  void PlaceAttachment(TEmailServerPart2* part, TEmailServerPart2* mixed,
                       TEmailServerPart2* related);
  void WritePartTree(const TEmailServerPart2* container);
  void WalkParts(TEmailServerPart2* part);
  void ClassifyPart(TEmailServerPart2* part);
  void TakeTextPart(TEmailServerPart2* part, const std::string& contentType);
  std::string UniqueContentId(std::string_view wanted);

  struct CidEntry {
    std::string wanted;    // the id the caller asked for
    std::string assigned;  // the Content-ID value written
  };
  std::vector<CidEntry> cids_;
  std::string cidDomain_;
};

}  // namespace ctMIME
