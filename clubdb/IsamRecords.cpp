// Records of the data file: add (reusing deleted numbers first), read, overwrite and delete, the
// size queries and variable-length records made of chained sections.
#include <cstring>

#include "IsamInternal.h"

namespace {
// This buffer only grows: IsamSetVarRecBuffer enlarges it when asked for more and leaves it alone
// when asked for less.
std::vector<uint8_t> gVarBuf;

// Place 0 holds the data header, so record 1 begins one record length in; with a length of 100,
// record 3 begins at byte 300. The number is widened first so that the product cannot overflow 32
// bits.
int64_t RecPos(const IsamFileBlock* fb, int32_t nr) { return int64_t(nr) * fb->f[0].len; }

// Writes the data header at the end of a save-mode operation and flushes the data file when each
// change must reach the disk at once.
bool SaveModeWriteHeader(IsamFileBlock* fb) {
  if (!IsamWriteDataHeader(fb)) return false;
  bool flushed;
  // The flush comes after the header write so that it carries the header along with the record.
  if (IsamFlushesEachChange(fb) && !IsamFFlush(fb->dat, IsamNetworked(fb), flushed)) return false;
  return true;
}

// Journals the old header, then links the record into the free chain. Failures are left in
// IsamError, which the loop in IsamDeleteVarRec watches through IsamOK.
void DeleteOne(IsamFileBlock* fb, int32_t nr) {
  IsamFileDesc& d = fb->f[0];
  if (nr < 1 || nr > d.count) {
    IsamSetError(10135);
    return;
  }
  // Deleting a record twice would link it into the free chain twice.
  uint8_t mark[4];
  if (!IsamFRead(fb->dat, RecPos(fb, nr), 4, mark)) return;
  // The first four bytes of a live record are zero; anything else marks it as deleted.
  if (IsamGetI32(mark) != 0) {
    IsamSetError(10272);
    return;
  }
  IsamMarkChanged(fb);
  if (fb->saveMode) {
    IsamBeginSaveOp(fb);
    // This must stand after IsamBeginSaveOp, which clears the field, and before IsamJournalHeader,
    // which stores the number in the header image so that a rollback can revive the record.
    fb->deletedRecInOp = nr;
    bool flushed;
    // The journal entry goes out before the data file is touched. The link -2 says that no number
    // was taken from the free chain, so a rollback has none to give back.
    if (!IsamJournalHeader(fb, 0, d, -2) ||
        (IsamFlushesEachChange(fb) && !IsamFFlush(fb->dia, IsamNetworked(fb), flushed))) {
      IsamEndSaveOp(fb, 10002);
      return;
    }
    IsamReachPoint("delrec:journaled");
  }
  bool ok = IsamGiveBackNumber(fb, 0, nr);
  if (fb->saveMode) {
    if (ok) IsamReachPoint("delrec:given-back");
    if (ok) ok = SaveModeWriteHeader(fb);
    if (ok) IsamReachPoint("delrec:written");
    IsamEndSaveOp(fb, 10002);
  }
}
}  // namespace

void IsamAddRec(IsamFileBlockPtr fb, int32_t& refNr, const void* source) {
  refNr = 0;
  if (IsamEntry(fb, gfWrite | gfFileBlockLock)) {
    IsamFileDesc& d = fb->f[0];
    IsamMarkChanged(fb);
    int32_t nr = 0;
    bool took;
    if (fb->saveMode) {
      IsamBeginSaveOp(fb);
      // Taking a number changes the descriptor, so the journal needs this copy of its earlier
      // state.
      IsamFileDesc before = d;
      took = IsamTakeNumber(fb, 0, nr);
      if (took) {
        bool flushed;
        // If the chain ran 7, 4 and record 7 was taken, the copy still names 7 while the
        // descriptor now names 4. Storing 4 as the link lets IsamRepair write it back into record
        // 7, where the new data may have covered it.
        if (!IsamJournalHeader(fb, 0, before, d.tookFromChain ? d.firstFree : -2)) {
          if (!d.tookFromChain) --d.count;
          took = false;
        } else if (IsamFlushesEachChange(fb) &&
                   !IsamFFlush(fb->dia, IsamNetworked(fb), flushed)) {
          took = false;
        }
      }
      if (took) IsamReachPoint("addrec:journaled");
    } else {
      took = IsamTakeNumber(fb, 0, nr);
    }
    if (took) {
      if (!IsamFWrite(fb->dat, RecPos(fb, nr), d.len, source)) {
        // Undo the take: the chain link the write may have overwritten is restored too.
        int32_t e = IsamError;
        if (d.tookFromChain) {
          uint8_t m[4];
          IsamPutI32(m, d.firstFree);
          IsamFWrite(fb->dat, RecPos(fb, nr), 4, m);
          d.firstFree = nr;
          ++d.freeCount;
        } else {
          --d.count;
        }
        // The undo write above may have changed the status, so the error of the first write is put
        // back.
        IsamOK = false;
        IsamError = e;
      } else {
        refNr = nr;
        if (fb->saveMode) {
          IsamReachPoint("addrec:record-written");
          if (!SaveModeWriteHeader(fb)) refNr = 0;
          else IsamReachPoint("addrec:written");
        }
      }
    }
    if (fb->saveMode) {
      IsamEndSaveOp(fb, 10001);
      // Closing the operation can fail and roll back after the record was written, so the number
      // is withdrawn from the caller.
      if (!IsamOK) refNr = 0;
    }
  }
  IsamExitGuard(fb);
}

