// One B-tree per key in the index file: search with a remembered path, stepping forwards and
// backwards, insertion with rebalancing and splitting, deletion with borrowing and merging.
#include <algorithm>
#include <cstring>

#include "IsamInternal.h"

namespace {

// A search argument in the key form of IsamItem, a length byte and then the bytes, so that it can
// be compared with stored items directly and copied whole into a new one.
struct Target {
  uint8_t key[IsamMaxKeyLen + 1] = {};
  int32_t ref = 0;
};

// Cuts a key longer than IsamMaxKeyLen without an error; for additions KeyOp has already refused
// keys longer than the key's own length.
Target MakeTarget(const IsamKeyStr& s, int32_t ref) {
  Target t;
  size_t n = std::min<size_t>(s.size(), IsamMaxKeyLen);
  t.key[0] = uint8_t(n);
  std::memcpy(t.key + 1, s.data(), n);
  t.ref = ref;
  return t;
}

// Orders keys by unsigned byte value, not by locale. When one key is the beginning of the other
// the shorter comes first: "AB" < "ABC".
int CompareKeys(const uint8_t* a, const uint8_t* b) {
  size_t n = std::min(a[0], b[0]);
  int c = std::memcmp(a + 1, b + 1, n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0;
}

// With duplicates allowed the reference breaks ties, so equal keys stand in order of reference and
// a match needs both parts. Without them the reference is ignored, and a match may carry another
// one than the target.
int Compare(const IsamFileDesc& d, const Target& t, const IsamItem& it) {
  int c = CompareKeys(t.key, it.key);
  if (c != 0 || !d.allowDups) return c;
  return t.ref < it.ref ? -1 : t.ref > it.ref ? 1 : 0;
}

// Binary search of one page. Returns true when the target is item `pos`; otherwise `pos` is the
// greatest item smaller than the target (0 when none).
bool SearchPage(const IsamFileDesc& d, const IsamPage& p, const Target& t, int& pos) {
  // On a match both bounds move past mid and end two apart, on a miss one apart. With keys 10, 20,
  // 30, target 20 gives mid 2, hi 1, lo 3: found at 2. Target 25 ends with lo 3, hi 2, so pos is
  // 2. An empty page gives pos 0.
  int lo = 1, hi = p.count, mid = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    int c = Compare(d, t, p.items[mid]);
    if (c <= 0) hi = mid - 1;
    if (c >= 0) lo = mid + 1;
  }
  if (lo - hi == 2) {
    pos = mid;
    return true;
  }
  pos = hi;
  return false;
}

// The subtree between item pos and item pos + 1; position 0 stands for the one before the first
// item.
int32_t ChildAt(const IsamPage& p, int pos) { return pos == 0 ? p.left : p.items[pos].child; }

void ReturnItem(const IsamItem& it, int32_t& ref, IsamKeyStr& key) {
  ref = it.ref;
  key.assign(reinterpret_cast<const char*>(it.key + 1), it.key[0]);
}

// Adds a level to the remembered path. depth counts the levels in use, so the current one is
// path[depth - 1], and the limit is the size of the path array.
bool Push(IsamFileDesc& d, int32_t page, int pos) {
  if (d.depth >= 8) {
    IsamSetError(10010);  // deeper than any tree this engine builds: the index is damaged
    return false;
  }
  d.path[d.depth].page = page;
  d.path[d.depth].pos = pos;
  ++d.depth;
  return true;
}

// Returns -1 on a file error, 0 not found, 1 found.
int Search(IsamFileBlock* fb, int k, const Target& t, int32_t& ref) {
  IsamFileDesc& d = fb->f[size_t(k)];
  d.depth = 0;
  // Stays false until the search has finished, so a path cut short by a read error is not taken
  // for a position.
  d.pathValid = false;
  int32_t page = d.root;
  while (page != 0) {
    // Position 0 is provisional; the real one is filled in once the page has been searched.
    if (!Push(d, page, 0)) return -1;
    IsamPageBuf* b = IsamFetchPage(fb, k, page);
    if (!b) return -1;
    int pos;
    if (SearchPage(d, b->page, t, pos)) {
      d.path[d.depth - 1].pos = pos;
      ref = b->page.items[pos].ref;
      d.pathValid = true;
      return 1;
    }
    d.path[d.depth - 1].pos = pos;
    page = ChildAt(b->page, pos);
  }
  while (d.depth > 0 && d.path[d.depth - 1].pos == 0) --d.depth;
  // Levels at position 0 have no smaller item and were dropped, so the path now ends on the
  // greatest item smaller than the target, perhaps in an inner page. Depth 0 means that there is
  // none. StepNext from here yields the first item greater than the target.
  d.pathValid = true;
  return 0;
}

// The first half of a step: from the subtree below the path's current item (the whole tree on
// an empty path), down to a leaf along its first branches (forward) or its last ones (back; the
// current item then first moves one back), each page pushed on the path. False when a page
// cannot be read or the path grows too deep.
bool DescendToLeaf(IsamFileBlock* fb, int k, bool back) {
  IsamFileDesc& d = fb->f[size_t(k)];
  int32_t child;
  if (d.depth == 0) {
    child = d.root;
  } else {
    IsamPageBuf* b = IsamFetchPage(fb, k, d.path[d.depth - 1].page);
    if (!b) return false;
    auto& lvl = d.path[d.depth - 1];
    // The subtree just before item pos hangs on item pos - 1. In a leaf there is no such subtree,
    // and the decrement alone already moves to the previous item.
    if (back && lvl.pos > 0) --lvl.pos;
    child = ChildAt(b->page, lvl.pos);
  }
  while (child != 0) {
    // Going forward, each page starts at position 0, before its first item, and StepNext then
    // moves on to item 1. Going back, the position is the page's count, which is known only after
    // the fetch.
    if (!back && !Push(d, child, 0)) return false;
    IsamPageBuf* b = IsamFetchPage(fb, k, child);
    if (!b) return false;
    if (back && !Push(d, child, b->page.count)) return false;
    child = ChildAt(b->page, back ? b->page.count : 0);
  }
  return true;
}

// Steps to the next item. Returns false with 10250 at the end (depth 0 afterwards).
bool StepNext(IsamFileBlock* fb, int k, int32_t& ref, IsamKeyStr& key) {
  IsamFileDesc& d = fb->f[size_t(k)];
  if (!DescendToLeaf(fb, k, false)) return false;
  for (;;) {
    if (d.depth == 0) break;
    IsamPageBuf* b = IsamFetchPage(fb, k, d.path[d.depth - 1].page);
    if (!b) return false;
    auto& lvl = d.path[d.depth - 1];
    // A page with items left gives the next one. Otherwise the path climbs to the parent, whose
    // position is the item before the finished subtree, so the item after it comes next.
    if (lvl.pos < b->page.count) {
      ++lvl.pos;
      ReturnItem(b->page.items[lvl.pos], ref, key);
      d.pathValid = true;
      return true;
    }
    if (d.depth < 2) break;
    --d.depth;
  }
  // An empty path means a place outside the index, so another step forward starts again at the
  // first item and a step back gives the last one. ref and key keep their values.
  d.depth = 0;
  d.pathValid = true;
  IsamSetError(10250);
  return false;
}

// Steps to the previous item, or fails with 10260 before the first. After the descent, levels at
// position 0 have nothing smaller in their page and are dropped; the item at the level that
// remains is the predecessor.
bool StepPrev(IsamFileBlock* fb, int k, int32_t& ref, IsamKeyStr& key) {
  IsamFileDesc& d = fb->f[size_t(k)];
  if (!DescendToLeaf(fb, k, true)) return false;
  while (d.depth > 0 && d.path[d.depth - 1].pos == 0) --d.depth;
  if (d.depth > 0) {
    IsamPageBuf* b = IsamFetchPage(fb, k, d.path[d.depth - 1].page);
    if (!b) return false;
    int pos = d.path[d.depth - 1].pos;
    // The remembered position must still exist in the page; a greater one is reported as a damaged
    // index.
    if (pos > b->page.count) {
      IsamSetError(10010);
      return false;
    }
    ReturnItem(b->page.items[pos], ref, key);
    d.pathValid = true;
    return true;
  }
  d.depth = 0;
  d.pathValid = true;
  IsamSetError(10260);
  return false;
}

// The item that a not-found search left at the end of the path (the greatest smaller one).
bool ItemAtPath(IsamFileBlock* fb, int k, int32_t& ref, IsamKeyStr& key) {
  IsamFileDesc& d = fb->f[size_t(k)];
  if (d.depth == 0) {
    IsamSetError(10260);
    return false;
  }
  IsamPageBuf* b = IsamFetchPage(fb, k, d.path[d.depth - 1].page);
  if (!b) return false;
  ReturnItem(b->page.items[d.path[d.depth - 1].pos], ref, key);
  return true;
}

// ---- insertion ----
constexpr int kRises = 1, kDuplicate = 2, kFailed = -1, kDone = 0;

// Puts `up` behind item r of the page. A full page first tries to share its items with a neighbour
// under the same parent, and splits only when that neighbour is full too. After a split the result
// is kRises and `up` holds the item that the caller must place one level higher.
int PutItem(IsamFileBlock* fb, int k, int32_t page, int32_t parent, int parentPos, int r,
            IsamItem& up) {
  IsamFileDesc& d = fb->f[size_t(k)];
  const int C = d.capacity;
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  if (!b) return kFailed;
  IsamPage& p = b->page;
  if (p.count < C) {
    if (!IsamTouchPage(fb, b)) return kFailed;
    for (int i = p.count; i > r; --i) p.items[i + 1] = p.items[i];
    p.items[r + 1] = up;
    ++p.count;
    return kDone;
  }
  // The full page's items and the new one in order, C + 1 in all, copied out so that the pages can
  // be overwritten freely.
  std::vector<IsamItem> all;
  all.reserve(size_t(2 * C + 2));
  for (int i = 1; i <= r; ++i) all.push_back(p.items[i]);
  all.push_back(up);
  for (int i = r + 1; i <= p.count; ++i) all.push_back(p.items[i]);

  // The root has no parent and thus no neighbour, so it goes straight to the split.
  if (parent != 0) {
    IsamPageBuf* pb = IsamFetchPage(fb, k, parent);
    if (!pb) return kFailed;
    bool right = parentPos < pb->page.count;
    // The parent's item between the two pages. With 3 items in the parent, parentPos 2 takes the
    // right neighbour and item 3; parentPos 3 has none on the right and takes the left neighbour,
    // again with item 3.
    int sepPos = right ? parentPos + 1 : parentPos;
    int32_t nbPage = right ? pb->page.items[parentPos + 1].child : ChildAt(pb->page, parentPos - 1);
    IsamPageBuf* nb = IsamFetchPage(fb, k, nbPage);
    if (!nb) return kFailed;
    b = IsamFetchPage(fb, k, page);  // still buffered: touched just before
    if (!b) return kFailed;
    if (nb->page.count < C) {
      if (!IsamTouchPage(fb, b) || !IsamTouchPage(fb, nb) || !IsamTouchPage(fb, pb))
        return kFailed;
      IsamPage& n = nb->page;
      IsamItem sep = pb->page.items[sepPos];
      std::vector<IsamItem> list;
      list.reserve(size_t(2 * C + 2));
      if (right) {
        list = all;
        // The separator comes down between the two pages' items. Its child pointed to the
        // right-hand page, so it now takes over that page's left subtree instead.
        sep.child = n.left;
        list.push_back(sep);
        for (int i = 1; i <= n.count; ++i) list.push_back(n.items[i]);
      } else {
        for (int i = 1; i <= n.count; ++i) list.push_back(n.items[i]);
        sep.child = b->page.left;
        list.push_back(sep);
        list.insert(list.end(), all.begin(), all.end());
      }
      int T = int(list.size()) - 1;  // items kept in the two pages
      // When T is odd the page that received the item keeps the larger part. With C = 4 and 2
      // items in a right neighbour the list has 5 + 1 + 2 = 8 items and T is 7: 4 stay, list[4]
      // rises, 3 go right. T is at most 2C, so both parts fit.
      int firstKeep = right ? (T + 1) / 2 : T / 2;
      IsamPage& first = right ? b->page : n;
      IsamPage& second = right ? n : b->page;
      int32_t secondPage = right ? nbPage : page;
      for (int i = 0; i < firstKeep; ++i) first.items[i + 1] = list[size_t(i)];
      first.count = uint16_t(firstKeep);
      IsamItem rise = list[size_t(firstKeep)];
      // The risen item's subtree lies before everything in the second page and becomes its left
      // one; the item itself then points to that page from the parent.
      second.left = rise.child;
      int j = 0;
      for (size_t i = size_t(firstKeep) + 1; i < list.size(); ++i) second.items[++j] = list[i];
      second.count = uint16_t(j);
      rise.child = secondPage;
      pb->page.items[sepPos] = rise;
      return kDone;
    }
  }
  // Split: the first half stays, the middle item rises, the rest goes to a new page.
  int32_t newNr = 0;
  IsamPageBuf* nw = IsamNewPage(fb, k, newNr);
  if (!nw) return kFailed;
  b = IsamFetchPage(fb, k, page);
  if (!b || !IsamTouchPage(fb, b)) return kFailed;
  // With C = 4 there are 5 items: 2 stay, the third rises and 2 go to the new page.
  int half = C / 2;
  for (int i = 0; i < half; ++i) b->page.items[i + 1] = all[size_t(i)];
  b->page.count = uint16_t(half);
  IsamItem rise = all[size_t(half)];
  nw->page.left = rise.child;
  int j = 0;
  for (size_t i = size_t(half) + 1; i < all.size(); ++i) nw->page.items[++j] = all[i];
  nw->page.count = uint16_t(j);
  nw->dirty = true;
  rise.child = newNr;
  // The new page holds the greater items, so the caller puts the risen item directly behind the
  // position from which it descended.
  up = rise;
  return kRises;
}

// Descends to the place of the new item and inserts on the way back up. Duplicates are looked for
// in each page on the way down, before any page is changed, so kDuplicate leaves the tree as it
// was.
int InsertIn(IsamFileBlock* fb, int k, int32_t page, int32_t parent, int parentPos,
             const Target& t, IsamItem& up, int level) {
  // Below a leaf the new item itself "rises" into the leaf. In an empty tree this happens at once
  // and KeyOp builds the first root from it.
  if (page == 0) {
    std::memcpy(up.key, t.key, sizeof up.key);
    up.ref = t.ref;
    up.child = 0;
    return kRises;
  }
  if (level >= 8) {
    IsamSetError(10010);
    return kFailed;
  }
  IsamFileDesc& d = fb->f[size_t(k)];
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  if (!b) return kFailed;
  int pos;
  if (SearchPage(d, b->page, t, pos)) return kDuplicate;
  int32_t child = ChildAt(b->page, pos);
  int r = InsertIn(fb, k, child, page, pos, t, up, level + 1);
  if (r != kRises) return r;
  // pos still holds here: a child that shared items has changed this page but returned kDone,
  // while kRises comes from a split, which leaves the parent alone.
  return PutItem(fb, k, page, parent, parentPos, pos, up);
}

// ---- deletion ----
bool FreePage(IsamFileBlock* fb, int k, IsamPageBuf* b) {
  // Taken before the buffer is released, since the number is still needed to give the page back.
  int32_t nr = b->pageNr;
  if (!IsamTouchPage(fb, b)) return false;  // save mode keeps its before-image
  IsamReleasePage(fb, k, nr);
  return IsamGiveBackNumber(fb, k, nr);
}

// Repairs child `s` of page `c` that holds fewer than capacity / 2 items.
bool Underflow(IsamFileBlock* fb, int k, int32_t c, int s) {
  // Prefers the right neighbour and takes the left one for the last child. The neighbour either
  // gives up some items through the parent or is merged with the child; a merge takes an item from
  // `c`, so the caller must check `c` in turn.
  IsamFileDesc& d = fb->f[size_t(k)];
  const int C = d.capacity, mb = C / 2;
  IsamPageBuf* cb = IsamFetchPage(fb, k, c);
  if (!cb) return false;
  int32_t aPage = ChildAt(cb->page, s);
  bool right = s < cb->page.count;
  int32_t bPage = right ? cb->page.items[s + 1].child : ChildAt(cb->page, s - 1);
  IsamPageBuf* ab = IsamFetchPage(fb, k, aPage);
  if (!ab) return false;
  IsamPageBuf* bb = IsamFetchPage(fb, k, bPage);
  if (!bb) return false;
  cb = IsamFetchPage(fb, k, c);
  ab = IsamFetchPage(fb, k, aPage);
  if (!cb || !ab) return false;
  IsamPage& cp = cb->page;
  IsamPage& a = ab->page;
  IsamPage& bp = bb->page;
  // The number of items the neighbour loses; the child gains as many. With C = 10 (mb = 5), a
  // child of 4 and a neighbour of 10 give kk = 3 and both end with 7. A neighbour of 5 gives kk =
  // 0, which means merging: 4 + 1 + 5 = 10 just fits.
  int kk = (bp.count - mb + 1) / 2;
  if (kk < 0) kk = 0;
  if (kk == 0 && a.count + 1 + bp.count > C) {
    IsamSetError(10010);
    return false;
  }
  // All three pages are touched before the first change, so that save mode has their
  // before-images.
  if (!IsamTouchPage(fb, cb) || !IsamTouchPage(fb, ab) || !IsamTouchPage(fb, bb)) return false;
  if (right) {
    IsamItem sep = cp.items[s + 1];
    sep.child = bp.left;
    a.items[++a.count] = sep;
    if (kk > 0) {
      // The separator has already gone to the child, so kk - 1 items follow it and item kk
      // replaces it in the parent.
      for (int i = 1; i <= kk - 1; ++i) a.items[++a.count] = bp.items[i];
      IsamItem rise = bp.items[kk];
      bp.left = rise.child;
      for (int i = kk + 1; i <= bp.count; ++i) bp.items[i - kk] = bp.items[i];
      bp.count = uint16_t(bp.count - kk);
      rise.child = bPage;
      cp.items[s + 1] = rise;
    } else {
      for (int i = 1; i <= bp.count; ++i) a.items[++a.count] = bp.items[i];
      // Closes the gap that the separator left in the parent; its pointer to the emptied neighbour
      // goes with it.
      for (int i = s + 1; i < cp.count; ++i) cp.items[i] = cp.items[i + 1];
      --cp.count;
      if (!FreePage(fb, k, bb)) return false;
    }
  } else {
    IsamItem sep = cp.items[s];
    // Must come before a.left is replaced below: the child's old left subtree now follows the
    // separator.
    sep.child = a.left;
    if (kk > 0) {
      // With kk = 3 and 4 items in the child, these move up by 3, the neighbour's last 2 fill
      // places 1 and 2, the separator takes place 3, and the neighbour's third item from the end
      // rises.
      int move = kk - 1;
      for (int i = a.count; i >= 1; --i) a.items[i + move + 1] = a.items[i];
      for (int i = 0; i < move; ++i) a.items[i + 1] = bp.items[bp.count - move + 1 + i];
      a.items[move + 1] = sep;
      a.count = uint16_t(a.count + move + 1);
      IsamItem rise = bp.items[bp.count - kk + 1];
      a.left = rise.child;
      bp.count = uint16_t(bp.count - kk);
      rise.child = aPage;
      cp.items[s] = rise;
    } else {
      bp.items[++bp.count] = sep;
      for (int i = 1; i <= a.count; ++i) bp.items[++bp.count] = a.items[i];
      // The left neighbour is used only when the child is the last one, so the separator is the
      // parent's last item and nothing has to be shifted.
      --cp.count;
      if (!FreePage(fb, k, ab)) return false;
    }
  }
  return true;
}

// Tells whether a child has fallen below half its capacity. The deletions ask this after the
// recursion returns, since a merge further down may also have shrunk the child.
bool TooSmall(IsamFileBlock* fb, int k, int32_t page, bool& small) {
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  if (!b) return false;
  small = b->page.count < fb->f[size_t(k)].capacity / 2;
  return true;
}

// Removes the greatest item of the subtree under `page` into `out`.
bool DeleteGreatest(IsamFileBlock* fb, int k, int32_t page, IsamItem& out, int level) {
  if (level >= 8) {
    IsamSetError(10010);
    return false;
  }
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  if (!b) return false;
  if (b->page.count == 0) {
    IsamSetError(10010);
    return false;
  }
  int cnt = b->page.count;
  int32_t last = b->page.items[cnt].child;
  if (last == 0) {
    if (!IsamTouchPage(fb, b)) return false;
    out = b->page.items[cnt];
    --b->page.count;
    return true;
  }
  if (!DeleteGreatest(fb, k, last, out, level + 1)) return false;
  bool small;
  if (!TooSmall(fb, k, last, small)) return false;
  // cnt still holds, because the recursion changed pages below this one but not this one.
  return !small || Underflow(fb, k, page, cnt);
}

// Returns -1 on error, 0 not found, 1 deleted.
int DeleteIn(IsamFileBlock* fb, int k, int32_t page, const Target& t, int level) {
  // The search ran past a leaf (or the tree is empty), so the item does not exist and nothing has
  // been changed.
  if (page == 0) return 0;
  if (level >= 8) {
    IsamSetError(10010);
    return -1;
  }
  IsamFileDesc& d = fb->f[size_t(k)];
  IsamPageBuf* b = IsamFetchPage(fb, k, page);
  if (!b) return -1;
  int pos;
  if (!SearchPage(d, b->page, t, pos)) {
    int32_t child = ChildAt(b->page, pos);
    int r = DeleteIn(fb, k, child, t, level + 1);
    if (r != 1) return r;
    bool small;
    if (!TooSmall(fb, k, child, small)) return -1;
    if (small && !Underflow(fb, k, page, pos)) return -1;
    return 1;
  }
  // No subtree beside the item means that this is a leaf, where the item can simply be taken out.
  int32_t leftChild = ChildAt(b->page, pos - 1);
  if (leftChild == 0) {
    if (!IsamTouchPage(fb, b)) return -1;
    for (int i = pos; i < b->page.count; ++i) b->page.items[i] = b->page.items[i + 1];
    --b->page.count;
    return 1;
  }
  // An item in an inner page separates two subtrees, so it cannot just vanish. Its predecessor,
  // the greatest item of the left subtree, is taken from its leaf and put in its place.
  IsamItem greatest;
  if (!DeleteGreatest(fb, k, leftChild, greatest, level + 1)) return -1;
  b = IsamFetchPage(fb, k, page);
  if (!b || !IsamTouchPage(fb, b)) return -1;
  // The replacement keeps the old item's right subtree; the child it brought from the leaf is 0.
  greatest.child = b->page.items[pos].child;
  b->page.items[pos] = greatest;
  bool small;
  if (!TooSmall(fb, k, leftChild, small)) return -1;
  if (small && !Underflow(fb, k, page, pos - 1)) return -1;
  return 1;
}

// Keeps the key's header as it was before the operation, so that a rollback also restores the root
// and the key count. Outside save mode there is nothing to do.
bool JournalKeyHeader(IsamFileBlock* fb, int k) {
  if (!fb->saveMode) return true;
  return IsamJournalHeader(fb, k, fb->f[size_t(k)], -2);
}

// Runs one addition or deletion from start to finish: save-mode bracket, change to the tree, root
// and key count. The callers have passed the guards.
void KeyOp(IsamFileBlockPtr fb, int k, int32_t refNr, const IsamKeyStr& keyStr, bool add) {
  IsamFileDesc& d = fb->f[size_t(k)];
  if (add && keyStr.size() > size_t(d.keyLen)) {
    IsamSetError(10125);
    return;
  }
  IsamMarkChanged(fb);
  // The pages on the remembered path may be split, merged or freed, so the next step has to find
  // its item again.
  d.pathValid = false;
  if (fb->saveMode) IsamBeginSaveOp(fb);
  Target t = MakeTarget(keyStr, refNr);
  if (JournalKeyHeader(fb, k)) {
    if (add) {
      IsamItem up;
      int r = InsertIn(fb, k, d.root, 0, 0, t, up, 0);
      // The root was split, or the tree was empty. A new root with one item goes on top, with the
      // old root (0 for an empty tree) as its left subtree. If no page can be had, r stays kRises
      // and the key is not counted.
      if (r == kRises) {
        int32_t nr = 0;
        IsamPageBuf* nb = IsamNewPage(fb, k, nr);
        if (nb) {
          nb->page.count = 1;
          nb->page.left = d.root;
          nb->page.items[1] = up;
          nb->dirty = true;
          d.root = nr;
          d.headerDirty = true;
          r = kDone;
        }
      }
      if (r == kDone && IsamOK) {
        ++d.usedKeys;
        d.headerDirty = true;
      } else if (r == kDuplicate && IsamOK) {
        IsamSetError(10230);
      }
    } else {
      int r = DeleteIn(fb, k, d.root, t, 0);
      if (r == 1) {
        IsamPageBuf* rb = IsamFetchPage(fb, k, d.root);
        // A merge took the root's last item and left the merged page as its left subtree, which
        // becomes the root, so the tree loses a level. For a leaf that lost its last key, left is
        // 0 and the index is empty.
        if (rb && rb->page.count == 0) {
          int32_t newRoot = rb->page.left;
          if (FreePage(fb, k, rb)) {
            d.root = newRoot;
            d.headerDirty = true;
          }
        }
        if (IsamOK) {
          --d.usedKeys;
          d.headerDirty = true;
        }
      } else if (r == 0 && IsamOK) {
        IsamSetError(10220);
      }
    }
  }
  if (fb->saveMode) {
    // A duplicate or a missing key changed nothing: that is no failure to roll back.
    bool plain = IsamError == 10230 || IsamError == 10220;
    if (plain) {
      // The error is set aside so that the operation ends as a success, and is then reported again
      // unless ending it failed.
      int32_t e = IsamError;
      IsamResetStatus();
      IsamEndSaveOp(fb, 0);
      if (IsamOK) IsamSetError(e);
    } else {
      IsamEndSaveOp(fb, add ? 10003 : 10004);
    }
  }
}

}  // namespace

