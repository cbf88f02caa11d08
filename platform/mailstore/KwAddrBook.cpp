// The address book over folders of vCards, seen two ways: as address-book containers (mail users
// and distribution lists) and as contact folders of the store (contact items and distribution
// lists as messages).
//
// Entry ids: "KWAB:C:" + collection (a container; "" is the root), "KWAB:U:" + card key + "|" +
// address index (a mail user: one per address of a person), "KWAB:G:" + card key (a distribution
// list), "KWAB:P:" + card key (a contact item), "KWAB:F:" + collection (a contact folder).
#include <map>

#include "KwMailStoreImpl.h"
#include "KwMapi.h"
#include "KwVCard.h"

namespace kw::mapi {

// One reading of the vCard folders, shared by the AddrBook and the contact folders opened from it.
// The two maps hold raw pointers to cards inside collections, so after AddressBook() has filled
// them neither the vector nor a card list may grow, shrink or be replaced, and a copy of this
// struct would point into the original.
struct AddrBook::Data {
  // Weak because the session owns the book and the book owns this data; a strong pointer back
  // would close a ring that keeps all three alive.
  std::weak_ptr<MapiSession> session;  // the session keeps the book it read last
  std::vector<AbCollection> collections;
  // Keyed by the card key that entry ids carry. When two cards share a key, the one read later
  // takes the slot.
  std::map<std::string, const AbCard*> byKey;
  // Used to resolve the members of distribution lists. Cards without a uid are absent, and of
  // several cards with one uid the first read stays.
  std::map<std::string, const AbCard*> byUid;
  // Returns a pointer into the vector, or null when no collection has that directory. Callers rely
  // on null to tell an unknown collection from an empty one.
  const AbCollection* Collection(const std::string& dir) const {
    for (auto& c : collections)
      if (c.dir == dir) return &c;
    return nullptr;
  }
  // Fails in two cases: the session object is gone, or it still exists but has logged off.
  void RequireActive() const {
    auto s = session.lock();
    if (!s) throw EMapiError("The address book's session has ended.");
    s->RequireActive();
  }
  // A collection is read only when every file of it was read whole: a broken card file raises,
  // naming the file, instead of leaving its people out unseen.
  const AbCollection* Readable(const std::string& dir) const {
    const AbCollection* c = Collection(dir);
    // Only the first problem is named; the next one shows up once that file is mended and the book
    // is read again. An unknown directory is no error here and comes back as null.
    if (c && !c->problems.empty()) throw EMapiError("The vCard file " + c->problems.front() + ".");
    return c;
  }
  // Looks for direct children only. The root and the collection itself are passed over, so neither
  // can count as its own child.
  bool HasChildren(const std::string& dir) const {
    for (auto& c : collections)
      if (!c.dir.empty() && c.dir != dir && ParentCollection(c.dir) == dir) return true;
    return false;
  }
};

namespace {

// All prefixes are equally long and differ in one letter, so an id matches at most one of them and
// the order of the tests does not matter. Nothing here strips kX: it marks list members whose card
// was not found.
const std::string kC = "KWAB:C:", kU = "KWAB:U:", kG = "KWAB:G:", kP = "KWAB:P:", kF = "KWAB:F:", kX = "KWAB:X:";

// On a mismatch rest keeps its old value, which lets callers try several prefixes in a row with
// one variable.
bool Strip(const EntryId& id, const std::string& prefix, std::string* rest) {
  if (id.rfind(prefix, 0) != 0) return false;
  *rest = id.substr(prefix.size());
  return true;
}

// Shared by mail users and contact items. Text the card lacks is still set, as an empty string,
// while a missing birthday leaves the property out, because a time has no empty value.
void PersonProps(PropHolder& p, const AbCard& c) {
  p.SetProp(PR_DISPLAY_NAME, c.displayName);
  p.SetProp(PR_DISPLAY_NAME_PREFIX, c.prefix);
  p.SetProp(PR_GIVEN_NAME, c.given);
  p.SetProp(PR_MIDDLE_NAME, c.middle);
  p.SetProp(PR_SURNAME, c.family);
  p.SetProp(PR_GENERATION, c.suffix);
  p.SetProp(PR_GENDER, int64_t{c.gender});
  if (c.birthday) p.SetProp(PR_BIRTHDAY, SysTime{*c.birthday});
  p.SetProp(PR_SPOUSE_NAME, c.spouse);
  p.SetProp(PR_HOME_ADDRESS_STREET, c.homeStreet);
  p.SetProp(PR_HOME_ADDRESS_POST_OFFICE_BOX, c.homePoBox);
  p.SetProp(PR_HOME_ADDRESS_CITY, c.homeCity);
  p.SetProp(PR_HOME_ADDRESS_STATE_OR_PROVINCE, c.homeRegion);
  p.SetProp(PR_HOME_ADDRESS_POSTAL_CODE, c.homeCode);
  p.SetProp(PR_HOME_TELEPHONE_NUMBER, c.homePhone);
  p.SetProp(PR_COMPANY_NAME, c.org);
  p.SetProp(PR_TITLE, c.title);
  p.SetProp(PR_STREET_ADDRESS, c.workStreet);
  p.SetProp(PR_POST_OFFICE_BOX, c.workPoBox);
  p.SetProp(PR_LOCALITY, c.workCity);
  p.SetProp(PR_STATE_OR_PROVINCE, c.workRegion);
  p.SetProp(PR_POSTAL_CODE, c.workCode);
  p.SetProp(PR_BUSINESS_TELEPHONE_NUMBER, c.workPhone);
  p.SetProp(PR_BUSINESS_FAX_NUMBER, c.workFax);
}

// A property tag holds the property id in its upper 16 bits and the value type in its lower 16, so
// id 0x8001 with type 0x001F gives 0x8001001F. The next two helpers build their tags the same way.
uint32_t Email1Tag() { return (LID_EMAIL1_ADDRESS << 16) | PT_UNICODE; }
uint32_t MembersTag() { return (LID_DISTLIST_MEMBERS << 16) | PT_MV_BINARY; }
uint32_t OneOffsTag() { return (LID_DISTLIST_ONEOFFS << 16) | PT_MV_BINARY; }

// The index must be below the number of addresses; it is not checked here, so each caller does
// that first. For card key "k1" and index 1 the entry id is "KWAB:U:k1|1", which OpenEntry takes
// apart again.
PropHolder MailUserRow(const AbCard& c, size_t index) {
  PropHolder r;
  r.SetProp(PR_ENTRYID, kU + c.entryKey + "|" + std::to_string(index));
  r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MAILUSER});
  r.SetProp(PR_DISPLAY_NAME, c.displayName);
  r.SetProp(PR_ADDRTYPE, std::string("SMTP"));
  r.SetProp(PR_EMAIL_ADDRESS, c.emails[index].address);
  r.SetProp(PR_SMTP_ADDRESS, c.emails[index].address);
  return r;
}

