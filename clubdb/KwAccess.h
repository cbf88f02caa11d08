#pragma once
// Wrappers of the engine operations used by the filer: engine start, opens with retry, lock
// waits that ask the user, the error boxes and the database exception.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Isam.h"

class EKwFileError : public std::runtime_error {
 public:
  EKwFileError(const std::string& ProcName, const std::string& FileName,
               const std::string& ErrorMsg);
  std::string FileName;
  int32_t ErrorNumber = 0;
  std::string ErrorMsg;
  std::string ProcName;

 private:
  static std::string Build(const std::string& proc, const std::string& file,
                           const std::string& msg, int32_t number);
};

struct TIndexRec {
  IsamFileBlockPtr IsamFBP = nullptr;
  int32_t KeyNr = 0;
  std::string FileName;
};

// The page-buffer count used when the engine is started (100 unless a filer changed it).
extern int32_t KwIsamPages;
// How long lock conflicts are retried before the user is asked (seconds), and the pause
// between two attempts (milliseconds).
extern int KwLockWaitSeconds;
extern int KwLockPauseMs;

std::string FileBlockName(IsamFileBlockPtr fb);

bool InitIsam();
// readOnly opens the data and index files for reading only: the station then writes nothing
// but its own place in the dialog file, and never initialises or repairs that file.
int32_t OpenFile(IsamFileBlockPtr& fb, const std::string& name, bool readOnly = false);
void CloseFile(IsamFileBlockPtr& fb);
void MakeFile(const std::string& name, int32_t recLen, const IsamKeyDescr& keys, int numKeys,
              const IsamCreateOptions& options = {});
void AddRec(IsamFileBlockPtr fb, int32_t& refNr, const void* buffer);
void GetRec(IsamFileBlockPtr fb, int32_t refNr, void* buffer);
void PutRec(IsamFileBlockPtr fb, int32_t refNr, const void* buffer);
void DeleteRec(IsamFileBlockPtr& fb, int32_t refNr);
void AddKey(const TIndexRec& ix, int32_t refNr, const IsamKeyStr& key);
void DeleteKey(const TIndexRec& ix, int32_t refNr, const IsamKeyStr& key);
void ClearKey(const TIndexRec& ix);
void NextKey(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key);
void PrevKey(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key);
void SearchKey(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key);
void FindKeyAndRef(const TIndexRec& ix, int32_t& refNr, IsamKeyStr& key);
void IndexRec(IsamFileBlockPtr fb, int32_t keyNr, TIndexRec& out);
bool LockTheFile(IsamFileBlockPtr fb);
bool UnlockTheFile(IsamFileBlockPtr fb, const std::string& label);
