// Writing new messages: the store's own small builder on GMime, and the hook through which the
// programs put the e-mail engine's MIME builder in its place.
#include <gmime/gmime.h>

#include <cctype>

#include "KwMapi.h"
#include "KwMime.h"
#include "KwMimeGlib.h"

namespace kw::mapi {
namespace {

// True when 7bit cannot carry the bytes unchanged: a CR, a NUL, a byte from 0x80 up, or a line
// that is too long. LF restarts the count, so a line of 900 bytes passes and its 901st byte gives
// true.
bool NeedsBase64(const std::string& s) {
  size_t line = 0;
  for (unsigned char c : s) {
    if (c == '\r' || c == 0 || c >= 0x80) return true;
    line = c == '\n' ? 0 : line + 1;
    if (line > 900) return true;
  }
  return false;
}

GMimePart* LeafPart(const std::string& type, const std::string& bytes, bool text) {
  // A type without "/" becomes application/octet-stream; "image/png" splits into "image" and
  // "png". With text set, only the minor half is used, as the text part supplies "text" itself.
  auto slash = type.find('/');
  std::string major = slash == std::string::npos ? "application" : type.substr(0, slash);
  std::string minor = slash == std::string::npos ? "octet-stream" : type.substr(slash + 1);
  GMimePart* part = text ? GMIME_PART(g_mime_text_part_new_with_subtype(minor.c_str()))
                         : g_mime_part_new_with_type(major.c_str(), minor.c_str());
  GMimeStream* mem = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeDataWrapper* w = g_mime_data_wrapper_new_with_stream(mem, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, w);
  // The part keeps its own reference to the wrapper, and the wrapper to the stream, so ours are
  // dropped; the caller owns the returned part.
  g_object_unref(w);
  g_object_unref(mem);
  if (text) {
    // Bytes that are not valid UTF-8 get no charset here, rather than a false label.
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
    g_mime_part_set_content_encoding(part, NeedsBase64(bytes) ? GMIME_CONTENT_ENCODING_BASE64
                                                              : GMIME_CONTENT_ENCODING_7BIT);
  } else {
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  }
  return part;
}

// Consumes the caller's reference to each part: the multipart takes its own and ours is released.
// Pointers left in the caller's vector are then only borrowed, and the caller owns just the
// returned object.
GMimeObject* Wrap(const char* subtype, std::vector<GMimeObject*> parts) {
  GMimeMultipart* mp = g_mime_multipart_new_with_subtype(subtype);
  for (GMimeObject* p : parts) {
    g_mime_multipart_add(mp, p);
    g_object_unref(p);
  }
  return GMIME_OBJECT(mp);
}

}  // namespace

namespace {

MessageBuilder& InstalledBuilder() {
  // Empty until SetMessageBuilder fills it, and BuildMessage reads empty as "use the own builder".
  // Being local to the function, it exists even when first used during static initialisation.
  static MessageBuilder builder;
  return builder;
}

// A message with the header fields of `in` and no body yet.
GMimeMessage* NewMessage(const MimeBuild& in) {
  EnsureGMime();
  GMimeMessage* m = g_mime_message_new(TRUE);
  if (!in.from.address.empty())
    g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_FROM, in.from.name.c_str(), in.from.address.c_str());
  for (auto& a : in.to) g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_TO, a.name.c_str(), a.address.c_str());
  for (auto& a : in.cc) g_mime_message_add_mailbox(m, GMIME_ADDRESS_TYPE_CC, a.name.c_str(), a.address.c_str());
  g_mime_message_set_subject(m, in.subject.c_str(), "utf-8");
  GDateTime* d = g_date_time_new_from_unix_local(in.date);
  g_mime_message_set_date(m, d);
  g_date_time_unref(d);
  // A generated id takes only letters, digits, "." and "-" from the domain, so "my host_1" gives
  // "myhost1"; if nothing is left, "localhost" stands in.
  if (in.messageId.empty()) {
    std::string domain;
    for (char c : in.messageIdDomain)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') domain += c;
    char* id = g_mime_utils_generate_message_id(domain.empty() ? "localhost" : domain.c_str());
    g_mime_message_set_message_id(m, id);
    g_free(id);
  } else {
    g_mime_message_set_message_id(m, in.messageId.c_str());
  }
  // These come last because setting a header replaces one of the same name: an extra "Subject"
  // wins over the subject set above.
  for (auto& [name, value] : in.extraHeaders)
    g_mime_object_set_header(GMIME_OBJECT(m), name.c_str(), value.c_str(), "utf-8");
  return m;
}

