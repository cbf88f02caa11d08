/*
 * Answers which content type belongs to a file extension or to the first bytes of some data, and
 * which extension belongs to a content type. The extension lookups share one process-wide table
 * behind a mutex; the first lookup after start or after a change of path reads the file, later
 * ones use the maps. The signature check uses neither the table nor the lock.
 */
#include "MimeTypes.h"
#include "ctMIME.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace ctMIME {

namespace {

struct MimeTable {
  std::mutex lock;
  std::string path = "/etc/mime.types";
  bool loaded = false;
  std::map<std::string, std::string> typeOfExt;   // "jpg" -> "image/jpeg"
  std::map<std::string, std::string> extOfType;   // "image/jpeg" -> "jpeg"

  void LoadLocked() {
    if (loaded) return;
    // Set before the file is read, so a missing file leaves both maps empty and is not tried again
    // at each lookup. The caller must hold the lock.
    loaded = true;
    typeOfExt.clear();
    extOfType.clear();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = LowerText(type);
      while (words >> ext) {
        ext = LowerText(ext);
        // emplace keeps the first entry: for the line "image/jpeg jpeg jpg" both extensions map to
        // the type, and the type maps back to jpeg.
        typeOfExt.emplace(ext, type);
        extOfType.emplace(type, ext);
      }
    }
  }
};

MimeTable& Table() {
  static MimeTable table;
  return table;
}

}  // namespace

void SetMimeTypesFile(const std::string& path) {
  MimeTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  t.path = path;
  // The old maps stay until the next lookup rebuilds them.
  t.loaded = false;
}

std::string ContentTypeOfExtension(std::string_view fileName) {
  std::string base = BaseName(fileName);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot + 1 < base.size()) {
    MimeTable& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    t.LoadLocked();
    auto it = t.typeOfExt.find(LowerText(base.substr(dot + 1)));
    if (it != t.typeOfExt.end() && !it->second.empty()) return it->second;
  }
  return "application/octet-stream";
}

std::string ExtensionOfContentType(std::string_view contentType) {
  MimeTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  t.LoadLocked();
  auto it = t.extOfType.find(LowerText(TrimSpaces(contentType)));
  return it == t.extOfType.end() ? std::string() : "." + it->second;
}

std::string ContentTypeOfData(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return "image/gif";
  if (d.size() >= 26 && d[0] == 'B' && d[1] == 'M') {
    // The file header's own size field must agree before two letters are taken as a bitmap.
    uint32_t size = at(2) | (at(3) << 8) | (at(4) << 16) | (uint32_t(at(5)) << 24);
    if (size == d.size()) return "image/bmp";
  }
  return {};
}

}  // namespace ctMIME
