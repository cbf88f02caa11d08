#pragma once
// Finds the workbook stream of a compound-document file in memory, read-only: the stream
// "Workbook" (BIFF8) or else "Book" (BIFF5) among the root storage's entries. Used by the reader
// while the storage layer's own stream opening is not part of this build. Every sector number,
// chain and size from the file is checked; a damaged document gets a clear error.
#include <string>

#include "BIFFRecs.h"

namespace kw::xls {

bool IsCompoundDocument(const std::string& bytes);
// The workbook stream's bytes; `version` := xvExcel97 for "Workbook", xvExcel50 for "Book".
// Throws EXlsError for a damaged document or one without either stream.
std::string OpenWorkbookStream(const std::string& bytes, TExcelVersion& version);

}  // namespace kw::xls
