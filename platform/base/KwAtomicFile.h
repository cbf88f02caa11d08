#pragma once
// Files the user owns are replaced whole or not at all: the new content goes to a temporary file
// in the same folder, is flushed to disk and then renamed over the old one. A failure at any
// point (including the process being killed) leaves the old file as it was.
#include <string>
#include <string_view>

namespace kw {

class AtomicFileWriter {
 public:
  // Opens a temporary file beside `path`. Throws std::runtime_error when it cannot.
  explicit AtomicFileWriter(std::string path);
  ~AtomicFileWriter();  // removes the temporary file unless Commit succeeded
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(std::string_view data);
  void Write(const void* data, size_t size) { Write(std::string_view(static_cast<const char*>(data), size)); }
  int Fd() const { return fd_; }
  const std::string& TempPath() const { return temp_; }
  // Flushes, renames over the target and flushes the folder. The file keeps the old file's
  // permissions, or gets the usual ones for a new file.
  void Commit();

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

void WriteFileAtomic(const std::string& path, std::string_view data);

// Reads a whole file; throws std::runtime_error naming the file when it cannot.
std::string ReadWholeFile(const std::string& path);

// Renames without ever replacing an existing target. Returns false with errno set on failure
// (EEXIST when the target exists).
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace kw
