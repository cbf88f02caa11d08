// Properties, tables, one-off entry ids and the session.
#include "KwMapi.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "KwPaths.h"

namespace kw::mapi {

// ---- PropItem -------------------------------------------------------------------------------

std::string PropItem::AsString() const {
  // The stored type picks the form: text unchanged, integers in decimal, booleans as "True" or
  // "False". An unset or multi-valued item falls through to an empty string.
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  if (auto* i = std::get_if<int64_t>(&value_)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value_)) return *b ? "True" : "False";
  if (std::holds_alternative<SysTime>(value_)) {
    LocalDateTime d = AsDateTime();
    char buf[40];
    // A time that falls exactly on local midnight prints as the date alone, while 14:00:00 keeps
    // its time part.
    if (d.hour || d.minute || d.second)
      std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", d.month, d.day, d.year, d.hour, d.minute,
                    d.second);
    else
      std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d.month, d.day, d.year);
    return buf;
  }
  return {};
}

// Text is read as a leading decimal number, so "12abc" gives 12 and "abc" gives 0, because strtoll
// then leaves end at the start. Times and multi-valued items also give 0.
int64_t PropItem::AsInteger() const {
  if (auto* i = std::get_if<int64_t>(&value_)) return *i;
  if (auto* b = std::get_if<bool>(&value_)) return *b ? 1 : 0;
  if (auto* s = std::get_if<std::string>(&value_)) {
    char* end = nullptr;
    long long v = std::strtoll(s->c_str(), &end, 10);
    return end && end != s->c_str() ? v : 0;
  }
  return 0;
}

bool PropItem::AsBoolean() const {
  if (auto* b = std::get_if<bool>(&value_)) return *b;
  return AsInteger() != 0;
}

std::optional<SysTime> PropItem::AsSysTime() const {
  if (auto* t = std::get_if<SysTime>(&value_)) return *t;
  return std::nullopt;
}

// Converts to the local time zone of the process. Callers can tell a real result by valid, which
// is set only after the item held a time and localtime_r succeeded.
LocalDateTime PropItem::AsDateTime() const {
  LocalDateTime d;
  auto t = AsSysTime();
  if (!t) return d;
  std::time_t tt = static_cast<std::time_t>(t->unix);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return d;
  // The C library counts years from 1900 and months from 0.
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  d.valid = true;
  return d;
}

std::string PropItem::AsBinary() const {
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  return {};
}

std::vector<std::string> PropItem::AsMultiBinary() const {
  if (auto* v = std::get_if<std::vector<std::string>>(&value_)) return *v;
  return {};
}

// ---- PropHolder / MapiTable -------------------------------------------------------------------

PropItem PropHolder::PropByTag(uint32_t tag) const {
  // Entries are keyed by property id, so a value is found even when the caller asks with another
  // type. The returned item carries the tag it was stored under, or the requested tag with no
  // value when there is none.
  auto it = props_.find(PropId(tag));
  if (it == props_.end()) return PropItem(tag, {});
  return PropItem(it->second.first, it->second.second);
}

PropItem PropHolder::PropByName(const std::string& guid, uint32_t id) const {
  if (guid != PSETID_Address) throw EMapiError("Unknown named property set " + guid);
  uint32_t type = id == LID_EMAIL1_ADDRESS ? PT_UNICODE : PT_MV_BINARY;
  return PropByTag((id << 16) | type);
}

// Setting a property again under the same id replaces both the value and the stored tag.
void PropHolder::SetProp(uint32_t tag, PropValue value) { props_[PropId(tag)] = {tag, std::move(value)}; }

void PropHolder::DeleteProp(uint32_t tag) { props_.erase(PropId(tag)); }

// Reading past the last row yields an empty item, whereas SetField and MakeOneOff throw there.
PropItem MapiTable::FieldByTag(uint32_t tag) const {
  if (IsEof()) return PropItem(tag, {});
  return rows_[pos_].PropByTag(tag);
}

void MapiTable::SetField(uint32_t tag, PropValue value) {
  if (IsEof()) throw EMapiError("The table has no current row.");
  rows_[pos_].SetProp(tag, std::move(value));
}

// Builds the row's entry id from its name, address type and address, so those fields must be set
// first. Changing them later leaves the id as it was.
void MapiTable::MakeOneOff() {
  if (IsEof()) throw EMapiError("The table has no current row.");
  PropHolder& r = rows_[pos_];
  r.SetProp(PR_ENTRYID, MakeOneOffEntryId(r.PropByTag(PR_DISPLAY_NAME).AsString(),
                                          r.PropByTag(PR_ADDRTYPE).AsString(),
                                          r.PropByTag(PR_EMAIL_ADDRESS).AsString()));
}

