#include "QmCamp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "QmUtil.h"

namespace {
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

TCampList* CampList = nullptr;

bool SameSubject(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) { return Lower(a) == Lower(b); });
}

TCampItem* TCampList::AddItem(const std::string& Subj, const std::string& Memo, const std::string& AddrList,
                              const std::string& LastRun) {
  items_.push_back(std::make_unique<TCampItem>(TCampItem{Subj, LastRun, Memo, AddrList}));
  current_ = items_.back().get();
  return current_;
}

void TCampList::Clear() {
  items_.clear();
  current_ = nullptr;
}

void TCampList::Delete(size_t Index) {
  if (Index >= items_.size()) return;
  if (items_[Index].get() == current_) current_ = nullptr;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(Index));
}

void TCampList::Remove(const TCampItem* Item) {
  int i = IndexOfItem(Item);
  if (i >= 0) Delete(static_cast<size_t>(i));
}

int TCampList::IndexOf(const std::string& Subj) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (SameSubject(items_[i]->Subj, Subj)) return static_cast<int>(i);
  return -1;
}

int TCampList::IndexOfItem(const TCampItem* Item) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == Item) return static_cast<int>(i);
  return -1;
}

void TCampList::Sort() {
  std::stable_sort(items_.begin(), items_.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a->Subj.begin(), a->Subj.end(), b->Subj.begin(), b->Subj.end(),
                                        [](char x, char y) { return Lower(x) < Lower(y); });
  });
}

void TCampList::SetCurrentItem(TCampItem* Item) {
  if (!Item) throw EQmAssertion("QmCamp.SetCurrentItem: Value is nil");
  current_ = Item;
}

bool TCampList::IsMemoBlank() const {
  if (!current_) throw EQmAssertion("QmCamp.IsMemoBlank: fCurrentItem is nil");
  return current_->Memo.empty();
}

namespace {
bool RefusedChar(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::string_view("/\\:*?<>|\"").find(static_cast<char>(c)) != std::string_view::npos;
}
bool EdgeChar(char c) { return c == ' ' || c == '.'; }
}  // namespace

bool IsValidSubject(const std::string& Subj) {
  if (Subj.empty() || EdgeChar(Subj.front()) || EdgeChar(Subj.back())) return false;
  return std::none_of(Subj.begin(), Subj.end(), [](char c) { return RefusedChar(static_cast<unsigned char>(c)); });
}

std::string SubjectFromName(const std::string& Name) {
  std::string s;
  for (char c : Name)
    if (!RefusedChar(static_cast<unsigned char>(c))) s += c;
  size_t b = 0, e = s.size();
  while (b < e && EdgeChar(s[b])) ++b;
  while (e > b && EdgeChar(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string CampFileTimeText(int64_t UnixSeconds) {
  const std::time_t t = std::time_t(UnixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d%c %02d/%02d/%02d", h, tm.tm_min, tm.tm_hour < 12 ? 'a' : 'p', tm.tm_mon + 1,
                tm.tm_mday, tm.tm_year % 100);
  return buf;
}
