// File primitives over POSIX files and the process-wide table of byte-range locks. Locks are
// open-file-description locks, so two opens of one file conflict as they do between stations.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include "IsamInternal.h"

namespace {

// Windows error numbers that the engine stores in IsamDOSError.
enum {
  wFileNotFound = 2, wPathNotFound = 3, wTooManyOpen = 4, wAccessDenied = 5, wInvalidHandle = 6,
  wNoMemory = 8, wWriteFault = 29, wReadFault = 30, wGenFailure = 31, wLockViolation = 33,
  wFileExists = 80, wInvalidParameter = 87, wDiskFull = 112, wNameTooLong = 206
};

// Needed because the system reports ENOENT both for a missing file and for a missing folder, while
// the engine keeps them apart as 9903 and 9900. A bare name is looked up in ".", and "/x" in "/".
bool ParentExists(const std::string& path) {
  std::string dir = ".";
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t MapOpen(int w) {
  switch (w) {
    case wFileNotFound: return 9903;
    case wPathNotFound: return 9900;
    case wTooManyOpen: return 9901;
    case 12: return 9908;
    // 10140 is the catch-all; the open and the guards later turn it into a lock conflict where the
    // network makes that the likely cause.
    default: return 10140;
  }
}
int32_t MapHandleOp(int w) { return w == wInvalidHandle ? 9904 : 10140; }

// Must be called directly after the failed system call, before anything else can change errno.
void FailErrno(uint16_t fn, const std::string& path, int32_t (*map)(int)) {
  int w = IsamWinError(errno, path);
  IsamFail(fn, w, map(w));
}

// ---- lock table ----
struct Region {
  // One locked byte range; uses counts how often this process has taken it, and the system lock
  // goes only with the last use.
  int64_t start;
  int64_t length;
  int32_t uses;
};
struct HandleEntry {
  int handle;
  std::vector<Region> regions;
  int readOnly = -1;  // the handle's access mode, asked once: -1 not yet known
};
// Limits both the number of handles in the table and the number of regions per handle.
constexpr size_t kMaxEntries = 4000;
// Kept sorted by handle, and the regions of an entry by start, because the lookups are binary
// searches.
std::vector<HandleEntry> gTable;
bool gNetwork = false;

// If the system cannot tell the mode, the handle counts as writable.
bool IsReadOnlyHandle(int handle) {
  int acc = ::fcntl(handle, F_GETFL);
  return acc >= 0 && (acc & O_ACCMODE) == O_RDONLY;
}

// A handle opened for reading only takes read locks (the system refuses write locks on it).
// `readOnly` is the handle's mode when known, -1 to ask the system.
bool OsLock(int handle, int64_t off, int64_t len, short type, int readOnly = -1) {
  struct flock fl {};
  fl.l_type = type;
  if (type != F_UNLCK && (readOnly < 0 ? IsReadOnlyHandle(handle) : readOnly != 0))
    fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  // Open-file-description locks require a zero pid; the system rejects the call otherwise.
  fl.l_pid = 0;
  return ::fcntl(handle, F_OFD_SETLK, &fl) == 0;
}

// Tries until the lock is won or the time is used up. Without a network it succeeds at once, so
// the table still counts the region but no other process is kept out.
bool StrategyLock(int handle, int64_t off, int64_t len, int stepMs, int totalMs, int readOnly) {
  if (!gNetwork) return true;
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  // A lock that is won after refused attempts leaves no failure behind.
  bool ok0 = IsamOK;
  int32_t err0 = IsamError, dos0 = IsamDOSError;
  uint16_t fn0 = IsamOSFunction;
  for (;;) {
    if (OsLock(handle, off, len, F_WRLCK, readOnly)) {
      IsamOK = ok0, IsamError = err0, IsamDOSError = dos0, IsamOSFunction = fn0;
      return true;
    }
    // errno is taken before IsamFail and the clock run, since later calls may change it.
    int err = errno;
    int w = (err == EAGAIN || err == EACCES) ? wLockViolation : IsamWinError(err);
    IsamFail(fnLock, w, 0);
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    // Gives up when another pause would reach the limit. With a step of 50 and a total of 200 ms,
    // attempts fall at about 0, 50, 100 and 150 ms; a total of 0 means one attempt. Errors other
    // than a conflict are not retried.
    if (spent + stepMs >= totalMs || w != wLockViolation) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
}

bool StrategyUnlock(int handle, int64_t off, int64_t len) {
  if (!gNetwork) return true;
  if (OsLock(handle, off, len, F_UNLCK)) return true;
  IsamFail(fnUnlock, IsamWinError(errno), 0);
  return false;
}

// Returns the place where the handle is or would have to be inserted, so callers must still
// compare the handle.
std::vector<HandleEntry>::iterator FindHandle(int handle) {
  return std::lower_bound(gTable.begin(), gTable.end(), handle,
                          [](const HandleEntry& e, int h) { return e.handle < h; });
}

}  // namespace

// Translates errno into the Windows number the engine reports. The path serves only to tell a
// missing folder from a missing file; without it ENOENT counts as a missing file.
int32_t IsamWinError(int err, const std::string& path) {
  switch (err) {
    case ENOENT: return (!path.empty() && !ParentExists(path)) ? wPathNotFound : wFileNotFound;
    case ENOTDIR: return wPathNotFound;
    case EMFILE: case ENFILE: return wTooManyOpen;
    case EACCES: case EPERM: case EROFS: case EISDIR: return wAccessDenied;
    case EBADF: return wInvalidHandle;
    case ENOMEM: return wNoMemory;
    case EAGAIN: return wLockViolation;
    case EEXIST: return wFileExists;
    case EINVAL: return wInvalidParameter;
    case ENOSPC: case EDQUOT: case EFBIG: return wDiskFull;
    case ENAMETOOLONG: return wNameTooLong;
    case EIO: return wReadFault;
    default: return wGenFailure;
  }
}

// The engine error is replaced by the latest one, but the system function and number stay those of
// the first failure since the reset, which is closest to the cause. An engine error of 0 marks
// failure without touching IsamError.
void IsamFail(uint16_t function, int32_t osError, int32_t engineError) {
  IsamOK = false;
  if (engineError != 0) IsamError = engineError;
  if (IsamOSFunction == 0 && IsamDOSError == 0) {
    IsamOSFunction = function;
    IsamDOSError = osError;
  }
}

void IsamSetError(int32_t engineError) {
  IsamOK = false;
  IsamError = engineError;
}

// Lets names match regardless of letter case on a case-sensitive file system: "data/club.DAT"
// finds "data/CLUB.dat". An exact match wins, and only the last part of the path is compared this
// way. Without a match the name comes back unchanged, so the caller's open reports the error.
std::string IsamResolveName(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) return name;
  auto slash = name.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, base.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (found.empty()) return name;
  return slash == std::string::npos ? found : name.substr(0, slash + 1) + found;
}

bool IsamFOpen(IsamFileRec& f, bool shared, bool readOnly) {
  // The name found on disk replaces the requested one, so later operations through f.name meet the
  // same file.
  f.name = IsamResolveName(f.name);
  int fd = ::open(f.name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    FailErrno(fnOpen, f.name, MapOpen);
    return false;
  }
  struct stat st {};
  // Folders, pipes and devices can be opened too, but only a regular file is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    IsamFail(fnOpen, wAccessDenied, 10140);
    return false;
  }
  f.handle = fd;
  // Sharing is only recorded here; conflicts between stations are settled by region locks, not by
  // the open.
  f.notShared = !shared;
  return true;
}

