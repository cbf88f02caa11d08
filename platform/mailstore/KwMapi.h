#pragma once
// The desktop mail store of the programs: a session that logs on to the user's mail folders and
// address book, message stores, folders, messages, attachments, recipient tables and the address
// book, all addressed with the standard property tags of the messaging interface the programs were
// written against.
//
// Underneath:
//  - the message store is a set of Maildir++ folders under one root (Inbox is the root itself,
//    the other folders are ".Name" and ".Parent.Child" beside it); messages are RFC 5322 files,
//    written to tmp/ and renamed into place; a move is a rename;
//  - the address book is a folder of vCard collections (one sub-folder a container, one card a
//    file, as the vdir layout has it); persons give mail users and contact items, cards of kind
//    "group" give distribution lists;
//  - submission runs a sendmail-compatible command with an argument list, never through a shell.
//
// Everything is synchronous and meant for the GUI thread. Every failing operation throws
// EMapiError (or a std::runtime_error of the file layer) with a readable text.
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace kw::mapi {

// ---- errors --------------------------------------------------------------------------------
class EMapiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- property tags ---------------------------------------------------------------------------
// A tag is the property id in the high word and its type in the low word.
constexpr uint32_t PT_LONG = 0x0003, PT_BOOLEAN = 0x000B, PT_STRING8 = 0x001E, PT_UNICODE = 0x001F,
                   PT_SYSTIME = 0x0040, PT_BINARY = 0x0102, PT_MV_BINARY = 0x1102;
constexpr uint32_t PropId(uint32_t tag) { return tag >> 16; }
constexpr uint32_t PropType(uint32_t tag) { return tag & 0xFFFF; }

constexpr uint32_t PR_MESSAGE_CLASS = 0x001A001E;
constexpr uint32_t PR_SUBJECT = 0x0037001E;
constexpr uint32_t PR_CLIENT_SUBMIT_TIME = 0x00390040;
constexpr uint32_t PR_SENT_REPRESENTING_NAME = 0x0042001E;
constexpr uint32_t PR_TRANSPORT_MESSAGE_HEADERS = 0x007D001E;  // the header block as received
constexpr uint32_t PR_SENT_REPRESENTING_EMAIL_ADDRESS = 0x0065001E;
constexpr uint32_t PR_NORMALIZED_SUBJECT = 0x0E1D001E;
constexpr uint32_t PR_RECIPIENT_TYPE = 0x0C150003;
constexpr uint32_t PR_SENDER_NAME = 0x0C1A001E;
constexpr uint32_t PR_SENDER_ADDRTYPE = 0x0C1E001E;
constexpr uint32_t PR_SENDER_EMAIL_ADDRESS = 0x0C1F001E;
constexpr uint32_t PR_DELETE_AFTER_SUBMIT = 0x0E01000B;
constexpr uint32_t PR_DISPLAY_TO = 0x0E04001E;
constexpr uint32_t PR_MESSAGE_DELIVERY_TIME = 0x0E060040;
constexpr uint32_t PR_SENTMAIL_ENTRYID = 0x0E0A0102;
constexpr uint32_t PR_MESSAGE_SIZE = 0x0E080003;
constexpr uint32_t PR_HASATTACH = 0x0E1B000B;
constexpr uint32_t PR_ATTACH_NUM = 0x0E210003;
constexpr uint32_t PR_ATTACH_SIZE = 0x0E200003;
constexpr uint32_t PR_OBJECT_TYPE = 0x0FFE0003;
constexpr uint32_t PR_ENTRYID = 0x0FFF0102;
constexpr uint32_t PR_BODY = 0x1000001E;
constexpr uint32_t PR_BODY_HTML = 0x1013001E;
constexpr uint32_t PR_DISPLAY_NAME = 0x3001001E;
constexpr uint32_t PR_DISPLAY_NAME_W = 0x3001001F;
constexpr uint32_t PR_ADDRTYPE = 0x3002001E;
constexpr uint32_t PR_EMAIL_ADDRESS = 0x3003001E;
constexpr uint32_t PR_EMAIL_ADDRESS_W = 0x3003001F;
constexpr uint32_t PR_COMMENT = 0x3004001E;
constexpr uint32_t PR_CREATION_TIME = 0x30070040;
constexpr uint32_t PR_LAST_MODIFICATION_TIME = 0x30080040;
constexpr uint32_t PR_CONTENT_COUNT = 0x36020003;
constexpr uint32_t PR_SUBFOLDERS = 0x360A000B;
constexpr uint32_t PR_CONTAINER_CLASS = 0x3613001E;
constexpr uint32_t PR_IPM_SENTMAIL_ENTRYID = 0x35E40102;
constexpr uint32_t PR_ATTACH_DATA_BIN = 0x37010102;
constexpr uint32_t PR_ATTACH_EXTENSION = 0x3703001E;
constexpr uint32_t PR_ATTACH_FILENAME = 0x3704001E;
constexpr uint32_t PR_ATTACH_METHOD = 0x37050003;
constexpr uint32_t PR_ATTACH_LONG_FILENAME = 0x3707001E;
constexpr uint32_t PR_ATTACH_MIME_TAG = 0x370E001E;
constexpr uint32_t PR_ATTACH_CONTENT_ID = 0x3712001E;
constexpr uint32_t PR_ATTACH_CONTENT_LOCATION = 0x3713001E;
constexpr uint32_t PR_ATTACHMENT_FLAGS = 0x7FFD0003;
constexpr uint32_t PR_SEND_RICH_INFO = 0x3A40000B;
constexpr uint32_t PR_SMTP_ADDRESS = 0x39FE001E;
// Person properties of mail users and contact items.
constexpr uint32_t PR_GENERATION = 0x3A05001E;
constexpr uint32_t PR_GIVEN_NAME = 0x3A06001E;
constexpr uint32_t PR_BUSINESS_TELEPHONE_NUMBER = 0x3A08001E;
constexpr uint32_t PR_HOME_TELEPHONE_NUMBER = 0x3A09001E;
constexpr uint32_t PR_SURNAME = 0x3A11001E;
constexpr uint32_t PR_COMPANY_NAME = 0x3A16001E;
constexpr uint32_t PR_TITLE = 0x3A17001E;
constexpr uint32_t PR_BUSINESS_FAX_NUMBER = 0x3A24001E;
constexpr uint32_t PR_LOCALITY = 0x3A27001E;
constexpr uint32_t PR_STATE_OR_PROVINCE = 0x3A28001E;
constexpr uint32_t PR_STREET_ADDRESS = 0x3A29001E;
constexpr uint32_t PR_POSTAL_CODE = 0x3A2A001E;
constexpr uint32_t PR_POST_OFFICE_BOX = 0x3A2B001E;
constexpr uint32_t PR_BIRTHDAY = 0x3A420040;
constexpr uint32_t PR_MIDDLE_NAME = 0x3A44001E;
constexpr uint32_t PR_DISPLAY_NAME_PREFIX = 0x3A45001E;
constexpr uint32_t PR_SPOUSE_NAME = 0x3A48001E;
constexpr uint32_t PR_GENDER = 0x3A4D0002;  // 0 unspecified, 1 female, 2 male
constexpr uint32_t PR_HOME_ADDRESS_CITY = 0x3A59001E;
constexpr uint32_t PR_HOME_ADDRESS_POSTAL_CODE = 0x3A5B001E;
constexpr uint32_t PR_HOME_ADDRESS_STATE_OR_PROVINCE = 0x3A5C001E;
constexpr uint32_t PR_HOME_ADDRESS_STREET = 0x3A5D001E;
constexpr uint32_t PR_HOME_ADDRESS_POST_OFFICE_BOX = 0x3A5E001E;

// Named properties of the address property set, by numeric id. PropByName gives an item whose
// PropTag is the tag to use in contents-table columns.
constexpr const char* PSETID_Address = "{00062004-0000-0000-C000-000000000046}";
constexpr uint32_t LID_EMAIL1_ADDRESS = 0x8083;       // string
constexpr uint32_t LID_DISTLIST_MEMBERS = 0x8055;     // multi-valued binary
constexpr uint32_t LID_DISTLIST_ONEOFFS = 0x8054;     // multi-valued binary

// Object types.
constexpr int MAPI_STORE = 1, MAPI_ADDRBOOK = 2, MAPI_FOLDER = 3, MAPI_ABCONT = 4, MAPI_MESSAGE = 5,
              MAPI_MAILUSER = 6, MAPI_ATTACH = 7, MAPI_DISTLIST = 8;
// Folder types of OpenFolderByType.
constexpr int FOLDER_INBOX = 2, FOLDER_OUTBOX = 4, FOLDER_SENT_ITEMS = 8, FOLDER_CONTACTS = 512,
              FOLDER_DRAFTS = 0x4000;
// Recipient types, attachment methods, save flags, body formats.
constexpr int MAPI_TO = 1, MAPI_CC = 2, MAPI_BCC = 3;
constexpr int ATTACH_BY_VALUE = 1;
constexpr int KEEP_OPEN_READONLY = 1, KEEP_OPEN_READWRITE = 2;
constexpr int BODY_PLAIN = 1, BODY_HTML = 2;

// ---- values ----------------------------------------------------------------------------------
using EntryId = std::string;  // opaque bytes; empty means Null
struct SysTime {              // a point in time, seconds since 1970 UTC
  int64_t unix = 0;
  bool operator==(const SysTime&) const = default;
};
using PropValue = std::variant<std::monostate, int64_t, bool, std::string, std::vector<std::string>, SysTime>;

// A date and time in local time, as the programs show them.
struct LocalDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool valid = false;
};

