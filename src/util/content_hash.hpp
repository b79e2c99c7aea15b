// 128-bit content hashes (XXH3-128) that tell an unchanged save file, or an unchanged piece of an
// archive, from a changed one.
//
// Not a cryptographic hash: it guards against accidents (a save rewritten with the same size and
// time, a damaged archive), not against someone forging files, and is fast enough (tens of GB/s)
// to hash every byte a backup reads. Pure computation; one ContentHasher per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillfen {

struct ContentHash {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  bool operator==(const ContentHash&) const = default;
};

// The hash of `size` bytes at `data` (which may be null when `size` is 0).
ContentHash content_hash(const void* data, std::size_t size);

// The hash of bytes fed in order, equal to content_hash of them all at once.
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(ContentHasher&&) noexcept;
  ContentHasher& operator=(ContentHasher&&) noexcept;
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void update(const void* data, std::size_t size);
  // The hash of everything fed so far; feeding may go on.
  ContentHash digest() const;
  // Forgets everything fed.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillfen
