// The message store over Maildir++ folders.
//
// Layout under the root: the root itself is the Inbox (cur/, new/, tmp/); every other folder is
// a directory ".Name" beside them, a sub-folder ".Parent.Child", each with its own cur/, new/,
// tmp/ and an empty "maildirfolder" file. A message is one file named by a unique name plus the
// flags after ":2,". New files are written to tmp/ and renamed into cur/ or new/; a move is a
// rename into the other folder. The entry id of a message is its unique name, which no rename
// changes; the entry id of a folder is its directory name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "KwAtomicFile.h"
#include "KwMailStoreImpl.h"
#include "KwPaths.h"
#include "KwMapi.h"
#include "KwMime.h"
#include "KwSubmit.h"
#include "KwText.h"

namespace kw::mapi {
namespace fs = std::filesystem;

// Declared ahead of its definition because ChildKey, in the unnamed namespace below, already needs
// it.
std::string StoreDirOfFolderKey(const std::string& root, const std::string& key);

namespace {

// Arrays rather than pointers, so that sizeof minus the closing zero gives the length of the
// prefix where ids are taken apart.
const char kMsgPrefix[] = "KWMM:";
const char kFolderPrefix[] = "KWMF:";

// Reads errno when it is called, so nothing that may change errno should run between the failed
// call and this one.
[[noreturn]] void FailErrno(const std::string& what) { throw EMapiError(what + ": " + std::strerror(errno)); }

// The empty first entry creates the folder itself before its three parts. A directory that exists
// already is accepted, so Logon can run this on a store that is in use and only missing parts are
// added.
void MakeMaildir(const std::string& dir, bool subFolder) {
  for (const char* sub : {"", "/cur", "/new", "/tmp"}) {
    std::string d = dir + sub;
    if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) FailErrno("Cannot create the mail folder " + d);
  }
  if (subFolder) {
    std::string marker = dir + "/maildirfolder";
    // Opened without truncating, so an existing marker stays as it is. A marker that cannot be
    // created is no error, as nothing here depends on it.
    int fd = open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
  }
}

// Looks at cur and new only; a missing tmp does not keep a directory from counting as a mail
// folder.
bool IsMaildir(const std::string& dir) {
  struct stat st{};
  return stat((dir + "/cur").c_str(), &st) == 0 && S_ISDIR(st.st_mode) && stat((dir + "/new").c_str(), &st) == 0;
}

// The unique part of a message file name (before the ":2," info).
std::string UniqueOf(const std::string& fileName) {
  // For "17.M5P9Q1.host:2,S" this gives "17.M5P9Q1.host". A file in new/ often has no info part,
  // and then the whole name is the unique one.
  size_t colon = fileName.find(':');
  return colon == std::string::npos ? fileName : fileName.substr(0, colon);
}

// Joins seconds, microseconds, process id, a counter and the host name. The counter keeps names
// apart that one process makes within the same microsecond, and being atomic it does so between
// threads too.
std::string NewUniqueName() {
  static std::atomic<unsigned> counter{0};
  char host[256] = "localhost";
  // One byte less than the array is offered, and the initializer has filled the rest with zeros,
  // so the name is terminated even when it is cut off.
  gethostname(host, sizeof host - 1);
  std::string h;
  // A slash would split the path, and a colon would be taken by UniqueOf for the start of the
  // flags. Host "a:b" with process 7 and counter 3 ends the name in "P7Q3.a_b".
  for (char* p = host; *p; ++p) h += (*p == '/' || *p == ':') ? '_' : *p;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long sec = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  long long usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
  return std::to_string(sec) + ".M" + std::to_string(usec) + "P" + std::to_string(getpid()) + "Q" +
         std::to_string(++counter) + "." + h;
}

// write() may take only part of the data or be interrupted by a signal, so the loop goes on from
// where the last call stopped. The path is used for the error text alone.
void WriteAll(int fd, const std::string& data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno("Cannot write " + path);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes data to dir/tmp/unique and flushes it; returns the temporary path.
std::string WriteTemp(const std::string& dir, const std::string& unique, const std::string& data) {
  std::string tmp = dir + "/tmp/" + unique;
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) FailErrno("Cannot create " + tmp);
  try {
    WriteAll(fd, data, tmp);
    // The data must be on disk before the caller renames the file; otherwise a crash could leave
    // the final name on a file that is empty or cut short.
    if (fsync(fd) != 0) FailErrno("Cannot flush " + tmp);
  } catch (...) {
    close(fd);
    unlink(tmp.c_str());
    throw;
  }
  // Stands outside the try block so that the handler above cannot close the same descriptor a
  // second time.
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    FailErrno("Cannot close " + tmp);
  }
  return tmp;
}

// A rename is a change to the directory, so it survives a crash for certain only once the
// directory is flushed too. Failure is ignored: the rename itself has been done by then.
void SyncDir(const std::string& dir) {
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

// Returns the header lines including the empty line that ends them. The limit is tested before
// each line, so the last one may go past it: with a limit of 10 and lines of 8 characters, two
// lines (18 bytes with their breaks) are read. A file that cannot be opened gives an empty string.
std::string ReadHead(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  std::string line;
  while (out.size() < limit && std::getline(in, line)) {
    out += line;
    out += '\n';
    // getline removes the line feed but leaves the carriage return, so an empty line of a CRLF
    // file arrives as a lone "\r".
    if (line.empty() || line == "\r") break;
  }
  return out;
}

// The key of the sub-folder `name` of parentKey: the existing folder whose name equals it
// ignoring case (folder names are told apart without case, as the programs' users expect), else
// the key a new folder gets.
std::string ChildKey(const std::string& root, const std::string& parentKey, const std::string& name) {
  // The root's key is empty, so "Work" below it becomes ".Work", and "Bills" below ".Work" becomes
  // ".Work.Bills".
  std::string key = (parentKey.empty() ? "." : parentKey + ".") + name;
  // An exact match goes first: it saves the listing and wins when two folders differ only in case.
  if (IsMaildir(StoreDirOfFolderKey(root, key))) return key;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root, ec)) {
    std::string n = e.path().filename().string();
    // Only the last name is compared without case; the parent part must match exactly, because
    // parentKey is already the spelling on disk. Parent ".Work" and name "bills" find
    // ".Work.Bills" but not ".WORK.Bills".
    if (n.size() == key.size() && n.compare(0, key.size() - name.size(), key, 0, key.size() - name.size()) == 0 &&
        LowerAscii(n) == LowerAscii(key) && IsMaildir(e.path().string()))
      return n;
  }
  return key;
}

