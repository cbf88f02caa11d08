// glib and libgsf stay inside this file.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include "KwStorage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "KwAtomicFile.h"

namespace kw {
namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Deeper nesting than this is taken as a damaged (or hostile) directory.
constexpr int kMaxDepth = 64;

void InitGsf() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

[[noreturn]] void Throw(const std::string& message, uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", code);
  throw EOleSysError(message + " (" + buf + ")", code);
}

template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

std::string ReadInput(GsfInput* in, uint64_t limit) {
  gsf_off_t size = gsf_input_size(in);
  if (size < 0 || static_cast<uint64_t>(size) > limit)
    Throw("Damaged compound document: a stream is larger than the file", stg::kDocFileCorrupt);
  std::string out(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    size_t chunk = std::min<size_t>(out.size() - done, 1 << 20);
    if (!gsf_input_read(in, chunk, reinterpret_cast<guint8*>(out.data() + done)))
      Throw("Damaged compound document: a stream cannot be read", stg::kDocFileCorrupt);
    done += chunk;
  }
  return out;
}

bool IsStorage(GsfInput* in) { return GSF_IS_INFILE(in) && gsf_infile_num_children(GSF_INFILE(in)) >= 0; }

StorageNode CopyNode(GsfInput* in, const char* name, uint64_t limit, int depth) {
  if (depth > kMaxDepth) Throw("Damaged compound document: storages nested too deep", stg::kDocFileCorrupt);
  if (!IsStorage(in)) return StorageNode::Stream(name ? name : "", ReadInput(in, limit));
  StorageNode node = StorageNode::Storage(name ? name : "");
  if (GSF_IS_INFILE_MSOLE(in)) gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(in), node.classId.data());
  GsfInfile* dir = GSF_INFILE(in);
  int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    GPtr<GsfInput> child(gsf_infile_child_by_index(dir, i));
    if (!child) Throw("Damaged compound document: an element cannot be opened", stg::kDocFileCorrupt);
    node.children.push_back(CopyNode(child.get(), gsf_infile_name_by_index(dir, i), limit, depth + 1));
  }
  return node;
}

void WriteNode(GsfOutfile* parent, const StorageNode& node) {
  GPtr<GsfOutput> out(gsf_outfile_new_child(parent, node.name.c_str(), node.isStorage));
  if (!out) Throw("Cannot create the element " + node.name, stg::kWriteFault);
  if (node.isStorage) {
    StorageClassId none{};
    if (node.classId != none && GSF_IS_OUTFILE_MSOLE(out.get()))
      gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(out.get()), node.classId.data());
    for (const auto& c : node.children) WriteNode(GSF_OUTFILE(out.get()), c);
  } else {
    size_t done = 0;
    while (done < node.data.size()) {
      size_t chunk = std::min<size_t>(node.data.size() - done, 1 << 20);
      if (!gsf_output_write(out.get(), chunk, reinterpret_cast<const guint8*>(node.data.data() + done)))
        Throw("Cannot write the stream " + node.name, stg::kWriteFault);
      done += chunk;
    }
  }
  if (!gsf_output_close(out.get())) Throw("Cannot finish the element " + node.name, stg::kWriteFault);
}

// The sectors of a compound document held in memory, read where they lie. Every lookup checks
// its numbers against the file: a damaged table gives "no answer" (false), never a read outside
// the bytes or an endless walk.
class SectorMap {
 public:
  static constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
  static constexpr uint32_t kNoEntry = 0xFFFFFFFF;

  explicit SectorMap(std::string_view b) : b_(b) {
    unsigned shift = Word16(0x1E);
    if (shift != 9 && shift != 12) return;
    size_ = size_t(1) << shift;
    if (b_.size() < size_) return;
    count_ = b_.size() / size_ - 1;  // whole sectors after the header
    cutoff_ = Word32(0x38);
    for (size_t i = 0; i < 109; ++i) AddFatSector(Word32(0x4C + 4 * i));
    uint32_t difat = Word32(0x44);
    const size_t per = size_ / 4 - 1;
    for (size_t guard = 0; difat != kEndOfChain && difat != kNoEntry; ++guard) {
      if (guard >= count_ || difat >= count_) return;  // a loop, or past the end
      for (size_t i = 0; i < per; ++i) AddFatSector(Word32(Offset(difat) + 4 * i));
      difat = Word32(Offset(difat) + 4 * per);
    }
    if (!Chain(Word32(0x30), SIZE_MAX, dir_)) return;
    ok_ = true;
  }

