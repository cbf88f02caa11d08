/*
 * Reads and writes drawing records, each an 8-byte header and a body, nested in containers.
 * ReadRecords walks them and calls hooks: one reader turns the picture store into pictures,
 * another turns a sheet's drawing into anchored objects. TDrawingImport takes the file's records
 * in order, gathers the split picture store until another kind of record arrives, and follows an
 * object, text and CONTINUE sequence through state_ to collect note text. The store must be parsed
 * before sheet drawings, because shapes refer to pictures by position. Writing goes from the
 * innermost record outwards, since each header states the length of what it encloses.
 */
#include "MSODrawing.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "RecordBytes.h"
#include "SheetData.h"
#include "XLSBook.h"
#include "XLSUtils.h"

namespace kw::xls {

namespace {

std::string Utf16ToUtf8(const std::u16string& w) {
  std::vector<uint8_t> b;
  b.reserve(w.size() * 2);
  for (char16_t c : w) Append16(b, c);
  return Utf16LEToUtf8(b.data(), w.size());
}

// A note's text as lines, split at CR LF, CR or LF.
std::vector<std::string> NoteLines(const std::string& text) {
  // Starting with one line makes empty text a single empty line, and a trailing break leaves an
  // empty last line: "a", CR LF, "b", LF gives "a", "b" and "".
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// Type 0xF007 is missing here because fixed data precedes its child record; ReadRecords handles it
// apart, as it does 0xF005, which it skips whole.
bool IsContainer(uint16_t type) {
  switch (type) {
    case 0xF000: case 0xF001: case 0xF002: case 0xF003: case 0xF004: case 0xF005: return true;
    default: return false;
  }
}

// A type that is neither here nor a container makes ReadRecords stop with false, so a new atom
// must be added here even if no hook uses it.
bool IsKnownAtom(uint16_t type) {
  if (type >= 0xF006 && type <= 0xF017) return true;
  if (type >= 0xF018 && type <= 0xF117) return true;  // pictures
  switch (type) {
    case 0xF118: case 0xF119: case 0xF11A: case 0xF11D: case 0xF11E: case 0xF11F: case 0xF120:
    case 0xF121: case 0xF122: return true;
    default: return false;
  }
}

// A drawing record: header (version, instance, type, length) and body; `extra` adds bytes that
// follow in later records to the stated length.
std::string Record(int version, int instance, uint16_t type, const std::string& body, size_t extra = 0) {
  // The instance has only the upper 12 bits of the first word; version 3 with instance 2 gives
  // 0x0023. A larger one would spill out of the field.
  if (instance < 0 || instance > 0xFFF) throw ERangeError();
  std::string s;
  AppendChecked16(s, uint32_t(version | instance << 4));
  AppendChecked16(s, type);
  uint64_t len = body.size() + extra;
  if (len > 0xFFFFFFFFu) throw ERangeError();
  Append32(s, uint32_t(len));
  return s + body;
}

// Gathers a property table. The 6-byte entries must all come before the variable-length data, so
// the two grow in separate strings and are joined in Build, where the entry count becomes the
// record's instance.
struct Opt {
  std::string entries, complex;
  int count = 0;
  void Add(uint16_t id, uint32_t value) {
    AppendChecked16(entries, id);
    Append32(entries, value);
    ++count;
  }
  // Properties with their values, in order.
  void Add(std::initializer_list<std::pair<uint16_t, uint32_t>> properties) {
    for (const auto& [id, value] : properties) Add(id, value);
  }
  // Bit 0x8000 says that the value is a byte length and the data follows the table. The length
  // includes the closing zero: "ab" gives 6, an empty text 2.
  void AddText(uint16_t id, const std::string& utf8) {
    std::u16string w = Utf8ToUtf16(utf8);
    std::string bytes;
    for (char16_t c : w) AppendChecked16(bytes, c);
    AppendChecked16(bytes, 0);
    Add(uint16_t(id | 0x8000), uint32_t(bytes.size()));
    complex += bytes;
  }
  std::string Build() const { return Record(3, count, 0xF00B, entries + complex); }
};

std::string ClientAnchor(int flags, const TAnchorObject& a) {
  std::string b;
  AppendChecked16(b, uint32_t(flags));
  for (int32_t v : {a.Col1, a.Col1Offset, a.Row1, a.Row1Offset, a.Col2, a.Col2Offset, a.Row2, a.Row2Offset}) {
    // Checked before the cast, which would turn a negative value into a huge unsigned one.
    if (v < 0) throw ERangeError();
    AppendChecked16(b, uint32_t(v));
  }
  return Record(0, 0, 0xF010, b);
}

// The instance carries the shape type: the writer passes 202 for notes, 75 for pictures and 201
// for charts, and the reader tests for 201 to recognise a chart.
std::string Shape(int instance, uint32_t id, uint32_t flags) {
  std::string b;
  Append32(b, id);
  Append32(b, flags);
  return Record(2, instance, 0xF00A, b);
}

// The values are even because the lowest bit announces a second 16-byte identifier, and the writer
// emits just one.
int BlipInstance(TPictureType t) {
  switch (t) {
    case ptWMF: return 0x216;
    case ptEMF: return 0x3D4;
    case ptPICT: return 0x542;
    case ptJPEG: return 0x46A;
    case ptPNG: return 0x6E0;
    case ptDIB: return 0x7A8;
    default: throw EXlsError("Write of unhandled picture in MSO");
  }
}

}  // namespace

// ---- reading ----------------------------------------------------------------------------------

bool TMSORead::ReadRecords(const uint8_t* data, size_t length, TAnchorObject* scratch) {
  // The hooks write anchors through Scratch, so it is set before the walk. Hooks run as records
  // are met: when the result is false, whatever was reported before the damage stands.
  Scratch = scratch;
  BeginWalk();
  // Ends of the open containers; a container may state more bytes than the data holds (the rest
  // of a sheet drawing stands in later records), its children may not run past it.
  std::vector<size_t> ends;
  size_t pos = 0;
  while (pos < length) {
    while (!ends.empty() && pos >= ends.back()) ends.pop_back();
    size_t limit = ends.empty() ? length : ends.back();
    // The header has to fit in the innermost open container, not just in the data. Closed
    // containers were popped above, so limit is greater than pos and the subtraction cannot wrap.
    if (limit - pos < 8) return false;
    TMSOHeader h;
    h.VerInst = Get16(data + pos);
    h.Type = Get16(data + pos + 2);
    h.Length = Get32(data + pos + 4);
    h.Version = uint8_t(h.VerInst & 0x0F);
    h.Instance = uint16_t(h.VerInst >> 4);
    if ((h.Type & 0xFE00) != 0xF000) return false;
    pos += 8;
    size_t avail = limit - pos;
    if (IsContainer(h.Type) || h.Type == 0xF007) {
      if (h.Type == 0xF005) {  // solver rules: skipped whole
        if (h.Length > avail) return false;
        pos += h.Length;
        continue;
      }
      // Cut to the bytes at hand, so a child's end never passes its parent's: a container stating
      // 500 bytes with 200 left ends after 200.
      size_t end = pos + std::min<size_t>(h.Length, avail);
      if (h.Type == 0xF007) {
        // A picture-store entry: 36 bytes, its name, then the picture record it may embed.
        if (h.Length > avail || h.Length < 36) return false;
        // Counted even when the entry embeds no picture, because OnBLIP uses the count as the
        // store index and empty entries must keep their place in the numbering.
        ++BSECount;
        OnBSE(h, data + pos, h.Length);
        size_t nameLen = data[pos + 33];
        if (36 + nameLen > h.Length) return false;
        pos += 36 + nameLen;
        // What is left after the name is walked as a child, so the embedded picture reaches OnBLIP
        // while BSECount still names its entry.
        if (pos < end) ends.push_back(end);
        continue;
      }
      ends.push_back(end);
      continue;
    }
    if (!IsKnownAtom(h.Type)) return false;
    if (h.Length > avail) return false;
    const uint8_t* body = data + pos;
    switch (h.Type) {
      case 0xF010: OnClientAnchor(body, h.Length); break;
      case 0xF00B: OnOPT(h, body, h.Length); break;
      case 0xF00A: OnSP(h, body, h.Length); break;
      default:
        if (h.Type >= 0xF018 && h.Type <= 0xF117) OnBLIP(h, body, h.Length);
        break;
    }
    pos += h.Length;
  }
  return true;
}

void TMSORead::OnClientAnchor(const uint8_t*, size_t) {}

void TMSOReadGroup::OnBSE(const TMSOHeader&, const uint8_t*, size_t) {}

namespace {
// A type of its own lets OnBLIP pass this error on and stop the reading, while other exceptions
// cost just the one picture.
class EPicturesTooLarge : public EXlsError {
 public:
  using EXlsError::EXlsError;
};
}  // namespace

void TMSOReadGroup::OnBLIP(const TMSOHeader& h, const uint8_t* body, size_t length) {
  int index = BSECount;
  auto log = [&](const std::string& why) {
    if (OnLog) OnLog("Picture " + std::to_string(index) + " of the workbook skipped: " + why);
  };
  try {
    uint16_t inst = h.Instance;
    // An odd instance means two identifiers. 0x46B gives uids 2 and kind 0x46A, a JPEG whose data
    // starts after 33 bytes; only the first identifier is kept.
    unsigned uids = (inst & 1) ? 2 : 1;
    uint16_t kind = uint16_t(inst & ~0x1u);
    TPictureType type;
    std::string ext;
    bool metafile = false;
    switch (kind) {
      case 0x216: type = ptWMF; ext = "wmf"; metafile = true; break;
      case 0x3D4: type = ptEMF; ext = "emf"; metafile = true; break;
      case 0x46A: case 0x6E2: type = ptJPEG; ext = "jpg"; break;
      case 0x6E0: type = ptPNG; ext = "png"; break;
      case 0x7A8: type = ptDIB; ext = "bmp"; break;
      default: log("its kind (" + std::to_string(inst) + ") is not kept"); return;
    }
    TXLSPicture pic;
    pic.StoreIndex = index;
    pic.PictureType = type;
    pic.FileKind = uint8_t(type - 1);
    // After the identifiers come 34 bytes for a metafile or a single tag byte for a bitmap: with
    // one identifier that is 50 or 17 bytes.
    size_t header = 16 * uids + (metafile ? 34 : 1);
    if (length < header) {
      log("its record is shorter than its header");
      return;
    }
    std::memcpy(pic.Identifier.data(), body, 16);
    const uint8_t* p = body + header;
    size_t n = length - header;
    std::vector<uint8_t> inflated;
    if (metafile) {
      // Metafile header: uncompressed size, bounds, size in EMU, stored size, compression.
      const uint8_t* mh = body + 16 * uids;
      uint32_t fullSize = Get32(mh);
      uint32_t saved = Get32(mh + 28);
      uint8_t compression = mh[32];
      if (saved > n) {
        log("its stored size runs past its record");
        return;
      }
      n = saved;
      if (compression == 0) {
        // The size is merely what the record claims, so it is limited before memory is reserved
        // for it. This limit skips one picture; the running total in Inflated ends the whole read.
        if (fullSize > 256u * 1024 * 1024) {
          log("its size is out of range");
          return;
        }
        Inflated += fullSize;
        if (Inflated > kMaxInflated)
          throw EPicturesTooLarge("The compressed pictures of the workbook inflate to more than " +
                                  std::to_string(kMaxInflated >> 20) + " MB: the workbook is not read");
        inflated.resize(fullSize);
        uLongf out = fullSize;
        // The output must have exactly the stated size; data that inflates to less counts as
        // damaged too.
        if (uncompress(inflated.data(), &out, p, uLong(n)) != Z_OK || out != fullSize) {
          log("its compressed data is damaged");
          return;
        }
        p = inflated.data();
        n = inflated.size();
      } else if (compression != 0xFE) {
        log("its compression is unknown");
        return;
      }
    }
    if (InMemory || !TempStore) {
      pic.SetData(p, n);
    } else {
      // A DIB lacks the file header that a .bmp file begins with, so one is put before it in the
      // temporary file. The size given to SetFile counts the picture data without that prefix.
      std::string prefix = type == ptDIB ? BmpFileHeader(p, n) : std::string();
      std::string name = TempStore->WriteTempFile(ext, prefix, p, n);
      pic.SetFile(name, int32_t(n));
      pic.TempFile = true;
    }
    if (OnPicture) OnPicture(pic);
  } catch (const EPicturesTooLarge&) {
    throw;
  } catch (const std::exception& e) {
    log(e.what());
  }
}

// Clears what the previous drawing left, so that a shape without a picture property does not take
// over its picture number or name.
void TMSOReadDrawing::BeginWalk() {
  pending_.reset();
  Pib = -1;
  PictureName.clear();
  ShapeType = 0;
}

void TMSOReadDrawing::OnOPT(const TMSOHeader& h, const uint8_t* body, size_t length) {
  size_t n = h.Instance;
  if (n * 6 > length) return;  // a table longer than its record is not read
  // Variable-length data starts right after the table, at byte 18 for three entries, and follows
  // the order of the entries.
  size_t complex = n * 6;
  for (size_t i = 0; i < n; ++i) {
    uint16_t id = Get16(body + 6 * i);
    uint32_t value = Get32(body + 6 * i + 2);
    // The two top bits are flags, the lower 14 the property number: 0x4104 is property 0x104 with
    // the picture-reference bit set.
    uint16_t pid = id & 0x3FFF;
    if (pid == 0x104 && (id & 0x4000)) Pib = value >= 0x80000000u ? -1 : int(value);
    if (id & 0x8000) {
      size_t have = complex <= length ? length - complex : 0;
      size_t len = std::min<size_t>(value, have);
      if (pid == 0x105) {
        std::u16string w;
        for (size_t k = 0; k + 1 < len; k += 2) {
          char16_t c = char16_t(Get16(body + complex + k));
          if (c == 0) break;
          w += c;
        }
        PictureName = Utf16ToUtf8(w);
      }
      // If the data is cut short, the part of the name that was there is kept, but the walk ends
      // because the place of later values is unknown.
      if (value > have) return;
      // Advances for properties that are not kept as well, or the next value would be read from
      // the wrong place.
      complex += value;
    }
  }
}

void TMSOReadDrawing::OnClientAnchor(const uint8_t* b, size_t length) {
  // Relies on the shape and property records coming before the anchor, as Pib, PictureName and
  // ShapeType must be set by now. The object passed to OnAnchored belongs to pending_ and is gone
  // at the next anchor or walk, so the receiver has to copy it.
  pending_.reset();
  if (length < 18 || !Scratch) return;
  TAnchorObject& a = *Scratch;
  a.Col1 = Get16(b + 2);
  a.Col1Offset = Get16(b + 4);
  a.Row1 = Get16(b + 6);
  a.Row1Offset = Get16(b + 8);
  a.Col2 = Get16(b + 10);
  a.Col2Offset = Get16(b + 12);
  a.Row2 = Get16(b + 14);
  a.Row2Offset = Get16(b + 16);
  if (Pib >= 0) {
    auto p = std::make_unique<TSheetPicture>();
    p->CopyAnchor(a);
    p->Name = PictureName;
    p->Anchored = true;
    pending_ = std::move(p);
    if (OnAnchored) OnAnchored(*pending_, Pib);
  } else if (ShapeType == 201) {
    pending_ = std::make_unique<TAnchorObject>();
    pending_->CopyAnchor(a);
    pending_->Anchored = true;
    if (OnAnchored) OnAnchored(*pending_, -1);
  }
}

// ---- the workbook reader's side ----------------------------------------------------------------

TDrawingImport::TDrawingImport(TXLSBook& book, bool biff8) : book_(book), biff8_(biff8) {
  drawing_.OnAnchored = [this](TAnchorObject& obj, int pib) {
    if (!drawingSheet_) return;
    // The chart's records arrive later through Chart(), so its anchor is held until then.
    if (pib < 0) {  // a chart: its substream follows
      chartAnchor_.CopyAnchor(obj);
      haveChartAnchor_ = true;
      return;
    }
    auto& src = static_cast<TSheetPicture&>(obj);
    TSheetPicture& p = drawingSheet_->SheetPictures.Add();
    // CopyFrom may replace the name that the new entry came with; it is put back when the file
    // gives none.
    std::string name = p.Name;
    p.CopyFrom(src);
    if (p.Name.empty()) p.Name = name;
    TXLSPicture* stored = book_.Pictures.FindByIndex(pib);
    if (stored) {
      int at = book_.Pictures.IndexOf(stored);
      p.Link(book_.Pictures.Shared(at));
      p.Spare = at;
    } else {
      // The picture stays on the sheet with its anchor but without linked data.
      book_.ReadLog.push_back("A picture on sheet \"" + drawingSheet_->Name() + "\" shows picture " +
                              std::to_string(pib) + ", which the workbook does not hold");
    }
  };
}

TDrawingImport::~TDrawingImport() = default;

void TDrawingImport::FlushGroup() {
  // The store may be split over several records and is parsed once, when complete. Calling this
  // with nothing gathered does nothing, so callers need not check.
  if (!gathering_) return;
  gathering_ = false;
  TMSOReadGroup g;
  g.InMemory = (book_.PictureOptions & Bit(poInMemory)) != 0;
  g.TempStore = &book_.Pictures;
  g.OnLog = [this](const std::string& s) { book_.ReadLog.push_back(s); };
  g.OnPicture = [this](TXLSPicture& pic) {
    TXLSPicture& p = book_.Pictures.Add();
    p.CopyFrom(pic);
  };
  if (!g.ReadRecords(reinterpret_cast<const uint8_t*>(group_.data()), group_.size(), &scratch_))
    book_.ReadLog.push_back("The workbook's picture store is damaged; the pictures before the damage were read");
  group_.clear();
}

void TDrawingImport::Chart(const uint8_t* records, size_t length, TSheet* sheet) {
  if (!sheet || !biff8_) return;  // older charts are not kept (they could not be written back)
  TInFileChart c;
  if (haveChartAnchor_) c.Anchor = chartAnchor_;
  c.Anchor.Anchored = true;
  // An anchor serves one chart; a following chart without its own must not inherit it.
  haveChartAnchor_ = false;
  c.Records.assign(reinterpret_cast<const char*>(records), length);
  sheet->InFileCharts.push_back(std::move(c));
}

void TDrawingImport::EndSubstream() {
  // The store may have been the last thing in the substream, with no later record to trigger its
  // parsing. The object ids are then dropped, so the next sheet's NOTE records cannot match notes
  // of this one.
  FlushGroup();
  state_ = 0;
  noteSheet_ = nullptr;
  noteById_.clear();
}

void TDrawingImport::Follow(uint16_t id, const uint8_t* d, size_t n, TSheet* sheet) {
  if (!biff8_) {
    if (id == 0x001C) OldNote(d, n, sheet);
    return;
  }
  if (id == 0x003C) {  // CONTINUE
    // A CONTINUE record does not say what it continues: while the store is being gathered it
    // belongs there, otherwise it may be note text.
    if (gathering_)
      group_.append(reinterpret_cast<const char*>(d), n);
    else
      Continue(d, n);
    return;
  }
  if (id == 0x00EB) {  // MSODRAWINGGROUP
    gathering_ = true;
    group_.append(reinterpret_cast<const char*>(d), n);
    return;
  }
  // Any other record ends the store. It has to be parsed before a drawing below looks up its
  // pictures.
  FlushGroup();
  switch (id) {
    case 0x00EC:  // MSODRAWING
      if (!sheet) return;
      // A drawing record breaks off text being read, but state 1 survives: the text box atom of a
      // note arrives in a drawing record between the object and its text.
      if (state_ == 2 || state_ == 3) state_ = 0;
      // Without this, a note whose drawing has no anchor would get the one from the shape before.
      scratch_.ClearAnchor();
      drawingSheet_ = sheet;
      drawing_.ReadRecords(d, n, &scratch_);
      break;
    case 0x005D: Obj(d, n, sheet); break;
    case 0x01B6: Txo(d, n); break;
    case 0x001C: Note(d, n, sheet); break;
    default:
      if (state_ != 1) state_ = 0;
      break;
  }
}

// Sets state_ to 1 when the object is a note. The states are 0 nothing awaited, 1 note object seen
// and text record awaited, 2 characters awaited, 3 formatting runs awaited.
void TDrawingImport::Obj(const uint8_t* d, size_t n, TSheet* sheet) {
  state_ = 0;
  if (!sheet || n < 8) return;
  uint16_t objectId = Get16(d + 6);
  // A note shows either by object type 25 in the first subrecord or by a later subrecord 0x0D. The
  // loop advances by at least 4 bytes and so ends on any data.
  bool note = Get16(d) == 0x15 && Get16(d + 4) == 25;
  for (size_t p = 0; !note && p + 4 <= n;) {
    uint16_t sid = Get16(d + p), len = Get16(d + p + 2);
    if (sid == 0x0D) note = true;
    if (sid == 0x00) break;
    p += 4 + len;
  }
  if (!note) return;
  TNote& t = sheet->Notes.Add();
  // The anchor is from the drawing record read just before. CellNote stays false until a NOTE
  // record with the same object id supplies the cell.
  t.CopyAnchor(scratch_);
  t.Anchored = true;
  t.ObjectId = objectId;
  t.CellNote = false;
  t.SetText({});
  noteSheet_ = sheet;
  noteIndex_ = sheet->Notes.Count() - 1;
  // With a repeated id, emplace keeps the first note.
  noteById_.emplace(objectId, noteIndex_);
  state_ = 1;
}

void TDrawingImport::Txo(const uint8_t* d, size_t n) {
  if (state_ != 1 || n < 14) {
    state_ = 0;
    return;
  }
  textWanted_ = Get16(d + 10);
  size_t runs = Get16(d + 12);
  text_.clear();
  // Empty text has no character records, so a note with no characters but with runs goes straight
  // to state 3.
  state_ = textWanted_ > 0 ? 2 : (runs > 0 ? 3 : 0);
}

void TDrawingImport::Continue(const uint8_t* d, size_t n) {
  if (state_ == 3) {  // the formatting runs: not kept
    state_ = 0;
    return;
  }
  if (state_ != 2 || n == 0) return;
  // Each piece has its own width flag. With 5 characters wanted, flag 0 and 3 bytes give three,
  // then flag 1 and 4 bytes give the other two.
  bool wide = d[0] & 1;
  size_t want = textWanted_ - text_.size();
  size_t have = wide ? (n - 1) / 2 : n - 1;
  size_t take = std::min(want, have);
  for (size_t i = 0; i < take; ++i) text_ += wide ? char16_t(Get16(d + 1 + 2 * i)) : char16_t(d[1 + i]);
  if (text_.size() >= textWanted_) {
    if (noteSheet_ && noteIndex_ >= 0 && noteIndex_ < noteSheet_->Notes.Count())
      noteSheet_->Notes[noteIndex_].SetText(NoteLines(Utf16ToUtf8(text_)));
    // The runs come in the next CONTINUE, which must not be taken for text.
    state_ = 3;
  } else if (take == 0) {
    state_ = 0;
  }
}

void TDrawingImport::OldNote(const uint8_t* d, size_t n, TSheet* sheet) {
  // row, column, characters in all (or 0xFFFF, 0, characters here for a continuation), text
  if (!sheet || n < 6) return;
  uint16_t row = Get16(d), col = Get16(d + 2), count = Get16(d + 4);
  size_t here = std::min<size_t>(n - 6, row == 0xFFFF ? count : count);
  std::string piece = Decode8 ? Decode8(d + 6, here) : std::string(reinterpret_cast<const char*>(d + 6), here);
  if (row != 0xFFFF) {
    oldNoteText_ = piece;
    // The characters still to come; later pieces are accepted only while this is above zero.
    oldNoteLeft_ = count > here ? count - here : 0;
    TNote& t = sheet->Notes.Add();
    t.SetCellRow(row);
    t.SetCellCol(col);
  } else {
    if (sheet->Notes.Count() == 0 || oldNoteLeft_ == 0) return;
    oldNoteText_ += piece;
    oldNoteLeft_ = oldNoteLeft_ > here ? oldNoteLeft_ - here : 0;
  }
  // All the text so far is split again after each piece, so a CR LF pair divided between two
  // pieces still counts as one break.
  sheet->Notes[sheet->Notes.Count() - 1].SetText(NoteLines(oldNoteText_));
}

void TDrawingImport::Note(const uint8_t* d, size_t n, TSheet* sheet) {
  // Gives a note its cell by looking up the object id, so the object must have been read first. An
  // unknown id is ignored.
  state_ = 0;
  if (!sheet || n < 8) return;
  uint16_t row = Get16(d), col = Get16(d + 2), flags = Get16(d + 4), id = Get16(d + 6);
  auto found = noteById_.find(id);
  if (found == noteById_.end() || found->second >= sheet->Notes.Count()) return;
  TNote& t = sheet->Notes[found->second];
  t.SetCellRow(row);
  t.SetCellCol(col);
  t.AlwaysVisible = (flags & 0x0002) != 0;
  t.CellNote = true;
}

// ---- writing ----------------------------------------------------------------------------------

std::string BuildDrawingGroup(const TXLSPictures& store, bool inMemory, const std::vector<TDrawingIds>& drawings) {
  std::string dgg;
  uint32_t clusters = 0, shapes = 0, maxId = 1024;
  std::string fidcl;
  for (const TDrawingIds& d : drawings) {
    // The extra one is the group shape. With ShapeCount 1500 and two clusters, the entries state
    // 1024 and 477.
    int left = d.ShapeCount + 1;
    for (int c = 0; c < d.Clusters(); ++c) {
      int used = std::min(left, 1024);
      Append32(fidcl, uint32_t(d.DrawingId));
      Append32(fidcl, uint32_t(used));
      left -= used;
      ++clusters;
    }
    shapes += uint32_t(d.ShapeCount + 1);
    maxId = std::max(maxId, d.GroupId() + uint32_t(d.ShapeCount) + 1);
  }
  Append32(dgg, maxId);
  Append32(dgg, clusters + 1);
  Append32(dgg, shapes);
  Append32(dgg, uint32_t(drawings.size()));
  std::string group = Record(0, 0, 0xF006, dgg + fidcl);

  if (store.Count() > 0) {
    std::string entries;
    int count = 0;
    int r = 1;
    auto emptyEntry = [&] {
      std::string b(36, '\0');
      b[18] = char(0xFF);
      entries += Record(2, 5, 0xF007, b);
      ++count;
    };
    for (int i = 0; i < store.Count(); ++i) {
      const TXLSPicture& p = store[i];
      // Sheets refer to pictures by position, so gaps are filled: pictures at 1 and 4 get empty
      // entries at 2 and 3. The store has to be in ascending StoreIndex order, since a position
      // below r is skipped.
      while (r < p.StoreIndex) {
        emptyEntry();
        ++r;
      }
      if (p.StoreIndex < r) continue;  // a second picture claiming a taken position
      std::vector<uint8_t> bytes = inMemory && !p.DataBlock().empty() ? p.DataBlock() : p.StoredBytes();
      int inst = BlipInstance(p.PictureType);
      std::string blipBody(reinterpret_cast<const char*>(p.Identifier.data()), 16);
      bool metafile = p.PictureType == ptWMF || p.PictureType == ptEMF || p.PictureType == ptPICT;
      if (!metafile) {
        if (std::all_of(p.Identifier.begin(), p.Identifier.end(), [](uint8_t b) { return b == 0; })) {
          // the identifier is a digest of the data: any stable value distinct per picture does
          uint32_t h1 = uint32_t(crc32(0, bytes.data(), uInt(bytes.size())));
          uint32_t h2 = uint32_t(adler32(1, bytes.data(), uInt(bytes.size())));
          blipBody.clear();
          Append32(blipBody, h1);
          Append32(blipBody, h2);
          Append32(blipBody, uint32_t(bytes.size()));
          // The store index keeps the identifiers of two identical pictures apart. The four values
          // fill the 16 bytes.
          Append32(blipBody, uint32_t(p.StoreIndex));
        }
        blipBody += char(0xFF);
        blipBody.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        // Metafile header: uncompressed size, bounds, size, stored size, deflate, no filter.
        uLongf cap = compressBound(uLong(bytes.size()));
        std::string packed(cap, '\0');
        if (compress2(reinterpret_cast<Bytef*>(packed.data()), &cap, bytes.data(), uLong(bytes.size()), 9) != Z_OK)
          throw EXlsError("Write of unhandled picture in MSO");
        packed.resize(cap);
        // The size stays zero for a metafile other than EMF or one too short to hold the frame.
        int32_t w = 0, h = 0, l = 0, t = 0;
        if (p.PictureType == ptEMF && bytes.size() >= 40) {  // frame of the EMF header, 0.01 mm
          l = int32_t(Get32(bytes.data() + 24));
          t = int32_t(Get32(bytes.data() + 28));
          w = int32_t(Get32(bytes.data() + 32)) - l;
          h = int32_t(Get32(bytes.data() + 36)) - t;
        }
        Append32(blipBody, uint32_t(bytes.size()));
        Append32(blipBody, 0);
        Append32(blipBody, 0);
        Append32(blipBody, uint32_t(std::max(0, w) * 567 / 1000));  // bounds in twips-ish units
        Append32(blipBody, uint32_t(std::max(0, h) * 567 / 1000));
        // A frame 1000 units wide, 10 mm, gives 360000 here and 567 in the bounds. All these
        // fields with the two closing bytes make up the 34 bytes that OnBLIP expects.
        Append32(blipBody, uint32_t(std::max(0, w) * 360));  // EMU
        Append32(blipBody, uint32_t(std::max(0, h) * 360));
        Append32(blipBody, uint32_t(packed.size()));
        blipBody += char(0);
        blipBody += char(0xFE);
        blipBody += packed;
      }
      std::string blip = Record(0, inst, uint16_t(0xF018 + p.PictureType), blipBody);
      std::string bse;
      int winType = p.PictureType;
      bse += char(winType);
      bse += char(p.PictureType == ptEMF || p.PictureType == ptWMF ? ptPICT : winType);
      bse.append(blipBody.data(), 16);
      AppendChecked16(bse, 0x00FF);
      // Counts the picture record with its header. The fields of bse add up to the 36 bytes that
      // ReadRecords requires before a name.
      Append32(bse, uint32_t(blip.size()));
      Append32(bse, uint32_t(std::max(p.RefCount, 0)));
      Append32(bse, 0);  // offset in the delay stream: the picture is embedded
      bse += char(0);  // usage
      bse += char(0);  // name length
      bse += char(0);
      bse += char(0);
      entries += Record(2, p.PictureType, 0xF007, bse + blip);
      ++count;
      ++r;
    }
    // The instance is the number of entries, the empty ones included.
    group += Record(15, count, 0xF001, entries);
  }
  Opt opt;
  opt.Add({{0x00BF, 0x00080008}, {0x0181, 0x08000009}, {0x01C0, 0x08000040}});
  group += opt.Build();
  std::string colours;
  for (uint32_t c : {0x0800000Du, 0x0800000Cu, 0x08000017u, 0x100000F7u}) Append32(colours, c);
  group += Record(0, 4, 0xF11E, colours);
  return Record(15, 0, 0xF000, group);
}

// Builds one piece per picture or chart and two per note, so k, which counts shapes and picks
// their ids, differs from the number of pieces: two notes and a picture make three shapes in five
// pieces.
TMSOWriteDrawing::TMSOWriteDrawing(const TSheet& sheet, const std::vector<const TSheetPicture*>& pictures,
                                   const std::vector<const TAnchorObject*>& charts, const TDrawingIds& ids) {
  int k = 0;
  auto wrap = [](const std::string& children, size_t extra = 0) { return Record(15, 0, 0xF004, children, extra); };
  std::string clientData = Record(0, 0, 0xF011, "");
  for (int i = 0; i < sheet.Notes.Count(); ++i, ++k) {
    const TNote& n = sheet.Notes[i];
    Opt o;
    o.Add({{0x0080, uint32_t(i + 1)}, {0x00BF, 0x00080008}, {0x0158, 0}, {0x0181, 0x08000050},
           {0x0183, 0x08000050}, {0x01BF, 0x00110010}, {0x0201, 0}, {0x023F, 0x00030003},
           {0x03BF, n.AlwaysVisible ? 0x000A0000 : 0x000A0002}});
    std::string textbox = Record(0, 0, 0xF00D, "");
    // The container's length includes the text box atom, although that is delivered as the next
    // piece.
    pieces_.push_back(wrap(Shape(202, ids.ShapeId(k), 0x0A00) + o.Build() + ClientAnchor(3, n) + clientData,
                           textbox.size()));
    pieces_.push_back(textbox);
  }
  for (const TSheetPicture* p : pictures) {
    Opt o;
    // The picture must be linked, as its store position is written. BuildDrawingGroup keeps
    // positions unchanged, so the number stays valid.
    o.Add(0x4104, uint32_t(p->Picture()->StoreIndex));
    o.AddText(0x0105, p->Name);
    o.Add({{0x01BF, 0x00010000}, {0x03BF, 0x00080008}});
    pieces_.push_back(wrap(Shape(75, ids.ShapeId(k), 0x0A00) + o.Build() + ClientAnchor(2, *p) + clientData));
    ++k;
  }
  for (const TAnchorObject* c : charts) {
    Opt o;
    o.Add({{0x007F, 0x01040104}, {0x00BF, 0x00080008}, {0x0181, 0x0800004E}, {0x0183, 0x0800004D},
           {0x01BF, 0x00100010}, {0x01C0, 0x0800004D}, {0x01FF, 0x00080008}, {0x023F, 0x00020000},
           {0x03BF, 0x00080000}});
    pieces_.push_back(wrap(Shape(201, ids.ShapeId(k), 0x0A00) + o.Build() + ClientAnchor(0, *c) + clientData));
    ++k;
  }
  // The outer containers enclose every piece, so their stated lengths must cover those that follow
  // in later records.
  size_t rest = 0;
  for (size_t i = 1; i < pieces_.size(); ++i) rest += pieces_[i].size();
  std::string dgBody;
  Append32(dgBody, uint32_t(k + 1));
  Append32(dgBody, k > 0 ? ids.ShapeId(k - 1) : ids.GroupId());
  std::string dg = Record(0, ids.DrawingId, 0xF008, dgBody);
  std::string groupShape = wrap(Record(1, 0, 0xF009, std::string(16, '\0')) + Shape(0, ids.GroupId(), 5));
  std::string first = pieces_.empty() ? std::string() : pieces_[0];
  std::string spgr = Record(15, 0, 0xF003, groupShape + first, rest);
  std::string all = Record(15, 0, 0xF002, dg + spgr, rest);
  // The first piece took part so that the lengths include it; it is cut off here and Piece(0) puts
  // it back.
  head_ = all.substr(0, all.size() - first.size());
}

std::string TMSOWriteDrawing::Piece(int k) const {
  if (k < 0 || k >= Count()) throw EListError(k);
  return k == 0 ? head_ + pieces_[0] : pieces_[size_t(k)];
}

// Finds the bottom right corner from Col1 and Row1, which must be set, by taking off column widths
// and row heights until the rest of the picture fits in one cell.
void ComputePictureAnchor(const TSheet& sheet, TSheetPicture& p) {
  // Measured in the default font of a new workbook: "8" is 7 pixels wide, a row 17 pixels high.
  const double w8 = 7;
  // Twips to pixels at 15 to one: 255 gives 17.
  double rowPx = sheet.DefaultRowHeight > 0 ? sheet.DefaultRowHeight / 15.0 : 17;
  int w = 0, h = 0;
  TXLSPicture* pic = p.Picture();
  if (!pic || !pic->PixelSize(w, h)) w = 64, h = 64;
  double W = std::round(w * p.Zoom() / 100.0), H = std::round(h * p.Zoom() / 100.0);
  int col = p.Col1;
  for (;; ++col) {
    int width = sheet.ColumnFormats.ColumnWidth(col);
    // A set width is in 1/256 of a character: 2560 gives 70 + 5 = 75 pixels, the same as a default
    // width of 10.
    double e = width < 0 ? sheet.DefaultColWidth * w8 + 5 : std::round(w8 / 256 * width + 5);
    if (e <= 0) e = 1;
    if (W - e < 0 || col >= 255) {
      p.Col2 = col;
      // The offset is in 1/1024 of the column. A 100-pixel picture over 75-pixel columns leaves 25
      // in the second, giving 341. The cap matters when the last column is reached with width left
      // over.
      p.Col2Offset = int32_t(std::min(1023.0, std::round(std::max(0.0, W) / e * 1024)));
      break;
    }
    W -= e;
  }
  int row = p.Row1;
  for (;; ++row) {
    if (H - rowPx < 0 || row >= 65535) {
      p.Row2 = row;
      // Here the unit is 1/256 of the row: 40 pixels over 17-pixel rows leave 6 in the third row,
      // giving 90.
      p.Row2Offset = int32_t(std::min(255.0, std::round(std::max(0.0, H) / rowPx * 256)));
      break;
    }
    H -= rowPx;
  }
}

}  // namespace kw::xls