// The dot is refused because it separates the levels in a folder key: "a.b" would turn into a
// folder b below a.
bool ValidFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Read as unsigned char, so that the bytes of UTF-8 letters count as 0x80 and above and are not
  // mistaken for control characters.
  for (unsigned char c : name)
    if (c == '.' || c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Zero stands for a file that cannot be examined, for instance because another program has just
// renamed it.
int64_t MTime(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The time a message was first written: the seconds that begin a unique name, else its mtime.
int64_t CreationTime(const std::string& unique, const std::string& path) {
  size_t dot = unique.find('.');
  // A leading dot must be ruled out, since all_of is true for an empty range and stoll would then
  // throw. Twelve digits at most keep the number within its type. "1700000000.M42P7Q3.host" gives
  // 1700000000, while "abc.x" falls back to the file time.
  if (dot != std::string::npos && dot > 0 && dot <= 12 &&
      std::all_of(unique.begin(), unique.begin() + static_cast<long>(dot), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return std::stoll(unique.substr(0, dot));
  return MTime(path);
}

// The text of an HTML body: tags dropped, the common entities decoded, in one pass.
std::string StripTags(const std::string& html) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&nbsp;", ' '}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(html.size());
  bool tag = false;
  const std::string_view h(html);
  for (size_t i = 0; i < h.size(); ++i) {
    const char c = h[i];
    if (c == '<') {
      tag = true;
    } else if (c == '>') {
      tag = false;
    } else if (!tag && c == '&') {
      char decoded = c;
      for (const auto& [name, value] : kEntities)
        if (h.compare(i, name.size(), name) == 0) {
          decoded = value;
          // Moves to the last character of the entity, and the loop's own step goes past it: for
          // "&lt;" that is 3 here and 1 there.
          i += name.size() - 1;
          break;
        }
      out += decoded;
    } else if (!tag) {
      out += c;
    }
  }
  return out;
}

// The result keeps its dot and its case: "dir.x/photo.JPG" gives ".JPG". Cutting off the
// directories first prevents "dir.x/photo" from yielding a piece of the directory name.
std::string ExtensionOf(const std::string& name) {
  size_t slash = name.find_last_of("/\\:");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Used by ToRfc5322 when an attachment has no usable type of its own. An unknown or missing
// extension gives the general binary type.
std::string MimeTypeForExtension(const std::string& ext) {
  std::string e = LowerAscii(ext);
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".gif") return "image/gif";
  if (e == ".png") return "image/png";
  if (e == ".bmp") return "image/bmp";
  if (e == ".htm" || e == ".html") return "text/html";
  if (e == ".txt") return "text/plain";
  if (e == ".pdf") return "application/pdf";
  return "application/octet-stream";
}

}  // namespace

// ---- paths of the store ----------------------------------------------------------------------

std::string StoreDirOfFolderKey(const std::string& root, const std::string& key) {
  // The key is joined to the root unchecked; keys that come from an entry id are examined in
  // MsgStore::OpenFolder before they are used.
  return key.empty() ? root : root + "/" + key;
}

EntryId FolderEntryId(const std::string& key) { return kFolderPrefix + key; }

// An empty key is a valid result and means the Inbox, so callers must go by the return value and
// not by the key.
bool FolderKeyOfEntryId(const EntryId& id, std::string* key) {
  if (id.rfind(kFolderPrefix, 0) != 0) return false;
  *key = id.substr(sizeof kFolderPrefix - 1);
  return true;
}

EntryId MessageEntryId(const std::string& unique) { return kMsgPrefix + unique; }

// May already have stored a part when it returns false, so the result counts only on true. Slashes
// are refused because the name becomes part of a file path when a message is saved.
bool UniqueOfEntryId(const EntryId& id, std::string* unique) {
  if (id.rfind(kMsgPrefix, 0) != 0) return false;
  *unique = id.substr(sizeof kMsgPrefix - 1);
  return !unique->empty() && unique->find('/') == std::string::npos;
}

// Where the messages of a Maildir folder lie, by unique name: read once and again only when the
// folder has changed, so that opening each message of a large folder in turn costs one listing,
// not one listing a message.
struct FolderIndex {
  std::unordered_map<std::string, std::string> files;  // unique name -> path
  struct timespec stamp[2]{};                          // of cur/ and new/ when listed
  std::chrono::system_clock::time_point listed;
  bool valid = false;
};

// Guards the map and the contents of every index in it; Indexes() may be used only with this lock
// held, as FindMessageFile does.
std::mutex g_indexMutex;
std::unordered_map<std::string, FolderIndex>& Indexes() {
  static std::unordered_map<std::string, FolderIndex> indexes;
  return indexes;
}

// A directory that cannot be examined gets a zero stamp, so its later appearance shows up as a
// change.
void FolderStamps(const std::string& dir, struct timespec (&stamp)[2]) {
  int i = 0;
  for (const char* sub : {"/cur", "/new"}) {
    struct stat st{};
    stamp[i++] = stat((dir + sub).c_str(), &st) == 0 ? st.st_mtim : timespec{};
  }
}

bool SameStamps(const struct timespec (&a)[2], const struct timespec (&b)[2]) {
  for (int i = 0; i < 2; ++i)
    if (a[i].tv_sec != b[i].tv_sec || a[i].tv_nsec != b[i].tv_nsec) return false;
  return true;
}

void ListFolder(const std::string& dir, FolderIndex& index) {
  index.files.clear();
  // The stamps must be taken before the directories are read. If a file arrives during the
  // listing, the stored stamp is then older than the folder's, and the next miss lists again;
  // taken afterwards, the stamp would hide that file.
  FolderStamps(dir, index.stamp);
  index.listed = std::chrono::system_clock::now();
  for (const char* sub : {"/cur", "/new"}) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir + sub, ec)) {
      std::string n = e.path().filename().string();
      if (n.empty() || n[0] == '.') continue;
      // A unique name found in both parts ends up with its path in new/, which is listed second.
      index.files[UniqueOf(n)] = e.path().string();
    }
  }
  index.valid = true;
}

