#pragma once
// Reading a workbook file with the independent readers the tests compare against: xlrd (Python),
// LibreOffice headless and gnumeric's ssconvert. Each gives the cells of every sheet as text.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kw::xls::test {

using Grid = std::vector<std::vector<std::string>>;  // rows of cell texts

struct PeerSheet {
  std::string name;
  Grid cells;
  int frozenRows = 0;  // xlrd only
  int frozenCols = 0;
};

struct PeerBook {
  bool ok = false;
  std::string error;  // the peer's complaint when it could not read the file
  std::string warnings;  // what the peer printed on stderr while reading
  int biffVersion = 0;   // xlrd only (80, 50, 40 ...)
  int codepage = 0;      // xlrd only
  std::vector<PeerSheet> sheets;
};

// Numbers come back as their shortest text (7, 2.5); texts as they are.
PeerBook ReadWithXlrd(const std::string& path);
// The first sheet (LibreOffice converts one sheet per run unless asked for all; we ask for all).
PeerBook ReadWithLibreOffice(const std::string& path);
PeerBook ReadWithSsconvert(const std::string& path);

bool HaveLibreOffice();
bool HaveSsconvert();

// One record of a record sequence: its identifier and its data.
struct Record {
  uint16_t id;
  std::vector<uint8_t> data;
};
// The records of a record sequence, in order; a record cut short ends it.
std::vector<Record> SplitRecords(const std::vector<uint8_t>& bytes);

// The record ids of a record sequence, in order (for compound documents: of the workbook stream).
std::vector<uint16_t> RecordIds(const std::string& stream);

// Parses CSV text (double quotes, doubled quotes inside).
Grid ParseCsv(const std::string& text);
// The cells of `g` with trailing empty cells and rows trimmed, so readers compare alike.
Grid Trim(Grid g);

}  // namespace kw::xls::test