// One property as read from an object or a table row.
class PropItem {
 public:
  PropItem() = default;
  PropItem(uint32_t tag, PropValue value) : tag_(tag), value_(std::move(value)) {}
  uint32_t PropTag() const { return tag_; }
  bool Exists() const { return !std::holds_alternative<std::monostate>(value_); }
  const PropValue& AsVariant() const { return value_; }
  // Text of any value ("" when absent); times as mm/dd/yyyy and, when not midnight, hh:nn:ss.
  std::string AsString() const;
  int64_t AsInteger() const;   // 0 when absent or not a number
  bool AsBoolean() const;
  std::optional<SysTime> AsSysTime() const;
  LocalDateTime AsDateTime() const;  // local time; !valid when absent
  std::string AsBinary() const;      // the bytes of a binary (or string) value
  std::vector<std::string> AsMultiBinary() const;  // an absent value is an empty array

 private:
  uint32_t tag_ = 0;
  PropValue value_;
};

// An object with properties. Properties are found by id: a string asked for in its 8-bit or its
// Unicode form gives the same value (both are UTF-8 here).
class PropHolder {
 public:
  virtual ~PropHolder() = default;
  PropItem PropByTag(uint32_t tag) const;
  PropItem PropByName(const std::string& guid, uint32_t id) const;
  void SetProp(uint32_t tag, PropValue value);
  void DeleteProp(uint32_t tag);
  const std::map<uint32_t, std::pair<uint32_t, PropValue>>& Props() const { return props_; }

