#pragma once
// Files the user owns are replaced whole or not at all: the new content goes to a temporary file
// in the same folder, is flushed to disk and then renamed over the old one. A failure at any
// point (including the process being killed) leaves the old file as it was.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace kw {

class AtomicFileWriter {
 public:
  // Opens a temporary file beside `path`. Throws std::runtime_error when it cannot. The file keeps
  // the permissions of the file it replaces; a new file gets `newFileMode` (0600 for files that
  // hold addresses or secrets), or by default the usual ones (0666 less the umask).
  explicit AtomicFileWriter(std::string path, mode_t newFileMode = kUsualFileMode);
  static constexpr mode_t kUsualFileMode = mode_t(-1);
  ~AtomicFileWriter();  // removes the temporary file unless Commit succeeded
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(std::string_view data);
  void Write(const void* data, size_t size) { Write(std::string_view(static_cast<const char*>(data), size)); }
  int Fd() const { return fd_; }
  const std::string& TempPath() const { return temp_; }
  // Flushes, renames over the target and flushes the folder.
  void Commit();

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

void WriteFileAtomic(const std::string& path, std::string_view data,
                     mode_t newFileMode = AtomicFileWriter::kUsualFileMode);

// The modes of what holds addresses or secrets (mail lists, campaigns, the mail store): no access
// for anyone but the owner. MakeDirs(path, true) creates folders so.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Reads a whole file; throws std::runtime_error naming the file when it cannot.
std::string ReadWholeFile(const std::string& path);

// Renames without ever replacing an existing target. Returns false with errno set on failure
// (EEXIST when the target exists).
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace kw
