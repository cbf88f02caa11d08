// Quillmast's main window, campaigns: the campaign folders of the campaigns folder, saving and
// restoring the campaign on screen, the campaign list, the subject and the New / Load / Save
// Campaign commands.
//
// A campaign folder (named by the subject, CampFolderFromSubject) holds:
//   memo.HTM     the memo text byte for byte, every picture referenced as "cid:" + file name;
//   memo.XlsVar  sheet 0, one column per variable with a fixed value: row 0 name, row 1 value;
//   list.XLS     (with an address-list name) row k = send-list entry k, columns send mark,
//                Email, Name; row 0 the headings "Ignore", "Email", "Name";
//   list.XlsSel  (with an address-list name) one row per complete Variable Filter row:
//                connective, variable, test, value;
//   NAME.JPG     each embedded picture;
//   SentTo.txt   once the campaign has mailed someone: whom it has mailed (TCampSends), written
//                after every send too.
// Beside it, subject + "_PREV" holds the campaign as it was before its latest save.
//
// Rules this unit keeps:
//  - a save never leaves a campaign without a whole copy: the new folder is written whole under
//    a name no subject can take ("." + subject + ".saving", then ".saved"), and only then put in
//    the campaign folder's place; the old folder becomes the _PREV folder. The scan of the
//    campaigns folder puts back a campaign whose folder is missing after an interrupted save;
//  - a subject is any mail subject that IsValidSubject takes; its folder name is always a plain
//    name of the campaigns folder, so nothing ever creates, renames or deletes a folder outside it;
//  - a new campaign takes the subject of an existing one only when the user says so;
//  - files and folders are written private to the user, every file atomically.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "KwAtomicFile.h"
#include "KwComm.h"
#include "KwGrid.h"
#include "KwLogr.h"
#include "KwPaths.h"
#include "KwProg.h"
#include "KwPrompt.h"
#include "KwQt.h"
#include "KwTabs.h"
#include "KwUtil.h"
#include "QmCamp.h"
#include "QmCampList.h"
#include "QmData.h"
#include "QmMain.h"
#include "QmUtil.h"
#include "XLSBook.h"

namespace fs = std::filesystem;