 protected:
  std::map<uint32_t, std::pair<uint32_t, PropValue>> props_;  // id -> (tag, value)
};

// A snapshot table of rows (contents, hierarchy, attachment and recipient tables) with a cursor.
class MapiTable {
 public:
  MapiTable() = default;
  explicit MapiTable(std::vector<PropHolder> rows) : rows_(std::move(rows)) {}
  void SetColumns(std::vector<uint32_t> tags) { columns_ = std::move(tags); }
  const std::vector<uint32_t>& Columns() const { return columns_; }
  bool First() { pos_ = 0; return !IsEof(); }
  bool Next() { if (pos_ < rows_.size()) ++pos_; return !IsEof(); }
  bool IsEof() const { return pos_ >= rows_.size(); }
  size_t RowCount() const { return rows_.size(); }
  // A field of the current row; absent at the end of the table.
  PropItem FieldByTag(uint32_t tag) const;
  // Recipient tables are built row by row.
  void Clear() { rows_.clear(); pos_ = 0; }
  void AppendRow() { rows_.emplace_back(); pos_ = rows_.size() - 1; }
  void SetField(uint32_t tag, PropValue value);
  // Turns the current row into a one-off recipient: its entry id is built from display name,
  // address type and address.
  void MakeOneOff();
  const std::vector<PropHolder>& Rows() const { return rows_; }

