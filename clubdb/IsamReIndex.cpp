// Rebuilding the index file of a fileblock from its data file, with the .MSG log of duplicates.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "IsamInternal.h"

std::string WordToKey(uint16_t value) {
  std::string s(2, '\0');
  s[0] = char(value >> 8);
  s[1] = char(value & 0xFF);
  return s;
}

namespace {

// Checks the data file before anything is changed. A header left stale by a crash (the modified
// byte is still set) is rebuilt from the records themselves.
bool CheckDataFile(const std::string& datName) {
  IsamFileRec f{-1, datName, false};
  if (!IsamFOpen(f, false, false)) return false;
  auto done = [&](bool ok) {
    int32_t e = IsamError;
    bool okNow = IsamOK;
    IsamFClose(f);
    if (!ok || !okNow) {
      IsamOK = false;
      IsamError = e ? e : IsamError;
    }
    return ok && okNow;
  };
  int64_t size = IsamFSize(f);
  uint8_t h[21];
  if (size < 0 || !IsamFRead(f, 0, 21, h)) return done(false);
  int32_t len = IsamGetI32(h + 12);
  int32_t count = IsamGetI32(h + 8);
  int32_t firstFree = IsamGetI32(h);
  auto inconsistent = [&]() {
    IsamSetError(10215);
    return done(false);
  };
  if (len < 21) return inconsistent();
  if (h[20] != 0) {
    // A record cut short at the end is completed with zero bytes; nothing is dropped.
    if (size % len != 0 && !IsamFWriteZeros(f, size, len - size % len)) return done(false);
    if (size % len != 0) size += len - size % len;
    int64_t n64 = size / len - 1;
    if (n64 > INT32_MAX) return inconsistent();
    int32_t n = int32_t(n64);
    int32_t link = -1, freeCount = 0;
    for (int32_t r = n; r >= 1; --r) {
      uint8_t m[4];
      if (!IsamFRead(f, int64_t(r) * len, 4, m)) return done(false);
      if (IsamGetI32(m) == 0) continue;
      IsamPutI32(m, link);
      if (!IsamFWrite(f, int64_t(r) * len, 4, m)) return done(false);
      link = r;
      ++freeCount;
    }
    IsamPutI32(h, link);
    IsamPutI32(h + 4, freeCount);
    IsamPutI32(h + 8, n);
    if (!IsamFWrite(f, 0, 20, h)) return done(false);
    return done(true);
  }
  if (size % len != 0 || size != (int64_t(count) + 1) * len) return inconsistent();
  if (firstFree != -1) {
    uint8_t m[4];
    if (firstFree < 1 || firstFree > count) return inconsistent();
    if (!IsamFRead(f, int64_t(firstFree) * len, 4, m)) return done(false);
    if (IsamGetI32(m) == 0) return inconsistent();
  }
  return done(true);
}

// Gathers a variable-length record from its chain of sections: the first section's data begins
// at its byte 0, every later one's at byte 1; each holds its used length at RecLen - 6 and the
// number of the next section at RecLen - 4 (0 for the last).
int32_t ReadVarRecord(IsamFileBlock* fb, int32_t first, int32_t len, const uint8_t* firstSection,
                      std::vector<uint8_t>& out) {
  const int32_t room = len - 6;
  const int32_t maxSections = (65519 - room) / room + 2;
  out.clear();
  std::vector<uint8_t> sec(firstSection, firstSection + len);
  int32_t nr = first;
  for (int32_t i = 0;; ++i) {
    if (i >= maxSections) return 10415;
    int32_t used = IsamGetU16(sec.data() + len - 6);
    int32_t start = i == 0 ? 0 : 1;
    if (used > room - start) return 10415;
    out.insert(out.end(), sec.begin() + start, sec.begin() + start + used);
    int32_t next = IsamGetI32(sec.data() + len - 4);
    if (next == 0) break;
    if (next < 1 || next > fb->f[0].count || next == nr) return 10415;
    nr = next;
    if (!IsamFRead(fb->dat, int64_t(nr) * len, len, sec.data())) return IsamError;
  }
  if (out.empty()) return 10415;
  return 0;
}

struct Reader {
  IsamFileBlock* fb = nullptr;
  int32_t len = 0;
  int32_t capacity = 0;  // records the buffer holds; 0: every record is read directly
  std::vector<uint8_t> buf;
  int32_t first = 0, held = 0;

