/*
 * Checks the record stream of spreadsheet files, in which each record is a 16-bit id, a 16-bit
 * length and that many data bytes. Inputs are built as strings by Rec, wrapped by Compound where
 * the stream must lie in a compound document, and opened from a temporary file or from memory. On
 * the writing side a TXLSStream gets records and strings, and Headers takes its Data() apart again
 * so that lengths and bytes can be compared. Two tests carry content from a reader to a writer,
 * through TExtraObjects and TRecordStorage.
 */
#include <gtest/gtest.h>
#include <unistd.h>


#include "KwStorage.h"
#include "KwTestEnv.h"
#include "RecordStorage.h"
#include "XLSStream.h"

using namespace kw;
using namespace kw::xls;

namespace {

// Builds one record with id and length low byte first, so Rec(0x0809, "") gives the bytes 09 08 00
// 00. The length field holds 16 bits: data above 65535 bytes would get a header that no longer
// matches it.
std::string Rec(uint16_t id, std::string_view data) {
  std::string r;
  r.push_back(char(id & 0xFF));
  r.push_back(char(id >> 8));
  r.push_back(char(data.size() & 0xFF));
  r.push_back(char(data.size() >> 8));
  r.append(data);
  return r;
}

// `at` is the offset of the first data byte, after the four header bytes, so `at` and `len` can go
// straight into substr.
struct Header {
  uint16_t id, len;
  size_t at;
};
// The record headers of a record sequence, each with the position of its data.
std::vector<Header> Headers(std::string_view s) {
  std::vector<Header> out;
  // Each step trusts the length in the header. A leftover of one to three bytes ends the loop with
  // i below the size, and a last length that is too large carries i beyond it; the check after the
  // loop reports both.
  size_t i = 0;
  while (i + 4 <= s.size()) {
    Header h{uint16_t(uint8_t(s[i]) | uint8_t(s[i + 1]) << 8), uint16_t(uint8_t(s[i + 2]) | uint8_t(s[i + 3]) << 8), i + 4};
    out.push_back(h);
    i += 4 + h.len;
  }
  EXPECT_EQ(i, s.size()) << "the records fill the stream exactly";
  return out;
}

// Puts the given streams and storages side by side, directly under the root, and returns the
// finished document as bytes.
std::string Compound(std::initializer_list<StorageNode> elements) {
  StorageNode root = StorageNode::Storage("Root Entry");
  for (const auto& e : elements) root.Add(e);
  return BuildCompoundDocument(root);
}

}  // namespace

