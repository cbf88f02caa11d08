// Notes, stored pictures and their placements: the model, the drawing records read and written,
// and the workbooks checked with independent readers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "KwTestEnv.h"
#include "MSODrawing.h"
#include "XLSBook.h"
#include "XLSFormulas.h"
#include "XLSStream.h"
#include "XlsPeers.h"

using namespace kw::xls;
namespace fs = std::filesystem;
namespace peers = kw::xls::test;

namespace {

// The samples under this folder are read in place. Tests that save a workbook or alter a file's
// name do so under MakeTempDir, so the folder stays as it was.
std::string Data(const std::string& name) { return kw::test::SourceDir() + "/spreadsheet/tests/data/drawings/" + name; }

// Returns a byte vector so that a sample file can be held directly against what StoredBytes()
// gives.
std::vector<uint8_t> Bytes(const std::string& path) {
  std::string s = kw::test::ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// "note SHEET ROW COL TEXT" lines (line ends as \n), sorted, as xlrd reads the file.
std::set<std::string> XlrdNotes(const std::string& path) {
  auto r = kw::test::Run({kw::test::Python(), kw::test::SourceDir() + "/spreadsheet/tests/scripts/xlrd_notes.py", path});
  // EXPECT and not ASSERT: a failed ASSERT leaves the function with a bare return, which a
  // function with a result cannot have. After a failed script the caller still compares whatever
  // was printed.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Builds the same line format as the xlrd script, from zero-based sheet, row and column. A note of
// two lines in column 1 of row 0 gives "note 0 0 1 Checked by Ann\nsecond line". The result is a
// set, so the order of the notes does not matter, and two notes with equal line would count as
// one.
std::set<std::string> OurNotes(TXLSBook& book) {
  std::set<std::string> out;
  for (int s = 0; s < book.Sheets().Count(); ++s) {
    TSheet& sheet = book.Sheets()[s];
    for (int i = 0; i < sheet.Notes.Count(); ++i) {
      const TNote& n = sheet.Notes[i];
      std::string t;
      // The joiner is two characters, a backslash and an n. A real line break would split one note
      // over two lines, which the script's output does not do.
      for (size_t k = 0; k < n.Text().size(); ++k) t += (k ? "\\n" : "") + n.Text()[k];
      out.insert("note " + std::to_string(s) + " " + std::to_string(n.CellRow()) + " " + std::to_string(n.CellCol()) +
                 " " + t);
    }
  }
  return out;
}

// The options are assigned before Read(), since they say where the pictures being read are kept:
// in memory or in temporary files. The assignment replaces whatever options the book had.
void ReadBook(TXLSBook& book, const std::string& path, bool inMemory = true) {
  book.PictureOptions = inMemory ? Bit(poInMemory) | Bit(poDeleteTempFiles) : Bit(poDeleteTempFiles);
  book.Filename = path;
  book.Read();
}

// Little builders of drawing records.
std::string Rec(int ver, int inst, uint16_t type, const std::string& body) {
  std::string s;
  // The low four bits hold the version and the other twelve the instance. Rec(2, 5, 0xF007, ...)
  // gives 2 | 0x50 = 0x52, so the record starts with the bytes 52 00 07 F0. An instance above
  // 0xFFF would lose its top bits in the cast.
  uint16_t vi = uint16_t(ver | inst << 4);
  uint32_t len = uint32_t(body.size());
  s += char(vi & 0xFF); s += char(vi >> 8);
  s += char(type & 0xFF); s += char(type >> 8);
  // The length is little-endian and counts the body without the eight header bytes. Containers are
  // made by passing finished records as the body, so the inner lengths are settled before the
  // outer one is taken.
  for (int i = 0; i < 4; ++i) s += char(len >> (8 * i));
  return s + body;
}
// The 36 bytes of the entry's fixed part are zero, so it says nothing about the picture: the type
// a test expects has to come from the blip record behind it. An empty blip gives an entry without
// a picture.
std::string Bse(const std::string& blip) {
  std::string b(36, '\0');
  return Rec(2, 5, 0xF007, b + blip);
}

// The sheet drawings of a record stream: for each MSODRAWING run, the drawing id and shape ids.
struct ShapeIds : TMSORead {
  // Kept in reading order with repeats, so that the caller can notice an id that occurs twice.
  std::vector<uint32_t> ids;
  std::vector<int> drawings;
  void OnSP(const TMSOHeader& h, const uint8_t* b, size_t n) override {
    // The base class handles the record first; the override adds to its work and does not replace
    // it.
    TMSORead::OnSP(h, b, n);
    // The id is the first four bytes, low byte first, and a shorter record is passed over. The top
    // byte becomes unsigned before the shift, because a value of 0x80 or more moved up 24 bits
    // would run into the sign bit of an int.
    if (n >= 4) ids.push_back(uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
  }
};

// The content.xml of the document LibreOffice makes of `path`.
std::string LibreOfficeContent(const std::string& path, const std::string& dir) {
  // A user profile inside the test's own folder keeps the run apart from the user's settings and
  // from a LibreOffice that is already open.
  auto r = kw::test::Run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--norestore",
                          "--convert-to", "ods", "--outdir", dir + "/lo", path},
                         {}, 300);
  // The converter names its result after the source: notes.xls becomes lo/notes.ods. Whether that
  // file exists is the test of success here, and both output streams go into the failure message.
  std::string ods = dir + "/lo/" + fs::path(path).stem().string() + ".ods";
  EXPECT_TRUE(fs::exists(ods)) << r.out << r.err;
  auto x = kw::test::Run({kw::test::Python(), "-c",
                          "import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read('content.xml').decode())", ods});
  return x.out;
}

// LibreOffice's reading of a file with one chart: one object in the document (checked), and the
// chart object's own content.xml, returned.
std::string LibreOfficeOneChart(const std::string& path, const std::string& dir) {
  // This call also leaves the .ods file in dir/lo, which the second script below opens again, so
  // it has to come first.
  const std::string doc = LibreOfficeContent(path, dir);
  size_t objects = 0;
  // The search goes on one character past each hit, so each tag counts once. The space at the end
  // of the pattern keeps out longer tag names that begin the same way.
  for (size_t at = 0; (at = doc.find("<draw:object ", at)) != std::string::npos; ++at) ++objects;
  EXPECT_EQ(objects, 1u);
  auto x = kw::test::Run({kw::test::Python(), "-c",
                          "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); sys.stdout.write(z.read('Object 1/content.xml').decode())",
                          dir + "/lo/" + fs::path(path).stem().string() + ".ods"});
  return x.out;
}

}  // namespace

// ---- the model ---------------------------------------------------------------------------------

TEST(Notes, DefaultsBoxAndLookUp) {
  TNotes notes;
  EXPECT_EQ(notes.IndexOfKey(0), -1);
  // The reference n is used again after two more notes are added, so the test relies on Add()
  // leaving earlier notes where they are in memory.
  TNote& n = notes.Add();
  EXPECT_EQ(n.Name(), "Note 0");
  EXPECT_EQ(n.Text(), std::vector<std::string>{"Note"});
  EXPECT_EQ(n.NoteHeight(), 3);
  EXPECT_EQ(n.ObjectId, -1);
  EXPECT_FALSE(n.AlwaysVisible);
  EXPECT_EQ(n.Row1 + n.Col1 + n.Row2 + n.Col2, 0);

  // The box starts one column right of the cell and one row above it, and is two columns wide and
  // three rows high. Cell (3, 10) gives columns 4 to 6 and rows 9 to 12. In row 0 there is no row
  // above, so the top stays at 0 and the bottom is 3.
  struct Case { int col, row, c1, r1, c2, r2; } cases[] = {{3, 10, 4, 9, 6, 12}, {0, 0, 1, 0, 3, 3}};
  for (auto c : cases) {
    TNote& t = notes.Add();
    t.SetCellCol(c.col);
    t.SetCellRow(c.row);
    EXPECT_EQ(std::vector<int>({t.Col1, t.Row1, t.Col2, t.Row2}), std::vector<int>({c.c1, c.r1, c.c2, c.r2}));
  }
  EXPECT_EQ(notes.IndexOfKey(CellKey(3, 10)), 1);
  // A height below 1 is raised to 1 and not refused, unlike the negative row at the end of this
  // test, which throws.
  for (int h : {0, -5}) {
    n.SetNoteHeight(h);
    EXPECT_EQ(n.NoteHeight(), 1);
  }
  n.SetNoteHeight(3);
  // Row 7 puts the top at 6 and the bottom at 6 + 3 = 9. Had the height of 5 set next moved the
  // box at once, Row2 would be 11.
  n.SetCellRow(7);
  n.SetNoteHeight(5);
  EXPECT_EQ(n.Row2, 9);  // the height counts from the next cell change
  n.Anchored = true;     // read from a file: the box stays, the key follows
  n.SetCellCol(40);
  // Col1 is still 1, as it was set for column 0. Without Anchored, column 40 would have moved it
  // to 41.
  EXPECT_EQ(n.Col1, 1);
  EXPECT_EQ(n.CellKey(), CellKey(40, 7));
  EXPECT_THROW(n.SetCellRow(-1), ERangeError);
}

TEST(Pictures, KindFromTheBytesStoreIndexesAndLinks) {
  std::string dir = kw::test::MakeTempDir("pic");
  // Extension and content are set against each other: an upper-case .JPG, a JPEG named .png and a
  // PNG named .dat. The expected types follow the bytes; the extension matters in the message for
  // a file whose content is not accepted.
  kw::test::WriteFile(dir + "/logo.JPG", kw::test::ReadFile(Data("photo.jpg")));
  kw::test::WriteFile(dir + "/really-a-jpeg.png", kw::test::ReadFile(Data("photo.jpg")));
  kw::test::WriteFile(dir + "/map.bmp", kw::test::ReadFile(Data("map.bmp")));
  kw::test::WriteFile(dir + "/chart.gif", "GIF89a....");
  kw::test::WriteFile(dir + "/logo.dat", kw::test::ReadFile(Data("logo.png")));
  // The expected size is that of the stored bytes. For the BMP this is 318 - 14 = 304, because the
  // 14-byte file header is dropped and the bitmap kept as a DIB.
  struct Case { std::string file; TPictureType type; int size; std::string error; } cases[] = {
      {"logo.JPG", ptJPEG, 949, ""},
      {"really-a-jpeg.png", ptJPEG, 949, ""},
      {"logo.dat", ptPNG, 2313, ""},
      {"map.bmp", ptDIB, 318 - 14, ""},
      {"chart.gif", ptUndefined, 0, "Unknown picture file type \"gif\""},
      {"missing.jpg", ptUndefined, 0, "Can not find file \"" + dir + "/missing.jpg\""},
      {"", ptUndefined, 0, ""},
  };
  TXLSPictures store;
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    TXLSPicture& p = store.Add();
    std::string name = c.file.empty() ? "" : dir + "/" + c.file;
    // Both directions are checked. A call that returns although a message was expected fails on
    // the line after it, and an exception for a good file fails in the handler, where the expected
    // text is empty.
    try {
      p.SetFilename(name);
      EXPECT_EQ(c.error, "");
    } catch (const EXlsError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(p.PictureType, c.type);
    EXPECT_EQ(p.Size(), c.size);
    EXPECT_EQ(p.FileKind, c.type == ptUndefined ? 0 : c.type - 1);
  }
  // Numbers are given from 1 in the order of adding, separately from the position. After position
  // 1 is deleted, the PNG moves from position 2 to 1 but keeps number 3, so whoever refers to it
  // by number still finds it.
  EXPECT_EQ(store[0].StoreIndex, 1);
  EXPECT_EQ(store[2].StoreIndex, 3);
  store.Delete(1);
  EXPECT_EQ(store[1].StoreIndex, 3);  // numbers are never reused
  EXPECT_EQ(store.FindByIndex(3), &store[1]);

  int w = 0, h = 0;
  ASSERT_TRUE(store[1].PixelSize(w, h));
  EXPECT_EQ(std::pair(w, h), std::pair(40, 30));

  TSheetPictures placed(nullptr, &store);
  TSheetPicture& sp = placed.Add();
  EXPECT_EQ(sp.Name, "SheetPicture 0");
  // Moving to column 5 takes the right edge along to 7, while moving back to 2 leaves it there.
  // The box gets wider in the second case instead of shifting.
  sp.SetCol(5);
  EXPECT_EQ(sp.Col2, 7);
  sp.SetCol(2);
  EXPECT_EQ(sp.Col2, 7);
  // The whole path is upper-cased, folder included, so on a file system that tells case apart no
  // such file exists. The picture can be found only by comparing names in the store.
  std::string upper = dir + "/LOGO.DAT";
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  sp.SetPictureName(upper);  // file names compare without regard to case
  ASSERT_EQ(sp.Picture(), &store[1]);
  EXPECT_EQ(store[1].RefCount, 1);
  {
    // RefCount follows the placements that use a picture. The copy raises it to 2, its destructor
    // at the end of the block brings it back to 1, and clearing the list brings it to 0.
    TSheetPicture copy;
    copy.CopyFrom(sp);
    EXPECT_EQ(store[1].RefCount, 2);
  }
  EXPECT_EQ(store[1].RefCount, 1);
  placed.Clear();
  EXPECT_EQ(store[1].RefCount, 0);

  // Out-of-range zoom is refused through the prompt interface, the old value kept.
  TSheetPicture z;
  kw::test::ScriptedPrompts prompts;
  // 0 and 1000 lie just outside the range, 999 and 1 are its two ends. Each refusal puts up one
  // prompt, so one answer is queued before each call.
  for (int v : {0, 1000}) {
    prompts.Answer(kw::pbOK);
    z.SetZoom(v);
    EXPECT_EQ(z.Zoom(), 100);
  }
  ASSERT_EQ(prompts.Asked().size(), 2u);
  EXPECT_EQ(prompts.Asked()[0].text, "Value can be between 1% - 999%");
  for (int v : {999, 1}) {
    z.SetZoom(v);
    EXPECT_EQ(z.Zoom(), v);
  }
}

// ---- the drawing reader ----------------------------------------------------------------------

TEST(DrawingReader, PictureStoreEntries) {
  std::string jpeg = kw::test::ReadFile(Data("photo.jpg"));
  std::string bmp = kw::test::ReadFile(Data("map.bmp"));
  // A DIB is the BMP without its 14-byte file header; the blip record holds it in that form.
  std::string dib = bmp.substr(14);
  std::string uid(16, 'u');
  // Entry 1: a PICT picture (not kept); 2: an entry without picture; 3: a JPEG with two
  // identifiers; 4: a DIB; 5: a PNG whose record claims more bytes than there are.
  std::string entries = Bse(Rec(0, 0x542, 0xF01C, uid + "\xFF" + "pict")) + Bse("") +
                        Bse(Rec(0, 0x46B, 0xF01D, uid + uid + "\xFF" + jpeg)) +
                        Bse(Rec(0, 0x7A8, 0xF01F, uid + "\xFF" + dib));
  // Version 15 marks a container, and the instance of the picture store is its number of entries,
  // here 4.
  std::string store = Rec(15, 4, 0xF001, entries);
  std::string group = Rec(15, 0, 0xF000, Rec(0, 0, 0xF006, std::string(16, '\0')) + store);

  // The same group is read in both modes with the same expected pictures. Storing them as files
  // adds the checks at the end of the loop.
  for (bool inMemory : {true, false}) {
    SCOPED_TRACE(inMemory);
    TXLSPictures pictures;
    TMSOReadGroup g;
    g.InMemory = inMemory;
    g.TempStore = &pictures;
    std::vector<std::string> log;
    g.OnLog = [&](const std::string& s) { log.push_back(s); };
    // The reader hands over each kept picture through this callback, and CopyFrom takes the store
    // number along with the bytes, as the indexes 3 and 4 below show.
    g.OnPicture = [&](TXLSPicture& p) { pictures.Add().CopyFrom(p); };
    TAnchorObject scratch;
    EXPECT_TRUE(g.ReadRecords(reinterpret_cast<const uint8_t*>(group.data()), group.size(), &scratch));
    ASSERT_EQ(pictures.Count(), 2);
    EXPECT_EQ(log.size(), 1u);  // the PICT entry, skipped with a note
    // Skipped entries still count: the first picture kept is entry 3 and the second is entry 4.
    // Placed pictures refer to the store by this number, so closing the gaps would make them point
    // to the wrong picture.
    EXPECT_EQ(pictures[0].StoreIndex, 3);
    EXPECT_EQ(pictures[0].PictureType, ptJPEG);
    // Instance 0x46B has two 16-byte identifiers and a tag byte, 33 bytes in all, before the JPEG
    // data; the DIB has one identifier and the tag, 17 bytes. Equal bytes prove that exactly these
    // prefixes were cut off.
    auto got = pictures[0].StoredBytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), jpeg);
    EXPECT_EQ(pictures[1].StoreIndex, 4);
    EXPECT_EQ(pictures[1].PictureType, ptDIB);
    got = pictures[1].StoredBytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), dib);
    if (!inMemory) {
      // The BMP file gets the header its palette needs: the same bytes as the original file.
      EXPECT_EQ(kw::test::ReadFile(pictures[1].Filename()), bmp);
      // The extracted pictures may be private, so the folder and the files in it are open to their
      // owner alone: 0700 and 0600.
      struct stat st{};
      ASSERT_EQ(::stat(pictures.TempDir().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::stat(pictures[0].Filename().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The path is copied beforehand, so the check below does not depend on what TempDir()
      // returns once Clear(true) has removed the folder.
      std::string dir = pictures.TempDir();
      pictures.Clear(true);
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

// A small file whose compressed pictures inflate to more than the workbook may hold is refused
// with a clear message, before the picture that passes the bound is inflated.
TEST(DrawingReader, CompressedPicturesAreBoundedAllTogether) {
  const uLong full = 100u << 20;  // three metafiles of 100 MB of zeros, some 100 KB each
  std::string zeros(full, '\0');
  // compressBound gives the worst-case size as room for the call. compress2 takes that capacity in
  // packedSize and returns the real length in it, to which the string is then cut.
  std::string packed(compressBound(full), '\0');
  uLongf packedSize = packed.size();
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(zeros.data()), full, 9), Z_OK);
  packed.resize(packedSize);
  // Gives back the 100 MB before the reader inflates its own copies; clear() alone would keep the
  // memory allocated.
  zeros.clear();
  zeros.shrink_to_fit();
  std::string header(34, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) header[at + size_t(i)] = char(v >> (8 * i));
  };
  // The inflated size stands at offset 0 and the packed size at offset 28 of the 34-byte metafile
  // header. They are what a reader can know of the picture before inflating it.
  put32(0, uint32_t(full));
  put32(28, uint32_t(packed.size()));
  header[32] = 0;            // deflate
  header[33] = char(0xFE);  // no filter
  std::string entries;
  for (int i = 0; i < 3; ++i) entries += Bse(Rec(0, 0x3D4, 0xF01A, std::string(16, char('a' + i)) + header + packed));
  std::string group = Rec(15, 0, 0xF000, Rec(0, 0, 0xF006, std::string(16, '\0')) + Rec(15, 3, 0xF001, entries));

  TXLSPictures pictures;
  TMSOReadGroup g;
  g.InMemory = true;
  g.TempStore = &pictures;
  g.OnPicture = [&](TXLSPicture& p) { pictures.Add().CopyFrom(p); };
  TAnchorObject scratch;
  try {
    g.ReadRecords(reinterpret_cast<const uint8_t*>(group.data()), group.size(), &scratch);
    ADD_FAILURE() << "three pictures of 100 MB were read";
  } catch (const EXlsError& e) {
    EXPECT_STREQ(e.what(), "The compressed pictures of the workbook inflate to more than 256 MB: the workbook is not read");
  }
  // The first two make 200 MB and stay under the bound of 256; the third would make 300. Pictures
  // already handed over remain in the list after the exception.
  EXPECT_EQ(pictures.Count(), 2);
}

TEST(DrawingReader, DamagedRecordsEndTheWalkQuietly) {
  // "Pic" in UTF-16 with its closing zero, 8 bytes. The length is passed because the text has zero
  // bytes inside, at which a plain C string would end.
  std::string name = std::string("P\0i\0c\0\0\0", 8);
  std::string opt;  // pib 3 and a name
  // Adds one property entry of six bytes: a two-byte id and a four-byte value, both low byte
  // first.
  auto prop = [&](uint16_t id, uint32_t v) {
    opt += char(id & 0xFF); opt += char(id >> 8);
    for (int i = 0; i < 4; ++i) opt += char(v >> (8 * i));
  };
  prop(0x4104, 3);
  // In this id the bit 0x8000 marks a complex property. Its value is then the byte length of data
  // that follows after the whole table of entries, here the 8 bytes of the name.
  prop(0xC105, uint32_t(name.size()));
  // Two flag bytes, then eight 16-bit words: column 1 with offset 16, row 2 with offset 32, column
  // 5 with offset 0, row 9 with offset 0. These are the numbers the callback checks.
  std::string anchor = std::string(2, '\0') + std::string("\x01\0\x10\0\x02\0\x20\0\x05\0\0\0\x09\0\0\0", 16);
  std::string shape = Rec(15, 0, 0xF004, Rec(2, 75, 0xF00A, std::string(8, '\0')) + Rec(3, 2, 0xF00B, opt + name) +
                                             Rec(0, 0, 0xF010, anchor) + Rec(0, 0, 0xF011, ""));
  // ok is the result of ReadRecords and calls the number of shapes reported. Cutting 14 bytes
  // removes the last record of 8 and 6 of the anchor's 18. In the last two cases the record's own
  // length is right and just its content is bad, so the walk succeeds but yields no shape.
  struct Case { std::string label; std::string data; bool ok; int calls; } cases[] = {
      {"whole", shape, true, 1},
      {"cut inside the anchor", shape.substr(0, shape.size() - 14), false, 0},
      {"header cut", shape.substr(0, 5), false, 0},
      {"not a drawing record", std::string("\x0F\0\x04\x10\0\0\0\0", 8), false, 0},
      {"name longer than its record", Rec(3, 2, 0xF00B, opt + "P\0i\0"), true, 0},
      {"property count past the record", Rec(3, 200, 0xF00B, opt), true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    TMSOReadDrawing d;
    int calls = 0;
    // The cast is unchecked and relies on the reader creating a TSheetPicture for this shape,
    // whose type, the instance 75 above, is a picture frame.
    d.OnAnchored = [&](TAnchorObject& obj, int pib) {
      ++calls;
      auto& p = static_cast<TSheetPicture&>(obj);
      EXPECT_EQ(pib, 3);
      EXPECT_EQ(p.Name, "Pic");
      EXPECT_TRUE(p.Anchored);
      EXPECT_EQ(std::vector<int>({p.Col1, p.Col1Offset, p.Row1, p.Row1Offset, p.Col2, p.Row2}),
                std::vector<int>({1, 16, 2, 32, 5, 9}));
    };
    TAnchorObject scratch;
    EXPECT_EQ(d.ReadRecords(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), &scratch), c.ok);
    EXPECT_EQ(calls, c.calls);
  }
}

// ---- workbooks of other programs --------------------------------------------------------------

TEST(DrawingFiles, NotesAsXlrdReadsThemAndPicturesByteForByte) {
  // The pictures are listed by store number with the sample file whose bytes they must equal;
  // notes is the count of distinct note lines.
  struct Case { std::string file; size_t notes; std::vector<std::pair<int, std::string>> pictures; } cases[] = {
      {"lomade.xls", 2, {{1, "logo.png"}, {2, "photo.jpg"}}},
      {"comments_stress_test.xls", 28, {}},
      {"notes_polish.xls", 4, {}},
      {"calamine_picture.xls", 0, {}},
      {"comments_stress_test.biff5.xls", 27, {}},  // notes of the older form, text inside
      {"biff3.xls", 392, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (bool inMemory : {true, false}) {
      TXLSBook book;
      ReadBook(book, Data(c.file), inMemory);
      auto ours = OurNotes(book);
      EXPECT_EQ(ours.size(), c.notes);
      // xlrd reads the file itself and knows nothing of our picture options, so one comparison per
      // file is enough. The second pass still checks the count.
      if (inMemory) {
        EXPECT_EQ(ours, XlrdNotes(Data(c.file)));
      }
      for (auto& [index, original] : c.pictures) {
        TXLSPicture* p = book.Pictures.FindByIndex(index);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->StoredBytes(), Bytes(Data(original)));
      }
      EXPECT_TRUE(book.ReadLog.empty());
    }
  }
  TXLSBook book;
  ReadBook(book, Data("calamine_picture.xls"));
  ASSERT_EQ(book.Pictures.Count(), 2);
  EXPECT_EQ(book.Pictures[0].PictureType, ptJPEG);
  EXPECT_EQ(book.Pictures[1].PictureType, ptPNG);
  ASSERT_EQ(book.Sheets()[1].SheetPictures.Count(), 1);
  // Compares addresses: the placement must resolve to the very object in the book's store, not to
  // an equal copy.
  EXPECT_EQ(book.Sheets()[1].SheetPictures[0].Picture(), &book.Pictures[1]);
}

// ---- writing ------------------------------------------------------------------------------------

TEST(DrawingWriter, TwoNotesAndOnePictureForThePeers) {
  std::string dir = kw::test::MakeTempDir("dw");
  std::string path = dir + "/notes.xls";
  {
    TXLSBook book;
    book.Filename = path;
    TSheet& s = book.Sheets()[0];
    s.SetAsString(0, 0, "Name");
    s.SetAsString(1, 0, "E-mail");
    s.SetAsString(0, 1, "Ann");
    TNote& a = s.Notes.Add();
    a.SetCellCol(1);
    a.SetCellRow(0);
    a.SetText({"Checked by Ann", "second line"});
    TNote& b = s.Notes.Add();
    b.SetCellCol(0);
    b.SetCellRow(1);
    b.SetText({"Zo\xC3\xAB: \xE2\x9C\x88 "});
    TXLSPicture& p = book.Pictures.Add();
    // The placement below refers to the stored picture by file name, so both are given the same
    // path.
    p.SetFilename(Data("logo.png"));
    TSheetPicture& sp = s.SheetPictures.Add();
    sp.SetCol(3);
    sp.SetRow(2);
    sp.SetPictureName(Data("logo.png"));
    book.Write();
  }
  std::set<std::string> expected = {"note 0 0 1 Checked by Ann\\nsecond line", "note 0 1 0 Zo\xC3\xAB: \xE2\x9C\x88 "};
  TXLSBook back;
  ReadBook(back, path);
  EXPECT_EQ(OurNotes(back), expected);
  ASSERT_EQ(back.Pictures.Count(), 1);
  EXPECT_EQ(back.Pictures[0].StoredBytes(), Bytes(Data("logo.png")));
  ASSERT_EQ(back.Sheets()[0].SheetPictures.Count(), 1);
  const TSheetPicture& sp = back.Sheets()[0].SheetPictures[0];
  // From column 3, row 2, the 40 pixels of width end inside the same column, while the 30 pixels
  // of height go past row 2 and end in row 3.
  EXPECT_EQ(std::vector<int>({sp.Col1, sp.Row1, sp.Col2, sp.Row2}), std::vector<int>({3, 2, 3, 3}));
  EXPECT_EQ(XlrdNotes(path), expected);

  if (peers::HaveSsconvert()) {
    auto r = kw::test::Run({"ssconvert", path, dir + "/out.csv"});
    EXPECT_EQ(r.exitCode, 0);
    // An unreadable part of a file may bring a warning without a failing exit code, so the error
    // output has to be empty too.
    EXPECT_EQ(r.err, "");
  }
  if (peers::HaveLibreOffice()) {
    std::string doc = LibreOfficeContent(path, dir);
    size_t comments = 0;
    for (size_t at = 0; (at = doc.find("<office:annotation ", at)) != std::string::npos; ++at) ++comments;
    EXPECT_EQ(comments, 2u);
    // The closing tags followed at once by a new paragraph show that the line break of the note
    // was kept as two paragraphs.
    EXPECT_NE(doc.find("Checked by Ann</text:span></text:p><text:p"), std::string::npos);
    EXPECT_NE(doc.find("second line"), std::string::npos);
    EXPECT_NE(doc.find("Zo\xC3\xAB: \xE2\x9C\x88"), std::string::npos);
    size_t frames = 0, at = 0;
    // After the increment, at is one past the start of the last frame tag, so the attribute search
    // below begins inside that frame.
    for (size_t f = 0; (f = doc.find("<draw:frame", f)) != std::string::npos; ++f) ++frames, at = f;
    ASSERT_EQ(frames, 1u);
    // The source's 40 x 30 pixels, at 96 pixels an inch (column widths differ a little between
    // programs, so the width is checked within 15 %).
    auto inches = [&](const std::string& attr) {
      // Skips the name, the equals sign and the quote; stod then reads the number and stops at the
      // unit. A missing attribute gives 0, which fails the range checks.
      size_t p = doc.find(attr + "=\"", at);
      return p == std::string::npos ? 0.0 : std::stod(doc.substr(p + attr.size() + 2));
    };
    EXPECT_NEAR(inches("svg:width") * 96, 40, 6);
    EXPECT_NEAR(inches("svg:height") * 96, 30, 1.5);
  }
}

TEST(DrawingWriter, ReadFilesWrittenAgainKeepNotesPicturesAndUniqueShapeIds) {
  std::string dir = kw::test::MakeTempDir("rt");
  for (std::string file : {"lomade.xls", "comments_stress_test.xls", "calamine_picture.xls"}) {
    SCOPED_TRACE(file);
    std::string out = dir + "/" + file;
    TXLSBook book;
    // Pictures are read into temporary files here and in memory when the copy is read, so the
    // round trip covers both ways of keeping them.
    ReadBook(book, Data(file), false);
    book.Filename = out;
    book.Write();
    TXLSBook back;
    ReadBook(back, out);
    EXPECT_EQ(OurNotes(back), XlrdNotes(Data(file)));
    EXPECT_EQ(XlrdNotes(out), XlrdNotes(Data(file)));
    ASSERT_EQ(back.Pictures.Count(), book.Pictures.Count());
    for (int i = 0; i < book.Pictures.Count(); ++i) EXPECT_EQ(back.Pictures[i].StoredBytes(), book.Pictures[i].StoredBytes());
    for (int s = 0; s < book.Sheets().Count(); ++s)
      EXPECT_EQ(back.Sheets()[s].SheetPictures.Count(), book.Sheets()[s].SheetPictures.Count());

    // Shape ids: unique within the workbook's drawings, each drawing its own range.
    TXLSStream st;
    st.OpenReadBytes(kw::test::ReadFile(out));
    std::string rs(st.Data());
    std::set<uint32_t> ids;
    std::set<uint32_t> groups;
    // A workbook stream is a row of records, each with a two-byte id, a two-byte length and a
    // body. Even an empty record advances p by 4, so the walk ends.
    for (size_t p = 0; p + 4 <= rs.size();) {
      uint16_t id = uint16_t(uint8_t(rs[p]) | uint8_t(rs[p + 1]) << 8);
      uint16_t len = uint16_t(uint8_t(rs[p + 2]) | uint8_t(rs[p + 3]) << 8);
      if (id == 0x00EC) {
        ShapeIds w;
        TAnchorObject a;
        w.ReadRecords(reinterpret_cast<const uint8_t*>(rs.data() + p + 4), len, &a);
        for (uint32_t s : w.ids) {
          // insert() reports false in second when the id is already there, from this sheet or an
          // earlier one, since the set spans the whole workbook.
          EXPECT_TRUE(ids.insert(s).second) << "shape id " << s << " twice";
          if (s % 1024 == 0) groups.insert(s);
        }
      }
      p += 4 + len;
    }
    // Without this, a stream in which no drawing record was found would pass the uniqueness check.
    EXPECT_FALSE(ids.empty());
  }
}

TEST(DrawingWriter, ChartsReadAreWrittenBackWhole) {
  std::string dir = kw::test::MakeTempDir("ch");
  std::string out = dir + "/chart.xls";
  TXLSBook book;
  ReadBook(book, Data("calamine_chart.xls"));
  int sheetWithChart = -1;
  for (int s = 0; s < book.Sheets().Count(); ++s)
    if (!book.Sheets()[s].InFileCharts.empty()) sheetWithChart = s;
  ASSERT_GE(sheetWithChart, 0);
  // Refers into book, which therefore has to stay alive until the copy has been compared with it.
  const TInFileChart& chart = book.Sheets()[sheetWithChart].InFileCharts[0];
  EXPECT_TRUE(chart.Anchor.Col2 > chart.Anchor.Col1 || chart.Anchor.Row2 > chart.Anchor.Row1);
  EXPECT_EQ(chart.Records.substr(0, 2), std::string("\x09\x08", 2));  // BOF
  book.Filename = out;
  book.Write();

  TXLSBook back;
  ReadBook(back, out);
  ASSERT_EQ(back.Sheets()[sheetWithChart].InFileCharts.size(), 1u);
  const TInFileChart& again = back.Sheets()[sheetWithChart].InFileCharts[0];
  // The chart's records are kept as raw bytes from its BOF on and written back unchanged, so they
  // must be equal byte for byte.
  EXPECT_EQ(again.Records, chart.Records);
  EXPECT_EQ(std::vector<int>({again.Anchor.Col1, again.Anchor.Row1, again.Anchor.Col2, again.Anchor.Row2}),
            std::vector<int>({chart.Anchor.Col1, chart.Anchor.Row1, chart.Anchor.Col2, chart.Anchor.Row2}));
  if (peers::HaveLibreOffice()) {
    const std::string content = LibreOfficeOneChart(out, dir);
    EXPECT_NE(content.find("Data.B1:Data.B8"), std::string::npos);  // the series range as read
  }
}

TEST(DrawingWriter, ChartSheetsReadAreWrittenBackWhole) {
  std::string dir = kw::test::MakeTempDir("cs");
  std::string out = dir + "/chart_sheet.xls";
  TXLSBook book;
  ReadBook(book, Data("calamine_chart_sheet.xls"));
  // Chart sheets are kept in a list of their own: the file has one of them beside the 3 worksheets
  // that Sheets() counts.
  ASSERT_EQ(book.ChartSheets.size(), 1u);
  EXPECT_EQ(book.ChartSheets[0].SheetName, "Chart");
  EXPECT_EQ(book.Sheets().Count(), 3);
  book.Filename = out;
  book.Write();
  TXLSBook back;
  ReadBook(back, out);
  ASSERT_EQ(back.ChartSheets.size(), 1u);
  EXPECT_EQ(back.ChartSheets[0].Records, book.ChartSheets[0].Records);
  EXPECT_EQ(back.Sheets().Count(), 3);
  EXPECT_EQ(back.Sheets()[0].Name(), "Visible");
  if (peers::HaveLibreOffice()) {
    std::string doc = LibreOfficeContent(out, dir);
    EXPECT_NE(doc.find("<table:table table:name=\"Chart\""), std::string::npos);
    EXPECT_NE(doc.find("<draw:object "), std::string::npos);
  }
}

// ---- charts made in memory --------------------------------------------------------------------

namespace {

// Splits the written bytes into pairs of record id and body, in file order, so that tests can
// count records and look into them by position.
std::vector<std::pair<uint16_t, std::string>> ChartRecords(const TXLSChart& c) {
  std::string b = WriteChartRecords(c);
  std::vector<std::pair<uint16_t, std::string>> out;
  for (size_t p = 0; p + 4 <= b.size();) {
    uint16_t id = uint16_t(uint8_t(b[p]) | uint8_t(b[p + 1]) << 8);
    size_t len = size_t(uint8_t(b[p + 2]) | uint8_t(b[p + 3]) << 8);
    out.emplace_back(id, b.substr(p + 4, len));
    p += 4 + len;
  }
  return out;
}

size_t CountOf(const std::vector<std::pair<uint16_t, std::string>>& r, uint16_t id) {
  size_t n = 0;
  for (auto& x : r) n += x.first == id;
  return n;
}

const std::vector<uint8_t> kA1A13 = {0x3B, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0};  // Sheet1!A1:A13

}  // namespace

TEST(Charts, TemplateRecordsFollowTheChart) {
  struct Case {
    TChartStyle style;
    uint16_t typeRecord;
    bool chart3d;
    unsigned formatFlags;
  } cases[] = {
      {csColumn, 0x1017, false, 0}, {csLineMark, 0x1018, false, 0}, {csPie, 0x1019, false, 1},
      {csSurface3d, 0x103F, true, 0}, {csRadarArea, 0x1040, false, 0}, {csBar3d, 0x1017, true, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.style));
    TXLSChart chart;
    chart.Style = c.style;
    chart.Series.Add().AreaTokens = kA1A13;
    auto r = ChartRecords(chart);
    EXPECT_EQ(CountOf(r, c.typeRecord), 1u);
    EXPECT_EQ(CountOf(r, 0x103A), c.chart3d ? 1u : 0u);
    // The flags stand in byte 16 of this record, behind sixteen other bytes. The pie is the one
    // style here that expects 1.
    for (auto& [id, data] : r)
      if (id == 0x1014) { EXPECT_EQ(uint8_t(data[16]), c.formatFlags); }
    // BEGIN and END pair up
    EXPECT_EQ(CountOf(r, 0x1033), CountOf(r, 0x1034));
  }

  TXLSChart chart;
  EXPECT_EQ(std::vector<int>({chart.Col1, chart.Row1, chart.Col2, chart.Row2}), std::vector<int>({5, 5, 10, 20}));
  TChartSerie& a = chart.Series.Add();
  a.AreaTokens = kA1A13;
  TChartSerie& b = chart.Series.Add();
  b.AreaTokens = kA1A13;
  b.CategoryTokens = kA1A13;
  b.Color = 10;  // red
  auto r = ChartRecords(chart);
  std::vector<std::string> ais;
  for (auto& [id, data] : r)
    if (id == 0x1051) ais.push_back(data);
  // Each series writes four of these link records, so two series give at least eight. Index 1
  // holds the values of the first series, index 2 its categories, and 4 + 2 = 6 the categories of
  // the second.
  ASSERT_GE(ais.size(), 8u);
  EXPECT_EQ(ais[1].substr(0, 2), std::string("\x01\x02", 2));
  // Eight fixed bytes and then the eleven token bytes of kA1A13.
  EXPECT_EQ(ais[1].size(), 8u + 11u);
  EXPECT_EQ(ais[2], std::string("\x02\x00\0\0\0\0\0\0", 8));  // no categories: no formula
  EXPECT_EQ(ais[6].substr(0, 2), std::string("\x02\x02", 2));
  size_t areaFormats = 0;
  for (auto& [id, data] : r)
    if (id == 0x100A && uint8_t(data[12]) == 10) ++areaFormats;
  EXPECT_EQ(areaFormats, 1u);       // only the red series has a format
  EXPECT_EQ(CountOf(r, 0x1015), 1u);  // legend
  EXPECT_EQ(CountOf(r, 0x1027), 0u);  // no title
  chart.Legend.Include = false;
  chart.Title = "Members";
  // The records are made anew from the chart's present state, so the same object can be changed
  // and written again.
  r = ChartRecords(chart);
  EXPECT_EQ(CountOf(r, 0x1015), 0u);
  EXPECT_EQ(CountOf(r, 0x1027), 1u);
}

