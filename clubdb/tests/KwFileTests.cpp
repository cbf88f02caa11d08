// Record layouts: value codecs, keys, record-key parsing and schema text.
#include <gtest/gtest.h>

#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "IsamTestSupport.h"
#include "KwClubFiles.h"
#include "KwFile.h"
#include "KwTestEnv.h"
#include "KwUtil.h"

// Each value goes through SetBtData into a raw record and back through GetBtData, so a pair of
// codecs that disagree on a format shows up here. The fixed byte patterns further down pin the
// formats themselves, which a round trip alone would not do.
TEST(KwFileCodecs, NumbersSurviveTheirStoredFormats) {
  struct Case { TBtFieldType type; int size; double value; };
  const Case cases[] = {
      {btBCD, 10, 123.45}, {btBCD, 10, -0.01}, {btBCD, 10, 0}, {btBCD, 10, 99999999.9999},
      {btBCD, 10, 1e-20},  {btReal48, 6, 7.25}, {btReal48, 6, -1234.5}, {btReal48, 6, 0},
      {btCurrency, 8, 12.3456}, {btCurrency, 8, -5}, {btSingle, 4, 0.5}, {btDouble, 8, 1.0 / 3},
  };
  for (const Case& c : cases) {
    // The field starts at offset 4 in a record filled with 0xEE, so rec[3] and the byte at 4 +
    // size act as guards. A 10-byte BCD must leave byte 14 untouched.
    TBtField f("F", c.type, 4, c.size);
    std::vector<uint8_t> rec(32, 0xEE);
    TFieldValue v;
    v.kind = TFieldValue::vkFloat, v.d = c.value;
    SetBtData(f, &v, rec.data());
    TFieldValue back;
    GetBtData(f, rec.data(), back);
    // Only the 6-byte real loses digits of a double, so it gets a relative tolerance: for -1234.5
    // about 1.2e-8. The other formats get 0, which makes EXPECT_NEAR demand the exact value.
    double tol = c.type == btReal48 ? std::abs(c.value) * 1e-11 : 0;
    EXPECT_NEAR(back.d, c.value, tol) << BtFieldTypeInfo(c.type).Ident << " " << c.value;
    EXPECT_EQ(rec[3], 0xEE) << "wrote before the field";
    EXPECT_EQ(rec[size_t(4 + c.size)], 0xEE) << "wrote past the field";
  }
  // The BCD layout: 123.45 = coefficient 12345, power -2 (biased 61).
  uint8_t b[10];
  DoubleToBcd(123.45, b);
  // Two decimal digits go into a byte, lowest pair first: 12345 becomes 45 23 01. The last byte
  // holds the power of ten plus 63, here -2 + 63 = 61.
  const uint8_t want[10] = {0x45, 0x23, 0x01, 0, 0, 0, 0, 0, 0, 61};
  EXPECT_EQ(0, std::memcmp(b, want, 10));
  DoubleToBcd(-2, b);
  // The sign is the top bit of the power byte. -2 is coefficient 2 with power 0, so the byte is 63
  // with 0x80 set.
  EXPECT_EQ(b[9], 0x80 | 63);
  EXPECT_EQ(b[0], 0x02);
  // A classic 6-byte real: 1.0 is exponent 129, fraction 0.
  uint8_t r[6];
  DoubleToReal48(1.0, r);
  // The exponent is in the first byte. The leading 1 of the fraction is implied and not stored, so
  // the other five bytes are zero for 1.0.
  const uint8_t one[6] = {129, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(r, one, 6));
  // Currency is a whole number of ten-thousandths: 12.3456 gives 123456. The next value scales to
  // -0.4 and comes out as 0.
  EXPECT_EQ(DoubleToCurrency(12.3456), 123456);
  EXPECT_EQ(DoubleToCurrency(-0.00004), 0);
}

