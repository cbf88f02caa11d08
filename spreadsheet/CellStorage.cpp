#include "CellStorage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "KwMemory.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;  // the sanitizer sees every cell as its own allocation
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif
#else
constexpr bool kPooled = true;
#endif

// A block is made present by a background thread while it fills (see PrefaultAhead). Blocks grow
// from 1 MiB to 4 MiB, so that a small workbook stays small; the larger ones are aligned to 2 MiB,
// so that they lie in large pages whole.
constexpr std::size_t kGrain = 8, kLargest = 128, kFirstBlock = std::size_t(1) << 20, kLastBlock = std::size_t(4) << 20;
constexpr std::align_val_t kLargeAlign{std::size_t(2) << 20};

struct CellPool {
  struct Free {
    Free* next;
  };
  Free* free[kLargest / kGrain] = {};
  char* next = nullptr;
  std::size_t left = 0;
  std::size_t block = 0;  // size of the last block taken
};
// Blocks are never returned: a cell may be freed on another thread than the one that made it,
// and then serves that thread's next cell of its size.
thread_local CellPool tPool;

// A copy of a formula cell with the constant data and ARRAY record, but without the cached result.
template <class Cell>
std::unique_ptr<TCell> CopyWithoutResult(const Cell& cell) {
  auto c = std::make_unique<Cell>(cell);
  c->Value = {};
  return c;
}

}  // namespace

void* TCell::operator new(std::size_t size) {
  if (!kPooled || size > kLargest) return ::operator new(size);
  const std::size_t slot = (size + kGrain - 1) / kGrain - 1, bytes = (slot + 1) * kGrain;
  CellPool& pool = tPool;
  if (CellPool::Free* f = pool.free[slot]) {
    pool.free[slot] = f->next;
    return f;
  }
  if (pool.left < bytes) {
    pool.block = pool.block == 0 ? kFirstBlock : std::min(pool.block * 2, kLastBlock);
    pool.next = static_cast<char*>(pool.block >= std::size_t(kLargeAlign) ? ::operator new(pool.block, kLargeAlign)
                                                                            : ::operator new(pool.block));
    pool.left = pool.block;
    kw::PrefaultAhead(pool.next, pool.block);
  }
  void* p = pool.next;
  pool.next += bytes;
  pool.left -= bytes;
  return p;
}

void TCell::operator delete(void* p, std::size_t size) noexcept {
  if (!p) return;
  if (!kPooled || size > kLargest) {
    ::operator delete(p);
    return;
  }
  CellPool& pool = tPool;
  auto* f = static_cast<CellPool::Free*>(p);
  const std::size_t slot = (size + kGrain - 1) / kGrain - 1;
  f->next = pool.free[slot];
  pool.free[slot] = f;
}

TCell::TCell(int32_t key, int32_t formatIndex) : FormatIndex(formatIndex), Key(key) {
  if (key < 0) throw ERangeError();
}

TFormulaCell::TFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens,
                           int32_t tokenLength)
    : TCell(key, formatIndex) {
  if (tokenLength < 0) throw ERangeError();
  if (tokenLength > 0) Tokens_.assign(tokens, tokens + tokenLength);
}

std::unique_ptr<TCell> TNumberFormulaCell::Clone() const { return CopyWithoutResult(*this); }

std::unique_ptr<TCell> TStringFormulaCell::Clone() const { return CopyWithoutResult(*this); }

std::unique_ptr<TCell> TBooleanFormulaCell::Clone() const { return CopyWithoutResult(*this); }

std::unique_ptr<TCell> TErrorFormulaCell::Clone() const {
  auto c = std::make_unique<TErrorFormulaCell>(*this);  // with the constant data and ARRAY record
  c->ErrorIndex = 0;  // a copy holds no cached result
  c->Code = 0;
  return c;
}

