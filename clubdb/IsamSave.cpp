// Save mode: before-images of key pages and file headers go to a journal in the dialog file
// before an operation changes them; a failed or interrupted operation is rolled back from it.
#include <algorithm>
#include <cstring>

#include "IsamInternal.h"

namespace {
// A page entry begins with its number of keys, so these codes must stay above IsamPageCapacity for
// the replay to tell the kinds apart.
constexpr int kEntryHeader = 1000, kEntryEnd = 2000;
constexpr uint8_t kDeletedMarker = 0x44;  // data header entry: a record whose mark to restore

bool Append(IsamFileBlock* fb, const std::vector<uint8_t>& e) {
  // Entries begin at byte 1. The byte before them belongs to no entry and stays when the journal
  // is emptied.
  int64_t end = IsamFSize(fb->dia);
  if (end < 1) end = 1;
  return end >= 0 && IsamFWrite(fb->dia, end, int64_t(e.size()), e.data());
}

// The first 16 bytes are laid out alike for both kinds of header. For the data file the bytes from
// 20 on stay zero here, which leaves room for the deleted record that IsamJournalHeader adds.
void EncodeHeaderImage(const IsamFileBlock* fb, int file, const IsamFileDesc& d, uint8_t* h) {
  std::memset(h, 0, 28);
  IsamPutI32(h, d.firstFree);
  IsamPutI32(h + 4, d.freeCount);
  IsamPutI32(h + 8, d.count);
  IsamPutI32(h + 12, d.len);
  if (file == 0) {
    IsamPutI32(h + 16, fb->numKeys);
  } else {
    IsamPutI32(h + 16, d.root);
    h[20] = d.allowDups ? 1 : 0;
    h[21] = d.reserved;
    IsamPutI32(h + 22, d.usedKeys);
    IsamPutU16(h + 26, d.capacity);
  }
}

bool Truncate(IsamFileRec& f, int64_t want) {
  int64_t size = IsamFSize(f);
  if (size < 0) return false;
  // A write of no bytes cuts the file at that position; a file that is already short enough is
  // left alone, never extended.
  return size <= want || IsamFWrite(f, want, 0, nullptr);
}
}  // namespace

// Must run before anything is journaled. Marks left from an earlier operation would make the
// journal calls skip pages and headers whose present state was not saved.
void IsamBeginSaveOp(IsamFileBlock* fb) {
  fb->journaledList.clear();
  fb->deletedRecInOp = 0;
  for (auto& d : fb->f) d.headerJournaled = false;
  IsamClearJournaledMarks();
}

bool IsamJournalPage(IsamFileBlock* fb, IsamPageBuf* b) {
  // Key number and page number share one value: page 5 of key 2 becomes 2 * 2^32 + 5. The unsigned
  // cast keeps the page number from spilling into the upper half.
  int64_t id = int64_t(b->keyNr) << 32 | uint32_t(b->pageNr);
  auto& list = fb->journaledList;
  // Only the first image in an operation shows the state to return to; a later one would hold
  // changes half made.
  if (std::find(list.begin(), list.end(), id) != list.end()) return true;
  // An empty page is listed too although it gets no entry, so that once the operation fills it,
  // the new keys are not journaled as its old content.
  list.push_back(id);
  if (b->page.count == 0) return true;  // nothing worth restoring
  const IsamFileDesc& d = fb->f[size_t(b->keyNr)];
  std::vector<uint8_t> packed;
  IsamPackPage(b->page, d.keyLen, packed);
  // The six leading bytes of the packed page give way to the entry's own, and page number and left
  // link follow the items. Three keys of length 10 take 3 * 19 = 57 bytes, so the entry is 6 + 57
  // + 8 = 71 long, the size IsamRepair works out when it steps on.
  std::vector<uint8_t> e(6 + (packed.size() - 6) + 8, 0);
  IsamPutU16(e.data(), b->page.count);
  IsamPutU16(e.data() + 2, uint16_t(b->keyNr));
  std::memcpy(e.data() + 6, packed.data() + 6, packed.size() - 6);
  IsamPutI32(e.data() + e.size() - 8, b->pageNr);
  IsamPutI32(e.data() + e.size() - 4, b->page.left);
  if (!Append(fb, e)) return false;
  b->journaled = true;
  return true;
}