TEST(KwFileCodecs, IntegersStringsAndRanges) {
  // The key is the 32-bit value with its sign bit flipped, high byte first, so that comparing
  // bytes gives number order: -1 (FFFFFFFF) becomes 7FFFFFFF and sorts just below 0 (80000000).
  // The length 4 is passed to std::string because the keys can hold zero bytes, where a plain
  // literal would end.
  EXPECT_EQ(LongToKey(-1), std::string("\x7F\xFF\xFF\xFF", 4));
  EXPECT_EQ(LongToKey(0), std::string("\x80\x00\x00\x00", 4));
  EXPECT_EQ(LongToKey(1), std::string("\x80\x00\x00\x01", 4));

  std::vector<uint8_t> rec(64, 0);
  // A string field is a length byte, here at offset 4, followed by its characters from offset 5.
  // Size 20 therefore takes 21 bytes.
  TBtField s("S", btString, 4, 20);
  rec[4] = 30;  // a length byte beyond the field size
  for (int i = 0; i < 30; ++i) rec[size_t(5 + i)] = uint8_t('a' + i % 26);
  TFieldValue v;
  GetBtData(s, rec.data(), v);
  // The length byte says 30, but reading stops at the field size: 20 characters, 'a' to 't'.
  EXPECT_EQ(v.s, "abcdefghijklmnopqrst");

  struct RangeCase { TBtFieldType type; int64_t value; bool ok; };
  // Values on both sides of the limits: 65535 is the largest a word holds and 65536 must be
  // refused, not wrapped to 0.
  const RangeCase ranges[] = {{btWord, 65535, true}, {btWord, 65536, false}, {btWord, -1, false},
                              {btByte, 255, true},   {btByte, 256, false},   {btShortInt, -128, true},
                              {btShortInt, 128, false}};
  for (const RangeCase& c : ranges) {
    TBtField f("N", c.type, 4, c.type == btWord ? 2 : 1);
    TFieldValue n;
    n.kind = TFieldValue::vkInt, n.i = c.value;
    if (c.ok) {
      EXPECT_NO_THROW(SetBtData(f, &n, rec.data()));
      TFieldValue back;
      GetBtData(f, rec.data(), back);
      EXPECT_EQ(back.i, c.value);
    } else {
      EXPECT_THROW(SetBtData(f, &n, rec.data()), EKwFileError) << c.value;
    }
  }
  TBtField d("D", btDate, 4, 4);
  std::fill(rec.begin(), rec.end(), 0);
  GetBtData(d, rec.data(), v);
  // A stored date counts days from 1899-12-30, while the value read counts from 0001-01-01 as day
  // 1. A stored 0 thus reads as 693594, not as an empty value.
  EXPECT_EQ(v.i, 693594);
  EXPECT_EQ(DayNumberToText(693594), "1899-12-30");
  EXPECT_EQ(DayNumberToText(1), "0001-01-01");
}

TEST(KwFileKeys, MemberIndexesAndKeyParts) {
  TKwDataSet ds("MemberFile_DATA");
  SetMemberLayout(ds);
  TIndexList list;
  list.SetText(MemberRecordKey, ds.BtFields());
  ASSERT_EQ(list.Count(), 5);
  const int lens[] = {10, 35, 8, 10, 50};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list.items[size_t(i)].KeyLen, lens[i]);
    // Only the first index, the one of the primary key, refuses duplicates.
    EXPECT_EQ(list.items[size_t(i)].Unique, i == 0);
  }
  // SetText replaces the list: the five indexes from before are gone and one is left.
  list.SetText("P IDNumber /", ds.BtFields());
  EXPECT_EQ(list.Count(), 1);
  list.SetText("/ S LastName", ds.BtFields());
  ASSERT_EQ(list.Count(), 2);
  // The empty part before the slash still takes a place, with key length 0, so LastName stays
  // index 2 and index numbers do not shift.
  EXPECT_EQ(list.items[0].KeyLen, 0);

  // Case-blind, blank-padded string parts: "O"+"Brien" sorts before "OBrien".
  TBtField* last = ds.BtFields()->Find_ByName("lastname");
  ASSERT_NE(last, nullptr);
  TFieldValue a, b;
  a.kind = b.kind = TFieldValue::vkString;
  a.s = "smith", b.s = "SMITH";
  IsamKeyStr ka, kb;
  AppendToKey(*last, a, ka, false, "");
  AppendToKey(*last, b, kb, false, "");
  // The key part is filled up to the field size: 5 letters and 15 blanks make 20. With a fixed
  // width, the next part of a compound key starts at the same place in each key.
  EXPECT_EQ(ka, "SMITH" + std::string(15, ' '));
  EXPECT_EQ(ka, kb);
  TFieldValue neg;
  neg.kind = TFieldValue::vkInt, neg.i = -1;
  TBtField small("H", btSmallint, 4, 2);
  IsamKeyStr k;
  // A negative small integer cannot go into a key, unlike the 4-byte integers above, for which
  // LongToKey flips the sign.
  EXPECT_THROW(AppendToKey(small, neg, k, false, ""), std::range_error);
}

