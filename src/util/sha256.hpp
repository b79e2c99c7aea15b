// SHA-256 (FIPS 180-4) of byte streams, for telling two archives apart by their contents.
//
// A small implementation of our own because no library already linked offers a strong hash, and
// an archive's identity is worth one more dependency only if this one proves too slow. Pure
// computation; one Sha256 object per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/errors.hpp"

namespace quillfen {

class Sha256 {
 public:
  Sha256();
  // Feeds the next bytes of the message.
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits. The object is spent afterwards.
  std::string hex_digest();

 private:
  void compress(const unsigned char* block);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

// The SHA-256 of `bytes` in hexadecimal.
std::string sha256_hex(std::string_view bytes);

// The SHA-256 of the file at `path` in hexadecimal, read piece by piece; IoError when it cannot
// be read.
Result<std::string, IoError> sha256_of_file(const std::filesystem::path& path);

}  // namespace quillfen
