// The filer: properties, the layout from a schema, open, close, create and reindex, keys,
// navigation with reading ahead, bookmarks and editing.
#include "KwFile.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "IsamInternal.h"
#include "KwFileInternal.h"
#include "KwLogr.h"
#include "KwPrompt.h"
#include "KwUtil.h"

using kwfile_detail::SameText;
using kwfile_detail::Trim;

namespace {
// True for folders as well as files, so it serves both the schema and the data folder.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
// The user sees the message here, once. The exception carries no text, and the handlers further up
// pass it on without a second report.
[[noreturn]] void SilentAbort(const std::string& message) {
  kw::ShowMessage(message);
  throw kw::EAbort();
}
// Runs body; exceptions other than the silent abort and EKwFileError become EKwFileError.
template <class F>
auto Wrap(const std::string& proc, const std::string& file, F body) -> decltype(body()) {
  try {
    return body();
  } catch (const kw::EAbort&) {
    throw;
  } catch (const EKwFileError&) {
    // An inner EKwFileError already names the procedure and file where things went wrong; wrapping
    // it again would hide them behind the outer name.
    throw;
  } catch (const std::exception& e) {
    throw EKwFileError(proc, file, e.what());
  }
}
// The key shown in the duplicate-key message.
std::string ShowKey(const IsamKeyStr& k) {
  std::string t;
  for (unsigned char c : k) {
    // The test of c itself is needed because strchr also finds the terminating zero, which would
    // let a zero byte pass as printable. Bytes that are not shown as characters appear in hex.
    if (std::isalnum(c) || (c && std::strchr("#(),<>_", c))) t += char(c);
    else t += kw::BytesToHex(&c, 1);
  }
  return t;
}
// The callbacks ReIndexDatabase hands to the engine capture nothing, so they find their filer
// through this pointer. It is null outside a reindex, and there is room for one reindex at a time.
TKwFiler* gReindexing = nullptr;

// Reading ahead for Next: batches start small and double while they are used up, up to
// kAheadMost keys; the read lock of one batch is held about kAheadHoldMicros at most, so that a
// writer at another station waits no longer than that; records read ahead are handed out for
// kAheadFreshMs at most, so what a walk shows is never older than that.
constexpr int kAheadFirst = 16;
constexpr int kAheadMost = 256;
constexpr int kAheadHoldMicros = 2000;
constexpr auto kAheadFreshMs = std::chrono::milliseconds(50);
}  // namespace

// ----- Filer: properties ----------------------------------------------------------------------
TKwFiler::TKwFiler(std::string name) : Name(std::move(name)) {}

// Closes without posting a pending edit and without the close events, unlike SetActive(false).
// Exceptions are swallowed, since one that leaves a destructor ends the program.
TKwFiler::~TKwFiler() {
  try {
    if (IsCursorOpen()) InternalClose();
  } catch (...) {
  }
}

bool TKwFiler::IsCursorOpen() const { return fb_ && IsamIsFileBlockOpen(fb_); }

void TKwFiler::SetFileName(const std::string& value) {
  if (IsCursorOpen())
    throw EKwFileError("KwFile.SetFile-Name", fileName_,
                       "Cannot change FileName From=" + fileName_ + " To=" + value +
                           " while the file is Active");
  std::string v = Trim(value);
  if (v == fileName_) return;
  // A long name is merely logged here. MyInternalOpen and CreateDatabase apply the limit of 64 to
  // the expanded path, which can have another length.
  if (v.size() > 64)
    kw::Log("KwFile.SetFile-Name", "FileName=" + v + " Len=" + std::to_string(v.size()) +
                                       " should be <= 64");
  fileName_ = v;
}

void TKwFiler::SetRecordName(const std::string& value) {
  // The comparison comes before the open check, so assigning the same name to an open filer does
  // no harm.
  if (value == recordName_) {
    kw::Log("KwFile.SetRecord-Name", "BYPASS Same RecordName=" + value);
    return;
  }
  if (IsCursorOpen())
    throw EKwFileError("KwFile.SetRecord-Name", fileName_,
                       "Cannot set RecordName while the file is Active");
  kw::Log("KwFile.SetRecord-Name", "Fr=[" + recordName_ + "]->" + value);
  recordName_ = value;
  if (value.empty()) {
    kw::Log("KwFile.SetRecord-Name", "RecordName is blank - fBtFields.Clear");
    RecordKey.clear();
    RecordSize = 0;
    // The layout and what was built from it go together: the data-set fields point into btFields_,
    // and names_ points to those fields.
    btFields_->Clear();
    fields_.clear();
    names_.Clear();
  }
}

// A null value empties the current list but keeps the pointer, so btFields_ can still be used
// without a test. Another list replaces the pointer and gets this filer as its owner reference;
// the previous list is not freed here.
void TKwFiler::SetBtFields(TBtFields* value) {
  if (value == btFields_) {
    kw::Log("KwFiler.SetBt-Fields", "BYPASS Same aValue");
  } else if (!value) {
    btFields_->Clear();
    kw::Log("KwFiler.SetBt-Fields", "aValue=nil. fBtFields.Clear");
  } else {
    btFields_ = value;
    btFields_->Filer = this;
    kw::Log("KwFiler.SetBt-Fields", "fBtFields.Count=" + std::to_string(value->Count()));
  }
}

void TKwFiler::SetReadOnly(bool v) {
  if (v == readOnly_) return;
  // ReadOnly decides how OpenFile opens the file, so it is fixed while the file is open, except at
  // design time.
  if (IsCursorOpen() && !kw::IsDesigning())
    throw EKwFileError("KwFile.SetRead-Only", fileName_,
                       "ReadOnly cannot be set while the database is Active");
  readOnly_ = v;
}
void TKwFiler::SetAllReadOnly(bool v) {
  if (v == allReadOnly_) return;
  if (IsCursorOpen() && !kw::IsDesigning())
    throw EKwFileError("KwFile.SetAll-ReadOnly", fileName_,
                       "AllReadOnly cannot be set while the database is Active");
  allReadOnly_ = v;
}
void TKwFiler::SetSaveMode(bool v) {
  if (v == saveMode_) return;
  if (IsCursorOpen())
    throw EKwFileError("KwFile.SetSave-Mode", fileName_,
                       "SaveMode cannot be set while the database is Active");
  saveMode_ = v;
}
void TKwFiler::SetNet(bool v) {
  if (v == net_) return;
  if (IsCursorOpen())
    throw EKwFileError("KwFile.Set-Net", fileName_, "Net cannot be set while the database is Active");
  net_ = v;
}
int32_t TKwFiler::IsamPages() const { return KwIsamPages; }
// The page count is a global that the filers share, not a property of this one. It cannot change
// while the engine is initialized and this filer is open, except at design time.
void TKwFiler::SetIsamPages(int32_t v) {
  if (v != KwIsamPages && IsamIsInitialized() && IsCursorOpen() && !kw::IsDesigning())
    throw EKwFileError("KwFile.SetIsam-Pages", fileName_,
                       "Number of ISAM pages cannot be set after the ISAM engine has been "
                       "initialized.");
  KwIsamPages = v;
}

// Index numbers start at 1, and the upper limit comes from indexes_, which InitBtFields fills.
void TKwFiler::SetIndex(int32_t v) {
  if (v < 1) throw EKwFileError("KwFile.Set-Index", fileName_, "Index must be at least 1");
  if (v > indexes_.Count())
    throw EKwFileError("KwFile.Set-Index", fileName_,
                       "Index can be no larger than " + std::to_string(indexes_.Count()));
  if (v == index_) return;
  kw::Log("KwFile.Set-Index", std::to_string(index_) + "->" + std::to_string(v));
  // The range limits are keys of the old index, so the range must end while index_ still names it:
  // CancelRange goes to the first record of that index. The new index then gets a First of its
  // own.
  CancelRange();
  index_ = v;
  if (IsCursorOpen()) First();
}

bool TKwFiler::HoldsSecrets() {
  for (int i = 0; i < btFields_->Count(); ++i)
    if ((*btFields_)[i].FldSecret) return true;
  return false;
}

// Turns the engine's last status into an exception. It must follow the engine call directly, since
// the next call overwrites IsamOK.
void TKwFiler::CheckIsamOK(const std::string& proc, const std::string& msg) {
  if (!IsamOK) throw EKwFileError(proc, fileName_, msg);
}

void TKwFiler::CheckInitialized() {
  if (!net_) throw std::logic_error("Assertion failed (KwFile): Net=False");
  if (!InitIsam()) throw std::logic_error("Assertion failed (KwFile): InitIsam failed");
  CheckIsamOK("KwFile.Check-Initialized");
}