TEST(Charts, NewColumnChartOpensInLibreOffice) {
  std::string dir = kw::test::MakeTempDir("nc");
  std::string path = dir + "/chart.xls";
  TXLSBook book;
  book.Filename = path;
  TSheet& s = book.Sheets()[0];
  for (int r = 0; r < 13; ++r) s.SetAsInteger(0, r, 10 + r);
  s.SetName("List");
  TXLSFormulas& formulas = book.Formulas();
  // Connects the charts with the workbook's formula support before a series is given its area as
  // text. The sheet already has the name List by then, which that text refers to.
  UseWorkbookFormulas(s.Charts, formulas);
  TXLSChart& c = s.Charts.Add();
  c.Title = "Members";
  TChartSerie& serie = c.Series.Add();
  serie.SetArea("List!$A$1:$A$13");
  EXPECT_EQ(serie.Area(), "List!$A$1:$A$13");
  book.Write();
  TXLSBook back;
  ReadBook(back, path);
  EXPECT_EQ(back.Sheets()[0].InFileCharts.size(), 1u);  // read back as a chart of the file
  if (peers::HaveLibreOffice()) {
    const std::string content = LibreOfficeOneChart(path, dir);
    EXPECT_NE(content.find("List.A1:List.A13"), std::string::npos) << content.substr(0, 400);
  }
}