TEST(XLSStream, OpenReadTellsTheVersion) {
  const std::string bof8 = Rec(0x0809, std::string(16, '\0'));
  const std::string bof5 = Rec(0x0809, std::string(8, '\0'));
  // Beyond the mini stream: read where it lies in the file.
  std::string large = bof8;
  // The letters change from record to record, and the pattern repeats only after 26 * 14 = 364
  // bytes, so a piece read from 512 bytes too far on would not match.
  for (int i = 0; large.size() < 300000; ++i) large += Rec(0x00FD, std::string(10, char('a' + i % 26)));
  // The version returned is 0 where no usable BOF is found, but the bytes must still be readable
  // as they are. For a compound document, `data` is the content of the workbook stream alone, not
  // the whole file.
  struct Case {
    const char* what;
    std::string bytes;
    int version;
    std::string data;  // the record stream then read
  } cases[] = {
      {"BIFF2 plain", Rec(0x0009, "abcd"), 2, Rec(0x0009, "abcd")},
      {"BIFF3 plain", Rec(0x0209, "abcdef"), 3, Rec(0x0209, "abcdef")},
      {"BIFF4 plain", Rec(0x0409, "abcdef"), 4, Rec(0x0409, "abcdef")},
      {"BIFF8 BOF outside a document", bof8, 0, bof8},
      {"no BOF", Rec(0x0010, "xx"), 0, Rec(0x0010, "xx")},
      {"three bytes", "\x09\x04\x06", 0, "\x09\x04\x06"},
      {"Book", Compound({StorageNode::Stream("Book", bof5)}), 5, bof5},
      {"Workbook", Compound({StorageNode::Stream("Workbook", bof8)}), 6, bof8},
      {"BOOK in capitals", Compound({StorageNode::Stream("BOOK", bof5)}), 5, bof5},
      {"both: Workbook wins",
       Compound({StorageNode::Stream("Book", bof5), StorageNode::Stream("Workbook", bof8)}), 6, bof8},
      {"large Workbook after another stream",
       Compound({StorageNode::Stream("Other", std::string(70000, 'o')), StorageNode::Stream("Workbook", large)}), 6,
       large},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = test::MakeTempDir() + "/in.xls";
    test::WriteFile(f, c.bytes);
    TXLSStream s;
    EXPECT_EQ(s.OpenRead(f), c.version);
    EXPECT_EQ(s.StreamSize(), int64_t(c.data.size()));
    EXPECT_EQ(s.Position(), 0);
    std::string got(c.data.size(), '\0');
    // Asks for ten bytes more than there are: the count returned must be cut to what is left,
    // because `got` has no room for more.
    EXPECT_EQ(s.Read(got.data(), got.size() + 10), c.data.size());
    EXPECT_EQ(got, c.data);
    EXPECT_FALSE(s.ChangedWhileRead());
    TXLSStream m;  // the same bytes from memory
    EXPECT_EQ(m.OpenReadBytes(c.bytes), c.version);
    EXPECT_EQ(m.Data(), c.data);
  }
  TXLSStream s;
  try {
    s.OpenReadBytes(Compound({StorageNode::Stream("Other", "x")}));
    // Without this line the test would pass if nothing were thrown.
    ADD_FAILURE();
  } catch (const EXLSStreamError& e) {
    EXPECT_STREQ(e.what(), "File is not a Excel Workbook");
  }
}

// Another program shortens the file while its workbook stream is read: the stream tells it.
TEST(XLSStream, FileShortenedWhileReadIsTold) {
  std::string records = Rec(0x0809, std::string(16, '\0'));
  while (records.size() < 600000) records += Rec(0x00FD, std::string(10, 'x'));
  std::string f = test::MakeTempDir() + "/list.xls";
  test::WriteFile(f, Compound({StorageNode::Stream("Workbook", records)}));
  TXLSStream s;
  ASSERT_EQ(s.OpenRead(f), 6);
  // The cut comes after the open has succeeded and leaves 4096 bytes, far fewer than the 600000 or
  // more of the workbook stream.
  ASSERT_EQ(truncate(f.c_str(), 4096), 0);
  // Copies the whole stream after the cut; ChangedWhileRead is asked only once the missing part
  // has been touched.
  std::string seen(s.Data());
  EXPECT_NE(seen, records);
  EXPECT_TRUE(s.ChangedWhileRead());
}