// ----- Filer: layout --------------------------------------------------------------------------
void TKwFiler::InitBtFields() {
  // The layout comes from the schema file if it can be found, else from fields already present in
  // btFields_. Either way RecordSize and indexes_ are set afterwards, which open, create and
  // reindex rely on.
  if (recordName_.empty())
    SilentAbort("KwFile.Init-BtFields: RecordName is blank.\rFileName=" + fileName_);
  Wrap("KwFile.Init-BtFields", fileName_, [&] {
    std::string schema = kw::ExpandRelativePath(Schema);
    if (!Schema.empty() && Exists(schema)) {
      InitBtFieldsFromSchema();
    } else {
      if (btFields_->Count() < 1) {
        if (Schema.empty())
          SilentAbort("KwFile.Init-BtFields: Schema is blank.\rFileName=" + fileName_);
        SilentAbort("KwFile.Init-BtFields: Cannot find Schema=" + schema);
      }
      // The record starts with a 4-byte mark before its first field, which matches the first
      // offset used for a schema.
      int32_t size = 4;
      for (int i = 0; i < btFields_->Count(); ++i) size += (*btFields_)[i].Bytes();
      RecordSize = size;
    }
    keyWork_.clear();
    // Record buffers carry 8 more bytes for the bookmark, and the sum has to fit in 16 bits.
    if (RecordSize + 8 > 65535) throw std::range_error("Range check error");
    indexes_.SetText(RecordKey, btFields_);
    // An index that names an unknown field is just logged, so the file can still be opened;
    // DoGenerateKey throws once a key for that index is needed.
    for (auto& ix : indexes_.items)
      for (auto& [name, f] : ix.Fields)
        if (!f)
          kw::LogError("KwFile.Init-BtFields: F=" + Name,
                       "BtFields does not contain the index Field=" + name);
  });
}

void TKwFiler::InitBtFieldsFromSchema() {
  // Finds the line that declares recordName_, collects the deeper indented lines below it, and
  // turns each one into a field. The old fields are cleared first, so a failure leaves no mix of
  // two layouts.
  if (Schema.empty()) throw std::logic_error("Assertion failed (KwFile): Schema is blank");
  btFields_->Clear();
  std::string path = kw::ExpandRelativePath(Schema);
  std::vector<std::string> lines;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      SilentAbort("KwFile.LoadSchemaFromFile:" + Name + " The Schema file \"" + path +
                  "\" does not exist.");
    std::string l;
    while (std::getline(in, l)) {
      // getline removes the line feed alone; a carriage return left over from CR LF line ends
      // would become part of the last token.
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }
  if (recordName_.empty())
    SilentAbort("KwFile.ExtractRecord-FromSchema: RecordName is blank");
  std::vector<std::string> rec;
  std::vector<size_t> recLineNrs;
  std::string recordKey;
  for (size_t i = 0; i < lines.size() && rec.empty(); ++i) {
    size_t at = lines[i].find(recordName_ + " ");
    if (at == std::string::npos) continue;
    // The name must be the first text on its line. Looking for Member in "NewMember record" finds
    // it at column 4 while the text starts at column 1, so that line is passed over.
    int p = int(at) + 1;
    TSchemaToken tok;
    if (p != kw::FirstNonBlank(lines[i]) || !TokParse(lines[i], tok, "record")) continue;
    // SchemaComment is taken before the field lines go through TokParse. It becomes RecordKey, the
    // text from which InitBtFields builds the indexes.
    recordKey = SchemaComment;
    rec.push_back(lines[i]);
    recLineNrs.push_back(i + 1);
    // The record ends at the first line that does not start further right than the record's name.
    for (size_t j = i + 1; j < lines.size() && kw::FirstNonBlank(lines[j]) > p; ++j) {
      rec.push_back(lines[j]);
      recLineNrs.push_back(j + 1);
    }
  }
  if (rec.empty()) {
    RecordSize = 0;
    RecordKey.clear();
    index_ = 1;
    throw EKwFileError("", "", "KwFile.Init-BtFields: F=" + Name + " Cannot find RecordName=" +
                                   recordName_ + " in Schema=" + Schema);
  }
  int32_t offset = 4;
  for (size_t i = 1; i < rec.size(); ++i) {
    TSchemaToken tok;
    if (!TokParse(rec[i], tok, "")) {
      kw::LogError("KwFile.Init-BtFields", "Unknown TokType. SchemaLine=" + rec[i]);
      // A line that cannot be parsed is logged and takes no space, so the next field gets the
      // offset it would have had.
      continue;
    }
    // A size that is negative, or too large for any record, would put the field outside the
    // record: the schema is refused here, naming the line.
    if ((tok.FldType == btString || tok.FldType == btBlob) && (tok.Size < 0 || tok.Size > 65535))
      throw EKwFileError("", "", "KwFile.Init-BtFields: F=" + Name + " Invalid field size " +
                                     std::to_string(tok.Size) + " in line " +
                                     std::to_string(recLineNrs[i]) + " of Schema=" + Schema +
                                     ": " + rec[i]);
    AddBtFieldFromToken(tok, offset);
  }
  // Both are set after the last field was accepted. The running offset is then the record length:
  // a 2-byte and a 4-byte field get offsets 4 and 6, and RecordSize is 10.
  RecordKey = recordKey;
  RecordSize = offset;
}

void TKwFiler::AddBtFieldFromToken(const TSchemaToken& tok, int32_t& offset) {
  if (btFields_->Find_ByName(tok.Name))
    throw EKwFileError("", "", "KwFile.AddBt-Field: Duplicate FieldName=" + tok.Name +
                                   " in Record=" + recordName_ + " in Schema=" + Schema);
  // A nested record line adds neither a field nor any bytes.
  if (SameText(tok.TypeName, "record")) return;
  TBtField& f = btFields_->Add();
  f.Name = tok.Name;
  f.FldType = tok.FldType;
  f.FldLabel = tok.Label;
  f.FldMask = tok.Mask;
  f.FldHidden = tok.Hidden;
  f.FldReadOnly = tok.ReadOnly;
  if (tok.FldType == btString || tok.FldType == btBlob) {
    f.FldSize = tok.Size;
  } else if (tok.FldType == btArray) {
    f.FldSize = 0;
  } else {
    // For these types the length is fixed by the type, and the size in the schema is kept as the
    // precision.
    f.FldSize = BtFieldTypeInfo(tok.FldType).Bytes;
    f.FldPrec = tok.Size;
  }
  f.FldOffSet = offset;
  offset += f.Bytes();
}

void TKwFiler::GetIID(IsamKeyDescr& keys, int& numKeys) {
  Wrap("KwFile.Get-IID", fileName_, [&] {
    // Tells a later InternalOpen to show hidden fields as well; InternalClose resets it.
    freshLayout_ = true;
    InitBtFields();
    keys = IsamKeyDescr{};
    numKeys = indexes_.Count();
    // Without indexes the count stays 0, but the first descriptor still gets a length of 1.
    if (numKeys == 0) {
      keys[0].keyLen = 1;
      return;
    }
    if (numKeys > IsamMaxKeys) throw std::range_error("Range check error");
    for (int i = 0; i < numKeys; ++i) {
      const TIndexItem& ix = indexes_.items[size_t(i)];
      if (ix.KeyLen < 1 || ix.KeyLen > IsamMaxKeyLen) throw std::range_error("Range check error");
      // Descriptors count from 0 and indexes from 1, so keys[0] describes index 1. The length
      // check above keeps the cast to one byte from losing anything.
      keys[size_t(i)].keyLen = uint8_t(ix.KeyLen);
      keys[size_t(i)].allowDups = !ix.Unique;
    }
  });
}

// ----- Filer: open, close, create, reindex ----------------------------------------------------
void TKwFiler::SetActive(bool value) {
  // The engine status is cleared even when the filer already is in the wanted state.
  IsamOK = true;
  IsamError = 0;
  if (value == IsCursorOpen()) return;
  try {
    if (value) {
      if (BeforeOpen) BeforeOpen(this);
      InternalOpen();
      if (AfterOpen) AfterOpen(this);
    } else {
      // A pending edit is posted before anything is closed. If Post throws, the file stays open
      // and the edit is not lost.
      if (state_ == dsEdit || state_ == dsInsert) Post();
      if (BeforeClose) BeforeClose(this);
      InternalClose();
      if (AfterClose) AfterClose(this);
    }
  } catch (const kw::EAbort&) {
    throw;
  } catch (const EKwFileError&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("KwFile.Set-Active: Error=") + e.what());
  }
}