 private:
  std::vector<PropHolder> rows_;
  std::vector<uint32_t> columns_;
  size_t pos_ = 0;
};

// Entry id of a one-off recipient and its parts.
EntryId MakeOneOffEntryId(const std::string& displayName, const std::string& addrType,
                          const std::string& address);
bool ParseOneOffEntryId(const EntryId& id, std::string* displayName, std::string* addrType,
                        std::string* address);

// ---- session options -------------------------------------------------------------------------
struct SessionOptions {
  // Root of the Maildir++ folders; default $KWS_MAIL_ROOT, else $XDG_DATA_HOME/kws/Mail.
  std::string mailRoot;
  // Root of the vCard collections; default $KWS_CONTACTS_ROOT, else $XDG_DATA_HOME/kws/Contacts.
  std::string contactsRoot;
  // The sendmail-compatible command and its fixed arguments; default /usr/sbin/sendmail.
  std::vector<std::string> sendmailCommand;
  double submitTimeoutSeconds = 300;
  // Called again and again while the command runs (about every 50 ms), so that a window stays
  // alive; returning false stops the command at once (the submission then fails, see KwSubmit.h).
  std::function<bool()> whileSubmitting;
  // Who the user is (the identity of the session): display name and address.
  std::string identityName;
  std::string identityAddress;
  // Extended interface (false: the restricted mode that stands in for the simple interface).
  bool useExtendedMapi = true;
};
SessionOptions DefaultSessionOptions();
// Splits a command setting into program and arguments at blanks; double quotes group words.
// Nothing is expanded: no variables, no globbing, no shell.
std::vector<std::string> SplitCommandLine(const std::string& setting);

class MapiSession;
class MsgStore;
class MapiFolder;
class MapiMessage;
class MapiAttach;
class AddrBook;
class AbContainer;
class MapiProp;
class EntryList;

// Inside the store: reading a message file and a contact item.
std::shared_ptr<MapiMessage> LoadMessage(std::shared_ptr<MsgStore> store, const std::string& dir,
                                         const std::string& file);
std::shared_ptr<MapiMessage> OpenContactMessage(std::shared_ptr<MsgStore> store, const EntryId& id);

// ---- attachments -----------------------------------------------------------------------------
class MapiAttach : public PropHolder {
 public:
  int Num() const { return num_; }
  // The attachment's data from a stream or buffer, under a name.
  void LoadFromData(const std::string& bytes, const std::string& name);
  std::string Data() const { return PropByTag(PR_ATTACH_DATA_BIN).AsBinary(); }
  void SaveChanges(int flags);  // commits the attachment to its (unsaved) message

 private:
  friend class MapiMessage;
  friend std::shared_ptr<MapiMessage> LoadMessage(std::shared_ptr<MsgStore>, const std::string&, const std::string&);
  std::weak_ptr<MapiMessage> owner_;
  int num_ = 0;
  bool saved_ = false;
};

// ---- messages --------------------------------------------------------------------------------
class MapiMessage : public PropHolder, public std::enable_shared_from_this<MapiMessage> {
 public:
  const EntryId& EntryID() const { return entryId_; }
  MapiTable AttachmentTable() const;  // PR_ATTACH_NUM and the attachment properties
  std::shared_ptr<MapiAttach> OpenAttach(int num) const;
  std::shared_ptr<MapiAttach> CreateAttach();
  MapiTable RecipientTable() const;
  void ModifyRecipients(const MapiTable& table, int flags = 0);
  // Body text: BODY_HTML sets the HTML body (the message is then edited in HTML), BODY_PLAIN the
  // plain-text one.
  void SetBody(const std::string& text, int format);
  std::string GetBody(int format) const;
  // Writes a new message into its folder (a new file, or its own file replaced whole). A message
  // read from the store is kept as it is on disk: saving it unchanged does nothing, saving it
  // changed is refused, so that nothing the file holds is lost.
  void SaveChanges(int flags = KEEP_OPEN_READWRITE);
  // Hands the message to the sendmail command. It is first written into its folder; after the
  // command succeeded it goes to the folder named by PR_SENTMAIL_ENTRYID, else it is removed.
  // When the command fails the message stays in its folder and the error is raised.
  void SubmitMessage();
  // The message in RFC 5322 form, as it would be written.
  std::string ToRfc5322() const;
  bool ReadOnly() const { return readOnly_; }

