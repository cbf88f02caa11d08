// The data module: the mail-list workbook (first start, old layout, daily backup, saves that are
// killed half-way), the keyword lists, the DNS server and the mail-store logon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "KwClubFiles.h"
#include "KwComm.h"
#include "KwMapi.h"
#include "KwMime.h"
#include "KwPrompt.h"
#include "KwRegs.h"
#include "KwTestEnv.h"
#include "QmData.h"
#include "QmTestSupport.h"
#include "QmUtil.h"
#include "ctUtil1A.h"

namespace fs = std::filesystem;

namespace {

// Runs the data module against real files in temporary folders: the mail-list workbook with its
// backups, the settings, the DNS configuration, the club files and the mail store. Each test gets
// a new campaigns path from SetUp and builds a TfQmData, whose LoadXlsMail fills the global Dict
// and MailList and whose SaveXlsMail writes the workbook back. These globals outlive a TfQmData,
// so a test that wants to read the disk again drops them with DropMailList first. Results are
// often checked by a second reader, such as ReadXlrd or Python, rather than by the code that wrote
// them.
class DataModuleTest : public ::testing::Test {
 protected:
  // KwCommInitialize comes first because the settings object Usr is used right after it. The
  // campaigns folder is only named, not created, so a test that puts a file there before the
  // module loads has to create it. The resolver file lies beside the folder, where Backups cannot
  // pick it up.
  void SetUp() override {
    kw::KwCommInitialize();
    folder = kw::test::MakeTempDir("campaigns") + "/Campaigns";
    kw::Usr->SetEmailCampFolders(folder);
    resolv = folder + ".resolv";
    kw::test::WriteFile(resolv, "nameserver 10.0.0.53\n");
    kw::email::SetResolvConfPath(resolv);
    qmtest::DropMailList();
  }
  void TearDown() override {
    qmtest::DropMailList();
    kw::email::SetResolvConfPath("/etc/resolv.conf");
    kw::KwCommFinalize();
  }
  // Lists everything in the folder except the workbook, so a temporary file left by a save would
  // show up as well. The names are sorted because a directory iterator gives no fixed order.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename() != "XlsMail.XLS") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string folder, resolv;
};

// The expected header row, taken from VarItems so that the tests follow the same column table as
// the module.
std::vector<std::string> Headers() {
  std::vector<std::string> h;
  for (const auto& v : VarItems) h.push_back(v.VarName);
  return h;
}

}  // namespace

TEST_F(DataModuleTest, FirstStartWritesTheHeadersAndMergesPersist) {
  {
    TfQmData data;
    EXPECT_EQ(data.DnsServer, "10.0.0.53");
    EXPECT_EQ(data.XlsMail.Filename, folder + "/XlsMail.XLS");
    data.LoadXlsMail();
    ASSERT_TRUE(fs::exists(data.XlsMail.Filename));
    EXPECT_EQ(Dict->HashSize(), 967);
    auto rows = qmtest::ReadXlrd(data.XlsMail.Filename);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], Headers());
    EXPECT_TRUE(Backups().empty());

    kw::xls::TXLSBook addr;
    addr.Filename = folder + "/../list.xls";
    qmtest::WriteXlwt(addr.Filename, {{"", "Email", "First", "Last"}, {"", "ann@club.test", "Ann", "Lee"},
                                      {"", "bob@club.test", "Bob", "Ray"}});
    ASSERT_TRUE(ReadXls("T", &addr));
    ASSERT_TRUE(MailList->MergeAddrList(addr, "list.xls", false));
    EXPECT_EQ(MergeCounters.Added, 2);
    ASSERT_TRUE(data.SaveXlsMail());
    data.LoadXlsMail();  // a second load in one run only clears the send list
    // The merge had added two addresses, and the send list is now back to one row.
    EXPECT_EQ(MailList->Count(), 1);
  }
  qmtest::DropMailList();
  TfQmData data;
  data.LoadXlsMail();
  // RowOf gives the row as a negative number here, -1 for row 1 and -2 for row 2, and finds the
  // address whatever its case.
  EXPECT_EQ(Dict->RowOf("ANN@club.test"), -1);
  EXPECT_EQ(Dict->RowOf("bob@club.test"), -2);
  // The full name is put together from the separate columns: First "Bob" and Last "Ray" give "Ray,
  // Bob".
  EXPECT_EQ(Dict->GetCell(vcName, 2), "Ray, Bob");
  EXPECT_EQ(data.XlsMail.Sheets().Items(0).FixedRows, 1);
  auto rows = qmtest::ReadXlrd(data.XlsMail.Filename);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][vcEmail], "bob@club.test");
  EXPECT_EQ(rows[2][vcSource], "list.xls");
}