// Finds the file of a message in one Maildir folder; empty when it is not there.
std::string FindMessageFile(const std::string& dir, const std::string& unique) {
  // Held during a listing as well, so two threads do not fill the same index at once.
  std::lock_guard<std::mutex> lock(g_indexMutex);
  FolderIndex& index = Indexes()[dir];
  if (!index.valid) ListFolder(dir, index);
  auto hit = index.files.find(unique);
  struct stat st{};
  // The index may be behind, for a mail program renames the file when it changes flags. Asking for
  // the file itself is enough on a hit, and the folder's time stamps need no look.
  if (hit != index.files.end() && lstat(hit->second.c_str(), &st) == 0) return hit->second;
  // Not where it was, or not listed: list again when the folder changed since, or when it was
  // listed so soon after a change that a later one may carry the same time stamp.
  struct timespec now[2];
  FolderStamps(dir, now);
  // File times can be coarse, so a stamp within two seconds of the listing is not relied on.
  // Listed at 100, a folder stamped 99 is read again on a miss, while one stamped 90 is taken as
  // unchanged.
  const auto settled = index.listed - std::chrono::seconds(2);
  bool recent = false;
  for (const auto& t : index.stamp)
    recent = recent || std::chrono::system_clock::time_point(std::chrono::seconds(t.tv_sec)) >= settled;
  // At this point a hit means that the file has left its recorded path. Otherwise the name was not
  // listed, and a new listing pays only if the folder has changed or may have.
  if (hit != index.files.end() || !SameStamps(now, index.stamp) || recent) {
    ListFolder(dir, index);
    hit = index.files.find(unique);
    if (hit != index.files.end()) return hit->second;
  }
  return {};
}

// ---- Maildir folders -------------------------------------------------------------------------

MaildirFolder::MaildirFolder(std::shared_ptr<MsgStore> store, std::string key)
    : store_(std::move(store)), key_(std::move(key)) {
  // Does not test whether the folder exists; callers do so, or rely on the folders that Logon
  // creates.
  entryId_ = FolderEntryId(key_);
  SetProp(PR_ENTRYID, entryId_);
  SetProp(PR_OBJECT_TYPE, int64_t{MAPI_FOLDER});
  std::string name = "Inbox";
  // The display name is the last part of the key: ".Work.Bills" shows as "Bills" and ".Drafts" as
  // "Drafts".
  if (!key_.empty()) name = key_.substr(key_.rfind('.') + 1);
  SetProp(PR_DISPLAY_NAME, name);
  SetProp(PR_CONTAINER_CLASS, std::string("IPF.Note"));
}

std::string MaildirFolder::Dir() const { return StoreDirOfFolderKey(store_->Root(), key_); }

// Finds direct children by name alone, since all folders lie side by side under the root. For
// ".Work" the prefix is ".Work.", so ".Work.Bills" counts and ".Work.Bills.Old" does not, having
// another dot in the rest. Sorting gives a steady order, which a directory listing does not
// promise.
std::vector<std::string> MaildirFolder::ChildKeys() const {
  std::vector<std::string> out;
  std::string prefix = key_.empty() ? "." : key_ + ".";
  std::error_code ec;
  for (auto& e : fs::directory_iterator(store_->Root(), ec)) {
    std::string n = e.path().filename().string();
    if (n.size() <= prefix.size() || n.rfind(prefix, 0) != 0 || n == "." || n == "..") continue;
    std::string rest = n.substr(prefix.size());
    if (rest.find('.') != std::string::npos || !IsMaildir(e.path().string())) continue;
    out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lists the disk afresh on each call and does not use the folder index, so it also sees files that
// other programs have just delivered.
std::vector<std::string> MaildirFolder::MessageFiles() const {
  std::vector<std::string> out;
  for (const char* sub : {"/cur", "/new"}) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(Dir() + sub, ec)) {
      std::string n = e.path().filename().string();
      if (n.empty() || n[0] == '.' || !e.is_regular_file(ec)) continue;
      out.push_back(e.path().string());
    }
  }
  // Compares unique names without their flags, so marking a message as read does not move it. For
  // names that begin with equally long seconds this is also the order of arrival.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return UniqueOf(fs::path(a).filename().string()) < UniqueOf(fs::path(b).filename().string());
  });
  return out;
}

size_t MaildirFolder::Count() const { return MessageFiles().size(); }

MapiTable MaildirFolder::HierarchyTable(int) const {
  store_->Session().RequireExtended("The folder hierarchy");
  std::vector<PropHolder> rows;
  for (auto& key : ChildKeys()) {
    MaildirFolder child(store_, key);
    // Copies just the property part of the folder object into the row. The count below needs a
    // full listing of each child, so the cost grows with the number of messages.
    PropHolder r = child;
    r.SetProp(PR_SUBFOLDERS, !child.ChildKeys().empty());
    r.SetProp(PR_CONTENT_COUNT, static_cast<int64_t>(child.Count()));
    rows.push_back(std::move(r));
  }
  return MapiTable(std::move(rows));
}

// Reads only the header part of each file, at most about 256 KiB, so that a folder with large
// attachments can still be listed quickly.
MapiTable MaildirFolder::ContentsTable(int) const {
  store_->Session().RequireActive();
  std::vector<PropHolder> rows;
  for (auto& path : MessageFiles()) {
    std::string unique = UniqueOf(fs::path(path).filename().string());
    PropHolder r;
    r.SetProp(PR_ENTRYID, MessageEntryId(unique));
    r.SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MESSAGE});
    r.SetProp(PR_MESSAGE_SIZE, FileSize(path));
    r.SetProp(PR_LAST_MODIFICATION_TIME, SysTime{MTime(path)});
    r.SetProp(PR_CREATION_TIME, SysTime{CreationTime(unique, path)});
    // Stands when the header cannot be parsed; the subject and sender are then missing from the
    // row, while size and times are present.
    std::string cls = "IPM.Note";
    try {
      MimeMessage head = ParseMessage(ReadHead(path, 256 * 1024));
      cls = head.messageClass;
      r.SetProp(PR_SUBJECT, head.subject);
      r.SetProp(PR_DISPLAY_NAME, head.subject);
      r.SetProp(PR_SENDER_NAME, head.sender.name);
      r.SetProp(PR_SENDER_EMAIL_ADDRESS, head.sender.address);
      if (head.date) r.SetProp(PR_CLIENT_SUBMIT_TIME, SysTime{*head.date});
    } catch (const std::exception&) {
      // A file that does not parse is still listed; opening it tells what is wrong.
    }
    r.SetProp(PR_MESSAGE_CLASS, cls);
    rows.push_back(std::move(r));
  }
  return MapiTable(std::move(rows));
}

