// The member and guest data sets over files written by our engine: every field read back, files
// with longer records, an import that changes nothing on disk, and waiting out other stations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <thread>

#include "IsamTestSupport.h"
#include "KwClubFiles.h"
#include "KwTestEnv.h"

namespace {
// Source data of one record: field name -> text (numbers as decimal text).
using Row = std::map<std::string, std::string>;

Row MemberRow(int i) {
  return {{"LastName", i % 7 == 0 ? "o" : "Name" + std::to_string(i % 97)},
          {"FirstName", "First" + std::to_string(i)},
          {"IDNumber", "M" + std::to_string(100000 + i)},
          {"EMail1", "member" + std::to_string(i) + "@club.test"},
          {"Address1", std::to_string(i) + " Fairway Road"},
          {"City", "Greenfield"},
          {"ZipCode", std::to_string(10000 + i)},
          {"Handicap", std::to_string(i % 36)},
          {"MemberClass", std::to_string(i % 9)},
          {"Version", std::to_string(i % 200)},
          {"PicID", std::to_string(-i)},
          {"ShowFBDetail", i % 2 ? "True" : "False"},
          {"Differential", std::to_string(i % 50) + ".5"},
          {"CrBookBalance", std::to_string(i) + ".25"},
          {"ParentID", "P" + std::to_string(i % 10)},
          {"GhinNumber", std::to_string(2000000 + i)},
          {"Password", "secret" + std::to_string(i)}};
}

Row GuestRow(int i) {
  return {{"GuestIDKey", "G" + std::to_string(5000 + i)},
          {"LastName", "Guest" + std::to_string(i % 13)},
          {"FirstName", "Visitor" + std::to_string(i)},
          {"Middle", i % 3 ? std::string(1, char('A' + i % 26)) : ""},
          {"EMail1", "guest" + std::to_string(i) + "@visit.test"},
          {"AltNum", std::to_string(i)},
          {"Gender", i % 2 ? "F" : "M"},
          {"Encrypted", "False"},
          {"CCNumber", "4111111111111111"}};
}

void Fill(TKwDataSet& ds, int count, Row (*make)(int)) {
  ds.SetReadOnly(false);
  ds.Open();
  for (int i = 0; i < count; ++i) {
    ds.Filer().Append();
    for (auto& [name, value] : make(i)) ds.FieldByName(name)->SetAsString(value);
    ds.Post();
  }
  ds.Close();
}

void WriteFixture(const std::string& dir, int members, int guests, int32_t extra = 0) {
  TKwDataSet m("Writer");
  SetMemberLayout(m, dir);
  if (extra) m.BtFields()->Add("Tail", btString, MemberRecordSize, extra - 1);
  Fill(m, members, MemberRow);
  if (guests) {
    TKwDataSet g("GWriter");
    SetGuestLayout(g, dir);
    Fill(g, guests, GuestRow);
  }
}

// The CSV dump of what an import reads: every field of the source rows, secrets left out.
std::string Dump(TKwDataSet& ds, const std::vector<std::string>& names) {
  std::string csv;
  while (!ds.Eof()) {
    for (const auto& n : names) {
      TKwField* f = ds.FieldByName(n);
      if (!f->IsSecret()) csv += f->AsString();
      csv += ",";
    }
    csv += "\n";
    ds.Next();
  }
  return csv;
}

std::vector<std::string> Names(const Row& r) {
  std::vector<std::string> n;
  for (auto& [k, v] : r) n.push_back(k);
  return n;
}

std::string Expected(int count, Row (*make)(int), const std::string& idField, TKwDataSet& ds) {
  std::map<std::string, Row> byKey;  // the unique index orders by its upper-cased, padded key
  for (int i = 0; i < count; ++i) byKey[make(i)[idField]] = make(i);
  std::string csv;
  for (auto& [k, row] : byKey) {
    for (auto& [n, v] : row) {
      if (!ds.Filer().BtFields()->Find_ByName(n)->FldSecret) csv += v;
      csv += ",";
    }
    csv += "\n";
  }
  return csv;
}

struct FileState {
  std::string bytes;
  int64_t mtimeNs;
};
FileState State(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {kw::test::ReadFile(p), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

TEST(KwDataSet, FreshComponent) {
  TKwDataSet ds;
  EXPECT_EQ(ds.RunMode(), rmFiler);
  EXPECT_EQ(ds.Index(), 0);
  EXPECT_FALSE(ds.GetActive());
  EXPECT_FALSE(ds.Eof());
  EXPECT_EQ(ds.GetRecordCount(), 0);
  EXPECT_EQ(ds.GetRecordSize(), 0);
  EXPECT_EQ(ds.FieldByName("LastName"), nullptr);
  EXPECT_THROW(ds.FindRecord(true, true), std::runtime_error);
  EXPECT_FALSE(ds.Locate("a", "b"));
  ds.SetName("GuestFile_DATA");
  EXPECT_EQ(ds.Filer().Name, "GuestFile_DATA_Filer");
  ds.Close();
}

TEST(KwDataSet, FixtureReadsBackFieldByFieldAndLeavesFilesUntouched) {
  std::string dir = kw::test::MakeTempDir("club");
  WriteFixture(dir, 1000, 200);
  std::vector<std::string> files = {"Member.DAT", "Member.IX", "Guest.DAT", "Guest.IX"};
  std::map<std::string, FileState> before;
  for (auto& f : files) before[f] = State(dir + "/" + f);
  std::map<std::string, std::string> diaBefore;
  for (const char* dia : {"Member.DIA", "Guest.DIA"}) diaBefore[dia] = State(dir + "/" + dia).bytes;
  ASSERT_FALSE(diaBefore["Member.DIA"].empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  ASSERT_TRUE(m.GetActive());
  EXPECT_EQ(m.Index(), 1);
  EXPECT_EQ(m.GetRecordCount(), 1000);
  EXPECT_EQ(m.FieldByName("Email1")->FieldName, "EMail1");
  EXPECT_THROW(m.FieldByName("NoSuchField"), std::runtime_error);
  EXPECT_EQ(Dump(m, Names(MemberRow(0))), Expected(1000, MemberRow, "IDNumber", m));
  m.Close();
  m.Close();

  TKwDataSet g("GuestFile_DATA");
  SetGuestLayout(g, dir);
  g.Open();
  EXPECT_EQ(Dump(g, Names(GuestRow(0))), Expected(200, GuestRow, "GuestIDKey", g));
  g.Close();

  for (auto& f : files) {
    FileState after = State(dir + "/" + f);
    EXPECT_EQ(after.bytes, before[f].bytes) << f;
    EXPECT_EQ(after.mtimeNs, before[f].mtimeNs) << f;
  }
  // In the dialog file a reader changes only its own one-byte slot (clearing its change bits).
  for (const char* dia : {"Member.DIA", "Guest.DIA"}) {
    std::string a = diaBefore[dia], b = State(dir + "/" + dia).bytes;
    ASSERT_EQ(a.size(), b.size()) << dia;
    int changed = 0;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) {
        ++changed;
        EXPECT_EQ(b[i], 0) << dia << " byte " << i;
      }
    EXPECT_LE(changed, 1) << dia;
  }
}

TEST(KwDataSet, LastNameOrderAndEditing) {
  std::string dir = kw::test::MakeTempDir("order");
  TKwDataSet m("M");
  SetMemberLayout(m, dir);
  m.SetReadOnly(false);
  m.Open();
  EXPECT_TRUE(m.Eof());  // empty file
  const char* names[][2] = {{"OBrien", "Al"}, {"O", "Brien"}, {"smith", "Z"}};
  int id = 0;
  for (auto& n : names) {
    m.Filer().Append();
    m.FieldByName("LastName")->SetAsString(n[0]);
    m.FieldByName("FirstName")->SetAsString(n[1]);
    m.FieldByName("IDNumber")->SetAsString("ID" + std::to_string(++id));
    m.Post();
  }
  // A duplicate unique key: refused, and neither the record nor any key stays.
  m.Filer().Append();
  m.FieldByName("IDNumber")->SetAsString("ID1");
  EXPECT_THROW(m.Post(), EKwFileError);
  m.Filer().Cancel();
  m.SetIndex(2);
  std::string order;
  for (m.Filer().First(); !m.Eof(); m.Next()) order += m.FieldByName("LastName")->AsString() + ";";
  EXPECT_EQ(order, "O;OBrien;smith;");
  EXPECT_EQ(m.GetRecordCount(), 3);
  // Editing a key field moves the record; deleting the last moves to the one before.
  m.Filer().First();
  m.Filer().Edit();
  m.FieldByName("LastName")->SetAsString("Zed");
  m.Post();
  m.Filer().Last();
  EXPECT_EQ(m.FieldByName("LastName")->AsString(), "Zed");
  m.Filer().Delete();
  EXPECT_EQ(m.FieldByName("LastName")->AsString(), "smith");
  EXPECT_EQ(m.GetRecordCount(), 2);
  m.Close();
  EXPECT_EQ(isamtest::Check(dir + "/Member", true), "OK\n");
}

TEST(KwDataSet, LongerRecordsReadCleanAndMissingFilesAreNotCreated) {
  std::string dir = kw::test::MakeTempDir("long");
  WriteFixture(dir, 50, 0, 3200 - MemberRecordSize);
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  EXPECT_EQ(Dump(m, Names(MemberRow(0))), Expected(50, MemberRow, "IDNumber", m));
  m.Close();

  // Without a dialog file the reader opens all-read-only and creates none.
  ASSERT_EQ(::unlink((dir + "/Member.DIA").c_str()), 0);
  FileState dat = State(dir + "/Member.DAT"), ix = State(dir + "/Member.IX");
  m.Open();
  EXPECT_EQ(Dump(m, Names(MemberRow(0))), Expected(50, MemberRow, "IDNumber", m));
  m.Close();
  struct stat dia {};
  EXPECT_NE(::stat((dir + "/Member.DIA").c_str(), &dia), 0);
  EXPECT_EQ(State(dir + "/Member.DAT").bytes, dat.bytes);
  EXPECT_EQ(State(dir + "/Member.IX").mtimeNs, ix.mtimeNs);

  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);
  TKwDataSet wrong("MemberFile_DATA");
  SetMemberLayout(wrong, dir + "/missing");
  EXPECT_THROW(wrong.Open(), kw::EAbort);
  EXPECT_FALSE(wrong.GetActive());
  struct stat st {};
  EXPECT_NE(::stat((dir + "/missing").c_str(), &st), 0);
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_NE(prompts.Asked()[0].text.find("does not exist."), std::string::npos);
}

// Club files copied from a Windows folder keep their capitals: a writable data set with
// AutoCreate finds them as the engine does and never makes empty files over them.
TEST(KwDataSet, CapitalisedClubFilesAreFoundAndNeverReplaced) {
  std::string dir = kw::test::MakeTempDir("caps");
  WriteFixture(dir, 3, 0);
  for (const char* ext : {"DAT", "IX"})
    ASSERT_EQ(::rename((dir + "/Member." + ext).c_str(), (dir + "/MEMBER." + ext).c_str()), 0);
  ::unlink((dir + "/Member.DIA").c_str());
  FileState dat = State(dir + "/MEMBER.DAT");
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.SetReadOnly(false);
  m.Open();
  EXPECT_EQ(m.Filer().GetRecordCount(), 3);
  EXPECT_EQ(Dump(m, Names(MemberRow(0))), Expected(3, MemberRow, "IDNumber", m));
  m.Close();
  EXPECT_EQ(State(dir + "/MEMBER.DAT").bytes, dat.bytes);
  struct stat st {};
  EXPECT_NE(::stat((dir + "/Member.DAT").c_str(), &st), 0);  // no second file beside it
}

// Files of layouts that hold passwords or card numbers get no access for others; the group gets
// the access the club folder gives it, since the stations of a club share the folder.
TEST(KwDataSet, FilesWithSecretsAreNotWorldReadable) {
  mode_t old = ::umask(0);
  struct Case { mode_t folder, file; };
  for (Case c : {Case{0700, 0600}, Case{0750, 0640}, Case{0770, 0660}, Case{0777, 0660}}) {
    std::string dir = kw::test::MakeTempDir("modes");
    ASSERT_EQ(::chmod(dir.c_str(), c.folder), 0);
    WriteFixture(dir, 2, 2);
    for (const char* f : {"Member.DAT", "Member.IX", "Guest.DAT", "Guest.IX"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.file) << f << " in a folder of mode " << std::oct << c.folder;
    }
  }
  ::umask(old);
}

// A header that claims records longer than the file, or longer than any layout can hold, is
// refused with a clear error before buffers are sized by it; the file is left as it was.
TEST(KwDataSet, HugeRecordLengthInTheHeaderIsRefused) {
  auto patchLen = [](const std::string& file, uint32_t len, size_t grow) {
    std::string b = kw::test::ReadFile(file);
    for (int i = 0; i < 4; ++i) b[size_t(12 + i)] = char(len >> (8 * i));
    b.resize(std::max(b.size(), grow), '\0');
    kw::test::WriteFile(file, b);
  };
  struct Case { uint32_t len; size_t fileSize; const char* text; };
  for (Case c : {Case{0x10000000u, 0, "IsamError=10010"}, Case{0xFFFFFFF0u, 0, "IsamError=10010"},
                 Case{70000u, 70000, "record length=70000"}}) {
    std::string dir = kw::test::MakeTempDir("huge");
    WriteFixture(dir, 1, 0);
    ::unlink((dir + "/Member.DIA").c_str());
    patchLen(dir + "/Member.DAT", c.len, c.fileSize);
    FileState before = State(dir + "/Member.DAT");
    TKwDataSet m("MemberFile_DATA");
    SetMemberLayout(m, dir);
    try {
      m.Open();
      ADD_FAILURE() << c.len << ": opened";
    } catch (const EKwFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(m.GetActive());
    FileState after = State(dir + "/Member.DAT");
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.mtimeNs, before.mtimeNs);
  }
}

TEST(KwDataSetStations, ReaderNeverRepairsADamagedDialogFile) {
  std::string dir = kw::test::MakeTempDir("dia");
  WriteFixture(dir, 30, 0);
  TKwDataSet m("MemberFile_DATA");
  SetMemberLayout(m, dir);
  m.Open();
  FileState dat = State(dir + "/Member.DAT"), ix = State(dir + "/Member.IX");
  std::string dia = State(dir + "/Member.DIA").bytes;
  std::string bad = dia;
  bad[1] = bad[2] = 0;  // as a station that failed in save mode leaves it
  kw::test::WriteFile(dir + "/Member.DIA", bad);
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);  // the error box of the failed read
  EXPECT_THROW(m.Next(), EKwFileError);
  m.Close();
  EXPECT_EQ(State(dir + "/Member.DIA").bytes, bad);
  EXPECT_EQ(State(dir + "/Member.DAT").mtimeNs, dat.mtimeNs);
  EXPECT_EQ(State(dir + "/Member.IX").mtimeNs, ix.mtimeNs);
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_NE(prompts.Asked()[0].text.find("Error Number 10440"), std::string::npos)
      << prompts.Asked()[0].text;
}

TEST(KwDataSetStations, ShortLockIsWaitedOutLongLockAsks) {
  std::string dir = kw::test::MakeTempDir("lock");
  WriteFixture(dir, 20, 0);
  isamtest::Station other(dir + "/Member");
  ASSERT_EQ(other.Error("open"), 0);
  using clock = std::chrono::steady_clock;

  {  // Another station holds the fileblock lock for 2 s while we read: waited out, no prompt.
    kw::test::ScriptedPrompts prompts;
    TKwDataSet m("MemberFile_DATA");
    SetMemberLayout(m, dir);
    m.Open();
    ASSERT_EQ(other.Error("lock"), 0);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      other.Error("unlock");
    });
    auto t0 = clock::now();
    int n = 0;
    for (; !m.Eof(); m.Next()) ++n;
    release.join();
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(n, 20);
    EXPECT_TRUE(prompts.Asked().empty());
    m.Close();
  }
  {  // Held on: after the wait the user is asked; No raises instead of ending the program.
    kw::test::ScriptedPrompts prompts;
    TKwDataSet m("MemberFile_DATA");
    SetMemberLayout(m, dir);
    m.Open();
    ASSERT_EQ(other.Error("lock"), 0);
    prompts.Answer(kw::pbNo);
    prompts.Answer(kw::pbOK);
    auto t0 = clock::now();
    EXPECT_THROW(m.Next(), EKwFileError);
    auto waited = clock::now() - t0;
    EXPECT_GE(waited, std::chrono::seconds(10));
    EXPECT_LT(waited, std::chrono::seconds(20));
    ASSERT_EQ(prompts.Asked().size(), 2u);
    EXPECT_EQ(prompts.Asked()[0].text,
              "(" + dir + "/Member.DAT) File/Record Locked (NextKey)-10399\rTry Again?");
    EXPECT_EQ(prompts.Asked()[0].caption, "Fairwick");
    EXPECT_EQ(prompts.Asked()[1].text, "!!!! PROGRAM ABORTED DUE TO LOCK ERROR !!!!");
    other.Error("unlock");
    m.Close();
  }
}
