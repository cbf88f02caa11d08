// Wrapper texts and the database exception.
#include <gtest/gtest.h>

#include "KwAccess.h"
#include "KwErrs.h"
#include "KwTestEnv.h"

// Compares whole texts, including each \r that breaks a line, so a change of wording or layout
// fails here.
TEST(KwErrs, ExactTexts) {
  EXPECT_EQ(DiskFullText(5), "");
  EXPECT_EQ(DiskFullText(101),
            "Error Number 101 Encountered.\rCheck your hard disk free space.\r"
            "Record this Error Number or print the screen for reference.");
  struct Case { int32_t code; const char* last; };
  // Only the number and the closing advice differ between these codes; the loop builds the shared
  // part around them.
  const Case cases[] = {{9903, "File Not Found"},
                        {3, "Invalid Path to Data Files"},
                        {10306, "Maximum Number of Workstations (50)\rAttempting access file exceeded."},
                        {10399, "Cannot Open Locked File"},
                        {12345, "Contact Your KWS Representative"}};
  for (const Case& c : cases) {
    std::string t = FileOpenErrText("/club/Member.DAT", c.code);
    EXPECT_EQ(t, "Error Opening File=\"/club/Member.DAT\"\rError Number " + std::to_string(c.code) +
                     "\rRecord this Error Number or print the screen for reference.\r" + c.last);
  }
  // The procedure name is expected to lose its "Long" tail, and an empty file name to read as
  // "Unknown File".
  EXPECT_EQ(CheckIsamErrorText(29999, "", "GetRecord-Long"),
            "(Error Detected. Performing procedure - \"GetRecord-\"\rFile: Unknown File\r"
            "Attempted To Retrieve Record 0.");
  EXPECT_EQ(NotOpenText("", 10341, "Get Rec"),
            "Unknown File not open for operation, Error Number 10341.\r\"Get Rec\"\r"
            "Record this Error Number or Print the Screen for Reference.");
}

TEST(KwAccess, ExceptionTextAndMissingFiles) {
  // The exception takes its numbers from the engine's globals, so they are set by hand first. Lock
  // error 10140 is expected to come out as 10399.
  IsamOK = false;
  IsamError = 10140;
  IsamDOSError = 0;
  EKwFileError e("KwFile.Test", "/x/Member.DAT", "boom");
  EXPECT_EQ(e.ErrorNumber, 10399);
  EXPECT_STREQ(e.what(),
               "KwFile.Test:  File=/x/Member.DAT IsamError=10399=A lock prevents the operation "
               "IsamOK=False Msg=boom");
  // Clears the made-up failure before the engine is started and used below.
  IsamOK = true;
  IsamError = 0;

  ASSERT_TRUE(InitIsam());
  std::string dir = kw::test::MakeTempDir("open");
  // One path lacks only the file, the other its folder as well; either of the two known texts is
  // accepted for both.
  for (std::string name : {dir + "/Member.DAT", dir + "/nofolder/Member.DAT"}) {
    IsamFileBlockPtr fb = nullptr;
    try {
      OpenFile(fb, name);
      FAIL() << "opened " << name;
    } catch (const EKwFileError&) {
      FAIL() << "wrong class";
    } catch (const std::runtime_error& x) {
      std::string t = x.what();
      // A find from position 0 backwards can match only at the start, so this checks the prefix.
      EXPECT_EQ(t.rfind("KwErrs.FileOpenErr:\r", 0), 0u) << t;
      bool known = t.find("\rFile Not Found") != std::string::npos ||
                   t.find("\rInvalid Path to Data Files") != std::string::npos;
      EXPECT_TRUE(known) << t;
    }
    EXPECT_EQ(fb, nullptr);
  }
  // Failed opens must leave the count of open files at zero.
  EXPECT_EQ(KwApproxOpenFiles, 0);
}
