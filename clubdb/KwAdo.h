#pragma once
// The data-set component through which programs read the club product's data files. It runs its
// inner filer (the only side built here; the table side of the component has no engine on this
// platform and is left out).
#include <memory>
#include <string>

#include "KwFile.h"

enum TRunMode : uint8_t { rmAdo = 0, rmFiler = 1 };

class TKwDataSet {
 public:
  explicit TKwDataSet(const std::string& name = {});
  ~TKwDataSet();
  TKwDataSet(const TKwDataSet&) = delete;
  TKwDataSet& operator=(const TKwDataSet&) = delete;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  TRunMode RunMode() const { return runMode_; }
  void SetRunMode(TRunMode m);

  void Open() { SetActive(true); }
  void Close() {
    if (GetActive()) SetActive(false);
  }
  bool GetActive() const { return filer_->Active(); }
  void SetActive(bool value);
  bool ActiveFiler() const { return filer_->Active(); }
  void SetActiveFiler(bool value);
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

  TKwFiler& Filer() { return *filer_; }

 private:
  std::string name_;
  std::unique_ptr<TKwFiler> filer_;
  int32_t index_ = 0;
  TRunMode runMode_ = rmFiler;
};