namespace {
// The end of a create: the new file's descriptor taken (not shared), or the failure that errno
// holds reported.
bool TakeCreated(IsamFileRec& f, int fd) {
  if (fd < 0) {
    int w = IsamWinError(errno, f.name);
    IsamFail(fnOpen, w, w == wPathNotFound ? 9900 : w == wTooManyOpen ? 9901 : 10140);
    return false;
  }
  f.handle = fd;
  f.notShared = true;
  return true;
}
}  // namespace

// O_EXCL makes the call fail on an existing name, so nothing is overwritten. A negative mode means
// the usual 0666 reduced by the process umask.
bool IsamFCreate(IsamFileRec& f, int32_t mode) {
  int fd = ::open(f.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode < 0 ? 0666 : mode_t(mode) & 0777);
  // The umask also cuts an explicit mode, so it is set again exactly. If that fails, the new file
  // is removed, with errno carried past the clean-up for TakeCreated.
  if (fd >= 0 && mode >= 0 && ::fchmod(fd, mode_t(mode) & 0777) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(f.name.c_str());
    errno = err;
    fd = -1;
  }
  return TakeCreated(f, fd);
}

bool IsamFCreateNew(IsamFileRec& f, bool& existed) {
  existed = false;
  int fd = ::open(f.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Not reported as a failure: the status stays untouched, and the caller opens the file that
    // someone else made first.
    existed = true;
    return false;
  }
  return TakeCreated(f, fd);
}