void TKwFiler::MyInternalOpen() {
  // Tests the path, creates a missing file if allowed, opens it and settles the buffer lengths.
  // InitBtFields must have run, since RecordSize is compared with the file's record length.
  if (Trim(fileName_).empty())
    SilentAbort("KwFile.MyInternal-Open: FileName is blank.\rFiler=" + Name);
  std::string p = kw::ExpandRelativePath(fileName_);
  if (p.size() > 64)
    SilentAbort("KwFile.MyInternal-Open: FileName=" + p + "\r" +
                "is longer than 64 characters. Filer=" + Name);
  // Test the data file the engine will open (the part before ";", extension DAT).
  std::string data, index;
  IsamSplitName(p, data, index);
  std::string datName = IsamForceExt(data, "DAT");
  // Found as the engine finds it: without regard to the case of the name.
  if (!IsamFileExists(datName)) {
    // A reading filer never creates files: a wrong path must not leave empty files behind.
    if (!AutoCreate || readOnly_)
      SilentAbort("KwFile.MyInternal-Open: FileName=" + p + "\r" + "does not exist. Filer=" + Name);
    // The part before the last slash, or empty when there is none. mkdir makes a single level, so
    // a missing parent folder ends in the message.
    std::string folder = datName.substr(0, datName.find_last_of('/') == std::string::npos
                                               ? 0
                                               : datName.find_last_of('/'));
    if (!folder.empty() && !Exists(folder) && ::mkdir(folder.c_str(), 0777) != 0)
      SilentAbort("KwFile.MyInternal-Open: Cannot CreateDir=" + folder + "\r" + "for Filer=" + Name);
    CreateDatabase();
  }
  int32_t r = Wrap("KwFile.MyInternal-Open", p, [&] { return OpenFile(fb_, p, readOnly_); });
  // Result 10010 leads to the offer to reindex, for a filer that may write and has AutoReIndex
  // set. If the user declines, the failed status stands and CheckIsamOK below throws.
  if (r == 10010 && AutoReIndex && !readOnly_ && !kw::IsDesigning()) {
    if (kw::ConfirmIf("KwFile: FileName=" + p + " was not properly closed." + "\r" +
                          "OK to reindex the file?",
                      true)) {
      ReIndexDatabase();
      r = Wrap("KwFile.MyInternal-Open", p, [&] { return OpenFile(fb_, p, readOnly_); });
    }
  }
  fRefNr = -1;
  CheckIsamOK("KwFile.MyInternal-Open");
  std::string base = p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1);
  int32_t fileLen = IsamRecLen(fb_);
  // Buffers are sized by the file's record length: a header that claims more than any record
  // layout can hold is refused before anything is allocated.
  if (fileLen > 65535 - 8) {
    CloseFile(fb_);
    IsamOK = false;
    IsamError = 10010;
    throw EKwFileError("KwFile.MyInternal-Open", p,
                       "The record length=" + std::to_string(fileLen) +
                           " in the file's header is larger than a record can be.");
  }
  // These two files may have another record length than the layout; for other files a difference
  // means the wrong schema, and opening stops before a record is read.
  if (!SameText(base, "Member.DAT") && !SameText(base, "Guest.DAT") && fileLen != RecordSize) {
    CloseFile(fb_);
    SilentAbort("KwFile.MyInternal-Open: \r\rThe defined length=" + std::to_string(RecordSize) +
                " of RecordName=" + recordName_ + "\r" + "does not match the physical length=" +
                std::to_string(fileLen) + "\r" + "of File=" + p + ".");
  }
  // Buffers hold the longer of the file's records and the layout: a file with longer records
  // reads without overrunning, and a posted record keeps its tail.
  bufRecLen_ = std::max(fileLen, RecordSize);
  fileRecLen_ = fileLen;
}

void TKwFiler::InternalOpen() {
  try {
    // The order matters: the engine must run before files are opened, the layout must exist before
    // its length is compared, and bufRecLen_ must be known before the fields are checked against
    // it.
    CheckInitialized();
    InitBtFields();
    MyInternalOpen();
    fields_.clear();
    names_.Clear();
    for (int i = 0; i < btFields_->Count(); ++i) {
      TBtField& f = (*btFields_)[i];
      // Hidden fields are left out of the data set but keep their place in the record; after
      // GetIID ran they are included.
      if (f.FldHidden && !freshLayout_) continue;
      TFieldType t = BtFieldTypeInfo(f.FldType).DataType;
      if (t == ftUnknown) continue;
      // Text counts its length byte, so a field of 20 characters has size 21.
      int size = f.FldType == btString ? f.FldSize + 1
                 : (f.FldType == btBlob || f.FldType == btChar) ? f.FldSize : 0;
      // Fields read and write the buffer by offset without further checks, so one that reaches
      // past the record is refused here.
      if (f.FldOffSet < 0 || f.FldOffSet + f.Bytes() > bufRecLen_)
        throw std::runtime_error("Field " + f.Name + " lies outside the record");
      fields_.push_back(std::make_unique<TKwField>(this, &f, t, size));
      if (t == ftFloat) fields_.back()->DisplayFormat = "#0.00";
    }
    names_.Build(fields_);
    // The extra bytes follow the record: its number at bufRecLen_ and the bookmark flag 4 bytes
    // further on. keyWork_ has the same size because the two buffers are swapped.
    keyWork_.assign(size_t(bufRecLen_) + 8, 0);
    active_.assign(size_t(bufRecLen_) + 8, 0);
    state_ = dsBrowse;
    First();
  } catch (...) {
    // Whatever step failed, the filer ends up closed, with no fields that point to a half-built
    // state.
    if (fb_) CloseFile(fb_);
    fb_ = nullptr;
    state_ = dsInactive;
    fields_.clear();
    names_.Clear();
    // Throwing the current exception again sorts it by type, so that the clean-up above is written
    // once for all of them.
    try {
      throw;
    } catch (const kw::EAbort&) {
      throw;
    } catch (const EKwFileError&) {
      throw;
    } catch (const std::exception& e) {
      throw EKwFileError("KwFile.Internal-Open", fileName_, e.what());
    }
  }
}

void TKwFiler::InternalClose() {
  Wrap("KwFile.Internal-Close", fileName_, [&] {
    // If the close fails, the exception leaves before the state below is reset, and the filer
    // keeps its file block.
    if (IsCursorOpen()) {
      CloseFile(fb_);
      CheckIsamOK("KwFile.Internal-Close");
    }
    fb_ = nullptr;
    aheadHeld_ = false;
    aheadBatch_ = 0;
    keyWork_.clear();
    active_.clear();
    fRefNr = -1;
    freshLayout_ = false;
    fields_.clear();
    names_.Clear();
    rangeActive_ = false;
    state_ = dsInactive;
    // Both flags set together mean an empty data set, which also describes a closed one.
    eof_ = bof_ = true;
  });
}

void TKwFiler::CreateDatabase() {
  kw::Log("KwFile.CreateDatabase: F=" + Name, "FileName=" + fileName_);
  CheckInitialized();
  if (IsCursorOpen())
    throw EKwFileError("KwFile.CreateDatabase", fileName_, "Cannot create a database that is Active");
  IsamKeyDescr keys;
  int numKeys = 0;
  GetIID(keys, numKeys);
  if (RecordSize <= 20)
    throw EKwFileError("KwFile.CreateDatabase", fileName_,
                       "Record length=" + std::to_string(RecordSize) + " must be at least 21.");
  std::string p = kw::ExpandRelativePath(fileName_);
  if (p.size() > 64)
    throw EKwFileError("KwFile.CreateDatabase", fileName_, "FileName longer than 64 characters");
  // Existing files are never replaced: their records would be lost.
  std::string data, index;
  IsamSplitName(p, data, index);
  for (const std::string& existing :
       {IsamForceExt(data, "DAT"), numKeys > 0 ? IsamForceExt(index, "IX") : std::string()}) {
    // Without indexes the second name is empty and is skipped.
    if (!existing.empty() && IsamFileExists(existing))
      throw EKwFileError("KwFile.CreateDatabase", fileName_,
                         "The file " + IsamResolveName(existing) +
                             " exists already; it is not replaced.");
  }
  IsamCreateOptions options;
  options.keepExisting = true;
  // A layout with passwords or card numbers gets files that others cannot read: the owner and
  // the group have the access the folder gives them (the stations of a club share it).
  if (HoldsSecrets()) {
    std::string folder = data.find('/') == std::string::npos
                             ? std::string(".")
                             : data.substr(0, std::max<size_t>(data.find_last_of('/'), 1));
    struct stat st {};
    // Owner access plus the folder's group bits: a folder with mode 0770 gives 0660, one with 0750
    // gives 0640, and a folder that cannot be examined leaves 0600.
    options.mode = 0600 | (::stat(folder.c_str(), &st) == 0 ? int32_t(st.st_mode & 060) : 0);
  }
  MakeFile(p, RecordSize, keys, numKeys, options);
  CheckIsamOK("KwFile.CreateDatabase");
}

