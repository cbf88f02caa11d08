#pragma once
// Helpers of the engine's tests: engine start, the independent checker, child processes.
#include <functional>
#include <string>
#include <vector>

#include "Isam.h"

namespace isamtest {

// Initialises the engine of this test process once in the given kind (0 single user, 2 network).
void EnsureInit(uint8_t kind);
IsamKeyDescr Keys(std::vector<std::pair<int, bool>> lenAndDups);
// Runs the independent checker over base.DAT and base.IX; returns its output ("OK\n" when clean).
std::string Check(const std::string& base, bool keysPerRecord = false);
// Runs `body` in a child process and returns its exit status (124 when it outlived `seconds`).
int InChild(const std::function<int()>& body, double seconds = 30);
// Starts `body` in a child process; returns the pid. WaitChild collects it with a time-out.
int StartChild(const std::function<int()>& body);
int WaitChild(int pid, double seconds = 30);
std::string Slurp(const std::string& path);
std::string Key(int n, int width = 8);  // a zero-padded decimal key
// Every (key, record number) of index `key` in key order: a walk with Next from the cleared
// position (backward: with Prev from the end, handed back in key order). It ends at the first
// failure, whose IsamError stays for the caller to check.
std::vector<std::pair<std::string, int32_t>> WalkIndex(IsamFileBlockPtr fb, int key,
                                                       bool backward = false);

}  // namespace isamtest

namespace isamtest {

// A station: a child process with its own engine state that opens a fileblock and carries out
// commands sent over a pipe ("open", "openro", "lock", "unlock", "add N", "get N", "len",
// "close", "beginreads", "endreads", "key K S N" ...). Each command answers with "<IsamError> <value>".
class Station {
 public:
  explicit Station(std::string base, bool saveMode = false);
  ~Station();
  std::string Do(const std::string& command, double seconds = 20);
  int32_t Error(const std::string& command, double seconds = 20);
  void Kill();
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
};

// Byte ranges (first, last) of the OFD locks that /proc/locks shows on `file`.
std::vector<std::pair<int64_t, int64_t>> LocksOn(const std::string& file);

}  // namespace isamtest
