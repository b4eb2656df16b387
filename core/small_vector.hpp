#pragma once
// A vector whose first N elements live inside it: a tensor has few buffers (a dense one 1, CSR
// 3), so the lists of them cost no allocation until they outgrow N. For trivially copyable T.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace tervox::core {

template <class T, std::size_t N>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T> && N > 0);

 public:
  SmallVector() = default;
  // The moved-from vector is left empty.
  SmallVector(SmallVector&& other) noexcept { take(other); }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }
  SmallVector(const SmallVector&) = delete;
  SmallVector& operator=(const SmallVector&) = delete;

  // Room for `capacity` elements; past N every element moves to the heap. May throw bad_alloc.
  void reserve(std::size_t capacity) {
    if (on_heap_) {
      heap_.reserve(capacity);
    } else if (capacity > N) {
      spill(capacity);
    }
  }

  // Appends; when it throws (bad_alloc), the vector is unchanged.
  void push_back(const T& value) {
    if (!on_heap_ && size_ < N) {
      inline_[size_++] = value;
      return;
    }
    if (!on_heap_) spill(2 * N);
    if (heap_.size() == heap_.capacity()) heap_.reserve(std::max<std::size_t>(2 * heap_.capacity(), 4));
    heap_.push_back(value);
    ++size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return on_heap_ ? heap_.data() : inline_.data(); }
  const T* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  std::span<T> all() { return {data(), size_}; }
  std::span<const T> all() const { return {data(), size_}; }

 private:
  // Moves the elements to the heap, with room for `capacity`.
  void spill(std::size_t capacity) {
    std::vector<T> heap;
    heap.reserve(std::max(capacity, size_));
    heap.assign(data(), data() + size_);
    heap_ = std::move(heap);
    on_heap_ = true;
  }

  void take(SmallVector& other) noexcept {
    inline_ = other.inline_;
    heap_ = std::move(other.heap_);
    on_heap_ = std::exchange(other.on_heap_, false);
    size_ = std::exchange(other.size_, 0);
    other.heap_ = std::vector<T>();
  }

  std::array<T, N> inline_{};  // the elements until the vector outgrows them
  std::vector<T> heap_;        // every element once it has
  bool on_heap_ = false;
  std::size_t size_ = 0;
};

}  // namespace tervox::core
