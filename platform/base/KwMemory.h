#pragma once
// Hints to the kernel for large buffers that are about to be filled. A workbook of a few
// megabytes is read into memory and turned into cells within milliseconds, and most of that
// time would otherwise go to taking one page fault for every 4 KiB the first time it is written.
// These calls are only hints: a kernel that does not know them changes nothing, and the pages are
// then faulted in one by one as before. No Qt.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kw {

// Makes the pages of [p, p + n) present and writable now, in one call. Only whole pages inside
// the range are touched, so the bytes around it (another object's) are never written; the
// contents of the range are kept. The whole 2 MiB stretches inside the range are asked for as
// large pages: on a virtual machine the first touch of every 4 KiB page can trap to the host
// as well, and a 78 MB buffer then took about 100 ms to write the first time against 5 ms in
// large pages. (On a machine without that trap, large pages read somewhat slower: clearing 2 MiB
// at a time cost more than the faults it saved.)
namespace memory_detail {
constexpr uintptr_t kPage = 4096, kLarge = uintptr_t(2) << 20;
// Asks for large pages over the whole 2 MiB stretches inside [p, p + n) and gives the whole
// pages inside it as [pb, pe); false when there are none to make present (a range shorter than
// two pages is left alone).
inline bool Prepare(void* p, size_t n, uintptr_t& pb, uintptr_t& pe) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t end = begin + n;
  if (n < 2 * kPage || end < begin) return false;
#ifdef MADV_HUGEPAGE
  const uintptr_t lb = (begin + kLarge - 1) & ~(kLarge - 1), le = end & ~(kLarge - 1);
  if (le > lb) (void)madvise(reinterpret_cast<void*>(lb), le - lb, MADV_HUGEPAGE);
#endif
  pb = (begin + kPage - 1) & ~(kPage - 1);
  pe = end & ~(kPage - 1);
  return pe > pb;
}
}  // namespace memory_detail

inline void PrefaultForWrite(void* p, size_t n) {
  uintptr_t pb = 0, pe = 0;
  if (!memory_detail::Prepare(p, n, pb, pe)) return;
#ifdef MADV_POPULATE_WRITE
  (void)madvise(reinterpret_cast<void*>(pb), pe - pb, MADV_POPULATE_WRITE);
#endif
}

// Makes [p, p + n) present on a background thread instead, a large page at a time (several
// ranges in turn), while the caller goes on: memory that the caller will fill soon is then ready
// when it gets there, and the caller takes a fault only where it overtakes the thread. The
// contents are kept. The range must stay allocated until PrefaultWithdraw has returned for it.
void PrefaultAhead(void* p, size_t n);
// Drops what is still waiting of the ranges within [p, p + n) and waits while the thread is
// working inside it; after it returns the memory may be freed.
void PrefaultWithdraw(const void* p, size_t n);

}  // namespace kw