// Takes the image as a parameter because a caller such as IsamAddRec has already changed the live
// descriptor. An entry is always 36 bytes: 4 for code and file number, 28 for the image and 4 for
// the link.
bool IsamJournalHeader(IsamFileBlock* fb, int file, const IsamFileDesc& image, int32_t freeLink) {
  IsamFileDesc& d = fb->f[size_t(file)];
  if (d.headerJournaled) return true;
  std::vector<uint8_t> e(36, 0);
  IsamPutU16(e.data(), kEntryHeader);
  IsamPutU16(e.data() + 2, uint16_t(file));
  EncodeHeaderImage(fb, file, image, e.data() + 4);
  if (file == 0 && fb->deletedRecInOp > 0) {
    // Bytes of the data header image that no reader interprets carry the deleted record, whose
    // zero mark the rollback restores.
    e[4 + 21] = kDeletedMarker;
    IsamPutI32(e.data() + 4 + 24, fb->deletedRecInOp);
  }
  IsamPutI32(e.data() + 32, freeLink);
  if (!Append(fb, e)) return false;
  d.headerJournaled = true;
  return true;
}

bool IsamFlushJournal(IsamFileBlock* fb) {
  bool flushed;
  return IsamFFlush(fb->dia, IsamNetworked(fb), flushed);
}

bool IsamEmptyJournal(IsamFileBlock* fb) {
  if (!IsamFWrite(fb->dia, 1, 0, nullptr)) return false;
  bool flushed;
  return !IsamFlushesEachChange(fb) || IsamFFlush(fb->dia, IsamNetworked(fb), flushed);
}

// Emptying the journal is what completes the operation. Until then each change on disk can still
// be undone, so in flush-each-change mode the journal reaches the disk before the pages, and the
// pages and records before the journal is cut.
void IsamEndSaveOp(IsamFileBlock* fb, int32_t rolledBack) {
  if (IsamOK) {
    bool each = IsamFlushesEachChange(fb);
    bool flushed;
    bool ok = !each || IsamFlushJournal(fb);
    if (ok) IsamReachPoint("save:journal-flushed");
    if (ok) ok = IsamFlushFileBlock(fb, false);
    if (ok && fb->f[0].headerDirty) ok = IsamWriteDataHeader(fb);
    if (ok && each && fb->numKeys > 0) ok = IsamFFlush(fb->ix, IsamNetworked(fb), flushed);
    if (ok && each) ok = IsamFFlush(fb->dat, IsamNetworked(fb), flushed);
    if (ok) IsamReachPoint("save:written");
    if (ok) ok = IsamEmptyJournal(fb);
    if (ok) {
      fb->journaledList.clear();
      IsamClearJournaledMarks();
      return;
    }
  }
  // Reached by an error brought in by the caller as well as by a failed step above. The caller's
  // code is set only if the rollback worked; otherwise the error of IsamRepair stands.
  if (IsamRepair(fb)) IsamSetError(rolledBack);
}

