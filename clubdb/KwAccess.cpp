/*
 * Wraps the Isam calls for the rest of the program, turning their status codes into message boxes
 * and EKwFileError exceptions. Status travels in the shared IsamOK and IsamError, which the
 * wrappers copy before showing anything and set again afterwards. Reads and key searches run
 * inside LockRetry, which waits while another station holds a lock. Results such as the end of the
 * keys are not raised but stay in IsamError, so callers must look there after a normal return.
 */
#include "KwAccess.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "IsamInternal.h"
#include "KwErrs.h"
#include "KwLogr.h"
#include "KwPrompt.h"

int32_t KwIsamPages = IsamPages;
// Limits the waiting in LockRetry and also the repeated attempts in OpenFile.
int KwLockWaitSeconds = 10;
int KwLockPauseMs = 50;

namespace {
// Derives IsamOK from the code so that the two cannot disagree.
void SetStatus(int32_t e) {
  IsamError = e;
  IsamOK = e == 0;
}

// Codes listed here make LockRetry try again; any other result, success included, ends it at once.
bool IsLockCode(int32_t e) {
  switch (e) {
    case 10205: case 10355: case 10359: case 10364: case 10365: case 10373: case 10374:
    case 10397: case 10399:
      return true;
    default:
      return false;
  }
}

// Counts 3 for an open file with keys and 2 otherwise. It looks at the open block, so CloseFile
// must ask before closing.
int FileWeight(IsamFileBlockPtr fb) {
  return IsamIsFileBlockOpen(fb) && fb->numKeys > 0 ? 3 : 2;
}

// The exception picks up IsamError as it stands, so nothing that changes the status may come
// between the failed call and this.
[[noreturn]] void Raise(const std::string& wrapper, IsamFileBlockPtr fb, const std::string& msg = {}) {
  throw EKwFileError("KwAccess." + wrapper, FileBlockName(fb), msg);
}

// Repeats `op` while another station's lock refuses it. Waits are measured on the monotonic
// clock with a pause between attempts; after KwLockWaitSeconds the user is asked whether to go
// on waiting. Declining raises EKwFileError instead of ending the program, so that callers can
// save their own work first.
template <class Op>
void LockRetry(IsamFileBlockPtr fb, const std::string& label, Op op) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  for (;;) {
    // The whole operation runs again on each attempt, so it must be repeatable with the variables
    // it captures.
    op();
    if (!IsLockCode(IsamError)) return;
    // Kept because the question box may change the status before the code is needed again.
    int32_t code = IsamError;
    // With the defaults of 10 seconds and 50 ms this allows at most about 200 attempts before the
    // user is asked.
    if (clock::now() - start <= std::chrono::seconds(KwLockWaitSeconds)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(KwLockPauseMs));
      continue;
    }
    if (AskYesNo("(" + FileBlockName(fb) + ") " + label + "-" + std::to_string(code) + "\r" +
                 "Try Again?")) {
      // A yes starts a full new waiting period.
      start = clock::now();
      continue;
    }
    kw::ShowMessage("!!!! PROGRAM ABORTED DUE TO LOCK ERROR !!!!", kw::PromptKind::Error);
    // The exception reads its number from IsamError, so the lock code is put back first.
    SetStatus(code);
    throw EKwFileError("KwAccess.LockRetry", FileBlockName(fb),
                       "PROGRAM ABORTED DUE TO LOCK ERROR (" + label + ")");
  }
}

// Callers pass 0 for a code they do not use; the first test keeps success from matching it.
bool Codes(int32_t e, int32_t a, int32_t b) { return e != 0 && (e == a || e == b); }

// The common tail of the key wrappers: status, not-open box, error box, exception.
void KeyTail(const TIndexRec& ix, const std::string& wrapper, int32_t silent, int32_t notOpen2,
             const std::string& notOpenLabel, const std::string& checkLabel,
             const std::string& msg = {}) {
  // The boxes below may overwrite the status, so the code is held here and set again on either way
  // out. When CheckIsamError returns false nothing is thrown, and the caller finds the code, such
  // as 10250 after the last key, in IsamError.
  int32_t e = IsamError;
  SetStatus(e);
  if (Codes(e, 10341, notOpen2)) ShowNotOpen(ix.FileName, e, notOpenLabel);
  if (CheckIsamError(silent, 0, 0, e, ix.FileName, checkLabel)) {
    SetStatus(e);
    throw EKwFileError("KwAccess." + wrapper, ix.FileName, msg);
  }
  SetStatus(e);
}