TEST(KwFileSchema, TokensAndLayoutFromSchemaText) {
  kw::test::ScriptedPrompts prompts;
  struct Case { const char* line; const char* name; TBtFieldType type; int size; const char* label; };
  // A quoted label counts only when it stands before the type; after the size it is passed over
  // and Label stays empty. A slash likewise ends what is read of the line.
  const Case cases[] = {
      {"   Handicap SmallInt 0", "Handicap", btSmallint, 0, ""},
      {"   LastName String 20 'Last name'", "LastName", btString, 20, ""},
      {"   LastName 'Last name' String 20", "LastName", btString, 20, "Last name"},
      {"   Code String 5 / comment", "Code", btString, 5, ""},
  };
  for (const Case& c : cases) {
    TSchemaToken t;
    EXPECT_TRUE(TokParse(c.line, t, "")) << c.line;
    EXPECT_EQ(t.Name, c.name);
    EXPECT_EQ(t.FldType, c.type);
    EXPECT_EQ(t.Size, c.size);
    EXPECT_EQ(t.Label, c.label);
  }
  TSchemaToken t;
  // TokParse reports the bad token through a prompt, so the answer has to be queued before the
  // call.
  prompts.Answer(kw::pbOK);
  EXPECT_FALSE(TokParse("   Name\tString 20", t, ""));  // a tab does not separate tokens
  ASSERT_EQ(prompts.Asked().size(), 1u);
  EXPECT_EQ(prompts.Asked()[0].text, "KwFileUt.TokResolve: Unknown TokType=20");

  std::string dir = kw::test::MakeTempDir("schema");
  // "GuestData" stands first and begins with the name looked for, so the record name has to match
  // as a whole word. The blank line ends the Guest record, which keeps Stray out of the layout.
  kw::test::WriteFile(dir + "/club.sch",
                      "GuestData record / S Other\n"
                      "   Other String 3\n"
                      "Guest record / P GuestIDKey /S LastName; FirstName\n"
                      "   GuestIDKey String 11\n"
                      "   LastName String 20\n"
                      "   FirstName String 15\n"
                      "   Handicap SmallInt 0\n"
                      "\n"
                      "   Stray String 4\n");
  TKwFiler f("SchemaFiler");
  f.Schema = dir + "/club.sch";
  f.SetRecordName("Guest");
  f.SetFileName(dir + "/Guest.DAT");
  f.Open();  // creates the files from the schema's layout
  ASSERT_EQ(f.BtFields()->Count(), 4);
  EXPECT_EQ((*f.BtFields())[0].FldOffSet, 4);
  // Fields start at offset 4 and a string takes its size plus the length byte: 11, 20 and 15
  // become 12, 21 and 16, which puts Handicap at 53.
  EXPECT_EQ((*f.BtFields())[3].FldOffSet, 4 + 12 + 21 + 16);
  // SmallInt is given size 0 in the schema and still takes its own 2 bytes, for a record of 55.
  EXPECT_EQ(f.RecordSize, 4 + 12 + 21 + 16 + 2);
  EXPECT_EQ(f.RecordKey, " P GuestIDKey /S LastName; FirstName");
  EXPECT_EQ(f.IndexList().Count(), 2);
  // The key lengths of the two parts add up: LastName 20 and FirstName 15.
  EXPECT_EQ(f.IndexList().items[1].KeyLen, 35);
  f.Close();
}