 private:
  friend class MaildirFolder;
  friend class MsgStore;
  friend class MapiAttach;
  friend std::shared_ptr<MapiMessage> LoadMessage(std::shared_ptr<MsgStore>, const std::string&, const std::string&);
  friend std::shared_ptr<MapiMessage> OpenContactMessage(std::shared_ptr<MsgStore>, const EntryId&);
  std::shared_ptr<MsgStore> store_;  // null for contact items
  std::string folderDir_;            // the Maildir folder of the message
  std::string file_;                 // its file; empty while unsaved
  EntryId entryId_;
  std::vector<std::shared_ptr<MapiAttach>> attachments_;
  std::vector<PropHolder> recipients_;
  bool readOnly_ = false;
  std::map<uint32_t, std::pair<uint32_t, PropValue>> loaded_;  // properties as read
};

// ---- folders ---------------------------------------------------------------------------------
class MapiFolder : public PropHolder, public std::enable_shared_from_this<MapiFolder> {
 public:
  const EntryId& EntryID() const { return entryId_; }
  std::string Name() const { return PropByTag(PR_DISPLAY_NAME).AsString(); }
  // Sub-folders: PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_SUBFOLDERS, PR_CONTENT_COUNT,
  // PR_CONTAINER_CLASS, PR_COMMENT.
  virtual MapiTable HierarchyTable(int flags = 0) const = 0;
  // Messages: PR_ENTRYID, PR_OBJECT_TYPE, PR_MESSAGE_CLASS, PR_DISPLAY_NAME (the subject),
  // PR_SUBJECT, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME, PR_CREATION_TIME and, for contact
  // folders, the Email1 named property.
  virtual MapiTable ContentsTable(int flags = 0) const = 0;
  virtual size_t Count() const = 0;
  virtual std::shared_ptr<MapiMessage> CreateMessage(const std::string& messageClass) = 0;
  virtual std::shared_ptr<MapiMessage> OpenMessage(const EntryId& id, int flags = 0) const = 0;
  // Creates a sub-folder, or opens it when it exists and openIfExists is set.
  virtual std::shared_ptr<MapiFolder> CreateFolder(const std::string& name, const std::string& comment,
                                                   bool openIfExists, const std::string& folderClass = "IPF.Note") = 0;
  // Copies or moves one message into dest.
  virtual void CopyMessage(const EntryId& id, MapiFolder& dest, bool move) = 0;
  virtual void DeleteMessage(const EntryId& id) = 0;

 protected:
  EntryId entryId_;
};

// ---- stores ----------------------------------------------------------------------------------
class MsgStore : public PropHolder, public std::enable_shared_from_this<MsgStore> {
 public:
  std::shared_ptr<MapiFolder> OpenFolderByType(int folderType, int access = 1, int flags = 0);
  // A folder by its name below the root; "Inbox" is the root; "A/B" or "A\B" is B inside A.
  std::shared_ptr<MapiFolder> OpenFolderByName(const std::string& name);
  std::shared_ptr<MapiFolder> OpenFolder(const EntryId& id, int flags = 0);
  // A message by its entry id, wherever it lies in the store.
  std::shared_ptr<MapiMessage> OpenMessage(const EntryId& id, int flags = 0);
  std::shared_ptr<MapiFolder> RootFolder();
  MapiSession& Session() const { return *session_; }
  const std::string& Root() const { return root_; }

 private:
  friend class MapiSession;
  friend class MaildirFolder;
  friend class MapiMessage;
  std::shared_ptr<MapiSession> session_;
  std::string root_;
};

// ---- address book ----------------------------------------------------------------------------
// A list of entry ids compared as the address book compares them.
class EntryList {
 public:
  void Add(const EntryId& id) { ids_.push_back(id); }
  int IndexOf(const EntryId& id) const;
  size_t Count() const { return ids_.size(); }

 private:
  std::vector<EntryId> ids_;
};

class MapiProp : public PropHolder {  // mail users and contact items opened by entry id
 public:
  const EntryId& EntryID() const { return entryId_; }
  EntryId entryId_;
  int objType_ = 0;
};