// For a list member written as a bare address. The entry id itself carries name and address, so it
// can be opened later without any card. A member without a name is shown by its address.
PropHolder OneOffRow(const std::string& name, const std::string& address) {
  PropHolder r;
  std::string display = name.empty() ? address : name;
  r.SetProp(PR_ENTRYID, MakeOneOffEntryId(display, "SMTP", address));
  r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MAILUSER});
  r.SetProp(PR_DISPLAY_NAME, display);
  r.SetProp(PR_ADDRTYPE, std::string("SMTP"));
  r.SetProp(PR_EMAIL_ADDRESS, address);
  r.SetProp(PR_SMTP_ADDRESS, address);
  return r;
}

// The row stands for the list as a whole: it has no address of its own, and its members are
// reached by opening the entry id.
PropHolder GroupRow(const AbCard& c) {
  PropHolder r;
  r.SetProp(PR_ENTRYID, kG + c.entryKey);
  r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_DISTLIST});
  r.SetProp(PR_DISPLAY_NAME, c.displayName);
  r.SetProp(PR_ADDRTYPE, std::string("MAPIPDL"));
  return r;
}

// The distribution list as a message: members and one-off entries in parallel arrays.
void GroupMessageProps(PropHolder& p, const AbCard& g, const AddrBook::Data& d) {
  p.SetProp(PR_MESSAGE_CLASS, std::string("IPM.DistList"));
  p.SetProp(PR_DISPLAY_NAME, g.displayName);
  p.SetProp(PR_SUBJECT, g.displayName);
  p.SetProp(PR_NORMALIZED_SUBJECT, g.displayName);
  // The two arrays are matched by position, so each turn of the loop must add exactly one element
  // to both. A bare address, a member without a card and a person without an address give three
  // members and the one-off entries: id, empty, empty.
  std::vector<std::string> members, oneOffs;
  for (auto& m : g.members) {
    // An address written in the list itself wins over a uid; the uid is looked up only when there
    // is no address.
    if (!m.address.empty()) {
      std::string name = m.name.empty() ? m.address : m.name;
      members.push_back(MakeOneOffEntryId(name, "SMTP", m.address));
      oneOffs.push_back(members.back());
      continue;
    }
    auto it = d.byUid.find(m.uid);
    if (it == d.byUid.end()) {
      members.push_back(kX + m.uid);  // a member whose card is gone: opening it fails
      oneOffs.emplace_back();
      continue;
    }
    const AbCard& c = *it->second;
    // A nested list is referred to, not expanded, so lists that contain each other cause no
    // endless loop. People are named by their contact item here, whereas OpenContainer lists them
    // as mail users.
    members.push_back((c.group ? kG : kP) + c.entryKey);
    oneOffs.push_back(!c.group && !c.emails.empty() ? MakeOneOffEntryId(c.displayName, "SMTP", c.emails[0].address)
                                                   : std::string());
  }
  p.SetProp(MembersTag(), members);
  p.SetProp(OneOffsTag(), oneOffs);
}