void IsamAddKey(IsamFileBlockPtr fb, int key, int32_t refNr, const IsamKeyStr& keyStr) {
  if (IsamEntry(fb, gfKeyCheck | gfWrite | gfFileBlockLock, key))
    KeyOp(fb, key, refNr, keyStr, true);
  IsamExitGuard(fb);
}

void IsamDeleteKey(IsamFileBlockPtr fb, int key, int32_t refNr, const IsamKeyStr& keyStr) {
  if (IsamEntry(fb, gfKeyCheck | gfWrite | gfFileBlockLock, key))
    KeyOp(fb, key, refNr, keyStr, false);
  IsamExitGuard(fb);
}

// Looks for the exact key, and with duplicates also the reference. On a miss scanDir 0 gives
// 10270, a positive value the next greater item, a negative one the next smaller. With keys "A"
// and "C", a search for "B" gives "C" for 1 and "A" for -1.
void IsamFindKeyAndRef(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr,
                       int32_t scanDir) {
  if (IsamEntry(fb, gfKeyCheck | gfReadLock, key)) {
    Target t = MakeTarget(keyStr, refNr);
    int32_t ref = refNr;
    int r = Search(fb, key, t, ref);
    if (r == 1) {
      refNr = ref;
    } else if (r == 0) {
      if (scanDir == 0) IsamSetError(10270);
      else if (scanDir > 0) StepNext(fb, key, refNr, keyStr);
      else ItemAtPath(fb, key, refNr, keyStr);
    }
  }
  IsamExitGuard(fb);
}

