#pragma once
// vCard 3.0 and 4.0 (and the older 2.1 as far as it goes) read into plain structures, and the
// address book built from a folder of vCard collections: one sub-folder a collection (the vdir
// layout), one card a .vcf file (a file with several cards is read whole).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kw::mapi {

struct VCardProperty {
  std::string group;  // the "item1." prefix, if any
  std::string name;   // upper case
  std::map<std::string, std::vector<std::string>> params;  // upper-case names; TYPE values lower case
  std::string value;  // as written, unfolded, escapes still in place (see VCardText)
  bool HasType(const std::string& type) const;  // TYPE contains type (lower case)
  std::string Param(const std::string& name) const;
};

struct VCard {
  std::string version;
  std::vector<VCardProperty> props;
  const VCardProperty* First(const std::string& name) const;
  std::vector<const VCardProperty*> All(const std::string& name) const;
  std::string Text(const std::string& name) const;  // first property's value, unescaped
};

// Parses every BEGIN:VCARD .. END:VCARD of a text. Lines that are not properties are skipped; a
// card without END ends at the end of the text. Never throws for bad input. With problem, a text
// that is no sound vCard file (a card cut off before its END, a NUL byte) is described there.
std::vector<VCard> ParseVCards(const std::string& text, std::string* problem = nullptr);
// Unescapes a text value (\n, \, \; \\).
std::string VCardText(const std::string& value);
// Splits a structured value (N, ADR) at unescaped ";" and unescapes each part.
std::vector<std::string> VCardParts(const std::string& value);

// ---- the address book's view of the cards ----------------------------------------------------
struct AbEmail {
  std::string address;
  bool preferred = false;
};

struct AbMember {
  std::string uid;      // urn:uuid:... member (a person or another group), without "urn:uuid:"
  std::string address;  // one-off member: mailto address
  std::string name;     // one-off member: its display name (CN parameter), else empty
};

struct AbCard {
  std::string entryKey;    // collection + "/" + file + "#" + index of the card in the file
  std::string collection;  // relative folder of its collection ("" for the root)
  std::string uid;
  bool group = false;
  std::string displayName;
  std::string prefix, given, middle, family, suffix;
  std::vector<AbEmail> emails;  // the preferred address first, then in file order
  std::string org, title, spouse;
  std::string homeStreet, homePoBox, homeCity, homeRegion, homeCode;
  std::string workStreet, workPoBox, workCity, workRegion, workCode;
  std::string homePhone, workPhone, workFax;
  std::optional<int64_t> birthday;  // midnight UTC of the day
  int gender = 0;                   // 0 unspecified, 1 female, 2 male
  std::vector<AbMember> members;
};

struct AbCollection {
  std::string dir;          // relative folder ("" for the root, "a/b" for b inside a)
  std::string displayName;  // the "displayname" file of the collection, else the folder's name
  std::vector<AbCard> cards;
  // The .vcf files of the folder that could not be read whole, each as "<path>: <reason>". Their
  // cards are left out; whoever reads the collection decides whether that may pass.
  std::vector<std::string> problems;
};
// The folder that holds a collection's folder ("" for a top-level one and for the root).
std::string ParentCollection(const std::string& dir);

// Builds a card of the address book from a parsed vCard.
AbCard MakeAbCard(const VCard& card);
// Reads the root folder: cards directly in it form the root collection, each folder below it (at
// any depth, parents before their children) one more. A missing root is an empty address book.
// A file that cannot be read whole is listed in its collection's problems.
std::vector<AbCollection> LoadAddressBook(const std::string& root);

}  // namespace kw::mapi