// Adds what makes a person a message: class, subjects and the first address. The address property
// is set to an empty string when the card has none.
void ContactMessageProps(PropHolder& p, const AbCard& c) {
  PersonProps(p, c);
  p.SetProp(PR_MESSAGE_CLASS, std::string("IPM.Contact"));
  p.SetProp(PR_SUBJECT, c.displayName);
  p.SetProp(PR_NORMALIZED_SUBJECT, c.displayName);
  p.SetProp(Email1Tag(), c.emails.empty() ? std::string() : c.emails[0].address);
}

// Reads the vCards when the session holds no book for the present contacts root. The shared
// pointer keeps the data alive for its holder even after the session has dropped or replaced the
// book.
std::shared_ptr<AddrBook::Data> BookData(MsgStore& store) { return store.Session().CurrentAddressBook()->data_; }

// A contact collection shown as a store folder, read-only and fixed to the address data it was
// opened with: cards changed on disk later appear in a folder opened after the book has been read
// again.
class ContactFolder : public MapiFolder {
 public:
  ContactFolder(std::shared_ptr<MsgStore> store, std::shared_ptr<AddrBook::Data> data, std::string dir)
      : store_(std::move(store)), data_(std::move(data)), dir_(std::move(dir)) {
    entryId_ = kF + dir_;
    SetProp(PR_ENTRYID, entryId_);
    SetProp(PR_OBJECT_TYPE, int64_t{MAPI_FOLDER});
    const AbCollection* c = data_->Collection(dir_);
    // The constructor accepts a collection that does not exist and shows its directory as the
    // name; OpenContactFolderById checks for existence before it gets here.
    SetProp(PR_DISPLAY_NAME, dir_.empty() ? std::string("Contacts") : c ? c->displayName : dir_);
    SetProp(PR_SUBFOLDERS, data_->HasChildren(dir_));
    SetProp(PR_CONTAINER_CLASS, std::string("IPF.Contact"));
  }

