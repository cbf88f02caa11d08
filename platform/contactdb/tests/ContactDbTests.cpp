// The contact database over .DBF tables written by python3-dbf.
#include <gtest/gtest.h>

#include <vector>

#include "KwContactDb.h"
#include "KwTestEnv.h"

using namespace kw::contactdb;

namespace {

// Five contacts (two without a valid address) and one deleted record, in the table's own code
// page; a sixth column "F120" is read by its number.
const char* kWriteTable = R"PY(
import sys, dbf
t = dbf.Table(sys.argv[1], 'EMAIL C(60); FIRSTNAME C(20); LASTNAME C(25); CONTACT C(60); SPOUSE C(20); COMPANY C(30); '
              'TITLE C(20); PHONE C(20); HOMEPHONE C(20); FAX C(20); HOMECITY C(20); HOMESTATE C(2); HOMEZIP C(10); '
              'CITY C(20); STATE C(2); ZIP C(10); F120 N(4,0)', codepage=sys.argv[2], dbf_type='db3')
t.open(dbf.READ_WRITE)
rows = [
  ('ann@members.test', 'Zo\u00eb', 'Example', 'Dr. Zo\u00eb Q. Example, Jr.', 'Sam', 'Golf Club', 'Captain', '217-555-0102',
   '(217) 555-0101', '217 555 0103', 'Springfield', 'IL', '62701', 'Shelbyville', 'IL', '62565', 7),
  ('', 'No', 'Address', 'No Address', '', '', '', '', '', '', '', '', '', '', '', '', 0),
  ('bob@members.test', 'Bob', 'Builder', 'Bob Builder', '', '', '', '', '', '', '', '', '', '', '', '', 0),
  ('gone@members.test', 'Gone', 'Away', 'Gone Away', '', '', '', '', '', '', '', '', '', '', '', '', 0),
  ('not an address', 'Cy', 'Typo', 'Cy Typo', '', '', '', '', '', '', '', '', '', '', '', '', 0),
  ('dee@members.test', 'Dee', 'Treasurer', 'Dee Treasurer', '', '', '', '', '', '', '', '', '', '', '', '', 0),
]
for r in rows:
    t.append(r)
dbf.delete(t[3])
t.close()
)PY";

}  // namespace

TEST(ContactDb, TableWrittenByPythonReadsThroughTheContactCalls) {
  // The e with diaeresis is 0xEB in cp1252 and 0x89 in cp437, yet both runs expect the same UTF-8
  // bytes C3 AB. That holds only if the code page named in the header picks the conversion.
  for (const char* codepage : {"cp1252", "cp437"}) {
    SCOPED_TRACE(codepage);
    std::string dir = kw::test::MakeTempDir("dbf");
    std::string path = dir + "/Contacts.DBF";
    auto r = kw::test::Run({kw::test::Python(), "-c", kWriteTable, path, codepage});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    auto db = CreateContactDatabase();
    EXPECT_FALSE(db->IsOpen());
    // Asking for a list with no table sets kDbNotOpen, so the Error check after Open also shows
    // that a successful Open clears an earlier error.
    EXPECT_EQ(db->CONTACT(), nullptr);
    db->Open(path);
    ASSERT_FALSE(db->Error()) << db->LastErrorText();
    EXPECT_TRUE(db->IsOpen());
    EXPECT_EQ(db->GetDatabasePath(), path);
    EXPECT_FALSE(db->IsMultiUser() && db->IsOpening());
    auto list = db->CONTACT();
    ASSERT_TRUE(list && list->IsOpen());
    std::vector<std::string> emails;
    for (list->MoveFirst(); !list->IsEof(); list->MoveNext()) {
      emails.push_back(list->Data(200));
      // The first row is the one with every column filled, so it is compared field by field.
      if (emails.size() == 1) {
        // Numbers 120 and 999 are not in the column map and become "F120" and "F999". The table
        // has the first, whose numeric value is trimmed to "7"; it lacks the second, which gives
        // empty text.
        const std::pair<int, const char*> fields[] = {
            {78, "Zo\xc3\xab"},        {79, "Example"},      {26, "Dr. Zo\xc3\xab Q. Example, Jr."},
            {89, "Sam"},               {25, "Golf Club"},    {46, "Captain"},
            {35, "217-555-0102"},      {37, "(217) 555-0101"}, {36, "217 555 0103"},
            {67, "Springfield"},       {68, "IL"},           {69, "62701"},
            {30, "Shelbyville"},       {31, "IL"},           {32, "62565"},
            {120, "7"},                {999, ""},
        };
        for (auto& [n, v] : fields) EXPECT_EQ(list->Data(n), v) << "field " << n;
      }
    }
    // Six rows were written and the one at index 3 deleted, so five remain in file order. The list
    // does not judge addresses: the empty and the malformed one are both returned.
    EXPECT_EQ(emails, (std::vector<std::string>{"ann@members.test", "", "bob@members.test", "not an address",
                                                "dee@members.test"}));
    EXPECT_EQ(list->Data(200), "");  // after the last contact
  }
}

