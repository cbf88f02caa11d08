#include "KwMemory.h"

#include "KwGrowBuffer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace kw {
namespace {

using memory_detail::kLarge;

// The ranges waiting to be made present, served a large page at a time in turn, so that several
// buffers filled at once all stay ahead of their writers. Made once and never destroyed: the
// worker may still be waiting on it while the program ends.
struct AheadQueue {
  std::mutex m;
  std::condition_variable work, chunkDone;
  std::deque<std::pair<uintptr_t, uintptr_t>> ranges;
  // The pieces being made present now, one per worker. Two workers: on a virtual machine the first
  // touch of memory waits for the host, and one thread alone falls behind a fast writer.
  static constexpr int kWorkers = 2;
  std::pair<uintptr_t, uintptr_t> busy[kWorkers] = {};
  int workers = 0;
  bool failed = false;
};

AheadQueue* g_queue = nullptr;

AheadQueue& Queue() {
  static const bool made = [] {
    g_queue = new AheadQueue;
    // A forked child has none of the workers (and maybe a lock one of them held): it starts
    // with a queue of its own.
    pthread_atfork(nullptr, nullptr, [] { g_queue = new AheadQueue; });
    return true;
  }();
  (void)made;
  return *g_queue;
}

void Worker(AheadQueue& q, int self) {
  std::unique_lock lock(q.m);
  for (;;) {
    q.work.wait(lock, [&] { return !q.ranges.empty(); });
    auto [b, e] = q.ranges.front();
    q.ranges.pop_front();
    const uintptr_t to = std::min(e, (b + kLarge) & ~(kLarge - 1));
    if (to < e) q.ranges.emplace_back(to, e);
    q.busy[self] = {b, to};
    lock.unlock();
#ifdef MADV_POPULATE_WRITE
    (void)madvise(reinterpret_cast<void*>(b), to - b, MADV_POPULATE_WRITE);
#endif
    lock.lock();
    q.busy[self] = {0, 0};
    q.chunkDone.notify_all();
  }
}

}  // namespace

void PrefaultAhead(void* p, size_t n) {
  uintptr_t pb = 0, pe = 0;
  if (!memory_detail::Prepare(p, n, pb, pe)) return;
  AheadQueue& q = Queue();
  {
    std::lock_guard lock(q.m);
    const int want = std::thread::hardware_concurrency() > 2 ? AheadQueue::kWorkers : 1;
    while (q.workers < want && !q.failed) {
      try {
        std::thread(Worker, std::ref(q), q.workers).detach();
        ++q.workers;
      } catch (const std::system_error&) {
        q.failed = true;  // no thread to spare: the writer takes its own page faults
      }
    }
    if (q.workers > 0) {
      q.ranges.emplace_back(pb, pe);
      q.work.notify_one();
      return;
    }
  }
#ifdef MADV_POPULATE_WRITE
  (void)madvise(reinterpret_cast<void*>(pb), pe - pb, MADV_POPULATE_WRITE);
#endif
}

void PrefaultWithdraw(const void* p, size_t n) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = begin + n;
  AheadQueue& q = Queue();
  std::unique_lock lock(q.m);
  if (q.workers == 0) return;
  std::deque<std::pair<uintptr_t, uintptr_t>> kept;
  for (auto [b, e] : q.ranges) {
    if (e <= begin || b >= end) {
      kept.emplace_back(b, e);
      continue;
    }
    if (b < begin) kept.emplace_back(b, begin);
    if (e > end) kept.emplace_back(end, e);
  }
  q.ranges.swap(kept);
  q.chunkDone.wait(lock, [&] {
    for (auto [b, e] : q.busy)
      if (e > begin && b < end) return false;
    return true;
  });
}

namespace memory_detail {

namespace {
constexpr size_t kMapFrom = size_t(1) << 20;  // smaller buffers come from the allocator
constexpr size_t kAheadStretch = size_t(2) << 20, kAheadLead = size_t(1) << 20;
}  // namespace

void* GrowRoom(void* p, size_t used, size_t& room, size_t want, bool& mapped) {
  // Nothing may be made present in the old place once it moves.
  if (p && mapped) PrefaultWithdraw(p, room);
  if (!mapped && want < kMapFrom) {
    void* q = std::realloc(p, want);
    if (!q) throw std::bad_alloc();
    room = want;
    return q;
  }
  const size_t bytes = (want + kPage - 1) & ~(kPage - 1);
  if (bytes < want) throw std::bad_alloc();
  void* q;
  if (mapped) {
    q = mremap(p, room, bytes, MREMAP_MAYMOVE);
    if (q == MAP_FAILED) throw std::bad_alloc();
  } else {
    q = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Asked for the whole mapping at once: the same advice on parts of it (as making present
    // gives) would split it, and a mapping in parts cannot grow.
    (void)madvise(q, bytes, MADV_HUGEPAGE);
#endif
    if (used) std::memcpy(q, p, used);
    std::free(p);
    mapped = true;
  }
  room = bytes;
  return q;
}

void FreeRoom(void* p, size_t room, bool mapped) {
  if (!p) return;
  if (!mapped) {
    std::free(p);
    return;
  }
  PrefaultWithdraw(p, room);
  (void)munmap(p, room);
}

void TrimRoom(void* p, size_t used, size_t& present, size_t room) {
  PrefaultWithdraw(p, room);
  const size_t from = (used + kPage - 1) & ~(kPage - 1);
  if (from < room) (void)madvise(static_cast<char*>(p) + from, room - from, MADV_DONTNEED);
  present = used;
}

void MakePresentAhead(void* p, size_t end, size_t& present, size_t& trigger, size_t room) {
  // Stretches end on 2 MiB boundaries of the address, so that they can be large pages.
  const auto base = reinterpret_cast<uintptr_t>(p);
  if (end >= room && present < room) {  // all of it: queued at once
    PrefaultAhead(static_cast<char*>(p) + present, room - present);
    present = room;
  }
  while (present < room && present < end + kAheadLead) {
    const uintptr_t want = (base + present + kAheadStretch) & ~(kLarge - 1);
    const size_t to = std::min(room, size_t(want - base));
    PrefaultAhead(static_cast<char*>(p) + present, to - present);
    present = to;
  }
  trigger = present < room ? present - std::min(present, kAheadLead) : SIZE_MAX;
}

}  // namespace memory_detail

}  // namespace kw