// Nothing reaches the disk yet. The message remembers this folder's directory, and SaveChanges
// writes its file there.
std::shared_ptr<MapiMessage> MaildirFolder::CreateMessage(const std::string& messageClass) {
  store_->Session().RequireActive();
  auto m = std::make_shared<MapiMessage>();
  m->store_ = store_;
  m->folderDir_ = Dir();
  m->SetProp(PR_MESSAGE_CLASS, messageClass.empty() ? std::string("IPM.Note") : messageClass);
  m->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MESSAGE});
  // The entry id is given at creation; the file gets the same unique name when it is saved.
  m->entryId_ = MessageEntryId(NewUniqueName());
  m->SetProp(PR_ENTRYID, m->entryId_);
  return m;
}

std::shared_ptr<MapiMessage> MaildirFolder::OpenMessage(const EntryId& id, int) const {
  store_->Session().RequireActive();
  std::string unique;
  if (!UniqueOfEntryId(id, &unique)) throw EMapiError("Not a message entry id.");
  // Searches this folder only; MsgStore::OpenMessage is the way to find a message that has been
  // moved elsewhere.
  std::string file = FindMessageFile(Dir(), unique);
  if (file.empty()) throw EMapiError("The message is not in the folder \"" + Name() + "\".");
  return LoadMessage(store_, Dir(), file);
}

std::shared_ptr<MapiFolder> MaildirFolder::CreateFolder(const std::string& name, const std::string& comment,
                                                        bool openIfExists, const std::string& folderClass) {
  store_->Session().RequireExtended("Creating a folder");
  (void)comment;
  (void)folderClass;
  if (!ValidFolderName(name))
    throw EMapiError("The folder name \"" + name + "\" cannot be used (empty, or holding \".\", \"/\" or \"\\\").");
  // An existing folder that differs only in case is found here, so asking for "bills" beside
  // "Bills" opens that one or raises the error, depending on openIfExists.
  std::string key = ChildKey(store_->Root(), key_, name);
  std::string dir = StoreDirOfFolderKey(store_->Root(), key);
  if (IsMaildir(dir)) {
    if (!openIfExists) throw EMapiError("The folder \"" + name + "\" exists already.");
  } else {
    MakeMaildir(dir, true);
  }
  return std::make_shared<MaildirFolder>(store_, key);
}

// A move keeps the file name and with it the entry id, while a copy gets a new unique name and so
// an id of its own.
void MaildirFolder::CopyMessage(const EntryId& id, MapiFolder& destBase, bool move) {
  store_->Session().RequireExtended("Moving or copying a message");
  auto* dest = dynamic_cast<MaildirFolder*>(&destBase);
  if (!dest) throw EMapiError("Messages can be moved only between mail folders.");
  std::string unique;
  if (!UniqueOfEntryId(id, &unique)) throw EMapiError("Not a message entry id.");
  std::string file = FindMessageFile(Dir(), unique);
  if (file.empty()) throw EMapiError("The message is not in the folder \"" + Name() + "\".");
  // Moving or copying into the same folder does nothing, so no second copy appears there.
  if (dest->Dir() == Dir()) return;
  std::string name = fs::path(file).filename().string();
  // The part is kept, so mail still lying in new/ arrives in new/ and stays unseen.
  std::string sub = fs::path(file).parent_path().filename().string();
  if (move) {
    std::string target = dest->Dir() + "/" + sub + "/" + name;
    if (!kw::RenameNoReplace(file, target)) FailErrno("Cannot move the message to \"" + dest->Name() + "\"");
    // The rename changed two directories, and both are flushed: the target first, then the one the
    // file left.
    SyncDir(dest->Dir() + "/" + sub);
    SyncDir(Dir() + "/" + sub);
  } else {
    std::string data = kw::ReadWholeFile(file);
    std::string u = NewUniqueName();
    // Carries the flags over to the copy: with the file "u1:2,S" and the unique name "u1" the rest
    // is ":2,S".
    std::string info = name.size() > unique.size() ? name.substr(unique.size()) : std::string();
    // Written to the target folder's own tmp/, because a rename works only within one file system.
    std::string tmp = WriteTemp(dest->Dir(), u, data);
    std::string target = dest->Dir() + "/" + sub + "/" + u + info;
    if (!kw::RenameNoReplace(tmp, target)) {
      unlink(tmp.c_str());
      FailErrno("Cannot copy the message to \"" + dest->Name() + "\"");
    }
    SyncDir(dest->Dir() + "/" + sub);
  }
}

void MaildirFolder::DeleteMessage(const EntryId& id) {
  store_->Session().RequireActive();
  std::string unique;
  if (!UniqueOfEntryId(id, &unique)) throw EMapiError("Not a message entry id.");
  // A message that is not in the folder (never saved, or gone already) needs no deleting.
  std::string file = FindMessageFile(Dir(), unique);
  // The folder index is not told; its entry is found stale by the lstat in FindMessageFile when
  // the id is asked for again.
  if (!file.empty() && unlink(file.c_str()) != 0) FailErrno("Cannot delete the message");
}

// ---- reading a message -----------------------------------------------------------------------

