/*
 * Keeps Windows-style settings, keys with named values, in one REGEDIT4 text file for each of two
 * roots. Readers go through Read and writers through Change; both call Load, which parses the file
 * into a Hive or reuses the cached one while the file's identity is unchanged. Change also holds a
 * lock file, works on a copy, writes the whole hive and then renews the cache. A process-wide
 * mutex guards the cache, so Load must be called with it held. Keys and root names are matched
 * without regard to ASCII case but written in their stored spelling.
 */
#include "KwRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "KwAtomicFile.h"
#include "KwPaths.h"
#include "KwText.h"

namespace kw::reg {
namespace {

// A variable that is set but empty counts as not set, so HivePath then uses its default place.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Key paths

// Splits a key path into its parts; nullopt when a part is empty or there is none.
std::optional<std::vector<std::string>> SplitKey(std::string_view key) {
  // One backslash at either end is tolerated: "\Kw\App\" gives "Kw" and "App". A doubled one is
  // not, since "Kw\\App" has an empty part between the two and yields nullopt.
  if (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  if (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  if (key.empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t p = key.find('\\', start);
    std::string_view part = key.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  // The result holds at least one part, which Hive::Create depends on.
  return parts;
}

// Joins the first count parts to the root; with a count of 0 the result is the root name alone, as
// for a key line that names just a root.
std::string JoinKey(const char* root, const std::vector<std::string>& parts, size_t count) {
  std::string r = root;
  for (size_t i = 0; i < count; ++i) r += "\\" + parts[i];
  return r;
}

// Brings long and short root names in any case to one spelling, so "hkcu" and "HKEY_CURRENT_USER"
// lead to the same keys. An empty result means unknown, which ParseHiveText reports as an error.
// Keys of roots that the public functions do not address are accepted too and survive a rewrite.
std::string CanonicalRoot(std::string_view r) {
  std::string l = LowerAscii(r);
  if (l == "hkey_current_user" || l == "hkcu") return "HKEY_CURRENT_USER";
  if (l == "hkey_local_machine" || l == "hklm") return "HKEY_LOCAL_MACHINE";
  if (l == "hkey_classes_root" || l == "hkcr") return "HKEY_CLASSES_ROOT";
  if (l == "hkey_users" || l == "hku") return "HKEY_USERS";
  if (l == "hkey_current_config" || l == "hkcc") return "HKEY_CURRENT_CONFIG";
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// The hive in memory: keys by their lower-case full path, so that a key's sub-keys follow it.

struct Hive {
  // The map key is the lower-case path used for searching, while HiveKey::path keeps the spelling
  // that is written to the file.
  std::map<std::string, HiveKey> keys;

  HiveKey* Find(const std::string& fullPath) {
    auto it = keys.find(LowerAscii(fullPath));
    return it == keys.end() ? nullptr : &it->second;
  }
  // Creates the key and every missing parent; keeps the case of parts that exist already.
  HiveKey& Create(const char* root, const std::vector<std::string>& parts) {
    // The parts must not be empty, or this would still be null at the return; callers pass what
    // SplitKey gave them.
    HiveKey* k = nullptr;
    std::string path = root;
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string wanted = path + "\\" + parts[i];
      auto it = keys.find(LowerAscii(wanted));
      if (it == keys.end()) it = keys.emplace(LowerAscii(wanted), HiveKey{wanted, {}}).first;
      k = &it->second;
      // Going on from the stored spelling keeps a subtree uniform: with "Software" present,
      // creating "software\Kw" adds "Software\Kw".
      path = k->path;
    }
    return *k;
  }
  // Keys below a key share the prefix "path\", so they lie together in the map (though not
  // always right after the key itself: "a\b2" sorts between "a\b" and "a\b\c").
  bool Erase(const std::string& fullPath) {
    std::string l = LowerAscii(fullPath);
    // The key itself may be absent while keys below it exist, so both removals count towards the
    // result.
    bool any = keys.erase(l) > 0;
    std::string prefix = l + "\\";
    auto it = keys.lower_bound(prefix);
    while (it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      it = keys.erase(it);
      any = true;
    }
    return any;
  }
  bool Exists(const std::string& fullPath) {
    // A key also exists when only keys below it were written: a file may list a key without its parents.
    std::string l = LowerAscii(fullPath);
    if (keys.count(l)) return true;
    std::string prefix = l + "\\";
    // The first entry not less than the prefix is the only one to test: if a key with this prefix
    // exists, the search lands on one.
    auto it = keys.lower_bound(prefix);
    return it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }
};

// ---------------------------------------------------------------------------------------------
// Text format

void Fail(const std::string& file, size_t line, const std::string& what) {
  // This must throw and not return, because callers go on to use the value they have just found to
  // be bad.
  throw ERegistryException("Settings file " + file + " line " + std::to_string(line) + ": " + what);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string starting at s[pos] == '"'; returns the text and moves pos past the quote.
std::optional<std::string> ReadQuoted(std::string_view s, size_t& pos) {
  // On failure pos may stand anywhere, so a caller has to give up the line after a nullopt.
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string r;
  for (++pos; pos < s.size(); ++pos) {
    char c = s[pos];
    if (c == '"') {
      ++pos;
      return r;
    }
    if (c == '\\') {
      if (++pos >= s.size()) return std::nullopt;
      switch (s[pos]) {
        case '\\': r += '\\'; break;
        case '"': r += '"'; break;
        case 'n': r += '\n'; break;
        case 'r': r += '\r'; break;
        case '0': r += '\0'; break;
        // An unknown escape makes the whole string invalid; dropping the backslash would change
        // the value silently at the next write.
        default: return std::nullopt;
      }
    } else {
      r += c;
    }
  }
  // The text ended before a closing quote.
  return std::nullopt;
}

// The counterpart of ReadQuoted; the two lists of escapes must stay in step. A line feed has to be
// escaped because ParseHiveText cuts the text into lines before it looks at quotes.
std::string Quote(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '"': r += "\\\""; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\0': r += "\\0"; break;
      default: r += c;
    }
  }
  return r + "\"";
}

// Blanks are allowed around the bytes and nothing at all means zero bytes: "01, ff" gives two
// bytes, while "01," is refused because a comma must be followed by another pair.
std::optional<std::string> ParseHexBytes(std::string_view s) {
  std::string r;
  size_t i = 0;
  auto skipBlanks = [&] { while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i; };
  skipBlanks();
  if (i == s.size()) return r;
  while (true) {
    skipBlanks();
    if (i + 2 > s.size()) return std::nullopt;
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    r += static_cast<char>(h * 16 + l);
    i += 2;
    skipBlanks();
    if (i == s.size()) return r;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// Accepts a quoted string, dword:, hex: and hex(type):, with the prefixes in lower case only.
// Anything else gives nullopt, and the caller adds the file and line to the error.
std::optional<Value> ParseData(std::string_view d) {
  size_t pos = 0;
  if (!d.empty() && d[0] == '"') {
    auto t = ReadQuoted(d, pos);
    if (!t) return std::nullopt;
    while (pos < d.size() && (d[pos] == ' ' || d[pos] == '\t')) ++pos;
    // Only blanks may follow the closing quote; other text would otherwise be lost without notice.
    if (pos != d.size()) return std::nullopt;
    return Value::String(*t);
  }
  if (d.substr(0, 6) == "dword:") {
    std::string_view h = d.substr(6);
    // Up to 8 digits fit into 32 bits, so the loop cannot overflow. Fewer are accepted as well:
    // "1f" gives 1 * 16 + 15 = 31.
    if (h.empty() || h.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : h) {
      int x = HexDigit(c);
      if (x < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(x);
    }
    return Value::DWord(v);
  }
  uint32_t type = static_cast<uint32_t>(ValueType::Binary);
  std::string_view rest;
  if (d.substr(0, 4) == "hex:") {
    rest = d.substr(4);
  } else if (d.substr(0, 4) == "hex(") {
    // Index 4 is the first character after "hex(", so finding the end there means the type is
    // missing.
    size_t close = d.find("):");
    if (close == std::string_view::npos || close == 4) return std::nullopt;
    type = 0;
    for (size_t i = 4; i < close; ++i) {
      int x = HexDigit(d[i]);
      // The type is also held to 8 digits, which keeps it within 32 bits.
      if (x < 0 || close - 4 > 8) return std::nullopt;
      type = type * 16 + static_cast<uint32_t>(x);
    }
    rest = d.substr(close + 2);
  } else {
    return std::nullopt;
  }
  auto bytes = ParseHexBytes(rest);
  if (!bytes) return std::nullopt;
  Value v;
  v.type = static_cast<ValueType>(type);
  if (v.type == ValueType::DWord) {
    // A number written as bytes has its lowest byte first: 01,02,00,00 gives 1 + 2 * 256 = 513. It
    // is stored in dword, so FormatData later writes it in the dword: form.
    if (bytes->size() != 4) return std::nullopt;
    v.dword = static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[0])) |
              static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[1])) << 8 |
              static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[2])) << 16 |
              static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[3])) << 24;
  } else {
    v.data = std::move(*bytes);
  }
  return v;
}

