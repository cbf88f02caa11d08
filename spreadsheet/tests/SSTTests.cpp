// The shared string table: deduplication, and the SST record with its CONTINUE records.
#include <gtest/gtest.h>

#include "BIFFRecs.h"
#include "KwTestEnv.h"
#include "SST.h"
#include "XLSBook.h"
#include "XLSUtils.h"

using namespace kw::xls;

namespace {

struct Record {
  uint16_t id;
  std::vector<uint8_t> data;
};

std::vector<Record> SplitRecords(const std::vector<uint8_t>& bytes) {
  std::vector<Record> out;
  size_t p = 0;
  while (p + 4 <= bytes.size()) {
    uint16_t id = uint16_t(bytes[p] | (bytes[p + 1] << 8));
    size_t len = size_t(bytes[p + 2] | (bytes[p + 3] << 8));
    out.push_back({id, std::vector<uint8_t>(bytes.begin() + long(p + 4), bytes.begin() + long(p + 4 + len))});
    p += 4 + len;
  }
  EXPECT_EQ(p, bytes.size());
  return out;
}

void PutRecord(std::vector<uint8_t>& out, uint16_t id, const std::vector<uint8_t>& data) {
  out.push_back(uint8_t(id));
  out.push_back(uint8_t(id >> 8));
  out.push_back(uint8_t(data.size()));
  out.push_back(uint8_t(data.size() >> 8));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

TEST(SharedStrings, DeduplicatesByWidthAndCharacters) {
  TSST2 t;
  int abc = t.AddString("abc");
  EXPECT_EQ(t.AddString("ab"), abc + 1);  // a prefix is another text
  EXPECT_EQ(t.AddString("abc"), abc);
  int empty = t.AddString("");
  EXPECT_EQ(t.AddString(""), empty);
  EXPECT_NE(empty, abc);
  int wide = t.AddWideString(u"abc");  // same characters, other width: another entry
  EXPECT_NE(wide, abc);
  EXPECT_EQ(t.AddWideString(u"abc"), wide);
  EXPECT_EQ(t.Count(), 4);
  EXPECT_EQ(t.TotalCount, 7);  // every add counts, found or not
  EXPECT_EQ(t.GetText(wide), "abc");
  EXPECT_EQ(t.GetText(-1), "");
  EXPECT_EQ(t.GetText(t.Count()), "");

  // Characters above U+00FF make a UTF-16 entry, found again by the same UTF-8 text.
  int omega = t.AddString("\xCE\xA9 und \xC3\xBC");
  EXPECT_TRUE(t.Entries(omega).Wide());
  EXPECT_EQ(t.AddString("\xCE\xA9 und \xC3\xBC"), omega);
  EXPECT_EQ(t.GetText(omega), "\xCE\xA9 und \xC3\xBC");
  int umlaut = t.AddString("\xC3\xBC");
  EXPECT_FALSE(t.Entries(umlaut).Wide());
  EXPECT_EQ(t.EntryData(umlaut), "\xFC");

  EXPECT_THROW(t.UseEntry(t.Count()), EXlsError);
  try {
    t.EntryChars(99);
    FAIL();
  } catch (const EXlsError& e) {
    EXPECT_STREQ(e.what(), "SST index out of range (99:6)");
  }
  t.Clear();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.TotalCount, 0);
  EXPECT_EQ(t.AddString("abc"), 0);
}

TEST(SharedStrings, WritesContinueRecordsAndReadsThemBack) {
  // Texts totalling well over one record: 8-bit, UTF-16 and one long UTF-16 text that must be
  // split between characters.
  TSST2 t;
  std::vector<std::string> texts;
  for (int i = 0; i < 700; ++i) texts.push_back("address" + std::to_string(i) + "@club.test");
  std::string longWide;
  for (int i = 0; i < 5000; ++i) longWide += "\xD0\x96";  // Cyrillic Zhe, 2 bytes each in UTF-16
  texts.push_back(longWide);
  for (int i = 0; i < 300; ++i) texts.push_back("\xCE\xA9-" + std::to_string(i));
  for (const auto& s : texts) t.AddString(s);

  std::vector<uint8_t> bytes;
  t.WriteSST(bytes);
  auto records = SplitRecords(bytes);
  ASSERT_GT(records.size(), 1u);
  EXPECT_EQ(records[0].id, BIFFRECID_SST);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_LE(records[i].data.size(), 8224u);
    if (i > 0) {
      EXPECT_EQ(records[i].id, BIFFRECID_CONTINUE);
    }
  }
  // The long text runs over a record boundary: its piece starts with option byte 1.
  bool sawWidePiece = false;
  for (size_t i = 1; i < records.size(); ++i) sawWidePiece = sawWidePiece || records[i].data[0] == 1;
  EXPECT_TRUE(sawWidePiece);

