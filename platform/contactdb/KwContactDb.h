#pragma once
// The contact database: a dBASE table of contacts (.DBF) behind the calls that the address
// import makes on a contact-manager's database object and its contact list.
//
// Contact fields are read by number. Field numbers and the columns of the table they read:
//
//   number  column      meaning
//   200     EMAIL       e-mail address
//    78     FIRSTNAME   first name
//    79     LASTNAME    last name
//    26     CONTACT     full name (title, first, middle, last, suffix as written)
//    89     SPOUSE      spouse
//    25     COMPANY     organisation
//    46     TITLE       job title
//    35     PHONE       work phone
//    37     HOMEPHONE   home phone
//    36     FAX         work fax
//    67     HOMECITY    home city
//    68     HOMESTATE   home state
//    69     HOMEZIP     home ZIP code
//    30     CITY        work city
//    31     STATE       work state
//    32     ZIP         work ZIP code
//
// Any other number N reads a column named "F" followed by N (F120), when the table has one. A
// number whose column the table lacks gives empty text. Deleted records are not contacts.
#include <memory>
#include <string>

#include "KwDbf.h"

namespace kw::contactdb {

// The column read for a field number ("" for none).
std::string ColumnOfField(int fieldNumber);

class ContactList {
 public:
  explicit ContactList(std::shared_ptr<const DbfTable> table) : table_(std::move(table)) {}
  bool IsOpen() const { return table_ != nullptr; }
  void MoveFirst();
  void MoveNext();
  bool IsEof() const;
  // The field of the current contact as text; empty after the last contact.
  std::string Data(int fieldNumber) const;

 private:
  void SkipDeleted();
  std::shared_ptr<const DbfTable> table_;
  size_t pos_ = 0;
};

// Error numbers of LastError.
constexpr int kDbNoError = 0, kDbCannotOpen = 1, kDbNotATable = 2, kDbNotOpen = 3;

class ContactDatabase {
 public:
  bool IsOpen() const { return table_ != nullptr; }
  std::string GetDatabasePath() const { return path_; }
  // Opens the table at path; success or failure is read from Error and LastError.
  void Open(const std::string& path);
  void Close();
  bool Error() const { return lastError_ != kDbNoError; }
  int LastError() const { return lastError_; }
  std::string LastErrorText() const { return lastErrorText_; }
  std::string Version() const { return "dBASE III/IV table (.DBF)"; }
  // A table file has no users: it is never multi-user and never waits for a login.
  bool IsMultiUser() const { return false; }
  bool IsOpening() const { return false; }
  void ValidateUser(const std::string& user, const std::string& password);
  // The contact list of the open table, or nothing when no table is open.
  std::shared_ptr<ContactList> CONTACT();

 private:
  std::shared_ptr<const DbfTable> table_;
  std::string path_;
  int lastError_ = kDbNoError;
  std::string lastErrorText_;
};

// A new database object (the program keeps one for its whole run).
std::shared_ptr<ContactDatabase> CreateContactDatabase();

}  // namespace kw::contactdb