std::shared_ptr<MapiMessage> LoadMessage(std::shared_ptr<MsgStore> store, const std::string& dir,
                                         const std::string& file) {
  // The whole file is read once and used three times: for parsing, for the size and for the header
  // text.
  std::string bytes = kw::ReadWholeFile(file);
  MimeMessage mm = ParseMessage(bytes);
  auto m = std::make_shared<MapiMessage>();
  m->store_ = std::move(store);
  m->folderDir_ = dir;
  m->file_ = file;
  // Marks the message as coming from the store: the methods that change it refuse from now on, and
  // SaveChanges accepts it only unaltered.
  m->readOnly_ = true;
  std::string unique = UniqueOf(fs::path(file).filename().string());
  m->entryId_ = MessageEntryId(unique);
  m->SetProp(PR_ENTRYID, m->entryId_);
  m->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_MESSAGE});
  m->SetProp(PR_MESSAGE_CLASS, mm.messageClass);
  m->SetProp(PR_SUBJECT, mm.subject);
  std::string norm = mm.subject;
  size_t colon = norm.find(": ");
  // Removes one short prefix of up to three characters: "Re: Plan" (colon at 2) and "Fwd: Plan"
  // (colon at 3) become "Plan", while "Note: Plan" (colon at 4) stays. "Re: Re: Plan" keeps its
  // second prefix.
  if (colon != std::string::npos && colon <= 3) norm = norm.substr(colon + 2);
  m->SetProp(PR_NORMALIZED_SUBJECT, norm);
  m->SetProp(PR_SENDER_NAME, mm.sender.name);
  m->SetProp(PR_SENDER_EMAIL_ADDRESS, mm.sender.address);
  m->SetProp(PR_SENDER_ADDRTYPE, std::string("SMTP"));
  m->SetProp(PR_SENT_REPRESENTING_NAME, mm.from.name);
  m->SetProp(PR_SENT_REPRESENTING_EMAIL_ADDRESS, mm.from.address);
  if (mm.date) m->SetProp(PR_CLIENT_SUBMIT_TIME, SysTime{*mm.date});
  m->SetProp(PR_MESSAGE_DELIVERY_TIME, SysTime{MTime(file)});
  m->SetProp(PR_LAST_MODIFICATION_TIME, SysTime{MTime(file)});
  m->SetProp(PR_CREATION_TIME, SysTime{CreationTime(unique, file)});
  m->SetProp(PR_MESSAGE_SIZE, static_cast<int64_t>(bytes.size()));
  {
    // The header block as it stands in the file, up to the empty line that ends it.
    size_t end = bytes.find("\n\n");
    size_t crlf = bytes.find("\r\n\r\n");
    // Whichever empty line comes first ends the header, for a CRLF header may be followed by a
    // body with bare line feeds. Without an empty line the whole file counts as header.
    if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) end = crlf;
    m->SetProp(PR_TRANSPORT_MESSAGE_HEADERS, bytes.substr(0, end == std::string::npos ? bytes.size() : end));
  }
  if (mm.hasHtml) m->SetProp(PR_BODY_HTML, mm.html);
  if (mm.hasText) m->SetProp(PR_BODY, mm.text);
  else if (mm.hasHtml) m->SetProp(PR_BODY, StripTags(mm.html));
  m->SetProp(PR_HASATTACH, !mm.attachments.empty());
  std::string displayTo;
  // Adds one row for each address, in the order To, Cc, Bcc as called below. Only the To names go
  // into the display text, joined like "Ann; Bob"; an address without a name stands for itself.
  auto addRecips = [&](const std::vector<MimeAddress>& list, int type) {
    for (auto& a : list) {
      PropHolder r;
      std::string name = a.name.empty() ? a.address : a.name;
      r.SetProp(PR_RECIPIENT_TYPE, int64_t{type});
      r.SetProp(PR_DISPLAY_NAME, name);
      r.SetProp(PR_ADDRTYPE, std::string("SMTP"));
      r.SetProp(PR_EMAIL_ADDRESS, a.address);
      r.SetProp(PR_SMTP_ADDRESS, a.address);
      r.SetProp(PR_ENTRYID, MakeOneOffEntryId(name, "SMTP", a.address));
      m->recipients_.push_back(std::move(r));
      if (type == MAPI_TO) displayTo += (displayTo.empty() ? "" : "; ") + name;
    }
  };
  addRecips(mm.to, MAPI_TO);
  addRecips(mm.cc, MAPI_CC);
  addRecips(mm.bcc, MAPI_BCC);
  m->SetProp(PR_DISPLAY_TO, displayTo);
  int num = 0;
  for (auto& a : mm.attachments) {
    auto at = std::make_shared<MapiAttach>();
    // The back reference is weak, since the message owns its attachments and a strong one would
    // keep both alive for good.
    at->owner_ = m;
    at->num_ = num;
    std::string fname = !a.fileName.empty() ? a.fileName : a.name;
    // Pictures inside an HTML body often have no file name, so the content id and then the content
    // location serve as the name to show.
    std::string display = !fname.empty() ? fname : !a.contentId.empty() ? a.contentId : a.contentLocation;
    at->SetProp(PR_ATTACH_NUM, int64_t{num});
    at->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ATTACH});
    at->SetProp(PR_ATTACH_METHOD, int64_t{ATTACH_BY_VALUE});
    at->SetProp(PR_ATTACH_CONTENT_ID, a.contentId);
    at->SetProp(PR_ATTACH_CONTENT_LOCATION, a.contentLocation);
    at->SetProp(PR_ATTACH_FILENAME, fname);
    at->SetProp(PR_ATTACH_LONG_FILENAME, fname);
    at->SetProp(PR_DISPLAY_NAME, display);
    at->SetProp(PR_ATTACH_EXTENSION, ExtensionOf(fname));
    at->SetProp(PR_ATTACH_MIME_TAG, a.contentType);
    at->SetProp(PR_ATTACH_SIZE, static_cast<int64_t>(a.data.size()));
    at->SetProp(PR_ATTACH_DATA_BIN, a.data);
    at->saved_ = true;
    m->attachments_.push_back(std::move(at));
    ++num;
  }
  // Has to stay the last step: a property set after this copy would make SaveChanges believe that
  // the message was altered.
  m->loaded_ = m->Props();
  return m;
}

// ---- attachments -----------------------------------------------------------------------------

void MapiAttach::LoadFromData(const std::string& bytes, const std::string& name) {
  // An attachment whose message is already gone has no owner to ask and can still be filled.
  if (auto owner = owner_.lock(); owner && owner->readOnly_) throw EMapiError("The message cannot be changed.");
  SetProp(PR_ATTACH_DATA_BIN, bytes);
  SetProp(PR_ATTACH_SIZE, static_cast<int64_t>(bytes.size()));
  // The given name is only a fallback and does not replace a file name set earlier.
  if (!name.empty() && !PropByTag(PR_ATTACH_FILENAME).Exists()) SetProp(PR_ATTACH_FILENAME, name);
}

// Only sets a mark in memory; the bytes reach the disk when the message itself is saved.
void MapiAttach::SaveChanges(int) {
  if (auto owner = owner_.lock(); owner && owner->readOnly_) throw EMapiError("The message cannot be changed.");
  saved_ = true;
}

// ---- messages --------------------------------------------------------------------------------

MapiTable MapiMessage::AttachmentTable() const {
  std::vector<PropHolder> rows;
  for (auto& a : attachments_) {
    // Works on a copy, so taking the data out of the row leaves the attachment whole. Without it
    // the table stays small, however large the files are.
    PropHolder r = *a;
    r.DeleteProp(PR_ATTACH_DATA_BIN);
    rows.push_back(std::move(r));
  }
  return MapiTable(std::move(rows));
}

std::shared_ptr<MapiAttach> MapiMessage::OpenAttach(int num) const {
  for (auto& a : attachments_)
    if (a->num_ == num) return a;
  throw EMapiError("The message has no attachment " + std::to_string(num) + ".");
}

