// The process-wide pool of key-page buffers, shared by every open fileblock and key and reused
// least recently used first.
#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "IsamInternal.h"

namespace {
std::vector<std::unique_ptr<IsamPageBuf>> gPool;
IsamPageBuf* gHead = nullptr;  // least recently used; gHead->prev is the most recently used
std::vector<uint8_t> gIo;      // page slot being read or written

// Which buffer holds a page, so that finding it needs no walk over the ring.
struct PageId {
  const IsamFileBlock* owner;
  int32_t page;
  int16_t key;
  bool operator==(const PageId& o) const {
    return owner == o.owner && page == o.page && key == o.key;
  }
};
struct PageIdHash {
  size_t operator()(const PageId& id) const {
    return std::hash<const void*>()(id.owner) ^ (size_t(uint32_t(id.page)) * 0x9E3779B97F4A7C15ull) ^
           size_t(uint16_t(id.key)) << 40;
  }
};
std::unordered_map<PageId, IsamPageBuf*, PageIdHash> gIndex;

void Own(IsamPageBuf* b, IsamFileBlock* fb, int k, int32_t page) {
  b->owner = fb;
  b->keyNr = int16_t(k);
  b->pageNr = page;
  gIndex[PageId{fb, page, int16_t(k)}] = b;
}

void MoveToMru(IsamPageBuf* b) {
  if (b == gHead->prev) return;
  if (b == gHead) {
    gHead = gHead->next;
    return;
  }
  b->prev->next = b->next;
  b->next->prev = b->prev;
  b->next = gHead;
  b->prev = gHead->prev;
  gHead->prev->next = b;
  gHead->prev = b;
}

void MakeFree(IsamPageBuf* b) {
  if (b->owner) gIndex.erase(PageId{b->owner, b->pageNr, b->keyNr});
  b->owner = nullptr;
  b->dirty = false;
  b->journaled = false;
  b->pageNr = 0;
  b->keyNr = 0;
}

// Moves every owned buffer, in ring order, to the most recently used end, so that free buffers
// are reused first.
void FreeFirst() {
  std::vector<IsamPageBuf*> owned;
  IsamPageBuf* b = gHead;
  do {
    if (b->owner) owned.push_back(b);
    b = b->next;
  } while (b != gHead);
  for (IsamPageBuf* o : owned) MoveToMru(o);
}

bool WriteBuf(IsamPageBuf* b, bool dropping) {
  IsamFileBlock* fb = b->owner;
  if (fb->saveMode && IsamFlushesEachChange(fb) && b->journaled) {
    if (!IsamFlushJournal(fb)) return false;
    IsamClearJournaledMarks();
  }
  (void)dropping;
  const IsamFileDesc& d = fb->f[size_t(b->keyNr)];
  IsamPackPage(b->page, d.keyLen, gIo);
  // The whole slot is written: bytes past the last item are zero, so no deleted key lingers
  // in the file and a rolled-back page is the same byte for byte.
  gIo.resize(size_t(d.len), 0);
  if (!IsamFWrite(fb->ix, IsamPagePos(fb, b->keyNr, b->pageNr), int64_t(gIo.size()), gIo.data()))
    return false;
  b->dirty = false;
  return true;
}

IsamPageBuf* TakeHead() {
  IsamPageBuf* b = gHead;
  if (b->owner && b->dirty && !WriteBuf(b, true)) return nullptr;
  MakeFree(b);
  return b;
}
}  // namespace

void IsamPackPage(const IsamPage& p, int keyLen, std::vector<uint8_t>& out) {
  size_t item = size_t(keyLen) + 9;
  out.assign(6 + p.count * item, 0);
  IsamPutU16(out.data(), p.count);
  IsamPutI32(out.data() + 2, p.left);
  for (int i = 1; i <= p.count; ++i) {
    uint8_t* q = out.data() + 6 + size_t(i - 1) * item;
    IsamPutI32(q, p.items[i].ref);
    IsamPutI32(q + 4, p.items[i].child);
    size_t n = std::min<size_t>(p.items[i].key[0], size_t(keyLen));
    q[8] = uint8_t(n);
    std::memcpy(q + 9, p.items[i].key + 1, n);
  }
}