  TSST2 back;
  EXPECT_EQ(back.ReadSST(bytes.data(), bytes.size()), bytes.size());
  ASSERT_EQ(back.Count(), t.Count());
  EXPECT_EQ(back.TotalCount, t.TotalCount);
  for (int i = 0; i < t.Count(); ++i) {
    EXPECT_EQ(back.GetText(i), texts[size_t(i)]) << i;
    EXPECT_EQ(back.Entries(i).option, t.Entries(i).option) << i;
  }
  std::vector<uint8_t> again;
  back.WriteSST(again);
  EXPECT_EQ(again, bytes);

  // BIFF5-sized records work the same.
  t.SetMaxRecordSize(2080);
  bytes.clear();
  t.WriteSST(bytes);
  for (const auto& r : SplitRecords(bytes)) EXPECT_LE(r.data.size(), 2080u);
  TSST2 small;
  small.ReadSST(bytes.data(), bytes.size());
  EXPECT_EQ(small.GetText(700), longWide);
}

TEST(SharedStrings, ReadsMixedPiecesRunsAndPhoneticData) {
  // String 1: 6 characters, 8-bit piece "abc" then a UTF-16 piece in a CONTINUE record.
  // String 2: rich text (2 runs) and phonetic data (3 bytes), crossing into the next CONTINUE.
  std::vector<uint8_t> sst = {5, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0, 'a', 'b', 'c'};
  std::vector<uint8_t> cont1 = {1, 0x16, 0x04, 'x', 0, 'y', 0,  // option 1, then Ж x y
                                2, 0, 0x0C, 2, 0, 3, 0, 0, 0, 'h', 'i', 1, 0, 2, 0};
  std::vector<uint8_t> cont2 = {3, 0, 4, 0, 0xAA, 0xBB, 0xCC};
  std::vector<uint8_t> bytes;
  PutRecord(bytes, BIFFRECID_SST, sst);
  PutRecord(bytes, BIFFRECID_CONTINUE, cont1);
  PutRecord(bytes, BIFFRECID_CONTINUE, cont2);
  PutRecord(bytes, 0x000A, {});  // EOF: not part of the table

  TSST2 t;
  size_t used = t.ReadSST(bytes.data(), bytes.size());
  EXPECT_EQ(used, bytes.size() - 4);
  ASSERT_EQ(t.Count(), 2);
  EXPECT_EQ(t.TotalCount, 5);
  EXPECT_EQ(t.GetText(0), "abc\xD0\x96xy");
  EXPECT_EQ(t.Entries(0).option, 1);
  EXPECT_EQ(t.GetText(1), "hi");
  EXPECT_EQ(t.Entries(1).option, 12);
  EXPECT_EQ(t.Entries(1).runs, 2);
  EXPECT_EQ(t.Entries(1).phoneticSize, 3u);
  EXPECT_EQ(t.EntryData(1).size(), 2u + 8u + 3u);

  // Runs and phonetic data are written back as they came.
  std::vector<uint8_t> out;
  t.WriteSST(out);
  TSST2 back;
  back.ReadSST(out.data(), out.size());
  EXPECT_EQ(back.EntryData(1), t.EntryData(1));
  EXPECT_EQ(back.Entries(1).option, 12);

  // An SST with no strings.
  std::vector<uint8_t> none;
  PutRecord(none, BIFFRECID_SST, {9, 0, 0, 0, 0, 0, 0, 0});
  TSST2 e;
  e.ReadSST(none.data(), none.size());
  EXPECT_EQ(e.Count(), 0);
  EXPECT_EQ(e.TotalCount, 9);
}