  void Setup() {
    capacity = 0;
    if (len > 16384) return;
    int32_t n = 32768 / len;
    while (n >= 2) {
      try {
        buf.resize(size_t(n) * size_t(len));
        capacity = n;
        return;
      } catch (const std::bad_alloc&) {
        --n;
      }
    }
  }
  void Reset() { first = 0, held = 0; }
  // Reads record `nr`; false at the end of the file (10070) or on another error.
  bool Read(int32_t nr, uint8_t* out) {
    if (capacity > 0) {
      if (nr >= first && nr < first + held) {
        std::memcpy(out, buf.data() + size_t(nr - first) * size_t(len), size_t(len));
        return true;
      }
      if (nr == first + held || held == 0) {
        int64_t got = 0;
        if (!IsamFReadUpTo(fb->dat, int64_t(nr) * len, int64_t(capacity) * len, buf.data(), got))
          return false;
        first = nr;
        held = int32_t(got / len);
        if (held > 0) {
          std::memcpy(out, buf.data(), size_t(len));
          return true;
        }
      }
    }
    return IsamFRead(fb->dat, int64_t(nr) * len, len, out);
  }
  void MarkDeleted(int32_t nr) {
    if (capacity > 0 && nr >= first && nr < first + held)
      std::memset(buf.data() + size_t(nr - first) * size_t(len), 0xFF, 4);
  }
};

}  // namespace