std::shared_ptr<MapiAttach> MapiMessage::CreateAttach() {
  if (readOnly_) throw EMapiError("The message cannot be changed.");
  // A message without a store has no session to ask, so the check is skipped for it.
  if (store_) store_->Session().RequireExtended("Attaching a part with a content id");
  auto a = std::make_shared<MapiAttach>();
  a->owner_ = weak_from_this();
  // Numbers follow the position, from 0 on, as they do in LoadMessage, and OpenAttach finds the
  // attachment by this number.
  a->num_ = static_cast<int>(attachments_.size());
  a->SetProp(PR_ATTACH_NUM, int64_t{a->num_});
  a->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_ATTACH});
  attachments_.push_back(a);
  return a;
}

MapiTable MapiMessage::RecipientTable() const { return MapiTable(recipients_); }

void MapiMessage::ModifyRecipients(const MapiTable& table, int) {
  if (readOnly_) throw EMapiError("The message cannot be changed.");
  // Replaces the whole list: a caller that wants to add one recipient must pass the existing rows
  // along with it.
  recipients_ = table.Rows();
}

// HTML and plain text are separate properties. Setting one leaves the other, and ToRfc5322 writes
// both when both exist.
void MapiMessage::SetBody(const std::string& text, int format) {
  if (readOnly_) throw EMapiError("The message cannot be changed.");
  if (format == BODY_HTML) SetProp(PR_BODY_HTML, text);
  else SetProp(PR_BODY, text);
}

std::string MapiMessage::GetBody(int format) const {
  return PropByTag(format == BODY_HTML ? PR_BODY_HTML : PR_BODY).AsString();
}

namespace {

// Takes the address from the row, or from the one-off entry id when the row has none. The result
// may still have an empty address, which each caller deals with in its own way.
MimeAddress RecipientAddress(const PropHolder& r) {
  MimeAddress a;
  a.address = r.PropByTag(PR_EMAIL_ADDRESS).AsString();
  a.name = r.PropByTag(PR_DISPLAY_NAME).AsString();
  if (a.address.empty()) {
    std::string name, type, addr;
    if (ParseOneOffEntryId(r.PropByTag(PR_ENTRYID).AsBinary(), &name, &type, &addr)) {
      a.address = addr;
      if (a.name.empty()) a.name = name;
    }
  }
  // Names that merely repeat the address, as LoadMessage fills them in, are dropped again so that
  // the header shows the bare address.
  if (a.name == a.address) a.name.clear();
  return a;
}

}  // namespace

