#pragma once
// Reading and writing RFC 5322 messages for the mail store. The glib-based parser stays inside
// the .cpp files; this header is plain C++.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kw::mapi {

struct MimeAddress {
  std::string name;     // display name, UTF-8 (decoded)
  std::string address;  // addr-spec
};

struct MimeAttachment {
  std::string contentType;      // "image/gif"
  std::string contentId;        // without the angle brackets
  std::string contentLocation;
  std::string fileName;         // the filename parameter of Content-Disposition
  std::string name;             // the name parameter of Content-Type
  std::string data;             // decoded bytes
  bool inlineDisposition = false;
};

struct MimeMessage {
  std::string subject;
  MimeAddress from;
  MimeAddress sender;  // Sender, else From
  std::vector<MimeAddress> to, cc, bcc;
  std::optional<int64_t> date;  // seconds since 1970 UTC
  std::string messageId;
  std::string messageClass;     // "IPM.Note", "REPORT.IPM.Note.NDR", "IPM.Schedule.Meeting.Request"
  bool hasHtml = false;
  std::string html;             // the first HTML part, decoded; UTF-8 unless it declares no charset
  bool hasText = false;
  std::string text;             // the first plain-text part, decoded to UTF-8
  std::vector<MimeAttachment> attachments;
};

// Parses a message. Throws EMapiError when the bytes hold no message at all; anything partly
// readable is read as far as it goes.
MimeMessage ParseMessage(const std::string& bytes);

// What a new message is made of.
struct MimeBuild {
  MimeAddress from;
  std::vector<MimeAddress> to, cc;  // Bcc recipients never appear in the header
  std::string subject;
  int64_t date = 0;
  std::string messageId;            // generated when empty, in messageIdDomain
  std::string messageIdDomain = "localhost";
  bool hasHtml = false;
  std::string html;
  bool hasText = false;
  std::string text;
  std::vector<MimeAttachment> attachments;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
};

// Builds the RFC 5322 form of a new message: HTML and/or plain text, pictures as inline parts
// with their content ids (multipart/related), other attachments after them. Lines end in LF, as
// files of a Maildir do; sendmail turns them into CRLF on the wire. Uses the builder installed
// with SetMessageBuilder, else the store's own (BuildMessageOwn).
std::string BuildMessage(const MimeBuild& message);

// The store's own small builder (on GMime): bodies read back byte for byte, content ids are
// written as given.
std::string BuildMessageOwn(const MimeBuild& message);

// The programs install the e-mail engine's MIME builder here, so that the messages they store
// and submit are built like those they send by SMTP; an empty function restores the store's own.
// The platform layer does not link the engine itself (the engine builds on the platform).
using MessageBuilder = std::function<std::string(const MimeBuild&)>;
void SetMessageBuilder(MessageBuilder builder);

// For builders that make only the MIME body: the message's own header lines (From, To, Cc,
// Subject, Date, Message-ID, MIME-Version and the extra ones), encoded where needed, each ended
// by LF, without the empty line that ends the header.
std::string BuildHeaderLines(const MimeBuild& message);
// Every CR LF (and lone CR) becomes LF.
std::string ToLfLines(const std::string& text);

// Header-safe check: no CR, LF or NUL.
bool HasLineBreak(const std::string& text);

}  // namespace kw::mapi
