#pragma once
// Advisory locks that tell whether another program holds a file, with the error codes that the
// workbook engine's callers test:
//  - another process of ours reading or writing the file (a whole-file flock) -> sharing violation;
//  - a byte-range lock held by another program (fcntl), or an office suite's lock file
//    ".~lock.NAME#" beside the file -> lock violation.
// Readers take a shared lock for as long as they read, writers an exclusive one for as long as
// they build and replace the file; neither waits.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kw {

// Error of a compound-document or locked-file operation, carrying the structured-storage result
// code (for example 0x80030020 for a sharing violation).
class EOleSysError : public std::runtime_error {
 public:
  EOleSysError(const std::string& message, uint32_t code) : std::runtime_error(message), code_(code) {}
  uint32_t ErrorCode() const { return code_; }

 private:
  uint32_t code_;
};

namespace stg {
constexpr uint32_t kFileNotFound = 0x80030002;    // the file does not exist
constexpr uint32_t kPathNotFound = 0x80030003;    // its folder does not exist
constexpr uint32_t kAccessDenied = 0x80030005;    // no permission
constexpr uint32_t kWriteFault = 0x8003001D;      // the disk refused a write
constexpr uint32_t kReadFault = 0x8003001E;       // the disk refused a read
constexpr uint32_t kShareViolation = 0x80030020;  // another process has the file open
constexpr uint32_t kLockViolation = 0x80030021;   // another program holds a lock on it
constexpr uint32_t kMediumFull = 0x80030070;      // no room left
constexpr uint32_t kInvalidHeader = 0x800300FB;   // not a compound document
constexpr uint32_t kDocFileCorrupt = 0x80030109;  // a damaged compound document
}  // namespace stg

// True when another program's lock file (".~lock.NAME#") lies beside `path`.
bool HasOfficeLockFile(const std::string& path);

// Holds an advisory lock on one file for its lifetime.
class FileLock {
 public:
  enum class Mode { Read, Write };
  // Read: fails with a sharing violation while a writer holds the file, and with a lock violation
  // while another program holds a conflicting byte-range lock. A missing file fails with
  // kFileNotFound. Write: fails with a sharing violation while anyone of ours reads or writes it,
  // and with a lock violation for byte-range locks or an office lock file; a file that does not
  // exist yet is not an error (nothing to lock).
  FileLock(const std::string& path, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // The open descriptor of the locked file (read mode, or write mode over an existing file), or -1.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Maps an errno value of opening, reading or writing `path` to an EOleSysError.
[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, int err);

// Reads a whole file under a read lock.
std::string ReadLockedFile(const std::string& path);
// The same for a file already locked for reading, from its start.
std::string ReadLockedFile(const FileLock& lock, const std::string& path);

}  // namespace kw
