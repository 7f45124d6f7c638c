// Bounds-checked little-endian reads over a file's bytes, shared by the module readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmor::host {

class ByteView {
 public:
  explicit ByteView(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t Size() const { return bytes_.size(); }
  std::span<const uint8_t> Bytes() const { return bytes_; }

  // Whether [offset, offset + length) lies inside, without overflowing.
  bool Contains(size_t offset, size_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }

  // Each read answers false, leaving `value` alone, when the bytes are not all there.
  bool U8(size_t offset, uint8_t& value) const {
    if (!Contains(offset, 1)) return false;
    value = bytes_[offset];
    return true;
  }
  bool U16(size_t offset, uint16_t& value) const {
    if (!Contains(offset, 2)) return false;
    value = static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
    return true;
  }
  bool U32(size_t offset, uint32_t& value) const {
    if (!Contains(offset, 4)) return false;
    value = static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
            static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
            static_cast<uint32_t>(bytes_[offset + 3]) << 24;
    return true;
  }
  bool U64(size_t offset, uint64_t& value) const {
    uint32_t low = 0, high = 0;
    if (!U32(offset, low) || !U32(offset + 4, high)) return false;
    value = static_cast<uint64_t>(high) << 32 | low;
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace velmor::host
