/*
 * Reads a tree of vCard files into address book entries, one collection for each folder. Text
 * passes through three stages: ParseVCards joins folded lines and sorts properties into cards,
 * MakeAbCard picks the fields of an entry from them, and LoadAddressBook walks the folders and
 * gives each entry its key. Property values stay escaped until a field is picked, because
 * separators can only be told from escaped characters before unescaping. Property and parameter
 * names are stored in upper case and TYPE values in lower case, and the lookups compare exactly,
 * so callers must ask in that form. A file that cannot be used adds a line to its collection's
 * problems and does not stop the load.
 */
#include "KwVCard.h"
#include "KwText.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace kw::mapi {
namespace fs = std::filesystem;

namespace {

// Splits at sep outside double quotes; quotes are removed unless keepQuotes.
std::vector<std::string> SplitQuoted(const std::string& s, char sep, bool keepQuotes = false) {
  // Starts with one empty piece, so the result is never empty and callers may take element 0
  // unasked. A quoted separator does not split: a;"b;c";d gives three pieces.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
      if (keepQuotes) out.back() += c;
    } else if (c == sep && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // The decoders below use -1 to tell a real escape from a stray "=" or "%".
  return -1;
}

std::string DecodeQuotedPrintable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there and be hexadecimal: "=41" becomes "A", while "=4" or "=ZZ" stays
    // as written.
    if (s[i] == '=' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (s[i] == '=' && i + 1 == s.size()) {
      // soft line break at the very end
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "%40" becomes "@"; an incomplete or malformed escape is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Takes one unfolded line apart: item1.TEL;TYPE="work,voice":123 gives group "item1", name "TEL",
// TYPE values "work" and "voice", and value "123". False means that the line is no property; p may
// then be partly filled and must be dropped.
bool ParseLine(const std::string& line, VCardProperty& p) {
  size_t colon = std::string::npos;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // A colon inside quotes belongs to a parameter value, so only the first one outside them ends
    // the name and parameters.
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string::npos || colon == 0) return false;
  std::vector<std::string> left = SplitQuoted(line.substr(0, colon), ';', true);
  std::string name = TrimWhite(left[0]);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    p.group = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  if (name.empty()) return false;
  p.name = UpperAscii(name);
  for (size_t i = 1; i < left.size(); ++i) {
    // Parameters keep their quotes until here so that a quoted "," stays in its value.
    std::string raw = left[i];
    size_t eq = raw.find('=');
    // A parameter without "=" is the old short form of a type: TEL;HOME:123 reads like TYPE=home.
    std::string pname = eq == std::string::npos ? "TYPE" : UpperAscii(TrimWhite(raw.substr(0, eq)));
    std::string pvalue = eq == std::string::npos ? raw : raw.substr(eq + 1);
    // This split removes the quotes, so the second split for TYPE also divides a list that was
    // quoted as a whole. For other parameters a quoted comma stays: CN="Doe, Jane" is one value.
    for (auto& v : SplitQuoted(pvalue, ',')) {
      if (pname == "TYPE") {
        for (auto& t : SplitQuoted(v, ',')) p.params[pname].push_back(LowerAscii(TrimWhite(t)));  // TYPE="work,voice"
      } else {
        p.params[pname].push_back(TrimWhite(v));
      }
    }
  }
  p.value = line.substr(colon + 1);
  // This transport encoding comes off first; backslash escapes in the decoded value are left for
  // VCardText or VCardParts.
  if (UpperAscii(p.Param("ENCODING")) == "QUOTED-PRINTABLE") p.value = DecodeQuotedPrintable(p.value);
  return true;
}

// Collects the digits before any "T", so "1985-04-12" and "19850412T080000" both give 19850412.
// Anything but eight digits, such as "1985-04", yields no date.
std::optional<int64_t> ParseDate(const std::string& v) {
  std::string digits;
  std::string s = TrimWhite(v);
  if (s.rfind("--", 0) == 0) return std::nullopt;  // no year
  for (char c : s) {
    if (c == 'T' || c == 't') break;
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() != 8) return std::nullopt;
  std::tm tm{};
  // The tm fields count years from 1900 and months from 0: 1985 is stored as 85 and April as 3.
  tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(digits.substr(6, 2));
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  tm.tm_isdst = -1;  // the day at local midnight, so that it reads back as the same day
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace

bool VCardProperty::HasType(const std::string& type) const {
  // TYPE values were lowered when parsed, so the type asked for must be in lower case.
  auto it = params.find("TYPE");
  if (it == params.end()) return false;
  return std::find(it->second.begin(), it->second.end(), type) != it->second.end();
}

std::string VCardProperty::Param(const std::string& n) const {
  auto it = params.find(n);
  // Gives the first value only; a missing parameter and an empty one look the same to the caller.
  return it == params.end() || it->second.empty() ? std::string() : it->second.front();
}

// The pointer leads into props and stays valid only while the card lives and its property list is
// unchanged; the same goes for those from All.
const VCardProperty* VCard::First(const std::string& name) const {
  for (auto& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<const VCardProperty*> VCard::All(const std::string& name) const {
  std::vector<const VCardProperty*> out;
  for (auto& p : props)
    if (p.name == name) out.push_back(&p);
  return out;
}

std::string VCard::Text(const std::string& name) const {
  const VCardProperty* p = First(name);
  return p ? TrimWhite(VCardText(p->value)) : std::string();
}

std::string VCardText(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash and the character after it become that character, or a line break for "n" and
    // "N". A lone backslash at the end is kept.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      out += (c == 'n' || c == 'N') ? '\n' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

std::vector<std::string> VCardParts(const std::string& v) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // The escape is copied whole, so that its ";" does not split, and is resolved only after
      // splitting: Do\;e;Jane gives "Do;e" and "Jane". Unescaping first would give three parts.
      // There is at least one part, even for an empty value.
      out.back() += v[i];
      out.back() += v[++i];
    } else if (v[i] == ';') {
      out.emplace_back();
    } else {
      out.back() += v[i];
    }
  }
  for (auto& s : out) s = TrimWhite(VCardText(s));
  return out;
}

// The cards that could be read are returned even when a problem is reported; whether to use them
// is up to the caller. Problem may be null, and is cleared first when given.
std::vector<VCard> ParseVCards(const std::string& text, std::string* problem) {
  if (problem) {
    problem->clear();
    if (text.find('\0') != std::string::npos) *problem = "it holds binary data (a NUL byte), not vCard text";
  }
  // Unfold: a line that starts with a blank or a tab continues the one before it.
  // Whether the logical line holds a quoted-printable value is decided once per line (each
  // soft line break only appends), so that many of them cost linear time.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool quotedPrintable = false;
  auto isQuotedPrintable = [](const std::string& l) { return UpperAscii(l).find("QUOTED-PRINTABLE") != std::string::npos; };
  while (std::getline(in, line)) {
    // getline cuts at LF, so files with CR LF line ends leave a CR to remove.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // Only one blank is the fold mark; further ones are content. "NOTE:ab" followed by "  cd"
      // gives "NOTE:ab cd".
      lines.back() += line.substr(1);
      // Looked at again after a fold, as the encoding parameter may itself stand on the continued
      // line.
      if (!quotedPrintable) quotedPrintable = isQuotedPrintable(lines.back());
    } else if (!lines.empty() && !lines.back().empty() && lines.back().back() == '=' && quotedPrintable) {
      // The flag matters here: base64 data can end in "=" too, and without the test it would
      // swallow the property after it.
      lines.back().pop_back();  // soft line break of an old quoted-printable value
      lines.back() += line;
    } else {
      lines.push_back(line);
      quotedPrintable = isQuotedPrintable(line);
    }
  }
  std::vector<VCard> cards;
  // Counts open BEGIN:VCARD lines. Properties are taken at depth 1 only, so those of a card nested
  // in another do not mix with the outer card's, and a stray END cannot push the count below 0.
  int depth = 0;
  for (auto& l : lines) {
    VCardProperty p;
    if (!ParseLine(l, p)) continue;
    std::string v = UpperAscii(TrimWhite(p.value));
    if (p.name == "BEGIN" && v == "VCARD") {
      if (depth++ == 0) cards.emplace_back();
      continue;
    }
    if (p.name == "END" && v == "VCARD") {
      if (depth > 0) --depth;
      continue;
    }
    if (depth != 1) continue;  // outside a card, or inside a nested one
    if (p.name == "VERSION") cards.back().version = TrimWhite(p.value);
    cards.back().props.push_back(std::move(p));
  }
  // The first problem stands: a NUL byte found above is not replaced by this message.
  if (problem && problem->empty() && depth > 0) *problem = "a card has no END:VCARD line (the file is cut short)";
  return cards;
}

std::string ParentCollection(const std::string& dir) {
  size_t slash = dir.rfind('/');
  // "work/clients" gives "work"; a folder directly below the root has no "/" and gives "", the
  // name of the root collection.
  return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

// Where a field has several sources, they are tried in a fixed order and the first that holds
// something wins. Missing properties leave fields empty and never make the call fail.
AbCard MakeAbCard(const VCard& c) {
  AbCard a;
  a.uid = c.Text("UID");
  // The nine characters of the prefix are cut here and from group members below, so that both
  // sides hold the same bare uid.
  if (StartsWithNoCase(a.uid, "urn:uuid:")) a.uid = a.uid.substr(9);
  std::string kind = LowerAscii(c.Text("KIND"));
  if (kind.empty()) kind = LowerAscii(c.Text("X-ADDRESSBOOKSERVER-KIND"));
  a.group = kind == "group";
  if (const VCardProperty* n = c.First("N")) {
    auto parts = VCardParts(n->value);
    // Short values are filled up with empty parts, so that the fixed indexes below exist:
    // "Lee;Ann" has two parts and becomes five.
    parts.resize(std::max<size_t>(parts.size(), 5));
    a.family = parts[0];
    a.given = parts[1];
    a.middle = parts[2];
    a.prefix = parts[3];
    a.suffix = parts[4];
  }
  a.displayName = c.Text("FN");
  if (a.displayName.empty()) {
    // Joins only the parts that are present, with the suffix after a comma: "Dr.", "Ann", "Lee"
    // and "PhD" give "Dr. Ann Lee, PhD".
    for (auto* part : {&a.prefix, &a.given, &a.middle, &a.family})
      if (!part->empty()) a.displayName += (a.displayName.empty() ? "" : " ") + *part;
    if (!a.suffix.empty()) a.displayName += (a.displayName.empty() ? "" : ", ") + a.suffix;
  }
  // Addresses: the preferred one first, the rest in file order.
  std::vector<AbEmail> preferred, others;
  for (auto* e : c.All("EMAIL")) {
    std::string addr = TrimWhite(VCardText(e->value));
    if (StartsWithNoCase(addr, "mailto:")) addr = addr.substr(7);
    if (addr.empty()) continue;
    // Two notations mark the preferred address: a type "pref", or a PREF parameter of exactly 1.
    // Other PREF ranks count as not preferred.
    bool pref = e->HasType("pref") || e->Param("PREF") == "1";
    (pref ? preferred : others).push_back({addr, pref});
  }
  a.emails = preferred;
  a.emails.insert(a.emails.end(), others.begin(), others.end());
  // Only the first part is taken; units after the ";" are dropped. VCardParts gives at least one
  // part, so the index is valid.
  if (const VCardProperty* o = c.First("ORG")) a.org = VCardParts(o->value)[0];
  a.title = c.Text("TITLE");
  bool haveHome = false;
  for (auto* adr : c.All("ADR")) {
    auto parts = VCardParts(adr->value);
    parts.resize(std::max<size_t>(parts.size(), 7));
    bool work = adr->HasType("work");
    // An address without a type serves as the home address while none is set. Each slot keeps the
    // first address it gets, so a second work address is dropped unless it is also typed as home.
    bool home = adr->HasType("home") || (!work && !haveHome);
    if (work && a.workStreet.empty() && a.workCity.empty()) {
      a.workPoBox = parts[0];
      a.workStreet = parts[2];
      a.workCity = parts[3];
      a.workRegion = parts[4];
      a.workCode = parts[5];
    } else if (home && !haveHome) {
      haveHome = true;
      a.homePoBox = parts[0];
      a.homeStreet = parts[2];
      a.homeCity = parts[3];
      a.homeRegion = parts[4];
      a.homeCode = parts[5];
    }
  }
  std::string otherPhone;
  for (auto* t : c.All("TEL")) {
    std::string num = TrimWhite(VCardText(t->value));
    if (StartsWithNoCase(num, "tel:")) num = num.substr(4);
    // Fax is tested before home and work, since a fax number often carries one of those types as
    // well and would land among the voice numbers. A home fax is not kept.
    if (t->HasType("fax")) {
      if (!t->HasType("home") && a.workFax.empty()) a.workFax = num;
    } else if (t->HasType("home")) {
      if (a.homePhone.empty()) a.homePhone = num;
    } else if (t->HasType("work")) {
      if (a.workPhone.empty()) a.workPhone = num;
    } else if (otherPhone.empty()) {
      otherPhone = num;
    }
  }
  // The first number with no home, work or fax type fills the home number, but only after the
  // loop, so that a real home number later in the card still wins.
  if (a.homePhone.empty()) a.homePhone = otherPhone;
  a.birthday = ParseDate(c.Text("BDAY"));
  std::string gender = UpperAscii(c.Text("GENDER"));
  if (gender.empty()) gender = UpperAscii(c.Text("X-GENDER"));
  // F gives 1, M gives 2 and any other letter 0; without the property the field keeps its initial
  // value.
  if (!gender.empty()) a.gender = gender[0] == 'F' ? 1 : gender[0] == 'M' ? 2 : 0;
  for (auto* r : c.All("RELATED"))
    if (r->HasType("spouse") && a.spouse.empty()) {
      std::string v = TrimWhite(VCardText(r->value));
      // The value may be a link to another card instead of a name; anything with a colon is passed
      // over, and the older properties below are tried.
      if (!StartsWithNoCase(v, "urn:") && v.find(':') == std::string::npos) a.spouse = v;
    }
  if (a.spouse.empty()) a.spouse = c.Text("X-SPOUSE");
  if (a.spouse.empty()) a.spouse = c.Text("X-EVOLUTION-SPOUSE");
  // Goes through all properties once instead of calling All for each name, so that members under
  // both names stay in file order.
  for (auto& prop : c.props) {
    if (prop.name != "MEMBER" && prop.name != "X-ADDRESSBOOKSERVER-MEMBER") continue;
    {
      const VCardProperty* m = &prop;
      std::string v = TrimWhite(VCardText(m->value));
      AbMember mem;
      // A member is known either by uid, to be matched with another card, or by mail address with
      // an optional name. Other kinds of link and empty values are skipped.
      if (StartsWithNoCase(v, "urn:uuid:")) {
        mem.uid = v.substr(9);
      } else if (StartsWithNoCase(v, "mailto:")) {
        mem.address = PercentDecode(v.substr(7));
        size_t q = mem.address.find('?');
        if (q != std::string::npos) mem.address.resize(q);
        mem.name = m->Param("CN");
        if (mem.name.empty()) mem.name = m->Param("X-CN");
      } else if (!v.empty() && v.find(':') == std::string::npos) {
        mem.uid = v;  // a bare uid, as some writers leave it
      } else {
        continue;
      }
      a.members.push_back(std::move(mem));
    }
  }
  return a;
}

// An empty root or one that is no folder gives an empty list, not an error. Collections are named
// by their path below the root, with "" for the root itself.
std::vector<AbCollection> LoadAddressBook(const std::string& root) {
  std::vector<AbCollection> out;
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return out;
  auto readCollection = [](const fs::path& dir, const std::string& rel) {
    AbCollection col;
    col.dir = rel;
    col.displayName = rel.empty() ? std::string("Contacts") : fs::path(rel).filename().string();
    std::error_code e2;
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(dir, e2)) {
      if (!entry.is_regular_file(e2)) continue;
      std::string name = entry.path().filename().string();
      if (name == "displayname") {
        std::ifstream f(entry.path());
        std::string dn;
        std::getline(f, dn);
        // The first line of this file replaces the folder's name as the title; a blank one leaves
        // the folder's name in place.
        if (!TrimWhite(dn).empty()) col.displayName = TrimWhite(dn);
        continue;
      }
      if (LowerAscii(entry.path().extension().string()) != ".vcf" || name[0] == '.') continue;
      files.push_back(entry.path());
    }
    // The order of a directory listing is not defined; sorting makes the cards come out alike on
    // each load.
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
      std::error_code e3;
      const auto size = fs::file_size(f, e3);
      // The limit is tested before reading, so that a huge file is never taken into memory;
      // exactly 16777216 bytes still pass. If the size cannot be told, opening the file decides.
      if (!e3 && size > 16u * 1024 * 1024) {
        col.problems.push_back(f.string() + ": it is larger than 16 MB");
        continue;
      }
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        col.problems.push_back(f.string() + ": it cannot be opened");
        continue;
      }
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) {
        col.problems.push_back(f.string() + ": it cannot be read");
        continue;
      }
      std::string problem;
      auto cards = ParseVCards(text, &problem);
      if (problem.empty() && cards.empty()) problem = "it holds no vCard";
      // One problem rejects the whole file, including cards that were parsed before it.
      if (!problem.empty()) {
        col.problems.push_back(f.string() + ": " + problem);
        continue;
      }
      for (size_t i = 0; i < cards.size(); ++i) {
        AbCard card = MakeAbCard(cards[i]);
        card.collection = rel;
        // The number is the card's place in its file, counted from 0: the second card of
        // work/a.vcf gets "work/a.vcf#1", and for a file in the root the key begins with "/".
        // Adding or removing a card shifts the keys of those after it.
        card.entryKey = rel + "/" + f.filename().string() + "#" + std::to_string(i);
        col.cards.push_back(std::move(card));
      }
    }
    return col;
  };
  AbCollection top = readCollection(root, "");
  // The root is listed only when it has cards or problems, whereas folders below it are listed
  // even when empty.
  if (!top.cards.empty() || !top.problems.empty()) out.push_back(std::move(top));
  // The folders below, depth first in name order; a folder reached twice (through a link) is read
  // once, so that a link loop ends.
  std::set<fs::path> seen;
  // The root is marked as seen beforehand, so a link leading back to it is not read as a
  // sub-folder.
  if (auto canon = fs::weakly_canonical(root, ec); !ec) seen.insert(canon);
  std::function<void(const fs::path&, const std::string&, int)> walk = [&](const fs::path& dir, const std::string& rel,
                                                                          int depth) {
    // A second bound beside the seen set: folders more than 33 levels below the root are not read.
    if (depth > 32) return;
    std::error_code e4;
    std::vector<fs::path> dirs;
    for (auto& entry : fs::directory_iterator(dir, e4))
      if (entry.is_directory(e4) && entry.path().filename().string()[0] != '.') dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    for (auto& d : dirs) {
      std::error_code e5;
      auto canon = fs::weakly_canonical(d, e5);
      // The insert both tests and marks the folder, before it is read and entered, so a link
      // further down already finds it marked.
      if (e5 || !seen.insert(canon).second) continue;
      const std::string sub = (rel.empty() ? "" : rel + "/") + d.filename().string();
      out.push_back(readCollection(d, sub));
      walk(d, sub, depth + 1);
    }
  };
  walk(root, "", 0);
  return out;
}

}  // namespace kw::mapi
