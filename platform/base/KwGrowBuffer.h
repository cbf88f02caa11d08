#pragma once
// A buffer of plain items (copied as bytes) that grows without copying them once it is large: from
// 1 MiB on it is a mapping of its own, which the kernel moves to a larger place by its page tables
// when it grows, so a table of millions of entries built one by one is never copied, and never
// held twice while it grows. The room ahead of the last item is made present a few MiB at a time
// by the background threads of PrefaultAhead, never far beyond what is used. No Qt.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kw {

namespace memory_detail {
// Room of at least `want` bytes holding the first `used` bytes of `p` (room of `room` bytes, a
// mapping of its own when `mapped`); updates `room` and `mapped`. Throws std::bad_alloc.
void* GrowRoom(void* p, size_t used, size_t& room, size_t want, bool& mapped);
void FreeRoom(void* p, size_t room, bool mapped);
// Gives back the whole pages of a mapped room past `used`; `present` becomes `used`.
void TrimRoom(void* p, size_t used, size_t& present, size_t room);
// Queues the next stretches of [present, room) for making present, so that the room stays
// present a few MiB ahead of `end`; sets `trigger` to the end at which to call again.
void MakePresentAhead(void* p, size_t end, size_t& present, size_t& trigger, size_t room);
}  // namespace memory_detail

template <class T>
class GrowBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return room_ / sizeof(T); }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  // Room for at least n items.
  void reserve(size_t n) {
    if (n > capacity()) Move(n);
  }
  // Room for at least n items that are about to be added: all of it is made present now (in the
  // background) instead of a few MiB at a time.
  void reserveToFill(size_t n) {
    reserve(n);
    if (mapped_) memory_detail::MakePresentAhead(data_, room_, present_, trigger_, room_);
  }
  void push_back(const T& v) {
    if (size_ == capacity()) Move(Grown(size_ + 1));
    Ahead(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, size_t n) {
    if (n > capacity() - size_) {
      // Items of this buffer itself move with it.
      const bool own = p >= data_ && p < data_ + size_;
      const size_t at = own ? size_t(p - data_) : 0;
      Move(Grown(size_ + n));
      if (own) p = data_ + at;
    }
    Ahead(size_ + n);
    if (n) std::memcpy(static_cast<void*>(data_ + size_), p, n * sizeof(T));
    size_ += n;
  }
  void clear() { size_ = 0; }
  // Gives back the pages of the room past the last item (the room itself stays).
  void trim() {
    if (mapped_) memory_detail::TrimRoom(data_, size_ * sizeof(T), present_, room_);
    trigger_ = mapped_ ? present_ : SIZE_MAX;
  }
  // Gives the room back.
  void release() {
    memory_detail::FreeRoom(data_, room_, mapped_);
    data_ = nullptr;
    size_ = room_ = present_ = 0;
    trigger_ = SIZE_MAX;
    mapped_ = false;
  }

 private:
  size_t Grown(size_t need) const {
    const size_t twice = capacity() * 2;
    return need > twice ? need : twice < 64 ? 64 : twice;
  }
  void Move(size_t items) {
    data_ = static_cast<T*>(memory_detail::GrowRoom(data_, size_ * sizeof(T), room_, items * sizeof(T), mapped_));
    // Pages of a mapping stay present when it moves; a small buffer is left to the allocator.
    present_ = mapped_ ? size_ * sizeof(T) : room_;
    trigger_ = mapped_ ? present_ : SIZE_MAX;
  }
  void Ahead(size_t items) {
    if (items * sizeof(T) > trigger_) memory_detail::MakePresentAhead(data_, items * sizeof(T), present_, trigger_, room_);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t room_ = 0;     // bytes
  size_t present_ = 0;  // bytes from the start queued for making present (all of a small buffer)
  size_t trigger_ = SIZE_MAX;  // the end in bytes past which more is queued
  bool mapped_ = false;
};

}  // namespace kw