// Finds the key or, failing that, the next greater one. With duplicates, reference 0 sorts before
// positive references, so of ("B", 5) and ("B", 9) a search for "B" misses both and the step
// forward returns ("B", 5).
void IsamSearchKey(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr) {
  if (IsamEntry(fb, gfKeyCheck | gfReadLock, key)) {
    Target t = MakeTarget(keyStr, 0);
    int32_t ref = 0;
    int r = Search(fb, key, t, ref);
    if (r == 1) {
      refNr = ref;
      keyStr.assign(reinterpret_cast<const char*>(t.key + 1), t.key[0]);
    } else if (r == 0) {
      StepNext(fb, key, refNr, keyStr);
    }
    // Errors of the 102xx group, such as 10250 at the end of the index, all become 10210 for the
    // caller; others, such as 10010, pass unchanged.
    if (!IsamOK && (IsamError == 0 || (IsamError >= 10200 && IsamError <= 10299)))
      IsamError = 10210;
  }
  IsamExitGuard(fb);
}

bool IsamStepNextKey(IsamFileBlock* fb, int key, int32_t& refNr, IsamKeyStr& keyStr) {
  IsamFileDesc& d = fb->f[size_t(key)];
  if (d.depth == 0 || d.pathValid) return StepNext(fb, key, refNr, keyStr);
  if (!d.refind) {
    IsamSetError(10255);
    return false;
  }
  int32_t ref = refNr;
  // The item need not exist any more: after a miss the path stands on its predecessor, and the
  // step forward gives the item that followed it.
  return Search(fb, key, MakeTarget(keyStr, refNr), ref) >= 0 && StepNext(fb, key, refNr, keyStr);
}

