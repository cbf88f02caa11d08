// Fileblocks: the file-name rules, the data and index file headers, making, opening and closing.
#include <climits>
#include <cstring>
#include <new>

#include "IsamInternal.h"

// Builds fileblocks on disk and turns them into open IsamFileBlock objects and back. Record 0 of
// the data file and row 0 of the index file hold the headers, so records and pages count from 1,
// and freed numbers form a chain through the first four bytes of their own slots. Opening checks
// the headers before anything is sized by them, then settles the dialog file, the station number
// and any repair while holding the open lock. Byte 20 of the data header marks unfinished changes:
// IsamMarkChanged sets it, a header write clears it, and an open that finds it set fails with
// 10010.
std::string IsamDataExt = "DAT";

namespace {
constexpr size_t kMaxName = PATH_MAX;
constexpr int kDataHeader = 21;
constexpr int kKeyHeader = 28;

// The data file is a plain array of records, while index pages lie in rows shared by all keys.
int64_t FilePos(const IsamFileBlock* fb, int file, int32_t nr) {
  return file == 0 ? int64_t(nr) * fb->f[0].len : IsamPagePos(fb, file, nr);
}
}  // namespace

std::string IsamForceExt(const std::string& name, const std::string& ext) {
  std::string r = name;
  auto dot = r.find_last_of('.');
  // A dot counts as the start of an extension only if no path separator follows it: "club.old"
  // becomes "club.DAT", but "a.b/club" becomes "a.b/club.DAT".
  if (dot != std::string::npos && r.find_first_of("/\\", dot) == std::string::npos)
    r.resize(dot + 1);
  else
    r += '.';
  r += ext;
  if (r.size() > kMaxName) r.resize(kMaxName);
  return r;
}

// Accepts "data;index" so that the two files can lie in different places. Without a semicolon, or
// with nothing after it, both names are the same. Text after a second semicolon is ignored:
// "a;b;c" gives "a" and "b".
void IsamSplitName(const std::string& name, std::string& data, std::string& index) {
  auto semi = name.find(';');
  if (semi == std::string::npos) {
    data = index = name;
    return;
  }
  data = name.substr(0, semi);
  auto semi2 = name.find(';', semi + 1);
  index = name.substr(semi + 1, semi2 == std::string::npos ? std::string::npos : semi2 - semi - 1);
  if (index.empty()) index = data;
}

// A row holds one page of each key, with col as the key's offset inside it. With page lengths 1000
// and 2000 the row size is 3000, and page 3 of key 2 starts at 3 * 3000 + 1000 = 10000.
int64_t IsamPagePos(const IsamFileBlock* fb, int k, int32_t page) {
  return int64_t(page) * fb->rowSize + fb->f[size_t(k)].col;
}

// Without a dialog file there is nothing the stations could hold locks on, so the answer is yes.
bool IsamProveExclusive(const std::string& dataBase) {
  std::string dia = IsamForceExt(dataBase, "DIA");
  if (!IsamFileExists(dia)) return true;
  // Every lock a station holds lies in this range: the open, fileblock and read locks from byte
  // 3 on and the station numbers and exclusive-use region below 0x80000000.
  return IsamRegionFree(dia, 1, 0x7FFFFFFF);
}

// Loads only the fields that descriptor 0 keeps. The key count at offset 16 and the change mark at
// offset 20 are read by OpenDataAndIndex from its own copy of the header.
bool IsamReadDataHeader(IsamFileBlock* fb) {
  uint8_t h[kDataHeader];
  if (!IsamFRead(fb->dat, 0, kDataHeader, h)) return false;
  IsamFileDesc& d = fb->f[0];
  d.firstFree = IsamGetI32(h);
  d.freeCount = IsamGetI32(h + 4);
  d.count = IsamGetI32(h + 8);
  d.len = IsamGetI32(h + 12);
  d.headerDirty = false;
  return true;
}