TEST_F(DataModuleTest, OldLayoutIsConverted) {
  // The earlier layout: the current columns 0-25, then Id... without the seven new columns.
  const std::vector<std::string> all = Headers();
  std::vector<std::string> header(all.begin(), all.begin() + 26);
  // Skips columns 26 to 32, so an old column from 26 on lies seven places further right in the new
  // layout: Id goes from 26 to 33 and OptOut from 32 to 39.
  std::vector<std::string> tail(all.begin() + 33, all.end());
  header.insert(header.end(), tail.begin(), tail.end());
  std::vector<std::string> row(header.size(), "");
  row[vcEmail] = "ann@club.test";
  row[26] = "M-17";            // Id
  row[26 + 6] = "Y";           // OptOut (index 39 in the new layout)
  row[header.size() - 1] = "Old.xls";  // Source
  fs::create_directories(folder);
  qmtest::WriteXlwt(folder + "/XlsMail.XLS", {header, row});
  // A grid setting stored while the old layout was in use. The conversion has to remove the whole
  // key, which is checked after the load.
  kw::PutRegIntegerList("\\Software\\KWS\\Quillmast\\MailGrid", kw::TRegIntegerList{{"Email", 120}});
  {
    TfQmData data;
    data.LoadXlsMail();
    auto& sheet = data.XlsMail.Sheets().Items(0);
    for (int c = 0; c < VarItemCount; ++c) EXPECT_EQ(sheet.GetAsString(c, 0), VarItems[c].VarName) << c;
    EXPECT_EQ(sheet.GetAsString(33, 1), "M-17");
    EXPECT_EQ(sheet.GetAsString(vcOptOut, 1), "Y");
    EXPECT_EQ(sheet.GetAsString(vcSource, 1), "Old.xls");
    // The inserted columns must be empty; a value here would mean that the old cells were not
    // moved along with their headers.
    for (int c = 26; c <= 32; ++c) EXPECT_EQ(sheet.GetAsString(c, 1), "") << c;
    EXPECT_FALSE(kw::RegKeyExists("\\Software\\KWS\\Quillmast\\MailGrid"));
    EXPECT_EQ(Dict->RowOf("ann@club.test"), -1);
    ASSERT_TRUE(data.SaveXlsMail());
  }
  auto rows = qmtest::ReadXlrd(folder + "/XlsMail.XLS");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], Headers());
  // A header "ID" in another case is no old layout.
  qmtest::DropMailList();
  // The old layout is recognised by the exact text of the header, so this otherwise identical file
  // must load with its columns left in place.
  header[26] = "ID";
  qmtest::WriteXlwt(folder + "/XlsMail.XLS", {header, row});
  TfQmData data;
  data.LoadXlsMail();
  EXPECT_EQ(data.XlsMail.Sheets().Items(0).GetAsString(26, 0), "ID");
}

TEST_F(DataModuleTest, OneDatedBackupADayMadeByCopying) {
  TfQmData data;
  std::string day = "20261216";
  // The lambda holds a reference to day, so assigning a new text to day changes the module's date
  // without building another module.
  data.Today = [&day] { return day; };
  data.LoadXlsMail();  // creates the file: nothing to back up
  EXPECT_TRUE(Backups().empty());
  const std::string created = kw::test::ReadFile(data.XlsMail.Filename);
  Dict->GetXlsSheet().SetAsString(vcEmail, 1, "ann@club.test");
  ASSERT_TRUE(data.SaveXlsMail());
  ASSERT_EQ(Backups(), std::vector<std::string>{"XlsMail_20261216.XLS"});
  // The backup equals the file with headers only, which shows that the copy is taken before the
  // new content is written.
  EXPECT_EQ(kw::test::ReadFile(folder + "/XlsMail_20261216.XLS"), created) << "the day's backup is the earlier file";
  Dict->GetXlsSheet().SetAsString(vcEmail, 2, "bob@club.test");
  ASSERT_TRUE(data.SaveXlsMail());
  EXPECT_EQ(Backups(), std::vector<std::string>{"XlsMail_20261216.XLS"}) << "the second save of a day overwrites only";
  EXPECT_EQ(kw::test::ReadFile(folder + "/XlsMail_20261216.XLS"), created);
  EXPECT_EQ(qmtest::ReadXlrd(data.XlsMail.Filename).size(), 3u);
  day = "20261217";
  ASSERT_TRUE(data.SaveXlsMail());
  EXPECT_EQ(Backups(), (std::vector<std::string>{"XlsMail_20261216.XLS", "XlsMail_20261217.XLS"}));
  // The first save of the 17th keeps what the last save of the 16th left: the header, ann and bob,
  // three rows in all.
  EXPECT_EQ(qmtest::ReadXlrd(folder + "/XlsMail_20261217.XLS").size(), 3u);

  struct Name {
    const char* file;
    const char* backup;
  } names[] = {
      {"/data/XlsMail.XLS", "/data/XlsMail_20261217.XLS"},
      {"/data/old.XLS.d/XlsMail.XLS", "/data/old.XLS.d/XlsMail_20261217.XLS"},
      {"/data/x.xls/List.xls", "/data/x.xls/List_20261217.xls"},
  };
  // The date goes before the last extension only. Folders whose names contain ".XLS" stay as they
  // are, and the extension keeps its case.
  for (const auto& n : names) EXPECT_EQ(XlsMailBackupName(n.file, day), n.backup) << n.file;
  // The extension of the file itself decides, so ".XLS" in the folder name does not help a ".txt"
  // file.
  EXPECT_THROW(XlsMailBackupName("/data.XLS/XlsMail.txt", day), EQmAssertion);
}