// Builds the text of the message from its properties, recipients and attachments without changing
// any of them. The session's identity goes before the sender properties, which serve only when it
// has no address.
std::string MapiMessage::ToRfc5322() const {
  MimeBuild b;
  if (store_) {
    const SessionOptions& o = store_->Session().Options();
    b.from = {o.identityName, o.identityAddress};
  }
  if (b.from.address.empty()) {
    b.from.address = PropByTag(PR_SENDER_EMAIL_ADDRESS).AsString();
    b.from.name = PropByTag(PR_SENDER_NAME).AsString();
  }
  for (auto& r : recipients_) {
    MimeAddress a = RecipientAddress(r);
    if (a.address.empty()) continue;
    int64_t type = r.PropByTag(PR_RECIPIENT_TYPE).AsInteger();
    if (type == MAPI_CC) b.cc.push_back(a);
    else if (type != MAPI_BCC) b.to.push_back(a);
  }
  size_t at = b.from.address.rfind('@');
  if (at != std::string::npos && at + 1 < b.from.address.size()) b.messageIdDomain = b.from.address.substr(at + 1);
  b.subject = PropByTag(PR_SUBJECT).AsString();
  // A line break in the subject would begin a new header line, so its characters become spaces:
  // "A\r\nB" is written with two spaces between A and B.
  if (HasLineBreak(b.subject)) {
    for (auto& c : b.subject)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  auto submit = PropByTag(PR_CLIENT_SUBMIT_TIME).AsSysTime();
  b.date = submit ? submit->unix
                  : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (PropByTag(PR_BODY_HTML).Exists()) {
    b.hasHtml = true;
    b.html = PropByTag(PR_BODY_HTML).AsString();
  }
  if (PropByTag(PR_BODY).Exists()) {
    b.hasText = true;
    b.text = PropByTag(PR_BODY).AsString();
  }
  for (auto& a : attachments_) {
    MimeAttachment ma;
    ma.data = a->Data();
    ma.contentId = a->PropByTag(PR_ATTACH_CONTENT_ID).AsString();
    ma.contentLocation = a->PropByTag(PR_ATTACH_CONTENT_LOCATION).AsString();
    ma.fileName = a->PropByTag(PR_ATTACH_LONG_FILENAME).AsString();
    if (ma.fileName.empty()) ma.fileName = a->PropByTag(PR_ATTACH_FILENAME).AsString();
    if (ma.fileName.empty()) ma.fileName = a->PropByTag(PR_DISPLAY_NAME).AsString();
    ma.contentType = LowerAscii(a->PropByTag(PR_ATTACH_MIME_TAG).AsString());
    // A type must have text after its slash to be used. "image/" on "a.PNG" is replaced by
    // "image/png" from the extension, and so is a type without a slash or no type at all.
    if (ma.contentType.empty() || ma.contentType.back() == '/' || ma.contentType.find('/') == std::string::npos)
      ma.contentType = MimeTypeForExtension(ExtensionOf(ma.fileName));
    else if (ma.contentType == "image/jpg")
      ma.contentType = "image/jpeg";
    // Unlike the subject, these are refused and not repaired, since an altered content id would no
    // longer match the reference in the HTML body.
    for (auto* s : {&ma.contentId, &ma.contentLocation, &ma.fileName})
      if (HasLineBreak(*s)) throw EMapiError("An attachment name or content id holds a line break.");
    b.attachments.push_back(std::move(ma));
  }
  return BuildMessage(b);
}

// Writes a new message to cur/ the first time and replaces the same file afterwards. The text is
// built before any file is touched, so a failure there leaves the disk as it was.
void MapiMessage::SaveChanges(int) {
  if (readOnly_) {
    // Saving a read-only message without changes is accepted quietly, so callers may save whatever
    // they have opened.
    if (props_ != loaded_) throw EMapiError("A message read from the store cannot be changed.");
    return;
  }
  if (!store_) throw EMapiError("Contact items cannot be saved here.");
  store_->Session().RequireActive();
  std::string data = ToRfc5322();
  bool draft = fs::path(folderDir_).filename().string() == ".Drafts";
  if (file_.empty()) {
    std::string unique;
    // Uses the name promised by the entry id that CreateMessage gave out, so the id a caller
    // already holds stays valid after the save.
    if (!UniqueOfEntryId(entryId_, &unique)) unique = NewUniqueName();
    std::string tmp = WriteTemp(folderDir_, unique, data);
    // A file with flags belongs in cur/. S marks it as seen and D as a draft, in the alphabetical
    // order that Maildir asks for.
    std::string target = folderDir_ + "/cur/" + unique + (draft ? ":2,DS" : ":2,S");
    if (!kw::RenameNoReplace(tmp, target)) {
      // unlink may change errno, so the reason of the failed rename is kept for the message.
      int e = errno;
      unlink(tmp.c_str());
      errno = e;
      FailErrno("Cannot store the message");
    }
    SyncDir(folderDir_ + "/cur");
    file_ = target;
    entryId_ = MessageEntryId(unique);
  } else {
    // The file is replaced whole: the new content goes to tmp/ and is renamed over it.
    std::string tmp = WriteTemp(folderDir_, NewUniqueName(), data);
    // A plain rename is wanted here because it replaces the old file in one step: a reader sees
    // either the old or the new content. The file name stays, and so does the entry id.
    if (rename(tmp.c_str(), file_.c_str()) != 0) {
      int e = errno;
      unlink(tmp.c_str());
      errno = e;
      FailErrno("Cannot store the message");
    }
    SyncDir(fs::path(file_).parent_path().string());
  }
  SetProp(PR_ENTRYID, entryId_);
  SetProp(PR_MESSAGE_SIZE, static_cast<int64_t>(data.size()));
  // Read back from disk after the rename, so the properties agree with what the folder's contents
  // table shows.
  SetProp(PR_LAST_MODIFICATION_TIME, SysTime{MTime(file_)});
  SetProp(PR_CREATION_TIME, SysTime{CreationTime(UniqueOf(fs::path(file_).filename().string()), file_)});
}

// The order matters: check all addresses, set the date, save, send, then file or delete the
// message. A refused address therefore stops everything before a file is written or anything is
// sent.
void MapiMessage::SubmitMessage() {
  if (!store_) throw EMapiError("Contact items cannot be sent.");
  MapiSession& session = store_->Session();
  session.RequireActive();
  if (readOnly_) throw EMapiError("A message read from the store cannot be sent again.");
  std::vector<std::string> recipients;
  for (auto& r : recipients_) {
    // Includes blind-copy recipients, who are missing from the header and get the message only
    // through this list.
    MimeAddress a = RecipientAddress(r);
    if (!IsSafeAddressArgument(a.address)) throw EMapiError("The recipient address \"" + a.address + "\" is refused.");
    recipients.push_back(a.address);
  }
  if (recipients.empty()) throw EMapiError("The message has no recipient.");
  std::string from = session.Options().identityAddress;
  if (from.empty()) from = PropByTag(PR_SENDER_EMAIL_ADDRESS).AsString();
  if (!IsSafeAddressArgument(from))
    throw EMapiError(from.empty() ? "No sender address is set for the mail session."
                                  : "The sender address \"" + from + "\" is refused.");
  // Set before saving, so that the date in the file, in the sent copy and in the property is the
  // same one.
  if (!PropByTag(PR_CLIENT_SUBMIT_TIME).Exists())
    SetProp(PR_CLIENT_SUBMIT_TIME,
            SysTime{std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()});
  // The message is on disk in its folder before it leaves, so a failure loses nothing.
  SaveChanges(KEEP_OPEN_READWRITE);
  // Sends the bytes read back from the saved file, so what leaves is what the folder holds.
  RunSendmail(session.Options().sendmailCommand, from, recipients, kw::ReadWholeFile(file_),
              session.Options().submitTimeoutSeconds, session.Options().whileSubmitting);
  EntryId sent = PropByTag(PR_SENTMAIL_ENTRYID).AsBinary();
  bool deleteAfter = PropByTag(PR_DELETE_AFTER_SUBMIT).AsBoolean();
  // Without a folder for sent messages, or with deletion asked for, the file is removed after
  // sending and no copy stays in the store.
  if (!deleteAfter && !sent.empty()) {
    auto target = store_->OpenFolder(sent);
    auto* dest = dynamic_cast<MaildirFolder*>(target.get());
    if (!dest) throw EMapiError("The folder for sent messages is not a mail folder.");
    // When the message already lies in the folder for sent mail it stays in place. Otherwise it
    // moves under the same file name, so its entry id still finds it.
    if (dest->Dir() != folderDir_) {
      std::string name = fs::path(file_).filename().string();
      std::string to = dest->Dir() + "/cur/" + name;
      if (!kw::RenameNoReplace(file_, to)) FailErrno("Cannot move the sent message to \"" + dest->Name() + "\"");
      SyncDir(dest->Dir() + "/cur");
      file_ = to;
      folderDir_ = dest->Dir();
    }
  } else {
    unlink(file_.c_str());
    file_.clear();
  }
  // From here on the message behaves like one read from the store: it cannot be sent twice, and a
  // later save without changes does nothing.
  readOnly_ = true;
  loaded_ = props_;
}

// ---- the store -------------------------------------------------------------------------------

std::shared_ptr<MapiFolder> MsgStore::RootFolder() {
  session_->RequireActive();
  return std::make_shared<MaildirFolder>(shared_from_this(), "");
}

// The mail folders are opened by fixed keys without a look at the disk, since Logon has created
// them. The Inbox is the root itself, so it has the same empty key as RootFolder().
std::shared_ptr<MapiFolder> MsgStore::OpenFolderByType(int folderType, int, int) {
  session_->RequireActive();
  switch (folderType) {
    case FOLDER_INBOX:
      return std::make_shared<MaildirFolder>(shared_from_this(), "");
    case FOLDER_OUTBOX:
      return std::make_shared<MaildirFolder>(shared_from_this(), ".Outbox");
    case FOLDER_SENT_ITEMS:
      return std::make_shared<MaildirFolder>(shared_from_this(), ".Sent Items");
    case FOLDER_DRAFTS:
      return std::make_shared<MaildirFolder>(shared_from_this(), ".Drafts");
    case FOLDER_CONTACTS:
      session_->RequireExtended("The contacts folder");
      return OpenContactFolder(shared_from_this(), "");
    default:
      throw EMapiError("Unknown folder type " + std::to_string(folderType) + ".");
  }
}

// Takes a path with either kind of slash and resolves it level by level. Empty parts are skipped,
// so "/Work//Bills" equals "Work/Bills", and an empty name opens the Inbox.
std::shared_ptr<MapiFolder> MsgStore::OpenFolderByName(const std::string& name) {
  session_->RequireExtended("Opening a folder by name");
  std::string key;
  std::string part;
  auto flush = [&] {
    if (part.empty()) return;
    // "Inbox" in any case stands for the root as long as no other folder has been named:
    // "Inbox/Work" is ".Work", but "Work/Inbox" is the folder ".Work.Inbox".
    if (key.empty() && LowerAscii(part) == "inbox") {
      part.clear();
      return;
    }
    if (!ValidFolderName(part)) throw EMapiError("There is no folder \"" + name + "\".");
    // Each level continues from the spelling found on disk, which ChildKey needs in order to match
    // the parent part exactly.
    key = ChildKey(root_, key, part);
    part.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') flush();
    else part += c;
  }
  // The last part has no slash behind it and must be added here.
  flush();
  // Needed because ChildKey also returns a key for a folder that does not exist. Only the complete
  // path is tested, not each level.
  if (!IsMaildir(StoreDirOfFolderKey(root_, key))) throw EMapiError("There is no folder \"" + name + "\".");
  return std::make_shared<MaildirFolder>(shared_from_this(), key);
}

std::shared_ptr<MapiFolder> MsgStore::OpenFolder(const EntryId& id, int) {
  session_->RequireActive();
  std::string key;
  if (FolderKeyOfEntryId(id, &key)) {
    // The key becomes part of a path, so it must begin with a dot and may hold neither a slash nor
    // two dots in a row; that keeps it to a directory directly under the root.
    if (!key.empty() && (key[0] != '.' || key.find('/') != std::string::npos || key.find("..") != std::string::npos))
      throw EMapiError("Not a folder entry id.");
    if (!IsMaildir(StoreDirOfFolderKey(root_, key))) throw EMapiError("The folder does not exist.");
    return std::make_shared<MaildirFolder>(shared_from_this(), key);
  }
  // Contact folders have another prefix; null means that the id is not one of theirs either.
  if (auto f = OpenContactFolderById(shared_from_this(), id)) return f;
  throw EMapiError("Not a folder entry id.");
}

std::shared_ptr<MapiMessage> MsgStore::OpenMessage(const EntryId& id, int) {
  session_->RequireActive();
  std::string unique;
  if (UniqueOfEntryId(id, &unique)) {
    // The Inbox is searched first, then every other dotted entry under the root. Since the id does
    // not name a folder, a message is found here even after it has been moved. Entries that are no
    // mail folders simply yield no file.
    std::vector<std::string> keys{""};
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root_, ec)) {
      std::string n = e.path().filename().string();
      if (n.size() > 1 && n[0] == '.' && n != "..") keys.push_back(n);
    }
    for (auto& k : keys) {
      std::string dir = StoreDirOfFolderKey(root_, k);
      std::string file = FindMessageFile(dir, unique);
      if (!file.empty()) return LoadMessage(shared_from_this(), dir, file);
    }
    throw EMapiError("The message does not exist (any more).");
  }
  if (auto m = OpenContactMessage(shared_from_this(), id)) return m;
  throw EMapiError("Not a message entry id.");
}

