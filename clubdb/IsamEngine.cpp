// Engine entry points common to every operation: the status globals, the guards that run before
// and after each operation, initialisation and exit, and the error numbers with their texts.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "IsamInternal.h"

// Holds the shared call status and wraps engine operations in a pair of guards. IsamEntry clears
// the status, checks the engine and the fileblock against the caller's flags and may take a short
// read lock; IsamExitGuard gives that lock back and settles the final error number. IsamInit has
// to succeed first, since until then IsamEntry refuses with 10455. Both guards rely on
// IsamState.open, the list of live fileblocks, to decide whether a pointer may be used at all.
bool IsamOK = true;
int32_t IsamError = 0;
int32_t IsamDOSError = 0;
uint16_t IsamOSFunction = 0;

IsamEngineState IsamState;
IsamReIndexStatusProc IsamReIndexStatus;
void (*IsamFaultPoint)(const char* where) = nullptr;

void IsamResetStatus() {
  IsamOK = true;
  IsamError = 0;
  IsamDOSError = 0;
  IsamOSFunction = 0;
}

// Returns the number of pages the pool really got, or 0 with IsamError set. The initialised flag
// is set only after all checks and the pool have succeeded, so a refused call can be repeated with
// other arguments. The accepted network kinds are 0 (single user) and 2; any other value gives
// 10310.
int32_t IsamInit(uint8_t netKind, int32_t pages) {
  IsamResetStatus();
  if (IsamState.initialised) {
    IsamSetError(10450);
    return 0;
  }
  if (pages < 8) {
    IsamSetError(10451);
    return 0;
  }
  IsamState.open.clear();
  IsamReIndexStatus = nullptr;
  if (netKind != 0 && netKind != 2) {
    IsamSetError(10310);
    return 0;
  }
  // The lock strategy follows the network kind: with kind 0, region locks are only booked in the
  // process table and no system lock is taken.
  IsamSetLockStrategy(netKind == 2);
  IsamState.netKind = netKind;
  IsamState.singleUser = netKind == 0;
  IsamState.maxStation = netKind == 2 ? IsamMaxStationNr : 0;
  int32_t got = IsamBuildPool(pages);
  // The pool may come out smaller than requested, so the minimum of 8 is tested again on what was
  // actually obtained.
  if (got < 8) {
    IsamSetError(10000);
    return 0;
  }
  IsamState.initialised = true;
  std::atexit(IsamExit);  // closes whatever is still open when the program ends
  return got;
}

void IsamExit() {
  if (IsamState.initialised) {
    // Works on a copy, because IsamCloseFileBlock erases the block from IsamState.open and would
    // invalidate an iterator over the list itself. The separate pointer p is needed since the
    // close takes it by reference and sets it to null.
    auto list = IsamState.open;
    for (IsamFileBlock* fb : list) {
      IsamFileBlockPtr p = fb;
      IsamCloseFileBlock(p);
    }
  }
  IsamResetStatus();
}


bool IsamIsInitialized() { return IsamState.initialised; }

// Sorts the current error into 0 none, 1 not found or a refused key or record operation, 2 a lock
// or access conflict, 3 an I/O error in save mode, 4 everything else. For example 10230 gives 1,
// 10330 gives 2 and 10075 gives 4.
int32_t IsamErrorClass() {
  int32_t e = IsamError;
  if (e == 0) return 0;
  if (e == 9903 || (e >= 10200 && e <= 10299) || e == 10410) return 1;
  static const int32_t lockErrs[] = {9900,  10065, 10110, 10306, 10330, 10332,
                                     10335, 10355, 10360, 10390, 10397, 10399};
  if (std::find(std::begin(lockErrs), std::end(lockErrs), e) != std::end(lockErrs)) return 2;
  if (e >= 10001 && e <= 10009) return 3;
  return 4;
}

