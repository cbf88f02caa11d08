/*
 * Presents a dBASE table as a contact database: Open loads the table, CONTACT hands out a list
 * over it, and the list walks the records and reads fields by number. Database and lists share one
 * read-only table, so a list stays readable after Close. Open turns an EDbfError into the error
 * state instead of letting it through. Start a walk with MoveFirst, because a new list has not yet
 * skipped deleted records at the front.
 */
#include "KwContactDb.h"

#include <map>

namespace kw::contactdb {

std::string ColumnOfField(int n) {
  static const std::map<int, std::string> columns{
      {200, "EMAIL"},    {78, "FIRSTNAME"}, {79, "LASTNAME"}, {26, "CONTACT"},  {89, "SPOUSE"},    {25, "COMPANY"},
      {46, "TITLE"},     {35, "PHONE"},     {37, "HOMEPHONE"}, {36, "FAX"},     {67, "HOMECITY"},  {68, "HOMESTATE"},
      {69, "HOMEZIP"},   {30, "CITY"},      {31, "STATE"},    {32, "ZIP"}};
  auto it = columns.find(n);
  if (it != columns.end()) return it->second;
  return n > 0 ? "F" + std::to_string(n) : std::string();
}

void ContactList::SkipDeleted() {
  while (table_ && pos_ < table_->RecordCount() && table_->Deleted(pos_)) ++pos_;
}

void ContactList::MoveFirst() {
  pos_ = 0;
  SkipDeleted();
}

void ContactList::MoveNext() {
  // Stopping at RecordCount keeps further calls at the end harmless: pos_ stays there and IsEof
  // stays true.
  if (table_ && pos_ < table_->RecordCount()) ++pos_;
  SkipDeleted();
}

bool ContactList::IsEof() const { return !table_ || pos_ >= table_->RecordCount(); }

std::string ContactList::Data(int fieldNumber) const {
  if (IsEof()) return {};
  int field = table_->FieldIndex(ColumnOfField(fieldNumber));
  return field < 0 ? std::string() : table_->Value(pos_, static_cast<size_t>(field));
}

void ContactDatabase::Open(const std::string& path) {
  Close();
  try {
    table_ = std::make_shared<const DbfTable>(DbfTable::Load(path));
    path_ = path;
    lastError_ = kDbNoError;
    lastErrorText_.clear();
  } catch (const EDbfError& e) {
    // The kind of failure is told by how the message begins, so this prefix must stay in step with
    // the text that DbfTable::Load throws.
    lastError_ = std::string(e.what()).rfind("Cannot open", 0) == 0 ? kDbCannotOpen : kDbNotATable;
    lastErrorText_ = e.what();
  }
}

void ContactDatabase::Close() {
  table_.reset();
  path_.clear();
}

void ContactDatabase::ValidateUser(const std::string&, const std::string&) {
  lastError_ = IsOpen() ? kDbNoError : kDbNotOpen;
}

std::shared_ptr<ContactList> ContactDatabase::CONTACT() {
  if (!table_) {
    lastError_ = kDbNotOpen;
    return nullptr;
  }
  return std::make_shared<ContactList>(table_);
}

std::shared_ptr<ContactDatabase> CreateContactDatabase() { return std::make_shared<ContactDatabase>(); }

}  // namespace kw::contactdb