// Writes what ParseData can read back. Types without a form of their own keep their number in
// hex(type):, so a value of a type unknown here survives a rewrite.
std::string FormatData(const Value& v) {
  char buf[32];
  switch (v.type) {
    case ValueType::String:
      return Quote(v.data);
    case ValueType::DWord:
      std::snprintf(buf, sizeof buf, "dword:%08x", v.dword);
      return buf;
    default: {
      std::string r;
      if (v.type == ValueType::Binary) {
        r = "hex:";
      } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        r = buf;
      }
      for (size_t i = 0; i < v.data.size(); ++i) {
        // The cast keeps bytes from 80 upwards at two digits; a signed char would be widened as a
        // negative number and e9 would print as ffffffe9.
        std::snprintf(buf, sizeof buf, "%s%02x", i ? "," : "", static_cast<unsigned char>(v.data[i]));
        r += buf;
      }
      return r;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The store: one cached hive per file, re-read when the file on disk is another one.

struct FileId {
  // The default state, with exists false, stands for "no file at this path" and is what Load
  // stores for a missing file.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool exists = false;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  FileId id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  // Seconds and nanoseconds go into one number, so two edits within the same second can still
  // differ.
  id.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.exists = true;
  return id;
}

// The file whose content is cached stays open: while we hold it, its inode cannot be freed and
// given to a new file, so a file with the same inode number really is the same file (another
// writer always replaces the file by renaming a new one over it). Size and times catch a file
// edited in place.
struct Cached {
  FileId id;
  // While this is false, id and hive say nothing about the disk and Load must read the file.
  bool valid = false;
  int heldFd = -1;
  Hive hive;

  // Takes over the descriptor and closes the one held before; -1 just lets go. The caller must not
  // close a descriptor it has handed over.
  void Hold(int fd) {
    if (heldFd >= 0) close(heldFd);
    heldFd = fd;
  }
};

// Guards g_cache and the hives in it between threads; other processes are kept apart by HiveLock.
// It is not recursive, so a callback given to Read or Change must not call the public functions.
std::mutex g_mutex;
// Entries go by path, so a changed environment variable leads to another entry and not to the
// wrong content.
std::map<std::string, Cached> g_cache;

Hive ParseToHive(std::string_view text, const std::string& file) {
  Hive h;
  // The parsed list may name a key more than once, as it follows the file; the map needs it once.
  for (auto& k : ParseHiveText(text, file)) {
    std::string l = LowerAscii(k.path);
    auto it = h.keys.find(l);
    if (it == h.keys.end()) {
      h.keys.emplace(l, std::move(k));
    } else {
      // A key listed twice: its values are merged, later ones winning.
      for (auto& nv : k.values) {
        bool found = false;
        for (auto& old : it->second.values)
          if (SameText(old.first, nv.first)) {
            // Only the data is replaced, so the first spelling and place of the name stay. Blocks
            // with A=1, B=2 and later A=3 end as A=3, B=2.
            old.second = nv.second;
            found = true;
          }
        if (!found) it->second.values.push_back(std::move(nv));
      }
    }
  }
  return h;
}

// The hive as it is on disk now (from the cache when the file did not change).
Hive& Load(const std::string& path) {
  // A first use creates the entry with valid false, so none of the shortcuts below applies to it.
  Cached& c = g_cache[path];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is simply an empty hive, as before the first write; any other failure must
    // not look like empty settings, which a later change would write over the real ones.
    if (errno != ENOENT)
      throw ERegistryException("Cannot read settings file " + path + ": " + std::strerror(errno));
    // Nothing to do when the cache already stands for a missing file; otherwise the content of the
    // file that vanished is dropped.
    if (!c.valid || c.id.exists) {
      c.hive = Hive{};
      c.id = FileId{};
      c.valid = true;
      c.Hold(-1);
    }
    return c.hive;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    throw ERegistryException("Cannot read settings file " + path + ": " + std::strerror(e));
  }
  // The identity is taken before the content is read. Taken afterwards, it could describe an edit
  // newer than the text in the cache, and that edit would go unseen.
  FileId id = IdOf(st);
  // Both stats must agree in every field; the newly opened descriptor is then not needed, since
  // the cache holds its own.
  if (c.valid && c.heldFd >= 0 && c.id == id) {
    close(fd);
    return c.hive;
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      throw ERegistryException("Cannot read settings file " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  Hive h;
  try {
    h = ParseToHive(text, path);
  } catch (...) {
    close(fd);  // a damaged file leaves the cache as it was
    throw;
  }
  // From here on nothing is parsed any more, so hive and identity change together, and the
  // descriptor passes to the cache instead of being closed.
  c.hive = std::move(h);
  c.id = id;
  c.valid = true;
  c.Hold(fd);
  return c.hive;
}

// Holds an exclusive lock between processes for the life of the object. The lock is on a separate
// file because the settings file is replaced by renaming, and a lock on it would stay with the old
// inode while the next writer locked the new one.
class HiveLock {
 public:
  explicit HiveLock(const std::string& path) {
    // The folder must exist before the lock file can be created in it. A path without a slash
    // gives an empty folder name, and nothing is created.
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (!dir.empty()) MakeDirs(dir, true);
    std::string lock = path + ".lock";
    fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw ERegistryException("Cannot lock settings file " + path + ": " + std::strerror(errno));
    // Waits until the other holder is done, with no time limit; a signal only starts the wait
    // again.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // The destructor does not run when the constructor throws, so the descriptor is closed by
      // hand.
      close(fd_);
      throw ERegistryException("Cannot lock settings file " + path + ": " + std::strerror(e));
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

 private:
  int fd_ = -1;
};

// Runs one change under the hive's lock on the current file content and writes the result when
// the change says it changed something.
bool Change(Root root, const std::function<bool(Hive&)>& change) {
  // The order matters: the mutex, then the file lock, and only then the load, so that the change
  // starts from what the last writer left and does not undo it.
  std::lock_guard<std::mutex> g(g_mutex);
  std::string path = HivePath(root);
  HiveLock lock(path);
  // The change works on a copy, so a refused change or a failed write leaves the cached hive as it
  // was.
  Hive copy = Load(path);
  if (!change(copy)) return false;
  std::vector<HiveKey> keys;
  keys.reserve(copy.keys.size());
  // The map's order becomes the file's order, so keys are written sorted by their lower-case path.
  for (auto& [l, k] : copy.keys) keys.push_back(k);
  try {
    WriteFileAtomic(path, FormatHiveText(keys));
  } catch (const std::exception& e) {
    // Callers meet one exception type, whether reading, locking or writing failed.
    throw ERegistryException(e.what());
  }
  // We still hold the lock, so the file at the path is the one just written.
  Cached& c = g_cache[path];
  // Recording the new file's identity lets the next Load use the hive already in memory instead of
  // parsing it again.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && fstat(fd, &st) == 0) {
    c.id = IdOf(st);
    c.hive = std::move(copy);
    c.valid = true;
    c.Hold(fd);
  } else {
    // The write itself has succeeded, so this is no error; the cache is given up and the next Load
    // reads the file.
    if (fd >= 0) close(fd);
    c.valid = false;
    c.Hold(-1);
  }
  return true;
}

template <typename F>
auto Read(Root root, F&& f) {
  // No file lock is taken, as writers put a complete file in place by renaming. The callback must
  // return copies, because the hive may change as soon as the mutex is released.
  std::lock_guard<std::mutex> g(g_mutex);
  return f(Load(HivePath(root)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string HivePath(Root root) {
  // The environment is read at each call, so a changed variable takes effect with the next
  // operation.
  if (root == Root::CurrentUser) {
    std::string p = Env("KWS_REGISTRY");
    return p.empty() ? ConfigHome() + "/kws/user.reg" : p;
  }
  std::string p = Env("KWS_MACHINE_REGISTRY");
  return p.empty() ? ConfigHome() + "/kws/machine.reg" : p;
}

const char* RootName(Root root) {
  return root == Root::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

bool KeyExists(Root root, std::string_view key) {
  auto parts = SplitKey(key);
  if (!parts) return false;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  return Read(root, [&](Hive& h) { return h.Exists(full); });
}

// A malformed key, a missing key and a missing value all give nullopt; a damaged or unreadable
// file throws instead. The empty name asks for the default value, written as @ in the file.
std::optional<Value> GetValue(Root root, std::string_view key, std::string_view name) {
  auto parts = SplitKey(key);
  if (!parts) return std::nullopt;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  return Read(root, [&](Hive& h) -> std::optional<Value> {
    HiveKey* k = h.Find(full);
    if (!k) return std::nullopt;
    for (auto& [n, v] : k->values)
      if (SameText(n, name)) return v;
    return std::nullopt;
  });
}

std::vector<std::string> SubKeyNames(Root root, std::string_view key) {
  auto parts = SplitKey(key);
  if (!parts) return {};
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  return Read(root, [&](Hive& h) {
    std::map<std::string, std::string> children;  // by lower-case name: sorted, each once
    std::string prefix = LowerAscii(full) + "\\";
    // The range holds the whole subtree, not just the direct children, and so also finds children
    // that the file lists only through their own sub-keys.
    for (auto it = h.keys.lower_bound(prefix); it != h.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      // The prefix length taken from the lower-case path fits the stored one because lowering
      // ASCII letters keeps the length. Below "Kw", the key "Kw\App\Main" leaves "App\Main", and
      // the child is "App".
      std::string rest = it->second.path.substr(prefix.size());
      std::string child = rest.substr(0, rest.find('\\'));
      children.emplace(LowerAscii(child), child);
    }
    std::vector<std::string> names;
    for (auto& [l, name] : children) names.push_back(name);
    return names;
  });
}

std::optional<std::vector<NamedValue>> Values(Root root, std::string_view key) {
  auto parts = SplitKey(key);
  if (!parts) return std::nullopt;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  return Read(root, [&](Hive& h) -> std::optional<std::vector<NamedValue>> {
    if (HiveKey* k = h.Find(full)) return k->values;
    // A key known only through its sub-keys exists but has no values, which differs from nullopt
    // for no such key.
    if (h.Exists(full)) return std::vector<NamedValue>{};
    return std::nullopt;
  });
}

bool CreateKey(Root root, std::string_view key) {
  auto parts = SplitKey(key);
  if (!parts) return false;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  Change(root, [&](Hive& h) {
    // Find and not Exists: a key present only through its sub-keys still gets an entry of its own.
    // An existing key is left alone and nothing is written.
    if (h.Find(full)) return false;
    h.Create(RootName(root), *parts);
    return true;
  });
  // True means the path was well formed, whether or not the key was new; a failed write throws.
  return true;
}

bool SetValue(Root root, std::string_view key, std::string_view name, const Value& value) {
  auto parts = SplitKey(key);
  if (!parts) return false;
  Change(root, [&](Hive& h) {
    // Missing parents are created along the way, so a value can be set without calling CreateKey
    // first.
    HiveKey& k = h.Create(RootName(root), *parts);
    for (auto& [n, v] : k.values)
      if (SameText(n, name)) {
        // An equal value returns false to Change, which spares a rewrite of the file; the function
        // itself still returns true.
        if (v == value) return false;
        v = value;
        return true;
      }
    k.values.emplace_back(std::string(name), value);
    return true;
  });
  return true;
}

// Here the result tells whether a value was removed, unlike SetValue, where true only means a
// well-formed key.
bool DeleteValue(Root root, std::string_view key, std::string_view name) {
  auto parts = SplitKey(key);
  if (!parts) return false;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  return Change(root, [&](Hive& h) {
    HiveKey* k = h.Find(full);
    if (!k) return false;
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
      if (SameText(it->first, name)) {
        k->values.erase(it);
        return true;
      }
    return false;
  });
}

bool DeleteKey(Root root, std::string_view key) {
  auto parts = SplitKey(key);
  if (!parts) return false;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  // Sub-keys go with the key, and false means there was nothing to delete.
  return Change(root, [&](Hive& h) { return h.Erase(full); });
}

// A null values pointer deletes the key, while an empty list leaves it present without values. In
// both cases its sub-keys are removed.
bool ReplaceKey(Root root, std::string_view key, const std::vector<NamedValue>* values) {
  auto parts = SplitKey(key);
  if (!parts) return false;
  std::string full = JoinKey(RootName(root), *parts, parts->size());
  Change(root, [&](Hive& h) {
    // Removing and refilling are one change and so one write; other processes see the old key or
    // the new one, not a gap between them.
    bool existed = h.Erase(full);
    if (!values) return existed;
    HiveKey& k = h.Create(RootName(root), *parts);
    for (auto& nv : *values) {
      bool found = false;
      // When the list names a value twice, the later data wins, as it does when a file is read.
      for (auto& old : k.values)
        if (SameText(old.first, nv.first)) {
          old.second = nv.second;
          found = true;
        }
      if (!found) k.values.push_back(nv);
    }
    return true;
  });
  return true;
}

// ---------------------------------------------------------------------------------------------

std::vector<HiveKey> ParseHiveText(std::string_view text, const std::string& file) {
  std::vector<HiveKey> keys;
  // A UTF-8 byte order mark would otherwise stand before REGEDIT4 and make the header check fail.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t pos = 0, lineNo = 0;
  bool header = false;
  // Points into keys, whose elements may move when it grows, so it is set again after each
  // push_back and must not be kept across one.
  HiveKey* current = nullptr;
  bool skipping = false;  // inside a "[-key]" deletion block
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNo;
    // Errors name the line where an entry begins, even when continuation lines have moved lineNo
    // on.
    size_t firstLine = lineNo;
    // Continuation lines of hex data end in a backslash.
    line = TrimRightOf(line, "\r \t");
    while (!line.empty() && line.back() == '\\' && line.find("=hex") != std::string::npos && pos < text.size()) {
      line.pop_back();
      size_t e2 = text.find('\n', pos);
      std::string next(text.substr(pos, e2 == std::string_view::npos ? std::string_view::npos : e2 - pos));
      pos = e2 == std::string_view::npos ? text.size() : e2 + 1;
      ++lineNo;
      next = TrimRightOf(next, "\r \t");
      size_t lead = next.find_first_not_of(" \t");
      line += lead == std::string::npos ? std::string() : next.substr(lead);
    }
    size_t lead = line.find_first_not_of(" \t");
    // Blank lines are skipped before the header check, so they may stand above REGEDIT4; a comment
    // there is an error.
    if (lead == std::string::npos) continue;
    std::string_view l = std::string_view(line).substr(lead);
    if (!header) {
      if (l != "REGEDIT4") Fail(file, firstLine, "the file does not begin with REGEDIT4");
      header = true;
      continue;
    }
    // Comments are not part of the result, so they are gone once the file is rewritten from it.
    if (l[0] == ';') continue;
    if (l[0] == '[') {
      if (l.back() != ']') Fail(file, firstLine, "a key line must end with ]");
      std::string_view path = l.substr(1, l.size() - 2);
      // Entries up to the next key line belong to the deletion block and are passed over with it;
      // each key line sets this anew.
      skipping = !path.empty() && path[0] == '-';
      if (skipping) {
        current = nullptr;
        continue;
      }
      // Without a backslash the whole text is the root name and parts stays empty, which makes a
      // key of the root itself.
      size_t bs = path.find('\\');
      std::string root = CanonicalRoot(path.substr(0, bs));
      if (root.empty()) Fail(file, firstLine, "unknown root key " + std::string(path.substr(0, bs)));
      std::vector<std::string> parts;
      if (bs != std::string_view::npos) {
        auto p = SplitKey(path.substr(bs + 1));
        if (!p) Fail(file, firstLine, "empty part in key " + std::string(path));
        parts = *p;
      }
      keys.push_back(HiveKey{JoinKey(root.c_str(), parts, parts.size()), {}});
      current = &keys.back();
      continue;
    }
    if (skipping) continue;
    if (!current) Fail(file, firstLine, "a value before the first key");
    std::string name;
    size_t p = 0;
    if (l[0] == '@') {
      p = 1;
    } else {
      auto n = ReadQuoted(l, p);
      if (!n) Fail(file, firstLine, "bad value name");
      name = *n;
    }
    // The bounds check comes first, since the name may be the last thing on the line.
    if (p >= l.size() || l[p] != '=') Fail(file, firstLine, "= expected after the value name");
    std::string_view data = l.substr(p + 1);
    if (data == "-") continue;  // a deletion entry
    auto v = ParseData(data);
    if (!v) Fail(file, firstLine, "bad value data for \"" + name + "\"");
    bool found = false;
    for (auto& old : current->values)
      if (SameText(old.first, name)) {
        // Within one block a repeated name keeps its first place and takes the last data; repeated
        // blocks are merged later by ParseToHive.
        old.second = *v;
        found = true;
      }
    if (!found) current->values.emplace_back(name, std::move(*v));
  }
  return keys;
}

// The counterpart of ParseHiveText, including the header that it insists on. Keys are written in
// the order given and a key without values still gets its line, or it would be lost.
std::string FormatHiveText(const std::vector<HiveKey>& keys) {
  std::string r = "REGEDIT4\n";
  for (auto& k : keys) {
    r += "\n[" + k.path + "]\n";
    for (auto& [n, v] : k.values) {
      // The empty name is written as @, which the parser turns back into an empty name; a default
      // value x becomes @="x".
      r += n.empty() ? std::string("@") : Quote(n);
      r += "=" + FormatData(v) + "\n";
    }
  }
  return r;
}

}  // namespace kw::reg