bool IsamSetKeyPath(IsamFileBlock* fb, int key, int32_t refNr, const IsamKeyStr& keyStr) {
  int32_t ref = refNr;
  // A miss still moves the path, to the next smaller item. Without duplicates the key alone
  // decides, even if the stored reference differs.
  return Search(fb, key, MakeTarget(keyStr, refNr), ref) == 1;
}

void IsamNextKey(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr) {
  if (IsamEntry(fb, gfKeyCheck | gfReadLock, key)) IsamStepNextKey(fb, key, refNr, keyStr);
  IsamExitGuard(fb);
}

void IsamPrevKey(IsamFileBlockPtr fb, int key, int32_t& refNr, IsamKeyStr& keyStr) {
  if (IsamEntry(fb, gfKeyCheck | gfReadLock, key)) {
    IsamFileDesc& d = fb->f[size_t(key)];
    if (d.depth == 0 || d.pathValid) {
      StepPrev(fb, key, refNr, keyStr);
    } else if (!d.refind) {
      IsamSetError(10265);
    } else {
      int32_t ref = refNr;
      int r = Search(fb, key, MakeTarget(keyStr, refNr), ref);
      if (r == 1) StepPrev(fb, key, refNr, keyStr);
      else if (r == 0) ItemAtPath(fb, key, refNr, keyStr);
    }
  }
  IsamExitGuard(fb);
}

// Puts the position outside the index: IsamNextKey then gives the first item and IsamPrevKey the
// last.
void IsamClearKey(IsamFileBlockPtr fb, int key) {
  if (IsamEntry(fb, gfKeyCheck | gfReadLock, key)) {
    fb->f[size_t(key)].depth = 0;
    fb->f[size_t(key)].pathValid = true;
  }
  IsamExitGuard(fb);
}

int32_t IsamUsedKeys(IsamFileBlockPtr fb, int key) {
  int32_t r = 0;
  if (IsamEntry(fb, gfKeyCheck | gfReadLock, key)) r = fb->f[size_t(key)].usedKeys;
  IsamExitGuard(fb);
  // 0 stands for an empty index as well as for an error, so callers must look at IsamOK to tell
  // them apart.
  return IsamOK ? r : 0;
}
