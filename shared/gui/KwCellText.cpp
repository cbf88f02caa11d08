/*
 * Turns the text of grid cells into numbers or into text fit for editing. ParseGridNumber checks
 * the whole text while it copies the parts that count into a small buffer, which std::from_chars
 * then converts independently of the locale. MoneyEditText works on text alone and shares no state
 * with it.
 */
#include "KwCellText.h"

#include <charconv>

namespace kw {

bool ParseGridNumber(const QString& s, double& value) {
  qsizetype i = 0, n = s.size();
  while (i < n && s[i].isSpace()) ++i;
  while (n > i && s[n - 1].isSpace()) --n;
  if (i == n) return false;
  char buf[64];
  int len = 0;
  auto put = [&](char c) {
    if (len >= 63) return false;
    buf[len++] = c;
    return true;
  };
  auto digit = [&](qsizetype k) { return k < n && s[k] >= QLatin1Char('0') && s[k] <= QLatin1Char('9'); };
  if (s[i] == QLatin1Char('-')) put('-');
  // std::from_chars accepts no leading plus, so it is skipped and not copied; "-$1,234.5" reaches
  // it as "-1234.5".
  if (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-')) ++i;
  if (i < n && s[i] == QLatin1Char('$')) ++i;
  int digits = 0, lead = 0, group = 0;
  bool grouped = false;
  for (; i < n; ++i) {
    if (digit(i)) {
      if (!put(char(s[i].unicode()))) return false;
      ++digits;
      grouped ? ++group : ++lead;
    } else if (s[i] == QLatin1Char(',')) {
      // One to three digits may stand before the first comma and exactly three between commas:
      // "1,234" passes, "1234,567" does not.
      if (grouped ? group != 3 : (lead < 1 || lead > 3)) return false;
      grouped = true;
      group = 0;
    } else {
      break;
    }
  }
  if (grouped && group != 3) return false;
  if (i < n && s[i] == QLatin1Char('.')) {
    put('.');
    for (++i; digit(i); ++i) {
      if (!put(char(s[i].unicode()))) return false;
      ++digits;
    }
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == QLatin1Char('e') || s[i] == QLatin1Char('E'))) {
    put('e');
    ++i;
    if (i < n && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) put(char(s[i++].unicode()));
    int ed = 0;
    for (; digit(i); ++i, ++ed)
      if (!put(char(s[i].unicode()))) return false;
    if (ed == 0) return false;
  }
  if (i != n) return false;
  const auto r = std::from_chars(buf, buf + len, value);
  return r.ec == std::errc() && r.ptr == buf + len;
}

// "$1,250.00" becomes "1250.00"; text with any other character after the dollar sign, such as
// "$12a", comes back merely trimmed.
QString MoneyEditText(const QString& cellText) {
  const QString t = cellText.trimmed();
  if (t.size() > 1 && t.front() == QLatin1Char('$')) {
    QString cleaned;
    for (qsizetype i = 1; i < t.size(); ++i) {
      const QChar ch = t[i];
      if ((ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) || ch == QLatin1Char('.'))
        cleaned += ch;
      else if (ch != QLatin1Char(','))
        return t;
    }
    return cleaned;
  }
  return t;
}

}  // namespace kw