// The two ranges are handled before the table, so 9505 becomes "DOS error code <5>" without an
// entry of its own. A number with no text, 0 included, gives an empty string.
std::string IsamErrorText(int32_t n) {
  if (n >= 9500 && n <= 9899) return "DOS error code <" + std::to_string(n - 9500) + ">";
  if (n >= 10001 && n <= 10009) return "Serious I/O error occurred while in save mode";
  static const std::map<int32_t, const char*> texts = {
      {9900, "Invalid path name"},
      {9901, "Too many open files"},
      {9903, "File not found"},
      {9904, "Invalid handle"},
      {9908, "Invalid access code"},
      {10000, "Page buffer is smaller than MaxHeight"},
      {10010, "File defect, that can be corrected by reindexing"},
      {10020, "Record length less than 22 or more than 2147483647 bytes"},
      {10030, "Insufficient memory"},
      {10040, "Insufficient memory"},
      {10050, "Invalid number of keys specified"},
      {10055, "Key too long"},
      {10125, "Key too long"},
      {10060, "Too many keys, or file read error"},
      {10065, "Attempt to write to read only Fileblock"},
      {10070, "File read error"},
      {10075, "File write error"},
      {10080, "Fileblock not open"},
      {10090, "Insufficient memory to allocate Fileblock"},
      {10100, "Insufficient memory to allocate Fileblock"},
      {10356, "Insufficient memory to allocate Fileblock"},
      {10110, "Drive not ready"},
      {10120, "PageSize incompatible with Fileblock"},
      {10121, "MaxKeyLen too small"},
      {10122, "MaxPageSize too small"},
      {10130, "Record 0 must not be accessed"},
      {10135, "Record 0 must not be accessed"},
      {10140, "Access not possible, undefined error"},
      {10150, "Insufficient handles for flush of network Fileblock"},
      {10160, "Fileblock not correctly closed"},
      {10164, "Invalid key number"},
      {10170, "Consistency of Fileblock endangered"},
      {10180, "Attempt to repair Fileblock failed"},
      {10190, "Extend handle function requires DOS 3.3 or later"},
      {10191, "Insufficient memory for new file handle table"},
      {10192, "Unable to initialize new file handle table"},
      {10200, "No matching key found"},
      {10205, "Data record is currently locked"},
      {10210, "No key found and no larger keys available"},
      {10215, "Reindex failed, the data file is inconsistent"},
      {10220, "Key to delete was not found"},
      {10230, "Cannot add duplicate key"},
      {10240, "No larger key found"},
      {10250, "No larger key found"},
      {10245, "No smaller key found"},
      {10260, "No smaller key found"},
      {10255, "Sequential access not allowed"},
      {10265, "Sequential access not allowed"},
      {10270, "No matching key and record number found"},
      {10272, "Record previously deleted"},
      {10275, "No matching reference found"},
      {10280, "Index empty"},
      {10285, "Index empty"},
      {10306, "Too many Fileblock accesses"},
      {10310, "Network initialization error"},
      {10315, "Network exit error"},
      {10322, "Close of Fileblock not possible because of a non-removeable lock"},
      {10323, "Close of Fileblock not possible because of a non-removeable lock"},
      {10330, "Fileblock lock attempt failed"},
      {10332, "Fileblock readlock attempt failed"},
      {10335, "Record lock attempt failed"},
      {10337, "Record lock attempt failed because of insufficient memory"},
      {10340, "Fileblock unlock attempt failed"},
      {10341, "Fileblock unlock attempt failed"},
      {10342, "Fileblock unlock attempt failed"},
      {10345, "Record unlock attempt failed"},
      {10355, "A lock prevents the operation"},
      {10390, "A lock prevents the operation"},
      {10397, "A lock prevents the operation"},
      {10399, "A lock prevents the operation"},
      {10360, "No repair during open, because theFileblock is not exclusively used"},
      {10398, "Fileblock must be locked"},
      {10410, "Data file not found"},
      {10411, "Insufficient heap space for work buffers"},
      {10412, "Record section length exceeds 64K"},
      {10415, "Too much records"},
      {10420, "Relative position or scale invalid"},
      {10425, "Relative position or scale invalid"},
      {10430, "No repair in read only mode"},
      {10435, "Tree page greater than 16k"},
      {10440, "No creating of dialog file in read only mode"},
      {10445, "Invalid Fileblock"},
      {10446, "Recursive call of the ISAM engine"},
      {10450, "Initialization already done"},
      {10455, "Initialization not yet done"},
      {10460, "Reorganization aborted"},
      {10465, "Data and save file exist simultaneously"},
      {10470, "Error while building a key"},
      {10475, "Error while restructing the data record"},
      {10480, "Fileblock cannot be opened in net mode"},
  };
  auto it = texts.find(n);
  return it == texts.end() ? std::string() : std::string(it->second);
}

