#pragma once
// The data-set component through which programs read the club product's data files. It runs its
// inner filer (the only side built here; the table side of the component has no engine on this
// platform and is left out).
#include <memory>
#include <string>
#include <variant>

#include "KwFile.h"

enum TRunMode : uint8_t { rmAdo = 0, rmFiler = 1 };
enum TOperation { opInsert, opRemove };

class TKwDataSource;
// The data set that a data source shows: a component (its table side) or a component's filer.
using TKwDataSetRef = std::variant<std::monostate, TKwDataSet*, TKwFiler*>;

class TKwDataSet {
 public:
  explicit TKwDataSet(const std::string& name = {});
  ~TKwDataSet();
  TKwDataSet(const TKwDataSet&) = delete;
  TKwDataSet& operator=(const TKwDataSet&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  TRunMode RunMode() const { return runMode_; }
  // Switches the side an attached data source shows; opens and closes nothing.
  void SetRunMode(TRunMode m);
  // A data source inserted beside the component attaches to it; a removed one is forgotten.
  void Notification(TKwDataSource* source, TOperation operation);
  // Points the attached data source at the side of the run mode: the component itself on the
  // table side, the filer in filer mode.
  void SwapRunModeDataSource();
  TKwDataSource* DataSource() const { return dataSource_; }

  void Open() { SetActive(true); }
  void Close() {
    if (GetActive()) SetActive(false);
  }
  bool GetActive() const { return filer_->Active(); }
  void SetActive(bool value);
  bool ActiveFiler() const { return filer_->Active(); }
  void SetActiveFiler(bool value);
  bool ActiveAdo() const { return false; }  // the table side is never open here
  void SetActiveAdo(bool value);
  bool Eof() const { return filer_->Active() ? filer_->Eof() : false; }
  TKwField* FieldByName(const std::string& name);
  void Next() {
    if (filer_->Active()) filer_->Next();
  }
  std::string GetFileName() const { return filer_->FileName(); }
  void SetFileName(const std::string& v) { filer_->SetFileName(v); }
  std::string GetIndexItem(int n) const;

  int32_t Index() const { return index_; }
  void SetIndex(int32_t v);
  int32_t GetRecordCount() { return filer_->Active() ? filer_->GetRecordCount() : 0; }
  int32_t GetRecNo() const { return filer_->Active() ? filer_->RefNr() : 0; }
  uint16_t GetRecordSize() const;
  bool IsSequenced() const { return false; }
  bool FindRecord(bool restart, bool forward);
  bool Locate(const std::string& keyFields, const std::string& keyValues);
  // Nothing open: the empty value. The filer has no look-up: it raises.
  TFieldValue Lookup(const std::string& keyFields, const std::string& keyValues,
                     const std::string& resultFields);
  // Bookmarks of the open side (the filer's; see TKwFiler).
  bool BookmarkValid(const TBookmark& bookmark) {
    return filer_->Active() && filer_->BookmarkValid(bookmark);
  }
  TBookmark GetBookmark() { return filer_->Active() ? filer_->GetBookmark() : TBookmark{}; }
  void FreeBookmark(TBookmark& bookmark) {
    if (filer_->Active()) filer_->FreeBookmark(bookmark);
  }
  std::string Filter() const { return {}; }
  void SetFilter(const std::string&) {}
  bool Filtered() const { return false; }
  void SetFiltered(bool) {}
  void Post() {
    if (filer_->Active()) filer_->Post();
  }
  void Cancel() {
    if (filer_->Active()) filer_->Cancel();
  }

  // Forwarded filer properties.
  bool AllReadOnly() const { return filer_->AllReadOnly(); }
  void SetAllReadOnly(bool v) { filer_->SetAllReadOnly(v); }
  bool DeleteDupeKeys() const { return filer_->DeleteDupeKeys; }
  void SetDeleteDupeKeys(bool v) { filer_->DeleteDupeKeys = v; }
  std::string FieldCnt() const { return filer_->FieldCnt; }
  void SetFieldCnt(const std::string& v) { filer_->FieldCnt = v; }
  int32_t IsamPages() const { return filer_->IsamPages(); }
  void SetIsamPages(int32_t v) { filer_->SetIsamPages(v); }
  bool MixedCaseKeys() const { return filer_->MixedCaseKeys; }
  void SetMixedCaseKeys(bool v) { filer_->MixedCaseKeys = v; }
  bool Net() const { return filer_->Net(); }
  void SetNet(bool v) { filer_->SetNet(v); }
  bool SaveMode() const { return filer_->SaveMode(); }
  void SetSaveMode(bool v) { filer_->SetSaveMode(v); }
  std::string Schema() const { return filer_->Schema; }
  void SetSchema(const std::string& v) { filer_->Schema = v; }
  bool PermanentFields() const { return filer_->PermanentFields(); }
  void SetPermanentFields(bool v) { filer_->SetPermanentFields(v); }
  void SetRecordSize(int32_t v) { filer_->RecordSize = v; }
  void SetBtFields(TBtFields* v) { filer_->SetBtFields(v); }
  bool AutoCreate() const { return filer_->AutoCreate; }
  void SetAutoCreate(bool v) { filer_->AutoCreate = v; }
  bool AutoReIndex() const { return filer_->AutoReIndex; }
  void SetAutoReIndex(bool v) { filer_->AutoReIndex = v; }
  TBtFields* BtFields() { return filer_->BtFields(); }
  std::string RecordKey() const { return filer_->RecordKey; }
  void SetRecordKey(const std::string& v) { filer_->RecordKey = v; }
  std::string RecordName() const { return filer_->RecordName(); }
  void SetRecordName(const std::string& v) { filer_->SetRecordName(v); }
  bool ReadOnly() const { return filer_->ReadOnly(); }
  void SetReadOnly(bool v) { filer_->SetReadOnly(v); }
  bool WriteProtected = false;

  // The filer's own events: read from and stored into the filer.
  auto& OnAddKeys() { return filer_->OnAddKeys; }
  auto& OnBuildKey() { return filer_->OnBuildKey; }
  auto& OnDelKeys() { return filer_->OnDelKeys; }
  auto& OnFieldChange() { return filer_->OnFieldChange; }
  auto& OnGenerateKey() { return filer_->OnGenerateKey; }
  auto& OnGetRec() { return filer_->OnGetRec; }
  auto& OnRangeEmpty() { return filer_->OnRangeEmpty; }
  auto& OnRebuildStatus() { return filer_->OnRebuildStatus; }
  // The data-set events (AfterOpen and the like), named by member: a handler is stored into
  // both the component's copy and the filer; reading gives the copy of the run mode's side.
  //   ds.SetEvent(&TDataSetEvents::AfterOpen, handler);
  template <class T>
  const T& Event(T TDataSetEvents::*event) const {
    return runMode_ == rmFiler ? static_cast<const TDataSetEvents&>(*filer_).*event : events_.*event;
  }
  template <class T>
  void SetEvent(T TDataSetEvents::*event, const T& handler) {
    events_.*event = handler;
    static_cast<TDataSetEvents&>(*filer_).*event = handler;
  }

  TKwFiler& Filer() { return *filer_; }

 private:
  friend class TKwDataSource;
  std::string name_;
  std::unique_ptr<TKwFiler> filer_;
  TKwDataSource* dataSource_ = nullptr;  // not owned
  TDataSetEvents events_;  // the table side's copy
  int32_t index_ = 0;
  TRunMode runMode_ = rmFiler;
};

// A data source whose data set follows the run mode of the component it is attached to: set
// to a component or to its filer, it shows the filer while the component runs in filer mode
// and the component itself on the table side.
class TKwDataSource {
 public:
  explicit TKwDataSource(std::string name = {});
  ~TKwDataSource();
  TKwDataSource(const TKwDataSource&) = delete;
  TKwDataSource& operator=(const TKwDataSource&) = delete;

  std::string Name;
  TKwDataSetRef DataSet() const;
  // Null detaches; a filer without a component is refused.
  void SetDataSet(TKwDataSetRef value);
  // A component or filer that goes away: the source lets go of it.
  void Notification(TKwDataSetRef component, TOperation operation);

 private:
  // The component of what the source shows, or null.
  TKwDataSet* Component() const;
  TKwDataSetRef dataSet_;
};
