#include "KwAdo.h"

#include <stdexcept>

#include "KwLogr.h"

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
  if (filer_) filer_->OwnerDataSet = nullptr;
}

void TKwDataSet::SetName(const std::string& name) {
  std::string old = name_;
  name_ = name;
  filer_->Name = name + "_Filer";
  kw::Log("KwAdo.SetName", "Self.Name=[" + old + "]->" + name + " fFiler.Name=" + filer_->Name);
}

void TKwDataSet::SetRunMode(TRunMode m) {
  auto text = [](TRunMode r) { return r == rmAdo ? "rmAdo" : "rmFiler"; };
  if (m != runMode_) {
    kw::Log("KwAdo.Set-Run-Mode", std::string(text(runMode_)) + "->" + text(m));
    runMode_ = m;
  }
}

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
    if (filer_->Active()) {
      auto& ixs = filer_->IndexList().items;
      for (size_t i = 0; i < ixs.size(); ++i)
        if (ixs[i].Unique) {
          SetIndex(int32_t(i + 1));
          break;
        }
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

TKwField* TKwDataSet::FieldByName(const std::string& name) {
  if (!filer_->Active()) return nullptr;
  return filer_->FieldByName(name);
}

std::string TKwDataSet::GetIndexItem(int n) const {
  if (n < 1)
    throw std::logic_error("Assertion failed (KwAdo): KwAdo.Get-Index-Item: aValue must be at least 1");
  if (filer_->Active() && n <= filer_->IndexList().Count())
    return filer_->IndexList().items[size_t(n - 1)].FieldList;
  return {};
}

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
