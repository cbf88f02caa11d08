// The engine with the smallest page-buffer pool: every operation evicts dirty pages, also pages
// whose before-image is in the save-mode journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "IsamInternal.h"
#include "IsamTestSupport.h"
#include "KwTestEnv.h"

using namespace isamtest;

TEST(IsamPool, EightBuffersUnderLoad) {
  // The pool size is set at initialisation, so this test needs a process in which no earlier test
  // has started the engine.
  ASSERT_FALSE(IsamIsInitialized());
  ASSERT_EQ(IsamInit(0, 8), 8);
  // The fixed seed repeats the same operations on every run, so a failure can be reproduced.
  std::mt19937 rng(99);
  for (bool save : {false, true}) {
    for (bool dups : {false, true}) {
      std::string base = kw::test::MakeTempDir("pool") + "/P";
      IsamMakeFileBlock(base, 24, 2, Keys({{110, dups}, {6, true}}));
      IsamFileBlockPtr fb = nullptr;
      IsamOpenFileBlock(fb, base, false, false, false, false);
      ASSERT_TRUE(IsamOK);
      // Ordered by key and then record number, the order in which the index must return its
      // entries, duplicates included.
      std::set<std::pair<std::string, int32_t>> model;
      std::vector<uint8_t> rec(24, 0);
      // Save mode syncs every change: it runs the last 100 operations on a grown tree.
      for (int op = 0; op < (save ? 4100 : 10000); ++op) {
        if (save && op == 4000) {
          IsamCloseFileBlock(fb);
          IsamOpenFileBlock(fb, base, false, false, true, false);
          ASSERT_TRUE(IsamOK);
        }  // save mode syncs every change
        // About two of three operations add, so the tree keeps growing while it is also being
        // thinned out.
        if (rng() % 3 != 0 || model.empty()) {
          // Up to 89 filler characters before the number make keys of very different lengths with
          // long common beginnings, all within the 110 allowed.
          std::string k = std::string(size_t(rng() % 90), 'x') + Key(int(rng() % 3000), 5);
          int32_t ref;
          IsamAddRec(fb, ref, rec.data());
          ASSERT_TRUE(IsamOK);
          IsamAddKey(fb, 1, ref, k);
          bool dup = !dups && std::any_of(model.begin(), model.end(), [&](auto& e) { return e.first == k; });
          if (dup) {
            ASSERT_EQ(IsamError, 10230);
            // The record was added before its key was refused, so it is taken out again; otherwise
            // it would stay in the data file without keys.
            IsamDeleteRec(fb, ref);
            continue;
          }
          ASSERT_TRUE(IsamOK) << IsamError;
          // Derived from the record number, so the delete branch can rebuild it: record 123 gets
          // 23.
          IsamAddKey(fb, 2, ref, Key(ref % 50, 6));
          ASSERT_TRUE(IsamOK) << IsamError;
          model.emplace(k, ref);
        } else {
          auto it = model.begin();
          std::advance(it, long(rng() % model.size()));
          IsamDeleteKey(fb, 1, it->second, it->first);
          ASSERT_TRUE(IsamOK) << IsamError;
          IsamDeleteKey(fb, 2, it->second, Key(it->second % 50, 6));
          ASSERT_TRUE(IsamOK) << IsamError;
          IsamDeleteRec(fb, it->second);
          ASSERT_TRUE(IsamOK);
          // Erased last, because the deletes above still read the key and record number through
          // the iterator.
          model.erase(it);
        }
      }
      std::vector<std::pair<std::string, int32_t>> got = WalkIndex(fb, 1);
      if (dups) {
        std::vector<std::pair<std::string, int32_t>> want(model.begin(), model.end());
        EXPECT_EQ(got, want);
      } else {
        EXPECT_EQ(got.size(), model.size());
      }
      IsamCloseFileBlock(fb);
      EXPECT_EQ(Check(base, true), "OK\n") << save << dups;
    }
  }
}