bool IsamWriteDataHeader(IsamFileBlock* fb) {
  uint8_t h[kDataHeader] = {};
  const IsamFileDesc& d = fb->f[0];
  IsamPutI32(h, d.firstFree);
  IsamPutI32(h + 4, d.freeCount);
  IsamPutI32(h + 8, d.count);
  IsamPutI32(h + 12, d.len);
  IsamPutI32(h + 16, fb->numKeys);
  // Clears the change mark, so this write declares the files consistent on disk.
  h[20] = 0;
  if (!IsamFWrite(fb->dat, 0, kDataHeader, h)) return false;
  // The dirty flag falls only after a successful write; after a failure the header still counts as
  // unsaved.
  fb->f[0].headerDirty = false;
  fb->f[0].writtenSinceLock = true;
  return true;
}

static void EncodeKeyHeader(const IsamFileDesc& d, uint8_t* h) {
  std::memset(h, 0, kKeyHeader);
  IsamPutI32(h, d.firstFree);
  IsamPutI32(h + 4, d.freeCount);
  IsamPutI32(h + 8, d.count);
  IsamPutI32(h + 12, d.len);
  IsamPutI32(h + 16, d.root);
  h[20] = d.allowDups ? 1 : 0;
  h[21] = d.reserved;
  IsamPutI32(h + 22, d.usedKeys);
  IsamPutU16(h + 26, d.capacity);
}

// Needs d.col to be set. The page length and capacity in the header are deliberately not loaded:
// OpenDataAndIndex has checked them, and a later reread cannot change the geometry behind pages
// already placed by it.
bool IsamReadKeyHeader(IsamFileBlock* fb, int k) {
  uint8_t h[kKeyHeader];
  IsamFileDesc& d = fb->f[size_t(k)];
  if (!IsamFRead(fb->ix, d.col, kKeyHeader, h)) return false;
  d.firstFree = IsamGetI32(h);
  d.freeCount = IsamGetI32(h + 4);
  d.count = IsamGetI32(h + 8);
  d.root = IsamGetI32(h + 16);
  d.allowDups = h[20] != 0;
  d.reserved = h[21];
  d.usedKeys = IsamGetI32(h + 22);
  d.headerDirty = false;
  // Rows are shared by all keys, so the file has as many as the key with the most pages needs.
  if (d.count > fb->rows) fb->rows = d.count;
  return true;
}

bool IsamWriteKeyHeader(IsamFileBlock* fb, int k) {
  uint8_t h[kKeyHeader];
  IsamFileDesc& d = fb->f[size_t(k)];
  EncodeKeyHeader(d, h);
  if (!IsamFWrite(fb->ix, d.col, kKeyHeader, h)) return false;
  d.headerDirty = false;
  d.writtenSinceLock = true;
  return true;
}

// Only the first change since the open writes the mark. In save mode it is left out, because an
// open would stop at the mark with 10010 before it ever reached the repair through the dialog
// file.
void IsamMarkChanged(IsamFileBlock* fb) {
  if (fb->changed) return;
  fb->changed = true;
  if (!fb->saveMode) {
    uint8_t one = 1;
    IsamFWrite(fb->dat, 20, 1, &one);
  }
}

