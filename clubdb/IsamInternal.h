#pragma once
// Internals shared by the engine's modules: file records, the fileblock descriptor, page buffers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Isam.h"

// ---- File primitives and the lock table -------------------------------------------------------
struct IsamFileRec {
  int handle = -1;
  std::string name;
  bool notShared = false;
};

enum : uint16_t {
  fnClose = 0x3E00, fnRead = 0x3F00, fnWrite = 0x4000, fnDelete = 0x4100, fnSeek = 0x4200,
  fnPos = 0x4201, fnSize = 0x4202, fnLock = 0x5C00, fnUnlock = 0x5C01, fnFlush = 0x6800,
  fnOpen = 0x6C00
};

bool IsamFOpen(IsamFileRec& f, bool shared, bool readOnly);
// Creates a new file (never through a symbolic link, never over an existing file); mode -1 is
// 0666 less the umask, any other mode is given to the file as it stands.
bool IsamFCreate(IsamFileRec& f, int32_t mode = -1);
// Creates a file that must not exist yet; `existed` tells that another process was first.
bool IsamFCreateNew(IsamFileRec& f, bool& existed);
bool IsamFClose(IsamFileRec& f);
bool IsamFDelete(const std::string& name);
bool IsamFFlush(IsamFileRec& f, bool network, bool& flushed);
int64_t IsamFSize(IsamFileRec& f);
bool IsamFRead(IsamFileRec& f, int64_t pos, int64_t len, void* buf);
bool IsamFReadUpTo(IsamFileRec& f, int64_t pos, int64_t len, void* buf, int64_t& got);
// Reads the stretch from pos on into the pieces in turn (one system call when it can); a short
// read is no error.
struct IsamPiece {
  void* buf;
  int64_t len;
};
bool IsamFReadPieces(IsamFileRec& f, int64_t pos, const IsamPiece* pieces, int count, int64_t& got);
bool IsamFWrite(IsamFileRec& f, int64_t pos, int64_t len, const void* buf);  // len 0: truncate
bool IsamFWriteZeros(IsamFileRec& f, int64_t pos, int64_t len);
bool IsamFileExists(const std::string& name);
// The name of an existing file that matches `name` without regard to case in its last part (as the
// club product's Windows folders do), or `name` itself.
std::string IsamResolveName(const std::string& name);
// Records a failure of a primitive or a lock and sets the engine number (first failure wins for
// the function code and system error).
void IsamFail(uint16_t function, int32_t osError, int32_t engineError);
void IsamSetError(int32_t engineError);
int32_t IsamWinError(int err, const std::string& path = {});

bool IsamLockRegion(int handle, int64_t offset, int64_t length, int stepMs, int totalMs);
bool IsamUnlockRegion(int handle, int64_t offset, int64_t length);
void IsamReleaseHandle(int handle);
void IsamReleaseAllLocks();
void IsamSetLockStrategy(bool network);
// A one-shot lock of a region through a private handle of its own, released at once: true when
// nobody else holds any part of it.
bool IsamRegionFree(const std::string& file, int64_t offset, int64_t length);
// True when another open file description holds a lock on part of the region.
bool IsamRegionLockedByOther(int handle, int64_t offset, int64_t length);

// ---- Pages ------------------------------------------------------------------------------------
struct IsamItem {
  int32_t ref = 0;
  int32_t child = 0;
  uint8_t key[IsamMaxKeyLen + 1] = {};  // length byte, then the key bytes
};
struct IsamPage {
  uint16_t count = 0;
  int32_t left = 0;
  IsamItem items[IsamPageCapacity + 1];  // items[1..count]; items[0] unused
};

struct IsamPageBuf {
  IsamPageBuf* prev = nullptr;
  IsamPageBuf* next = nullptr;
  IsamFileBlock* owner = nullptr;
  int32_t pageNr = 0;
  int16_t keyNr = 0;
  bool dirty = false;
  bool journaled = false;
  IsamPage page;
};

// ---- Fileblock --------------------------------------------------------------------------------
struct IsamFileDesc {
  int32_t usedKeys = 0;
  int32_t firstFree = -1;
  int32_t freeCount = 0;
  int32_t count = 0;   // records or pages
  int32_t len = 0;     // record length or page size
  int32_t root = 0;
  uint16_t capacity = IsamPageCapacity;
  bool allowDups = false;
  uint8_t reserved = 0;
  bool headerDirty = false;
  bool writtenSinceLock = false;
  bool tookFromChain = false;
  bool refind = true;
  bool pathValid = false;
  int depth = 0;
  struct { int32_t page; int pos; } path[8] = {};
  int keyLen = 0;
  int64_t col = 0;
  bool headerJournaled = false;
};

struct IsamNetRec {
  bool locked = false;
  bool readLocked = false;
  bool allReadOnly = false;
  bool tempReadLock = false;
  bool spanReadLock = false;  // the read lock was taken by IsamBeginReads
  int station = 0;
  int slotLen = 1;
  int areaLen = 0;
  int highStation = 0;
  bool fullRefresh = false;
};

struct IsamFileBlock {
  uint32_t check = 0;
  IsamFileRec dat, ix, dia;
  int numKeys = 0;
  int64_t rowSize = 0;
  int32_t rows = 0;
  std::vector<IsamFileDesc> f;  // 0: data file, 1..numKeys: keys
  bool changed = false;
  bool readOnly = false;
  bool saveMode = false;
  bool diaOpen = false;
  std::unique_ptr<IsamNetRec> net;
  int32_t deletedRecInOp = 0;   // save mode: the record whose mark the journal restores
  std::vector<int64_t> journaledList;  // save mode: (key << 32 | page) journaled in this operation
};

