// Reading messages with GMime. The glib headers stay in this file.
#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "KwMapi.h"
#include "KwMime.h"
#include "KwMimeGlib.h"
#include "KwText.h"

namespace kw::mapi {

// The once flag makes the first caller run g_mime_init and has concurrent callers wait until it is
// done. ParseMessage calls this before it touches GMime.
void EnsureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

// GMime's getters return null for a field that is absent, and building a std::string from null is
// undefined. An absent field and an empty one therefore both come back as "".
std::string Str(const char* s) { return s ? std::string(s) : std::string(); }

// The decoded content of a leaf part, converted to UTF-8 when toUtf8 and it declares a charset.
std::string PartBytes(GMimePart* part, bool toUtf8) {
  // The content wrapper is borrowed from the part, so it is not unreferenced here; only the
  // streams and the filter made below are.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* target = mem;
  GMimeStream* filtered = nullptr;
  if (toUtf8) {
    const char* cs = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    std::string charset = LowerAscii(Str(cs));
    // UTF-8 and its ASCII subset need no conversion, so their bytes go straight to the memory
    // stream.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8" && charset != "us-ascii") {
      GMimeFilter* f = g_mime_filter_charset_new(cs, "UTF-8");
      // A charset that cannot be converted yields no filter; the transfer-decoded bytes are then
      // returned in their own charset instead of being lost.
      if (f) {
        filtered = g_mime_stream_filter_new(mem);
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), f);
        g_object_unref(f);
        target = filtered;
      }
    }
  }
  g_mime_data_wrapper_write_to_stream(content, target);
  if (filtered) {
    // The converter can hold back bytes until it is flushed, so this must come before the memory
    // stream is read or the end of the text could be missing.
    g_mime_stream_flush(filtered);
    g_object_unref(filtered);
  }
  // The array belongs to the memory stream, so its bytes are copied out before the stream is
  // released.
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  return out;
}

// Unlike PartBytes, this writes the object with its headers, which makes an embedded message a
// complete message file of its own.
std::string ObjectBytes(GMimeObject* obj) {
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(obj, nullptr, mem);
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  return out;
}

// Appends to out and leaves a null list as no addresses. Groups are flattened by recursion: a
// group of two mailboxes adds two entries, its own name is dropped, and an empty group adds
// nothing.
void Addresses(InternetAddressList* list, std::vector<MimeAddress>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      out.push_back({Str(internet_address_get_name(ia)),
                     Str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)))});
    } else if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      Addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
    }
  }
}

// Visits the MIME tree depth first in document order and fills msg. Order matters: the first HTML
// and first plain-text part not marked as attachments become the bodies, and later ones join the
// attachments.
struct Walker {
  MimeMessage& msg;
  int depth = 0;

  void Leaf(GMimeObject* obj) {
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    std::string type = LowerAscii(Str(g_mime_content_type_get_media_type(ct)));
    std::string sub = LowerAscii(Str(g_mime_content_type_get_media_subtype(ct)));
    std::string disp = LowerAscii(Str(g_mime_object_get_disposition(obj)));
    // An embedded message is kept whole as one attachment and is not walked, so its bodies and
    // attachments don't mix with those of the outer message.
    if (GMIME_IS_MESSAGE_PART(obj)) {
      MimeAttachment a;
      a.contentType = type + "/" + sub;
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (inner) a.data = ObjectBytes(GMIME_OBJECT(inner));
      const char* subj = inner ? g_mime_message_get_subject(inner) : nullptr;
      a.name = subj ? std::string(subj) + ".eml" : "message.eml";
      msg.attachments.push_back(std::move(a));
      return;
    }
    if (!GMIME_IS_PART(obj)) return;
    GMimePart* part = GMIME_PART(obj);
    bool attachment = disp == "attachment";
    if (type == "text" && sub == "html" && !attachment && !msg.hasHtml) {
      msg.hasHtml = true;
      msg.html = PartBytes(part, true);
      return;
    }
    if (type == "text" && sub == "plain" && !attachment && !msg.hasText) {
      msg.hasText = true;
      msg.text = PartBytes(part, true);
      return;
    }
    // A calendar part may only replace the default class, so a report or an earlier calendar part
    // keeps its say. There is no return here: the part also goes on to be stored as an attachment.
    if (type == "text" && sub == "calendar") {
      const char* method = g_mime_content_type_get_parameter(ct, "method");
      if (msg.messageClass == "IPM.Note")
        msg.messageClass = LowerAscii(Str(method)) == "request" ? "IPM.Schedule.Meeting.Request" : "IPM.Appointment";
    }
    MimeAttachment a;
    a.contentType = type + "/" + sub;
    a.contentId = Str(g_mime_object_get_content_id(obj));
    a.contentLocation = Str(g_mime_part_get_content_location(part));
    GMimeContentDisposition* cd = g_mime_object_get_content_disposition(obj);
    if (cd) a.fileName = Str(g_mime_content_disposition_get_parameter(cd, "filename"));
    a.name = Str(g_mime_content_type_get_parameter(ct, "name"));
    a.inlineDisposition = disp == "inline";
    // Attachment bytes are transfer-decoded only; a text attachment keeps its own charset.
    a.data = PartBytes(part, false);
    msg.attachments.push_back(std::move(a));
  }