// Hands out a record or page number, either the head of the free chain or one past the highest.
// For file 0 an append only raises the count; the caller writes the record.
bool IsamTakeNumber(IsamFileBlock* fb, int file, int32_t& nr) {
  IsamFileDesc& d = fb->f[size_t(file)];
  // In save mode a key page taken from the free chain would lose its link to the next free page
  // when the page is written, and the journal could not give it back: such pages are appended.
  bool append = d.firstFree == -1 || (file > 0 && fb->saveMode);
  if (append) {
    if (d.count == INT32_MAX) {
      IsamSetError(10170);
      return false;
    }
    d.headerDirty = true;
    d.tookFromChain = false;
    ++d.count;
    nr = d.count;
    // The index grows by a whole row as soon as one key outgrows it. With 5 rows, a key going to
    // page 6 writes zeros at row 6 (row 0 holds the headers), and other keys that reach page 6
    // later find it there. If the write fails, the count is taken back.
    if (file > 0 && d.count > fb->rows) {
      if (!IsamFWriteZeros(fb->ix, int64_t(fb->rows + 1) * fb->rowSize, fb->rowSize)) {
        --d.count;
        return false;
      }
      ++fb->rows;
    }
    return true;
  }
  // The head must be an existing number before its slot is read.
  if (d.firstFree >= 1 && d.firstFree <= d.count) {
    uint8_t m[4];
    if (!IsamFRead(file == 0 ? fb->dat : fb->ix, FilePos(fb, file, d.firstFree), 4, m))
      return false;
    int32_t mark = IsamGetI32(m);
    // A link must be -1 (end of chain) or a number from 1 to count other than the slot itself;
    // anything else means a damaged chain and gives 10170. If the head is 7 and slot 7 holds 3,
    // the caller gets 7 and the head becomes 3.
    if (mark != 0 && mark <= d.count && mark >= -1 && mark != d.firstFree) {
      d.headerDirty = true;
      nr = d.firstFree;
      d.firstFree = mark;
      --d.freeCount;
      d.tookFromChain = true;
      return true;
    }
  }
  IsamSetError(10170);
  return false;
}

// Puts nr at the front of the free chain, so the number freed last is reused first. nr must be in
// use: freeing 7 twice would make slot 7 point to itself, which IsamTakeNumber refuses.
bool IsamGiveBackNumber(IsamFileBlock* fb, int file, int32_t nr) {
  IsamFileDesc& d = fb->f[size_t(file)];
  d.headerDirty = true;
  uint8_t m[4];
  IsamPutI32(m, d.firstFree);
  // The link is written before the head changes in memory, so a failed write leaves the old chain
  // intact.
  if (!IsamFWrite(file == 0 ? fb->dat : fb->ix, FilePos(fb, file, nr), 4, m)) return false;
  d.firstFree = nr;
  ++d.freeCount;
  return true;
}