void TKwFiler::ReIndexDatabase() {
  IsamError = 0;
  IsamOK = true;
  CheckInitialized();
  // The file is closed for the rebuild, and a filer that was open is opened again whether the
  // rebuild succeeds or fails.
  bool wasActive = IsCursorOpen();
  if (wasActive) Close();
  gReindexing = this;
  IsamReIndexStatus = [](int key, int32_t read, int32_t written, const void* rec, int32_t len) {
    if (gReindexing && gReindexing->OnRebuildStatus)
      gReindexing->OnRebuildStatus(gReindexing, key, read, written, rec, len);
  };
  // Runs on both ways out, so that a later rebuild by the engine does not call back into this
  // filer.
  auto restore = [&] {
    gReindexing = nullptr;
    IsamReIndexStatus = nullptr;
  };
  try {
    IsamKeyDescr keys;
    int numKeys = 0;
    GetIID(keys, numKeys);
    if (RecordSize == 0)
      throw EKwFileError("KwFile.ReIndexDatabase", fileName_, "Record length is zero");
    bool logWritten = false;
    // Keys come from DoGenerateKey, the same routine that adds and deletes them, so the rebuilt
    // index matches what later edits look for.
    auto build = [](const void* rec, int key, IsamKeyStr& out) {
      if (gReindexing) out = gReindexing->DoGenerateKey(key, static_cast<const uint8_t*>(rec));
    };
    IsamReIndex(kw::ExpandRelativePath(fileName_), uint16_t(numKeys), keys, false, build,
                DeleteDupeKeys, logWritten, {}, 0, HoldsSecrets());
    CheckIsamOK("KwFile.ReIndexDatabase");
    kw::ShowMessage("ReindexedDatabase for File=" + fileName_);
  } catch (...) {
    restore();
    // Reopening comes before the error goes on; if Open throws as well, its exception takes the
    // place of this one.
    if (wasActive) Open();
    throw;
  }
  restore();
  if (wasActive) Open();
}

// ----- Filer: keys ----------------------------------------------------------------------------
IsamKeyStr TKwFiler::DoGenerateKey(int n, const uint8_t* buffer) {
  IsamKeyStr key;
  if (n == 0) n = index_;
  // A handler replaces the built-in keys entirely, and the tests of the buffer and key number
  // below do not run for it. Its result must depend on the record alone, or DoDelKeys would look
  // for another key than DoAddKeys stored.
  if (OnGenerateKey) {
    try {
      if (n > 65535) throw std::range_error("Range check error");
      OnGenerateKey(this, uint16_t(n), buffer, key);
      return key;
    } catch (const std::exception& e) {
      throw EKwFileError("KwFile.DoGenerateKey", fileName_, "KeyNr=" + std::to_string(n) + " " + e.what());
    }
  }
  const std::string proc = "KwFile.DoGenerateKey";
  if (!buffer) throw EKwFileError(proc, fileName_, "aBuffer is nil");
  if (n < 0) throw EKwFileError(proc, fileName_, "KeyNr=" + std::to_string(n) + " must be at least 0");
  if (n > indexes_.Count())
    throw EKwFileError(proc, fileName_, "KeyNr=" + std::to_string(n) + ", but only " +
                                            std::to_string(indexes_.Count()) + " keys are defined");
  return Wrap(proc, fileName_, [&] {
    // The index's fields are joined in their listed order, each read from the record and appended
    // in its key form.
    for (auto& [name, f] : indexes_.items[size_t(n - 1)].Fields) {
      if (!f) throw EKwFileError(proc, fileName_, "Fld=nil for KeyNr=" + std::to_string(n));
      TFieldValue v;
      GetBtData(*f, buffer, v);
      AppendToKey(*f, v, key, MixedCaseKeys, fileName_);
    }
    return key;
  });
}

// Gives the engine's record for an index, where 0 means the current one.
TIndexRec TKwFiler::Ix(int n) {
  TIndexRec r;
  IndexRec(fb_, n == 0 ? index_ : n, r);
  return r;
}

// Replaces 0 by the current index and refuses numbers outside 1 to the index count, so callers go
// on with the returned number.
int TKwFiler::CheckKeyNr(int n, const std::string& proc) {
  if (n == 0) n = index_;
  if (n < 1)
    throw EKwFileError(proc, fileName_, "KeyNr=" + std::to_string(n) + " must be at least 1");
  if (n > indexes_.Count())
    throw EKwFileError(proc, fileName_, "KeyNr=" + std::to_string(n) + ", but only " +
                                            std::to_string(indexes_.Count()) + " keys are defined");
  return n;
}

void TKwFiler::DoAddKeys(int32_t refNr, const uint8_t* buffer) {
  if (OnAddKeys) {
    OnAddKeys(this, fb_, refNr, buffer);
    return;
  }
  // Counts the indexes that took the key, so a failed add can be undone exactly. If index 3
  // refuses a duplicate, the count stays 2 and the callers remove the keys of indexes 1 and 2.
  addedKeys_ = 0;
  for (int i = 1; i <= indexes_.Count(); ++i) {
    IsamKeyStr key = DoGenerateKey(i, buffer);
    ::AddKey(Ix(i), refNr, key);
    if (IsamOK) addedKeys_ = i;
    if (!IsamOK)
      throw EKwFileError("KwFile.DoAddKeys", fileName_,
                         "RefNr=" + std::to_string(refNr) + " DupeKey=<" + ShowKey(key) + ">");
  }
}

void TKwFiler::DoDelKeys(int32_t refNr, const uint8_t* buffer, int upTo) {
  if (OnDelKeys) {
    OnDelKeys(this, fb_, refNr, buffer);
    return;
  }
  // A negative upTo means all indexes, and 0 means none.
  int last = upTo < 0 ? indexes_.Count() : upTo;
  for (int i = 1; i <= last; ++i) {
    IsamKeyStr key = DoGenerateKey(i, buffer);
    try {
      ::DeleteKey(Ix(i), refNr, key);
      // Status 10220 counts as done, so the loop goes on to the remaining indexes.
      if (IsamError == 10220) IsamError = 0, IsamOK = true;
    } catch (const EKwFileError&) {
      CheckIsamOK("KwFile.DoDelKeys Index = " + std::to_string(i));
      continue;
    }
    CheckIsamOK("KwFile.DoDelKeys Index = " + std::to_string(i));
  }
}

void TKwFiler::DoFieldChange(TBtField* field) {
  if (!OnFieldChange) return;
  Wrap("KwFile.DoFieldChange", fileName_, [&] { OnFieldChange(field, 0); });
}

bool TKwFiler::ReadRecord(uint8_t* buffer, int32_t refNr) {
  ::GetRec(fb_, refNr, buffer);
  // On failure fRefNr and fKey keep their values. On success OnGetRec sees the buffer before the
  // key is made, so changes by the handler enter fKey; callers that navigate put the index's own
  // key back.
  if (!IsamOK) return false;
  fRefNr = refNr;
  if (OnGetRec) OnGetRec(this, refNr, buffer);
  fKey = DoGenerateKey(index_, buffer);
  return true;
}

bool TKwFiler::NextKey(int n, IsamKeyStr& key) {
  // The engine may stand at the end of a batch read ahead; it has to return to the current record
  // before it takes a single step.
  DropAhead(true);
  n = CheckKeyNr(n, "KwFile.NextKey");
  if (!rangeActive_) {
    // Without a range the step works on fKey directly, so the old key is kept to restore it at the
    // end of the index. fRefNr becomes -2, the mark for a position after the last record.
    IsamKeyStr before = fKey;
    fKey = key;
    ::NextKey(Ix(n), fRefNr, fKey);
    if (!IsamOK) {
      fRefNr = -2;
      fKey = before;
      return false;
    }
    key = fKey;
    return true;
  }
  // Within a range the step works on copies. A key past EndKey ends the walk like the end of the
  // index, and fKey keeps the last key inside.
  int32_t ref = fRefNr;
  IsamKeyStr k = key;
  ::NextKey(Ix(n), ref, k);
  if (!IsamOK || k > EndKey) {
    fRefNr = -2;
    return false;
  }
  fRefNr = ref;
  fKey = k;
  key = fKey;
  return true;
}

bool TKwFiler::PrevKey(int n, IsamKeyStr& key) {
  DropAhead(true);
  n = CheckKeyNr(n, "KwFile.PrevKey");
  // Works on copies with or without a range. At the start fRefNr becomes -1, the mark for a
  // position before the first record, and fKey stays as it was.
  int32_t ref = fRefNr;
  IsamKeyStr k = key;
  ::PrevKey(Ix(n), ref, k);
  if (IsamOK && (!rangeActive_ || k >= rangeStart_)) {
    fKey = k;
    key = fKey;
    fRefNr = ref;
    return true;
  }
  fRefNr = -1;
  return false;
}

void TKwFiler::InternalSearchKey(int n, const IsamKeyStr& key, IsamKeyStr& found) {
  DropAhead(false);
  n = CheckKeyNr(n, "KwFile.InternalSearchKey");
  found = key;
  int32_t ref = 0;
  ::SearchKey(Ix(n), ref, found);
  // An empty result covers both a failed search and a key outside the active range. fKey and
  // fRefNr are then unchanged, though the engine's own position may have moved.
  if (!IsamOK || (rangeActive_ && (found < rangeStart_ || found > EndKey))) {
    found.clear();
    return;
  }
  fKey = found;
  fRefNr = ref;
}