// The file on disk has 3001 rows and the list in memory 30001, headers included. The two row
// counts tell afterwards which complete version survived; any other count would be a mixture or a
// cut file.
TEST_F(DataModuleTest, ASaveKilledHalfWayLeavesTheEarlierFileWhole) {
  {
    TfQmData data;
    data.LoadXlsMail();
    auto& sheet = Dict->GetXlsSheet();
    for (int r = 1; r <= 3000; ++r) sheet.SetAsString(vcEmail, r, "a" + std::to_string(r) + "@club.test");
    ASSERT_TRUE(data.SaveXlsMail());
    // The large content starts at row 3001, so the addresses of rows 1 to 3000 are the same in
    // both versions and can be looked up whichever one is found.
    for (int r = 3001; r <= 30000; ++r)
      for (int c = 1; c < 12; ++c) sheet.SetAsString(c, r, "v" + std::to_string(r * 100 + c));
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves over and over to make it likely that the kill lands inside a write. It
      // never leaves this loop, so it cannot go on to run the remaining tests.
      for (;;) data.SaveXlsMail();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Makes sure the child was ended by a signal and had not left by itself before the kill.
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // Whatever moment the kill hit, the file is the earlier or the new one, whole.
  auto rows = qmtest::ReadXlrd(folder + "/XlsMail.XLS");
  EXPECT_TRUE(rows.size() == 3001u || rows.size() == 30001u) << rows.size();
  qmtest::DropMailList();
  TfQmData data;
  data.LoadXlsMail();
  EXPECT_EQ(Dict->RowOf("a3000@club.test"), -3000);
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The dot at the end of the prefix matters: without it the workbook "XlsMail.XLS" would be
    // removed too.
    if (name.rfind("XlsMail.XLS.", 0) == 0) fs::remove(e.path());  // a killed writer's temporary file
  }
}

// Three cases are set up before the module is built: OptSubject and FailedSubject have no key and
// get their defaults, OptMessage has a key without values, and FailedSender has values of its own.
TEST_F(DataModuleTest, KeywordListsFromTheSettingsOrTheirDefaults) {
  kw::PutRegIntegerList("\\Software\\KWS\\Quillmast\\OptMessage", kw::TRegIntegerList{});
  kw::PutRegIntegerList("\\Software\\KWS\\Quillmast\\FailedSender",
                        kw::TRegIntegerList{{"Robot", 1}, {"mailer-daemon", 2}, {"ROBOT", 3}});
  TfQmData data;
  EXPECT_EQ(data.OptSubject.Count(), 4);
  EXPECT_EQ(data.OptSubject.Strings(0), "no longer wish to receive");
  EXPECT_LT(data.OptSubject.IndexOf("REMOVE"), 0) << "a lone word is no opt-out phrase";
  EXPECT_EQ(data.OptMessage.Count(), 0) << "an existing key without values is an empty list";
  EXPECT_EQ(data.FailedSubject.Count(), 9);
  EXPECT_GE(data.FailedSubject.IndexOf("NOT A VALID EMAIL ADDRESS"), 0);
  // "Robot" and "ROBOT" count as one entry and the first spelling stays. The order ignores case
  // too, otherwise the capital "R" would come before "mailer-daemon".
  ASSERT_EQ(data.FailedSender.Count(), 2);
  EXPECT_EQ(data.FailedSender.Strings(0), "mailer-daemon");
  EXPECT_EQ(data.FailedSender.Strings(1), "Robot");
}

