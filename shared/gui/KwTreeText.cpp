/*
 * Turns the tab-indented text of a tree into lines with depths, and such lines back into bytes.
 * ParseTreeText records the byte-order mark, the encoding, the line ends and whether the last line
 * was closed, and FormatTreeText uses these to rebuild the input. Depth comes from leading tabs
 * alone; the text after them is kept as it stands.
 */
#include "KwTreeText.h"

#include <QByteArray>
#include <QStringList>

#include <stdexcept>
#include <string_view>

namespace kw {

TTreeText ParseTreeText(const std::string& bytes) {
  TTreeText out;
  std::string_view body(bytes);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") {
    out.Bom = true;
    body.remove_prefix(3);
  }
  const QByteArray raw(body.data(), static_cast<qsizetype>(body.size()));
  QString text = QString::fromUtf8(raw);
  // Invalid UTF-8 decodes to replacement characters, which encode to other bytes, so comparing the
  // round trip exposes it.
  if (text.toUtf8() != raw) {  // not UTF-8: read it as Latin-1, byte for byte
    text = QString::fromLatin1(raw);
    out.Latin1 = true;
  }
  out.EndsWithNewline = text.isEmpty() || text.endsWith(QLatin1Char('\n'));
  const QStringList parts = text.split(QLatin1Char('\n'));
  // The split leaves an empty piece after a final line break: "a\nb\n" gives three pieces but two
  // lines. Empty input gives one piece and no line.
  const qsizetype count = out.EndsWithNewline ? parts.size() - 1 : parts.size();
  int prev = -1;
  for (qsizetype i = 0; i < count; ++i) {
    QString s = parts[i];
    const bool broken = i + 1 < parts.size();  // this line ended in a line break
    bool cr = false;
    if (broken && s.endsWith(QLatin1Char('\r'))) {
      s.chop(1);
      cr = true;
    }
    int depth = 0;
    while (depth < s.size() && s[depth] == QLatin1Char('\t')) ++depth;
    // With prev starting at -1, the first line must have depth 0; a step back up may skip several
    // levels.
    if (depth > prev + 1)
      throw std::runtime_error("KwTreeCustom.LoadFromText: line " + std::to_string(i + 1) +
                               " is indented more than one level below the line before it");
    out.Lines.push_back({depth, s.mid(depth), cr});
    prev = depth;
  }
  return out;
}

std::string FormatTreeText(const TTreeText& t) {
  QString out;
  for (size_t i = 0; i < t.Lines.size(); ++i) {
    const TTreeTextLine& l = t.Lines[i];
    out += QString(l.Depth, QLatin1Char('\t'));
    out += l.Text;
    if (i + 1 < t.Lines.size() || t.EndsWithNewline) out += l.Cr ? QStringLiteral("\r\n") : QStringLiteral("\n");
  }
  bool latin1 = t.Latin1;
  if (latin1)
    for (QChar ch : out)
      if (ch.unicode() > 0xFF) {
        latin1 = false;  // a character typed since loading: keep it, in UTF-8
        break;
      }
  const QByteArray bytes = latin1 ? out.toLatin1() : out.toUtf8();
  std::string result = t.Bom ? "\xEF\xBB\xBF" : "";
  result.append(bytes.constData(), static_cast<size_t>(bytes.size()));
  return result;
}

}  // namespace kw