void IsamMakeFileBlock(const std::string& name, int32_t recLen, uint16_t numKeys,
                       const IsamKeyDescr& keys, const IsamCreateOptions& options) {
  if (!IsamEntry(IsamNoFileBlock, 0)) return;
  int32_t err = 0;
  // Record 0 has to hold the 21 header bytes, which sets the shortest possible record.
  if (recLen < 21) err = 10020;
  if (numKeys > IsamMaxKeys) err = 10050;
  if (err) {
    IsamSetError(err);
    return;
  }
  std::string data, index;
  IsamSplitName(name, data, index);
  std::string datName = IsamForceExt(data, IsamDataExt), ixName = IsamForceExt(index, "IX"),
              diaName = IsamForceExt(data, "DIA");
  // Another station may still use the files; they are replaced only when nobody holds a lock.
  if (!IsamProveExclusive(data)) {
    IsamSetError(10355);
    return;
  }
  if (options.keepExisting && (IsamFileExists(datName) || (numKeys > 0 && IsamFileExists(ixName)))) {
    IsamFail(fnOpen, 80, 10140);  // the file exists
    return;
  }
  if (IsamFileExists(ixName)) IsamFDelete(ixName);
  if (IsamFileExists(diaName)) IsamFDelete(diaName);
  if (IsamFileExists(datName)) IsamFDelete(datName);
  // Clears what the deletions may have reported. A data file that could not be deleted still stops
  // the making, because IsamFCreate refuses a name that exists.
  IsamResetStatus();

  IsamFileRec dat{-1, datName, false}, ix{-1, ixName, false};
  bool datMade = false, ixMade = false;
  // Undoes a half-made fileblock. The status is saved first, since closing and deleting can
  // overwrite it, and only files that this call created are removed.
  auto fail = [&]() {
    int32_t e = IsamError;
    int32_t dos = IsamDOSError;
    uint16_t fn = IsamOSFunction;
    IsamFClose(ix);
    IsamFClose(dat);
    if (ixMade) ::IsamFDelete(ixName);
    if (datMade) ::IsamFDelete(datName);
    IsamOK = false;
    IsamError = e;
    IsamDOSError = dos;
    IsamOSFunction = fn;
  };
  if (!IsamFCreate(dat, options.mode)) return fail();
  datMade = true;
  uint8_t h[kDataHeader] = {};
  // -1 marks an empty free chain.
  IsamPutI32(h, -1);
  IsamPutI32(h + 8, 0);
  IsamPutI32(h + 12, recLen);
  IsamPutI32(h + 16, numKeys);
  // Zeros fill the whole of record 0 first, then the header goes over them; the other order would
  // wipe it. With a record length of 100, the header takes bytes 0 to 20 and record 1 starts at
  // 100.
  if (!IsamFWriteZeros(dat, 0, recLen) || !IsamFWrite(dat, 0, kDataHeader, h)) return fail();
  if (!IsamFClose(dat)) return fail();
  if (numKeys > 0) {
    if (!IsamFCreate(ix, options.mode)) return fail();
    ixMade = true;
    // Entry 0 stays empty so that key numbers from 1 index the list directly; the caller's key
    // descriptions count from 0.
    std::vector<IsamFileDesc> ds(size_t(numKeys) + 1);
    int64_t row = 0;
    for (int k = 1; k <= numKeys; ++k) {
      int kl = keys[size_t(k - 1)].keyLen;
      if (kl == 0 || kl > IsamMaxKeyLen) {
        IsamSetError(10055);
        return fail();
      }
      IsamFileDesc& d = ds[size_t(k)];
      // Must agree with the formula in OpenDataAndIndex, where a page is 6 bytes plus capacity *
      // (keyLen + 9). The two match when 564 = 6 + 9 * capacity, that is for a capacity of 62.
      d.len = IsamPageCapacity * kl + 564;
      d.col = row;
      d.firstFree = -1;
      d.allowDups = keys[size_t(k - 1)].allowDups;
      d.capacity = IsamPageCapacity;
      row += d.len;
    }
    // Writes the full row 0, so that page 1 of the first key starts exactly at one row length even
    // though the headers take only 28 bytes of each page.
    if (!IsamFWriteZeros(ix, 0, row)) return fail();
    for (int k = 1; k <= numKeys; ++k) {
      uint8_t kh[kKeyHeader];
      EncodeKeyHeader(ds[size_t(k)], kh);
      if (!IsamFWrite(ix, ds[size_t(k)].col, kKeyHeader, kh)) return fail();
    }
    if (!IsamFClose(ix)) return fail();
  }
}