IsamKeyStr TKwFiler::SetRange(int n, const IsamKeyStr& start, const IsamKeyStr& end) {
  rangeStart_ = start.substr(0, IsamMaxKeyLen);
  EndKey = end.substr(0, IsamMaxKeyLen);
  // Set before the search, because InternalSearchKey applies the limits only to an active range.
  rangeActive_ = true;
  IsamKeyStr first;
  InternalSearchKey(n, rangeStart_, first);
  // An empty range is switched off, so First then shows the whole index; the empty result tells
  // the caller. InternalRefresh differs here and keeps such a range.
  if (first.empty()) rangeActive_ = false;
  if (IsCursorOpen()) First();
  return first;
}

void TKwFiler::CancelRange() {
  if (!rangeActive_) return;
  rangeActive_ = false;
  if (IsCursorOpen()) First();
}

// ----- Filer: navigation ----------------------------------------------------------------------
void TKwFiler::InternalFirst() {
  // Leaves the cursor before the first record rather than on it, because the GetRecord call that
  // follows takes one step forward.
  if (!rangeActive_) {
    fRefNr = -1;
    fKey.clear();
    ::ClearKey(Ix(0));
    return;
  }
  IsamKeyStr found;
  InternalSearchKey(0, rangeStart_, found);
  if (found.empty() || found > EndKey) {
    // No key in the range: the engine's position may stand before keys below it, so the cursor
    // goes to the end, where the next step finds nothing.
    fRefNr = -2;
    return;
  }
  // Step the engine's position back once, to just before the range's first key.
  IsamKeyStr k = fKey;
  int32_t ref = fRefNr;
  ::PrevKey(Ix(0), ref, k);
  if (IsamOK) {
    fKey = k;
    fRefNr = ref;
  } else {
    // Nothing before the range's first key: the position is before the first key.
    IsamError = 0;
    IsamOK = true;
    fRefNr = -1;
    fKey.clear();
    ::ClearKey(Ix(0));
  }
}

void TKwFiler::InternalLast() {
  // The mirror of InternalFirst: the cursor goes behind the last record, and GetRecord then steps
  // back onto it.
  if (!rangeActive_) {
    fRefNr = -2;
    fKey.clear();
    ::ClearKey(Ix(0));
    return;
  }
  IsamKeyStr found;
  InternalSearchKey(0, EndKey, found);
  bool ok = !found.empty();
  // Several records may share the key EndKey. The loop steps through them until NextKey fails at
  // the first key outside the range.
  IsamKeyStr k = fKey;
  while (ok && fRefNr != -2 && k <= EndKey) ok = NextKey(0, k);
  // The engine's position is now just past the range's last key.
  if (!ok || found.empty()) fRefNr = -2;
}

namespace {
// One read lock for a key step and the record read that follows it. Only the engine's own work
// runs under it: with an event handler of the caller's in between, every read locks alone.
struct ReadSpan {
  // A null fb_ turns both constructor and destructor into empty steps. Otherwise the lock ends
  // with the scope, also when an exception leaves it.
  ReadSpan(IsamFileBlockPtr fb, bool use) : fb_(use ? fb : nullptr) {
    if (fb_) IsamBeginReads(fb_);
  }
  ~ReadSpan() {
    if (fb_) IsamEndReads(fb_);
  }
  // A copy would end the same lock a second time.
  ReadSpan(const ReadSpan&) = delete;
  ReadSpan& operator=(const ReadSpan&) = delete;
  IsamFileBlockPtr fb_;
};
}  // namespace

TKwFiler::TGetResult TKwFiler::GetRecord(std::vector<uint8_t>& buf, int mode) {
  // Mode 0 reads the current record, 1 the next and any other value the prior one. Reading ahead
  // serves mode 1 without handlers, since OnGetRec and OnGenerateKey expect to be called for each
  // record as it is read.
  const bool engineOnly = !OnGetRec && !OnGenerateKey;
  if (mode == 1 && engineOnly) {
    TGetResult r;
    if (NextAhead(buf, r)) return r;
  } else {
    DropAhead(true);
  }
  ReadSpan span(fb_, engineOnly);
  // Repeats when a record could not be read in mode 1 or 2. Each pass moves one key on, so the
  // loop ends at a readable record or at an end of the index or range.
  for (;;) {
    if (mode == 0) {
      if (fRefNr == -2) return grEOF;
      if (fRefNr == -1) return grBOF;
      if (fRefNr <= 0) return grError;
    } else if (mode == 1) {
      if (fRefNr == -2) return grEOF;
      IsamKeyStr k = fKey;
      if (!NextKey(0, k)) {
        fRefNr = -2;
        return grEOF;
      }
    } else {
      if (fRefNr == 0 || fRefNr == -1) return grBOF;
      IsamKeyStr k = fKey;
      if (!PrevKey(0, k)) {
        fRefNr = -1;
        // Reaching the start is a normal result, so the engine's error status is cleared.
        IsamError = 0;
        IsamOK = true;
        return grBOF;
      }
    }
    IsamKeyStr engineKey = fKey;
    ClearForRead(buf);
    if (ReadRecord(buf.data(), fRefNr)) {
      // Navigation goes on from the key as the index holds it.
      fKey = engineKey;
      // The record number and a zero flag byte go behind the record, where GetBookmarkData and
      // GetBookmarkFlag read them.
      std::memcpy(buf.data() + bufRecLen_, &fRefNr, 4);
      buf[size_t(bufRecLen_) + 4] = 0;
      return grOK;
    }
    // A record that cannot be read (a read error, or a deleted record that an index still
    // names) is stepped over rather than shown with whatever the buffer held.
    fKey = engineKey;
    if (mode == 0) return grError;
  }
}

// With a file record of 300 bytes and a buffer of 328, bytes 0 to 3 and 300 to 327 are cleared.
// The bytes between are left to the read that follows.
void TKwFiler::ClearForRead(std::vector<uint8_t>& buf) const {
  // The read fills the file's record (a record that another station holds is read without its
  // first four bytes); what the layout has beyond the record reads as zero.
  std::fill(buf.begin(), buf.begin() + std::min<ptrdiff_t>(4, ptrdiff_t(buf.size())), 0);
  std::fill(buf.begin() + std::min<ptrdiff_t>(fileRecLen_, ptrdiff_t(buf.size())), buf.end(), 0);
}

void TKwFiler::Reposition(int32_t refNr, const IsamKeyStr& key) {
  // Puts the cursor back after a step that failed. For the marks -1 and -2 the two fields are
  // enough; a real record number also needs the engine's path set again.
  DropAhead(false);
  fRefNr = refNr;
  fKey = key;
  if (refNr > 0) {
    IsamKeyStr k = key;
    int32_t r = refNr;
    IsamFindKeyAndRef(fb_, index_, r, k, 0);
  }
}

void TKwFiler::DropAheadNow(bool reposition) {
  // Unused entries or a seen end mean that the engine stands further on than the record shown.
  // When the batch is used up exactly, both stand at the same key and no search is needed.
  const bool behind = aheadNext_ < ahead_.count || ahead_.atEnd;
  aheadHeld_ = false;
  ahead_.count = 0;
  ahead_.atEnd = false;
  aheadNext_ = 0;
  if (!reposition || !behind || fRefNr <= 0) return;
  // The engine's path stands at the last key read ahead: back to the record shown.
  IsamKeyStr k = fKey;
  int32_t r = fRefNr;
  IsamFindKeyAndRef(fb_, index_, r, k, 0);
  if (!IsamOK && IsamIsFileBlockOpen(fb_) && index_ >= 1 && index_ <= fb_->numKeys) {
    // Not found again (another station changed the index): the next step finds its place
    // from the current key.
    IsamFileDesc& d = fb_->f[size_t(index_)];
    d.pathValid = false;
    d.depth = std::max(d.depth, 1);
  }
  // This search is internal, so its status must not look like the result of the caller's own step.
  IsamResetStatus();
}