TEST(XLSStream, CountedWritesSplitIntoContinueRecords) {
  struct Case {
    size_t bytes;
    int limit;
    std::vector<uint16_t> lengths;  // of the record and its CONTINUE records
  } cases[] = {
      {20000, 8224, {8224, 8224, 3552}},
      {8224, 8224, {8224}},
      {8225, 8224, {8224, 1}},
      {10, 8224, {10}},
      {4160, 2080, {2080, 2080}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Declared before the stream that points to it, so it outlives that stream.
    std::vector<uint8_t> out;
    TXLSStream s;
    s.TargetStream = &out;
    s.OpenWrite("", c.limit == 8224 ? 6 : 5);
    // A record before the split one and another after it show that splitting leaves the neighbours
    // alone; hence the `+ 2` in the count of headers below.
    s.WriteWordRecord(0x0042, 1200);
    std::string payload(c.bytes, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
    s.BeginContinue(c.limit);
    // The length is given as 0 because it is not known yet; the real one must stand in the header
    // after EndContinue. With 20000 bytes and a limit of 8224 that is 8224, followed by CONTINUE
    // records of 8224 and 3552. A payload of exactly 8224 must not leave an empty CONTINUE record.
    s.WriteHeader(0x00EB, 0);
    // Written in uneven pieces, as record writers do.
    for (size_t i = 0; i < payload.size(); i += 1000) s.Write(payload.data() + i, std::min<size_t>(1000, payload.size() - i));
    s.EndContinue();
    s.WriteHeader(0x000A, 0);
    auto hs = Headers(s.Data());
    ASSERT_EQ(hs.size(), c.lengths.size() + 2);
    std::string joined;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      EXPECT_EQ(hs[i + 1].id, i == 0 ? 0x00EB : 0x003C);
      EXPECT_EQ(hs[i + 1].len, c.lengths[i]);
      joined += s.Data().substr(hs[i + 1].at, hs[i + 1].len);
    }
    EXPECT_EQ(joined, payload);
    EXPECT_EQ(hs.back().id, 0x000A);
  }
}

// The room for a large stream is made present piece by piece ahead of the writing; the bytes must
// come out the same whether the stream stays inside its reservation, outgrows it (the buffer moves),
// or is patched behind the point written.
TEST(XLSStream, LargeStreamsKeepEveryByteAcrossReservationAndRegrowth) {
  struct Case {
    // 4000 records of 4 + 8000 bytes make 32016000 bytes. 40 MiB holds them all, while 3 MiB is
    // outgrown in the 394th record.
    size_t reserve, records;
  } cases[] = {{0, 4000}, {40u << 20, 4000}, {3u << 20, 4000}};  // none, ample, outgrown
  std::string piece(8000, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i * 31 + 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reserve);
    std::vector<uint8_t> out;
    TXLSStream s;
    s.TargetStream = &out;
    s.OpenWrite("", 6);
    s.Reserve(c.reserve);
    for (size_t r = 0; r < c.records; ++r) {
      s.WriteHeader(0x00FC, piece.size());
      s.WriteRaw(piece.data(), piece.size());
    }
    // Bytes patched near the start, as record writers patch a length once they know it.
    s.Seek(4, 0);
    s.WriteRaw("ZZ", 2);
    // Back to the end of the stream, where a record writer would go on after patching.
    s.Seek(0, 2);
    ASSERT_EQ(s.Data().size(), c.records * (4 + piece.size()));
    auto hs = Headers(s.Data());
    ASSERT_EQ(hs.size(), c.records);
    EXPECT_EQ(s.Data().substr(hs[0].at, hs[0].len), "ZZ" + piece.substr(2));
    // Samples records 1, 998, 1995, 2992 and 3989, which lie on both sides of the point where the
    // small reservation runs out.
    for (size_t r = 1; r < c.records; r += 997) EXPECT_EQ(s.Data().substr(hs[r].at, hs[r].len), piece) << r;
    EXPECT_EQ(s.Data().substr(hs.back().at, hs.back().len), piece);
  }
}