// Adding, deleting and searching all cut alike, so a key of 120 characters is stored and found by
// its first 110.
IsamKeyStr Cut110(const IsamKeyStr& k) { return k.size() > 110 ? k.substr(0, 110) : k; }
}  // namespace

// ----- EKwFileError ---------------------------------------------------------------------------
std::string EKwFileError::Build(const std::string& proc, const std::string& file,
                                const std::string& msg, int32_t number) {
  // Runs while the exception is being constructed and writes the log line itself, so an exception
  // that is caught and dropped still leaves its trace.
  std::string t;
  if (!proc.empty()) t += proc + ": ";
  if (!file.empty()) t += " File=" + file;
  if (number != 0) t += " IsamError=" + std::to_string(number) + "=" + IsamErrorText(number);
  if (IsamDOSError != 0) t += " IsamDOSError=" + std::to_string(IsamDOSError);
  if (!IsamOK) t += " IsamOK=False";
  if (!msg.empty()) t += " Msg=" + msg;
  kw::Log("KwAccess.EKwFileError", t);
  return t;
}

// 10140 is reported as 10399 in both the text and ErrorNumber, while IsamError itself is left as
// it was.
EKwFileError::EKwFileError(const std::string& ProcName_, const std::string& FileName_,
                           const std::string& ErrorMsg_)
    : std::runtime_error(Build(ProcName_, FileName_, ErrorMsg_,
                               IsamError == 10140 ? 10399 : IsamError)),
      FileName(FileName_),
      ErrorNumber(IsamError == 10140 ? 10399 : IsamError),
      ErrorMsg(ErrorMsg_),
      ProcName(ProcName_) {}

// ----- Wrappers -------------------------------------------------------------------------------
std::string FileBlockName(IsamFileBlockPtr fb) {
  // A closed block has no name any more, so code that needs it for a message must fetch it before
  // closing.
  if (!fb || !IsamIsFileBlockOpen(fb)) return {};
  return fb->dat.name;
}

bool InitIsam() {
  try {
    // Repeated calls are harmless: a system already initialized is not set up again.
    if (!IsamIsInitialized()) IsamInit(2, KwIsamPages);
    return IsamIsInitialized();
  } catch (const EKwFileError&) {
    // EKwFileError is itself a std::exception; without this clause the next one would wrap it a
    // second time.
    throw;
  } catch (const std::exception& e) {
    throw EKwFileError("KwAccess.InitIsam", "", e.what());
  }
}

int32_t OpenFile(IsamFileBlockPtr& fb, const std::string& name, bool readOnly) {
  // An open block is kept and reported as success, without looking at the name asked for.
  if (fb && IsamIsFileBlockOpen(fb)) {
    SetStatus(0);
  } else {
    fb = nullptr;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      IsamOpenFileBlock(fb, name, readOnly, false, false, true);
      int32_t e = IsamError;
      if (IsamOK) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(KwLockWaitSeconds))
        break;
      // These codes end the attempts at once; other failures are tried again until the waiting
      // time is over.
      if (e < 10000 || e == 10010 || e == 10180 || e == 10445 || e == 10455 || e == 10355 ||
          e == 10306 || e == 10440)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(KwLockPauseMs));
    }
    if (!IsamOK && readOnly && IsamError == 10440) {
      // No dialog file (the club runs its files single-user): a reader opens without taking
      // part in network mode rather than create one.
      std::string data, index;
      IsamSplitName(name, data, index);
      struct stat st {};
      // Only a missing dialog file leads to the second attempt. If it exists, 10440 stands and is
      // reported below.
      if (::stat(IsamForceExt(data, "DIA").c_str(), &st) != 0)
        IsamOpenFileBlock(fb, name, true, true, false, true);
    }
    int32_t e = IsamOK ? 0 : IsamError;
    SetStatus(e);
    // 10010 is returned without a message, so the caller has to check the result.
    if (e != 0 && e != 10010) FileOpenErr(name, e);
  }
  if (IsamError != 10010) KwApproxOpenFiles += FileWeight(fb);
  return IsamError;
}