bool TKwFiler::NextAhead(std::vector<uint8_t>& buf, TGetResult& result) {
  // True means result is set; false sends GetRecord to the ordinary single step. A cursor before
  // the first record gets false, so a walk starts with a plain read and batches follow.
  if (fRefNr == -2) {
    result = grEOF;
    return true;
  }
  if (fRefNr <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  // A batch goes stale when the write count has changed since it was read or when it is older than
  // the fresh limit.
  if (aheadHeld_ && (aheadNext_ < ahead_.count || ahead_.atEnd) &&
      (IsamWriteCount() != aheadWrites_ || now - aheadTime_ > kAheadFreshMs)) {
    // Stale (an end seen then may have moved since): read again, in smaller batches when they
    // outlive their use.
    aheadBatch_ = std::max(kAheadFirst, aheadBatch_ / 2);
    DropAheadNow(true);
  }
  for (;;) {
    if (!aheadHeld_ || (aheadNext_ >= ahead_.count && !ahead_.atEnd)) {
      // Used-up batches double: 16, 32, 64 and so on up to 256. After a stale batch aheadHeld_ is
      // false, so the halved size is kept for this read.
      aheadBatch_ = aheadHeld_ || aheadBatch_ == 0 ? std::min(kAheadMost, std::max(kAheadFirst, aheadBatch_ * 2))
                                                   : aheadBatch_;
      aheadHeld_ = false;
      if (!IsamReadAhead(fb_, index_, fRefNr, fKey, aheadBatch_, kAheadHoldMicros, ahead_)) {
        CheckIsamOK("KwFile.Next");  // a read lock that could not be released
        return false;                // read as usual: that read waits or asks as it must
      }
      aheadHeld_ = true;
      aheadNext_ = 0;
      // Count and time belong to this batch and are what the stale test above compares with.
      aheadWrites_ = IsamWriteCount();
      aheadTime_ = std::chrono::steady_clock::now();
    }
    if (aheadNext_ >= ahead_.count) {
      // The end of the index: the engine's path stands there as a step leaves it.
      aheadHeld_ = false;
      fRefNr = -2;
      result = grEOF;
      return true;
    }
    const int i = aheadNext_++;
    const IsamAhead::Entry& e = ahead_.entries[size_t(i)];
    if (rangeActive_ && e.key > EndKey) {
      aheadHeld_ = false;  // Next goes back to the last record of the range
      fRefNr = -2;
      result = grEOF;
      return true;
    }
    // The shown position moves to this entry while the engine's path stays at the end of the
    // batch, which is why DropAheadNow may have to search.
    fRefNr = e.ref;
    fKey = e.key;
    ClearForRead(buf);
    if (e.read) {
      // Entry i starts at i times recLen. The shorter of the two lengths is copied, so neither the
      // batch nor the buffer is overrun.
      const size_t n = size_t(std::min(ahead_.recLen, bufRecLen_));
      std::memcpy(buf.data(), ahead_.records.get() + size_t(i) * size_t(ahead_.recLen), n);
    } else {
      // Held by another program, deleted or unreadable: read as a single record is read, which
      // waits, asks or steps over it.
      IsamKeyStr engineKey = fKey;
      const bool ok = ReadRecord(buf.data(), fRefNr);
      fKey = engineKey;
      // Goes on with the next entry, and reads another batch when this one has run out.
      if (!ok) continue;
    }
    std::memcpy(buf.data() + bufRecLen_, &fRefNr, 4);
    buf[size_t(bufRecLen_) + 4] = 0;
    result = grOK;
    return true;
  }
}

// The two flags together are the sign of an empty data set that Edit, Delete and GetBookmark test
// for.
void TKwFiler::SetEmpty() {
  std::fill(active_.begin(), active_.end(), 0);
  eof_ = bof_ = true;
}

void TKwFiler::First() {
  if (!IsCursorOpen()) return;
  if (BeforeScroll) BeforeScroll(this);
  DropAhead(false);
  // A new walk starts with the smallest batch again, so showing a single record does not cost a
  // large read.
  aheadBatch_ = 0;
  InternalFirst();
  if (GetRecord(active_, 1) == grOK) {
    bof_ = true;
    eof_ = false;
  } else {
    SetEmpty();
  }
  if (AfterScroll) AfterScroll(this);
}

void TKwFiler::Last() {
  if (!IsCursorOpen()) return;
  if (BeforeScroll) BeforeScroll(this);
  DropAhead(false);
  aheadBatch_ = 0;
  InternalLast();
  // InternalLast left the cursor behind the last record, so a step back lands on it.
  if (GetRecord(active_, 2) == grOK) {
    eof_ = true;
    bof_ = false;
  } else {
    SetEmpty();
  }
  if (AfterScroll) AfterScroll(this);
}

void TKwFiler::Next() {
  if (!IsCursorOpen() || eof_) return;
  // Leaving a record posts a pending edit. If that throws, the cursor does not move and the edit
  // stays open.
  if (state_ != dsBrowse) Post();
  if (BeforeScroll) BeforeScroll(this);
  // GetRecord changes the position even when it finds nothing, so the old one is kept for
  // Reposition.
  int32_t ref = fRefNr;
  IsamKeyStr key = fKey;
  // The record is read into the spare buffer, which then changes places with the active one.
  spare_.resize(active_.size());
  if (GetRecord(spare_, 1) == grOK) {
    active_.swap(spare_);
    bof_ = false;
  } else {
    // The last record stays current: not at the start any more (only an empty data set is
    // at both ends).
    eof_ = true;
    bof_ = false;
    Reposition(ref, key);
  }
  if (AfterScroll) AfterScroll(this);
}

void TKwFiler::Prior() {
  if (!IsCursorOpen() || bof_) return;
  if (state_ != dsBrowse) Post();
  if (BeforeScroll) BeforeScroll(this);
  int32_t ref = fRefNr;
  IsamKeyStr key = fKey;
  // The record is read into the spare buffer, which then changes places with the active one.
  spare_.resize(active_.size());
  if (GetRecord(spare_, 2) == grOK) {
    active_.swap(spare_);
    eof_ = false;
  } else {
    // The first record stays current, and the old position is restored for the next step.
    bof_ = true;
    eof_ = false;
    Reposition(ref, key);
  }
  if (AfterScroll) AfterScroll(this);
}

// ----- Filer: bookmarks, resync and refresh ---------------------------------------------------
namespace {
// The record number a bookmark names; 0 for the null bookmark or one of another size.
int32_t BookmarkRef(const TBookmark& bookmark) {
  int32_t ref = 0;
  if (bookmark.size() == 4) std::memcpy(&ref, bookmark.data(), 4);
  return ref;
}
}  // namespace

void TKwFiler::GetBookmarkData(const uint8_t* buffer, TBookmark& data) const {
  data.assign(buffer + bufRecLen_, buffer + bufRecLen_ + 4);
}

void TKwFiler::SetBookmarkData(uint8_t* buffer, const TBookmark& data) const {
  // A bookmark of another size than 4 bytes is stored as record number 0, which names no record.
  const int32_t ref = BookmarkRef(data);
  std::memcpy(buffer + bufRecLen_, &ref, 4);
}

TBookmarkFlag TKwFiler::GetBookmarkFlag(const uint8_t* buffer) const {
  return TBookmarkFlag(buffer[bufRecLen_ + 4]);
}

void TKwFiler::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) const {
  buffer[bufRecLen_ + 4] = flag;
}

TBookmark TKwFiler::GetBookmark() {
  TBookmark bookmark;
  // The result stays empty for a closed filer, an empty data set and a record being inserted,
  // which has no number yet.
  if (IsCursorOpen() && !(eof_ && bof_) && GetBookmarkFlag(active_.data()) == bfCurrent)
    GetBookmarkData(active_.data(), bookmark);
  return bookmark;
}

bool TKwFiler::BookmarkValid(const TBookmark& bookmark) {
  const int32_t ref = BookmarkRef(bookmark);
  if (!IsCursorOpen() || ref <= 0) return false;
  // Reads into a buffer of its own, so the current record and the cursor stay as they are; the
  // engine status is reset afterwards too.
  std::vector<uint8_t> buf(size_t(bufRecLen_) + 8, 0);
  // A record past the end (10070) or deleted (10272) comes back without an error box.
  ::GetRec(fb_, ref, buf.data());
  const bool live = IsamOK;
  IsamResetStatus();
  return live;
}

int TKwFiler::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Two empty bookmarks are equal, and an empty one sorts after a filled one. Filled ones compare
  // by record number, which says nothing about their order in the index.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : a.empty() ? 1 : -1;
  const int32_t x = BookmarkRef(a), y = BookmarkRef(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

void TKwFiler::TakeKeyWork() {
  // Called after a successful ReadRecord into keyWork_. The swap makes that record current without
  // a copy, and number and flag are then written behind it.
  active_.swap(keyWork_);
  std::memcpy(active_.data() + bufRecLen_, &fRefNr, 4);
  SetBookmarkFlag(active_.data(), bfCurrent);
}

void TKwFiler::InternalGotoBookmark(const TBookmark& bookmark) {
  const std::string proc = "KwFile.InternalGotoBookmark";
  Wrap(proc, fileName_, [&] {
    DropAhead(true);
    const int32_t ref = BookmarkRef(bookmark);
    if (ref <= 0) {
      IsamOK = false;
      IsamError = 10070;
      throw EKwFileError(proc, fileName_, "The bookmark names no record");
    }
    // ReadRecord moves fRefNr and fKey, so the old position is kept in case the key cannot be
    // found in the index.
    const int32_t oldRef = fRefNr;
    const IsamKeyStr oldKey = fKey;
    ClearForRead(keyWork_);
    // Another station may have deleted the record since: that is an error, never another record.
    if (!ReadRecord(keyWork_.data(), ref))
      throw EKwFileError(proc, fileName_, "Record " + std::to_string(ref) + " is not in the file");
    ::FindKeyAndRef(Ix(0), fRefNr, fKey);
    if (!IsamOK) {
      // The exception is built first, since Reposition and IsamResetStatus both change the
      // engine's status.
      EKwFileError e(proc + "| Index: " + std::to_string(index_), fileName_, "");
      Reposition(oldRef, oldKey);
      IsamResetStatus();
      throw e;
    }
  });
}

void TKwFiler::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  if (!IsCursorOpen()) throw std::runtime_error(Name + ": Cannot perform this operation on a closed dataset");
  if (state_ != dsBrowse) Post();
  if (BeforeScroll) BeforeScroll(this);
  InternalGotoBookmark(bookmark);
  TakeKeyWork();
  eof_ = bof_ = false;
  if (AfterScroll) AfterScroll(this);
}

