/*
 * Fills a temporary file beside the target and renames it over the target in Commit, which closes
 * the descriptor and so comes last and only once. The destructor removes the temporary file if an
 * exception ends the work before the rename.
 */
#include "KwAtomicFile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kw {
namespace {

// Gives the folder Commit syncs: "a" gives ".", "/a" gives "/".
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string path, mode_t newFileMode) : path_(std::move(path)) {
  std::string tmpl = path_ + ".XXXXXX";
  std::string buf = tmpl;
  fd_ = mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) Fail("Cannot create a temporary file beside", path_);
  temp_ = buf;
  struct stat st{};
  mode_t mode;
  if (stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (newFileMode != kUsualFileMode) {
    mode = newFileMode & 07777;
  } else {
    // The umask can only be read by setting it, so it is put back at once; 022 gives mode 0644.
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd_, mode);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void AtomicFileWriter::Write(std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  // write may take only part of the data, so the loop goes on with the rest.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write", temp_);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AtomicFileWriter::Commit() {
  // The data must reach the disk before the rename, else a crash could leave the target's name on
  // incomplete content.
  if (fdatasync(fd_) != 0) Fail("Cannot flush", temp_);
  if (close(fd_) != 0) {
    // Linux frees the descriptor even on error, so the destructor must not close it again.
    fd_ = -1;
    Fail("Cannot close", temp_);
  }
  fd_ = -1;
  if (rename(temp_.c_str(), path_.c_str()) != 0) Fail("Cannot replace", path_);
  committed_ = true;
  int dfd = open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

void WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  AtomicFileWriter w(path, newFileMode);
  w.Write(data);
  w.Commit();
}

std::string ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("Cannot open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, which Fail reads for its message.
      int e = errno;
      close(fd);
      errno = e;
      Fail("Cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace kw