  // The directory entry of the root's child stream `name` (exact, ASCII names only), with its
  // start and size; false when there is none or more than one.
  bool FindRootStream(const std::string& name, uint32_t& start, uint64_t& size) const {
    if (!ok_) return false;
    const size_t entries = dir_.size() * (size_ / 128);
    if (entries == 0) return false;
    std::vector<bool> seen(entries, false);
    std::vector<uint32_t> stack{Word32(Entry(0) + 76)};
    int found = 0;
    while (!stack.empty()) {
      uint32_t e = stack.back();
      stack.pop_back();
      if (e >= entries || seen[e]) continue;
      seen[e] = true;
      size_t at = Entry(e);
      if (b_[at + 66] == 2 && NameIs(at, name)) {
        ++found;
        start = Word32(at + 116);
        size = Word32(at + 120) | (size_ == 512 ? 0 : uint64_t(Word32(at + 124)) << 32);
      }
      stack.push_back(Word32(at + 68));
      stack.push_back(Word32(at + 72));
    }
    return found == 1;
  }

  // The sector numbers of the chain from `start` to its end mark (at most `limit` of them); false
  // when it leaves the table or the file, or comes back to a sector it passed.
  bool Chain(uint32_t start, size_t limit, std::vector<uint32_t>& out) const {
    out.clear();
    std::vector<bool> seen(count_, false);
    for (uint32_t s = start; s != kEndOfChain && out.size() < limit;) {
      if (s >= count_ || seen[s]) return false;
      seen[s] = true;
      out.push_back(s);
      if (!Next(s, s)) return false;
    }
    return true;
  }

  size_t SectorSize() const { return size_; }
  uint64_t Cutoff() const { return cutoff_; }
  size_t Offset(uint32_t sector) const { return (size_t(sector) + 1) * size_; }

 private:
  uint16_t Word16(size_t at) const {
    uint16_t v;
    std::memcpy(&v, b_.data() + at, 2);  // little-endian hosts
    return v;
  }
  uint32_t Word32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, b_.data() + at, 4);
    return v;
  }
  void AddFatSector(uint32_t s) {
    if (s != kNoEntry && s != kEndOfChain) fat_.push_back(s);
  }
  bool Next(uint32_t s, uint32_t& next) const {
    const size_t per = size_ / 4;
    if (s / per >= fat_.size() || fat_[s / per] >= count_) return false;
    next = Word32(Offset(fat_[s / per]) + 4 * (s % per));
    return true;
  }
  size_t Entry(uint32_t e) const { return Offset(dir_[e / (size_ / 128)]) + (e % (size_ / 128)) * 128; }
  bool NameIs(size_t at, const std::string& name) const {
    if (Word16(at + 64) != 2 * (name.size() + 1) || name.size() > 31) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (static_cast<unsigned char>(name[i]) >= 128 || Word16(at + 2 * i) != static_cast<unsigned char>(name[i]))
        return false;
    return true;
  }

  std::string_view b_;
  bool ok_ = false;
  size_t size_ = 512, count_ = 0;
  uint64_t cutoff_ = 4096;
  std::vector<uint32_t> fat_;  // the sectors holding the allocation table
  std::vector<uint32_t> dir_;  // the sectors of the directory
};