// ---- session: logon and entries ----------------------------------------------------------------

void MapiSession::Logon() {
  // A second logon does nothing, so changed options for the mail root or extended mode take effect
  // only after a logoff.
  if (active_) return;
  const std::string& root = options_.mailRoot;
  if (root.empty()) throw EMapiError("No folder is set for the mail store.");
  try {
    try {
      kw::MakeDirs(root, true);  // the store holds addresses: no access for others
    } catch (const std::runtime_error& e) {
      // Turned into the store's own exception so that the outer handler catches it and puts the
      // same opening words before it.
      throw EMapiError(e.what());
    }
    MakeMaildir(root, false);
    for (const char* f : {".Drafts", ".Sent Items", ".Outbox"}) MakeMaildir(root + "/" + f, true);
  } catch (const EMapiError& e) {
    throw EMapiError(std::string("Cannot log on to the mail store: ") + e.what());
  }
  extended_ = options_.useExtendedMapi;
  loaded_ = true;
  // Set last, so a logon that fails part of the way leaves the session inactive and can be tried
  // again.
  active_ = true;
}

void MapiSession::Logoff() {
  // Stores and address books handed out before stay objects, but refuse to work from now on.
  active_ = false;
  // Drops just the session's own hold: a caller's book keeps its data, but its methods that ask
  // for an active session raise.
  book_.reset();
}

// Makes a new store object on each call. It holds the session strongly, so a session lives at
// least as long as its stores, unlike the address book, which holds it weakly.
std::shared_ptr<MsgStore> MapiSession::OpenDefaultMsgStore(int) {
  RequireActive();
  std::shared_ptr<MsgStore> store(new MsgStore());
  store->session_ = shared_from_this();
  store->root_ = options_.mailRoot;
  store->SetProp(PR_ENTRYID, std::string("KWMS:") + options_.mailRoot);
  store->SetProp(PR_OBJECT_TYPE, int64_t{MAPI_STORE});
  store->SetProp(PR_DISPLAY_NAME, std::string("Mail"));
  store->SetProp(PR_IPM_SENTMAIL_ENTRYID, FolderEntryId(".Sent Items"));
  return store;
}

// Sorts the id by its prefix: message, mail folder, and all else to the address book, which raises
// for ids it does not know.
std::shared_ptr<PropHolder> MapiSession::OpenEntry(const EntryId& id, int, int* objType) {
  RequireActive();
  std::string unique, key;
  if (UniqueOfEntryId(id, &unique)) {
    if (objType) *objType = MAPI_MESSAGE;
    return OpenDefaultMsgStore()->OpenMessage(id);
  }
  if (FolderKeyOfEntryId(id, &key)) {
    if (objType) *objType = MAPI_FOLDER;
    return OpenDefaultMsgStore()->OpenFolder(id);
  }
  int type = 0;
  std::shared_ptr<PropHolder> p = CurrentAddressBook()->OpenEntry(id, &type);
  // The address book gives a contact as bare properties, so it is opened again through the store
  // to become a real message object. Distribution lists keep the object from the book.
  if (type == MAPI_MESSAGE) p = OpenDefaultMsgStore()->OpenMessage(id);
  if (objType) *objType = type;
  return p;
}

}  // namespace kw::mapi
