#pragma once
// The text form of a tree (one node per line, its depth given by leading tabs), free of widgets:
// the tree control loads and saves it, and a model can read it without one.
#include <QString>

#include <string>
#include <vector>

namespace kw {

// The text form of a tree, parsed: each line's depth (leading tabs), text and whether it ended in
// CR LF, with what it takes to write the same bytes back.
struct TTreeTextLine {
  int Depth = 0;
  QString Text;
  bool Cr = false;
};
struct TTreeText {
  std::vector<TTreeTextLine> Lines;
  bool Bom = false;              // began with the UTF-8 byte-order mark
  bool Latin1 = false;           // was not UTF-8: read byte for byte as Latin-1
  bool EndsWithNewline = true;   // the last line ended in a line break
};
// Throws std::runtime_error for a line indented more than one level below the line before it.
TTreeText ParseTreeText(const std::string& bytes);
std::string FormatTreeText(const TTreeText& text);

}  // namespace kw
