// Owned, growable bytes in malloc'ed memory, and read-only views of bytes.
// A ByteVector's memory can be released to a Buffer whose finalizer calls
// free(); growth fails as described in memory.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <string_view>
#include <utility>

#include "module/memory.h"

namespace w8 {

// Borrowed bytes; never kept beyond the call that received them.
struct ByteView {
  const uint8_t* data = nullptr;
  std::size_t size = 0;

  ByteView() = default;
  ByteView(const uint8_t* bytes, std::size_t length) : data(bytes), size(length) {}
  explicit ByteView(std::string_view text)
      : data(reinterpret_cast<const uint8_t*>(text.data())), size(text.size()) {}
  ByteView first(std::size_t n) const { return {data, n}; }
  ByteView last(std::size_t n) const { return {data + (size - n), n}; }
};

class ByteVector {
 public:
  ByteVector() = default;
  explicit ByteVector(ByteView bytes) { append(bytes); }
  ~ByteVector() { std::free(data_); }
  ByteVector(ByteVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteVector& operator=(ByteVector&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteVector(const ByteVector&) = delete;
  ByteVector& operator=(const ByteVector&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_, size_}; }

  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    data_ = static_cast<uint8_t*>(reallocate(data_, capacity));
    capacity_ = capacity;
  }
  void append(ByteView bytes) {
    if (bytes.size == 0) return;
    if (bytes.size > capacity_ - size_) {
      if (bytes.size > SIZE_MAX - size_) allocationFailed(SIZE_MAX);
      std::size_t needed = size_ + bytes.size;
      std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
      reserve(needed > doubled ? needed : doubled);
    }
    std::memcpy(data_ + size_, bytes.data, bytes.size);
    size_ += bytes.size;
  }
  void resize(std::size_t size) {
    reserve(size);
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
  }
  // Counts `count` bytes written straight into the spare capacity.
  void grew(std::size_t count) {
    if (count > capacity_ - size_) std::abort();  // wrote past the capacity
    size_ += count;
  }
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
  }
  // Overwrites the whole allocation with zeros (for key material), keeping
  // the size.
  void wipe() {
    if (data_ != nullptr) explicit_bzero(data_, capacity_);
  }
  // Gives up the memory (free() releases it); the vector is empty afterwards.
  uint8_t* release() {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace w8