TArrayFormulaCell::TArrayFormulaCell(int32_t key, int32_t formatIndex, const uint8_t* tokens,
                                     int32_t tokenLength, const uint8_t* arrayData,
                                     int32_t arrayDataLength)
    : TFormulaCell(key, formatIndex, tokens, tokenLength) {
  if (arrayDataLength < 0) throw ERangeError();
  if (arrayDataLength > 0) ArrayData_.assign(arrayData, arrayData + arrayDataLength);
}

std::unique_ptr<TCell> TArrayFormulaCell::Clone() const { return CopyWithoutResult(*this); }

// ---- storage -------------------------------------------------------------------------------

TCellStorage::TCellStorage() = default;

TCellStorage::~TCellStorage() { FreeAll(); }

void TCellStorage::CheckKey(int32_t key) const {
  // Rows run 0..65535, so valid keys are below 2^24.
  if (key < 0 || key >= (1 << 24)) throw ERangeError();
}

void TCellStorage::SplitKey(int32_t key) {
  SplitIndex[0] = key >> 16;
  SplitIndex[1] = (key >> 8) & 255;
  SplitIndex[2] = (key >> 4) & 15;
  SplitIndex[3] = key & 15;
}

void* TCellStorage::NewNode() {
  static_assert(sizeof(Leaf) == sizeof(Level3) && alignof(Leaf) == alignof(Level3));
  static_assert(std::is_trivially_destructible_v<Leaf> && std::is_trivially_destructible_v<Level3>);
  // Blocks grow from 512 nodes (64 KiB) to 16,384 (2 MiB), so that a small sheet stays small and a
  // full one takes few blocks, each made present by a background thread while it fills; the
  // largest are aligned to their size, so that each can be one large page.
  if (nodesLeft_ == 0) {
    blockNodes_ = nodeBlocks_.empty() ? std::clamp<size_t>(expectNodes_, 512, kLargestNodeBlock)
                                      : std::min<size_t>(blockNodes_ * 2, kLargestNodeBlock);
    const size_t bytes = blockNodes_ * sizeof(Leaf), align = bytes >= (size_t(2) << 20) ? bytes : alignof(Leaf);
    nodeBlocks_.emplace_back(static_cast<unsigned char*>(::operator new[](bytes, std::align_val_t(align))),
                             BlockFree{align, bytes});
    kw::PrefaultAhead(nodeBlocks_.back().get(), bytes);
    nodesLeft_ = blockNodes_;
  }
  return nodeBlocks_.back().get() + (blockNodes_ - nodesLeft_--) * sizeof(Leaf);
}

void TCellStorage::ExpectExtent(uint32_t rows, uint32_t cols) {
  if (!nodeBlocks_.empty()) return;
  rows = std::min<uint32_t>(rows, 65536);
  cols = std::min<uint32_t>(cols, 256);
  // A leaf per 16 columns of a row, a third-level block per 256 rows.
  expectNodes_ = size_t(rows) * ((cols + 15) / 16) + (size_t(rows) + 255) / 256;
}

TCell** TCellStorage::SlotInTree(int32_t key, bool create) {
  CheckKey(key);
  SplitKey(key);
  if (!Roots_) {
    if (!create) return nullptr;
    Roots_ = new RootBlock();
  }
  Level2*& l2 = Roots_->roots[SplitIndex[0]];
  if (!l2) {
    if (!create) return nullptr;
    l2 = new Level2();
  }
  Level3*& l3 = l2->blocks[SplitIndex[1]];
  if (!l3) {
    if (!create) return nullptr;
    l3 = new (NewNode()) Level3();
  }
  Leaf*& leaf = l3->leaves[SplitIndex[2]];
  if (!leaf) {
    if (!create) return nullptr;
    leaf = new (NewNode()) Leaf();
  }
  LastLeaf_ = leaf;  // leaves live until FreeAll
  LastLeafBase_ = key & ~15;
  return &leaf->cells[SplitIndex[3]];
}

void TCellStorage::Insert(int32_t key, TCell* cell) {
  TCell** slot = Slot(key, true);
  if (*slot && *slot != cell) {
    int32_t oldFormat = (*slot)->FormatIndex;
    if (LastHit_ == *slot) LastHit_ = nullptr;
    delete *slot;
    *slot = nullptr;
    if (cell && cell->FormatIndex < 1) cell->FormatIndex = oldFormat;
  }
  *slot = cell;
  LastHit_ = cell;
}

