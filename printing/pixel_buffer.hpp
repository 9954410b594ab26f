#pragma once
// The bytes of a decoded picture. It can take over a buffer the decoder allocated with malloc, so a
// large picture is never copied (each copy costs a fresh allocation and its page faults).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace qp {

class PixelBuffer {
 public:
  PixelBuffer() = default;
  // `size` zero bytes.
  explicit PixelBuffer(std::size_t size) : bytes_(allocate(size, true)), size_(size) {}
  PixelBuffer(const std::vector<std::uint8_t>& bytes) : PixelBuffer(bytes.data(), bytes.size()) {}
  PixelBuffer(const std::uint8_t* data, std::size_t size) : bytes_(allocate(size, false)), size_(size) {
    if (size) std::memcpy(bytes_.get(), data, size);
  }
  // Takes ownership of `size` bytes allocated with malloc.
  static PixelBuffer adopt(std::uint8_t* malloced, std::size_t size) {
    PixelBuffer buffer;
    buffer.bytes_.reset(malloced);
    buffer.size_ = size;
    return buffer;
  }

  PixelBuffer(const PixelBuffer& other) : PixelBuffer(other.data(), other.size()) {}
  PixelBuffer& operator=(const PixelBuffer& other) {
    if (this != &other) *this = PixelBuffer(other);
    return *this;
  }
  PixelBuffer(PixelBuffer&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
    other.size_ = 0;
  }
  PixelBuffer& operator=(PixelBuffer&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    other.size_ = 0;
    return *this;
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint8_t& operator[](std::size_t i) { return bytes_.get()[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_.get()[i]; }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }

  friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  static std::uint8_t* allocate(std::size_t size, bool zeroed) {
    if (size == 0) return nullptr;
    void* p = zeroed ? std::calloc(size, 1) : std::malloc(size);
    if (!p) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
  }
  std::unique_ptr<std::uint8_t, Free> bytes_;
  std::size_t size_ = 0;
};

}  // namespace qp
