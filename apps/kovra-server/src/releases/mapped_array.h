// A growing array of plain records in its own anonymous memory mapping: freeing it gives the
// memory straight back to the system, whatever the allocator would keep.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kovra {

// Keeps records contiguous in one private anonymous mapping that is enlarged by remapping. Adding
// records beyond the capacity goes through grow_to, which may move the block, so pointers and
// references taken before are stale afterwards. size_ counts the records in use, capacity_ those
// the mapping has room for, and bytes_ is the mapped length that mremap and munmap need.
template <class T>
class MappedArray {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");

 public:
  MappedArray() = default;
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  MappedArray(MappedArray&& other) noexcept { swap(other); }
  // The old mapping ends up in the local and is unmapped on return; on self-move the content goes
  // out and comes back unchanged.
  MappedArray& operator=(MappedArray&& other) noexcept {
    MappedArray gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~MappedArray() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  void reserve(std::size_t count) {
    if (count > capacity_) grow_to(count);
  }
  void push_back(const T& item) {
    // Doubling keeps the number of remaps logarithmic in the number of records pushed.
    if (size_ == capacity_) grow_to(capacity_ < 1024 ? 1024 : capacity_ * 2);
    std::memcpy(static_cast<void*>(data_ + size_), &item, sizeof(T));
    ++size_;
  }
  void append(const T* items, std::size_t count) {
    if (count == 0) return;
    if (size_ + count > capacity_) grow_to(std::max(size_ + count, capacity_ * 2));
    std::memcpy(static_cast<void*>(data_ + size_), items, count * sizeof(T));
    size_ += count;
  }
  // `count` records, the new ones zero (fresh pages of a mapping are).
  void resize_zeroed(std::size_t count) {
    reserve(count);
    // Records left behind by an earlier shrink still hold old bytes, so the added range is cleared
    // explicitly.
    if (count > size_) std::memset(static_cast<void*>(data_ + size_), 0, (count - size_) * sizeof(T));
    size_ = count;
  }
  // Gives up the capacity too, so the next record added maps memory anew.
  void clear() { release(); }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t bytes_ = 0;

  void swap(MappedArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(bytes_, other.bytes_);
  }

  void grow_to(std::size_t count) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Keeps the byte count and its rounding below from wrapping around.
    if (count > (static_cast<std::size_t>(-1) - page) / sizeof(T)) throw std::bad_alloc();
    // Whole pages: with 4096-byte pages, 1025 four-byte records need 4100 bytes, get 8192, and
    // capacity_ becomes 2048.
    const std::size_t bytes = (count * sizeof(T) + page - 1) / page * page;
    void* at = data_ ? mremap(data_, bytes_, bytes, MREMAP_MAYMOVE)
                     : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Throws before a member changes, so the array keeps its old mapping and records.
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<T*>(at);
    bytes_ = bytes;
    capacity_ = bytes / sizeof(T);
  }

  void release() {
    if (data_) munmap(data_, bytes_);
    data_ = nullptr;
    size_ = capacity_ = bytes_ = 0;
  }
};

}  // namespace kovra