// An address needs exactly four numeric parts: an empty part, a missing part or a dot at the end
// fails. A zone such as "%eth0" after the fourth part is accepted.
TEST_F(DataModuleTest, DnsServerIsTheFirstDottedOne) {
  struct Dotted {
    const char* text;
    bool ok;
  } dotted[] = {{"10.0.0.1", true}, {"fe80::1", false}, {"1.2.3", false}, {"1.2.3.4.", false},
                {"1.2.3.4", true},  {"1.2.3.4%eth0", true}, {"1..2.3.4", false}, {"a.b.c.d", false}};
  for (const auto& d : dotted) EXPECT_EQ(IsDottedAddress(d.text), d.ok) << d.text;
  // The first server has an IPv6 address and is passed over, so the second nameserver line is the
  // one chosen.
  kw::test::WriteFile(resolv, "# resolver\nnameserver fe80::1%eth0\nsearch club.test\nnameserver 127.0.0.53\n");
  TfQmData data;
  EXPECT_EQ(data.DnsServer, "127.0.0.53");
  EXPECT_TRUE(data.SmtpIsInstalled());
  // DnsServerFinder is global, so the earlier finder has to be put back, or later look-ups would
  // go on throwing.
  const auto saved = DnsServerFinder;
  DnsServerFinder = [] () -> std::vector<std::string> { throw std::runtime_error("no network"); };
  // The exception does not reach the caller; a failed search gives an empty server name.
  EXPECT_EQ(data.GetDnsServer(), "");
  DnsServerFinder = saved;
  kw::email::SetResolvConfPath(folder + "/missing.conf");
  EXPECT_EQ(data.GetDnsServer(), "") << "an unreadable configuration gives an error line, no server";
}

TEST_F(DataModuleTest, MailStoreLogonAndIdentity) {
  // The mail store exists: the extended interface is chosen.
  fs::create_directories(kw::MailStoreRoot());
  // Restarts the library after the store folder has been created, so that its start-up runs with
  // the store in place.
  kw::KwCommFinalize();
  kw::KwCommInitialize();
  TfQmData data;
  data.LogonMapi();
  EXPECT_TRUE(data.IsExtendedMapi());
  EXPECT_FALSE(data.IsSimpleMapi());
  data.LogoffMapi();
  kw::Usr->SetEmailUseSimpleMapi(true);
  // A second module is needed because the first has already chosen the extended interface.
  // LogonMapi is left out on purpose, so that the question itself has to log on.
  TfQmData simple;
  EXPECT_TRUE(simple.IsSimpleMapi()) << "the first question logs on";
  kw::Usr->SetEmailUseSimpleMapi(false);
}

TEST_F(DataModuleTest, ABrokenOrHeldMailListIsNeverOverwritten) {
  fs::create_directories(folder);
  const std::string file = folder + "/XlsMail.XLS";
  kw::test::WriteFile(file, "this was a mail list before the disk hiccup");
  {
    TfQmData data;
    try {
      data.LoadXlsMail();
      ADD_FAILURE() << "a broken file loads";
    } catch (const std::runtime_error& e) {
      // Position 0 from rfind means that the message starts with this text; what follows it
      // depends on the failure.
      EXPECT_EQ(std::string(e.what()).rfind("QmData.Load-XlsMail Err=", 0), 0u) << e.what();
    }
    EXPECT_EQ(kw::test::ReadFile(file), "this was a mail list before the disk hiccup");
    EXPECT_EQ(Dict, nullptr) << "no empty mail list replaces it";
  }
  // A whole file that another program holds while we save: a message, a silent abort, the file
  // as it was.
  fs::remove(file);
  TfQmData data;
  data.LoadXlsMail();
  Dict->GetXlsSheet().SetAsString(vcEmail, 1, "ann@club.test");
  ASSERT_TRUE(data.SaveXlsMail());
  const std::string before = kw::test::ReadFile(file);
  Dict->GetXlsSheet().SetAsString(vcEmail, 2, "bob@club.test");
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file and not to the process, so this shared lock stands in the way
  // of an exclusive one just as another program's would. Closing the descriptor below gives it up.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  kw::test::ScriptedPrompts prompts;
  prompts.Answer(kw::pbOK);
  EXPECT_THROW(data.SaveXlsMail(), kw::EAbort);
  ASSERT_FALSE(prompts.Asked().empty());
  EXPECT_EQ(prompts.Asked().back().text,
            "QmData.SaveXlsMail: Another application, probably Xcel,\ris accessing file=" + file);
  ::close(fd);
  EXPECT_EQ(kw::test::ReadFile(file), before);
  ASSERT_TRUE(data.SaveXlsMail()) << "saved once the other program lets go";
  EXPECT_EQ(qmtest::ReadXlrd(file).size(), 3u);
}

// ---------------- the mail list's names, print titles and validations ----------------

namespace {
// Returns a pointer into the collection itself, so it is good only while the workbook lives and
// its names are not changed. A name that is not there gives nullptr.
const kw::xls::TAreaName* FindName(const kw::xls::TXLSFormulas& f, const std::string& name) {
  for (int i = 0; i < f.Names.AreaNames.Count(); ++i)
    if (f.Names.AreaNames.Items(i).AreaName() == name) return &f.Names.AreaNames.Items(i);
  return nullptr;
}
}  // namespace

