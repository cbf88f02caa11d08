#include "KwPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? std::string("/tmp") : h;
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
  std::string d = "/tmp/kws-runtime-" + std::to_string(getuid());
  MakeDirs(d, true);
  return d;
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
