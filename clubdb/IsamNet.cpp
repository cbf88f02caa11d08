// Several stations sharing one fileblock: station numbers, read locks and the fileblock lock on
// the dialog file, and the station area through which a writer tells the others what changed.
#include <chrono>
#include <cstring>
#include <random>

#include "IsamInternal.h"

namespace {
// Station s owns the single byte kStationBase - s, so station 1 locks 0x7FFFFFFE. The exclusive
// range runs from 0x7FFF0001 through 0x7FFFFFFF and so overlaps the byte of any station up to
// 65534.
constexpr int64_t kStationBase = 0x7FFFFFFF;
constexpr int64_t kExclusiveStart = 0x7FFF0001;
constexpr int64_t kExclusiveLen = 0xFFFF;

// Byte 0 and the two-byte marker 2000 come before the slots. With 10 keys a slot is 2 bytes, so
// station 4 has bytes 11 and 12.
int64_t SlotPos(const IsamFileBlock* fb, int s) { return 3 + int64_t(s) * fb->net->slotLen; }

// Bit 0 stands for the data header, bits 1 to numKeys for the keys, and bit numKeys + 1 says that
// anything changed at all. The slot is cleared before the rereads, so a failure sets fullRefresh;
// otherwise the pending bits would be lost.
bool ApplySlot(IsamFileBlock* fb, std::vector<uint8_t> slot) {
  int bitChanged = fb->numKeys + 1;
  auto bit = [&](int i) { return (slot[size_t(i / 8)] >> (i % 8)) & 1; };
  if (!bit(bitChanged)) return true;
  bool ok = true;
  if (!fb->net->allReadOnly) {
    std::vector<uint8_t> zero(slot.size(), 0);
    ok = IsamFWrite(fb->dia, SlotPos(fb, fb->net->station), int64_t(zero.size()), zero.data());
  }
  for (int i = 0; ok && i <= fb->numKeys; ++i) {
    if (!bit(i)) continue;
    if (i == 0) {
      ok = IsamReadDataHeader(fb);
    } else {
      ok = IsamReadKeyHeader(fb, i);
      // The remembered path and the pooled pages may predate the other station's write, so both go
      // along with the old header.
      fb->f[size_t(i)].pathValid = false;
      IsamForgetKey(fb, i);
    }
  }
  if (!ok) fb->net->fullRefresh = true;
  return ok;
}

bool BringUpToDate(IsamFileBlock* fb, bool underFileBlockLock) {
  IsamNetRec& n = *fb->net;
  // The head and this station's slot in one read: the slot lies within the first few hundred
  // bytes. What the file lacks reads as zero.
  const int64_t slotPos = SlotPos(fb, n.station);
  uint8_t local[512];
  std::vector<uint8_t> big;
  uint8_t* area = local;
  if (slotPos + n.slotLen > int64_t(sizeof local)) {
    big.resize(size_t(slotPos + n.slotLen));
    area = big.data();
  }
  // A short file leaves the tail of the buffer unread, and the zeroes there mean no pending
  // changes.
  std::memset(area, 0, size_t(slotPos + n.slotLen));
  int64_t got = 0;
  if (!IsamFReadUpTo(fb->dia, 0, slotPos + n.slotLen, area, got)) return false;
  bool valid = got >= 3 && IsamGetU16(area + 1) == 2000;
  std::vector<uint8_t> slot(size_t(n.slotLen), 0);
  if (valid) {
    std::memcpy(slot.data(), area + slotPos, size_t(n.slotLen));
    // A refresh that failed earlier now counts as every bit set. ApplySlot raises the flag again
    // if this attempt fails too.
    if (n.fullRefresh) {
      std::fill(slot.begin(), slot.end(), 0xFF);
      n.fullRefresh = false;
    }
    return ApplySlot(fb, slot);
  }
  // Another station failed in save mode or the file is damaged: nobody else may be reading.
  // A read-only station leaves the repair to a station that may write.
  if (fb->readOnly) {
    IsamSetError(10440);
    return false;
  }
  int h = fb->dia.handle;
  // A reader already holds its own slot, so the rest of the area is locked in two pieces around
  // it. For station 4 with 2-byte slots these are bytes 3 to 10 and 13 onward. There is no
  // waiting, since two stations repairing at once would each hold a slot the other needs.
  int64_t aStart = 3, aLen = SlotPos(fb, n.station) - 3;
  int64_t bStart = SlotPos(fb, n.station + 1), bLen = 3 + n.areaLen - bStart;
  bool lockedA = false, lockedB = false;
  auto releaseOthers = [&]() {
    if (lockedA) IsamUnlockRegion(h, aStart, aLen);
    if (lockedB) IsamUnlockRegion(h, bStart, bLen);
  };
  if (!underFileBlockLock) {
    if (aLen > 0 && !(lockedA = IsamLockRegion(h, aStart, aLen, 0, 0))) {
      IsamSetError(10330);
      return false;
    }
    if (bLen > 0 && !(lockedB = IsamLockRegion(h, bStart, bLen, 0, 0))) {
      releaseOthers();
      IsamSetError(10330);
      return false;
    }
  }
  bool ok = IsamRepair(fb);
  std::vector<uint8_t> all(size_t(n.slotLen), 0xFF);
  if (ok) ok = ApplySlot(fb, all);
  // Under the fileblock lock in save mode the area stays unwritten: IsamNetLock cuts the file to
  // one byte next, and IsamNetUnlock writes the area afresh.
  if (ok && !(underFileBlockLock && fb->saveMode)) ok = IsamWriteStationArea(fb, all, true);
  int32_t e = IsamError;
  releaseOthers();
  if (!ok) IsamSetError(e ? e : 10330);
  return ok;
}
}  // namespace