// Closing a record that is not open succeeds, so clean-up code can call it without asking.
bool IsamFClose(IsamFileRec& f) {
  if (f.handle < 0) return true;
  // The lock entry goes before the handle does. The system reuses handle numbers, and a left-over
  // entry would be taken for locks of the next file opened.
  IsamReleaseHandle(f.handle);
  if (::close(f.handle) != 0) {
    FailErrno(fnClose, {}, MapHandleOp);
    return false;
  }
  f.handle = -1;
  return true;
}

bool IsamFDelete(const std::string& given) {
  std::string name = IsamResolveName(given);
  if (::unlink(name.c_str()) == 0) return true;
  int w = IsamWinError(errno, name);
  IsamFail(fnDelete, w, w == wFileNotFound ? 9903 : w == wPathNotFound ? 9900 : 10140);
  return false;
}

bool IsamFileExists(const std::string& name) {
  struct stat st {};
  return ::stat(IsamResolveName(name).c_str(), &st) == 0;
}

// flushed tells whether the data reached the disk. Running out of handles gets its own number,
// 10150, for a network fileblock.
bool IsamFFlush(IsamFileRec& f, bool network, bool& flushed) {
  flushed = true;
  if (::fdatasync(f.handle) == 0) return true;
  int w = IsamWinError(errno);
  flushed = false;
  if (w == wTooManyOpen && network) {
    IsamFail(fnFlush, w, 10150);
    return false;
  }
  IsamFail(fnFlush, w, MapHandleOp(w));
  return false;
}

int64_t IsamFSize(IsamFileRec& f) {
  // This moves the file position, which harms nothing because reads and writes here pass their own
  // offsets.
  off_t s = ::lseek(f.handle, 0, SEEK_END);
  if (s < 0) {
    FailErrno(fnSize, {}, MapHandleOp);
    return -1;
  }
  return s;
}

