/*
 * Forwards the work of a data-set component to the filer it owns, and keeps one attached data
 * source pointing at the side chosen by the run mode. Opening runs from SetActive through
 * SetActiveFiler into the filer, then picks an index and re-points the source. Component and
 * source hold plain pointers to each other, so each destructor clears the other's pointer. A
 * source that shows a filer finds its component through the filer's OwnerDataSet, which therefore
 * has to stay set while a source is attached.
 */
#include "KwAdo.h"

#include <stdexcept>

#include "KwLogr.h"
#include "KwUtil.h"

// The filer must exist before SetName runs, because SetName writes the filer's name too. A failure
// leaves as a runtime_error with the text "Err=" in front, whatever exception type it started as.
TKwDataSet::TKwDataSet(const std::string& name) {
  try {
    filer_ = std::make_unique<TKwFiler>();
    filer_->OwnerDataSet = this;
    if (!name.empty()) SetName(name);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Err=") + e.what());
  }
}

TKwDataSet::~TKwDataSet() {
  // The source has to let go first: its SetDataSet finds this component through the filer's
  // OwnerDataSet, which is cleared two steps later.
  if (dataSource_) dataSource_->SetDataSet({});
  dataSource_ = nullptr;
  if (filer_) filer_->OwnerDataSet = nullptr;
}

void TKwDataSet::SetName(const std::string& name) {
  std::string old = name_;
  name_ = name;
  // The filer's name is derived, so "Guests" gives "Guests_Filer"; renaming the component renames
  // both.
  filer_->Name = name + "_Filer";
  kw::Log("KwAdo.SetName", "Self.Name=[" + old + "]->" + name + " fFiler.Name=" + filer_->Name);
}

namespace {
const char* RunModeText(TRunMode r) { return r == rmAdo ? "rmAdo" : "rmFiler"; }
}  // namespace

void TKwDataSet::SetRunMode(TRunMode m) {
  if (m != runMode_) {
    kw::Log("KwAdo.Set-Run-Mode " + kw::ComponentStateText(0), std::string(RunModeText(runMode_)) + "->" + RunModeText(m));
    runMode_ = m;
  }
  // Runs even when the mode is unchanged, so setting the same mode again brings a source that
  // shows the wrong side back into line.
  SwapRunModeDataSource();
}

void TKwDataSet::Notification(TKwDataSource* source, TOperation operation) {
  if (!source) return;
  if (operation == opInsert) {
    dataSource_ = source;
    SwapRunModeDataSource();
  } else if (source == dataSource_) {
    dataSource_ = nullptr;
  }
}

void TKwDataSet::SwapRunModeDataSource() {
  if (!dataSource_) return;
  if (runMode_ != rmAdo && runMode_ != rmFiler)
    throw std::logic_error("Assertion failed (KwAdo): KwAdo.Swap-Run-Mode-DataSource: Unknown RunMode");
  // Two references are equal when both the kind and the pointer match, so a source showing the
  // component still differs from a target that is its filer.
  TKwDataSetRef target = runMode_ == rmAdo ? TKwDataSetRef(this) : TKwDataSetRef(filer_.get());
  if (dataSource_->DataSet() == target) return;
  kw::Log("KwAdo.Swap-Run-Mode-DataSource",
          std::string("RunMode=") + RunModeText(runMode_) +
              " Set KwDataSource.DataSet=" + (runMode_ == rmAdo ? name_ : filer_->Name));
  dataSource_->SetDataSet(target);
}

void TKwDataSet::SetActiveAdo(bool value) {
  if (value) throw std::runtime_error("KwAdo.Set-Active-Ado: the table side is not available on this platform");
}

// Closing goes to the filer in either run mode, so a filer opened before a switch to rmAdo can
// still be closed. Opening in rmAdo raises.
void TKwDataSet::SetActive(bool value) {
  if (!value) {
    SetActiveFiler(false);
    return;
  }
  if (runMode_ == rmAdo)
    throw std::runtime_error("KwAdo.Set-Active: the table side is not available on this platform");
  SetActiveFiler(true);
}

void TKwDataSet::SetActiveFiler(bool value) {
  if (filer_->Active() == value) return;
  try {
    filer_->SetActive(value);
    // The state is read back from the filer, and the index choice and source update follow only if
    // it really opened.
    if (filer_->Active()) {
      auto& ixs = filer_->IndexList().items;
      for (size_t i = 0; i < ixs.size(); ++i)
        if (ixs[i].Unique) {
          // Index numbers start at 1 while the list starts at 0: a first unique index at items[1]
          // becomes index 2. It replaces a number set before opening; with no unique index, index_
          // keeps its value.
          SetIndex(int32_t(i + 1));
          break;
        }
      SwapRunModeDataSource();
      kw::Log("KwAdo.Set-Active-Filer " + filer_->Name,
              "ActiveFiler=T RecordCount=" + std::to_string(filer_->GetRecordCount()));
    } else {
      kw::Log("KwAdo.Set-Active-Filer " + filer_->Name, "ActiveFiler=F");
    }
  } catch (const std::exception& e) {
    kw::Log("KwAdo.Set-Active-Filer", std::string("Err=") + e.what());
    throw;
  }
}

// Returns null while the filer is closed, so callers test the pointer before using it.
TKwField* TKwDataSet::FieldByName(const std::string& name) {
  if (!filer_->Active()) return nullptr;
  return filer_->FieldByName(name);
}