// The highest bit is numKeys + 1: 6 keys fit in one byte, 7 keys need bit 8 and so a second byte.
int IsamSlotLen(int numKeys) { return (numKeys + 1) / 8 + 1; }

// Returns 0 when marker and size fit this key count, 1 for the lone byte left by save mode, 2 for
// any other content and -1 when the file cannot be read.
int IsamCheckDialog(IsamFileBlock* fb) {
  int64_t size = IsamFSize(fb->dia);
  if (size < 0) return -1;
  if (size == 1) return 1;
  uint8_t head[3];
  if (size < 3) return 2;
  if (!IsamFRead(fb->dia, 0, 3, head)) return -1;
  int L = IsamSlotLen(fb->numKeys);
  if (IsamGetU16(head + 1) == 2000) {
    int64_t n = (size - 3) / L;
    bool count = IsamState.netKind == 2 ? n > 1 : n == 1;
    if (count && n * L == size - 3) return 0;
  }
  return 2;
}

bool IsamExclusiveUseTest(IsamFileRec& dia) {
  if (!IsamLockRegion(dia.handle, kExclusiveStart, kExclusiveLen, 0, 0)) return false;
  IsamUnlockRegion(dia.handle, kExclusiveStart, kExclusiveLen);
  return true;
}

// Tries each number once, downward from a random start with wraparound: with 5 stations and a
// start of 2 the order is 2, 1, 5, 4, 3. The byte lock stays held, as it is the claim on the
// number.
bool IsamAcquireStation(IsamFileBlock* fb) {
  static std::mt19937 rng(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  int maxS = IsamState.maxStation;
  int r = int(rng() % uint32_t(maxS)) + 1;
  for (int i = 0; i < maxS; ++i) {
    int s = r - i;
    if (s < 1) s += maxS;
    if (IsamLockRegion(fb->dia.handle, kStationBase - s, 1, 0, 0)) {
      fb->net->station = s;
      IsamResetStatus();
      return true;
    }
  }
  return false;
}

// The caller must keep other stations out of the area, because their slots are read, merged and
// written back. Bits they have not yet consumed survive the OR; the writer's own slot becomes
// zero. With allBits the old content cannot add anything, so it is not read.
bool IsamWriteStationArea(IsamFileBlock* fb, const std::vector<uint8_t>& ownSet, bool allBits) {
  IsamNetRec& n = *fb->net;
  std::vector<uint8_t> area(size_t(n.areaLen) + 2, 0);
  IsamPutU16(area.data(), 2000);
  if (!allBits) {
    int64_t got = 0;
    if (!IsamFReadUpTo(fb->dia, 3, n.areaLen, area.data() + 2, got)) return false;
  }
  for (int s = 1; s <= n.highStation; ++s) {
    uint8_t* slot = area.data() + 2 + size_t(s) * size_t(n.slotLen);
    for (int i = 0; i < n.slotLen; ++i)
      slot[i] = s == n.station ? 0 : uint8_t(slot[i] | ownSet[size_t(i)]);
  }
  if (!IsamFWrite(fb->dia, 1, int64_t(area.size()), area.data())) return false;
  int64_t size = IsamFSize(fb->dia);
  if (size > 3 + n.areaLen && !IsamFWrite(fb->dia, 3 + n.areaLen, 0, nullptr)) return false;
  return true;
}

// Locks just this station's slot, so readers on different stations do not block one another, while
// a writer, needing the whole area, waits for them all.
bool IsamNetReadLock(IsamFileBlock* fb, bool wait) {
  IsamNetRec& n = *fb->net;
  if (!IsamLockRegion(fb->dia.handle, SlotPos(fb, n.station), n.slotLen, wait ? IsamLockRetryStep : 0,
                      wait ? IsamLockRetryTotal : 0)) {
    IsamSetError(10140);
    return false;
  }
  if (!BringUpToDate(fb, false)) {
    int32_t e = IsamError;
    IsamUnlockRegion(fb->dia.handle, SlotPos(fb, n.station), n.slotLen);
    IsamSetError(e);
    return false;
  }
  n.readLocked = true;
  return true;
}

bool IsamNetReadUnlock(IsamFileBlock* fb) {
  IsamNetRec& n = *fb->net;
  n.readLocked = false;
  return IsamUnlockRegion(fb->dia.handle, SlotPos(fb, n.station), n.slotLen);
}

bool IsamNetLock(IsamFileBlock* fb) {
  IsamNetRec& n = *fb->net;
  // The read lock goes first: two stations each keeping a slot while waiting for the whole area
  // would block each other.
  if (n.readLocked && !IsamNetReadUnlock(fb)) {
    IsamSetError(10340);
    return false;
  }
  if (!IsamLockRegion(fb->dia.handle, 3, n.areaLen, IsamLockRetryStep,
                      IsamLockRetryTotal * IsamFileBlockLockFactor)) {
    IsamSetError(10330);
    return false;
  }
  bool ok = BringUpToDate(fb, true);
  // Cutting off the marker shows that a save-mode change is under way. If this station dies before
  // unlocking, the next one finds no marker and runs the repair.
  if (ok && fb->saveMode) ok = IsamFWrite(fb->dia, 1, 0, nullptr);
  if (!ok) {
    int32_t e = IsamError;
    IsamUnlockRegion(fb->dia.handle, 3, n.areaLen);
    IsamSetError(e);
    return false;
  }
  n.locked = true;
  for (auto& d : fb->f) d.writtenSinceLock = false;
  return true;
}

// Pages and headers reach the files before the station area announces them, and the lock is
// released last. An early failure leaves the lock held and n.locked set.
bool IsamNetUnlock(IsamFileBlock* fb) {
  IsamNetRec& n = *fb->net;
  if (!n.locked) {
    if (n.readLocked && !IsamNetReadUnlock(fb)) {
      IsamSetError(10340);
      return false;
    }
    return true;
  }
  if (!fb->readOnly) {
    // Publish what changed.
    int nk = fb->numKeys;
    std::vector<uint8_t> own(size_t(n.slotLen), 0);
    bool publish = true;
    bool allBits = false;
    if (fb->saveMode) {
      std::fill(own.begin(), own.end(), 0xFF);
      allBits = true;
    } else if (!fb->changed) {
      publish = false;
    } else {
      // With 10 keys and a change to key 3 alone, bits 3 and 11 are set, giving the bytes 0x08
      // 0x08.
      auto set = [&](int i) { own[size_t(i / 8)] |= uint8_t(1 << (i % 8)); };
      set(nk + 1);
      allBits = true;
      for (int i = 0; i <= nk; ++i) {
        if (fb->f[size_t(i)].headerDirty || fb->f[size_t(i)].writtenSinceLock) set(i);
        else allBits = false;
      }
    }
    if (publish) {
      bool dataHeader = fb->f[0].headerDirty || fb->f[0].writtenSinceLock;
      if (!IsamFlushFileBlock(fb, false)) return false;
      if (dataHeader) {
        if (!IsamWriteDataHeader(fb)) return false;
      } else {
        // Byte 20 is the modified byte; left set, it would make CheckDataFile rebuild the header
        // from the records.
        uint8_t zero = 0;
        if (!IsamFWrite(fb->dat, 20, 1, &zero)) return false;
      }
      if (!IsamWriteStationArea(fb, own, allBits)) return false;
      bool flushed;
      if (IsamFlushesEachChange(fb) && !IsamFFlush(fb->dia, true, flushed)) return false;
    }
  }
  if (!IsamUnlockRegion(fb->dia.handle, 3, n.areaLen)) {
    IsamSetError(10340);
    return false;
  }
  n.locked = false;
  if (IsamState.netKind == 2) fb->changed = false;
  return true;
}

// Locks do not nest: a second call while locked does nothing, and one unlock releases the
// fileblock.
void IsamLockFileBlock(IsamFileBlockPtr fb) {
  if (IsamEntry(fb, 0) && IsamNetworked(fb) && !fb->net->allReadOnly && !fb->net->locked)
    IsamNetLock(fb);
  IsamExitGuard(fb);
}

void IsamUnlockFileBlock(IsamFileBlockPtr fb) {
  if (IsamEntry(fb, 0) && IsamNetworked(fb)) IsamNetUnlock(fb);
  IsamExitGuard(fb);
}

bool IsamIsLocked(IsamFileBlockPtr fb) {
  return IsamIsFileBlockOpen(fb) && fb->net && fb->net->locked;
}

// Failing to get the lock is not reported, as the earlier status is put back. spanReadLock records
// that this call took the lock, so IsamEndReads leaves alone one taken elsewhere.
void IsamBeginReads(IsamFileBlockPtr fb) {
  bool ok0 = IsamOK;
  int32_t err0 = IsamError, dos0 = IsamDOSError;
  uint16_t fn0 = IsamOSFunction;
  if (IsamEntry(fb, 0) && IsamNetworked(fb) && !fb->net->locked && !fb->net->readLocked &&
      !fb->net->allReadOnly && IsamNetReadLock(fb))
    fb->net->spanReadLock = true;
  IsamOK = ok0, IsamError = err0, IsamDOSError = dos0, IsamOSFunction = fn0;
}

void IsamEndReads(IsamFileBlockPtr fb) {
  if (!IsamState.initialised || !IsamIsFileBlockOpen(fb) || !fb->net || !fb->net->spanReadLock)
    return;
  fb->net->spanReadLock = false;
  // IsamNetLock may have given up the read lock in the meantime, which leaves nothing to release
  // here.
  if (!fb->net->readLocked || fb->net->locked) return;
  if (!IsamNetReadUnlock(fb)) {
    IsamOK = false;
    IsamError = 10341;
  }
}