// Fills several buffers from one continuous stretch of the file. Reaching the end of the file is
// not an error: it returns true with got below the total, and the caller decides.
bool IsamFReadPieces(IsamFileRec& f, int64_t pos, const IsamPiece* pieces, int count, int64_t& got) {
  got = 0;
  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].len;
  static std::vector<iovec> iov;  // the engine runs on one thread
  while (got < total) {
    // The pieces not yet filled, the first of them from where the last read ended.
    iov.clear();
    int64_t skip = got;
    for (int i = 0; i < count && int(iov.size()) < IOV_MAX; ++i) {
      // Skips what earlier rounds have filled. With pieces of 10 and 20 bytes and 15 read, the
      // first is passed, skip drops to 5, and the second continues at its byte 5 with 15 to go.
      if (skip >= pieces[i].len) {
        skip -= pieces[i].len;
        continue;
      }
      iov.push_back(iovec{static_cast<uint8_t*>(pieces[i].buf) + skip, size_t(pieces[i].len - skip)});
      skip = 0;
    }
    ssize_t n = ::preadv(f.handle, iov.data(), int(iov.size()), off_t(pos + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(fnRead, {}, MapHandleOp);
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  return true;
}

bool IsamFReadUpTo(IsamFileRec& f, int64_t pos, int64_t len, void* buf, int64_t& got) {
  IsamPiece whole{buf, len};
  return IsamFReadPieces(f, pos, &whole, 1, got);
}

// The strict form: a file that ends before len bytes is a failure with 10070, where IsamFReadUpTo
// would succeed.
bool IsamFRead(IsamFileRec& f, int64_t pos, int64_t len, void* buf) {
  if (pos < 0) {
    IsamFail(fnSeek, wInvalidParameter, 10070);
    return false;
  }
  int64_t got = 0;
  if (!IsamFReadUpTo(f, pos, len, buf, got)) return false;
  if (got < len) {
    IsamFail(fnRead, 38, 10070);  // reached the end of the file
    return false;
  }
  return true;
}

// A length of 0 does not mean "write nothing": it cuts the file, or extends it, to exactly pos
// bytes. Callers with a computed length must keep this in mind.
bool IsamFWrite(IsamFileRec& f, int64_t pos, int64_t len, const void* buf) {
  if (pos < 0) {
    IsamFail(fnSeek, wInvalidParameter, 10075);
    return false;
  }
  if (len == 0) {
    if (::ftruncate(f.handle, off_t(pos)) != 0) {
      FailErrno(fnWrite, {}, MapHandleOp);
      return false;
    }
    return true;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  int64_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(f.handle, p + done, size_t(len - done), off_t(pos + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int w = IsamWinError(errno);
      IsamFail(fnWrite, w, w == wInvalidHandle ? 9904 : 10075);
      return false;
    }
    // A write that makes no progress ends the loop and is reported below as a full disk, which
    // avoids looping forever.
    if (n == 0) break;
    done += n;
  }
  if (done < len) {
    IsamFail(fnWrite, wDiskFull, 10075);
    return false;
  }
  return true;
}

// With a length of 0 it writes nothing and so never reaches the truncating case of IsamFWrite.
bool IsamFWriteZeros(IsamFileRec& f, int64_t pos, int64_t len) {
  if (len > 1024) {
    std::vector<uint8_t> z;
    try {
      z.assign(size_t(len), 0);
    } catch (const std::bad_alloc&) {
      // Without memory for one large write, the loop below does the work in blocks: 2500 bytes go
      // out as 1024, 1024 and 452.
      z.clear();
    }
    if (!z.empty()) return IsamFWrite(f, pos, len, z.data());
  }
  static const uint8_t zero[1024] = {};
  while (len > 0) {
    int64_t n = std::min<int64_t>(len, 1024);
    if (!IsamFWrite(f, pos, n, zero)) return false;
    pos += n;
    len -= n;
  }
  return true;
}

// ---- lock table ----

void IsamSetLockStrategy(bool network) { gNetwork = network; }

// Books a region for a handle and takes the system lock on its first use. Asking again for exactly
// the same region only raises its count, so it needs as many unlocks as locks.
bool IsamLockRegion(int handle, int64_t offset, int64_t length, int stepMs, int totalMs) {
  auto h = FindHandle(handle);
  if (h == gTable.end() || h->handle != handle) {
    if (gTable.size() >= kMaxEntries) {
      IsamFail(fnLock, wNoMemory, 0);
      return false;
    }
    // The position is kept as an index, because reserve may move the table and invalidate the
    // iterator.
    size_t at = size_t(h - gTable.begin());
    if (gTable.size() == gTable.capacity()) gTable.reserve(gTable.size() + 25);
    h = gTable.insert(gTable.begin() + long(at), HandleEntry{handle, {}});
  }
  auto& regs = h->regions;
  auto r = std::lower_bound(regs.begin(), regs.end(), offset,
                            [](const Region& x, int64_t s) { return x.start < s; });
  if (r != regs.end() && r->start == offset) {
    // The same start with another length would overlap the held region, so it is refused like a
    // foreign lock.
    if (r->length != length) {
      IsamFail(fnLock, wLockViolation, 0);
      return false;
    }
    ++r->uses;
    return true;
  }
  // One handle never holds two regions that overlap: the system would merge them silently.
  bool overlapsPrev = r != regs.begin() && (r - 1)->start + (r - 1)->length > offset;
  bool overlapsNext = r != regs.end() && offset + length > r->start;
  if (overlapsPrev || overlapsNext || regs.size() >= kMaxEntries) {
    IsamFail(fnLock, overlapsPrev || overlapsNext ? wLockViolation : wNoMemory, 0);
    return false;
  }
  size_t at = size_t(r - regs.begin());
  // The mode is asked once per entry: a handle keeps its mode while it is open, and its entry
  // goes when it is closed.
  if (gNetwork && h->readOnly < 0) h->readOnly = IsReadOnlyHandle(handle) ? 1 : 0;
  // The region enters the table only after the system has granted it, so a refused lock leaves
  // nothing to undo.
  if (!StrategyLock(handle, offset, length, stepMs, totalMs, h->readOnly)) return false;
  if (regs.size() == regs.capacity()) regs.reserve(regs.size() + 50);
  regs.insert(regs.begin() + long(at), Region{offset, length, 1});
  return true;
}

// Start and length must match a held region exactly; part of a region cannot be released.
bool IsamUnlockRegion(int handle, int64_t offset, int64_t length) {
  auto h = FindHandle(handle);
  if (h == gTable.end() || h->handle != handle) {
    IsamFail(fnUnlock, 158, 0);  // not locked
    return false;
  }
  auto& regs = h->regions;
  auto r = std::lower_bound(regs.begin(), regs.end(), offset,
                            [](const Region& x, int64_t s) { return x.start < s; });
  if (r == regs.end() || r->start != offset || r->length != length) {
    IsamFail(fnUnlock, 158, 0);
    return false;
  }
  if (r->uses > 1) {
    --r->uses;
    return true;
  }
  // If the system refuses, the region stays booked and the unlock can be repeated.
  if (!StrategyUnlock(handle, offset, length)) return false;
  regs.erase(r);
  if (regs.empty()) gTable.erase(h);
  return true;
}

// Drops all regions of a handle whatever their use counts. The entry goes even if a system unlock
// fails, which also guarantees that IsamReleaseAllLocks ends.
void IsamReleaseHandle(int handle) {
  auto h = FindHandle(handle);
  if (h == gTable.end() || h->handle != handle) return;
  for (auto r = h->regions.rbegin(); r != h->regions.rend(); ++r)
    StrategyUnlock(handle, r->start, r->length);
  gTable.erase(h);
}

void IsamReleaseAllLocks() {
  while (!gTable.empty()) IsamReleaseHandle(gTable.back().handle);
}

// Probes by taking the lock and giving it back at once. The file is opened anew, so locks held
// through this process's own handles conflict as well. A missing file counts as free; any other
// failure to open it counts as in use.
bool IsamRegionFree(const std::string& given, int64_t offset, int64_t length) {
  std::string file = IsamResolveName(given);
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  // A file that may only be read can still be probed, but OsLock then uses a read lock, which
  // meets only write locks.
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool ok = OsLock(fd, offset, length, F_WRLCK);
  if (ok) OsLock(fd, offset, length, F_UNLCK);
  ::close(fd);
  return ok;
}

// Asks without taking anything. Locks held through this same handle do not count, and a failed
// query is answered with false.
bool IsamRegionLockedByOther(int handle, int64_t offset, int64_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  if (::fcntl(handle, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}
