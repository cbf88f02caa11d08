/*
 * Takes locks on whole files and reads files under them, reporting failures as EOleSysError with a
 * storage code. A FileLock opens the file, takes a flock without waiting, then checks for
 * byte-range locks, because on Linux a flock does not see those of other programs. The descriptor
 * carries the lock, so it must stay open as long as the protection is needed, and ReadLockedFile
 * reads through that same descriptor.
 */
#include "KwFileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KwMemory.h"

namespace kw {
namespace {

std::string Hex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", code);
  return buf;
}

[[noreturn]] void Throw(const std::string& message, uint32_t code) {
  throw EOleSysError(message + " (" + Hex(code) + ")", code);
}

// Another process holds a byte-range lock that conflicts with `type` over the whole file.
bool RangeLocked(int fd, short type) {
  // F_GETLK only asks and sets nothing: it turns l_type into F_UNLCK when the lock could be
  // placed. A length of 0 reaches to the end of the file.
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

void ThrowFileError(const std::string& what, const std::string& path, int err) {
  uint32_t code;
  switch (err) {
    case ENOENT: code = stg::kFileNotFound; break;
    case ENOTDIR: code = stg::kPathNotFound; break;
    case EACCES:
    case EPERM:
    case EROFS: code = stg::kAccessDenied; break;
    case ENOSPC:
    case EDQUOT: code = stg::kMediumFull; break;
    case EWOULDBLOCK: code = stg::kShareViolation; break;
    // A directory arrives here as EISDIR and so gets kReadFault.
    default: code = stg::kReadFault; break;
  }
  Throw(what + " " + path + ": " + std::strerror(err), code);
}

bool HasOfficeLockFile(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st{};
  // For /home/a/x.xls this looks for /home/a/.~lock.x.xls#.
  return stat((dir + ".~lock." + name + "#").c_str(), &st) == 0;
}

FileLock::FileLock(const std::string& path, Mode mode) {
  if (mode == Mode::Write && HasOfficeLockFile(path))
    Throw("The file " + path + " is open in another program", stg::kLockViolation);
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (mode == Mode::Write && errno == ENOENT) return;  // a new file: nothing to lock yet
    ThrowFileError("Cannot open", path, errno);
  }
  struct stat st{};
  if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd_);
    fd_ = -1;
    ThrowFileError("Cannot open", path, EISDIR);
  }
  int op = (mode == Mode::Read ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (flock(fd_, op) != 0) {
    if (errno == EINTR) continue;
    // errno is saved since close may change it, and the descriptor is closed here because the
    // destructor does not run when a constructor throws.
    int e = errno;
    close(fd_);
    fd_ = -1;
    if (e == EWOULDBLOCK) Throw("The file " + path + " is in use by another process", stg::kShareViolation);
    ThrowFileError("Cannot lock", path, e);
  }
  if (RangeLocked(fd_, mode == Mode::Read ? F_RDLCK : F_WRLCK)) {
    close(fd_);
    fd_ = -1;
    Throw("The file " + path + " is locked by another program", stg::kLockViolation);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the descriptor releases the flock
}

std::string ReadLockedFile(const std::string& path) {
  FileLock lock(path, FileLock::Mode::Read);
  return ReadLockedFile(lock, path);
}

std::string ReadLockedFile(const FileLock& lock, const std::string& path) {
  // Read straight into the result: sized from the file, grown only if the file grows meanwhile.
  std::string out;
  struct stat st{};
  size_t size = fstat(lock.Fd(), &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  out.reserve(size + 1);  // one byte more, so that the end of the file is seen in the same pass
  PrefaultForWrite(out.data(), out.capacity());
  out.resize(size + 1);
  size_t done = 0;
  for (;;) {
    // With a 10-byte file the buffer is 11: the first read returns 10, the second returns 0 and
    // ends the loop. If the file has grown and all 11 bytes are filled, the buffer doubles to 22.
    if (done == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(lock.Fd(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot read", path, errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace kw
