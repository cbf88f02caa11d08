// Reading ahead in key order: the keys of a batch are stepped and their records read under one
// read lock, records that lie close together in the data file in one read.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "IsamInternal.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr int64_t kJoinGap = 16 * 1024;       // records closer than this are read together
constexpr int64_t kLongestRead = 256 * 1024;  // one read never asks for more

// The path of one key, kept so that a step that fails can be taken back.
struct PathCopy {
  int depth = 0;
  bool valid = false;
  unsigned char path[sizeof(IsamFileDesc::path)] = {};
  void Save(const IsamFileDesc& d) {
    depth = d.depth;
    valid = d.pathValid;
    std::memcpy(path, d.path, sizeof path);
  }
  void Restore(IsamFileDesc& d) const {
    d.depth = depth;
    d.pathValid = valid;
    std::memcpy(d.path, path, sizeof path);
  }
};

int64_t Micros(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
}
}  // namespace

uint64_t IsamWriteCount() { return IsamState.writes; }

bool IsamReadAhead(IsamFileBlockPtr fb, int key, int32_t refNr, const IsamKeyStr& keyStr,
                   int maxRecs, int maxMicros, IsamAhead& out) {
  out.count = 0;
  out.atEnd = false;
  if (maxRecs < 1 || !IsamEntry(fb, gfKeyCheck, key)) {
    IsamResetStatus();
    return false;
  }
  IsamNetRec* net = IsamNetworked(fb) ? fb->net.get() : nullptr;
  const bool ownLock = net && !net->locked && !net->readLocked && !net->allReadOnly;
  // One attempt only: a writer at work is waited for by the caller's own read.
  if (ownLock && !IsamNetReadLock(fb, false)) {
    IsamResetStatus();
    return false;
  }
  const auto start = Clock::now();
  IsamFileDesc& d = fb->f[size_t(key)];
  PathCopy initial, before;
  initial.Save(d);

  // The keys.
  if (out.entries.size() < size_t(maxRecs)) out.entries.resize(size_t(maxRecs));
  while (out.count < maxRecs) {
    IsamAhead::Entry& e = out.entries[size_t(out.count)];
    const IsamAhead::Entry* prev = out.count ? &out.entries[size_t(out.count - 1)] : nullptr;
    e.ref = prev ? prev->ref : refNr;
    e.key = prev ? prev->key : keyStr;
    e.read = false;
    before.Save(d);
    if (!IsamStepNextKey(fb, key, e.ref, e.key)) {
      if (IsamError == 10250) out.atEnd = true;  // the path stands after the last key, as a step leaves it
      else before.Restore(d);
      break;
    }
    ++out.count;
    if (Micros(start) * 2 > maxMicros) break;
  }
  IsamResetStatus();

  // The records of the keys.
  const int32_t recLen = fb->f[0].len;
  out.recLen = recLen;
  if (out.count > 0 && recLen > 0) {
    const size_t need = size_t(out.count) * size_t(recLen);
    if (out.recordRoom < need) {
      out.records.reset();
      out.records.reset(new uint8_t[need]);  // every record is read before it is used
      out.recordRoom = need;
    }
    if (out.scratch.size() < size_t(kJoinGap)) out.scratch.resize(size_t(kJoinGap));
    std::vector<int> order(size_t(out.count));
    for (int i = 0; i < out.count; ++i) order[size_t(i)] = i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return out.entries[size_t(a)].ref < out.entries[size_t(b)].ref;
    });
    std::vector<int> rank(size_t(out.count));  // where each entry stands in `order`
    for (int j = 0; j < out.count; ++j) rank[size_t(order[size_t(j)])] = j;
    std::vector<char> tried(size_t(out.count), 0);
    std::vector<IsamPiece> pieces;
    auto pos = [&](int i) { return int64_t(out.entries[size_t(i)].ref) * recLen; };
    auto slot = [&](int i) { return out.records.get() + size_t(i) * size_t(recLen); };
    // Records that other programs hold are looked for once; only when some are held is each
    // record asked about.
    const bool askEach = net && IsamRegionLockedByOther(fb->dat.handle, 0, 0);
    // Each read begins at the first key whose record is not read yet, so that a batch cut short
    // keeps what it read; it takes along the records that lie close behind in the file.
    for (int first = 0; first < out.count;) {
      if (tried[size_t(first)]) {
        ++first;
        continue;
      }
      if (out.entries[size_t(first)].ref < 1) {
        tried[size_t(first++)] = 1;  // no record there: the caller's read reports it
        continue;
      }
      const size_t at = size_t(rank[size_t(first)]);
      const int64_t from = pos(first);
      size_t last = at;
      while (last + 1 < order.size()) {
        const int64_t end = pos(order[last]) + recLen, next = pos(order[last + 1]);
        if (next < end || next - end > kJoinGap || next + recLen - from > kLongestRead) break;
        ++last;
      }
      // Read straight into their places; what lies between them goes to the scratch buffer.
      pieces.clear();
      for (size_t j = at; j <= last; ++j) {
        if (j > at) {
          const int64_t gap = pos(order[j]) - (pos(order[j - 1]) + recLen);
          if (gap > 0) pieces.push_back(IsamPiece{out.scratch.data(), gap});
        }
        pieces.push_back(IsamPiece{slot(order[j]), recLen});
      }
      int64_t got = 0;
      if (!IsamFReadPieces(fb->dat, from, pieces.data(), int(pieces.size()), got)) got = 0;
      IsamResetStatus();
      for (size_t j = at; j <= last; ++j) {
        const int i = order[j];
        tried[size_t(i)] = 1;
        out.entries[size_t(i)].read = false;
        if (pos(i) + recLen - from > got) continue;  // beyond the end of the file
        if (IsamGetI32(slot(i)) != 0) continue;  // deleted
        if (askEach && IsamRegionLockedByOther(fb->dat.handle, pos(i), 4)) continue;
        out.entries[size_t(i)].read = true;
      }
      if (Micros(start) > maxMicros) break;
    }
    // Out of time: the batch ends before the first key whose record was not come to, and the
    // path goes back to the last key kept.
    int keep = 0;
    while (keep < out.count && tried[size_t(keep)]) ++keep;
    if (keep < out.count) {
      out.count = keep;
      out.atEnd = false;
      if (keep == 0) {
        initial.Restore(d);
      } else if (!IsamSetKeyPath(fb, key, out.entries[size_t(keep - 1)].ref,
                                 out.entries[size_t(keep - 1)].key)) {
        // The next step finds its place again from the key it is given.
        d.pathValid = false;
        d.depth = std::max(d.depth, 1);
      }
      IsamResetStatus();
    }
  }
  if (ownLock && !IsamNetReadUnlock(fb)) {
    out.count = 0;
    out.atEnd = false;
    IsamOK = false;
    IsamError = 10341;
    return false;
  }
  return out.count > 0 || out.atEnd;
}