TEST_F(DataModuleTest, NamesTitlesAndValidationsOfTheMailListSurviveLoadAndSave) {
  using namespace kw::xls;
  const std::string file = folder + "/XlsMail.XLS";
  fs::create_directories(folder);
  {
    // A mail list the user has given a defined name, title rows and a drop-down list.
    TXLSBook book;
    book.SetVersion(xvExcel97);
    TXLSFormulas& f = book.Formulas();
    book.Filename = file;
    TSheet& sheet = book.Sheets().Items(0);
    sheet.SetName("Mail");
    for (int c = 0; c < VarItemCount; ++c) sheet.SetAsString(c, 0, VarItems[c].VarName);
    sheet.SetAsString(vcEmail, 1, "ann@club.test");
    sheet.PrintSettings.TitleRow1 = 0;
    sheet.PrintSettings.TitleRow2 = 0;
    TAreaName& n = f.Names.AreaNames.Add();
    n.SetAreaName("Addresses");
    n.SetNameDef("Mail!$B$2:$B$500");
    TDataValidation& v = f.Validations(0).Add();
    v.ValidationType = vtList;
    v.Areas.push_back(TArea{1, 500, uint16_t(29), uint16_t(29)});
    // The inner quotes are part of the expression: they make it a fixed list of entries and not a
    // reference to cells.
    v.SetExpression1("\"Yes,No\"");
    v.ErrorMsg = "Yes or No";
    book.Write();
  }
  {
    TfQmData data;
    data.LoadXlsMail();
    EXPECT_EQ(Dict->RowOf("ann@club.test"), -1);
    kw::xls::TXLSBook addr;
    addr.Filename = folder + "/../list.xls";
    qmtest::WriteXlwt(addr.Filename, {{"", "Email"}, {"", "bob@club.test"}});
    ASSERT_TRUE(ReadXls("T", &addr));
    // The merge adds a real row before the save, so the name, the title rows and the validation
    // have to survive a changed sheet.
    ASSERT_TRUE(MailList->MergeAddrList(addr, "list.xls", false));
    ASSERT_TRUE(data.SaveXlsMail());
  }
  TXLSBook back;
  TXLSFormulas& f = back.Formulas();
  back.Filename = file;
  back.Read();
  EXPECT_EQ(back.Sheets().Items(0).GetAsString(vcEmail, 2), "bob@club.test");
  const TAreaName* n = FindName(f, "Addresses");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->NameDef(), "Mail!$B$2:$B$500");
  // Excel files store a built-in name as a single character code, and 7 stands for the print
  // titles. The title row set as 0 above comes back as row 1 over all 256 columns, A to IV.
  const TAreaName* titles = FindName(f, "\x07");
  ASSERT_NE(titles, nullptr);
  EXPECT_EQ(titles->NameDef(), "Mail!$A$1:$IV$1");
  ASSERT_EQ(f.Validations(0).Count(), 1);
  const TDataValidation& v = f.Validations(0).Items(0);
  EXPECT_EQ(v.ValidationType, vtList);
  EXPECT_EQ(v.Expression1(), "\"Yes,No\"");
  EXPECT_EQ(v.ErrorMsg, "Yes or No");
  EXPECT_EQ(v.Areas, (std::vector<TArea>{TArea{1, 500, uint16_t(29), uint16_t(29)}}));
  // The file stays a plain mail list for other readers.
  auto rows = qmtest::ReadXlrd(file);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], Headers());
}

// ---------------- the club's member and guest files ----------------

namespace {
// The time is compared along with the bytes, so a file rewritten with the same content still
// counts as changed.
struct FileState {
  std::string bytes;
  fs::file_time_type time;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> FolderState(const std::string& dir) {
  std::map<std::string, FileState> m;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The dialog file carries each station's slot, which a reader may update.
    if (UpperText(name).ends_with(".DIA")) {
      // The name is kept with an empty state, so a dialog file that is created or deleted still
      // makes a difference.
      m[name] = {};
      continue;
    }
    m[name] = {kw::test::ReadFile(e.path().string()), fs::last_write_time(e.path())};
  }
  return m;
}

// Writes three members and one guest for the read-only test. Read-only is switched off before each
// Open because these data sets have to write. The passwords share the start "pw-" so that one
// search finds a leak from any member, and M3 has no address to show that such records are not
// skipped. Both sets are closed at the end, before the caller records the folder's state.
void WriteClubFixture(const std::string& dir) {
  TKwDataSet m("Writer");
  SetMemberLayout(m, dir);
  m.SetReadOnly(false);
  m.Open();
  const char* members[][4] = {{"M1", "Lee", "ann@club.test", "pw-ann-1"},
                              {"M2", "Adams", "bob@club.test", "pw-bob-2"},
                              {"M3", "Moss", "", "pw-cy-3"}};
  for (auto& r : members) {
    m.Filer().Append();
    m.FieldByName("IDNumber")->SetAsString(r[0]);
    m.FieldByName("LastName")->SetAsString(r[1]);
    m.FieldByName("EMail1")->SetAsString(r[2]);
    m.FieldByName("Password")->SetAsString(r[3]);
    m.Post();
  }
  m.Close();
  TKwDataSet g("GWriter");
  SetGuestLayout(g, dir);
  g.SetReadOnly(false);
  g.Open();
  g.Filer().Append();
  g.FieldByName("GuestIDKey")->SetAsString("G1");
  g.FieldByName("LastName")->SetAsString("Visitor");
  g.FieldByName("EMail1")->SetAsString("guest@visit.test");
  g.FieldByName("CCNumber")->SetAsString("4111111111111111");
  g.Post();
  g.Close();
}
}  // namespace

