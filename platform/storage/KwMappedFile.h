#pragma once
// A whole file's bytes for reading, taken under a read lock (as ReadLockedFile) but mapped from
// the page cache instead of copied into fresh memory: a large workbook is then parsed where it
// lies, and the process writes no page for the file itself.
//
// Another program may shorten the file while it is mapped (our own writers replace files by
// renaming, which leaves the mapped bytes alone, but not every program does). Reading a mapped page
// past the new end would raise SIGBUS and end the process; instead the pages from there on are
// replaced by zero bytes and Changed() turns true, so that the reader can refuse what it read
// ("the file changed while it was read") rather than crash or trust it.
//
// Files that cannot be mapped (a pipe, a special file, an empty file) are read into memory.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace kw {

class MappedFile {
 public:
  // Fails as ReadLockedFile does (EOleSysError: not found, sharing or lock violation, read fault).
  static std::shared_ptr<const MappedFile> Open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::string_view Bytes() const { return bytes_; }
  // Whether part of the mapping had to be replaced because the file shrank under it: the bytes
  // seen since are zeros, not the file's.
  bool Changed() const;

 private:
  MappedFile() = default;
  std::string_view bytes_;
  void* map_ = nullptr;
  size_t mapLength_ = 0;
  int slot_ = -1;      // in the process's table of guarded mappings, or -1
  std::string copy_;   // the bytes of a file that was read rather than mapped
};

}  // namespace kw