TEST(SharedStrings, DamagedTablesFailCleanly) {
  auto sstWith = [](std::vector<uint8_t> data, std::vector<Record> more = {}) {
    std::vector<uint8_t> bytes;
    PutRecord(bytes, BIFFRECID_SST, data);
    for (auto& r : more) PutRecord(bytes, r.id, r.data);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"continue missing", sstWith({1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 'a'}, {{0x00FD, {1, 0, 0, 'b'}}}),
       "CONTINUE record is missing in SST"},
      {"stream ends", sstWith({1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 'a'}), "CONTINUE record is missing in SST"},
      {"unknown option", sstWith({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 'a'}),
       "STT: Unhandled string type in Read (02) # 1"},
      {"header split", sstWith({1, 0, 0, 0, 1, 0, 0, 0, 1, 0}, {{BIFFRECID_CONTINUE, {8, 1, 0}}}), nullptr},
      {"record past stream", {0xFC, 0, 0x20, 0, 1, 0, 0, 0}, nullptr},
      {"negative count", sstWith({1, 0, 0, 0, 0, 0, 0, 0x80}), "Range check error"},
      {"huge count, no data", sstWith({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}), "CONTINUE record is missing in SST"},
      {"characters past the table", sstWith({1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 1, 'a', 0}),
       "CONTINUE record is missing in SST"},
  };
  for (const auto& c : cases) {
    TSST2 t;
    try {
      t.ReadSST(c.bytes.data(), c.bytes.size());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EXlsError& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message) << c.what;
      }
    }
  }
  // Entries read before the damage stay.
  auto partial = sstWith({1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 'a'});
  TSST2 t;
  EXPECT_THROW(t.ReadSST(partial.data(), partial.size()), EXlsError);
  EXPECT_EQ(t.Count(), 1);  // the first string was complete, the second never started
}

TEST(SharedStrings, ReadEntriesAreFoundByLaterAdds) {
  TSST2 t;
  t.AddString("one");
  t.AddString("two");
  std::vector<uint8_t> bytes;
  t.WriteSST(bytes);
  TSST2 back;
  back.ReadSST(bytes.data(), bytes.size());
  EXPECT_EQ(back.AddString("two"), 1);
  EXPECT_EQ(back.AddString("three"), 2);
}

TEST(SharedStrings, TextsAreFoundOnceAfterTheWorkbookIsSaved) {
  // Saving lets the table's lookup index go; texts added afterwards still find their entries.
  TXLSBook book;
  TSheet& s = book.Sheets().Items(0);
  s.SetAsString(0, 0, "Anna");
  s.SetAsString(1, 0, "M\xC3\xBCller");
  s.SetAsString(2, 0, "\xC5\x81ukasz");
  book.Filename = kw::test::MakeTempDir("sst") + "/saved.xls";
  book.Write();
  TSST2& t = book.Sheets().SST();
  const int before = t.Count();
  EXPECT_EQ(t.AddString("M\xC3\xBC" "ller"), 1);
  EXPECT_EQ(t.AddString("\xC5\x81ukasz"), 2);
  EXPECT_EQ(t.AddString("Anna"), 0);
  EXPECT_EQ(t.Count(), before);
  EXPECT_EQ(t.AddString("Ole"), before);
  book.Write();  // and the saved file reads back with the same texts
  TXLSBook back;
  back.Filename = book.Filename;
  back.Read();
  EXPECT_EQ(back.Sheets().Items(0).GetAsString(1, 0), "M\xC3\xBCller");
  EXPECT_EQ(back.Sheets().Items(0).GetAsString(2, 0), "\xC5\x81ukasz");
}

TEST(SharedStrings, EightBitTextsComeBackWhole) {
  // Texts stored as 8-bit entries, of lengths around the word size and the short-text buffer,
  // with characters above 0x7F at the edges and none at all.
  const std::string umlaut = "\xC3\xBC", sharpS = "\xC3\x9F", yDiaeresis = "\xC3\xBF";
  std::vector<std::string> texts = {"", "a", "\xC3\xBC"};
  for (size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 127u, 128u, 129u, 300u}) {
    const std::string ascii(n, 'x');
    texts.push_back(ascii);
    texts.push_back(umlaut + ascii.substr(1));
    texts.push_back(ascii.substr(1) + sharpS);
    texts.push_back(ascii.substr(0, n / 2) + yDiaeresis + ascii.substr(n / 2 + 1));
    std::string high;
    for (size_t i = 0; i < n; ++i) high += i % 2 ? umlaut : "\xC2\xA0";
    texts.push_back(high);
  }
  TSST2 t;
  for (const auto& s : texts) {
    const int i = t.AddString(s);
    EXPECT_FALSE(t.Entries(i).Wide()) << s;
    EXPECT_EQ(t.GetText(i), s) << s.size();
  }
  // The same entries read from a table as a file holds them (small records, so that texts are
  // split over CONTINUE records).
  t.SetMaxRecordSize(100);
  std::vector<uint8_t> out;
  t.WriteSST(out);
  TSST2 back;
  back.ReadSST(out.data(), out.size());
  ASSERT_EQ(back.Count(), t.Count());
  for (int i = 0; i < t.Count(); ++i) EXPECT_EQ(back.GetText(i), t.GetText(i)) << i;
}