namespace {

// On failure it returns with files possibly still open; the fail step of IsamOpenFileBlock closes
// them.
bool OpenDataAndIndex(IsamFileBlock* fb, bool netActive, bool readOnly) {
  if (!IsamFOpen(fb->dat, netActive, readOnly)) return false;
  uint8_t h[kDataHeader];
  if (!IsamFRead(fb->dat, 0, kDataHeader, h)) return false;
  int32_t nk = IsamGetI32(h + 16) & 0xFF;
  if (nk > IsamMaxKeys) {
    IsamSetError(10060);
    return false;
  }
  try {
    // Descriptor 0 must exist before IsamReadDataHeader can fill it, so the list is sized from the
    // raw header bytes.
    fb->f.assign(size_t(nk) + 1, IsamFileDesc{});
  } catch (const std::bad_alloc&) {
    IsamSetError(10030);
    return false;
  }
  fb->numKeys = nk;
  if (!IsamReadDataHeader(fb)) return false;
  // Record 0 holds the header: a record length beyond the file's size is a damaged header, and
  // nothing may be sized by it.
  int64_t size = IsamFSize(fb->dat);
  if (size < 0) return false;
  if (fb->f[0].len < 21 || fb->f[0].len > size) {
    IsamSetError(10010);
    return false;
  }
  if (nk > 0) {
    if (!IsamFOpen(fb->ix, netActive, readOnly)) {
      // A missing or unusable index can be rebuilt from the data, so it is reported as 10010. Too
      // many open files and a drive that is not ready keep their numbers, because reindexing would
      // not help there.
      if (IsamError != 9901 && IsamError != 10110) IsamError = 10010;
      return false;
    }
    fb->rowSize = 0;
    fb->rows = 0;
    for (int k = 1; k <= nk; ++k) {
      IsamFileDesc& d = fb->f[size_t(k)];
      d.col = fb->rowSize;
      uint8_t kh[kKeyHeader];
      if (!IsamFRead(fb->ix, d.col, kKeyHeader, kh)) return false;
      int32_t pb = IsamGetI32(kh + 12);
      int cap = IsamGetU16(kh + 26);
      if (cap == 0) cap = IsamPageCapacity;
      if (cap > IsamPageCapacity) {
        IsamSetError(10122);
        return false;
      }
      if (pb < 6 || (pb - 6) % cap != 0) {
        IsamSetError(10120);
        return false;
      }
      // Recovers the key length from the page length. With 1184 bytes and capacity 62, (1184 - 6)
      // / 62 is 19, less 9 gives 10; the remainder test above makes the division exact.
      int kl = (pb - 6) / cap - 9;
      if (kl < 1 || kl > IsamMaxKeyLen) {
        IsamSetError(10121);
        return false;
      }
      d.len = pb;
      d.capacity = uint16_t(cap);
      d.keyLen = kl;
      if (!IsamReadKeyHeader(fb, k)) return false;
      // Added after d.col was taken, so the next key's column starts where this page ends.
      fb->rowSize += pb;
      d.pathValid = false;
      d.depth = 0;
      d.refind = true;
    }
  }
  // Tested last, so that more specific header errors are reported ahead of a left-over change
  // mark.
  if (h[20] != 0) {
    IsamSetError(10010);
    return false;
  }
  return true;
}

}  // namespace

