#pragma once
// Text across the widget boundary: UTF-8 std::string on our side, QString on Qt's.
#include <QString>
#include <string>

namespace kw {

// UTF-8 text as a QString (invalid sequences become U+FFFD).
inline QString Q(const std::string& s) { return QString::fromStdString(s); }
// A QString as UTF-8 text.
inline std::string S(const QString& s) { return s.toStdString(); }
// A QString with white space at both ends removed (Unicode white space, as QString::trimmed
// sees it: blanks, tabs, line ends, no-break spaces...), as UTF-8 text.
inline std::string TrimmedText(const QString& s) { return s.trimmed().toStdString(); }
// The same for UTF-8 text.
inline std::string TrimmedText(const std::string& s) { return TrimmedText(Q(s)); }

}  // namespace kw