class AbContainer : public PropHolder {
 public:
  const EntryId& EntryID() const { return entryId_; }
  // Sub-containers: PR_ENTRYID, PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_NORMALIZED_SUBJECT.
  MapiTable HierarchyTable(int flags = 0) const;
  // Entries: mail users (one per address of a person) and distribution lists with PR_ENTRYID,
  // PR_DISPLAY_NAME, PR_OBJECT_TYPE, PR_EMAIL_ADDRESS, PR_SMTP_ADDRESS, PR_NORMALIZED_SUBJECT.
  MapiTable ContentsTable(int flags = 0) const;

 private:
  friend class AddrBook;
  EntryId entryId_;
  std::vector<PropHolder> children_;
  std::vector<PropHolder> entries_;
};

class AddrBook : public std::enable_shared_from_this<AddrBook> {
 public:
  // The root container for an empty id; a collection or a distribution list otherwise.
  std::shared_ptr<AbContainer> OpenContainer(const EntryId& id, int access = 0, int flags = 0);
  std::shared_ptr<MapiProp> OpenMailUser(const EntryId& id, int access = 0, int flags = 0);
  // Any address-book entry: mail user, distribution list, contact item or one-off address.
  std::shared_ptr<MapiProp> OpenEntry(const EntryId& id, int* objType);
  EntryList CreateEntryList() const { return {}; }
  // Member entry ids of distribution lists are stored unwrapped here: this gives the id itself.
  EntryId UnwrapEntryId(const EntryId& id) const { return id; }
  bool CompareEntryIDs(const EntryId& a, const EntryId& b) const;
  EntryId GetGalId() const { return {}; }       // no global address list: Null
  EntryId GetPabId() const;                     // the personal address book: the root
  MapiTable CreateRecipTable() const { return {}; }
  EntryId CreateOneOff(const std::string& name, const std::string& addrType, const std::string& address) const {
    return MakeOneOffEntryId(name, addrType, address);
  }

  // Inside the store: the cards the address book was read from.
  struct Data;
  std::shared_ptr<Data> data_;
};

// ---- session ---------------------------------------------------------------------------------
class MapiSession : public std::enable_shared_from_this<MapiSession> {
 public:
  static std::shared_ptr<MapiSession> Create(SessionOptions options = DefaultSessionOptions());
  ~MapiSession();
  SessionOptions& Options() { return options_; }
  const SessionOptions& Options() const { return options_; }

  // Logon makes the folders (Inbox, Drafts, Sent Items, Outbox) exist under the root.
  void Logon();
  void Logoff();
  bool Active() const { return active_; }
  void SetActive(bool on) { on ? Logon() : Logoff(); }
  // Which interface is loaded: none before the first logon.
  bool InterfaceLoaded() const { return loaded_; }
  bool IsExtendedMapi() const { return loaded_ && extended_; }
  bool IsSimpleMapi() const { return loaded_ && !extended_; }

  // The user's identity: PR_DISPLAY_NAME_W, PR_SMTP_ADDRESS, PR_EMAIL_ADDRESS_W.
  std::shared_ptr<MapiProp> QueryIdentity();
  std::shared_ptr<MsgStore> OpenDefaultMsgStore(int access = 1);
  // Reads the address book's folders afresh; the session keeps what it read for the contact
  // folders and entries opened after it.
  std::shared_ptr<AddrBook> AddressBook(int flags = 0);
  // The address book as last read (read now when it was not read yet).
  std::shared_ptr<AddrBook> CurrentAddressBook();
  // Any entry id: a message, folder, mail user, contact item or one-off recipient.
  std::shared_ptr<PropHolder> OpenEntry(const EntryId& id, int flags, int* objType);

  // Throws when the operation is not available in the restricted mode.
  void RequireExtended(const char* what) const;
  void RequireActive() const;

 private:
  MapiSession() = default;
  SessionOptions options_;
  bool active_ = false;
  bool loaded_ = false;
  bool extended_ = true;
  std::shared_ptr<AddrBook> book_;  // the address book as last read, from the folder bookRoot_
  std::string bookRoot_;
};

}  // namespace kw::mapi