// A field size that would put the field outside the record is refused when the schema is read,
// naming the line; nothing is created.
TEST(KwFileSchema, BadFieldSizeIsRefusedNamingTheLine) {
  kw::test::ScriptedPrompts prompts;
  std::string dir = kw::test::MakeTempDir("badsize");
  struct Case { const char* size; const char* shown; };
  // 4294967291 is 2^32 - 5, which would wrap to -5 in 32 bits. It is held at the largest int
  // instead, and the message shows that number.
  const Case cases[] = {{"-5", "-5"}, {"4294967291", "2147483647"}, {"70000", "70000"}};
  for (const Case& c : cases) {
    kw::test::WriteFile(dir + "/club.sch", std::string("Guest record / P Code\n"
                                                       "   Code String 8\n"
                                                       "   Name String ") +
                                               c.size + "\n   Tail String 4\n");
    TKwFiler f("BadSize");
    f.Schema = dir + "/club.sch";
    f.SetRecordName("Guest");
    f.SetFileName(dir + "/Guest.DAT");
    try {
      f.Open();
      ADD_FAILURE() << c.size << ": opened";
    } catch (const EKwFileError& e) {
      // The message quotes the schema line with its three leading blanks, hence the four blanks
      // after the colon.
      EXPECT_NE(std::string(e.what()).find(std::string("Invalid field size ") + c.shown +
                                           " in line 3 of Schema=" + dir +
                                           "/club.sch:    Name String " + c.size),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(f.Active());
    struct stat st {};
    EXPECT_NE(::stat((dir + "/Guest.DAT").c_str(), &st), 0) << c.size;
  }
}

namespace {
// Offsets are given by hand and must follow on: Code 4 + 11 = 15, Count 15 + 4 = 19, Flag 20, and
// Pad's 6 bytes end the record at 26. Add appends to the field list, so call this once for each
// filer.
void SmallLayout(TKwFiler& f, const std::string& file, const std::string& key) {
  f.SetRecordName("Small");
  f.RecordKey = key;
  f.BtFields()->Add("Code", btString, 4, 10);
  f.BtFields()->Add("Count", btInteger, 15, 4);
  f.BtFields()->Add("Flag", btByte, 19, 1);
  f.BtFields()->Add("Pad", btString, 20, 5);
  f.SetFileName(file);
}
}  // namespace

// The blocks share one directory and run in order: the Small files made by the first are what the
// later ones open, refuse or compare.
TEST(KwFiler, OpenChecksCreateRefusalsAndReindex) {
  std::string dir = kw::test::MakeTempDir("filer");
  {  // Created on first open, filled, reindexed after its index went missing.
    TKwFiler f("Small_Filer");
    SmallLayout(f, dir + "/Small.DAT", "P Code /S Count");
    EXPECT_THROW(f.SetIndex(3), EKwFileError);
    f.Open();
    EXPECT_TRUE(f.Eof() && f.Bof());
    EXPECT_EQ(f.GetRecordCount(), 0);
    for (int i = 0; i < 30; ++i) {
      f.Append();
      f.FieldByName("code")->SetAsString("C" + std::to_string(i));
      // Count falls as records are added, from 0 to -29, so index 2 runs against the order of
      // adding and its keys test the sorting of negative numbers.
      f.FieldByName("COUNT")->SetAsInteger(-i);
      f.Post();
    }
    f.SetIndex(2);  // by Count: -29 first
    EXPECT_EQ(f.FieldByName("Count")->AsInteger(), -29);
    f.Last();
    EXPECT_EQ(f.FieldByName("Count")->AsInteger(), 0);
    // A key range on Count: -10 .. -5 in order, both ways; an empty range gives no record.
    f.SetRange(2, LongToKey(-10), LongToKey(-5));
    std::string seen;
    for (f.First(); !f.Eof(); f.Next()) seen += std::to_string(f.FieldByName("Count")->AsInteger()) + " ";
    EXPECT_EQ(seen, "-10 -9 -8 -7 -6 -5 ");
    seen.clear();
    for (f.Last(); !f.Bof(); f.Prior()) seen += std::to_string(f.FieldByName("Count")->AsInteger()) + " ";
    EXPECT_EQ(seen, "-5 -6 -7 -8 -9 -10 ");
    // No record has -100; the range begins at the first key above it, -29.
    f.SetRange(2, LongToKey(-100), LongToKey(-28));  // starts at the index's first key
    seen.clear();
    for (f.First(); !f.Eof(); f.Next()) seen += std::to_string(f.FieldByName("Count")->AsInteger()) + " ";
    EXPECT_EQ(seen, "-29 -28 ");
    f.CancelRange();
    f.First();
    EXPECT_EQ(f.FieldByName("Count")->AsInteger(), -29);
    EXPECT_THROW(f.SetFileName(dir + "/Other.DAT"), EKwFileError);
    f.Close();
    // The index is a file of its own beside the data file. It is removed after Close, and
    // ReIndexDatabase also runs on the closed filer and builds it again from the data.
    ASSERT_EQ(::unlink((dir + "/Small.IX").c_str()), 0);
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);  // "ReindexedDatabase for File=..."
    f.ReIndexDatabase();
    EXPECT_EQ(prompts.Asked().at(0).text, "ReindexedDatabase for File=" + dir + "/Small.DAT");
    f.Open();
    EXPECT_EQ(f.GetRecordCount(), 30);
    f.Close();
    EXPECT_EQ(isamtest::Check(dir + "/Small", true), "OK\n");
  }
  {  // Another layout length on a file that is not a club file: message and a silent abort.
    kw::test::ScriptedPrompts prompts;
    prompts.Answer(kw::pbOK);
    TKwFiler f("Wrong_Filer");
    SmallLayout(f, dir + "/Small.DAT", "P Code");
    // The extra field begins at 26, where the small record ends, and makes the defined length 30
    // against 26 in the file.
    f.BtFields()->Add("More", btInteger, 26, 4);
    EXPECT_THROW(f.Open(), kw::EAbort);
    EXPECT_FALSE(f.Active());
    EXPECT_EQ(prompts.Asked().at(0).text,
              "KwFile.MyInternal-Open: \r\rThe defined length=30 of RecordName=Small\r"
              "does not match the physical length=26\rof File=" + dir + "/Small.DAT.");
  }
  {  // Key numbers below 1 are refused by the filer before the engine sees them.
    TKwFiler f("Small_Filer");
    SmallLayout(f, dir + "/Small.DAT", "P Code /S Count");
    f.Open();
    // Cut to one byte, -255 and -511 would both become 1, a valid key number, so the check has to
    // look at the whole int.
    for (int n : {-1, -255, -511}) {
      IsamKeyStr key;
      EXPECT_THROW(f.NextKey(n, key), EKwFileError) << n;
      EXPECT_THROW(f.PrevKey(n, key), EKwFileError) << n;
      IsamKeyStr found;
      EXPECT_THROW(f.InternalSearchKey(n, "C1", found), EKwFileError) << n;
    }
    f.First();
    EXPECT_EQ(f.FieldByName("Code")->AsString(), "C0");
    f.Close();
  }
  {  // Creating never replaces existing files, found as the engine finds them (without case).
    std::string before = kw::test::ReadFile(dir + "/Small.DAT");
    std::string ix = kw::test::ReadFile(dir + "/Small.IX");
    TKwFiler f("Small_Filer");
    SmallLayout(f, dir + "/Small.DAT", "P Code /S Count");
    EXPECT_THROW(f.CreateDatabase(), EKwFileError);
    // The name differs from the existing file only in case, and must still count as taken.
    f.SetFileName(dir + "/SMALL.dat");
    EXPECT_THROW(f.CreateDatabase(), EKwFileError);
    EXPECT_EQ(kw::test::ReadFile(dir + "/Small.DAT"), before);
    EXPECT_EQ(kw::test::ReadFile(dir + "/Small.IX"), ix);
    // An index without its data file is kept as well.
    ASSERT_EQ(::rename((dir + "/Small.DAT").c_str(), (dir + "/Small.BAK").c_str()), 0);
    f.SetFileName(dir + "/Small.DAT");
    EXPECT_THROW(f.CreateDatabase(), EKwFileError);
    EXPECT_EQ(kw::test::ReadFile(dir + "/Small.IX"), ix);
    ASSERT_EQ(::rename((dir + "/Small.BAK").c_str(), (dir + "/Small.DAT").c_str()), 0);
  }
  {  // A key longer than 110 bytes: refused while building the key descriptions, nothing made.
    TKwFiler f("Long_Filer");
    f.SetRecordName("Long");
    f.RecordKey = "P Name";
    // A string's key part is as long as the field, so 111 is one byte over the limit.
    f.BtFields()->Add("Name", btString, 4, 111);
    f.SetFileName(dir + "/Long.DAT");
    try {
      f.CreateDatabase();
      FAIL();
    } catch (const EKwFileError& e) {
      EXPECT_EQ(e.ProcName, "KwFile.Get-IID");
    }
    struct stat st {};
    // The refusal comes before the data file is made, so none is left behind.
    EXPECT_NE(::stat((dir + "/Long.DAT").c_str(), &st), 0);
  }
}
