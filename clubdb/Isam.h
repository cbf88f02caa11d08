#pragma once
// The B-tree ISAM engine: fixed-length records in a data file (.DAT), one B-tree per key in an
// index file (.IX), and a dialog file (.DIA) through which several stations share the files.
// Every operation reports through the status globals below and never throws.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Status of the last engine operation.
extern bool IsamOK;
extern int32_t IsamError;
extern int32_t IsamDOSError;
extern uint16_t IsamOSFunction;

// Engine constants.
constexpr int IsamMaxStationNr = 50;
constexpr int IsamLockRetryStep = 64;        // ms
constexpr int IsamLockRetryTotal = 768;      // ms, record-sized locks
constexpr int IsamFileBlockLockFactor = 4;   // fileblock lock and open lock: 3,072 ms
constexpr int32_t IsamPages = 100;
constexpr int IsamPageCapacity = 62;
constexpr int IsamMaxKeyLen = 110;
constexpr int IsamMaxKeys = 100;
constexpr uint32_t IsamCheckWord = 0x11195851u;

using IsamKeyStr = std::string;  // at most IsamMaxKeyLen bytes, any byte values

struct IsamKeyDesc {
  uint8_t keyLen = 0;
  bool allowDups = false;
};
using IsamKeyDescr = std::array<IsamKeyDesc, IsamMaxKeys>;

struct IsamFileBlock;
using IsamFileBlockPtr = IsamFileBlock*;

// Engine-wide operations.
int32_t IsamInit(uint8_t netKind, int32_t pages);
void IsamExit();
bool IsamIsInitialized();
int32_t IsamErrorClass();
std::string IsamErrorText(int32_t number);

// Fileblocks.
// How the files of a new fileblock are made.
struct IsamCreateOptions {
  // Permission bits of the data and index files; -1: 0666 less the process's umask.
  int32_t mode = -1;
  // Existing data or index files (found without regard to case) are kept and the call fails
  // instead of replacing them.
  bool keepExisting = false;
};
// Creates the files of a new, empty fileblock, replacing old ones unless options say otherwise.
// New files are made afresh: a name that exists again when they are made (a link planted in
// between included) fails the call rather than being followed or truncated.
void IsamMakeFileBlock(const std::string& name, int32_t recLen, uint16_t numKeys,
                       const IsamKeyDescr& keys, const IsamCreateOptions& options = {});
void IsamOpenFileBlock(IsamFileBlockPtr& fb, const std::string& name, bool readOnly,
                       bool allReadOnly, bool saveMode, bool net);
void IsamCloseFileBlock(IsamFileBlockPtr& fb);
bool IsamIsFileBlockOpen(IsamFileBlockPtr fb);

// Records.
void IsamAddRec(IsamFileBlockPtr fb, int32_t& refNr, const void* source);
void IsamGetRec(IsamFileBlockPtr fb, int32_t refNr, void* dest, bool noReadLock = false);
void IsamGetRecEvenIfLocked(IsamFileBlockPtr fb, int32_t refNr, void* dest);
void IsamPutRec(IsamFileBlockPtr fb, int32_t refNr, const void* source,
                bool noFileBlockLock = false);
void IsamDeleteRec(IsamFileBlockPtr fb, int32_t refNr);
int32_t IsamFileLen(IsamFileBlockPtr fb);
int32_t IsamRecLen(IsamFileBlockPtr fb);
bool IsamSetVarRecBuffer(int32_t size);
void IsamDeleteVarRec(IsamFileBlockPtr fb, int32_t refNr);

// Keys.
void IsamAddKey(IsamFileBlockPtr fb, int key, int32_t refNr, const IsamKeyStr& keyStr);
void IsamDeleteKey(IsamFileBlockPtr fb, int key, int32_t refNr, const IsamKeyStr& keyStr);
void IsamFindKeyAndRef(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr,
                       int32_t scanDir);