void CloseFile(IsamFileBlockPtr& fb) {
  if (!fb) return;
  if (IsamIsFileBlockOpen(fb)) {
    // The weight is taken off while the block is still open and its keys can be counted.
    KwApproxOpenFiles -= FileWeight(fb);
    IsamCloseFileBlock(fb);
  }
  // A failed close leaves the caller's pointer in place.
  if (IsamOK) fb = nullptr;
}

void MakeFile(const std::string& name, int32_t recLen, const IsamKeyDescr& keys, int numKeys,
              const IsamCreateOptions& options) {
  if (numKeys < 1)
    kw::ShowMessage("File=" + name + " NrOfKeys=" + std::to_string(numKeys));
  IsamMakeFileBlock(name, recLen, uint16_t(numKeys), keys, options);
  DiskFull(IsamError);
  if (!IsamOK) throw EKwFileError("KwAccess.MakeFile", name, "");
}

void AddRec(IsamFileBlockPtr fb, int32_t& refNr, const void* buffer) {
  IsamAddRec(fb, refNr, buffer);
  DiskFull(IsamError);
  int32_t e = IsamError;
  if (Codes(e, 10341, 10455)) ShowNotOpen(FileBlockName(fb), e, "Add Rec");
  // Unlike the key wrappers this has no silent code: whatever is not zero raises.
  if (e) Raise("AddRec", fb);
}

void GetRec(IsamFileBlockPtr fb, int32_t refNr, void* buffer) {
  std::string name = FileBlockName(fb);
  // Record numbers start at 1, as the data header occupies place 0; lower numbers are refused
  // without touching the file.
  if (refNr < 1) {
    CheckIsamError(0, 0, 0, 29999, name, "GetRec");
    SetStatus(29999);
    throw EKwFileError("KwAccess.GetRec", name, "Record number " + std::to_string(refNr));
  }
  LockRetry(fb, "      File Locked (GetRec)", [&] {
    IsamGetRec(fb, refNr, buffer);
    if (IsamError == 10397) IsamGetRecEvenIfLocked(fb, refNr, buffer);
    // A record whose first four bytes are not zero has been deleted. Its bytes were read into the
    // buffer all the same, so callers must check for 10272 before using them.
    if (IsamError == 0 && *static_cast<const uint32_t*>(buffer) != 0) SetStatus(10272);
  });
  int32_t e = IsamError;
  SetStatus(e);
  if (Codes(e, 10341, 10455)) ShowNotOpen(name, e, "Get Rec");
  if (CheckIsamError(10070, 10272, 0, e, name, "GetRec")) {
    SetStatus(e);
    throw EKwFileError("KwAccess.GetRec", name, "");
  }
  SetStatus(e);
}

void PutRec(IsamFileBlockPtr fb, int32_t refNr, const void* buffer) {
  IsamPutRec(fb, refNr, buffer);
  DiskFull(IsamError);
  int32_t e = IsamError;
  if (Codes(e, 10341, 10455)) ShowNotOpen(FileBlockName(fb), e, "Put Rec");
  if (e) Raise("PutRec", fb);
}

void DeleteRec(IsamFileBlockPtr& fb, int32_t refNr) {
  IsamDeleteRec(fb, refNr);
  int32_t e = IsamError;
  if (Codes(e, 10341, 10455)) ShowNotOpen(FileBlockName(fb), e, "Delete Rec");
  if (e) Raise("DeleteRec", fb);
}

void AddKey(const TIndexRec& ix, int32_t refNr, const IsamKeyStr& key) {
  IsamAddKey(ix.IsamFBP, ix.KeyNr, refNr, Cut110(key));
  DiskFull(IsamError);
  // 10230 is this wrapper's silent code. The 0 means that only 10341 brings up the not-open box.
  KeyTail(ix, "AddKey", 10230, 0, "Add Key", "AddKey");
}

void DeleteKey(const TIndexRec& ix, int32_t refNr, const IsamKeyStr& key) {
  IsamDeleteKey(ix.IsamFBP, ix.KeyNr, refNr, Cut110(key));
  KeyTail(ix, "DeleteKey", 10220, 0, "Delete Key", "DeleteKey",
          " Index = " + std::to_string(ix.KeyNr));
}

