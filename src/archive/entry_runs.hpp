// Neighbouring small entries handled as one item, their bytes read with one read: an archive of
// many small saves would otherwise cost several reads and a hand-over between threads for every
// entry. Whoever handles a run reads its window ahead through a WindowedSource, and the reader
// reading through that source then finds the entries' headers and data there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/zip_reader.hpp"

namespace quillfen::zip {

// A run of entries, and the part of the archive that holds them (empty when they are not worth
// reading ahead: a large entry, or entries out of order).
struct EntryRun {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t window_start = 0;
  std::uint64_t window_size = 0;
  // The memory the run holds at once: its window and the costliest of its entries.
  std::uint64_t cost = 0;
};

// Splits the `count` entries given by `entry_at` (in directory order, some of the archive's
// entries left out or not) into runs whose windows span at most 1 MiB of the archive of
// `source_size` bytes, including whatever lies between them.
std::vector<EntryRun> runs_of(std::size_t count,
                              const std::function<const Entry&(std::size_t)>& entry_at,
                              std::uint64_t source_size);

// A source that serves reads from a window of itself read ahead by the calling thread, and every
// other read from the source it wraps.
class WindowedSource final : public Source {
 public:
  explicit WindowedSource(const Source& inner) : inner_(inner) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<void, ZipError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

  // Whether a read of bytes the source has failed: the archive could not be read, which tells
  // nothing of its soundness (a read past its end is what a cut archive gives).
  bool unreadable() const { return unreadable_.load(); }

 private:
  friend class ReadAhead;
  void note_failure(std::uint64_t offset, std::size_t size) const;

  const Source& inner_;
  mutable std::atomic<bool> unreadable_{false};
};

// Reads the window of `run` ahead through `source` (when there is one) for the calling thread,
// until it goes. A window that cannot be read is simply not kept: the reads then go to the source
// and meet its error.
class ReadAhead {
 public:
  ReadAhead(const WindowedSource* source, const EntryRun& run);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
};

}  // namespace quillfen::zip
