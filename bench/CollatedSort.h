// The peer of a collated text sort: QCollator sort keys in the user's language, ignoring case
// (without a language, the C locale, a neutral one), and a stable sort of the rows by their keys,
// as a plain Qt program would sort a column. Returns the seconds it took.
#pragma once

#include <QCollator>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <numeric>
#include <vector>

#include "PeerPairs.h"

namespace kw::bench {

inline double CollatedSortSeconds(const std::vector<QString>& texts, std::vector<int>* order = nullptr) {
  std::vector<int> rows(texts.size());
  const double s = Seconds([&] {
    QLocale loc = QLocale::system();
    if (loc.language() == QLocale::C) loc = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator coll(loc);
    coll.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(texts.size());
    for (const QString& t : texts) keys.push_back(coll.sortKey(t));
    std::iota(rows.begin(), rows.end(), 0);
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) { return keys[a].compare(keys[b]) < 0; });
  });
  if (order) *order = std::move(rows);
  return s;
}

}  // namespace kw::bench