void IsamGetRec(IsamFileBlockPtr fb, int32_t refNr, void* dest, bool noReadLock) {
  if (IsamEntry(fb, noReadLock ? 0 : gfReadLock)) {
    int64_t pos = RecPos(fb, refNr);
    if (IsamNetworked(fb) && IsamRegionLockedByOther(fb->dat.handle, pos, 4))
      IsamFail(fnRead, 33, 10140);  // the record is locked by another program
    else
      IsamFRead(fb->dat, pos, fb->f[0].len, dest);
  }
  IsamExitGuard(fb);
}

// When the record is held, the first four bytes of the destination keep what the caller had there,
// and 10205 reports that the rest was read.
void IsamGetRecEvenIfLocked(IsamFileBlockPtr fb, int32_t refNr, void* dest) {
  if (IsamEntry(fb, 0)) {
    int64_t pos = RecPos(fb, refNr);
    if (IsamRegionLockedByOther(fb->dat.handle, pos, 4)) {
      if (IsamFRead(fb->dat, pos + 4, fb->f[0].len - 4, static_cast<uint8_t*>(dest) + 4))
        IsamSetError(10205);
    } else {
      IsamFRead(fb->dat, pos, fb->f[0].len, dest);
    }
  }
  IsamExitGuard(fb);
}

void IsamPutRec(IsamFileBlockPtr fb, int32_t refNr, const void* source, bool noFileBlockLock) {
  if (IsamEntry(fb, gfWrite | (noFileBlockLock ? 0 : gfFileBlockLock))) {
    // Number 0 would put the record over the data header.
    if (refNr == 0) {
      IsamSetError(10130);
    } else if (IsamFWrite(fb->dat, RecPos(fb, refNr), fb->f[0].len, source) && fb->saveMode &&
               IsamFlushesEachChange(fb)) {
      // An overwrite changes neither the header nor the free chain, so no save operation is opened
      // and only the flush remains.
      bool flushed;
      IsamFFlush(fb->dat, IsamNetworked(fb), flushed);
    }
  }
  IsamExitGuard(fb);
}

void IsamDeleteRec(IsamFileBlockPtr fb, int32_t refNr) {
  if (IsamEntry(fb, gfWrite | gfFileBlockLock)) DeleteOne(fb, refNr);
  IsamExitGuard(fb);
}

int32_t IsamFileLen(IsamFileBlockPtr fb) {
  int32_t r = 0;
  // The count includes deleted records, and one is added for the header's place: with numbers up
  // to 20 in use the result is 21.
  if (IsamEntry(fb, gfReadLock)) r = fb->f[0].count + 1;
  IsamExitGuard(fb);
  return IsamOK ? r : 0;
}

int32_t IsamRecLen(IsamFileBlockPtr fb) {
  int32_t r = 0;
  if (IsamEntry(fb, 0)) r = fb->f[0].len;
  IsamExitGuard(fb);
  return IsamOK ? r : 0;
}

bool IsamSetVarRecBuffer(int32_t size) {
  if (!IsamEntry(IsamNoFileBlock, 0)) return false;
  // The size wraps at 65536: 70000 asks for 4464 bytes and -1 for 65535.
  size_t want = size_t(uint32_t(size) % 65536u);
  if (gVarBuf.size() < want) {
    try {
      gVarBuf.resize(want);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

void IsamDeleteVarRec(IsamFileBlockPtr fb, int32_t refNr) {
  if (IsamEntry(fb, gfWrite | gfFileBlockLock)) {
    const int32_t len = fb->f[0].len;
    // This bounds the walk so that a chain looping back on itself ends in an error; a record
    // length of 106 gives 654 + 2 = 656 sections.
    const int32_t maxSections = (65519 - (len - 6)) / (len - 6) + 2;
    int32_t nr = refNr;
    for (int32_t i = 0; nr != 0 && IsamOK; ++i) {
      if (i >= maxSections || nr < 1 || nr > fb->f[0].count) {
        // A bad number given by the caller is 10135, a bad link met further on is 10415. A
        // starting number of 0 never enters the loop and is no error.
        IsamSetError(i == 0 ? 10135 : 10415);
        break;
      }
      uint8_t next[4];
      // The link sits in the last four bytes of a section and is fetched before the delete, so the
      // walk does not depend on what the delete leaves there.
      if (!IsamFRead(fb->dat, RecPos(fb, nr) + len - 4, 4, next)) break;
      if (i > 0) {
        // A later section begins with a non-zero mark byte; the delete takes live records only.
        uint8_t zero[4] = {};
        if (!IsamFWrite(fb->dat, RecPos(fb, nr), 4, zero)) break;
      }
      DeleteOne(fb, nr);
      nr = IsamGetI32(next);
    }
  }
  IsamExitGuard(fb);
}
