/*
 * Keeps the campaigns in memory and ties each mail subject to a folder name on disk. The list owns
 * its items through pointers, so an item keeps its address while others are added, sorted or
 * removed, and the current item is a plain pointer to one of them. CampFolderFromSubject and
 * CampSubjectFromFolder undo each other as long as nothing was cut, and CampSubjectError uses that
 * round trip to refuse a subject too long for its name. MoveCampFolder works on the disk alone and
 * leaves the list to its caller.
 */
#include "QmCampList.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <filesystem>

#include "KwLogr.h"
#include "KwUtil.h"

#include "QmUtil.h"

namespace {
using kw::LowerChar;
}  // namespace

TCampList* CampList = nullptr;

bool SameSubject(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) { return LowerChar(a) == LowerChar(b); });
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
  // The current pointer is compared and dropped before the erase frees the item; otherwise it
  // would dangle.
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
                                        [](char x, char y) { return LowerChar(x) < LowerChar(y); });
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

// Characters a folder name never holds as themselves.
bool AlwaysEncoded(unsigned char c) {
  return c < 0x20 || c == 0x7F || std::string_view("/\\:*?<>|\"").find(char(c)) != std::string_view::npos;
}
bool EncodedAtEnd(unsigned char c) { return c == ' ' || c == '.'; }
// The characters an encoded pair may stand for.
bool Decodable(unsigned char c) { return AlwaysEncoded(c) || EncodedAtEnd(c) || c == '%'; }

int UpperHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character of the encoded pair at s[i] ("%" and two upper-case hex digits), or -1.
int PairAt(const std::string& s, size_t i) {
  // A pair needs two more characters after the "%", so a "%" in one of the last two positions
  // never starts one.
  if (i + 2 >= s.size() || s[i] != '%') return -1;
  const int hi = UpperHex(s[i + 1]), lo = UpperHex(s[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  const int c = hi * 16 + lo;
  // "%41" stays as it is: it would give "A", which is never written as a pair.
  return Decodable(static_cast<unsigned char>(c)) ? c : -1;
}

std::string Encoded(unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  return buf;
}

// The length of the UTF-8 character that starts with byte c (1 for anything else).
size_t CharLength(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string CampFolderFromSubject(const std::string& subject) {
  // The name in units, one per character of the subject, so that a cut never splits one.
  std::vector<std::string> units;
  for (size_t i = 0; i < subject.size();) {
    const auto c = static_cast<unsigned char>(subject[i]);
    // Example: a/b%2F becomes a%2Fb%252F. The subject's own "%" is encoded there because "%2F"
    // would read back as "/"; in "50% off" it stays, since no pair follows.
    if (AlwaysEncoded(c) || (i == 0 && c == '.') || (c == '%' && PairAt(subject, i) >= 0)) {
      units.push_back(Encoded(c));
      ++i;
      continue;
    }
    const size_t n = std::min(CharLength(c), subject.size() - i);
    units.push_back(subject.substr(i, n));
    i += n;
  }
  std::string name;
  size_t keep = 0;
  // Stops at the first unit that does not fit: after 239 one-byte letters a two-byte character
  // would make 241, so the name ends at 239.
  for (; keep < units.size() && name.size() + units[keep].size() <= kCampFolderMax; ++keep) name += units[keep];
  // The last character must not be a blank or a dot.
  while (keep > 0 && units[keep - 1].size() == 1 && EncodedAtEnd(static_cast<unsigned char>(units[keep - 1][0]))) {
    // Example: 237 letters and three dots fill 240 bytes. The last dot as a pair would need 242
    // and the one before it 241, so both are dropped; the first fits exactly and the name ends in
    // "%2E".
    name.pop_back();
    const std::string last = Encoded(static_cast<unsigned char>(units[keep - 1][0]));
    if (name.size() + last.size() <= kCampFolderMax) return name + last;
    --keep;  // no room for the pair: the character goes with the cut
  }
  return name;
}

std::string CampSubjectFromFolder(const std::string& folderName) {
  std::string s;
  for (size_t i = 0; i < folderName.size(); ++i) {
    const int c = PairAt(folderName, i);
    if (c >= 0) {
      s += char(c);
      i += 2;
    } else {
      s += folderName[i];
    }
  }
  return s;
}

std::string CampSubjectError(const std::string& Subj) {
  if (Subj.find_first_not_of(" \t") == std::string::npos) return "Subject cannot be blank";
  // The length 3 keeps the NUL in the set; without it the set would end before the NUL.
  if (Subj.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return "A Subject cannot hold a line break";
  if (IsPrevFolder(Subj))
    return "'" + Subj + "' cannot be a campaign Subject: a name ending in \"_PREV\" is kept for the previous copy of a campaign";
  if (CampSubjectFromFolder(CampFolderFromSubject(Subj)) != Subj) return "'" + Subj + "' is too long for a campaign Subject";
  return {};
}

bool IsValidSubject(const std::string& Subj) { return CampSubjectError(Subj).empty(); }

std::string CampPrevFolder(const std::string& Folder) { return Folder + "_PREV"; }

bool MoveCampFolder(const std::string& From, const std::string& To) {
  // The campaign goes first: when this fails, its previous copy has not been touched.
  if (!kw::MoveFileTo(From, To)) return false;
  const std::string fromPrev = CampPrevFolder(From), toPrev = CampPrevFolder(To);
  struct stat st{};
  // lstat does not follow links, so a symbolic link of that name is not taken for a previous copy.
  // Without a previous copy the move is already complete.
  if (lstat(fromPrev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  // A previous copy of the new name without its campaign (left from before) gives way to this
  // campaign's own.
  if (lstat(toPrev.c_str(), &st) == 0) kw::DelDir(toPrev, std::filesystem::path(To).parent_path().string());
  // The campaign itself has moved by now, so a failure here is logged and the result stays true.
  if (!kw::MoveFileTo(fromPrev, toPrev))
    kw::Log("QmCamp.Move-Camp-Folder", "Cannot rename folder=" + fromPrev + " " + kw::LastErrorText());
  return true;
}

std::string CampFolderIn(const std::string& Root, const std::string& Subj) {
  // An empty subject would otherwise give Root and a slash, the campaigns folder itself, and a
  // caller could rename or delete it whole.
  if (Root.empty() || Subj.empty()) return {};
  return Root + "/" + CampFolderFromSubject(Subj);
}

std::string SubjectFromName(const std::string& Name) {
  std::string s;
  for (char c : Name)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) s += c;
  // Blanks and dots inside stay: " .My list.v2. " gives "My list.v2".
  size_t b = 0, e = s.size();
  while (b < e && EncodedAtEnd(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && EncodedAtEnd(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
