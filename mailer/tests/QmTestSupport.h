#pragma once
// Helpers shared by the mailer's tests: address workbooks written by xlwt, club files written by
// the club engine, the progress report captured line by line, and a fresh mail list over an
// in-memory workbook.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "QmUtil.h"
#include "XLSBook.h"

namespace qmtest {

// Every row of sheet 0 of a workbook as its cell texts (row 0 = headers).
std::vector<std::vector<std::string>> SheetRows(kw::xls::TXLSBook& book);

// Writes rows (row 0 = headers) as an .xls file with python3-xlwt.
void WriteXlwt(const std::string& path, const std::vector<std::vector<std::string>>& rows);
// Reads sheet 0 of a file with python3-xlrd: every row as its cell texts.
std::vector<std::vector<std::string>> ReadXlrd(const std::string& path);

// One record of a club file: field name -> text.
using ClubRecord = std::map<std::string, std::string>;
// Member.DAT and Guest.DAT of a club folder, written record by record through the club engine's
// own data sets.
void WriteClubFolder(const std::string& dir, const std::vector<ClubRecord>& members,
                     const std::vector<ClubRecord>& guests);
// The people of the club folder the import tests read: three members (Ann and Bob with every kind
// of field, phones written two ways; Moss without a valid address) and two guests (Vic with every
// field, Other with few), each with a secret (password, card number) an import never copies.
const std::vector<ClubRecord>& ClubMembers();
const std::vector<ClubRecord>& ClubGuests();
struct ClubFileState {
  std::string bytes;
  std::filesystem::file_time_type time;
  bool operator==(const ClubFileState&) const = default;
};
// Bytes and modification time of every file of a club folder (the engine's station file left out).
std::map<std::string, ClubFileState> ClubFolderState(const std::string& dir);

// A dBASE contact table written by python3-dbf: five contacts, of which the second has no address
// and the fourth one that is no address; the others are ann@, bob@ and dee@members.test.
void WriteDbfContacts(const std::string& path);

// Captures the progress report while alive.
class CapturedReport {
 public:
  CapturedReport();
  ~CapturedReport();
  std::vector<std::string> lines;
  bool shown = false;
  bool Has(const std::string& line) const;
};

// A mail list with the 47 headers in `book`, an empty dictionary and an empty send list.
void FreshMailList(kw::xls::TXLSBook& book);
void DropMailList();

// The permission bits of a file or folder as three octal digits ("600"), "missing" when absent.
std::string Mode(const std::string& path);

}  // namespace qmtest
