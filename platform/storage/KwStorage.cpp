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
#include <cstring>
#include <mutex>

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
  std::string bytes;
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
  InitGsf();
  if (!IsStorageData(bytes)) Throw("Not a compound document", stg::kInvalidHeader);
  CompoundDocument doc;
  doc.impl_->bytes = std::move(bytes);
  const std::string& b = doc.impl_->bytes;
  doc.impl_->input = gsf_input_memory_new(reinterpret_cast<const guint8*>(b.data()), static_cast<gsf_off_t>(b.size()), FALSE);
  if (!doc.impl_->input) Throw("Cannot read the compound document", stg::kReadFault);
  GError* err = nullptr;
  doc.impl_->root = gsf_infile_msole_new(doc.impl_->input, &err);
  if (!doc.impl_->root) {
    std::string why = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    Throw("Damaged compound document: " + why, stg::kDocFileCorrupt);
  }
  return doc;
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
  return ReadInput(child.get(), impl_->bytes.size());
}

StorageNode CompoundDocument::CopyStorage(const std::string& name) const {
  GPtr<GsfInput> child(gsf_infile_child_by_name(impl_->root, name.c_str()));
  if (!child || !IsStorage(child.get())) Throw("No storage named " + name, stg::kFileNotFound);
  return CopyNode(child.get(), name.c_str(), impl_->bytes.size(), 1);
}

StorageNode CompoundDocument::CopyAll() const {
  return CopyNode(GSF_INPUT(impl_->root), "Root Entry", impl_->bytes.size(), 0);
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