void IsamSearchKey(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr);
void IsamNextKey(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr);
void IsamPrevKey(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr);
void IsamClearKey(IsamFileBlockPtr fb, int key);
int32_t IsamUsedKeys(IsamFileBlockPtr fb, int key);

// Sharing among stations.
void IsamLockFileBlock(IsamFileBlockPtr fb);
void IsamUnlockFileBlock(IsamFileBlockPtr fb);
bool IsamIsLocked(IsamFileBlockPtr fb);
// Holds this station's read lock over a short series of reads (a key step and the record it
// names), so that they see one state of the files and the lock is taken once instead of for
// each read. Nothing happens where no read lock is needed or one is held already; when the lock
// is refused, each read locks on its own as usual. The status is left as it was. The first
// operation that fails releases the lock at once (the caller may wait or ask the user about the
// failure), and later reads lock on their own. Every call is followed by IsamEndReads, which
// releases only a lock that IsamBeginReads took and still holds.
void IsamBeginReads(IsamFileBlockPtr fb);
void IsamEndReads(IsamFileBlockPtr fb);

// Reading ahead in key order: a walk through many records takes the read lock once for a
// batch of them instead of once for each.
struct IsamAhead {
  struct Entry {
    int32_t ref = 0;
    IsamKeyStr key;
    bool read = false;  // the record is in `records`; false: the key only, the record is the caller's to read
  };
  std::vector<Entry> entries;    // entries[0 .. count-1], in key order; room kept between fills
  std::unique_ptr<uint8_t[]> records;  // the record of entry i at i * recLen
  size_t recordRoom = 0;
  std::vector<uint8_t> scratch;  // stretches of the data file read at once
  int count = 0;
  int32_t recLen = 0;
  bool atEnd = false;  // the index holds no key after the last entry
};
// Steps key `key` on from the record (refNr, keyStr) where the engine's path stands (found again
// by key when another station changed the index) and reads the records of the keys it passes,
// all under one read lock that is released before the call returns. Stops after maxRecs keys,
// after about maxMicros microseconds, at the end of the index, or at a step that fails (the path
// is left after the last entry). A record that cannot be taken as it lies (held by another
// program, deleted, beyond the end of the file) is given as a key-only entry, for the caller's
// own read, which may wait or ask: nothing here waits or asks. A read lock that is refused at
// the first attempt gives no entries, as does any failure before the first; the caller then reads
// as usual. Returns true when it gave entries or found the end; the status is left clear, except
// for a read lock that could not be released (false, 10341).
bool IsamReadAhead(IsamFileBlockPtr fb, int key, int32_t refNr, const IsamKeyStr& keyStr,
                   int maxRecs, int maxMicros, IsamAhead& out);
// Write operations begun in this process so far, through any fileblock: records read ahead
// before a change of this process's own are not shown after it.
uint64_t IsamWriteCount();

// Reindex.
using IsamBuildKeyFunc = std::function<void(const void* rec, int key, IsamKeyStr& out)>;
using IsamRecordHook = std::function<void(void* rec, int32_t len, int direction, int32_t user)>;
using IsamReIndexStatusProc =
    std::function<void(int key, int32_t recsRead, int32_t keysAdded, const void* rec, int32_t len)>;
// The status procedure called after every record of a rebuild; it may set IsamOK to false to stop.
extern IsamReIndexStatusProc IsamReIndexStatus;

// Rebuilds the index of `name` from its data file. When `recordsHoldSecrets` is true the log names
// a deleted duplicate by its record number instead of dumping its bytes.
void IsamReIndex(const std::string& name, uint16_t numKeys, const IsamKeyDescr& keys,
                 bool varRecs, const IsamBuildKeyFunc& buildKey, bool deleteDups,
                 bool& logWritten, const IsamRecordHook& hook = {}, int32_t userData = 0,
                 bool recordsHoldSecrets = false);
std::string WordToKey(uint16_t value);