  MapiTable HierarchyTable(int) const override {
    std::vector<PropHolder> rows;
    for (auto& c : data_->collections) {
      if (c.dir.empty() || ParentCollection(c.dir) != dir_) continue;
      PropHolder r;
      r.SetProp(PR_ENTRYID, kF + c.dir);
      r.SetProp(PR_DISPLAY_NAME, c.displayName);
      r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_FOLDER});
      r.SetProp(PR_SUBFOLDERS, data_->HasChildren(c.dir));
      // Counts the cards that were read without asking for Readable(), so one broken file does not
      // stop the listing of the tree. The error comes when the contents of that collection are
      // asked for.
      r.SetProp(PR_CONTENT_COUNT, static_cast<int64_t>(c.cards.size()));
      r.SetProp(PR_CONTAINER_CLASS, std::string("IPF.Contact"));
      rows.push_back(std::move(r));
    }
    return MapiTable(std::move(rows));
  }

  MapiTable ContentsTable(int) const override {
    std::vector<PropHolder> rows;
    // Raises when a card file of this collection was broken; an unknown collection gives null and
    // so an empty table.
    if (const AbCollection* col = data_->Readable(dir_)) {
      for (auto& c : col->cards) {
        PropHolder r;
        r.SetProp(PR_ENTRYID, (c.group ? kG : kP) + c.entryKey);
        r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MESSAGE});
        r.SetProp(PR_DISPLAY_NAME, c.displayName);
        r.SetProp(PR_SUBJECT, c.displayName);
        r.SetProp(PR_MESSAGE_CLASS, std::string(c.group ? "IPM.DistList" : "IPM.Contact"));
        // Set for lists too, as an empty string, so that the column is there in every row.
        r.SetProp(Email1Tag(), c.group || c.emails.empty() ? std::string() : c.emails[0].address);
        rows.push_back(std::move(r));
      }
    }
    return MapiTable(std::move(rows));
  }

  size_t Count() const override {
    const AbCollection* col = data_->Collection(dir_);
    return col ? col->cards.size() : 0;
  }

  // The item gets no store, which is why SubmitMessage refuses it.
  std::shared_ptr<MapiMessage> CreateMessage(const std::string& messageClass) override {
    // A scratch item: it knows its properties' tags but is never saved.
    auto m = std::make_shared<MapiMessage>();
    m->SetProp(PR_MESSAGE_CLASS, messageClass);
    m->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MESSAGE});
    return m;
  }

  // The id is looked up in the session's current book, not in this folder's own data, and may
  // belong to another collection. An id of another kind gives null.
  std::shared_ptr<MapiMessage> OpenMessage(const EntryId& id, int) const override {
    return OpenContactMessage(store_, id);
  }
  std::shared_ptr<MapiFolder> CreateFolder(const std::string&, const std::string&, bool, const std::string&) override {
    throw EMapiError("Folders cannot be created among the contacts.");
  }
  void CopyMessage(const EntryId&, MapiFolder&, bool) override {
    throw EMapiError("Contacts cannot be moved here.");
  }
  void DeleteMessage(const EntryId&) override { throw EMapiError("Contacts cannot be deleted here."); }

 private:
  std::shared_ptr<MsgStore> store_;
  std::shared_ptr<AddrBook::Data> data_;
  std::string dir_;
};

}  // namespace

// ---- session ---------------------------------------------------------------------------------

std::shared_ptr<AddrBook> MapiSession::CurrentAddressBook() {
  // The book is used again only while the contacts root is the one it was read from; after a
  // change of that option the folder is read anew. AddressBook() checks the session itself, so the
  // check here is needed just for the kept book.
  if (book_ && bookRoot_ == options_.contactsRoot) {
    RequireActive();
    return book_;
  }
  return AddressBook(0);
}

// Reads the folder on every call and makes the result the session's current book. Books handed out
// before keep their own data.
std::shared_ptr<AddrBook> MapiSession::AddressBook(int) {
  RequireActive();
  auto d = std::make_shared<AddrBook::Data>();
  d->session = shared_from_this();
  d->collections = LoadAddressBook(options_.contactsRoot);
  // The pointers may be taken only now that the vector has its final place and size; taken while
  // it was still growing, they would dangle.
  for (auto& col : d->collections)
    for (auto& c : col.cards) {
      d->byKey[c.entryKey] = &c;
      if (!c.uid.empty()) d->byUid.emplace(c.uid, &c);
    }
  auto book = std::make_shared<AddrBook>();
  book->data_ = d;
  book_ = book;
  // Remembered together with the book, since CurrentAddressBook() compares it with the option to
  // see whether the book still fits.
  bookRoot_ = options_.contactsRoot;
  return book;
}

// ---- address book ----------------------------------------------------------------------------

EntryId AddrBook::GetPabId() const { return kC; }