TEST_F(DataModuleTest, ClubFilesAreReadOnlyAndTheirSecretsNeverLeave) {
  const std::string club = kw::test::MakeTempDir("club");
  WriteClubFixture(club);
  const auto before = FolderState(club);

  TfQmData data;
  // The global pointers lead to members of this module, so they must not be used once it is gone.
  ASSERT_EQ(MemberDataSet, &data.MemberFile_DATA);
  ASSERT_EQ(GuestDataSet, &data.GuestFile_DATA);
  for (TKwDataSet* ds : {MemberDataSet, GuestDataSet}) {
    EXPECT_TRUE(ds->ReadOnly());
    EXPECT_FALSE(ds->AutoCreate());
    EXPECT_FALSE(ds->GetActive());
  }
  EXPECT_EQ(MemberDataSet->RecordName(), "Member");
  EXPECT_EQ(GuestDataSet->RecordName(), "GuestData");

  struct Case {
    int type;
    std::vector<std::string> emails;  // sorted
    std::string secretField, secretValue;
  } cases[] = {{KwsMembers, {"", "ann@club.test", "bob@club.test"}, "Password", "pw-"},
               {KwsGuests, {"guest@visit.test"}, "CCNumber", "4111"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TKwDataSet& ds = data.OpenKwsFile(c.type, club);
    EXPECT_EQ(&ds, &data.KwsDataSet(c.type));
    std::vector<std::string> emails;
    // The loop starts without a call to First, so OpenKwsFile has to leave the data set on its
    // first record.
    for (; !ds.Eof(); ds.Next()) {
      emails.push_back(ds.FieldByName("Email1")->AsString());
      EXPECT_TRUE(ds.FieldByName(c.secretField)->IsSecret());
      auto values = KwsRecordValues(ds);
      // Guards the loop below: with an empty list of values its checks would pass without having
      // looked at anything.
      EXPECT_GT(values.size(), 20u);
      for (const auto& [name, value] : values) {
        EXPECT_NE(UpperText(name), UpperText(c.secretField));
        // The value is searched for in every other field too, so a secret copied under a different
        // name would be found.
        EXPECT_EQ(value.find(c.secretValue), std::string::npos) << name;
      }
    }
    std::sort(emails.begin(), emails.end());
    EXPECT_EQ(emails, c.emails);
    ds.Close();
  }
  EXPECT_TRUE(FolderState(club) == before);  // nothing written, created or repaired

  // A club folder without the files: refused with the engine's message, nothing created.
  kw::test::ScriptedPrompts prompts;
  // The answer has to be waiting before the call, because OpenKwsFile shows its message before it
  // throws EAbort.
  prompts.Answer(kw::pbOK);
  EXPECT_THROW(data.OpenKwsFile(KwsGuests, club + "/gone"), kw::EAbort);
  EXPECT_FALSE(GuestDataSet->GetActive());
  EXPECT_FALSE(fs::exists(club + "/gone"));
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_NE(prompts.Asked()[0].text.find("does not exist."), std::string::npos);
  EXPECT_THROW(data.KwsDataSet(5), EQmAssertion);
}

// ---------------- a mail list damaged part way ----------------

TEST_F(DataModuleTest, AMailListDamagedPartWayIsNeitherOverwrittenNorUsed) {
  const std::string file = folder + "/XlsMail.XLS";
  std::string day = "20261215";
  {
    TfQmData data;
    data.Today = [&day] { return day; };
    data.LoadXlsMail();
    auto& sheet = Dict->GetXlsSheet();
    for (int r = 1; r <= 3000; ++r) {
      sheet.SetAsString(vcEmail, r, "member" + std::to_string(r) + "@club.test");
      sheet.SetAsString(vcName, r, "Member " + std::to_string(r));
    }
    ASSERT_TRUE(data.SaveXlsMail());
    day = "20261216";
    // The save on the 15th could only back up the file with headers that the load had created.
    // This one copies the full list, so the backup of the 16th has all 3001 rows.
    ASSERT_TRUE(data.SaveXlsMail());  // the next day's first save keeps the whole list as its backup
  }
  ASSERT_EQ(qmtest::ReadXlrd(file).size(), 3001u);
  const std::string earlier = folder + "/XlsMail_20261216.XLS";
  ASSERT_TRUE(fs::exists(earlier));
  // The disk garbles the file from 70 % of its size on.
  std::string bytes = kw::test::ReadFile(file);
  // Overwrites at most 4096 bytes and leaves the size alone: in a file of 100000 bytes, those from
  // 70000 to 74095. The beginning stays readable, so the damage shows up only part way through the
  // load.
  for (size_t i = bytes.size() * 7 / 10; i < bytes.size() * 7 / 10 + 4096 && i < bytes.size(); ++i) bytes[i] = '\xFF';
  kw::test::WriteFile(file, bytes);

  // The list from the first half is still in memory; without this the load would not read the
  // damaged file.
  qmtest::DropMailList();
  day = "20261217";
  TfQmData data;
  data.Today = [&day] { return day; };
  EXPECT_THROW(data.LoadXlsMail(), std::runtime_error);
  EXPECT_TRUE(IsXlsEmpty(&data.XlsMail)) << "nothing read before the damage stays in memory";
  ASSERT_TRUE(data.XlsMailIsDamaged());
  const std::string text = data.XlsMailDamageText();
  EXPECT_NE(text.find(file), std::string::npos) << text;
  EXPECT_NE(text.find(earlier), std::string::npos) << text;

  // A save writes nothing, says so, and counts as done (closing the window goes on).
  {
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    EXPECT_TRUE(data.SaveXlsMail());
    ASSERT_EQ(prompts.Asked().size(), 1u);
    EXPECT_NE(prompts.Asked()[0].text.find(file), std::string::npos);
    EXPECT_NE(prompts.Asked()[0].text.find("Nothing was saved"), std::string::npos) << prompts.Asked()[0].text;
  }
  EXPECT_EQ(kw::test::ReadFile(file), bytes) << "the damaged file is left as it was";
  EXPECT_FALSE(fs::exists(folder + "/XlsMail_20261217.XLS")) << "no backup of the damaged file";
  EXPECT_EQ(qmtest::ReadXlrd(earlier).size(), 3001u);

  // Sending and imports ask first and are refused with the names of the file and its backup.
  {
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    EXPECT_FALSE(data.CheckXlsMailUsable("Sending"));
    ASSERT_EQ(prompts.Asked().size(), 1u);
    EXPECT_NE(prompts.Asked()[0].text.find(file), std::string::npos);
    EXPECT_NE(prompts.Asked()[0].text.find(earlier), std::string::npos);
  }

  // The backup copied over it: the next load is whole and the mail list is usable again.
  fs::copy_file(earlier, file, fs::copy_options::overwrite_existing);
  // The same module loads again and must forget the damage. The failed load left nothing in
  // memory, so the list need not be dropped first.
  data.LoadXlsMail();
  EXPECT_FALSE(data.XlsMailIsDamaged());
  EXPECT_TRUE(data.CheckXlsMailUsable("Sending"));
  EXPECT_EQ(Dict->RowOf("member3000@club.test"), -3000);
}

TEST_F(DataModuleTest, TheMailListAndItsBackupGiveNoAccessToOthers) {
  const std::string file = folder + "/XlsMail.XLS";
  // With this mask new folders would normally get 0755 and new files 0644, so the stricter modes
  // expected below can only come from the module setting them. The mask holds for the whole
  // process and is put back at the end.
  const mode_t oldMask = ::umask(022);
  std::string day = "20261216";
  {
    TfQmData data;
    data.Today = [&day] { return day; };
    data.LoadXlsMail();  // creates the folder and the file
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "a new campaigns folder is the user's own";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new mail list is the user's own";
    // A mail list the user shares with the group keeps that; its backup keeps the same mode.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    Dict->GetXlsSheet().SetAsString(vcEmail, 1, "ann@club.test");
    ASSERT_TRUE(data.SaveXlsMail());
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // A save that left a newly made 0600 file in place of the shared one would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((folder + "/XlsMail_20261216.XLS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the backup keeps the workbook's mode";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    day = "20261217";
    // With the workbook back at 0600, the new backup must follow its present mode and not the 0640
    // of the day before.
    ASSERT_TRUE(data.SaveXlsMail());
    ASSERT_EQ(::stat((folder + "/XlsMail_20261217.XLS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(oldMask);
}

TEST_F(DataModuleTest, ANewUsersFirstStartGetsTheFullStoreWhereTheFindingsSawIt) {
  const std::string root = fs::path(folder).parent_path().string() + "/Store/Mail";
  kw::PutRegString("\\Software\\KWS", "MailStoreRoot", root);
  // The store root was changed in the settings, so the library is started again before a module is
  // built on it.
  kw::KwCommFinalize();
  kw::KwCommInitialize();
  ASSERT_FALSE(fs::exists(root)) << "a new user";
  {
    TfQmData data;
    EXPECT_EQ(data.MapiSession->Options().mailRoot, root);
    // The folder did not exist until now, so the logon has to create it; without it the module
    // would not choose the extended interface.
    data.LogonMapi();
    EXPECT_TRUE(data.IsExtendedMapi()) << "not the restricted mode";
    struct stat st{};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the store holds addresses";
    data.LogoffMapi();
  }
  // Empties the setting again, so that it does not go on naming this test's temporary folder.
  kw::PutRegString("\\Software\\KWS", "MailStoreRoot", "");
}

// A draft stored once the data module exists is built by the e-mail engine: HTML body, pictures
// inline under content ids that the HTML's references name; it reads back through the store and
// through Python's email package with its pictures.
TEST_F(DataModuleTest, DraftsAreBuiltByTheEngineOnceTheDataModuleExists) {
  // Takes away any builder left from before, so the engine's boundary found below can only come
  // from the one the data module puts in. It is cleared again at the end for the tests that
  // follow.
  kw::mapi::SetMessageBuilder({});
  const std::string root = kw::MailStoreRoot();
  fs::create_directories(root);
  kw::KwCommFinalize();
  kw::KwCommInitialize();
  {
    TfQmData data;
    data.LogonMapi();
    auto store = data.MapiSession->OpenDefaultMsgStore(1);
    auto drafts = store->OpenFolderByType(kw::mapi::FOLDER_DRAFTS, 1);
    auto msg = drafts->CreateMessage("IPM.Note");
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "picture bytes" + std::string("\xFF\xD9", 2);
    // The name is added to the bytes so that the two pictures differ and a mix-up between them
    // would be noticed.
    for (const std::string cid : {"a.JPG", "a-2.JPG"}) AddEmbeddedPicture(*msg, jpeg + cid, cid);
    // The length is given because the data contains zero bytes, at the first of which a plain C
    // string would end.
    const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    AddEmbeddedPicture(*msg, gif, "logo");  // no extension: the data tells the type
    // The three references differ in form: a quoted src, an unquoted background and an unquoted
    // src. Each has to name its picture's content id after the message is built.
    msg->SetBody("<html><body><img src=\"cid:a.JPG\"><p background=cid:a-2.JPG>Hi {First}</p><img src=cid:logo></body></html>",
                 kw::mapi::BODY_HTML);
    msg->SetProp(kw::mapi::PR_SUBJECT, std::string("Shape"));
    msg->SaveChanges(kw::mapi::KEEP_OPEN_READONLY);
    const std::string raw = msg->ToRfc5322();
    EXPECT_NE(raw.find("multipart/related"), std::string::npos) << raw;
    EXPECT_NE(raw.find("boundary=\"boundary"), std::string::npos) << "the engine's boundary: " << raw;

    auto back = store->OpenMessage(msg->EntryID());
    std::string html = back->PropByTag(kw::mapi::PR_BODY_HTML).AsString();
    kw::mapi::MapiTable at = back->AttachmentTable();
    ASSERT_EQ(at.RowCount(), 3u);
    for (bool ok = at.First(); ok; ok = at.Next()) {
      // The attachment is opened by the number stored in the table row, not by counting rows.
      auto a = back->OpenAttach(int(at.FieldByTag(kw::mapi::PR_ATTACH_NUM).AsInteger()));
      const std::string cid = a->PropByTag(kw::mapi::PR_ATTACH_CONTENT_ID).AsString();
      const std::string name = a->PropByTag(kw::mapi::PR_DISPLAY_NAME).AsString();
      // The display name still holds the name given at the start, while the content id may have
      // been changed, so the name tells which bytes to expect.
      EXPECT_EQ(a->Data(), name == "logo" ? gif : jpeg + name);
      EXPECT_EQ(cid.find(' '), std::string::npos);
      EXPECT_NE(html.find("cid:" + cid), std::string::npos) << html;
    }
    // Python opens the Maildir folder on its own, so a mistake shared by the module's writer and
    // reader would still show. The test stored a single draft, which is why the first key is
    // enough.
    auto py = kw::test::Run({kw::test::Python(), "-c", R"PY(
import sys, mailbox, email, email.policy
d = mailbox.Maildir(sys.argv[1], create=False).get_folder('Drafts')
m = email.message_from_bytes(d.get_bytes(d.keys()[0]), policy=email.policy.default)
print(m.get_content_type(), m['Subject'])
for p in m.walk():
    if p.get_content_maintype() == 'image':
        print(p.get_content_type(), len(p.get_content()))
)PY", root});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // The sizes include the names added to the pictures, 5 bytes for "a.JPG" and 7 for "a-2.JPG",
    // so the output also proves their order.
    EXPECT_EQ(py.out, "multipart/related Shape\nimage/jpeg " + std::to_string(jpeg.size() + 5) +
                          "\nimage/jpeg " + std::to_string(jpeg.size() + 7) + "\nimage/gif 14\n");
  }
  kw::mapi::SetMessageBuilder({});
}
