/*
 * Plans runs of at most 256 adjoining entries and serves their reads from memory. runs_of only
 * computes the ranges; a ReadAhead built on the thread that handles a run fills that thread's
 * buffer, WindowedSource::read_at copies from it, and the destructor disowns it. The buffer is
 * thread-local, so it needs no lock, but a second ReadAhead on the same thread replaces the first
 * one's window.
 */
#include "archive/entry_runs.hpp"

#include <algorithm>
#include <new>

namespace quillfen::zip {

namespace {

constexpr std::uint64_t kWindowBytes = 1u << 20;
constexpr std::size_t kRunEntries = 256;

// Where entry `i` most likely ends: at the next entry's local header when that follows it, else
// after its header, name, an extra field as long as the directory's and its data. A wrong guess
// only costs a read outside the window.
std::uint64_t likely_end(const std::function<const Entry&(std::size_t)>& entry_at,
                         std::size_t count, std::size_t i, std::uint64_t source_size) {
  const Entry& entry = entry_at(i);
  if (i + 1 < count && entry_at(i + 1).header_offset > entry.header_offset) {
    return std::min(entry_at(i + 1).header_offset, source_size);
  }
  // Capping the recorded size keeps a huge value from wrapping the sum.
  std::uint64_t end = entry.header_offset + kLocalHeaderSize + entry.name.size() + 64 +
                      std::min(entry.compressed_size, source_size);
  return std::min(end, source_size);
}

struct Window {
  const WindowedSource* owner = nullptr;
  std::uint64_t start = 0;
  std::vector<std::uint8_t> bytes;
};

Window& window_of_thread() {
  thread_local Window window;
  return window;
}

}  // namespace

std::vector<EntryRun> runs_of(std::size_t count,
                              const std::function<const Entry&(std::size_t)>& entry_at,
                              std::uint64_t source_size) {
  std::vector<EntryRun> runs;
  std::size_t i = 0;
  while (i < count) {
    EntryRun run{i, i + 1, 0, 0, ZipReader::memory_cost(entry_at(i))};
    std::uint64_t start = std::min(entry_at(i).header_offset, source_size);
    std::uint64_t end = std::max(start, likely_end(entry_at, count, i, source_size));
    // Entries at 0, 400 and 900 KiB, the last ending at 1100 KiB: the second joins (900 fits in
    // 1024), the third starts a new run.
    while (run.end < count && run.end - run.first < kRunEntries &&
           entry_at(run.end).header_offset == end) {
      std::uint64_t next_end = likely_end(entry_at, count, run.end, source_size);
      if (next_end < end || next_end - start > kWindowBytes) break;
      end = next_end;
      run.cost = std::max(run.cost, ZipReader::memory_cost(entry_at(run.end)));
      ++run.end;
    }
    // False only for a lone entry larger than the window; its window_size stays 0 and ReadAhead
    // skips it.
    if (end - start <= kWindowBytes) {
      run.window_start = start;
      run.window_size = end - start;
      run.cost += run.window_size;
    }
    runs.push_back(run);
    i = run.end;
  }
  return runs;
}

Result<void, ZipError> WindowedSource::read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> out) const {
  const Window& window = window_of_thread();
  // The size is compared first so that the subtraction cannot wrap. With 500 bytes held from 1000,
  // a read of 100 at 1400 is served here, one of 101 goes to the source.
  if (window.owner == this && offset >= window.start && out.size() <= window.bytes.size() &&
      offset - window.start <= window.bytes.size() - out.size()) {
    std::copy_n(window.bytes.data() + (offset - window.start), out.size(), out.data());
    return {};
  }
  auto read = inner_.read_at(offset, out);
  if (!read) note_failure(offset, out.size());
  return read;
}

ReadAhead::ReadAhead(const WindowedSource* source, const EntryRun& run) {
  Window& window = window_of_thread();
  // Disowned until the read succeeds, so a half-filled buffer never answers a read.
  window.owner = nullptr;
  if (source == nullptr || run.window_size == 0) return;
  try {
    window.bytes.resize(static_cast<std::size_t>(run.window_size));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!source->inner_.read_at(run.window_start, window.bytes)) {
    source->note_failure(run.window_start, window.bytes.size());
    return;
  }
  window.start = run.window_start;
  window.owner = source;
}

ReadAhead::~ReadAhead() {
  Window& window = window_of_thread();
  window.owner = nullptr;
  // Smaller buffers stay allocated for the thread's next run.
  if (window.bytes.capacity() > kWindowBytes) window.bytes = {};
}

void WindowedSource::note_failure(std::uint64_t offset, std::size_t size) const {
  // The flag is never cleared, even if a later read succeeds.
  if (offset <= inner_.size() && size <= inner_.size() - offset) unreadable_.store(true);
}

}  // namespace quillfen::zip