// Moves the stream of `size` bytes in `sectors` to the front of `bytes` and cuts `bytes` there.
// Sector k goes to k * sectorSize, which lies before its place in the file (the header comes
// first); it can only overwrite a sector the walk has already passed when the chain does not
// climb fast enough, which the caller rules out first.
void GatherInPlace(std::string& bytes, const SectorMap& map, const std::vector<uint32_t>& sectors, uint64_t size) {
  const size_t ss = map.SectorSize();
  for (size_t k = 0; k < sectors.size(); ++k) {
    size_t n = std::min<uint64_t>(ss, size - k * ss);
    std::memmove(bytes.data() + k * ss, bytes.data() + map.Offset(sectors[k]), n);
  }
  bytes.resize(static_cast<size_t>(size));
}

// Whether GatherInPlace may run over a chain that StreamSectors (below) accepted: no sector k
// comes from a place that an earlier move already wrote (sector number >= k - 1).
bool CanGatherInPlace(const std::vector<uint32_t>& sectors) {
  for (size_t k = 0; k < sectors.size(); ++k)
    if (size_t(sectors[k]) + 1 < k) return false;
  return true;
}

}  // namespace

// ---- StorageNode ----------------------------------------------------------------------------

StorageNode StorageNode::Storage(std::string name) {
  StorageNode n;
  n.name = std::move(name);
  n.isStorage = true;
  return n;
}

StorageNode StorageNode::Stream(std::string name, std::string data) {
  StorageNode n;
  n.name = std::move(name);
  n.data = std::move(data);
  return n;
}

StorageNode& StorageNode::Add(StorageNode node) {
  children.push_back(std::move(node));
  return children.back();
}

