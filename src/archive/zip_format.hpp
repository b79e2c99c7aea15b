// The parts of the ZIP container that the writer and the reader share: record signatures and
// sizes, little-endian field access, MS-DOS timestamps, an uninitialised byte buffer and a UTF-8
// check for entry names.
//
// Pure helpers; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "util/memory.hpp"
#include "util/utf8.hpp"

namespace quillfen::zip {

inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;

// Sizes and offsets at or above this need ZIP64 fields.
inline constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFF;
inline constexpr std::uint64_t kZip64EntryThreshold = 0xFFFF;

inline constexpr std::uint16_t kVersionMadeBy = 0x032E;  // host 3 (Unix), format 4.6
inline constexpr std::uint16_t kVersionNeeded = 20;
inline constexpr std::uint16_t kVersionNeededZip64 = 45;
inline constexpr std::uint16_t kFlagEncrypted = 1 << 0;
// Sizes and CRC-32 follow the data instead of filling the local header (streaming writers).
inline constexpr std::uint16_t kFlagDataDescriptor = 1 << 3;
inline constexpr std::uint16_t kFlagUtf8Name = 1 << 11;

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodZstd = 93;
inline constexpr std::uint16_t kMethodAes = 99;

inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraAes = 0x9901;

inline constexpr std::uint8_t kHostDos = 0;
inline constexpr std::uint8_t kHostUnix = 3;

inline constexpr std::uint32_t kFileAttributes = 0100644u << 16;
inline constexpr std::uint32_t kDirectoryAttributes = 040755u << 16;

inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load64(const std::uint8_t* p) {
  return load32(p) | (static_cast<std::uint64_t>(load32(p + 4)) << 32);
}
inline std::uint8_t* store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}
inline std::uint8_t* store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v));
  return store16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
inline std::uint8_t* store64(std::uint8_t* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  return store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// MS-DOS date and time fields as stored in the headers.
struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00

  bool operator==(const DosDateTime&) const = default;
};

// `when` as UTC wall-clock time; years the format cannot hold become 1980-01-01 00:00:00.
DosDateTime dos_date_time(std::chrono::system_clock::time_point when);
inline DosDateTime dos_date_time_now() {
  return dos_date_time(std::chrono::system_clock::now());
}

using quillfen::is_utf8;

// True when `text` holds a byte outside ASCII.
inline bool has_non_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// A growable byte buffer that does not zero what it allocates: files and compressed data are
// overwritten at once, and clearing hundreds of megabytes first shows up in the profile. Large
// allocations are mapped at once (see prefault), as they are about to be written.
class Buffer {
 public:
  Buffer() = default;
  // A moved-from buffer is empty, so that it can never be recycled with a stale capacity.
  Buffer(Buffer&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // Makes room for `n` bytes, dropping the contents when it has to grow.
  void reserve_discarding(std::size_t n) {
    if (n <= capacity_) return;
    release();
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    prefault(data_.get(), n);
    capacity_ = n;
    size_ = 0;
  }
  // Makes room for `n` bytes, keeping the contents.
  void reserve_keeping(std::size_t n) {
    if (n <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    prefault(bigger.get(), n);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void set_size(std::size_t n) { size_ = n; }
  void clear() { size_ = 0; }
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quillfen::zip