void TCellStorage::Insert(int32_t key, std::unique_ptr<TCell> cell) {
  CheckKey(key);  // before the storage takes the cell, so a refused cell is freed by its owner
  Insert(key, cell.release());
}

std::unique_ptr<TCell> TCellStorage::Delete(int32_t key) {
  TCell** slot = Slot(key, false);
  if (!slot || !*slot) return nullptr;
  TCell* cell = *slot;
  *slot = nullptr;
  if (LastHit_ == cell) LastHit_ = nullptr;
  return std::unique_ptr<TCell>(cell);
}

void TCellStorage::FreeAll() {
  LastHit_ = nullptr;
  LastLeaf_ = nullptr;
  if (!Roots_) return;
  for (auto& root : Roots_->roots) {
    if (!root) continue;
    for (auto* l3 : root->blocks) {
      if (!l3) continue;
      for (auto* leaf : l3->leaves) {
        if (!leaf) continue;
        for (auto* c : leaf->cells) delete c;
      }
    }
    delete root;
    root = nullptr;
  }
  delete Roots_;
  Roots_ = nullptr;
  // A block may still be being made present in the background.
  for (const auto& b : nodeBlocks_) kw::PrefaultWithdraw(b.get(), b.get_deleter().bytes);
  nodeBlocks_.clear();  // every leaf and third-level block
  nodesLeft_ = 0;
  blockNodes_ = 0;
  expectNodes_ = 0;
}

void TCellStorage::ResetCursor() {
  for (auto& c : Cursor_) c = 0;
}

TCell* TCellStorage::NextCell() {
  if (!Roots_) return nullptr;
  int32_t* cur = Cursor_;
  for (; cur[0] < 256; ++cur[0], cur[1] = 0, cur[2] = 0, cur[3] = 0) {
    Level2* l2 = Roots_ ? Roots_->roots[cur[0]] : nullptr;
    if (!l2) continue;
    for (; cur[1] < 256; ++cur[1], cur[2] = 0, cur[3] = 0) {
      Level3* l3 = l2->blocks[cur[1]];
      if (!l3) continue;
      for (; cur[2] < 16; ++cur[2], cur[3] = 0) {
        Leaf* leaf = l3->leaves[cur[2]];
        if (!leaf) continue;
        for (; cur[3] < 16; ++cur[3]) {
          if (TCell* c = leaf->cells[cur[3]]) {
            ++cur[3];
            return c;
          }
        }
      }
    }
  }
  return nullptr;
}

void TCellStorage::Scan(bool includeBlank) {
  FirstCol = FirstRow = 2147483647;
  LastCol = LastRow = 0;
  CountedCells = 0;
  bool any = false;
  for (int r = 0; r < 256; ++r) {
    Level2* l2 = Roots_ ? Roots_->roots[r] : nullptr;
    if (!l2) continue;
    for (int b = 0; b < 256; ++b) {
      Level3* l3 = l2->blocks[b];
      if (!l3) continue;
      for (int g = 0; g < 16; ++g) {
        Leaf* leaf = l3->leaves[g];
        if (!leaf) continue;
        for (int s = 0; s < 16; ++s) {
          TCell* c = leaf->cells[s];
          if (!c || (!includeBlank && c->CellType() == ctBlank)) continue;
          int col = g * 16 + s, row = r * 256 + b;
          any = true;
          ++CountedCells;
          if (col < FirstCol) FirstCol = col;
          if (col > LastCol) LastCol = col;
          if (row < FirstRow) FirstRow = row;
          if (row > LastRow) LastRow = row;
        }
      }
    }
  }
  if (!any) FirstCol = LastCol = FirstRow = LastRow = 0;
}

void TCellStorage::CalcDimensionsAll() { Scan(true); }
void TCellStorage::CalcDimensions() { Scan(false); }

}  // namespace kw::xls