std::string WriteObject(GMimeObject* obj) {
  GMimeFormatOptions* opts = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_UNIX);
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(obj, opts, mem);
  // The array belongs to the stream, so its bytes are copied out before the stream is released.
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(arr->data), arr->len);
  g_object_unref(mem);
  g_mime_format_options_free(opts);
  return out;
}

}  // namespace

void SetMessageBuilder(MessageBuilder builder) { InstalledBuilder() = std::move(builder); }

std::string BuildMessage(const MimeBuild& in) {
  // An installed builder may end its lines in any way; ToLfLines brings them to LF, which the own
  // builder writes already.
  if (InstalledBuilder()) return ToLfLines(InstalledBuilder()(in));
  return BuildMessageOwn(in);
}

std::string ToLfLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // CR LF and a lone CR each become one LF: "a\r\nb\rc" gives "a\nb\nc".
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string BuildHeaderLines(const MimeBuild& in) {
  GMimeMessage* m = NewMessage(in);
  GMimeFormatOptions* opts = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(opts, GMIME_NEWLINE_FORMAT_UNIX);
  char* text = g_mime_object_get_headers(GMIME_OBJECT(m), opts);
  std::string out = text ? text : "";
  g_free(text);
  g_mime_format_options_free(opts);
  g_object_unref(m);
  // Guarantees that the last header line is ended, so that a line added after it starts on its
  // own.
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (out.find("MIME-Version:") == std::string::npos) out += "MIME-Version: 1.0\n";
  return out;
}

// Nests from the inside out: text and HTML in "alternative", that with the parts that have a
// content id in "related", and that with the other attachments in "mixed". A level with nothing to
// add is left out, so a lone text stays a single part. Each Wrap consumes its parts, which leaves
// one reference to release, that of the outermost object.
std::string BuildMessageOwn(const MimeBuild& in) {
  GMimeMessage* m = NewMessage(in);
  GMimeObject* body = nullptr;
  GMimeObject* html = in.hasHtml ? GMIME_OBJECT(LeafPart("text/html", in.html, true)) : nullptr;
  GMimeObject* text = in.hasText ? GMIME_OBJECT(LeafPart("text/plain", in.text, true)) : nullptr;
  if (html && text) body = Wrap("alternative", {text, html});
  else if (html) body = html;
  else if (text) body = text;
  else body = GMIME_OBJECT(LeafPart("text/plain", "", true));

  std::vector<GMimeObject*> related{body}, mixed;
  for (auto& a : in.attachments) {
    // Text attachments also go in as non-text: they get base64 and no charset, so their bytes stay
    // exact.
    GMimePart* p = LeafPart(a.contentType.empty() ? "application/octet-stream" : a.contentType, a.data, false);
    std::string fname = !a.fileName.empty() ? a.fileName : a.name;
    if (!a.contentId.empty()) {
      g_mime_part_set_content_id(p, a.contentId.c_str());
      g_mime_object_set_disposition(GMIME_OBJECT(p), "inline");
    } else {
      g_mime_object_set_disposition(GMIME_OBJECT(p), "attachment");
    }
    if (!fname.empty()) g_mime_part_set_filename(p, fname.c_str());
    if (!a.contentLocation.empty()) g_mime_part_set_content_location(p, a.contentLocation.c_str());
    (a.contentId.empty() ? mixed : related).push_back(GMIME_OBJECT(p));
  }
  // The list starts with the body, so only a size above 1 means that something is shown inside it.
  GMimeObject* top = related.size() > 1 ? Wrap("related", related) : body;
  // A text that is the whole message runs to the end of the file, where the writer adds a line
  // break of its own; in base64 the text keeps its exact length.
  if (top == body && GMIME_IS_PART(body)) {
    // An "alternative" body is no leaf part and never gets here. "Hi" is switched to base64, while
    // "Hi\n" keeps the encoding LeafPart chose.
    const std::string& only = html ? in.html : in.text;
    if (!only.empty() && only.back() != '\n')
      g_mime_part_set_content_encoding(GMIME_PART(body), GMIME_CONTENT_ENCODING_BASE64);
  }
  // The message itself must come first, before the attachments.
  if (!mixed.empty()) {
    mixed.insert(mixed.begin(), top);
    top = Wrap("mixed", mixed);
  }
  g_mime_message_set_mime_part(m, top);
  // The message holds its own reference to the tree, so the tree lives until the message is
  // released after writing.
  g_object_unref(top);
  std::string out = WriteObject(GMIME_OBJECT(m));
  g_object_unref(m);
  return out;
}

}  // namespace kw::mapi