void ClearKey(const TIndexRec& ix) {
  LockRetry(ix.IsamFBP, "File/Record Locked (ClearKey)", [&] {
    IsamClearKey(ix.IsamFBP, ix.KeyNr);
    // The box appears once, since neither code counts as a lock and the retry ends there.
    if (Codes(IsamError, 10341, 10455)) ShowNotOpen(ix.FileName, IsamError, "ClearKey");
  });
  int32_t e = IsamError;
  SetStatus(e);
  if (e) throw EKwFileError("KwAccess.ClearKey", ix.FileName, "");
}

void NextKey(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key) {
  LockRetry(ix.IsamFBP, "File/Record Locked (NextKey)",
            [&] { IsamNextKey(ix.IsamFBP, ix.KeyNr, refNr, key); });
  // 10250, the end of the keys, comes back as a status, so a loop over the index stops by testing
  // IsamError.
  KeyTail(ix, "NextKey", 10250, 10445, "Next Key", "NextKey");
}

void PrevKey(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key) {
  LockRetry(ix.IsamFBP, "File/Record Locked (PrevKey)",
            [&] { IsamPrevKey(ix.IsamFBP, ix.KeyNr, refNr, key); });
  KeyTail(ix, "PrevKey", 10260, 10445, "Prev Key", "PrevKey");
}

void SearchKey(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key) {
  // The caller's own string is shortened, before the search puts its result there.
  key = Cut110(key);
  LockRetry(ix.IsamFBP, "File/Record Locked (SearchKey)",
            [&] { IsamSearchKey(ix.IsamFBP, ix.KeyNr, refNr, key); });
  KeyTail(ix, "SearchKey", 10210, 10445, "Search Key", "SearchKey");
}

void FindKeyAndRef(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key) {
  key = Cut110(key);
  LockRetry(ix.IsamFBP, "File/Record Locked (FindKeyAndRef)",
            [&] { IsamFindKeyAndRef(ix.IsamFBP, ix.KeyNr, refNr, key, 0); });
  KeyTail(ix, "FindKeyAndRef", 10270, 10445, "Find Key", "FindKey");
}

void IndexRec(IsamFileBlockPtr fb, int32_t keyNr, TIndexRec& out) {
  // There is no file to name yet, so this is a plain runtime_error; handlers for EKwFileError
  // alone do not see it.
  if (!fb) throw std::runtime_error("KwAccess.IndexRec: IsamFBP is nil");
  // The pointer is copied. CloseFile clears only the variable it is given, so an index record must
  // not be used after its file is closed.
  out.IsamFBP = fb;
  out.KeyNr = keyNr;
  out.FileName = FileBlockName(fb).substr(0, 80);
}

bool LockTheFile(IsamFileBlockPtr fb) {
  std::string name = FileBlockName(fb);
  if (IsamIsFileBlockOpen(fb) && IsamIsLocked(fb)) {
    kw::ShowMessage("KwAccess.  LockTheFile: The file \"" + name +
                    "\" is already locked by this workstation");
    return false;
  }
  // No time limit applies here: the user is asked after each refusal, and a no returns false.
  for (;;) {
    IsamLockFileBlock(fb);
    if (IsamError == 10341) {
      ShowNotOpen(name, 10341, "Lock The File");
      throw EKwFileError("KwAccess.  LockTheFile", name, "Cannot lock the unopened file");
    }
    // True is also returned for an error outside class 2; IsamOK tells the caller whether the lock
    // was obtained.
    if (IsamOK || IsamErrorClass() != 2) return true;
    if (!AskYesNo("Temporarily Cannot access the file \"" + name + "\" (Code " +
                  std::to_string(IsamError) + ")" + "\r" + "Try Again?"))
      return false;
  }
}

bool UnlockTheFile(IsamFileBlockPtr fb, const std::string& label) {
  std::string name = FileBlockName(fb);
  IsamUnlockFileBlock(fb);
  // A file that is not open is reported with the caller's label and a result of false, not with an
  // exception.
  if (Codes(IsamError, 10341, 10455)) {
    ShowNotOpen(name, IsamError, label);
    return false;
  }
  return true;
}
