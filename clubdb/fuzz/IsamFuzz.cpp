// Data and index files from outside: the input is a 4-byte length, the data file and the index
// file. The fileblock is opened read-only and walked through every key in both directions, every
// record is read, and then the index is rebuilt from the data file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Isam.h"

namespace {
std::string gBase;

void Write(const std::string& path, const uint8_t* p, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (n) std::fwrite(p, 1, n, f);
  std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gBase.empty()) {
    char tmpl[] = "/tmp/kw-isam-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    gBase = std::string(tmpl) + "/F";
    IsamInit(0, IsamPages);
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(gBase).parent_path()); });
  }
  if (size < 4 || size > (1u << 20)) return 0;
  uint32_t datLen;
  std::memcpy(&datLen, data, 4);
  if (datLen > size - 4) return 0;
  Write(gBase + ".DAT", data + 4, datLen);
  Write(gBase + ".IX", data + 4 + datLen, size - 4 - datLen);
  ::unlink((gBase + ".DIA").c_str());

  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, gBase, true, true, false, false);
  int keys = 0;
  int32_t recLen = 0;
  if (IsamOK) {
    recLen = IsamRecLen(fb);
    int32_t len = IsamFileLen(fb);
    std::vector<uint8_t> rec(static_cast<size_t>(recLen));
    for (int32_t r = 0; r < len && r < 200 && recLen <= 65536; ++r) IsamGetRec(fb, r, rec.data());
    for (int k = 1; k <= 100; ++k) {
      IsamUsedKeys(fb, k);
      if (IsamError == 10164) break;
      keys = k;
      std::string key;
      int32_t ref = 0;
      IsamClearKey(fb, k);
      for (int i = 0; i < 2000; ++i) {
        IsamNextKey(fb, k, ref, key);
        if (!IsamOK) break;
      }
      IsamClearKey(fb, k);
      for (int i = 0; i < 200; ++i) {
        IsamPrevKey(fb, k, ref, key);
        if (!IsamOK) break;
      }
      key = "M";
      IsamSearchKey(fb, k, ref, key);
      IsamFindKeyAndRef(fb, k, ref, key, -1);
    }
    IsamCloseFileBlock(fb);
  }
  // Rebuild with keys taken from fixed offsets of each record.
  if (keys > 0 && recLen >= 21 && recLen <= 4096 && datLen <= (64u << 10)) {
    IsamKeyDescr d{};
    for (int k = 0; k < keys; ++k) d[size_t(k)] = {10, k % 2 == 1};
    bool log = false;
    IsamReIndex(gBase, uint16_t(keys), d, false,
                [](const void* r, int k, IsamKeyStr& out) {
                  out.assign(static_cast<const char*>(r) + 4 + (k % 8), 10);
                },
                true, log);
  }
  return 0;
}