bool TKwFiler::InternalSetToRecord(const uint8_t* buffer) {
  int32_t ref = 0;
  std::memcpy(&ref, buffer + bufRecLen_, 4);
  return SetToRecord(ref);
}

bool TKwFiler::SetToRecord(int32_t ref) {
  // On success the record waits in keyWork_ and active_ is unchanged until TakeKeyWork. A failed
  // key search returns false with the cursor already moved, so a caller that goes on must set the
  // position itself.
  DropAhead(false);
  if (ref <= 0) return false;
  ClearForRead(keyWork_);
  if (!ReadRecord(keyWork_.data(), ref)) return false;
  // Through the wrapper, so that another station's lock is waited out.
  ::FindKeyAndRef(Ix(0), fRefNr, fKey);
  return IsamOK;
}

void TKwFiler::Resync(TResyncMode mode) {
  if (!IsCursorOpen()) return;
  if (state_ != dsBrowse) Post();
  DropAhead(false);
  const int32_t ref = fRefNr;
  const IsamKeyStr key = fKey;
  // Read again by record number: the record's key may have changed, and with it its place.
  if (SetToRecord(ref) && InRange(fKey)) {
    TakeKeyWork();
    eof_ = bof_ = false;
    return;
  }
  if (mode & rmExact) {
    // A record that was read but lies outside the range leaves a good status, so an error code is
    // set before the exception is built.
    if (IsamOK) IsamOK = false, IsamError = 10270;
    EKwFileError e("KwFile.Resync", fileName_, "Record not found");
    Reposition(ref, key);
    IsamResetStatus();
    throw e;
  }
  IsamResetStatus();
  if (ref > 0) {
    // Gone, or out of the range now: the record after its old key, else the last one.
    fRefNr = ref;
    fKey = key;
    IsamKeyStr found;
    InternalSearchKey(0, key, found);
    if (!found.empty() && GetRecord(active_, 0) == grOK) {
      eof_ = bof_ = false;
      return;
    }
    InternalLast();
    if (GetRecord(active_, 2) == grOK) {
      eof_ = bof_ = false;
      return;
    }
  } else {
    // There was no current record, so the data set starts again at its first one; if that fails
    // too, it is shown as empty.
    InternalFirst();
    if (GetRecord(active_, 1) == grOK) {
      bof_ = true;
      eof_ = false;
      return;
    }
  }
  SetEmpty();
}

void TKwFiler::InternalRefresh() {
  if (!rangeActive_) return;
  // The range set again: the cursor goes to its first record. A range that other stations
  // emptied stays set, and the data set is empty, rather than showing the whole file.
  IsamKeyStr first;
  InternalSearchKey(0, rangeStart_, first);
  if (first.empty()) {
    // With -1 as its position, Resync looks for a first record in the range and ends with an empty
    // data set when there is none.
    fRefNr = -1;
    fKey.clear();
  }
}

void TKwFiler::Refresh() {
  if (!IsCursorOpen()) throw std::runtime_error(Name + ": Cannot perform this operation on a closed dataset");
  if (state_ != dsBrowse) Post();
  if (BeforeRefresh) BeforeRefresh(this);
  DropAhead(false);
  Wrap("KwFile.InternalRefresh", fileName_, [&] { InternalRefresh(); });
  Resync(0);
  if (AfterRefresh) AfterRefresh(this);
}

int32_t TKwFiler::GetRecordCount() {
  if (!IsCursorOpen()) return 0;
  return Wrap("KwFile.GetRecord-Count", fileName_, [&] {
    // Counts the keys of the current index. An active range does not lower the number.
    int32_t n = IsamUsedKeys(fb_, index_);
    if (!IsamOK) throw EKwFileError("KwFile.GetRecord-Count", fileName_, "");
    return n;
  });
}

namespace {
// Built from the first and the last eight bytes with the case bit of every byte cleared: names
// that differ in case only hash alike (other names may too; the look-up compares the names).
uint32_t NameHash(const std::string& name) {
  // The mask clears bit 5 of each byte, the one in which ASCII letters differ by case: 61 for a
  // becomes 41 for A.
  constexpr uint64_t kNoCase = 0xDFDFDFDFDFDFDFDFull;
  const size_t n = name.size();
  uint64_t head = 0, tail = 0;
  // Of a 12-character name, head takes characters 1 to 8 and tail the last 4. Beyond 16 characters
  // the middle does not count, while the length enters the hash as well.
  std::memcpy(&head, name.data(), std::min<size_t>(n, 8));
  if (n > 8) std::memcpy(&tail, name.data() + n - std::min<size_t>(n - 8, 8), std::min<size_t>(n - 8, 8));
  uint64_t h = ((head & kNoCase) * 0x9E3779B97F4A7C15ull) ^ ((tail & kNoCase) + n) * 0xC2B2AE3D27D4EB4Full;
  return uint32_t(h >> 32) ^ uint32_t(h);
}
// Most look-ups use the exact spelling, so the byte comparison is tried first.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (std::memcmp(a.data(), b.data(), a.size()) == 0 || SameText(a, b));
}
}  // namespace

void TFieldNames::Clear() {
  slots_.clear();
  mask_ = 0;
}

void TFieldNames::Build(const std::vector<std::unique_ptr<TKwField>>& fields) {
  // The table has a power of two slots, so the mask can replace a division, and at least half stay
  // free: 5 fields get 16 slots, 20 fields get 64.
  size_t room = 16;
  while (room < fields.size() * 2) room *= 2;
  slots_.assign(room, Slot{});
  mask_ = uint32_t(room - 1);
  for (const auto& f : fields) {
    const uint32_t h = NameHash(f->FieldName);
    uint32_t i = h & mask_;
    // A taken slot sends the field to the next one, wrapping at the end. The search stops at a
    // free slot or at the same name.
    while (slots_[i].field && !(slots_[i].hash == h && SameText(slots_[i].field->FieldName, f->FieldName)))
      i = (i + 1) & mask_;
    slots_[i] = Slot{h, f.get()};  // a later field of the same name wins
  }
}

TKwField* TFieldNames::Find(const std::string& name) const {
  // An unbuilt table has no slot to look at. In a built one the free slots guarantee that the loop
  // below ends.
  if (slots_.empty()) return nullptr;
  const uint32_t h = NameHash(name);
  for (uint32_t i = h & mask_; slots_[i].field; i = (i + 1) & mask_)
    if (slots_[i].hash == h && SameName(slots_[i].field->FieldName, name)) return slots_[i].field;
  return nullptr;
}

TKwField* TKwFiler::FindField(const std::string& name) { return names_.Find(name); }

TKwField* TKwFiler::FieldByName(const std::string& name) {
  TKwField* f = FindField(name);
  if (!f) throw std::runtime_error(Name + ": Field '" + name + "' not found");
  return f;
}

// ----- Filer: editing -------------------------------------------------------------------------
template <class F>
void TKwFiler::WithErrorEvent(const TDataSetErrorEvent& handler, F step) {
  // Runs the step again until it succeeds or the handler gives up. The action starts as daFail, so
  // a handler that sets nothing lets the error through; values other than daFail and daAbort mean
  // another try. The silent abort bypasses the handler.
  for (;;) {
    try {
      step();
      return;
    } catch (const kw::EAbort&) {
      throw;
    } catch (const std::exception& e) {
      if (!handler) throw;
      TDataAction action = daFail;
      handler(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw kw::EAbort();
    }
  }
}

void TKwFiler::Append() {
  if (!IsCursorOpen()) throw std::runtime_error(Name + ": Cannot perform this operation on a closed dataset");
  if (readOnly_) throw std::runtime_error(Name + ": Cannot modify a read-only dataset");
  DropAhead(true);
  if (state_ != dsBrowse) Post();
  if (BeforeInsert) BeforeInsert(this);
  keyWork_.assign(active_.begin(), active_.end());  // to go back on Cancel
  std::fill(active_.begin(), active_.end(), 0);
  // The flag marks a record that is not in the file yet, so GetBookmark gives none for it.
  SetBookmarkFlag(active_.data(), bfInserted);
  // Set before OnNewRecord, because SetValue refuses to write default values outside edit and
  // insert mode.
  state_ = dsInsert;
  if (OnNewRecord) OnNewRecord(this);
  if (AfterInsert) AfterInsert(this);
}

void TKwFiler::Edit() {
  if (!IsCursorOpen()) throw std::runtime_error(Name + ": Cannot perform this operation on a closed dataset");
  if (readOnly_) throw std::runtime_error(Name + ": Cannot modify a read-only dataset");
  DropAhead(true);
  if (state_ != dsBrowse) return;
  // There is no record to change in an empty data set, so editing starts a new one.
  if (eof_ && bof_) {
    Append();
    return;
  }
  if (BeforeEdit) BeforeEdit(this);
  WithErrorEvent(OnEditError, [&] {
    if (fRefNr <= 0) kw::LogError("KwFile.InternalEdit", "RefNr=" + std::to_string(fRefNr));
  });
  keyWork_.assign(active_.begin(), active_.end());
  state_ = dsEdit;
  if (AfterEdit) AfterEdit(this);
}

void TKwFiler::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  if (BeforeCancel) BeforeCancel(this);
  active_.assign(keyWork_.begin(), keyWork_.end());
  state_ = dsBrowse;
  if (AfterCancel) AfterCancel(this);
}