TEST(XLSStream, StringsKeepTheirOptionByteAndWholeCharacters) {
  struct Case {
    const char* what;
    // An option byte (0 for 8-bit, 1 for UTF-16) followed by the characters. The writer puts a
    // 16-bit count of characters in front, not of bytes: seven bytes with option 1 give (7 - 1) /
    // 2 = 3. An empty string becomes the count alone, without an option byte.
    std::string flagged;
    std::string expect;
  } cases[] = {
      {"empty", "", std::string("\0\0", 2)},
      {"8-bit", std::string("\0abc", 4), std::string("\3\0\0abc", 6)},
      {"UTF-16", std::string("\1a\0b\0c\0", 7), std::string("\3\0\1a\0b\0c\0", 9)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    TXLSStream s;
    s.TargetStream = &out;
    s.OpenWrite("", 6);
    WriteFlaggedString(s, c.flagged);
    EXPECT_EQ(s.Data(), c.expect);
  }

  struct Text {
    const char* utf8;
    // True asks for UTF-16 even where 8 bits would do. With false, one character outside Latin-1
    // makes the whole string UTF-16, as the last letter of the third text shows: it would fit in 8
    // bits by itself.
    bool unicode;
    std::string expect;
  } texts[] = {
      {"M\xC3\xBCller", false, std::string("\6\0\0M\xFCller", 9)},      // Latin-1 fits
      {"\xE2\x82\xAC", false, std::string("\1\0\1\xAC\x20", 5)},         // the euro sign is not Latin-1
      {"\xC5\x81\xC3\xB3", false, std::string("\2\0\1\x41\x01\xF3\0", 7)},  // L with stroke
      {"ab", true, std::string("\2\0\1a\0b\0", 7)},
  };
  for (auto& t : texts) {
    SCOPED_TRACE(t.utf8);
    std::vector<uint8_t> out;
    TXLSStream s;
    s.TargetStream = &out;
    s.OpenWrite("", 6);
    s.WriteString(t.utf8, t.unicode);
    EXPECT_EQ(s.Data(), t.expect);
  }

  // A UTF-16 text that crosses the split limit: its characters stay whole and the CONTINUE part
  // starts with the option byte again.
  std::vector<uint8_t> out;
  TXLSStream s;
  s.TargetStream = &out;
  s.OpenWrite("", 6);
  s.BeginContinue(100);
  s.WriteHeader(0x01B6, 0);
  std::string filler(95, 'x');
  s.Write(filler.data(), filler.size());
  std::string text = "\1";
  for (int i = 0; i < 60; ++i) text += std::string("\x41\x03", 2);
  WriteFlaggedString(s, text);
  s.EndContinue();
  auto hs = Headers(s.Data());
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].len, 100);     // 95 + count + option byte + one character
  EXPECT_EQ(hs[1].len, 1 + 2 * 49);  // option byte + 49 characters (one byte stays empty)
  EXPECT_EQ(s.Data()[hs[1].at], '\1');
  // The rest of the 60 characters: 60 - 1 - 49 = 10.
  EXPECT_EQ(hs[2].len, 1 + 2 * 10);
  EXPECT_EQ(s.Data()[hs[2].at], '\1');
}

TEST(XLSStream, RecordsLongerThanTheVersionAllowsAreRefused) {
  for (int version : {4, 5, 6}) {
    std::vector<uint8_t> out;
    TXLSStream s;
    s.TargetStream = &out;
    s.OpenWrite("", version);
    int max = version == 6 ? 8224 : 2080;
    // The limit itself is still allowed; one byte more is refused by WriteHeader, before any data
    // is given.
    EXPECT_NO_THROW(s.WriteHeader(0x0204, max));
    EXPECT_THROW(s.WriteHeader(0x0204, max + 1), ERangeError);
  }
}

