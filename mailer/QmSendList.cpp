/*
 * Reorders the in-memory send list by one workbook column, hands out fresh placeholder addresses
 * and adds the workbook addresses the list lacks. All of it works on the shared globals MailList
 * and Dict: an entry of the list carries the number of its workbook row, and cell texts are read
 * through that number. Sorting therefore moves entries of the list and leaves the workbook's rows
 * where they are. Sorting and adding throw EQmAssertion when either global is missing, while the
 * placeholder generator then starts from 0.
 */
#include "QmSendList.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "KwCellText.h"
#include "KwUtil.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace {

using kw::Trim;

// The collation of the user's language; without one (the C locale) a neutral language order, so
// accented letters still sort beside their plain letters.
QCollator UserCollator() {
  QLocale loc = QLocale::system();
  if (loc.language() == QLocale::C) loc = QLocale(QLocale::English, QLocale::UnitedStates);
  QCollator coll(loc);
  coll.setCaseSensitivity(Qt::CaseInsensitive);
  return coll;
}

}  // namespace

void SortMailList(int column, bool descending) {
  if (!MailList || !Dict) throw EQmAssertion("QmMain.SortMailList: MailList is nil");
  const int n = MailList->Count();
  // Entry 0 takes no part in the sort, so two entries mean a single row and nothing to reorder.
  if (n < 3) return;
  kw::xls::TSheet& sheet = Dict->GetXlsSheet();
  // One key per workbook row of the list, made once.
  int32_t maxRow = 0;
  for (int i = 1; i < n; ++i) maxRow = std::max(maxRow, MailList->Objects(i));
  // Indexed by workbook row, not by list position, because the comparators below are handed an
  // entry's row; rows outside the list leave unused slots.
  std::vector<QString> texts(size_t(maxRow) + 1);
  for (int i = 1; i < n; ++i) {
    const int32_t row = MailList->Objects(i);
    texts[size_t(row)] = QString::fromStdString(sheet.GetAsString(column, row));
  }
  std::vector<double> numbers(texts.size(), 0);
  bool numeric = false;
  for (int i = 1; i < n; ++i) {
    const int32_t row = MailList->Objects(i);
    const QString& t = texts[size_t(row)];
    if (t.trimmed().isEmpty()) {
      numbers[size_t(row)] = -HUGE_VAL;  // blanks first, as in a text sort
      continue;
    }
    if (!kw::ParseGridNumber(t, numbers[size_t(row)])) {
      // One filled cell that is no number sends the whole column to the text sort: 10, 9 and "n/a"
      // are compared as text.
      numeric = false;
      break;
    }
    numeric = true;
  }
  if (numeric) {
    MailList->Sort([&](const std::string&, int32_t a, const std::string&, int32_t b) {
      return descending ? numbers[size_t(b)] < numbers[size_t(a)] : numbers[size_t(a)] < numbers[size_t(b)];
    });
    return;
  }
  // Collation keys (compared as bytes), made once per row; the keys are sorted once and each
  // row gets its rank, so the list itself is reordered by plain integers.
  QCollator coll = UserCollator();
  struct Keyed {
    QCollatorSortKey key;
    int32_t row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(size_t(n));
  for (int i = 1; i < n; ++i) {
    const int32_t row = MailList->Objects(i);
    keyed.push_back({coll.sortKey(texts[size_t(row)]), row});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key.compare(b.key) < 0; });
  std::vector<int32_t> rank(texts.size(), 0);
  int32_t r = 0;
  for (size_t i = 0; i < keyed.size(); ++i) {
    // Equal keys share a rank, so keys a, a, b get 0, 0, 1 and ties stay ties in either direction.
    if (i > 0 && keyed[i].key.compare(keyed[i - 1].key) != 0) ++r;
    rank[size_t(keyed[i].row)] = r;
  }
  MailList->Sort([&](const std::string&, int32_t a, const std::string&, int32_t b) {
    return descending ? rank[size_t(b)] < rank[size_t(a)] : rank[size_t(a)] < rank[size_t(b)];
  });
}

int64_t PlaceholderNumber(std::string_view address) {
  if (address.size() <= PlaceholderPrefix.size() || address.substr(0, PlaceholderPrefix.size()) != PlaceholderPrefix)
    return -1;
  const std::string_view digits = address.substr(PlaceholderPrefix.size());
  int64_t v = -1;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v < 0) return -1;
  return v;
}

TPlaceholderGen::TPlaceholderGen() {
  if (!Dict || !Dict->GetXls()) return;
  kw::xls::TSheet& sheet = Dict->GetXlsSheet();
  sheet.CalcDimensions();
  for (int r = 1; r <= int(sheet.LastRow); ++r) Consider(sheet.GetAsString(vcEmail, r));
}

void TPlaceholderGen::Consider(std::string_view address) {
  last_ = std::max(last_, PlaceholderNumber(Trim(address)));
}

std::string TPlaceholderGen::Next() {
  ++last_;
  return std::string(PlaceholderPrefix) + std::to_string(last_);
}

int AddAllNames() {
  if (!MailList || !Dict) throw EQmAssertion("QmMain.AddAllNames: MailList is nil");
  kw::xls::TSheet& sheet = Dict->GetXlsSheet();
  sheet.CalcDimensions();
  int added = 0;
  for (int r = 1; r <= int(sheet.LastRow); ++r) {
    const std::string address = Trim(sheet.GetAsString(vcEmail, r));
    if (address.empty()) continue;
    const int32_t row = Dict->RowOf(address);
    // For a result of -7 only row 7 passes, so another row holding the same address is skipped.
    if (row >= 0 || -row != r) continue;  // listed already, or not this row's key
    Dict->SetRow(address, r);
    MailList->AddToList(address, r);
    ++added;
  }
  return added;
}