// Replays the journal over the files, then reloads the headers and cuts off what was appended. A
// failure during the replay returns before the journal is emptied, so the entries remain for
// another attempt.
bool IsamRepair(IsamFileBlock* fb) {
  if (fb->readOnly) {
    IsamSetError(10430);
    return false;
  }
  IsamForgetFileBlock(fb);
  bool each = IsamFlushesEachChange(fb);
  bool flushed;
  auto fail = [&]() {
    IsamSetError(10180);
    return false;
  };
  // The replay must not be confused by the failure that led to it.
  IsamResetStatus();
  int64_t size = IsamFSize(fb->dia);
  if (size < 0) return fail();
  int64_t pos = 1;
  bool any = false;
  // A journal of one byte or less has no entries and passes straight through.
  while (pos + 2 <= size) {
    uint8_t c[2];
    if (!IsamFRead(fb->dia, pos, 2, c)) return fail();
    int code = IsamGetU16(c);
    if (code >= 1 && code <= IsamPageCapacity) {
      uint8_t h[4];
      if (!IsamFRead(fb->dia, pos + 2, 4, h)) return fail();
      int k = IsamGetU16(h);
      // Key number and key count are checked before they set the size of the next read.
      if (k < 1 || k > fb->numKeys || code > fb->f[size_t(k)].capacity) return fail();
      const IsamFileDesc& d = fb->f[size_t(k)];
      int64_t items = int64_t(code) * (d.keyLen + 9);
      std::vector<uint8_t> e(size_t(items) + 8);
      if (!IsamFRead(fb->dia, pos + 6, int64_t(e.size()), e.data())) return fail();
      int32_t page = IsamGetI32(e.data() + items);
      int32_t left = IsamGetI32(e.data() + items + 4);
      if (page < 1) return fail();
      // The image is padded with zeros to the full page length, so nothing of the newer page
      // remains behind the restored keys.
      std::vector<uint8_t> out(size_t(std::max<int64_t>(items + 6, d.len)), 0);
      IsamPutU16(out.data(), uint16_t(code));
      IsamPutI32(out.data() + 2, left);
      std::memcpy(out.data() + 6, e.data(), size_t(items));
      if (!IsamFWrite(fb->ix, IsamPagePos(fb, k, page), int64_t(out.size()), out.data()))
        return fail();
      pos += 6 + int64_t(e.size());
      any = true;
    } else if (code == kEntryHeader) {
      uint8_t e[34];
      if (!IsamFRead(fb->dia, pos + 2, 34, e)) return fail();
      int file = IsamGetU16(e);
      if (file > fb->numKeys) return fail();
      const uint8_t* img = e + 2;
      int32_t link = IsamGetI32(e + 30);
      IsamFileDesc& d = fb->f[size_t(file)];
      if (link != -2) {
        // The chain is rebuilt as it was before the take: with image 7 and link 4, the head is set
        // to 4 and giving back 7 makes record 7 point to 4 again. The fields assigned next then
        // replace whatever the give-back did to the descriptor.
        d.firstFree = link;
        if (!IsamGiveBackNumber(fb, file, IsamGetI32(img))) return fail();
      }
      d.firstFree = IsamGetI32(img);
      d.freeCount = IsamGetI32(img + 4);
      d.count = IsamGetI32(img + 8);
      if (file == 0) {
        if (img[21] == kDeletedMarker) {
          int32_t rec = IsamGetI32(img + 24);
          uint8_t zero[4] = {};
          // The number is compared with the restored count, so the count has to be assigned before
          // this.
          if (rec >= 1 && rec <= d.count &&
              !IsamFWrite(fb->dat, int64_t(rec) * d.len, 4, zero))
            return fail();
        }
        if (!IsamWriteDataHeader(fb)) return fail();
      } else {
        d.root = IsamGetI32(img + 16);
        d.allowDups = img[20] != 0;
        d.reserved = img[21];
        d.usedKeys = IsamGetI32(img + 22);
        if (!IsamWriteKeyHeader(fb, file)) return fail();
      }
      pos += 36;
      any = true;
    } else if (code == kEntryEnd) {
      if (!IsamWriteDataHeader(fb)) return fail();
      if (each && !IsamFFlush(fb->dat, IsamNetworked(fb), flushed)) return fail();
      if (each && fb->numKeys > 0 && !IsamFFlush(fb->ix, IsamNetworked(fb), flushed))
        return fail();
      break;
    } else {
      return fail();
    }
  }
  if (any) {
    // Pages and records appended by the interrupted operation lie beyond every restored count.
    if (!IsamReadDataHeader(fb)) return fail();
    int32_t rows = 0;
    for (int k = 1; k <= fb->numKeys; ++k) {
      if (!IsamReadKeyHeader(fb, k)) return fail();
      rows = std::max(rows, fb->f[size_t(k)].count);
    }
    // The keys share the rows of the index file, so the longest key decides its length. Counts of
    // 12 and 9 keep 13 rows, the first of them for the headers.
    fb->rows = rows;
    if (fb->numKeys > 0 && !Truncate(fb->ix, int64_t(rows + 1) * fb->rowSize)) return fail();
    // With a count of 20 and a length of 100 the file keeps 2100 bytes, header included.
    if (!Truncate(fb->dat, int64_t(fb->f[0].count + 1) * fb->f[0].len)) return fail();
    if (each) {
      if (fb->numKeys > 0 && !IsamFFlush(fb->ix, IsamNetworked(fb), flushed)) return fail();
      if (!IsamFFlush(fb->dat, IsamNetworked(fb), flushed)) return fail();
    }
  }
  // The saved paths may lead through pages the rollback has just rewritten.
  for (int k = 1; k <= fb->numKeys; ++k) fb->f[size_t(k)].pathValid = false;
  if (!IsamEmptyJournal(fb)) return fail();
  fb->journaledList.clear();
  IsamClearJournaledMarks();
  return true;
}