TEST(XLSStream, KeptStoragesComeBackAndFailedWritesLeaveTheFile) {
  std::string dir = test::MakeTempDir();
  std::string f = dir + "/macro.xls";
  StorageNode vba = StorageNode::Storage("_VBA_PROJECT_CUR");
  vba.Add(StorageNode::Stream("PROJECT", std::string(3000, 'p')));
  // Add returns the node just added, so "dir" goes into "VBA" and not next to it.
  vba.Add(StorageNode::Storage("VBA")).Add(StorageNode::Stream("dir", "d"));
  test::WriteFile(f, Compound({StorageNode::Stream("Workbook", Rec(0x0809, std::string(16, '\0'))), vba,
                               StorageNode::Stream("\x05SummaryInformation", "s")}));

  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve);
    // Filled by the reader and then used by the writer, so it has to outlive both and keep its
    // content after the reader is closed.
    TExtraObjects kept;
    TXLSStream in;
    in.PreserveMacros = preserve;
    in.ExtraObjects = &kept;
    ASSERT_EQ(in.OpenRead(f), 6);
    in.Close();
    ASSERT_EQ(kept.Count(), preserve ? 1 : 0);

    std::string out = dir + "/out" + std::to_string(preserve) + ".xls";
    TXLSStream w;
    w.ExtraObjects = &kept;
    w.OpenWrite(out, 6);
    w.WriteRecord(0x000A, nullptr, 0);
    // The kept storages are added after the workbook records and before Commit, which completes
    // the file.
    w.WriteExtraStorages();
    w.Commit();
    CompoundDocument doc(out);
    auto els = doc.Elements();
    // The workbook stream, plus the macro storage if it was kept. The summary stream of the source
    // file is not carried over in either case.
    ASSERT_EQ(els.size(), preserve ? 2u : 1u);
    if (preserve) {
      StorageNode back = doc.CopyStorage("_VBA_PROJECT_CUR");
      EXPECT_EQ(back.Find("PROJECT")->data, std::string(3000, 'p'));
      EXPECT_EQ(back.Find("VBA")->Find("dir")->data, "d");
    }
  }

  // A write that is not committed (the writer failed half-way) leaves the old file as it was;
  // another program's lock file stops a write before anything is built.
  std::string before = test::ReadFile(f);
  {
    // The inner block ends the writer's life without a Commit before the file is compared.
    TXLSStream w;
    w.OpenWrite(f, 6);
    w.WriteRecord(0x0809, "x", 1);
  }
  EXPECT_EQ(test::ReadFile(f), before);
  test::WriteFile(dir + "/.~lock.macro.xls#", "x");
  TXLSStream w;
  try {
    w.OpenWrite(f, 6);
    ADD_FAILURE();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.ErrorCode(), stg::kLockViolation);
  }
  EXPECT_EQ(test::ReadFile(f), before);
}

TEST(RecordStorage, KeepsRecordsUpToEofAndWritesThemBack) {
  std::string chart = Rec(0x1001, "ab") + Rec(0x1002, "") + Rec(0x003C, std::string(300, 'c'));
  TXLSStream in;
  ASSERT_EQ(in.OpenReadBytes(Rec(0x0009, "1234") + chart + Rec(0x000A, "") + Rec(0x0200, "after")), 2);
  // Skips the BOF record, 4 header bytes and 4 data bytes, so that reading starts at the first
  // record to keep.
  in.Seek(8, 0);
  TRecordStorage kept;
  kept.ReadRecords(in);
  ASSERT_EQ(kept.Count(), 3);
  // 8 + 314 + 4 = 326: reading stops right behind the EOF and leaves the record after it unread.
  // The EOF itself is neither counted nor written back.
  EXPECT_EQ(in.Position(), int64_t(8 + chart.size() + 4)) << "the EOF is consumed";

  std::vector<uint8_t> out;
  TXLSStream w;
  w.TargetStream = &out;
  w.OpenWrite("", 4);
  kept.WriteRecords(w);
  EXPECT_EQ(w.Data(), chart);

  TXLSStream cut;
  // The header promises six data bytes but only three follow; a record cut short must throw and
  // not be kept in part.
  cut.OpenReadBytes(Rec(0x1001, "abcdef").substr(0, 7));
  TRecordStorage part;
  EXPECT_THROW(part.ReadRecords(cut), EXLSStreamError);
}

TEST(XLSStream, DamagedSectorTablesStillGiveTheWorkbookStream) {
  TExtraObjects kept;
  TXLSStream s;
  s.ExtraObjects = &kept;
  EXPECT_EQ(s.OpenRead(test::SourceDir() + "/spreadsheet/tests/data/stream/ExcelLibrary_newdoc.xls"), 6);
  // Four bytes is the smallest possible record, a header alone.
  ASSERT_GE(s.StreamSize(), 4);
  EXPECT_EQ(s.Data().substr(0, 2), std::string("\x09\x08", 2)) << "starts with a BIFF8 BOF";
}
