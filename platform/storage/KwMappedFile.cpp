#include "KwMappedFile.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "KwFileLock.h"

namespace kw {
namespace {

// The mappings that may meet a SIGBUS, in a fixed table that the signal handler can read without
// locks. A slot is claimed by setting `end`, then published by setting `begin`; it is withdrawn
// (begin cleared) before its mapping goes.
struct GuardSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> claimed{false};
  std::atomic<bool> changed{false};
};

constexpr int kSlots = 64;
GuardSlot g_slots[kSlots];
struct sigaction g_previous{};
uintptr_t g_pageSize = 4096;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (auto& s : g_slots) {
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin) continue;
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (at >= end) continue;
    // The file ends before this page now: zero pages from here to the end of the mapping, so
    // that the reading goes on over bytes that are plainly not the file's.
    const uintptr_t page = at & ~(g_pageSize - 1);
    void* p = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) break;
    s.changed.store(true, std::memory_order_release);
    return;
  }
  // Not one of ours: whatever was there before handles it.
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  } else {
    // Back to the default action; the faulting access happens again and ends the process as it
    // would have without us.
    sigaction(SIGBUS, &g_previous, nullptr);
  }
}

bool InstallGuard() {
  static const bool installed = [] {
    g_pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction sa{};
    sa.sa_sigaction = OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGBUS, &sa, &g_previous) == 0;
  }();
  return installed;
}

int ClaimSlot() {
  if (!InstallGuard()) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_slots[i].claimed.compare_exchange_strong(expected, true)) {
      g_slots[i].changed.store(false);
      return i;
    }
  }
  return -1;
}

void ReleaseSlot(int i) {
  g_slots[i].begin.store(0, std::memory_order_release);
  g_slots[i].end.store(0, std::memory_order_release);
  g_slots[i].claimed.store(false, std::memory_order_release);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::Open(const std::string& path) {
  FileLock lock(path, FileLock::Mode::Read);
  std::shared_ptr<MappedFile> f(new MappedFile);
  struct stat st{};
  if (fstat(lock.Fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    const int slot = ClaimSlot();
    if (slot >= 0) {
      // The pages are in the page cache after the first read of the file: mapping them all now
      // costs a few milliseconds for a large workbook, and saves a fault per page later.
      void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, lock.Fd(), 0);
      if (p != MAP_FAILED) {
        f->map_ = p;
        f->mapLength_ = (size + g_pageSize - 1) & ~(g_pageSize - 1);
        f->slot_ = slot;
        const auto b = reinterpret_cast<uintptr_t>(p);
        g_slots[slot].end.store(b + f->mapLength_, std::memory_order_release);
        g_slots[slot].begin.store(b, std::memory_order_release);
        f->bytes_ = std::string_view(static_cast<const char*>(p), size);
        return f;
      }
      ReleaseSlot(slot);
    }
  }
  f->copy_ = ReadLockedFile(lock, path);
  f->bytes_ = f->copy_;
  return f;
}

MappedFile::~MappedFile() {
  if (slot_ >= 0) ReleaseSlot(slot_);
  if (map_) munmap(map_, mapLength_);
}

bool MappedFile::Changed() const { return slot_ >= 0 && g_slots[slot_].changed.load(std::memory_order_acquire); }

}  // namespace kw