// Takes a number from 1 up: 1 reads items[0]. A closed filer or a number past the end gives an
// empty string, while 0 or less raises.
std::string TKwDataSet::GetIndexItem(int n) const {
  if (n < 1)
    throw std::logic_error("Assertion failed (KwAdo): KwAdo.Get-Index-Item: aValue must be at least 1");
  if (filer_->Active() && n <= filer_->IndexList().Count())
    return filer_->IndexList().items[size_t(n - 1)].FieldList;
  return {};
}

// Zero leaves the current index as it is. While the filer is closed the number is just stored in
// index_.
void TKwDataSet::SetIndex(int32_t v) {
  if (v == 0) {
    kw::Log("KwAdo.Set-Index", "BYPASS aValue=0");
    return;
  }
  index_ = v;
  if (filer_->Active()) filer_->SetIndex(v);
}

uint16_t TKwDataSet::GetRecordSize() const {
  if (!filer_->Active()) return 0;
  // The result type holds 16 bits; without this test a size of 65537 would come back as 1.
  if (filer_->RecordSize > 65535) throw std::range_error("Range check error");
  return uint16_t(filer_->RecordSize);
}

bool TKwDataSet::FindRecord(bool, bool) {
  throw std::runtime_error("Filer does not support FindFirst, FindNext, FindPrior, FindLast");
}

bool TKwDataSet::Locate(const std::string&, const std::string&) {
  if (filer_->Active())
    throw std::runtime_error("KwFiler does not support \"Locate(KeyFields, KeyValues, Options)\"");
  return false;
}

TFieldValue TKwDataSet::Lookup(const std::string&, const std::string&, const std::string&) {
  TFieldValue result;
  if (filer_->Active())
    throw std::runtime_error("KwFiler does not support \"Locate(KeyFields, KeyValues, ResultFields)\"");
  return result;
}

// ----- Data source ----------------------------------------------------------------------------
TKwDataSource::TKwDataSource(std::string name) : Name(std::move(name)) {
  // Components here are never streamed or designed: their state holds no flag.
  kw::Log("KwAdo_KwDataSource.Create " + kw::ComponentStateText(0), "");
}

TKwDataSource::~TKwDataSource() {
  // The component forgets this source, which lets go of what it shows.
  if (TKwDataSet* c = Component()) c->Notification(this, opRemove);
  dataSet_ = {};
}

// Null when nothing is shown, or when the filer shown no longer has an owner. SetDataSet refuses
// null pointers, so the filer can be dereferenced here.
TKwDataSet* TKwDataSource::Component() const {
  if (auto* d = std::get_if<TKwDataSet*>(&dataSet_)) return *d;
  if (auto* f = std::get_if<TKwFiler*>(&dataSet_)) return (*f)->OwnerDataSet;
  return nullptr;
}

TKwDataSetRef TKwDataSource::DataSet() const {
  if (auto* d = std::get_if<TKwDataSet*>(&dataSet_)) {
    kw::Log("KwAdo_KwDataSource.GetDataSet", "DataSet=" + (*d)->Name() + " Class=TKwDataSet");
  } else if (auto* f = std::get_if<TKwFiler*>(&dataSet_)) {
    kw::Log("KwAdo_KwDataSource.GetDataSet", "DataSet=" + (*f)->Name + " Class=TKwFiler");
  } else {
    kw::Log("KwAdo_KwDataSource.GetDataSet", "DataSet=nil");
  }
  return dataSet_;
}

void TKwDataSource::SetDataSet(TKwDataSetRef value) {
  if (std::holds_alternative<std::monostate>(value)) {
    // The component is looked up before dataSet_ is emptied, since Component() works from
    // dataSet_.
    if (TKwDataSet* c = Component(); c && c->dataSource_ == this) c->dataSource_ = nullptr;
    dataSet_ = {};
    return;
  }
  TKwDataSet* component = nullptr;
  if (auto* d = std::get_if<TKwDataSet*>(&value)) component = *d;
  if (auto* f = std::get_if<TKwFiler*>(&value)) {
    if (!*f) throw std::logic_error("Assertion failed (KwAdo): KwAdo_KwDataSource.SetDataSet: NuDS is nil");
    component = (*f)->OwnerDataSet;
  }
  if (!component)
    throw std::logic_error("Assertion failed (KwAdo): KwAdo_KwDataSource.SetDataSet: NuDS is nil");
  // Moved to another component: the one before forgets this source.
  if (TKwDataSet* old = Component(); old && old != component && old->dataSource_ == this)
    old->dataSource_ = nullptr;
  // A component keeps one data source, which it tells when it goes away: a source attached
  // before lets go of it, rather than keep showing a data set that nobody tells it about.
  if (component->dataSource_ && component->dataSource_ != this)
    component->dataSource_->dataSet_ = {};
  component->dataSource_ = this;
  // The run mode decides what is shown, not the kind of reference passed in: given a component in
  // rmFiler, the source stores that component's filer.
  if (component->RunMode() == rmAdo)
    dataSet_ = component;
  else
    dataSet_ = &component->Filer();
}

void TKwDataSource::Notification(TKwDataSetRef component, TOperation operation) {
  if (std::holds_alternative<TKwFiler*>(component))
    kw::LogError("KwAdo_KwDataSource.Notification", "aComponet=TKwFiler");
  if (operation == opRemove && component == dataSet_) dataSet_ = {};
}
