/*
 * Turns error codes into message texts and reports them in one of two ways. DiskFull and
 * FileOpenErr throw a runtime_error, while CheckIsamError and ShowNotOpen put up an error box and
 * let the caller go on. The wording sits in separate text functions, which can be used without
 * raising or showing anything. For the two throwing functions an empty text means there is nothing
 * to report. AskYesNo stands apart and puts a question to the user.
 */
#include "KwErrs.h"

#include <stdexcept>

#include "Isam.h"
#include "KwPrompt.h"

// Quoted in the "too many files" messages. Nothing here updates it, so those messages show 0
// unless other code keeps the count.
int32_t KwApproxOpenFiles = 0;

namespace {
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
// Counts bytes, not characters; a shorter string comes back whole.
std::string Cut(const std::string& s, size_t n) { return s.substr(0, n); }
}  // namespace

// Codes other than 101 and 10075 give an empty text, so DiskFull can be called with any result
// code, 0 included, and throws for these two alone.
std::string DiskFullText(int32_t code) {
  if (code != 101 && code != 10075) return {};
  return "Error Number " + std::to_string(code) + " Encountered." + "\r" +
         "Check your hard disk free space." + "\r" +
         "Record this Error Number or print the screen for reference.";
}

void DiskFull(int32_t code) {
  std::string t = DiskFullText(code);
  if (!t.empty()) throw std::runtime_error("KwErrs.DiskFull:\r" + t);
}

// Every code except 0 yields a text, because unlisted codes fall to the default line. Codes with
// the same meaning share a case: 3 and 9900 both report an invalid path.
std::string FileOpenErrText(const std::string& fileName, int32_t code) {
  if (code == 0) return {};
  std::string line;
  switch (code) {
    case 2: case 9903: line = "File Not Found"; break;
    case 3: case 9900: line = "Invalid Path to Data Files"; break;
    case 4: case 9901:
      line = "Too Many Files Open\rApproximate file open count = " +
             std::to_string(KwApproxOpenFiles);
      break;
    case 83: case 152: case 10110: line = "Drive Not Ready"; break;
    case 101: case 10075: line = "Check Your Hard Disk Free Space"; break;
    case 150: line = "Disk is write-protected"; break;
    case 162: case 163:
      line = "File In Use By Another WorkStation\rNot Allowed For Current Processing";
      break;
    case 9902: line = "Requested Directory is Full"; break;
    case 9904: line = "Invalid File Descriptor"; break;
    case 10010: case 10445: line = "Index File Probably Corrupt"; break;
    case 10030: case 10100: case 10356: line = "Insufficient Memory."; break;
    case 10180: case 10455: line = "Invalid Network Definition\rDelete some \".DIA\" files."; break;
    case 10306:
      line = "Maximum Number of Workstations (" + std::to_string(IsamMaxStationNr) +
             ")\rAttempting access file exceeded.";
      break;
    case 10342: case 10355: line = "Cannot Open Locked File\rMake sure \"SHARE\" has been enabled"; break;
    case 10397: case 10399: line = "Cannot Open Locked File"; break;
    default: line = "Contact Your KWS Representative";
  }
  return "Error Opening File=" + Quoted(Cut(fileName, 80)) + "\r" + "Error Number " +
         std::to_string(code) + "\r" +
         "Record this Error Number or print the screen for reference." + "\r" + line;
}

void FileOpenErr(const std::string& fileName, int32_t code) {
  std::string t = FileOpenErrText(fileName, code);
  if (!t.empty()) throw std::runtime_error("KwErrs.FileOpenErr:\r" + t);
}

// The label is cut to 10 bytes, so "SetActiveFiler" appears as "SetActiveF". Code 29999 gets its
// own sentence and its number is left out.
std::string CheckIsamErrorText(int32_t code, const std::string& fileName,
                               const std::string& label) {
  std::string t = "(Error Detected. Performing procedure - " + Quoted(Cut(label, 10));
  if (code != 29999) t += "\rError Number " + std::to_string(code);
  t += "\rFile: " + (fileName.empty() ? std::string("Unknown File") : Quoted(Cut(fileName, 80)));
  t += "\r";
  if (code == 4 || code == 9901)
    t += "Too many files open.  Approximate file open count = " +
         std::to_string(KwApproxOpenFiles);
  else if (code == 29999)
    t += "Attempted To Retrieve Record 0.";
  else
    t += IsamErrorText(code);
  return t;
}

// Returns true when an error was shown, false for success or for a code the caller expects. Unused
// accept values can be 0, since code 0 already counts as success.
bool CheckIsamError(int32_t accept1, int32_t accept2, int32_t accept3, int32_t code,
                    const std::string& fileName, const std::string& label) {
  if (code == 0 || code == accept1 || code == accept2 || code == accept3) return false;
  kw::ShowMessage(CheckIsamErrorText(code, fileName, label), kw::PromptKind::Error);
  return true;
}

// Does not test the code, so the caller decides beforehand that the file is not open. Name and
// label appear uncut here.
std::string NotOpenText(const std::string& fileName, int32_t code, const std::string& label) {
  return (fileName.empty() ? std::string("Unknown File") : Quoted(fileName)) +
         " not open for operation, Error Number " + std::to_string(code) + "." + "\r" +
         Quoted(label) + "\r" + "Record this Error Number or Print the Screen for Reference.";
}

void ShowNotOpen(const std::string& fileName, int32_t code, const std::string& label) {
  kw::ShowMessage(NotOpenText(fileName, code, label), kw::PromptKind::Error);
}

bool AskYesNo(const std::string& text) {
  kw::PromptRequest r;
  r.kind = kw::PromptKind::Confirmation;
  r.caption = "Fairwick";
  r.text = text;
  r.buttons = kw::pbYes | kw::pbNo;
  // Yes is the default button, so the question should be worded with that in mind.
  r.defaultButton = kw::pbYes;
  // An answer other than Yes counts as no.
  return kw::Prompt(r).button == kw::pbYes;
}
