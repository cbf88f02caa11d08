#pragma once
// Compound documents: one file holding a root storage of named streams and sub-storages.
// Reading takes the whole file into memory under a read lock and answers from there (a stream
// can be taken out of that buffer itself, without a second copy of the file); writing
// builds the complete document from an in-memory tree in one go (small streams go into the
// mini stream, large files get extended sector tables) and replaces the file atomically.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KwAtomicFile.h"
#include "KwFileLock.h"

namespace kw {

using StorageClassId = std::array<uint8_t, 16>;

// An in-memory storage or stream: what a document holds, in the order of its elements.
struct StorageNode {
  std::string name;
  bool isStorage = false;
  std::string data;                   // the bytes of a stream
  std::vector<StorageNode> children;  // the elements of a storage
  StorageClassId classId{};           // a storage's class identifier (all zero: none)

  static StorageNode Storage(std::string name);
  static StorageNode Stream(std::string name, std::string data);
  StorageNode& Add(StorageNode node);  // appends an element; returns it
  const StorageNode* Find(std::string_view childName) const;
  uint64_t TotalBytes() const;         // stream bytes of this node and all below it
};

struct StorageElement {
  std::string name;
  bool isStorage = false;
  uint64_t size = 0;  // stream size in bytes; 0 for storages
};

// A compound document opened for reading. Failures raise EOleSysError: kFileNotFound,
// kShareViolation or kLockViolation from the file lock, kInvalidHeader when the bytes are no
// compound document, kDocFileCorrupt when its structure is broken.
class CompoundDocument {
 public:
  explicit CompoundDocument(const std::string& path);
  static CompoundDocument FromBytes(std::string bytes);
  // Over bytes the document does not own (a mapped file): they must stay as they are while
  // `keep` lives, and the document holds `keep` for its lifetime.
  static CompoundDocument FromView(std::string_view bytes, std::shared_ptr<const void> keep);
  ~CompoundDocument();
  CompoundDocument(CompoundDocument&&) noexcept;
  CompoundDocument& operator=(CompoundDocument&&) noexcept;

  // Whether a file or a block of bytes starts with the compound-document signature.
  static bool IsStorageFile(const std::string& path);
  static bool IsStorageData(std::string_view bytes);

  std::vector<StorageElement> Elements() const;               // of the root, in directory order
  std::string ReadStream(const std::string& name) const;      // a root stream, whole
  // A root stream, whole, made out of the document's own buffer: the stream's sectors are moved
  // together in place, so the bytes read from the file become the stream's and no second copy of
  // them is made. Spends the document (only destruction and assignment remain). A stream whose
  // sectors cannot be gathered so is copied out as ReadStream does, with the same errors.
  std::string TakeStream(const std::string& name) &&;
  // A root stream whose sectors follow one another in the document's bytes, as those bytes (no
  // copy; valid while the bytes are). Nothing when the stream lies in pieces or its sectors do not
  // agree with the storage layer's reading; a missing stream throws as ReadStream.
  std::optional<std::string_view> StreamInPlace(const std::string& name) const;
  StorageNode CopyStorage(const std::string& name) const;     // a root sub-storage, deep copy
  StorageNode CopyAll() const;                                // the whole document

 private:
  CompoundDocument();
  void Open(std::string_view bytes);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes of a complete compound document holding `root`'s elements (and its class id).
std::string BuildCompoundDocument(const StorageNode& root);

// Writes `root` as a compound document over `path`: under a write lock, to a temporary file in
// the same folder, renamed into place. On failure the old file stays whole.
void WriteCompoundFile(const std::string& path, const StorageNode& root);

// Replaces a plain file with `bytes` the same way (write lock, temporary file, rename). A file
// that did not exist yet gets `newFileMode` (see AtomicFileWriter).
void WriteLockedFileAtomic(const std::string& path, std::string_view bytes,
                           mode_t newFileMode = AtomicFileWriter::kUsualFileMode);

// Writes the compound document holding `root`'s elements to a temporary file beside `path` and
// renames it into place, as ReplaceFileAtomic; the document is not built in memory first. The
// caller holds the write lock.
void ReplaceCompoundFileAtomic(const std::string& path, const StorageNode& root,
                               mode_t newFileMode = AtomicFileWriter::kUsualFileMode);

// Writes `bytes` to a temporary file beside `path` and renames it into place, mapping failures
// to EOleSysError. The caller holds the write lock.
void ReplaceFileAtomic(const std::string& path, std::string_view bytes,
                       mode_t newFileMode = AtomicFileWriter::kUsualFileMode);

}  // namespace kw