const StorageNode* StorageNode::Find(std::string_view childName) const {
  for (const auto& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

uint64_t StorageNode::TotalBytes() const {
  uint64_t n = data.size();
  for (const auto& c : children) n += c.TotalBytes();
  return n;
}

// ---- CompoundDocument -----------------------------------------------------------------------

struct CompoundDocument::Impl {
  std::string bytes;      // the document's own copy of its bytes, or empty
  std::string_view view;  // the bytes read: `bytes`, or memory that `keep` holds
  std::shared_ptr<const void> keep;
  GsfInput* input = nullptr;
  GsfInfile* root = nullptr;
  ~Impl() {
    if (root) g_object_unref(root);
    if (input) g_object_unref(input);
  }
};

CompoundDocument::CompoundDocument() : impl_(std::make_unique<Impl>()) {}
CompoundDocument::~CompoundDocument() = default;
CompoundDocument::CompoundDocument(CompoundDocument&&) noexcept = default;
CompoundDocument& CompoundDocument::operator=(CompoundDocument&&) noexcept = default;

CompoundDocument::CompoundDocument(const std::string& path) : CompoundDocument(FromBytes(ReadLockedFile(path))) {}

CompoundDocument CompoundDocument::FromBytes(std::string bytes) {
  if (!IsStorageData(bytes)) Throw("Not a compound document", stg::kInvalidHeader);
  CompoundDocument doc;
  doc.impl_->bytes = std::move(bytes);
  doc.Open(doc.impl_->bytes);
  return doc;
}

CompoundDocument CompoundDocument::FromView(std::string_view bytes, std::shared_ptr<const void> keep) {
  if (!IsStorageData(bytes)) Throw("Not a compound document", stg::kInvalidHeader);
  CompoundDocument doc;
  doc.impl_->keep = std::move(keep);
  doc.Open(bytes);
  return doc;
}

void CompoundDocument::Open(std::string_view b) {
  InitGsf();
  impl_->view = b;
  impl_->input = gsf_input_memory_new(reinterpret_cast<const guint8*>(b.data()), static_cast<gsf_off_t>(b.size()), FALSE);
  if (!impl_->input) Throw("Cannot read the compound document", stg::kReadFault);
  GError* err = nullptr;
  impl_->root = gsf_infile_msole_new(impl_->input, &err);
  if (!impl_->root) {
    std::string why = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    Throw("Damaged compound document: " + why, stg::kDocFileCorrupt);
  }
}

bool CompoundDocument::IsStorageData(std::string_view bytes) {
  return bytes.size() >= 512 && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

bool CompoundDocument::IsStorageFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8];
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return n == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

std::vector<StorageElement> CompoundDocument::Elements() const {
  std::vector<StorageElement> out;
  int n = gsf_infile_num_children(impl_->root);
  for (int i = 0; i < n; ++i) {
    GPtr<GsfInput> child(gsf_infile_child_by_index(impl_->root, i));
    const char* name = gsf_infile_name_by_index(impl_->root, i);
    if (!child || !name) Throw("Damaged compound document: an element cannot be opened", stg::kDocFileCorrupt);
    StorageElement e;
    e.name = name;
    e.isStorage = IsStorage(child.get());
    e.size = e.isStorage ? 0 : static_cast<uint64_t>(gsf_input_size(child.get()));
    out.push_back(std::move(e));
  }
  return out;
}

std::string CompoundDocument::ReadStream(const std::string& name) const {
  GPtr<GsfInput> child(gsf_infile_child_by_name(impl_->root, name.c_str()));
  if (!child || IsStorage(child.get())) Throw("No stream named " + name, stg::kFileNotFound);
  return ReadInput(child.get(), impl_->view.size());
}

namespace {

// The sectors of the root stream `name` when the document's own walk finds the same stream as the
// storage layer opened (same size, outside the mini stream) with every sector it needs inside the
// bytes; false otherwise.
bool StreamSectors(std::string_view bytes, GsfInput* child, const std::string& name, const SectorMap& map,
                   std::vector<uint32_t>& sectors, uint64_t& size) {
  const gsf_off_t gsfSize = gsf_input_size(child);
  uint32_t start = 0;
  if (!map.FindRootStream(name, start, size) || gsfSize < 0 || size != static_cast<uint64_t>(gsfSize) ||
      size < map.Cutoff() || size == 0 ||
      !map.Chain(start, static_cast<size_t>((size + map.SectorSize() - 1) / map.SectorSize()), sectors))
    return false;
  const size_t ss = map.SectorSize();
  if (sectors.size() != (size + ss - 1) / ss) return false;
  for (size_t k = 0; k < sectors.size(); ++k)
    if (map.Offset(sectors[k]) + std::min<uint64_t>(ss, size - k * ss) > bytes.size()) return false;
  return true;
}

}  // namespace

std::string CompoundDocument::TakeStream(const std::string& name) && {
  GPtr<GsfInput> child(gsf_infile_child_by_name(impl_->root, name.c_str()));
  if (!child || IsStorage(child.get())) Throw("No stream named " + name, stg::kFileNotFound);
  // Bytes that are not the document's own (a mapped file) are read, never moved.
  if (impl_->keep) return ReadInput(child.get(), impl_->view.size());
  std::string& bytes = impl_->bytes;
  SectorMap map(bytes);
  uint64_t size = 0;
  std::vector<uint32_t> sectors;
  // The storage layer has opened the stream, so its chain is sound by that layer's checks; the
  // walk here must find the same stream or it copies.
  if (!StreamSectors(bytes, child.get(), name, map, sectors, size) || !CanGatherInPlace(sectors))
    return ReadInput(child.get(), bytes.size());
  child.reset();
  g_object_unref(impl_->root);
  impl_->root = nullptr;
  g_object_unref(impl_->input);
  impl_->input = nullptr;
  GatherInPlace(bytes, map, sectors, size);
  return std::move(bytes);
}

std::optional<std::string_view> CompoundDocument::StreamInPlace(const std::string& name) const {
  GPtr<GsfInput> child(gsf_infile_child_by_name(impl_->root, name.c_str()));
  if (!child || IsStorage(child.get())) Throw("No stream named " + name, stg::kFileNotFound);
  SectorMap map(impl_->view);
  uint64_t size = 0;
  std::vector<uint32_t> sectors;
  if (!StreamSectors(impl_->view, child.get(), name, map, sectors, size)) return std::nullopt;
  for (size_t k = 1; k < sectors.size(); ++k)
    if (sectors[k] != sectors[0] + k) return std::nullopt;
  return impl_->view.substr(map.Offset(sectors[0]), static_cast<size_t>(size));
}

StorageNode CompoundDocument::CopyStorage(const std::string& name) const {
  GPtr<GsfInput> child(gsf_infile_child_by_name(impl_->root, name.c_str()));
  if (!child || !IsStorage(child.get())) Throw("No storage named " + name, stg::kFileNotFound);
  return CopyNode(child.get(), name.c_str(), impl_->view.size(), 1);
}

StorageNode CompoundDocument::CopyAll() const {
  return CopyNode(GSF_INPUT(impl_->root), "Root Entry", impl_->view.size(), 0);
}

// ---- writing --------------------------------------------------------------------------------

namespace {

// Writes the document holding `root`'s elements into `sink` and closes it.
void WriteDocument(GsfOutput* sink, const StorageNode& root) {
  GPtr<GsfOutfile> doc(gsf_outfile_msole_new(sink));
  if (!doc) Throw("Cannot create the compound document", stg::kWriteFault);
  StorageClassId none{};
  if (root.classId != none) gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(doc.get()), root.classId.data());
  for (const auto& c : root.children) WriteNode(doc.get(), c);
  if (!gsf_output_close(GSF_OUTPUT(doc.get()))) Throw("Cannot finish the compound document", stg::kWriteFault);
}

// Runs `write` on a temporary file beside `path` and renames it into place, mapping failures of
// the file to EOleSysError by errno.
template <typename F>
void ReplaceAtomically(const std::string& path, mode_t newFileMode, F&& write) {
  try {
    AtomicFileWriter w(path, newFileMode);
    write(w);
    w.Commit();
  } catch (const EOleSysError&) {
    throw;
  } catch (const std::runtime_error& e) {
    int err = errno;
    uint32_t code = err == ENOSPC || err == EDQUOT ? stg::kMediumFull
                    : err == EACCES || err == EPERM || err == EROFS ? stg::kAccessDenied
                    : err == ENOENT ? stg::kPathNotFound
                                    : stg::kWriteFault;
    Throw(e.what(), code);
  }
}

}  // namespace

std::string BuildCompoundDocument(const StorageNode& root) {
  InitGsf();
  GPtr<GsfOutput> sink(gsf_output_memory_new());
  if (!sink) Throw("Cannot create the compound document", stg::kWriteFault);
  WriteDocument(sink.get(), root);
  gsf_off_t size = gsf_output_size(sink.get());
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink.get()));
  // Closing the document closed the sink as well.
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
}

void ReplaceFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
  ReplaceAtomically(path, newFileMode, [&](AtomicFileWriter& w) { w.Write(bytes); });
}

void ReplaceCompoundFileAtomic(const std::string& path, const StorageNode& root, mode_t newFileMode) {
  InitGsf();
  ReplaceAtomically(path, newFileMode, [&](AtomicFileWriter& w) {
    // The document goes straight into the temporary file: no copy of it is built in memory.
    int fd = dup(w.Fd());
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("Cannot write " + w.TempPath() + ": " + std::strerror(errno));
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(f, fclose);
    {
      GPtr<GsfOutput> sink(gsf_output_stdio_new_FILE(w.TempPath().c_str(), f, TRUE));
      if (!sink) Throw("Cannot create the compound document", stg::kWriteFault);
      WriteDocument(sink.get(), root);
    }
    if (std::fflush(f) != 0 || std::ferror(f))
      throw std::runtime_error("Cannot write " + w.TempPath() + ": " + std::strerror(errno));
  });
}

void WriteLockedFileAtomic(const std::string& path, std::string_view bytes, mode_t newFileMode) {
  FileLock lock(path, FileLock::Mode::Write);
  ReplaceFileAtomic(path, bytes, newFileMode);
}

void WriteCompoundFile(const std::string& path, const StorageNode& root) {
  FileLock lock(path, FileLock::Mode::Write);
  ReplaceCompoundFileAtomic(path, root);
}

}  // namespace kw