// Opens a collection or a distribution list and gathers its rows at once, so the tables of the
// container later need no further lookup.
std::shared_ptr<AbContainer> AddrBook::OpenContainer(const EntryId& id, int, int) {
  data_->RequireActive();
  auto c = std::make_shared<AbContainer>();
  std::string rest;
  // An empty id skips Strip and leaves rest empty, which is the root.
  if (id.empty() || Strip(id, kC, &rest)) {
    c->entryId_ = kC + rest;
    c->SetProp(PR_ENTRYID, c->entryId_);
    c->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ABCONT});
    // Must come before the display name is read: past this line col can be null only for the root,
    // whose name does not come from col.
    if (!rest.empty() && !data_->Collection(rest)) throw EMapiError("The address-book container does not exist.");
    const AbCollection* col = data_->Readable(rest);
    c->SetProp(PR_DISPLAY_NAME, rest.empty() ? std::string("Contacts") : col->displayName);
    {
      for (auto& other : data_->collections) {
        if (other.dir.empty() || ParentCollection(other.dir) != rest) continue;
        PropHolder r;
        r.SetProp(PR_ENTRYID, kC + other.dir);
        r.SetProp(PR_DISPLAY_NAME, other.displayName);
        r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ABCONT});
        c->children_.push_back(std::move(r));
      }
    }
    if (col) {
      for (auto& card : col->cards) {
        if (card.group) {
          c->entries_.push_back(GroupRow(card));
        } else {
          // One row for each address: a person with three gives indexes 0, 1 and 2, and a person
          // without any does not appear.
          for (size_t i = 0; i < card.emails.size(); ++i) c->entries_.push_back(MailUserRow(card, i));
        }
      }
    }
    return c;
  }
  if (Strip(id, kG, &rest)) {
    auto it = data_->byKey.find(rest);
    if (it == data_->byKey.end() || !it->second->group) throw EMapiError("The distribution list does not exist.");
    const AbCard& g = *it->second;
    c->entryId_ = id;
    c->SetProp(PR_ENTRYID, id);
    c->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_DISTLIST});
    c->SetProp(PR_DISPLAY_NAME, g.displayName);
    for (auto& m : g.members) {
      if (!m.address.empty()) {
        c->entries_.push_back(OneOffRow(m.name, m.address));
        continue;
      }
      auto u = data_->byUid.find(m.uid);
      // A member whose card is not found is left out of the rows, while GroupMessageProps keeps a
      // place for it.
      if (u == data_->byUid.end()) continue;
      const AbCard& card = *u->second;
      if (card.group) c->entries_.push_back(GroupRow(card));
      else if (!card.emails.empty()) c->entries_.push_back(MailUserRow(card, 0));
    }
    return c;
  }
  throw EMapiError("Not an address-book container.");
}

// A contact item opens as MAPI_MESSAGE and is let through as well, because it describes a person;
// lists and containers are refused.
std::shared_ptr<MapiProp> AddrBook::OpenMailUser(const EntryId& id, int, int) {
  int type = 0;
  auto p = OpenEntry(id, &type);
  if (type != MAPI_MAILUSER && type != MAPI_MESSAGE) throw EMapiError("Not a mail user.");
  return p;
}

