#pragma once
// The filer: a data set over one ISAM fileblock whose records come in the key order of the
// current index. Its record layouts (KwLayout.h) and field values (KwFieldData.h) come with it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Isam.h"
#include "KwAccess.h"
#include "KwFieldData.h"
#include "KwFileUt.h"
#include "KwLayout.h"

class TKwFiler;
class TKwDataSet;

// The fields of an open data set by name, without regard to case: a walk looks the same names
// up for every record.
class TFieldNames {
 public:
  void Clear();
  // A later field of the same name wins.
  void Build(const std::vector<std::unique_ptr<TKwField>>& fields);
  TKwField* Find(const std::string& name) const;

 private:
  struct Slot {
    uint32_t hash = 0;
    TKwField* field = nullptr;
  };
  std::vector<Slot> slots_;  // open addressing; the size a power of two
  uint32_t mask_ = 0;
};

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// A bookmark names a record by its record number (4 bytes); empty is the null bookmark.
using TBookmark = std::vector<uint8_t>;
// Where a record buffer stands: on a record, before the first, after the last, or new.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
// Resync: rmExact fails when the current record is gone instead of moving on.
using TResyncMode = unsigned;
constexpr TResyncMode rmExact = 1, rmCenter = 2;

using TDataSetNotifyEvent = std::function<void(TKwFiler*)>;
enum TDataAction { daFail, daAbort, daRetry };
// A failed post, edit or delete: the handler may leave it failing, end it silently or retry.
using TDataSetErrorEvent = std::function<void(TKwFiler*, const std::exception&, TDataAction&)>;

// The data-set events of a filer. A TKwDataSet keeps a copy of its own for its table side.
struct TDataSetEvents {
  TDataSetNotifyEvent OnCalcFields;  // the filer makes no calculated fields: kept, never raised
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;
  TDataSetNotifyEvent OnNewRecord;
  TDataSetNotifyEvent AfterCancel, BeforeCancel, AfterClose, BeforeClose, AfterDelete, BeforeDelete,
      AfterEdit, BeforeEdit, AfterInsert, BeforeInsert, AfterOpen, BeforeOpen, AfterPost,
      BeforePost, AfterScroll, BeforeScroll, AfterRefresh, BeforeRefresh;
};

class TKwFiler : public TDataSetEvents {
 public:
  explicit TKwFiler(std::string name = {});
  ~TKwFiler();
  TKwFiler(const TKwFiler&) = delete;
  TKwFiler& operator=(const TKwFiler&) = delete;

  std::string Name;
  bool AutoReIndex = false;
  bool AutoCreate = true;
  bool DeleteDupeKeys = false;
  std::string FieldCnt;
  bool MixedCaseKeys = false;
  std::string RecordKey;
  int32_t RecordSize = 0;
  std::string Schema;
  bool WriteProtected = false;
  TKwDataSet* OwnerDataSet = nullptr;