// Engine state.
struct IsamEngineState {
  bool initialised = false;
  int netKind = 0;
  bool singleUser = true;
  int maxStation = 0;
  std::vector<IsamFileBlock*> open;
  uint64_t writes = 0;  // write operations begun in this process, on any fileblock
};
extern IsamEngineState IsamState;

// Guards.
constexpr int gfFileBlockLock = 0x100, gfReadLock = 0x200, gfKeyCheck = 0x400, gfWrite = 0x800;
IsamFileBlock* const IsamNoFileBlock = reinterpret_cast<IsamFileBlock*>(uintptr_t(1));
// Checks the engine, the fileblock and, with gfKeyCheck, the key number `key` (1..number of keys).
bool IsamEntry(IsamFileBlock* fb, int flags, int key = 0);
void IsamExitGuard(IsamFileBlock* fb);
void IsamResetStatus();

// Fileblock helpers.
std::string IsamForceExt(const std::string& name, const std::string& ext);
void IsamSplitName(const std::string& name, std::string& data, std::string& index);
extern std::string IsamDataExt;  // "DAT"; the reindexer switches it for one call
bool IsamNetworked(const IsamFileBlock* fb);  // network record present and the engine in network mode
bool IsamFlushesEachChange(const IsamFileBlock* fb);  // single-user engine or not networked
void IsamMarkChanged(IsamFileBlock* fb);
bool IsamReadDataHeader(IsamFileBlock* fb);
bool IsamWriteDataHeader(IsamFileBlock* fb);
bool IsamReadKeyHeader(IsamFileBlock* fb, int k);
bool IsamWriteKeyHeader(IsamFileBlock* fb, int k);
bool IsamTakeNumber(IsamFileBlock* fb, int file, int32_t& nr);
bool IsamGiveBackNumber(IsamFileBlock* fb, int file, int32_t nr);
int64_t IsamPagePos(const IsamFileBlock* fb, int k, int32_t page);
// Proves that no other station uses the files of the data file `data`: the exclusive-use region
// and the fileblock-lock region of its dialog file are free.
bool IsamProveExclusive(const std::string& dataBase);

// Keys: the step of IsamNextKey without the guards (from the path, or found again from
// refNr and keyStr when another station changed the index).
bool IsamStepNextKey(IsamFileBlock* fb, int k, int32_t& refNr, IsamKeyStr& keyStr);
// Sets the path of key k to the item (refNr, keyStr); false when it is not found.
bool IsamSetKeyPath(IsamFileBlock* fb, int k, int32_t refNr, const IsamKeyStr& keyStr);

// Page buffers.
int32_t IsamBuildPool(int32_t count);
IsamPageBuf* IsamFetchPage(IsamFileBlock* fb, int k, int32_t page);
IsamPageBuf* IsamNewPage(IsamFileBlock* fb, int k, int32_t& page);
bool IsamTouchPage(IsamFileBlock* fb, IsamPageBuf* b);  // journal (save mode) and mark dirty
bool IsamReleasePage(IsamFileBlock* fb, int k, int32_t page);
bool IsamFlushFileBlock(IsamFileBlock* fb, bool drop);
void IsamForgetFileBlock(IsamFileBlock* fb);
void IsamForgetKey(IsamFileBlock* fb, int k);
void IsamClearJournaledMarks();
void IsamPackPage(const IsamPage& p, int keyLen, std::vector<uint8_t>& out);
bool IsamUnpackPage(const uint8_t* src, int keyLen, int capacity, IsamPage& p);

// Network mode.
// wait false: one attempt, no retry.
bool IsamNetReadLock(IsamFileBlock* fb, bool wait = true);
bool IsamNetReadUnlock(IsamFileBlock* fb);
int IsamSlotLen(int numKeys);
int IsamCheckDialog(IsamFileBlock* fb);  // 0 valid, 1 fresh, 2 needs repair
bool IsamExclusiveUseTest(IsamFileRec& dia);
bool IsamAcquireStation(IsamFileBlock* fb);
bool IsamWriteStationArea(IsamFileBlock* fb, const std::vector<uint8_t>& ownSet, bool allBits);
bool IsamNetLock(IsamFileBlock* fb);
bool IsamNetUnlock(IsamFileBlock* fb);

// Save mode.
bool IsamJournalPage(IsamFileBlock* fb, IsamPageBuf* b);
bool IsamJournalHeader(IsamFileBlock* fb, int file, const IsamFileDesc& image, int32_t freeLink);
bool IsamFlushJournal(IsamFileBlock* fb);
bool IsamEmptyJournal(IsamFileBlock* fb);
bool IsamRepair(IsamFileBlock* fb);
void IsamBeginSaveOp(IsamFileBlock* fb);
// Finishes a save-mode operation: on success writes pages and headers and empties the journal; on
// failure replays the journal and reports `rolledBack` when the replay worked.
void IsamEndSaveOp(IsamFileBlock* fb, int32_t rolledBack);

// A test hook called at named points inside save-mode operations (a test may end the process there).
extern void (*IsamFaultPoint)(const char* where);
inline void IsamReachPoint(const char* where) {
  if (IsamFaultPoint) IsamFaultPoint(where);
}

inline int32_t IsamGetI32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}
inline uint16_t IsamGetU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void IsamPutI32(uint8_t* p, int32_t v) {
  uint32_t u = uint32_t(v);
  p[0] = uint8_t(u); p[1] = uint8_t(u >> 8); p[2] = uint8_t(u >> 16); p[3] = uint8_t(u >> 24);
}
inline void IsamPutU16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
