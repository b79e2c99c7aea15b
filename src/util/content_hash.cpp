/*
 * Wraps XXH3-128 in a one-shot function and an incremental hasher that share one result
 * conversion.
 */
#include "util/content_hash.hpp"

#include <xxhash.h>

namespace quillfen {

namespace {

ContentHash from_xxh(XXH128_hash_t hash) {
  return {hash.low64, hash.high64};
}

}  // namespace

ContentHash content_hash(const void* data, std::size_t size) {
  static const unsigned char kNothing = 0;
  // A null pointer with size 0 is replaced by a real address before it reaches the library.
  return from_xxh(XXH3_128bits(size == 0 ? &kNothing : data, size));
}

// Owns the library's state. A moved-from hasher has none, so it may be just assigned or destroyed.
struct ContentHasher::State {
  XXH3_state_t* xxh = XXH3_createState();
  ~State() { XXH3_freeState(xxh); }
};

ContentHasher::ContentHasher() : state_(std::make_unique<State>()) {
  reset();
}

ContentHasher::~ContentHasher() = default;
ContentHasher::ContentHasher(ContentHasher&&) noexcept = default;
ContentHasher& ContentHasher::operator=(ContentHasher&&) noexcept = default;

void ContentHasher::update(const void* data, std::size_t size) {
  if (size != 0) XXH3_128bits_update(state_->xxh, data, size);
}

ContentHash ContentHasher::digest() const {
  return from_xxh(XXH3_128bits_digest(state_->xxh));
}

void ContentHasher::reset() {
  XXH3_128bits_reset(state_->xxh);
}

}  // namespace quillfen