  // Properties with setters.
  bool Active() const { return IsCursorOpen(); }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& value);
  const std::string& RecordName() const { return recordName_; }
  void SetRecordName(const std::string& value);
  void SetRecordName_HACK(const std::string& value) { recordName_ = value; }
  TBtFields* BtFields() { return btFields_; }
  void SetBtFields(TBtFields* value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool AllReadOnly() const { return allReadOnly_; }
  void SetAllReadOnly(bool value);
  bool SaveMode() const { return saveMode_; }
  void SetSaveMode(bool value);
  bool Net() const { return net_; }
  void SetNet(bool value);
  int32_t IsamPages() const;
  void SetIsamPages(int32_t value);
  int32_t Index() const { return index_; }
  void SetIndex(int32_t value);
  bool PermanentFields() const { return false; }
  void SetPermanentFields(bool) {}

  // Events.
  std::function<void(TKwFiler*, uint16_t, const uint8_t*, IsamKeyStr&)> OnGenerateKey;
  std::function<void(TKwFiler*, uint16_t, const std::vector<TFieldValue>&, IsamKeyStr&)> OnBuildKey;
  std::function<void(TBtField*, int32_t)> OnFieldChange;
  std::function<void(TKwFiler*, IsamFileBlockPtr, int32_t, const uint8_t*)> OnAddKeys;
  std::function<void(TKwFiler*, IsamFileBlockPtr, int32_t, const uint8_t*)> OnDelKeys;
  std::function<void(TKwFiler*, int32_t, uint8_t*)> OnGetRec;
  std::function<void(TKwFiler*)> OnRangeEmpty;
  std::function<void(TKwFiler*, int32_t, int32_t, int32_t, const void*, int32_t)> OnRebuildStatus;

  // Navigation and fields.
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  TDataSetState State() const { return state_; }
  int32_t GetRecordCount();
  int32_t RefNr() const { return fRefNr; }
  const IsamKeyStr& Key() const { return fKey; }
  TKwField* FindField(const std::string& name);
  TKwField* FieldByName(const std::string& name);
  const std::vector<std::unique_ptr<TKwField>>& Fields() const { return fields_; }
  uint8_t* ActiveBuffer() { return active_.empty() ? nullptr : active_.data(); }
  int32_t BufferRecordLength() const { return bufRecLen_; }
  TIndexList& IndexList() { return indexes_; }
  bool HoldsSecrets();

  // Editing.
  void Append();
  void Insert() { Append(); }
  void Edit();
  void Post();
  void Cancel();
  void Delete();

  // Bookmarks. A record buffer carries its record number and its bookmark flag after the record.
  void GetBookmarkData(const uint8_t* buffer, TBookmark& data) const;
  void SetBookmarkData(uint8_t* buffer, const TBookmark& data) const;
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) const;
  // The current record's bookmark; null without one (closed, empty, or a record being added).
  TBookmark GetBookmark();
  // Whether the bookmark names a record that is in the file now.
  bool BookmarkValid(const TBookmark& bookmark);
  void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
  // Null sorts after every bookmark; others by record number.
  static int CompareBookmarks(const TBookmark& a, const TBookmark& b);
  // Makes the bookmark's record current, placed in the current index so that Next and Prior go
  // on from it. A record that is no longer there raises EKwFileError; the cursor stays.
  void GotoBookmark(const TBookmark& bookmark);
  // Reads the record of the buffer's record number into the key work buffer and places the
  // index position on it; false when it is no longer in the file or in the index.
  bool InternalSetToRecord(const uint8_t* buffer);
  // Reads the current record again (another station may have changed it) and puts the index
  // position back on it. Gone: rmExact raises EKwFileError, otherwise the record after its key
  // becomes current (else the last one; else the data set is empty).
  void Resync(TResyncMode mode);
  // Shows what other stations changed: an active range is set again and its first record
  // becomes current (an emptied range stays set, the data set empty); without a range the
  // current record is read again (Resync).
  void Refresh();

  // Ranges.
  IsamKeyStr SetRange(int n, const IsamKeyStr& start, const IsamKeyStr& end);
  void CancelRange();
  bool RangeActive() const { return rangeActive_; }

  // Files.
  void CreateDatabase();
  void ReIndexDatabase();
  IsamKeyStr DoGenerateKey(int n, const uint8_t* buffer);
  bool ReadRecord(uint8_t* buffer, int32_t refNr);
  bool NextKey(int n, IsamKeyStr& key);
  bool PrevKey(int n, IsamKeyStr& key);
  void InternalSearchKey(int n, const IsamKeyStr& key, IsamKeyStr& found);
  void DoAddKeys(int32_t refNr, const uint8_t* buffer);
  // upTo: delete the keys of indexes 1..upTo only (-1: all).
  void DoDelKeys(int32_t refNr, const uint8_t* buffer, int upTo = -1);
  void DoFieldChange(TBtField* field);
  IsamFileBlockPtr FileBlock() const { return fb_; }

 private:
  friend class TKwField;
  enum TGetResult { grOK, grBOF, grEOF, grError };
  bool IsCursorOpen() const;
  void CheckInitialized();
  void CheckIsamOK(const std::string& proc, const std::string& msg = {});
  void InitBtFields();
  void InitBtFieldsFromSchema();
  void AddBtFieldFromToken(const TSchemaToken& tok, int32_t& offset);
  void MyInternalOpen();
  void InternalOpen();
  void InternalClose();
  void GetIID(IsamKeyDescr& keys, int& numKeys);
  TIndexRec Ix(int n);
  int CheckKeyNr(int n, const std::string& proc);
  TGetResult GetRecord(std::vector<uint8_t>& buf, int mode);
  void InternalFirst();
  void InternalLast();
  void InternalGotoBookmark(const TBookmark& bookmark);
  bool SetToRecord(int32_t refNr);
  void InternalRefresh();
  bool InRange(const IsamKeyStr& key) const {
    return !rangeActive_ || (key >= rangeStart_ && key <= EndKey);
  }
  // Zeroes the parts of a buffer that a read of the file's record does not fill.
  void ClearForRead(std::vector<uint8_t>& buf) const;
  // Makes the record read into keyWork_ the active one.
  void TakeKeyWork();
  // Runs a post, edit or delete step with its error event.
  template <class F>
  void WithErrorEvent(const TDataSetErrorEvent& handler, F step);
  void Reposition(int32_t refNr, const IsamKeyStr& key);
  void InternalAddRecord(std::vector<uint8_t>& buf);
  void InternalPost();
  void InternalDelete();
  void LoadCurrent(int32_t refNr);
  void SetEmpty();
  // Records read ahead for Next (see IsamReadAhead): handed out in order while they are fresh.
  bool NextAhead(std::vector<uint8_t>& buf, TGetResult& result);
  // Forgets the records read ahead; `reposition` puts the engine's path back on the current
  // record, which the read-ahead had left behind.
  void DropAhead(bool reposition) {
    if (aheadHeld_) DropAheadNow(reposition);
  }
  void DropAheadNow(bool reposition);

  IsamFileBlockPtr fb_ = nullptr;
  IsamKeyStr fKey;
  int32_t fRefNr = -1;
  int32_t bufRecLen_ = 0;  // record part of a buffer: larger of the file's and the layout's
  int32_t fileRecLen_ = 0;  // the record length of the open data file
  std::vector<uint8_t> keyWork_;
  std::vector<uint8_t> active_;
  TIndexList indexes_;
  TBtFields ownFields_{this};
  TBtFields* btFields_ = &ownFields_;
  std::vector<std::unique_ptr<TKwField>> fields_;
  TFieldNames names_;
  std::vector<uint8_t> spare_;  // the record buffer that navigation reads into
  bool freshLayout_ = false;
  bool rangeActive_ = false;
  IsamKeyStr rangeStart_, EndKey;
  std::string fileName_, recordName_;
  bool readOnly_ = false, allReadOnly_ = false, saveMode_ = false, net_ = true;
  int32_t index_ = 1;
  int addedKeys_ = 0;  // indexes whose key the last DoAddKeys added
  bool eof_ = true, bof_ = true;
  TDataSetState state_ = dsInactive;
  IsamAhead ahead_;
  bool aheadHeld_ = false;  // ahead_ holds a batch (entries, or the end of the index)
  int aheadNext_ = 0;       // the entry the next Next hands out
  int aheadBatch_ = 0;      // keys the next batch asks for
  uint64_t aheadWrites_ = 0;
  std::chrono::steady_clock::time_point aheadTime_;
};
