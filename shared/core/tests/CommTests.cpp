/*
 * Checks the Sys and Usr globals and the helper functions around them against a settings file that
 * each test gets for itself. The fixture points the environment at a new temporary folder. A test
 * then fills the settings through the Put functions or as raw text, and KwCommInitialize builds
 * the objects that the checks query. Where a test changes the accounts, the mail store or the
 * probes, it finalizes before the next initialize, so that the new start sees the change. Other
 * settings are changed and read back while the objects live.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "KwComm.h"
#include "KwLogr.h"
#include "KwPaths.h"
#include "KwSecret.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

using namespace kw;

namespace {

constexpr const char* kIam = "\\Software\\Microsoft\\Internet Account Manager";
constexpr const char* kOmi = "\\Software\\Microsoft\\Office\\Outlook\\OMI Account Manager";

void Account(const std::string& manager, const std::string& key, const std::string& name, const std::string& smtp) {
  std::string k = manager + "\\Accounts\\" + key;
  PutRegString(k, "Account Name", name);
  if (!smtp.empty()) PutRegString(k, "SMTP Server", smtp);
  PutRegString(k, "SMTP Email Address", name + "@club.test");
  PutRegString(k, "SMTP Display Name", "Name " + name);
  PutRegString(k, "SMTP Reply To Email Address", "reply-" + name + "@club.test");
  PutRegString(k, "POP3 Server", "pop." + name + ".test");
  PutRegString(k, "POP3 User Name", name);
}

// Only the surroundings are prepared here. Each test calls KwCommInitialize itself, because the
// settings it depends on must be in the file first.
class Comm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("comm");
    // The environment belongs to the whole process, so the last argument, 1, is needed to replace
    // the path left by the test before.
    setenv("KWS_REGISTRY", (dir_ + "/user.reg").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    LogrReset();
    // An empty probe set removes what FindingsReportTheStandIns installs, so its forced answers
    // can't reach another test.
    SetStandInProbes({});
  }
  // Runs even after an ASSERT has ended the test body early, so Sys and Usr don't leak into the
  // next test. Some tests never get as far as an initialize, so KwCommFinalize must also cope with
  // nothing to undo.
  void TearDown() override {
    KwCommFinalize();
    SetStandInProbes({});
  }
  std::string dir_;
};

}  // namespace

// Both managers feed one list, with the first manager's accounts in front, and AccountIndex is a
// zero-based position in that shared list. Each case starts from an empty hive, and the checks
// after the loop go on with the state that the last case leaves.
TEST_F(Comm, AccountSelectionAcrossBothManagers) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    // The length of the shared list once accounts without an SMTP server have been left out.
    size_t count;
    // -1 stands for no selected account. The address texts are then empty too.
    int index;
    const char* address;  // of the selected account
  } cases[] = {
      {"no manager key", [] {}, 0, -1, ""},
      {"first manager's default wins",
       [] {
         // The list becomes one, two, three. The first manager's default names "two", hence index
         // 1, and the second manager's default no longer counts.
         Account(kIam, "00000001", "one", "smtp.one.test");
         Account(kIam, "00000002", "two", "smtp.two.test");
         PutRegString(kIam, "Default Mail Account", "00000002");
         Account(kOmi, "00000001", "three", "smtp.three.test");
         PutRegString(kOmi, "Default Mail Account", "00000001");
       },
       3, 1, "two@club.test"},
      {"no default in the first, the second's default counts from the shared list",
       [] {
         // Both managers have an account key 00000001. Index 2 shows that a default is matched
         // within its own manager: a match by key name alone would stop at "one", index 0.
         Account(kIam, "00000001", "one", "smtp.one.test");
         Account(kIam, "00000002", "two", "smtp.two.test");
         Account(kOmi, "00000001", "three", "smtp.three.test");
         PutRegString(kOmi, "Default Mail Account", "00000001");
       },
       3, 2, "three@club.test"},
      {"accounts without an SMTP server are skipped, even as default",
       [] {
         // "nosmtp" is dropped, which leaves "two" as the only entry. The default still names the
         // dropped account, and the selection doesn't move on to "two".
         Account(kIam, "00000001", "nosmtp", "");
         Account(kIam, "00000002", "two", "smtp.two.test");
         PutRegString(kIam, "Default Mail Account", "00000001");
       },
       1, -1, ""},
      {"the default's name must match in letter case",
       [] {
         // Keep this case last: the code after the loop needs exactly one account, "one", with
         // nothing selected.
         Account(kIam, "Account A", "one", "smtp.one.test");
         PutRegString(kIam, "Default Mail Account", "account a");
       },
       1, -1, ""},
  };
  for (auto& c : cases) {
    // Without this the accounts of earlier cases would pile up in the file. On the first pass
    // there may be no file yet, and remove then just returns false.
    std::filesystem::remove(dir_ + "/user.reg");
    c.setup();
    // Ends the previous case's objects, so that the account list is built anew from the settings
    // just written.
    KwCommFinalize();
    KwCommInitialize();
    // Must be an ASSERT, since the lines below dereference Sys.
    ASSERT_TRUE(Sys);
    EXPECT_EQ(Sys->AccountList.size(), c.count) << c.what;
    EXPECT_EQ(Sys->AccountIndex, c.index) << c.what;
    EXPECT_EQ(Sys->SmtpEmailAddress, c.address) << c.what;
    EXPECT_EQ(Usr->GetEmailAddress(), c.address) << "the user's address falls back to the account: " << c.what;
  }
  // The last setup: one account, none selected. Selecting copies all seven texts.
  TAccountInfo* a = Sys->SelectAccount(0);
  // The pointer is used further down for SourceKey, so the test can't go on with null.
  ASSERT_TRUE(a);
  EXPECT_EQ(Sys->AccountName, "one");
  EXPECT_EQ(Sys->SmtpHostAddress, "smtp.one.test");
  EXPECT_EQ(Sys->SmtpReplyAddress, "reply-one@club.test");
  EXPECT_EQ(Sys->Pop3Server, "pop.one.test");
  EXPECT_EQ(Sys->Pop3UserName, "one");
  EXPECT_EQ(Sys->SmtpDisplayName, "Name one");
  EXPECT_EQ(Usr->GetEmailName(), "Name one");
  // SourceKey holds the manager's key, not the key of the single account below it.
  EXPECT_EQ(a->SourceKey, kIam);
  // Index -1 deselects: the call returns null and the texts copied from the account are emptied
  // again, as the next three checks show.
  EXPECT_FALSE(Sys->SelectAccount(-1));
  EXPECT_EQ(Sys->AccountIndex, -1);
  EXPECT_EQ(Sys->SmtpHostAddress, "");
  EXPECT_EQ(Usr->GetEmailName(), "");
}

// Goes through four starts: no store folder yet, a folder that can't be created, an existing
// folder, and probes that all answer no. The settings and folders are changed between a finalize
// and the next initialize.
TEST_F(Comm, FindingsReportTheStandIns) {
  // A new user: the store's folder does not exist yet, the first logon creates it. The full
  // store is there from the first start on.
  ASSERT_FALSE(std::filesystem::exists(MailStoreRoot()));
  KwCommInitialize();
  EXPECT_TRUE(Sys->HasOutlook());
  EXPECT_TRUE(Sys->HasExtendedMapi());
  EXPECT_TRUE(Sys->HasSimpleMapi());
  EXPECT_EQ(Sys->MapiSessionProgId, "MsMapi.MapiSession");
  EXPECT_FALSE(std::filesystem::exists(MailStoreRoot())) << "finding it writes nothing";
  KwCommFinalize();
  // A store that cannot be there (its folder cannot be created): the restricted mode.
  const std::string blocked = dir_ + "/blocked";
  // A plain file stands where a parent folder would be needed, so creating blocked/Mail below it
  // must fail.
  test::WriteFile(blocked, "a file, not a folder");
  PutRegString("\\Software\\KWS", "MailStoreRoot", blocked + "/Mail");
  EXPECT_EQ(MailStoreRoot(), blocked + "/Mail") << "the setting decides";
  KwCommInitialize();
  EXPECT_FALSE(Sys->HasOutlook());
  EXPECT_FALSE(Sys->HasExtendedMapi());
  EXPECT_FALSE(Sys->HasSimpleMapi());
  EXPECT_EQ(Sys->MapiSessionProgId, "");
  // Excel and the Act findings stay true, so the restricted mode takes away only what hangs on the
  // mail store.
  EXPECT_TRUE(Sys->HasExcel());
  EXPECT_TRUE(Sys->HasActObject());
  EXPECT_TRUE(Sys->HasActDatabase());
  EXPECT_FALSE(Sys->HasOutlookExpress());
  EXPECT_EQ(Sys->WordProgId, "");
  EXPECT_FALSE(Sys->IsRmt());
  KwCommFinalize();
  // An empty setting counts as no setting: the root falls back to the folder under XDG_DATA_HOME,
  // as checked below.
  PutRegString("\\Software\\KWS", "MailStoreRoot", "");

  std::filesystem::create_directories(MailStoreRoot());
  EXPECT_EQ(MailStoreRoot(), dir_ + "/data/kws/Mail");
  KwCommInitialize();
  EXPECT_TRUE(Sys->HasOutlook());
  EXPECT_TRUE(Sys->HasExtendedMapi());
  EXPECT_TRUE(Sys->HasSimpleMapi());
  EXPECT_EQ(Sys->MapiSessionProgId, "MsMapi.MapiSession");
  EXPECT_EQ(Sys->OutlookProgId, "Outlook.Application.11");
  EXPECT_FALSE(Sys->DefaultMailClient.empty());
  KwCommFinalize();

  // The mail folder exists by now, so the negative findings below can only come from these probes.
  SetStandInProbes({[] { return false; }, [] { return false; }, [] { return false; }});
  KwCommInitialize();
  EXPECT_FALSE(Sys->HasOutlook());
  EXPECT_FALSE(Sys->HasExcel());
  EXPECT_FALSE(Sys->HasActObject());
  std::string name, version;
  GetProductVersion(name, version);
  EXPECT_EQ(Sys->ProductName, name);
  EXPECT_EQ(Sys->ProductVersion, version);
  EXPECT_EQ(ApplicationTitle(), name + " " + version);
  EXPECT_FALSE(Sys->HasKwsFolder());
  // Takes effect on the running Sys object, without a new start.
  Usr->SetKwsFolder("/srv/kws");
  EXPECT_TRUE(Sys->HasKwsFolder());
  EXPECT_FALSE(Sys->GetUseExternalSmtpHost());
  Sys->SetUseExternalSmtpHost(true);
  // Read from the registry and not through Sys, which proves that the setter stored the value
  // under the Fairwick key.
  EXPECT_TRUE(GetRegBoolean("\\Software\\KWS\\Fairwick", "UseExternalSmtpHost", false));
  EXPECT_FALSE(Sys->IsDebugging());
  // Written behind the back of the running object: IsDebugging must look at the setting on each
  // call and not keep the first answer.
  PutRegBoolean("\\Software\\KWS\\ReRevode", "Debugging", true);
  EXPECT_TRUE(Sys->IsDebugging());
}

TEST_F(Comm, UserSettingsDefaultsAndRules) {
  KwCommInitialize();
  // A fresh hive: the campaigns folder is created in the user's data folder and remembered.
  std::string camp = dir_ + "/data/kws/Quillmast/Campaigns";
  EXPECT_EQ(Usr->GetCampaignFolder(), camp);
  EXPECT_EQ(GetRegString("\\Software\\KWS\\Quillmast", "EmailCampFolder", ""), camp);
  // The text is a list with one folder per CRLF-separated line. The first line is the campaign
  // folder, and the whole list is kept as given.
  Usr->SetEmailCampFolders("/a/Campaigns\r\n/b/Old");
  EXPECT_EQ(Usr->GetCampaignFolder(), "/a/Campaigns");
  EXPECT_EQ(Usr->GetEmailCampFolders(), "/a/Campaigns\r\n/b/Old");

  // Each getter is wrapped to return text, so that numbers, flags and strings fit one table.
  // BoolChar turns a flag into "T" or "F".
  struct {
    const char* what;
    std::function<std::string()> get;
    std::string want;
  } defaults[] = {
      {"transport", [] { return std::to_string(Usr->GetEmailTransport()); }, "255"},
      {"scan folder", [] { return Usr->GetEmailOutlookScanFolder(); }, "Inbox"},
      {"connections", [] { return std::to_string(Usr->GetEmailNbrConnections()); }, "4"},
      {"retries", [] { return std::to_string(Usr->GetEmailNbrRetries()); }, "2"},
      {"timeout", [] { return std::to_string(Usr->GetEmailTimeoutSecs()); }, "10"},
      {"caption 2", [] { return Usr->GetMailerValue2Caption(); }, "Value 2"},
      {"user id", [] { return Usr->GetUserId(); }, "Local"},
      {"user name", [] { return Usr->GetUserName(); }, "Local"},
      {"sent items", [] { return std::string(1, BoolChar[Usr->GetEmailSaveToSentItems()]); }, "T"},
      {"show progress", [] { return std::string(1, BoolChar[Usr->GetShowProgress()]); }, "T"},
      {"details", [] { return std::string(1, BoolChar[Usr->GetShowProgressDetails()]); }, "F"},
      {"support", [] { return Usr->GetSupportEmail(); }, KwDefaultSupportEmail},
  };
  for (auto& d : defaults) EXPECT_EQ(d.get(), d.want) << d.what;

  // A Boolean stored only in the shared section is read from there.
  PutRegBoolean("\\Software\\KWS\\Fairwick", "ShowProgress", false);
  EXPECT_FALSE(Usr->GetShowProgress());

  Usr->SetUserName("Jones");
  Usr->SetUserName("Local");
  EXPECT_EQ(Usr->GetUserName(), "Jones") << "\"Local\" is never written";
  // The id is trimmed and its first letter raised before it is stored.
  Usr->SetUserId("  smith ");
  EXPECT_EQ(GetRegString("\\Software\\KWS", "UserId", ""), "Smith");
  {
    test::ScriptedPrompts prompts;
    // The answer has to be queued before the call that asks.
    prompts.Answer(pbOK);
    Usr->SetUserId("   ");
    EXPECT_EQ(prompts.Asked().at(0).text, "KwComm.SetUserId to blank ???");
    // The fallback "x" tells a stored empty text from a missing value: the blank id is written in
    // spite of the prompt.
    EXPECT_EQ(GetRegString("\\Software\\KWS", "UserId", "x"), "");
  }
  Usr->SetServerList("alpha\r\nbeta");
  // As with the campaign folders, the first line of the list is the one in use.
  EXPECT_EQ(Usr->GetServerName(), "alpha");
  Usr->SetServerName("gamma");
  EXPECT_EQ(Usr->GetServerName(), "gamma");
  Usr->SetShowStartupTips(false);
  // The value name ends in the product name, so each program keeps its own choice. The default
  // true makes sure that a stored false was found.
  EXPECT_FALSE(GetRegBoolean("\\Software\\KWS", "ShowStartupTips_" + Sys->ProductName, true));
  Usr->SetActDbName("/home/a/contacts.dbf");
  EXPECT_EQ(GetRegString("\\Software\\KWS\\Fairwick", "ActDbName", ""), "/home/a/contacts.dbf");
  Usr->SetEmailLastMemoFile("/home/a/news.htm");
  EXPECT_EQ(GetRegString("\\Software\\KWS\\Quillmast", "EmailLastMemoFile", ""), "/home/a/news.htm");
  Usr->SetEmailTransport(2);
  EXPECT_EQ(Usr->GetEmailTransport(), 2);
  // Parts get a capital first letter, a blank part is left out, and the suffix follows a comma.
  EXPECT_EQ(FormatPersonName("mr", "john", " ", "smith", "jr"), "Mr John Smith, Jr");
  // With no last name the space before the comma stays, and the check pins that exact text.
  EXPECT_EQ(FormatPersonName("", "ann", "b", "", "sr"), "Ann B , Sr");
  EXPECT_EQ(FormatPersonName("", "", "", "", ""), "");
}

// Setting a password and reading one must both throw, and the settings file must hold no trace of
// the attempt.
TEST_F(Comm, PasswordsFailClearlyWithoutASecretServiceAndAreNeverStored) {
  // This process has no session bus (the secret store's own tests run a real one).
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  KwCommInitialize();
  EXPECT_THROW(Usr->SetEmailPassword("s3cret-pass"), secret::ESecretUnavailable);
  EXPECT_THROW(Usr->SetPassword("s3cret-pass"), secret::ESecretUnavailable);
  EXPECT_THROW(Usr->GetEmailPassword(), secret::ESecretUnavailable);
  std::string hive;
  try {
    // The file may not exist if nothing was written. The read then throws, hive stays empty and
    // both checks below hold.
    hive = test::ReadFile(dir_ + "/user.reg");
  } catch (...) {
  }
  EXPECT_EQ(hive.find("s3cret"), std::string::npos);
  // Looks for a value name that ends in Password, which would also catch a password stored in some
  // changed form.
  EXPECT_EQ(hive.find("Password\"="), std::string::npos);
}

TEST_F(Comm, MachineHiveAndProgramFiles) {
  // The fixture doesn't know this variable or KWS_SHARE_DIR, so the test removes both at its end.
  // It uses only EXPECT checks, and a failed one doesn't skip that.
  setenv("KWS_MACHINE_REGISTRY", (dir_ + "/machine.reg").c_str(), 1);
  // The machine file doesn't exist yet: a missing file reads as empty values, not as an error.
  EXPECT_EQ(GetRegisteredOwner(), "");
  EXPECT_FALSE(AppPathExists("Tool"));
  std::filesystem::create_directories(dir_ + "/bin");
  test::WriteFile(dir_ + "/bin/Tool.exe", "");
  test::WriteFile(dir_ + "/machine.reg",
                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                  "\"RegisteredOwner\"=\"Fairwick Golf Club\"\n\"RegisteredOrganization\"=\"Members\"\n"
                  "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tool.exe]\n"
                  "\"Path\"=\"" + dir_ + "/bin\"\n");
  EXPECT_EQ(GetRegisteredOwner(), "Fairwick Golf Club");
  EXPECT_EQ(GetRegisteredOrganization(), "Members");
  // AppPathExists adds ".exe" to the name to find the key, whose Path names the folder that holds
  // the program.
  EXPECT_TRUE(AppPathExists("Tool"));
  EXPECT_FALSE(AppPathExists("Other"));
  EXPECT_FALSE(RegKeyExists("\\SOFTWARE\\Microsoft")) << "the user's hive is another file";

  setenv("KWS_SHARE_DIR", (dir_ + "/share").c_str(), 1);
  std::filesystem::create_directories(dir_ + "/share");
  test::WriteFile(dir_ + "/share/tips.txt", "tip");
  EXPECT_EQ(FindProgramFile("tips.txt"), dir_ + "/share/tips.txt");
  // A file that isn't found gives an empty string, so callers have to test for that before they
  // open it.
  EXPECT_EQ(FindProgramFile("none.txt"), "");
  unsetenv("KWS_SHARE_DIR");
  unsetenv("KWS_MACHINE_REGISTRY");
}

// A damaged settings file is found once at start, told once with its file and line, and the
// program ends before it reads or writes anything else.
TEST_F(Comm, ADamagedSettingsFileEndsTheStartWithOneMessage) {
  const std::string file = dir_ + "/user.reg";
  const std::string damaged =
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\KWS\\Quillmast]\r\n\"EmailAddress\"=\"sec@club.test\"\r\n"
      "\"EmailNbrConnections\"=dword:zz\r\n";
  test::WriteFile(file, damaged);
  // The names in the folder are noted before the start and compared afterwards, so a backup, lock
  // or temporary file left beside the settings would show.
  std::set<std::string> before;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) before.insert(e.path().filename().string());
  test::ScriptedPrompts prompts;
  prompts.Answer(pbOK);
  const char* argv[] = {"quillmast", nullptr};
  try {
    TKwSharedModules modules(1, argv);
    // The constructor has to throw. The line after it runs only if the start went through.
    ADD_FAILURE() << "the program started on a damaged settings file";
  } catch (const EStartRefused& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  // The text of the first prompt is read next, so a wrong count must end the test here.
  ASSERT_EQ(prompts.Asked().size(), 1u) << "one message";
  const std::string& text = prompts.Asked()[0].text;
  EXPECT_NE(text.find(file + " line 5"), std::string::npos) << text;
  // A refused start leaves no half-built globals that later code could take for a running program.
  EXPECT_EQ(Sys, nullptr);
  EXPECT_EQ(Usr, nullptr);
  EXPECT_EQ(test::ReadFile(file), damaged);
  std::set<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) after.insert(e.path().filename().string());
  EXPECT_EQ(after, before) << "nothing was written beside it";
}