  void Walk(GMimeObject* obj) {
    // Bounds the recursion on deeply nested input. Only multiparts raise depth, so whatever lies
    // inside 65 nested multiparts is skipped while the rest is still read.
    if (!obj || depth > 64) return;
    if (GMIME_IS_MULTIPART(obj)) {
      GMimeContentType* ct = g_mime_object_get_content_type(obj);
      std::string sub = LowerAscii(Str(g_mime_content_type_get_media_subtype(ct)));
      // Set before the children are visited, so a calendar part inside a report no longer changes
      // the class.
      if (sub == "report" && msg.messageClass == "IPM.Note") msg.messageClass = "REPORT.IPM.Note.NDR";
      ++depth;
      int n = g_mime_multipart_get_count(GMIME_MULTIPART(obj));
      for (int i = 0; i < n; ++i) Walk(g_mime_multipart_get_part(GMIME_MULTIPART(obj), i));
      --depth;
      return;
    }
    Leaf(obj);
  }
};

// Some servers write a Content-Type's parameters on the next header line without the leading
// blank that folds it ("Content-Type: multipart/report;" then "boundary=..."): as mail readers
// do, such a parameter line is read as the continuation it was meant to be. Only a line that
// follows a Content-Type line (or its continuation) within a header block and starts with a
// parameter name and "=" is changed; the text is returned unchanged when there is none.
std::string RepairParameterLines(const std::string& bytes) {
  std::string out;
  bool header = true;       // within a header block (the message's, or a part's after "--")
  bool contentType = false; // the previous line belongs to a Content-Type field
  // copied is the offset of the first input byte not yet in out, so untouched stretches are
  // appended in one go.
  size_t copied = 0, start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      header = false;
      contentType = false;
    } else if (line.size() > 2 && line[0] == '-' && line[1] == '-' && !header) {
      header = true;  // a boundary line: a part's header block follows
      contentType = false;
    } else if (header) {
      const bool folded = line[0] == ' ' || line[0] == '\t';
      // i ends up as the length of the leading name: "boundary=abc" gives 8 with '=' there, a
      // parameter; "Content-Type: text/plain" gives 12 with ':' there, a field.
      size_t i = 0;
      while (i < line.size() && i < 40 && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-' || line[i] == '_')) ++i;
      const bool parameter = i > 0 && i < line.size() && line[i] == '=' && line.find(':') > i;
      if (!folded && parameter && contentType) {
        // For "Content-Type: multipart/report;" and LF, then "boundary=x", start is 32: those 32
        // bytes are copied, a tab follows, and copying resumes at "boundary". contentType stays
        // set, so further parameter lines are folded too.
        out.append(bytes, copied, start - copied);
        out += '\t';
        copied = start;
      } else if (!folded) {
        // Each new unfolded field decides afresh; folded lines skip this and leave the flag as it
        // was.
        contentType = i > 0 && i < line.size() && line[i] == ':' && LowerAscii(std::string(line.substr(0, i))) == "content-type";
      }
    }
    start = end + 1;
  }
  if (copied == 0 && out.empty()) return bytes;
  out.append(bytes, copied, std::string::npos);
  return out;
}

}  // namespace

MimeMessage ParseMessage(const std::string& original) {
  EnsureGMime();
  const std::string bytes = RepairParameterLines(original);
  MimeMessage msg;
  // Must be set before the walk, because Walker changes the class only while it is still this
  // default.
  msg.messageClass = "IPM.Note";
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!m) throw EMapiError("The file holds no readable message.");
  msg.subject = Str(g_mime_message_get_subject(m));
  std::vector<MimeAddress> from, sender;
  Addresses(g_mime_message_get_from(m), from);
  Addresses(g_mime_message_get_sender(m), sender);
  if (!from.empty()) msg.from = from.front();
  // From and Sender stand in for each other: a missing Sender takes From, and a From without an
  // address is replaced whole by the Sender when there is one.
  msg.sender = !sender.empty() ? sender.front() : msg.from;
  if (msg.from.address.empty() && !sender.empty()) msg.from = sender.front();
  Addresses(g_mime_message_get_to(m), msg.to);
  Addresses(g_mime_message_get_cc(m), msg.cc);
  Addresses(g_mime_message_get_bcc(m), msg.bcc);
  // Without a date from GMime the optional stays empty, so callers can tell it from 1970.
  if (GDateTime* d = g_mime_message_get_date(m)) msg.date = g_date_time_to_unix(d);
  msg.messageId = Str(g_mime_message_get_message_id(m));
  Walker w{msg};
  w.Walk(g_mime_message_get_mime_part(m));
  g_object_unref(m);
  return msg;
}

bool HasLineBreak(const std::string& text) {
  // The explicit length 3 brings the NUL into the search set; a plain literal would end before it.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace kw::mapi