// Leaves out null on any failure. On success the caller owns the block and gives it back through
// IsamCloseFileBlock. The steps depend on their order: the open lock is held from before the
// headers are read until the dialog file is ready for the next station.
void IsamOpenFileBlock(IsamFileBlockPtr& out, const std::string& name, bool readOnly,
                       bool allReadOnly, bool saveMode, bool net) {
  out = nullptr;
  if (!IsamEntry(IsamNoFileBlock, 0)) return;
  // Read-only for all stations implies read-only here, and a read-only open has nothing to
  // journal, so save mode is dropped.
  if (allReadOnly) readOnly = true;
  if (readOnly) saveMode = false;
  bool netActive = IsamState.netKind == 2 && net;
  bool participant = netActive && !allReadOnly;
  // In network mode the dialog file is needed unless all stations only read; otherwise only save
  // mode needs it.
  bool required = netActive ? !allReadOnly : saveMode;

  std::unique_ptr<IsamFileBlock> fb;
  try {
    fb = std::make_unique<IsamFileBlock>();
  } catch (const std::bad_alloc&) {
    IsamSetError(10100);
    return;
  }
  std::string data, index;
  IsamSplitName(name, data, index);
  fb->dat.name = IsamForceExt(data, IsamDataExt);
  fb->ix.name = IsamForceExt(index, "IX");
  fb->dia.name = IsamForceExt(data, "DIA");
  fb->readOnly = readOnly;
  fb->saveMode = saveMode;
  bool created = false, diaExisted = false, openLocked = false;
  IsamFileBlock* raw = fb.get();

  // The single way out after the names are set. It keeps the first error across the clean-up,
  // deletes the dialog file only if this call created it, and in network mode reports a plain
  // access error as a lock conflict.
  auto fail = [&]() {
    int32_t e = IsamError;
    int32_t dos = IsamDOSError;
    uint16_t fn = IsamOSFunction;
    if (openLocked) IsamUnlockRegion(raw->dia.handle, 3, 1);
    IsamForgetFileBlock(raw);
    IsamFClose(raw->ix);
    IsamFClose(raw->dat);
    IsamFClose(raw->dia);
    if (created) ::IsamFDelete(raw->dia.name);
    IsamOK = false;
    IsamError = (netActive && e == 10140) ? 10355 : e;
    IsamDOSError = dos;
    IsamOSFunction = fn;
  };

  // 1. The dialog file. A read-only station that takes part in network mode still writes its
  // own slot there (it never initialises or repairs the file: see step 5).
  if (IsamFOpen(fb->dia, netActive, readOnly && !participant)) {
    diaExisted = true;
  } else if (IsamError == 9903) {
    if (required) {
      if (readOnly) {
        IsamSetError(10440);
        return fail();
      }
      IsamResetStatus();
      uint8_t filler = 0;
      bool existed = false;
      // Another station opening at the same moment may create it first: then it is opened.
      if (IsamFCreateNew(fb->dia, existed)) {
        created = true;
        // One byte gives the new file some content. It is then closed, because a created file
        // counts as not shared, and opened again below in the right mode.
        if (!IsamFWrite(fb->dia, 0, 1, &filler) || !IsamFClose(fb->dia)) return fail();
      } else if (!existed) {
        return fail();
      } else {
        diaExisted = true;
      }
      if (!IsamFOpen(fb->dia, netActive, readOnly)) return fail();
    } else {
      IsamResetStatus();
    }
  } else {
    return fail();
  }
  fb->diaOpen = fb->dia.handle >= 0;

  // 2. The open lock.
  if (participant) {
    // Byte 3 serialises opens between stations; waiting is longer than for an ordinary lock by
    // IsamFileBlockLockFactor.
    if (!IsamLockRegion(fb->dia.handle, 3, 1, IsamLockRetryStep,
                        IsamLockRetryTotal * IsamFileBlockLockFactor)) {
      IsamSetError(10355);
      return fail();
    }
    openLocked = true;
  }
  // 3. Data and index files.
  if (!OpenDataAndIndex(raw, netActive, readOnly)) return fail();

  // 5. State of the dialog file.
  int state = 0;  // 0 valid, 1 fresh, 2 needs repair
  if (fb->diaOpen) {
    // Read under the open lock even when this open created the file: a station that opened at
    // the same moment may have initialised it in between.
    state = IsamCheckDialog(raw);
    if (state < 0) return fail();
    // A reader may go on only with a valid dialog file, or with a fresh one that it does not need
    // anyway, because it must not initialise or repair it.
    if (readOnly && state != 0 && !(state == 1 && !required)) {
      IsamSetError(10440);
      return fail();
    }
  }
  // 6. Nobody else may use a fileblock whose dialog file is rewritten.
  if (state != 0 && participant && !IsamExclusiveUseTest(fb->dia)) {
    IsamSetError(10360);
    return fail();
  }
  // 7. The network record and the station number.
  if (net) {
    try {
      fb->net = std::make_unique<IsamNetRec>();
    } catch (const std::bad_alloc&) {
      IsamSetError(10356);
      return fail();
    }
    fb->net->allReadOnly = allReadOnly;
    fb->net->slotLen = IsamSlotLen(fb->numKeys);
    fb->net->areaLen = fb->net->slotLen * (IsamState.maxStation + 1);
    // Slots run from 0 to maxStation, so the highest station is one less than the slot count: 51
    // slots give 50.
    fb->net->highStation = fb->net->areaLen / fb->net->slotLen - 1;
    if (participant && !IsamAcquireStation(raw)) {
      IsamSetError(10306);
      return fail();
    }
  }
  IsamState.open.push_back(raw);  // the repair below works on an open fileblock
  fb->check = IsamCheckWord;
  auto unlist = [&]() {
    // Relies on this block still being the last in the list, so the repair must not leave another
    // one open behind it.
    IsamState.open.pop_back();
    fb->check = 0;
  };
  // 8. Repair or initialise the dialog file.
  if (fb->diaOpen && state == 2) {
    if (!IsamRepair(raw)) {
      unlist();
      return fail();
    }
    // A repaired dialog file is then treated like a fresh one, so its station slots are
    // initialised again below.
    state = 1;
  }
  if (state == 1 && participant) {
    std::vector<uint8_t> all(size_t(fb->net->slotLen), 0xFF);
    if (!IsamWriteStationArea(raw, all, true)) {
      unlist();
      return fail();
    }
    bool flushed;
    if (fb->saveMode && IsamState.singleUser && !IsamFFlush(fb->dia, true, flushed)) {
      unlist();
      return fail();
    }
  }
  // 9. Release the open lock.
  if (openLocked) {
    // Cleared before the attempt, so that fail does not try the same unlock a second time.
    openLocked = false;
    if (!IsamUnlockRegion(fb->dia.handle, 3, 1)) {
      IsamSetError(10342);
      unlist();
      return fail();
    }
  }
  // 10. A dialog file that is not needed.
  if (fb->diaOpen && !required) {
    IsamFClose(fb->dia);
    fb->diaOpen = false;
    // A dialog file left by an earlier use is removed only when no lock on it is found. Trouble
    // with this tidying does not fail the open, hence the reset after it.
    if (!readOnly && diaExisted && IsamProveExclusive(data)) IsamFDelete(fb->dia.name);
    IsamResetStatus();
  }
  out = fb.release();
}

