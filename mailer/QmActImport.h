#pragma once
// The contact-database import: the contacts of the configured contact database (ActDbName) with
// a valid e-mail address, as a new address workbook the caller owns. Rules it keeps:
// - the database object is kept by the system object for the run; a database already open under
//   the configured path is read as it is, never opened again;
// - no password is read from another program's settings or replayed: a database that asks for a
//   login gets the user's own, typed at the time, and nothing is stored;
// - a database that cannot be opened gives a message naming it and no workbook; an error during
//   the walk gives no workbook either, so nothing is merged half.
#include <memory>
#include <string>

#include "XLSBook.h"

// The name parts cut from a contact's full name (exact, case-sensitive searches).
std::string ActNamePrefix(const std::string& First, const std::string& Full);
std::string ActNameMiddle(const std::string& First, const std::string& Last, const std::string& Full);
std::string ActNameSuffix(const std::string& Last, const std::string& Full);

// The user name the contact manager remembers (HKCU "Software\Symantec\ACT!\Database",
// "Last User Name"); empty when there is none.
std::string GetActLastUserName();

// True when the configured database is open in the system object's database object (created
// on first use).
bool OpenActDb();