// The prefix of the id decides which branch fills the property object; each branch also sets
// objType_, from which the object type is written at the end.
std::shared_ptr<MapiProp> AddrBook::OpenEntry(const EntryId& id, int* objType) {
  data_->RequireActive();
  auto p = std::make_shared<MapiProp>();
  p->entryId_ = id;
  p->SetProp(PR_ENTRYID, id);
  std::string rest, name, type, address;
  if (ParseOneOffEntryId(id, &name, &type, &address)) {
    p->objType_ = MAPI_MAILUSER;
    p->SetProp(PR_DISPLAY_NAME, name);
    p->SetProp(PR_ADDRTYPE, type);
    p->SetProp(PR_EMAIL_ADDRESS, address);
    p->SetProp(PR_SMTP_ADDRESS, address);
  } else if (Strip(id, kU, &rest)) {
    // The index stands after the last bar, so the card key may hold bars itself: "KWAB:U:a|b|1" is
    // key "a|b" with index 1.
    size_t bar = rest.rfind('|');
    auto it = bar == std::string::npos ? data_->byKey.end() : data_->byKey.find(rest.substr(0, bar));
    size_t index = 0;
    try {
      if (bar != std::string::npos) index = std::stoul(rest.substr(bar + 1));
    } catch (const std::exception&) {
      // An index that is no number, or too large for one, is treated like an unknown card and ends
      // in the same error.
      it = data_->byKey.end();
    }
    if (it == data_->byKey.end() || it->second->group || index >= it->second->emails.size())
      throw EMapiError("The address-book entry does not exist.");
    *static_cast<PropHolder*>(p.get()) = MailUserRow(*it->second, index);
    // Has to follow the assignment above, which replaces the whole property set and would wipe out
    // anything set earlier.
    PersonProps(*p, *it->second);
    p->objType_ = MAPI_MAILUSER;
  } else if (Strip(id, kP, &rest) || Strip(id, kG, &rest)) {
    auto it = data_->byKey.find(rest);
    // Either prefix leaves the same rest, so the id is tested again to learn the kind. A person's
    // key under a list prefix, or the reverse, is refused in the next step.
    bool group = id.rfind(kG, 0) == 0;
    if (it == data_->byKey.end() || it->second->group != group) throw EMapiError("The contact does not exist.");
    if (group) {
      GroupMessageProps(*p, *it->second, *data_);
      p->objType_ = MAPI_DISTLIST;
    } else {
      ContactMessageProps(*p, *it->second);
      p->objType_ = MAPI_MESSAGE;
    }
  } else if (id.empty() || Strip(id, kC, &rest)) {
    auto c = OpenContainer(id);
    *static_cast<PropHolder*>(p.get()) = *c;
    p->objType_ = MAPI_ABCONT;
  } else {
    throw EMapiError("The address-book entry does not exist.");
  }
  // Written last because two branches overwrite all properties with those of a row or container.
  p->SetProp(PR_OBJECT_TYPE, int64_t{p->objType_});
  if (objType) *objType = p->objType_;
  return p;
}

// Both tables are copies of what OpenContainer collected, so they do not touch the vCards again.
MapiTable AbContainer::HierarchyTable(int) const { return MapiTable(children_); }
MapiTable AbContainer::ContentsTable(int) const { return MapiTable(entries_); }

// ---- contact folders of the store ----------------------------------------------------------------

std::shared_ptr<MapiFolder> OpenContactFolder(std::shared_ptr<MsgStore> store, const std::string& collection) {
  auto data = BookData(*store);
  return std::make_shared<ContactFolder>(std::move(store), std::move(data), collection);
}

std::shared_ptr<MapiFolder> OpenContactFolderById(std::shared_ptr<MsgStore> store, const EntryId& id) {
  std::string rest;
  // Null means the id is of another kind, which lets MsgStore::OpenFolder raise its own error; an
  // id with the right prefix but an unknown collection raises here.
  if (!Strip(id, kF, &rest)) return nullptr;
  auto data = BookData(*store);
  if (!rest.empty() && !data->Collection(rest)) throw EMapiError("The contacts folder does not exist.");
  return std::make_shared<ContactFolder>(std::move(store), std::move(data), rest);
}

// Gives null for an id that is neither a contact nor a list. The store serves only to reach the
// address book and is not set in the message, so the item cannot be submitted.
std::shared_ptr<MapiMessage> OpenContactMessage(std::shared_ptr<MsgStore> store, const EntryId& id) {
  std::string rest;
  bool group = Strip(id, kG, &rest);
  if (!group && !Strip(id, kP, &rest)) return nullptr;
  auto data = BookData(*store);
  auto it = data->byKey.find(rest);
  if (it == data->byKey.end() || it->second->group != group) throw EMapiError("The contact does not exist.");
  auto m = std::make_shared<MapiMessage>();
  m->entryId_ = id;
  m->readOnly_ = true;
  m->SetProp(PR_ENTRYID, id);
  m->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MESSAGE});
  if (group) GroupMessageProps(*m, *it->second, *data);
  else ContactMessageProps(*m, *it->second);
  // Taken after the last property is set: SaveChanges compares the present properties with this
  // copy to find out whether a read-only item was altered.
  m->loaded_ = m->Props();
  return m;
}

}  // namespace kw::mapi
