#pragma once
// The club member and guest import: the people of the club folder's Member.DAT or Guest.DAT that
// have a valid e-mail address, handed over as a new address workbook (row 0 the variable names,
// one person a row, columns in the import's fixed order). Rules it keeps:
// - the club files are only read: the data sets open read-only, never created or repaired, and
//   are closed again on every way out;
// - field names are matched without case ("Email1" finds EMail1);
// - only the fields of the column list are read; a field the layout marks secret (passwords,
//   card numbers) is never copied into the workbook or the log;
// - a failure while reading gives no workbook at all, so nothing is merged half.
#include <memory>
#include <string>

#include "XLSBook.h"

class TfQmData;
class TKwDataSet;

// "Male" for a text whose upper-cased first character is "M", "Female" for "F", else the text
// upper-cased (empty stays empty).
std::string KwsGender(const std::string& text);
// A cell value as the imports write it: trimmed; a single one of " & ' , . / [ \ ] becomes empty.
std::string ImportCellText(const std::string& text);
// A guest number without a leading "*".
std::string KwsGuestId(const std::string& number);

// Writes the people of the data set (open, positioned on its first record) into a new workbook;
// contactType 6 members, 7 guests. Null when no record has a valid address.
std::unique_ptr<kw::xls::TXLSBook> ReadKwsRecords(TfQmData& data, TKwDataSet& ds, int contactType);