bool IsamUnpackPage(const uint8_t* src, int keyLen, int capacity, IsamPage& p) {
  size_t item = size_t(keyLen) + 9;
  uint16_t count = IsamGetU16(src);
  if (count > capacity) return false;
  p.count = count;
  p.left = IsamGetI32(src + 2);
  for (int i = 1; i <= count; ++i) {
    const uint8_t* q = src + 6 + size_t(i - 1) * item;
    p.items[i].ref = IsamGetI32(q);
    p.items[i].child = IsamGetI32(q + 4);
    uint8_t n = q[8];
    if (n > keyLen) return false;
    p.items[i].key[0] = n;
    std::memcpy(p.items[i].key + 1, q + 9, n);
  }
  return true;
}

int32_t IsamBuildPool(int32_t count) {
  if (!gPool.empty()) return int32_t(gPool.size());
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<IsamPageBuf> b;
    try {
      b = std::make_unique<IsamPageBuf>();
    } catch (const std::bad_alloc&) {
      break;
    }
    IsamPageBuf* raw = b.get();
    if (!gHead) {
      gHead = raw;
      raw->prev = raw->next = raw;
    } else {
      raw->prev = gHead;
      raw->next = gHead->next;
      gHead->next->prev = raw;
      gHead->next = raw;
    }
    gPool.push_back(std::move(b));
  }
  if (gPool.size() < 8) {
    gPool.clear();
    gHead = nullptr;
  }
  return int32_t(gPool.size());
}

IsamPageBuf* IsamFetchPage(IsamFileBlock* fb, int k, int32_t page) {
  IsamFileDesc& d = fb->f[size_t(k)];
  auto found = gIndex.find(PageId{fb, page, int16_t(k)});
  if (found != gIndex.end()) {
    MoveToMru(found->second);
    return found->second;
  }
  IsamPageBuf* b;
  if (page < 1 || page > d.count) {
    IsamSetError(10010);  // a page number outside the index: the file is damaged
    return nullptr;
  }
  b = TakeHead();
  if (!b) return nullptr;
  gIo.resize(size_t(d.len));
  if (!IsamFRead(fb->ix, IsamPagePos(fb, k, page), d.len, gIo.data())) return nullptr;
  if (!IsamUnpackPage(gIo.data(), d.keyLen, d.capacity, b->page)) {
    IsamSetError(10010);
    return nullptr;
  }
  Own(b, fb, k, page);
  b->dirty = false;
  MoveToMru(b);
  return b;
}

IsamPageBuf* IsamNewPage(IsamFileBlock* fb, int k, int32_t& page) {
  IsamPageBuf* b = TakeHead();
  if (!b) return nullptr;
  if (!IsamTakeNumber(fb, k, page)) return nullptr;
  Own(b, fb, k, page);
  b->dirty = true;
  b->page.count = 0;
  b->page.left = 0;
  if (fb->saveMode) {
    // A new page has no before-image worth keeping: the header entry restores the page count and
    // the free chain.
    fb->journaledList.push_back(int64_t(k) << 32 | uint32_t(page));
  }
  MoveToMru(b);
  return b;
}

bool IsamTouchPage(IsamFileBlock* fb, IsamPageBuf* b) {
  if (fb->saveMode && !IsamJournalPage(fb, b)) return false;
  b->dirty = true;
  return true;
}

bool IsamReleasePage(IsamFileBlock* fb, int k, int32_t page) {
  auto found = gIndex.find(PageId{fb, page, int16_t(k)});
  if (found != gIndex.end()) MakeFree(found->second);
  FreeFirst();
  return true;
}

bool IsamFlushFileBlock(IsamFileBlock* fb, bool drop) {
  IsamPageBuf* b = gHead;
  do {
    if (b->owner == fb && b->dirty && !WriteBuf(b, drop)) return false;
    b = b->next;
  } while (b != gHead);
  if (drop) {
    b = gHead;
    do {
      if (b->owner == fb) MakeFree(b);
      b = b->next;
    } while (b != gHead);
    FreeFirst();
  }
  for (int k = 1; k <= fb->numKeys; ++k)
    if (fb->f[size_t(k)].headerDirty && !IsamWriteKeyHeader(fb, k)) return false;
  return true;
}

void IsamForgetFileBlock(IsamFileBlock* fb) {
  if (!gHead) return;
  IsamPageBuf* b = gHead;
  do {
    if (b->owner == fb) MakeFree(b);
    b = b->next;
  } while (b != gHead);
}

void IsamForgetKey(IsamFileBlock* fb, int k) {
  IsamPageBuf* b = gHead;
  do {
    if (b->owner == fb && b->keyNr == k) MakeFree(b);
    b = b->next;
  } while (b != gHead);
}

void IsamClearJournaledMarks() {
  if (!gHead) return;
  IsamPageBuf* b = gHead;
  do {
    b->journaled = false;
    b = b->next;
  } while (b != gHead);
}