void IsamCloseFileBlock(IsamFileBlockPtr& fbRef) {
  IsamFileBlock* fb = fbRef;
  // Asks for the engine only, so that an unknown pointer is reported as 10080 by the test below
  // and not as 10445.
  if (!IsamEntry(IsamNoFileBlock, 0)) return;
  if (!IsamIsFileBlockOpen(fb)) {
    IsamSetError(10080);
    return;
  }
  if (fb->net && (fb->net->locked || fb->net->readLocked)) {
    // Up to the header write further down, a failure returns with the fileblock still open, and
    // the close can be tried again.
    if (!IsamNetUnlock(fb)) {
      IsamSetError(10322);
      return;
    }
  }
  if (!IsamNetworked(fb) && !fb->saveMode && !fb->readOnly) {
    if (!IsamFlushFileBlock(fb, true)) return;
    // Written after the flush, because it clears the change mark. If the program ends in between,
    // the mark stays and the next open reports 10010.
    if (!IsamWriteDataHeader(fb)) return;
  }
  // From here on the close runs to its end. Failures are only collected, the block is freed all
  // the same, and the caller gets 10160.
  bool ok = true;
  if (fb->net) {
    // Each station holds one byte counted down from 0x7FFFFFFF; station 5 holds 0x7FFFFFFA.
    if (fb->net->station > 0 &&
        !IsamUnlockRegion(fb->dia.handle, int64_t(0x7FFFFFFF) - fb->net->station, 1))
      ok = false;
    if (!fb->net->allReadOnly && !IsamFClose(fb->dia)) ok = false;
  } else if (fb->saveMode) {
    if (!IsamFClose(fb->dia)) ok = false;
  }
  // Done while the block still exists, before its descriptors and memory go.
  IsamForgetFileBlock(fb);
  if (fb->dia.handle >= 0 && !IsamFClose(fb->dia)) ok = false;
  if (!IsamFClose(fb->ix)) ok = false;
  if (!IsamFClose(fb->dat)) ok = false;
  auto& list = IsamState.open;
  list.erase(std::find(list.begin(), list.end(), fb));
  fb->check = 0;
  delete fb;
  fbRef = nullptr;
  if (!ok) {
    IsamOK = false;
    IsamError = 10160;
  }
}
