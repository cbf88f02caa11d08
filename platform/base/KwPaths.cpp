#include "KwPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kw {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// A folder of the user's own in the shared temporary folder ($TMPDIR, else /tmp), for when the
// environment names none. Anyone may create names there, so the folder is used only when it is a
// real folder (no link) that belongs to the user and gives no access to others; it is created so
// when missing. Anything else is refused: settings read from or log lines sent to a planted folder
// would be someone else's.
std::string PrivateTmpFolder(const std::string& prefix) {
  std::string base = Env("TMPDIR");
  if (base.empty()) base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string dir = base + "/" + prefix + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create the private folder " + dir + ": " + std::strerror(errno));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0)
    throw std::runtime_error("Cannot use the private folder " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0777) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    throw std::runtime_error("Refusing to use " + dir + ": it is not a private folder of this user (" +
                             (S_ISLNK(st.st_mode) ? std::string("a symbolic link")
                                                  : "owner " + std::to_string(st.st_uid) + ", mode " + mode) +
                             "), so others could read or plant files in it. Set HOME and XDG_RUNTIME_DIR, or "
                             "remove that folder.");
  }
  return dir;
}

std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? PrivateTmpFolder("kws-home-") : h;
}

std::string XdgOr(const char* var, const char* fallback) {
  std::string v = Env(var);
  return v.empty() ? Home() + "/" + fallback : v;
}

}  // namespace

std::string ConfigHome() { return XdgOr("XDG_CONFIG_HOME", ".config"); }
std::string DataHome() { return XdgOr("XDG_DATA_HOME", ".local/share"); }
std::string CacheHome() { return XdgOr("XDG_CACHE_HOME", ".cache"); }

std::string RuntimeDir() {
  std::string v = Env("XDG_RUNTIME_DIR");
  if (!v.empty()) return v;
  return PrivateTmpFolder("kws-runtime-");
}

std::string DefaultMailStoreRoot() {
  std::string v = Env("KWS_MAIL_ROOT");
  return v.empty() ? DataHome() + "/kws/Mail" : v;
}

std::string DefaultContactsRoot() {
  std::string v = Env("KWS_CONTACTS_ROOT");
  return v.empty() ? DataHome() + "/kws/Contacts" : v;
}

std::string ExecutableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : p.parent_path().string();
}

std::string ShareDir() {
  std::string v = Env("KWS_SHARE_DIR");
  if (!v.empty()) return v;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path installed = fs::path(ExecutableDir()).parent_path() / "share" / "kws";
  if (fs::is_directory(installed, ec)) return installed.string();
#ifdef KW_SHARE_DIR_SOURCE
  return KW_SHARE_DIR_SOURCE;
#else
  return installed.string();
#endif
}

void MakeDirs(const std::string& path, bool privateDir) {
  if (path.empty()) return;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), privateDir ? 0700 : 0777) != 0 && errno != EEXIST)
      throw std::runtime_error("Cannot create folder " + cur + ": " + std::strerror(errno));
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("Not a folder: " + path);
}

}  // namespace kw