// One-off entry ids: a fixed prefix, then display name, address type and address, each ended by
// a NUL byte.
static const char kOneOff[] = "KWOO:";

// For "Ann", "SMTP" and "x" the id is 16 bytes: the 5-byte prefix, then 4, 5 and 2 bytes with
// their NULs. An empty part still adds its NUL, which keeps the count at three.
EntryId MakeOneOffEntryId(const std::string& displayName, const std::string& addrType, const std::string& address) {
  EntryId id = kOneOff;
  for (auto* part : {&displayName, &addrType, &address}) {
    id += *part;
    id += '\0';
  }
  return id;
}

bool ParseOneOffEntryId(const EntryId& id, std::string* displayName, std::string* addrType, std::string* address) {
  if (id.rfind(kOneOff, 0) != 0) return false;
  std::vector<std::string> parts;
  // sizeof counts the literal's closing NUL, so one is taken off to land on the first byte after
  // the prefix.
  size_t pos = sizeof kOneOff - 1;
  while (pos < id.size()) {
    size_t end = id.find('\0', pos);
    if (end == std::string::npos) return false;
    parts.push_back(id.substr(pos, end - pos));
    pos = end + 1;
  }
  // The outputs are written only once the whole id has proved well formed, so a failed parse
  // leaves them untouched. Null outputs are skipped.
  if (parts.size() != 3) return false;
  if (displayName) *displayName = parts[0];
  if (addrType) *addrType = parts[1];
  if (address) *address = parts[2];
  return true;
}

// Returns the first match when an id occurs twice, and -1 when it is absent.
int EntryList::IndexOf(const EntryId& id) const {
  for (size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return static_cast<int>(i);
  return -1;
}

bool AddrBook::CompareEntryIDs(const EntryId& a, const EntryId& b) const { return a == b; }

// ---- options --------------------------------------------------------------------------------

SessionOptions DefaultSessionOptions() {
  SessionOptions o;
  o.mailRoot = DefaultMailStoreRoot();
  o.contactsRoot = DefaultContactsRoot();
  o.sendmailCommand = {"/usr/sbin/sendmail"};
  return o;
}

// Splits on spaces and tabs outside double quotes. The quotes are dropped and a backslash is an
// ordinary character, so a "b c" gives two items, a and b c. An unclosed quote runs to the end.
std::vector<std::string> SplitCommandLine(const std::string& setting) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, have = false;
  for (char c : setting) {
    if (c == '"') {
      quoted = !quoted;
      // Marks an item as begun even if nothing follows, so "" yields an empty argument while runs
      // of blanks yield none.
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// ---- session --------------------------------------------------------------------------------

std::shared_ptr<MapiSession> MapiSession::Create(SessionOptions options) {
  std::shared_ptr<MapiSession> s(new MapiSession());
  s->options_ = std::move(options);
  return s;
}

MapiSession::~MapiSession() = default;

void MapiSession::RequireActive() const {
  if (!active_) throw EMapiError("The mail session is not logged on.");
}

void MapiSession::RequireExtended(const char* what) const {
  // Checked first, so a session that is not logged on reports that rather than the interface
  // limit.
  RequireActive();
  if (!extended_)
    throw EMapiError(std::string(what) + " is not available with the simple mail interface.");
}

std::shared_ptr<MapiProp> MapiSession::QueryIdentity() {
  RequireExtended("The identity of the session");
  auto id = std::make_shared<MapiProp>();
  id->objType_ = MAPI_MAILUSER;
  // The same id goes into the object and its PR_ENTRYID property, so both routes to it agree. Each
  // call builds a new object from the current options.
  id->entryId_ = MakeOneOffEntryId(options_.identityName, "SMTP", options_.identityAddress);
  id->SetProp(PR_ENTRYID, id->entryId_);
  id->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MAILUSER});
  id->SetProp(PR_DISPLAY_NAME_W, options_.identityName);
  id->SetProp(PR_SMTP_ADDRESS, options_.identityAddress);
  id->SetProp(PR_EMAIL_ADDRESS_W, options_.identityAddress);
  id->SetProp(PR_ADDRTYPE, std::string("SMTP"));
  return id;
}

}  // namespace kw::mapi