// Damages a good table in several ways and checks which results are refused and which still open
// with the records that are whole.
TEST(ContactDb, BrokenTablesGiveAnErrorAndLeaveTheOpenOneAlone) {
  std::string dir = kw::test::MakeTempDir("bad");
  std::string good = dir + "/good.dbf";
  ASSERT_EQ(kw::test::Run({kw::test::Python(), "-c", kWriteTable, good, "cp1252"}).exitCode, 0);
  std::string bytes = kw::test::ReadFile(good);

  // The fields take 363 bytes, 364 with the deletion mark; raising byte 10, the low byte of the
  // record length, makes it 365 and the table is refused. Cutting 50 bytes spoils just the last
  // record: five whole ones, one of them deleted, leave 4 contacts. A claimed count of 100 is
  // capped at the 6 records present, which gives 5.
  struct Case {
    const char* what;
    std::string content;
    int error;
    size_t contacts;  // when it opens
  } cases[] = {
      {"missing file", "", kDbCannotOpen, 0},
      {"empty file", "", kDbNotATable, 0},
      {"text file", std::string(200, 'x'), kDbNotATable, 0},
      {"header only", bytes.substr(0, 40), kDbNotATable, 0},
      {"record length that the fields do not fill", [&] { auto b = bytes; b[10] = static_cast<char>(b[10] + 1); return b; }(),
       kDbNotATable, 0},
      {"last record cut off", bytes.substr(0, bytes.size() - 50), kDbNoError, 4},
      {"record count beyond the file", [&] { auto b = bytes; b[4] = 100; return b; }(), kDbNoError, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/case.dbf";
    std::remove(path.c_str());
    // The missing and the empty file have the same content, so the name of the case decides
    // whether a file is written at all.
    if (std::string(c.what) != "missing file") kw::test::WriteFile(path, c.content);
    ContactDatabase db;
    db.Open(path);
    EXPECT_EQ(db.LastError(), c.error) << db.LastErrorText();
    EXPECT_EQ(db.Error(), c.error != kDbNoError);
    // Without a table CONTACT returns null, so a refused case must stop before the walk below.
    if (c.error != kDbNoError) {
      EXPECT_FALSE(db.IsOpen());
      EXPECT_FALSE(db.LastErrorText().empty());
      continue;
    }
    size_t n = 0;
    auto list = db.CONTACT();
    for (list->MoveFirst(); !list->IsEof(); list->MoveNext()) ++n;
    EXPECT_EQ(n, c.contacts);
  }
  // A failed open after a good one: the database reports the error and has no table open.
  ContactDatabase db;
  db.Open(good);
  ASSERT_TRUE(db.IsOpen());
  // Open closes the current table before it tries the new one, so a failure does not fall back to
  // the good table.
  db.Open(dir + "/nowhere.dbf");
  EXPECT_TRUE(db.Error());
  EXPECT_FALSE(db.IsOpen());
  // What stays untouched is the good file on disk, not the table that was open.
  EXPECT_EQ(kw::test::ReadFile(good), bytes);
}