void IsamReIndex(const std::string& name, uint16_t numKeys, const IsamKeyDescr& keys,
                 bool varRecs, const IsamBuildKeyFunc& buildKey, bool deleteDups,
                 bool& logWritten, const IsamRecordHook& hook, int32_t userData,
                 bool recordsHoldSecrets) {
  logWritten = false;
  if (!IsamEntry(IsamNoFileBlock, 0)) return;
  std::string data, index;
  IsamSplitName(name, data, index);
  std::string datName = IsamForceExt(data, "DAT");
  // The rebuild rewrites whole files: nobody else may have the fileblock open.
  if (!IsamProveExclusive(data)) {
    IsamSetError(10355);
    return;
  }
  if (!IsamFileExists(datName)) {
    IsamSetError(10410);
    return;
  }
  if (!CheckDataFile(datName)) return;
  int32_t len;
  {
    IsamFileRec f{-1, datName, false};
    uint8_t h[21];
    if (!IsamFOpen(f, false, false) || !IsamFRead(f, 0, 21, h)) {
      IsamFClose(f);
      return;
    }
    len = IsamGetI32(h + 12);
    IsamFClose(f);
  }
  if (len > (varRecs ? 65520 : 65535)) {
    IsamSetError(10412);
    return;
  }
  if (varRecs && !IsamSetVarRecBuffer(len)) {
    IsamSetError(10411);
    return;
  }
  // The new index and the log of records that hold secrets get the data file's access, less
  // any access for others.
  IsamCreateOptions made;
  if (recordsHoldSecrets) {
    struct stat st {};
    made.mode = ::stat(IsamResolveName(datName).c_str(), &st) == 0 ? int32_t(st.st_mode & 0660)
                                                                     : 0600;
  }
  // A new, empty index; the scratch data file made beside it is removed again.
  IsamDataExt = "MSG";
  IsamMakeFileBlock(name, len, numKeys, keys, made);
  IsamDataExt = "DAT";
  if (!IsamOK) return;
  IsamFDelete(IsamForceExt(data, "MSG"));
  IsamResetStatus();
  {
    IsamFileRec f{-1, datName, false};
    uint8_t tail[5] = {};
    IsamPutI32(tail, numKeys);
    bool ok = IsamFOpen(f, false, false) && IsamFWrite(f, 16, 5, tail);
    IsamFClose(f);
    if (!ok) return;
  }
  IsamFileBlockPtr fb = nullptr;
  IsamOpenFileBlock(fb, name, false, false, false, false);
  if (!IsamOK) return;

  Reader rd;
  rd.fb = fb;
  rd.len = len;
  rd.Setup();
  std::vector<uint8_t> rec;
  try {
    rec.resize(size_t(len));
  } catch (const std::bad_alloc&) {
    IsamFileBlockPtr p = fb;
    IsamCloseFileBlock(p);
    IsamSetError(10411);
    return;
  }
  std::vector<uint8_t> varRec;
  int logFd = -1;
  std::string logName = IsamForceExt(data, "MSG");
  int32_t err = 0;
  auto writeLog = [&](const std::string& s) {
    if (logFd < 0) {
      // The old log went with the scratch file above: the log is a new file, never one that
      // somebody put in its place since.
      logFd = ::open(logName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     made.mode < 0 ? 0666 : mode_t(made.mode));
      if (logFd < 0) return 9500 + IsamWinError(errno, logName);
      if (made.mode >= 0) ::fchmod(logFd, mode_t(made.mode));
    }
    if (::write(logFd, s.data(), s.size()) != ssize_t(s.size())) return 9500 + IsamWinError(errno);
    return 0;
  };

  for (int k = 1; k <= numKeys && err == 0; ++k) {
    rd.Reset();
    int32_t read = 0, added = 0;
    for (int32_t nr = 1; err == 0; ++nr) {
      IsamResetStatus();
      if (!rd.Read(nr, rec.data())) {
        if (IsamError != 10070) err = IsamError ? IsamError : 10070;
        break;
      }
      // Deleted records, and the later sections of variable-length records (which begin with a
      // non-zero byte), are skipped.
      if (IsamGetI32(rec.data()) != 0) continue;
      uint8_t* data = rec.data();
      int32_t dataLen = len;
      if (varRecs) {
        if ((err = ReadVarRecord(fb, nr, len, rec.data(), varRec)) != 0) break;
        dataLen = int32_t(varRec.size());
        // Fields are read at fixed offsets: the buffer reaches at least one record past the data.
        varRec.resize(varRec.size() + size_t(len), 0);
        data = varRec.data();
      }
      ++read;
      if (hook) hook(data, dataLen, 1, userData);
      IsamKeyStr key;
      IsamOK = true;
      buildKey(data, k, key);
      if (!IsamOK) {
        err = 10470;
        break;
      }
      IsamAddKey(fb, k, nr, key);
      if (IsamOK) {
        ++added;
      } else if (IsamError == 10230) {
        std::string line = "Key:<" + key + "> KeyNr: " + std::to_string(k) +
                           " Ref: " + std::to_string(nr) + " not added\r\n";
        if (deleteDups) {
          if (recordsHoldSecrets) {
            line += "Data record deleted - Record " + std::to_string(nr) + "\r\n";
          } else {
            line += "Data record deleted - Dump follows\r\n";
            line.append(reinterpret_cast<const char*>(data), size_t(dataLen));
            line += "\r\n\r\n";
          }
        }
        if ((err = writeLog(line)) != 0) break;
        if (deleteDups) {
          for (int j = 1; j < k && err == 0; ++j) {
            IsamKeyStr kj;
            IsamOK = true;
            buildKey(data, j, kj);
            if (!IsamOK) err = 10470;
            else {
              IsamDeleteKey(fb, j, nr, kj);
              if (!IsamOK) err = IsamError;
            }
          }
          if (err) break;
          if (varRecs) IsamDeleteVarRec(fb, nr);
          else IsamDeleteRec(fb, nr);
          if (!IsamOK) {
            err = IsamError;
            break;
          }
          rd.MarkDeleted(nr);
        }
      } else {
        err = IsamError;
        break;
      }
      if (IsamReIndexStatus) {
        IsamOK = true;
        IsamReIndexStatus(k, read, added, data, dataLen);
        if (!IsamOK) {
          err = 10460;
          break;
        }
      }
    }
  }
  if (logFd >= 0) {
    ::close(logFd);
    logWritten = true;
  }
  IsamFileBlockPtr p = fb;
  IsamCloseFileBlock(p);
  if (err) IsamSetError(err);
}