namespace {

using kw::Q;

constexpr int kWord = 1, kVariable = 2, kTest = 3, kValue = 4;

// Test support: a process whose environment names a step of the save ends itself there at once,
// as a crash or a power loss would end it.
void SaveStep(const char* Step) {
  const char* at = std::getenv("KWS_TEST_SAVE_KILL_AT");
  if (at && std::string(at) == Step) raise(SIGKILL);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

void SyncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

const char* const kInUse = "\rStop other applications that may be using the folder and try again.";

std::string ErrorPart() { return "\r\rError=" + kw::LastErrorText(); }

// The working names of a save beside the campaign folder (Name is the folder's name): no folder
// name of a subject begins with a dot, and the scan lists no folder that does.
std::string SavingFolder(const std::string& Root, const std::string& Name) { return Root + "/." + Name + ".saving"; }
std::string SavedFolder(const std::string& Root, const std::string& Name) { return Root + "/." + Name + ".saved"; }
std::string OldFolder(const std::string& Root, const std::string& Name) { return Root + "/." + Name + ".old"; }

// Removes a working folder of the campaigns folder; throws when it stays.
void RemoveWorkFolder(const std::string& Folder, const std::string& Root) {
  if (!Exists(Folder)) return;
  if (!kw::DelDir(Folder, Root) || Exists(Folder))
    throw std::runtime_error("Cannot delete folder=" + Folder + " because it is in use." + kInUse + ErrorPart());
}

// The file-name part of a memo or list name inside a campaign folder: a plain name, never a path;
// the subject when nothing of the name can be used.
std::string FileBase(const std::string& Name, const std::string& Fallback) {
  std::string s = SubjectFromName(Name);
  // A draft's memo is named by its subject, which may hold a folder separator.
  if (s.find_first_of("/\\") != std::string::npos) s = CampFolderFromSubject(s);
  return s.empty() ? Fallback : s;
}

// A name that can only mean a folder or file directly inside its folder.
bool IsFolderName(const std::string& Name) { return !Name.empty() && Name[0] != '.' && Name.find('/') == std::string::npos; }

bool IsPlainFileName(const std::string& Name) {
  return !Name.empty() && Name[0] != '.' && Name.find('/') == std::string::npos &&
         Name.find('\\') == std::string::npos;
}

}  // namespace

std::string CampaignsFolder() { return kw::Usr ? kw::Usr->GetCampaignFolder() : std::string("."); }

// ---------------------------------------------------------------------------------------------
// The campaign folders

void RotateCampFolder(const std::string& Folder, const std::string& Whole) {
  const std::string root = fs::path(Folder).parent_path().string();
  const std::string subj = fs::path(Folder).filename().string();
  const std::string prev = Folder + "_PREV";
  const std::string old = OldFolder(root, subj);
  // The previous _PREV goes aside in one step, so that no half-deleted _PREV is ever left.
  RemoveWorkFolder(old, root);
  if (Exists(prev) && !kw::MoveFileTo(prev, old))
    throw std::runtime_error("Cannot delete folder=" + prev + " because it is in use." + kInUse + ErrorPart());
  SaveStep("prev-aside");
  // A refused rename puts the _PREV folder back where it was.
  struct PrevBack {
    const std::string &prev, &old;
    bool done = false;
    ~PrevBack() {
      if (!done && Exists(old) && !Exists(prev)) kw::MoveFileTo(old, prev);
    }
  } prevBack{prev, old};
  if (IsDir(Folder)) {
    // The new folder and the old one change places in one step where the file system can.
    const bool exchanged = !std::getenv("KWS_TEST_SAVE_NO_EXCHANGE") &&
                           syscall(SYS_renameat2, AT_FDCWD, Whole.c_str(), AT_FDCWD, Folder.c_str(),
                                   RENAME_EXCHANGE) == 0;
    if (exchanged) {
      SyncFolder(root);
      SaveStep("exchanged");
      if (!kw::MoveFileTo(Whole, prev))
        kw::Log("QmMain.Rotate-Camp-Folder", "Cannot rename folder=" + Whole + " " + kw::LastErrorText());
    } else {
      if (!kw::MoveFileTo(Folder, prev))
        throw std::runtime_error("Cannot rename folder=" + Folder + " because it is in use." + kInUse + ErrorPart());
      SyncFolder(root);
      SaveStep("moved-aside");
      if (!kw::MoveFileTo(Whole, Folder)) {
        const std::string text = "Cannot rename folder=" + Whole + " because it is in use." + kInUse + ErrorPart();
        kw::MoveFileTo(prev, Folder);  // the campaign stays where it was
        throw std::runtime_error(text);
      }
    }
  } else if (!kw::MoveFileTo(Whole, Folder)) {
    throw std::runtime_error("Cannot create folder=" + Folder + kInUse + ErrorPart());
  }
  prevBack.done = true;
  SyncFolder(root);
  SaveStep("placed");
  // The campaign is saved: a folder left over here is removed by the next save.
  if (Exists(old) && !kw::DelDir(old, root)) kw::Log("QmMain.Rotate-Camp-Folder", "Cannot delete folder=" + old);
}

void ScanCampFolder(const std::string& Folder, TCampItem* Item) {
  std::error_code ec;
  fs::file_time_type memoTime{}, listTime{};
  bool memoSeen = false, listSeen = false;
  for (auto it = fs::directory_iterator(Folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    const std::string ext = kw::UpperAscii(it->path().extension().string());
    const auto t = it->last_write_time(ec);
    if (ext == ".HTM" && (!memoSeen || t > memoTime)) {
      memoSeen = true;
      memoTime = t;
      Item->Memo = it->path().stem().string();
      struct stat st{};
      if (stat(it->path().c_str(), &st) == 0) Item->LastRun = FileTimeText(int64_t(st.st_mtime));
    } else if (ext == ".XLS" && (!listSeen || t > listTime)) {
      listSeen = true;
      listTime = t;
      Item->AddrList = it->path().stem().string();
    }
  }
}

// Puts back a campaign whose folder is missing after an interrupted save: from the folder the
// save had written whole, else, when the save had begun, from its _PREV folder.
static void RestoreInterruptedSaves(const std::string& Root) {
  std::error_code ec;
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(Root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  auto restore = [&](const std::string& from, const std::string& subj) {
    const std::string folder = Root + "/" + subj;
    if (kw::MoveFileTo(Root + "/" + from, folder)) {
      kw::Log("QmMain.Scan-Camp-Folders", "Restored Campaign=" + subj + " from " + from);
      names.push_back(subj);
      SyncFolder(Root);
    }
  };
  const std::vector<std::string> all = names;
  for (const std::string& n : all) {
    const std::string tail = ".saved";
    if (n.size() > tail.size() + 1 && n[0] == '.' && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
      const std::string subj = n.substr(1, n.size() - tail.size() - 1);
      if (IsFolderName(subj) && !has(subj) && IsDir(Root + "/" + n)) restore(n, subj);
    }
  }
  for (const std::string& n : all) {
    if (!IsPrevFolder(n)) continue;
    const std::string subj = n.substr(0, n.size() - 5);
    // A _PREV folder alone is the remainder of a campaign the user deleted or renamed: only a
    // save under way brings it back.
    if (!subj.empty() && !has(subj) && (has("." + subj + ".saving") || has("." + subj + ".old")) &&
        IsDir(Root + "/" + n))
      restore(n, subj);
  }
}

void ScanCampFolders(const std::string& Root) {
  if (!CampList) throw EQmAssertion("CampList is nil");
  kw::LogEnter("QmMain.Scan-Camp-Folders", "CampaignFolder=" + Root);
  CampList->Clear();
  if (IsDir(Root)) RestoreInterruptedSaves(Root);
  std::error_code ec;
  for (auto it = fs::directory_iterator(Root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || IsPrevFolder(name)) continue;
    // Only a folder that its subject names again is a campaign: saving it must meet the same folder.
    const std::string subj = CampSubjectFromFolder(name);
    if (CampFolderFromSubject(subj) != name || !IsValidSubject(subj)) {
      kw::Log("QmMain.Scan-Camp-Folders", "Not a campaign folder=" + name);
      continue;
    }
    TCampItem* item = CampList->AddItem(subj, "", "", "");
    ScanCampFolder(it->path().string(), item);
    if (item->Memo.empty()) CampList->Remove(item);
  }
  CampList->Sort();
  kw::LogExit("QmMain.Scan-Camp-Folders", "CampList.Count=" + std::to_string(CampList->Count()));
}

// ---------------------------------------------------------------------------------------------
// The current campaign

TCampItem* TfQmMain::CurrentCamp() const {
  if (!CampList) throw EQmAssertion("CampList is nil");
  if (!CampList->CurrentItem()) throw EQmAssertion("CampList.CurrentItem is nil");
  return CampList->CurrentItem();
}

std::string TfQmMain::GetCampSubj() const { return CurrentCamp()->Subj; }
std::string TfQmMain::GetCampMemo() const { return CurrentCamp()->Memo; }
std::string TfQmMain::GetCampAddrList() const { return CurrentCamp()->AddrList; }

void TfQmMain::SetCampSubj(const std::string& Value) {
  if (Value == GetCampSubj()) return;
  std::string error;
  ChangeCampSubj(Value, error);
}

void TfQmMain::SetCampMemo(const std::string& Name) {
  TCampItem* item = CurrentCamp();
  if (!Name.empty() && item->Subj.empty()) {
    const std::string subj = SubjectFromName(kw::ExtractFileNameNoExt(Name));
    if (!subj.empty()) SetCampSubj(subj);
  }
  CurrentCamp()->Memo = Name;
  pStatusMemo->setText(Q(Name));
}

void TfQmMain::SetCampMemoFromDraft(const std::string& Subject) {
  const std::string current = GetCampSubj();
  if (current.empty()) {
    SetCampSubj(Subject);
  } else if (current != Subject &&
             kw::ConfirmIf("The draft's subject is '" + Subject + "', and this campaign's subject is '" + current +
                               "'.\rUse the draft's subject for the campaign?\r(No keeps '" + current + "'.)",
                           true)) {
    SetCampSubj(Subject);
  }
  CurrentCamp()->Memo = Subject;
  pStatusMemo->setText(Q(Subject));
}

void TfQmMain::SetCampAddrList(const std::string& Name) {
  CurrentCamp()->AddrList = Name;
  pStatusList->setText(Q(Name));
}

void TfQmMain::ShowCampStatus() {
  const TCampItem* item = CampList ? CampList->CurrentItem() : nullptr;
  pStatusMemo->setText(item ? Q(item->Memo) : QString());
  pStatusList->setText(item ? Q(item->AddrList) : QString());
}

void TfQmMain::EnableLoadCampaign() {
  if (Streaming || !CampList) return;
  bLoadCampaign->setEnabled(CampList->Count() > 1 ||
                            (CampList->Count() == 1 && !CampList->Item(0)->Memo.empty()));
}

bool TfQmMain::ChangeCampSubj(const std::string& New, std::string& Error) {
  Error.clear();
  TCampItem* item = CurrentCamp();
  const std::string Old = item->Subj;
  const std::string root = CampaignsFolder();
  const std::string oldFolder = CampFolderIn(root, Old);
  const std::string newFolder = CampFolderIn(root, New);
  if (Streaming) {
    // the caller's subject is taken as it is; nothing is saved in this mode
  } else if (SameSubject(New, Old)) {
    // The same subject in other letter case: the folder follows, so that the next save does not
    // leave a second folder beside it.
    if (New != Old && !Old.empty() && IsValidSubject(New) && IsDir(oldFolder) && !MoveCampFolder(oldFolder, newFolder))
      Error = "Could not change the Subject from " + Old + " to " + New;
  } else if (New.empty()) {
    Error = "Subject cannot be blank";
  } else if (!IsValidSubject(New)) {
    Error = CampSubjectError(New);
  } else if (const int other = CampList->IndexOf(New); other >= 0 && CampList->Item(size_t(other)) != item) {
    if (!Old.empty()) {
      Error = "'" + New + "' is already a campaign";
    } else {
      // A new campaign takes an existing subject only when the user says so; its first save then
      // keeps the other campaign as the _PREV folder.
      if (!kw::ConfirmIf("'" + New + "' is already a campaign.\rReplace that campaign with this one when it is saved?",
                         true))
        return false;
      CampList->Delete(size_t(other));
    }
  } else if (!Old.empty() && IsDir(oldFolder) &&
             kw::ConfirmIf("Change the Subject from '" + Old + "' to '" + New + "'?", true)) {
    if (!MoveCampFolder(oldFolder, newFolder)) Error = "Could not change the Subject from " + Old + " to " + New;
  }
  if (!Error.empty()) {
    kw::ShowMessage(Error, kw::PromptKind::Error);
    return false;
  }
  xSubject->setText(Q(New));
  item->Subj = New;
  CalledSubject = New;
  kw::ProgSetSubject(New);
  return true;
}

void TfQmMain::xSubjectExit() {
  if (subjectExitBusy_) return;
  subjectExitBusy_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{subjectExitBusy_};
  const std::string text = kw::Trim(xSubject->text().toStdString());
  std::string error;
  if (text == GetCampSubj() || ChangeCampSubj(text, error)) {
    xSubject->setText(Q(GetCampSubj()));  // also empties the edit's undo history
    return;
  }
  xSubject->setText(Q(GetCampSubj()));
  if (xSubject->isVisible() && xSubject->isEnabled()) xSubject->setFocus();
}

// ---------------------------------------------------------------------------------------------
// Saving

void TfQmMain::SaveMemoHtm(const std::string& FileName) {
  kw::WriteFileAtomic(FileName, MemoHtml, kw::kPrivateFileMode);
}

void TfQmMain::SaveMemoVars(const std::string& FileName) {
  kw::xls::TXLSBook book;
  book.Filename = FileName;
  kw::xls::TSheet& sheet = book.Sheets().Items(0);
  int col = 0;
  for (int i = 0; i < VarItemCount; ++i) {
    const TVarItem& v = VarList.Item(i);
    if (v.Value.empty()) continue;
    sheet.SetAsString(col, 0, v.VarName);
    sheet.SetAsString(col, 1, v.Value);
    ++col;
  }
  WriteXls("QmMain.Save-MemoVars", &book, true);
}

std::unique_ptr<kw::xls::TXLSBook> TfQmMain::AddrBook() const {
  auto book = std::make_unique<kw::xls::TXLSBook>();
  kw::xls::TSheet& sheet = book->Sheets().Items(0);
  sheet.FixedRows = 1;
  const int n = MailList ? MailList->Count() : 0;
  for (int k = 0; k < n; ++k)
    for (int c = vcIgnore; c <= vcName; ++c) sheet.SetAsString(c, k, MailList->GetCell(c, k));
  return book;
}

void TfQmMain::SaveAddr(const std::string& FileName) {
  auto book = AddrBook();
  book->Filename = FileName;
  WriteXls("QmMain.Save-Addr", book.get(), true);
}

void TfQmMain::SaveSel(const std::string& FileName) {
  kw::xls::TXLSBook book;
  book.Filename = FileName;
  kw::xls::TSheet& sheet = book.Sheets().Items(0);
  const std::string word = xSelectAnyAll->currentText() == "ANY" ? "OR" : "AND";
  int row = 0;
  for (int r = 1; r <= SelGrid->Rows(); ++r) {
    const std::string var = kw::Trim(SelGrid->Cell(kVariable, r).toStdString());
    const std::string test = kw::Trim(SelGrid->Cell(kTest, r).toStdString());
    if (var.empty() || test.empty()) continue;
    sheet.SetAsString(0, row, r == 1 ? std::string() : word);
    sheet.SetAsString(1, row, var);
    sheet.SetAsString(2, row, test);
    sheet.SetAsString(3, row, SelGrid->Cell(kValue, r).toStdString());
    ++row;
  }
  WriteXls("QmMain.Save-Sel", &book, true);
}

bool TfQmMain::SaveCampaign() {
  if (Streaming) return true;
  if (!fQmData->SaveXlsMail()) return false;
  if (!HasMemoToSave()) {
    pTab->SetActivePage(pTab_Memo);
    kw::ShowMessage("Cannot save the campaign until a Memo has been loaded.", kw::PromptKind::Warning);
    return false;
  }
  const std::string subj = GetCampSubj();
  if (subj.empty()) {
    kw::ShowMessage("Subject is blank.", kw::PromptKind::Warning);
    if (xSubject->isVisible()) xSubject->setFocus();
    return false;
  }
  // A subject always names a folder of the campaigns folder itself.
  const std::string folderName = CampFolderFromSubject(subj);
  if (!IsValidSubject(subj) || !IsFolderName(folderName))
    throw EQmAssertion("QmMain.Save-Campaign: CampSubj=" + subj);
  if (kw::Usr) kw::Usr->SetEmailCampaign(subj);
  const std::string root = CampaignsFolder();
  const std::string folder = root + "/" + folderName;
  const char* tag = "QmMain.Save-Campaign";
  kw::LogEnter(tag, "CampSubj=" + subj + " CampFolder=" + folder);
  struct Closer {
    const char* tag;
    ~Closer() { kw::LogExit(tag); }
  } closer{tag};
  const std::string memo = GetCampMemo();
  if (memo.empty()) throw EQmAssertion("QmMain.Save-Campaign: CampMemo is blank");
  const std::string memoBase = FileBase(memo, subj);
  const std::string list = GetCampAddrList();
  const std::string listBase = FileBase(list, subj);
  for (int i = 0; i < EmbedList.Count(); ++i)
    if (!IsPlainFileName(EmbedList.Strings(i)))
      throw std::runtime_error("The picture name \"" + EmbedList.Strings(i) +
                               "\" cannot be stored in the campaign folder. Nothing was saved.");

  kw::MakeDirs(root, true);
  const std::string saving = SavingFolder(root, folderName);
  const std::string saved = SavedFolder(root, folderName);
  RemoveWorkFolder(saving, root);
  RemoveWorkFolder(saved, root);
  if (mkdir(saving.c_str(), kw::kPrivateFolderMode) != 0)
    throw std::runtime_error("Cannot create folder=" + saving + kInUse + ErrorPart());
  SaveStep("begin");
  SaveMemoHtm(saving + "/" + memoBase + ".HTM");
  SaveStep("memo");
  SaveMemoVars(saving + "/" + memoBase + ".XlsVar");
  if (!list.empty()) {
    SaveAddr(saving + "/" + listBase + ".XLS");
    SaveSel(saving + "/" + listBase + ".XlsSel");
  }
  for (int i = 0; i < EmbedList.Count(); ++i)
    kw::WriteFileAtomic(saving + "/" + EmbedList.Strings(i), EmbedList.MemStream(i), kw::kPrivateFileMode);
  if (CampSends.Count() > 0) CampSends.Save(saving);  // a campaign never sent keeps its usual files
  SaveStep("files");
  SyncFolder(saving);
  if (!kw::MoveFileTo(saving, saved))
    throw std::runtime_error("Cannot rename folder=" + saving + " because it is in use." + kInUse + ErrorPart());
  SyncFolder(root);
  SaveStep("written");
  RotateCampFolder(folder, saved);
  SaveStep("done");

  // The list of the last saved campaign, for Last Run of the Address List tab.
  if (!list.empty()) {
    auto book = AddrBook();
    book->Filename = LastRunFileName();
    WriteXls("QmMain.Save-Addr", book.get(), true);
    bImportLastRun->setEnabled(true);
  }
  TCampItem* item = CurrentCamp();
  item->Memo = memoBase;
  if (!list.empty()) item->AddrList = listBase;
  item->LastRun = FileTimeText(int64_t(std::time(nullptr)));
  ShowCampStatus();
  EnableLoadCampaign();
  return true;
}

// The record of sends goes into the campaign's folder at once, also before the campaign's first
// save (its folder then holds only the record until the save writes the rest).
bool TfQmMain::SaveCampSends() {
  const std::string subj = GetCampSubj();
  if (Streaming || subj.empty() || !IsValidSubject(subj)) return true;
  try {
    CampSends.Save(CampFolderIn(CampaignsFolder(), subj));
  } catch (const std::exception& e) {
    kw::Log("QmMain.Save-Camp-Sends", e.what());
    kw::ShowMessage(std::string(e.what()) + "\r\rSave the campaign before sending it again, or its members may be "
                    "mailed twice.", kw::PromptKind::Error);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Loading

void TfQmMain::ReadSel(const std::string& FileName) {
  ClearVarFilter();
  bool all = false;
  kw::xls::TXLSBook book;
  book.Filename = FileName;
  bool read = false;
  try {
    read = ReadXls("QmMain.ReadSel", &book);
  } catch (const kw::EAbort&) {
    throw;
  } catch (const std::exception& e) {
    kw::Log("QmMain.ReadSel", std::string("Cannot read: ") + e.what());
  }
  if (read && !IsXlsEmpty(&book)) {
    kw::xls::TSheet& sheet = book.Sheets().Items(0);
    sheet.CalcDimensions();
    const int rows = sheet.LastRow + 1;
    SelGrid->SetRows(rows);
    QmProgress.Msg("Loaded " + std::to_string(rows) + " Variable Filter tests from FileName=" + FileName + ".");
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c <= 3; ++c) SelGrid->SetCell(kWord + c, r + 1, Q(sheet.GetAsString(c, r)));
      if (sheet.GetAsString(0, r) == "AND") all = true;
    }
  }
  xSelectAnyAll->setCurrentText(all ? "ALL" : "ANY");
  xSelectAnyAllChange();
}

void TfQmMain::LoadCampaign(const std::string& Subject) {
  CalledSubject.clear();
  SetCampSubj(Subject);
  xSubject->setText(Q(Subject));
  const std::string folder = CampFolderIn(CampaignsFolder(), Subject);
  CampSends.Load(folder);
  std::string memoFile, listFile;
  fs::file_time_type memoTime{}, listTime{};
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename().string()[0] == '.') continue;
    const std::string ext = kw::UpperAscii(it->path().extension().string());
    const auto t = it->last_write_time(ec);
    if (ext == ".HTM" && (memoFile.empty() || t > memoTime)) {
      memoFile = it->path().string();
      memoTime = t;
    } else if (ext == ".XLS" && (listFile.empty() || t > listTime)) {
      listFile = it->path().string();
      listTime = t;
    }
  }
  if (!memoFile.empty() && LoadMemo(lmCampaign, Subject, nullptr, memoFile)) {
    kw::ProgSetSubject(Subject);
    QmProgress.Msg("Loaded Memo=\"" + Subject + "\"");
  }
  if (!listFile.empty()) {
    std::unique_ptr<kw::xls::TXLSBook> book = ImportXls(listFile);
    if (book) {
      SetCampAddrList(fs::path(listFile).stem().string());
      LoadAddr(book.get(), "", true);
      const std::string sel = (fs::path(listFile).replace_extension(".XlsSel")).string();
      if (fs::exists(sel, ec)) ReadSel(sel);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

// A campaign whose memo could not be loaded has nothing to save: its folder stays as it is.
bool TfQmMain::HasMemoToSave() const { return !CampList->IsMemoBlank() && !MemoHtml.empty(); }

bool TfQmMain::CanLeaveCampaign() { return !HasMemoToSave() || SaveCampaign(); }

void TfQmMain::ResetCampaignUI() {
  CampSends.Clear();
  if (xSendAgain) xSendAgain->setChecked(false);
  AddrGrid->SetRows(0);
  if (MailList) MailList->Clear();
  RefreshAddrGrid();
  Viewer->clear();
  xPlainText->clear();
  VarList.ClearSeqList();
  MemoVars.clear();
  VarGrid->SetRows(0);
  bShowVariables->setEnabled(false);
  xSubject->clear();
  MemoHtml.clear();
  pMemoNav->hide();
  pVars->hide();
  pTab->SetActivePage(pTab_Memo);
  pTab_Addr->setEnabled(false);
  pTab_Filter->setEnabled(false);
  SetButtonEnabled(bMemoHtml, true);
}

void TfQmMain::UseBlankCampaign() {
  TCampItem* blank = nullptr;
  for (size_t i = 0; i < CampList->Count(); ++i)
    if (CampList->Item(i)->Subj.empty()) blank = CampList->Item(i);
  if (blank) {
    CampList->SetCurrentItem(blank);
    blank->Memo.clear();
    blank->AddrList.clear();
    blank->LastRun.clear();
  } else {
    CampList->AddItem("", "", "", "");
  }
  CalledSubject.clear();
  xSubject->clear();
  ShowCampStatus();
}

namespace {
// Disables a command's button while it runs; on every way out the button is enabled again.
struct ButtonBusy {
  explicit ButtonBusy(QPushButton* b) : b_(b) { b_->setEnabled(false); }
  ~ButtonBusy() { b_->setEnabled(true); }
  QPushButton* b_;
};
}  // namespace

void TfQmMain::bNewCampaignClick() {
  ButtonBusy busy(bNewCampaign);
  if (!CanLeaveCampaign()) return;
  ResetCampaignUI();
  UseBlankCampaign();
  if (kw::Usr) kw::Usr->SetEmailCampaign("");
  SetInfoMsg("Creating a new campaign");
}

void TfQmMain::bLoadCampaignClick() {
  {
    ButtonBusy busy(bLoadCampaign);
    struct Refresh {
      TfQmMain* w;
      ~Refresh() {
        try {
          w->RefreshNav();
        } catch (...) {
        }
      }
    } refresh{this};
    if (!CanLeaveCampaign()) return;
    // An empty campaign is not offered in the picker.
    const TCampItem* before = CampList->CurrentItem();
    if (CampList->IsMemoBlank()) {
      CampList->Remove(before);
      before = nullptr;
    }
    const bool chosen = CallQmCamp();
    if (chosen && CampList->Count() > 0 && CampList->CurrentItem()) {
      const std::string subj = CampList->CurrentItem()->Subj;
      if (kw::Usr) kw::Usr->SetEmailCampaign(subj);
      ResetCampaignUI();
      ShowCampStatus();
      LoadCampaign(subj);
      pTab_Addr->setEnabled(true);
      pTab_Filter->setEnabled(true);
      SetInfoMsg("Selected Campaign=" + subj);
    } else {
      const std::string last = kw::Usr ? kw::Usr->GetEmailCampaign() : std::string();
      const int i = last.empty() ? -1 : CampList->IndexOf(last);
      // The campaign on screen stays when the picker left it as it was.
      if (!chosen && i >= 0 && CampList->Item(size_t(i)) == before) {
        CampList->SetCurrentItem(CampList->Item(size_t(i)));
        // The picker may have renamed it: the subject edit shows the name its folder has now.
        xSubject->setText(Q(GetCampSubj()));
        kw::ProgSetSubject(GetCampSubj());
        SetInfoMsg("Restored Campaign=" + CampList->CurrentItem()->Subj);
      } else {
        ResetCampaignUI();
        UseBlankCampaign();
        if (kw::Usr) kw::Usr->SetEmailCampaign("");
        SetInfoMsg("Creating a new campaign");
      }
    }
  }
  EnableLoadCampaign();
}

void TfQmMain::bSaveCampaignClick() {
  ButtonBusy busy(bSaveCampaign);
  SaveCampaign();
}
