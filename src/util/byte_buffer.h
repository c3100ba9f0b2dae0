#pragma once
// A growable block of bytes that reports a memory failure instead of
// throwing, and that grows without copying once it is large.
//
// The bytes live in one block from malloc. glibc gives a large block a
// mapping of its own (from 128 KiB, or up to 32 MiB once it has raised that
// threshold), and realloc moves such a mapping with mremap, page tables
// rather than bytes: a payload of hundreds of megabytes grows piece by
// piece without ever being held twice.
//
// Header only: the page bridge's web process extension links no library of
// the program. Move-only; a moved-from buffer is empty.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace cadra {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { std::free(data_); }

  // A buffer holding a copy of `bytes`; empty when memory cannot be had.
  static ByteBuffer copy_of(std::span<const uint8_t> bytes) {
    ByteBuffer buffer;
    buffer.append({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, bytes.size());
    return buffer;
  }

  // Appends the bytes. The block at least doubles when it grows, but never
  // past `most` bytes (the size the caller expects in all), unless the
  // bytes need more. Answers false, with nothing appended, when memory
  // cannot be had.
  bool append(std::string_view bytes, size_t most) {
    if (bytes.empty()) return true;
    if (bytes.size() > SIZE_MAX - size_) return false;
    const size_t needed = size_ + bytes.size();
    if (needed > capacity_) {
      size_t grown = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : 2 * capacity_;
      if (grown > most) grown = most;
      if (grown < needed) grown = needed;
      void* block = std::realloc(data_, grown);
      if (!block) return false;
      data_ = static_cast<uint8_t*>(block);
      capacity_ = grown;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = needed;
    return true;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace cadra