void TKwFiler::LoadCurrent(int32_t refNr) {
  // Reads into a separate buffer, so active_ changes only after a successful read. The old fKey is
  // put back because ReadRecord replaces it with one made from the record.
  std::vector<uint8_t> buf(active_.size(), 0);
  IsamKeyStr key = fKey;
  if (refNr > 0 && ReadRecord(buf.data(), refNr)) {
    fKey = key;
    std::memcpy(buf.data() + bufRecLen_, &fRefNr, 4);
    active_.swap(buf);
    eof_ = bof_ = false;
  } else {
    SetEmpty();
  }
}

void TKwFiler::Post() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  if (BeforePost) BeforePost(this);
  // When the step fails for good, state_ is still dsEdit or dsInsert, so the user can correct the
  // record and post again.
  WithErrorEvent(OnPostError, [&] {
    if (state_ == dsInsert)
      InternalAddRecord(active_);
    else
      InternalPost();
  });
  state_ = dsBrowse;
  // The record is read back, so that active_ shows what the file now holds.
  LoadCurrent(fRefNr);
  if (AfterPost) AfterPost(this);
}

void TKwFiler::InternalAddRecord(std::vector<uint8_t>& buf) {
  const std::string proc = "KwFile.InternalAddRecord";
  // One lock covers the record and all its keys, so that no other station sees one without the
  // other.
  if (!LockTheFile(fb_)) throw EKwFileError(proc, fileName_, "Cannot lock File");
  int32_t kept = 0;
  int32_t r = 0;
  std::memset(buf.data(), 0, 4);  // a live record's mark
  try {
    ::AddRec(fb_, r, buf.data());
    CheckIsamOK(proc);
    try {
      DoAddKeys(r, buf.data());
    } catch (...) {
      // The first error is what the caller must see, while the clean-up needs a good status to
      // work with. It is kept here and reported after the unlock; 10230 stands in when the engine
      // gave no code.
      kept = IsamError ? IsamError : 10230;
      IsamError = 0;
      IsamOK = true;
      try {
        // Only the keys this add made go: a unique index's key of another record stays.
        DoDelKeys(r, buf.data(), addedKeys_);
      } catch (...) {
      }
      IsamError = 0;
      IsamOK = true;
      ::DeleteRec(fb_, r);
      IsamError = kept;
      IsamOK = false;
    }
  } catch (...) {
    // Unlocking can change the engine status, so the code of the failure is carried across it.
    int32_t e = IsamError;
    UnlockTheFile(fb_, proc);
    IsamError = e;
    IsamOK = e == 0;
    throw;
  }
  UnlockTheFile(fb_, proc);
  if (kept != 0) {
    IsamError = kept;
    IsamOK = false;
    throw EKwFileError(proc, fileName_, "");
  }
  // The cursor moves to the new record, and the engine's path is set to its key in the current
  // index.
  fKey = DoGenerateKey(index_, buf.data());
  fRefNr = r;
  ::FindKeyAndRef(Ix(0), fRefNr, fKey);
  CheckIsamOK(proc + "| Index: " + std::to_string(index_));
}

void TKwFiler::InternalPost() {
  const std::string proc = "KwFile.InternalPost";
  try {
    if (!LockTheFile(fb_)) throw EKwFileError(proc, fileName_, "Cannot lock the file");
    // Holds the record as the file has it now. Its keys are the ones in the indexes, whereas keys
    // made from active_ may already be the new ones.
    std::vector<uint8_t> stored(active_.size(), 0);
    bool keysGone = false, written = false;
    try {
      ::GetRec(fb_, fRefNr, stored.data());
      CheckIsamOK(proc);
      DoDelKeys(fRefNr, stored.data());
      keysGone = true;
      // Reset before the write, so that an undo after a failed PutRec does not use the count of an
      // earlier add.
      addedKeys_ = 0;
      keyWork_.assign(active_.begin(), active_.end());
      // The first four bytes are the record's mark, and zero means live.
      std::memset(keyWork_.data(), 0, 4);
      ::PutRec(fb_, fRefNr, keyWork_.data());
      written = true;
      CheckIsamOK(proc);
      DoAddKeys(fRefNr, keyWork_.data());
    } catch (...) {
      // Put the stored record and its keys back, so that the record and its indexes agree.
      int32_t e = IsamError ? IsamError : 10230;
      IsamError = 0;
      IsamOK = true;
      try {
        // Undoing starts once the old keys are gone: new keys added so far are removed, the old
        // record is written back if the new one was written, and its keys are added again.
        if (keysGone) {
          try {
            DoDelKeys(fRefNr, keyWork_.data(), addedKeys_);
          } catch (...) {
          }
          IsamError = 0, IsamOK = true;
          if (written) ::PutRec(fb_, fRefNr, stored.data());
          DoAddKeys(fRefNr, stored.data());
        }
      } catch (...) {
      }
      UnlockTheFile(fb_, proc);
      IsamError = e;
      IsamOK = false;
      throw;
    }
    UnlockTheFile(fb_, proc);
    // The key may have changed with the edit, so the cursor is set to the record's new place in
    // the current index.
    fKey = DoGenerateKey(index_, keyWork_.data());
    ::FindKeyAndRef(Ix(0), fRefNr, fKey);
    CheckIsamOK(proc + "| Index: " + std::to_string(index_));
  } catch (const std::exception& e) {
    throw EKwFileError(proc, fileName_, e.what());
  }
}

void TKwFiler::Delete() {
  if (!IsCursorOpen() || (eof_ && bof_)) return;
  if (readOnly_) throw std::runtime_error(Name + ": Cannot modify a read-only dataset");
  DropAhead(true);
  // An open edit is dropped rather than posted, since the record is about to go.
  if (state_ != dsBrowse) Cancel();
  if (BeforeDelete) BeforeDelete(this);
  if (BeforeScroll) BeforeScroll(this);
  WithErrorEvent(OnDeleteError, [&] { InternalDelete(); });
  // InternalDelete has moved fRefNr to a neighbour, which is now read and shown; -1 or -2 means no
  // record is left.
  LoadCurrent(fRefNr);
  if (fRefNr <= 0) SetEmpty();
  if (AfterDelete) AfterDelete(this);
  if (AfterScroll) AfterScroll(this);
}

void TKwFiler::InternalDelete() {
  const std::string proc = "KwFile.InternalDelete";
  if (!LockTheFile(fb_)) throw EKwFileError(proc, fileName_, "Cannot lock the file");
  std::vector<uint8_t> stored(active_.size(), 0);
  try {
    ::GetRec(fb_, fRefNr, stored.data());
    CheckIsamOK(proc);
    // The keys go first, made from the stored record, so that no index still names the record when
    // it is deleted.
    DoDelKeys(fRefNr, stored.data());
    ::DeleteRec(fb_, fRefNr);
    CheckIsamOK(proc);
  } catch (...) {
    UnlockTheFile(fb_, proc);
    throw;
  }
  UnlockTheFile(fb_, proc);
  IsamKeyStr k = fKey;
  if (!rangeActive_) {
    // The record after the deleted one becomes current, else the one before it. With keys A, B and
    // C, deleting B shows C, deleting C shows B, and deleting a sole record leaves -1.
    if (!NextKey(0, k)) {
      k = fKey;
      fRefNr = -2;
      ::ClearKey(Ix(0));
      if (!PrevKey(0, k)) fRefNr = -1;
    }
    return;
  }
  // No neighbour was found inside the range, so the range ends and the owner is told.
  auto ended = [&] {
    rangeActive_ = false;
    if (OnRangeEmpty) OnRangeEmpty(this);
  };
  // At the upper limit the cursor goes back; below it the next key is tried first and the prior
  // one after that.
  if (k == EndKey) {
    if (!PrevKey(0, k)) ended();
  } else if (k < EndKey) {
    if (!NextKey(0, k)) {
      k = fKey;
      if (!PrevKey(0, k)) ended();
    }
  }
}