// Compares addresses only, so it may be asked about a pointer whose block has already been
// deleted.
bool IsamIsFileBlockOpen(IsamFileBlockPtr fb) {
  return std::find(IsamState.open.begin(), IsamState.open.end(), fb) != IsamState.open.end();
}

// Both halves are needed: an open that asks for net gets a network record even when the engine was
// initialised with kind 0.
bool IsamNetworked(const IsamFileBlock* fb) { return fb->net && IsamState.netKind == 2; }

bool IsamFlushesEachChange(const IsamFileBlock* fb) {
  return IsamState.singleUser || !IsamNetworked(fb);
}

// Returns true when the operation may go on; otherwise the error is already set. The order of the
// checks matters: the pointer is proven before its fields are read, and the read lock comes last
// so that no earlier refusal can leave one behind.
bool IsamEntry(IsamFileBlock* fb, int flags, int key) {
  IsamResetStatus();
  if (!IsamState.initialised) {
    IsamSetError(10455);
    return false;
  }
  // Stands for operations that have no open fileblock yet, such as making or opening one; they
  // need only the initialised engine.
  if (fb == IsamNoFileBlock) return true;
  // A pointer that is not in the open list is never dereferenced.
  if (fb == nullptr || !IsamIsFileBlockOpen(fb) || fb->check != IsamCheckWord) {
    IsamSetError(10445);
    return false;
  }
  if (flags & gfWrite) ++IsamState.writes;
  if ((flags & gfWrite) && fb->readOnly) {
    IsamSetError(10065);
    return false;
  }
  if ((flags & gfFileBlockLock) && IsamNetworked(fb) && !fb->net->locked) {
    IsamSetError(10398);
    return false;
  }
  // Keys are numbered from 1, because descriptor 0 belongs to the data file.
  if ((flags & gfKeyCheck) && (key < 1 || key > fb->numKeys)) {
    IsamSetError(10164);
    return false;
  }
  if (IsamNetworked(fb)) {
    fb->net->tempReadLock = false;
    // A lock is taken only when this station holds neither a fileblock lock nor a read lock.
    // tempReadLock records that it belongs to this one operation, so IsamExitGuard does not
    // release a lock the caller took on purpose.
    if ((flags & gfReadLock) && !fb->net->locked && !fb->net->readLocked && !fb->net->allReadOnly) {
      if (IsamNetReadLock(fb)) {
        fb->net->tempReadLock = true;
      } else {
        // The general access error 10140 is turned into 10399, which IsamErrorClass counts as a
        // lock conflict.
        if (IsamError == 10140) IsamError = 10399;
        return false;
      }
    }
  }
  return true;
}

// Counterpart of IsamEntry, run after the operation. It does nothing after 10445, because the
// pointer was then refused. The operation may also have closed the block, hence the new look into
// the open list.
void IsamExitGuard(IsamFileBlock* fb) {
  if (!IsamState.initialised || IsamError == 10445) return;
  if (fb == IsamNoFileBlock || fb == nullptr || !IsamIsFileBlockOpen(fb)) return;
  if (IsamError == 10140 && (fb->readOnly || IsamNetworked(fb))) IsamError = 10397;
  if (IsamNetworked(fb) && fb->net->tempReadLock) {
    fb->net->tempReadLock = false;
    // The unlock can change the status, so the operation's own result is kept and put back if it
    // had failed. A failed unlock outranks it and is reported as 10341.
    bool ok = IsamOK;
    int32_t err = IsamError;
    if (!IsamNetReadUnlock(fb)) {
      IsamOK = false;
      IsamError = 10341;
    } else if (!ok) {
      IsamOK = false;
      IsamError = err;
    }
  }
  // A failure ends a read span (IsamBeginReads): whatever the caller does about it (wait,
  // retry, ask the user) happens without keeping the other stations' writers out.
  if (!IsamOK && IsamNetworked(fb) && fb->net->spanReadLock) {
    fb->net->spanReadLock = false;
    // The read lock is dropped only if it is still held and no fileblock lock has been taken
    // since; in that case the fileblock lock stays with the caller.
    if (fb->net->readLocked && !fb->net->locked) {
      int32_t err = IsamError, dos = IsamDOSError;
      uint16_t fn = IsamOSFunction;
      IsamNetReadUnlock(fb);
      // The first failure is what the caller must see, so whatever the unlock did to the status is
      // overwritten.
      IsamOK = false, IsamError = err, IsamDOSError = dos, IsamOSFunction = fn;
    }
  }
}
