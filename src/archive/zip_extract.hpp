// Unpacking a whole archive into a folder.
//
// Every entry name is checked before anything is written: a name holding a NUL, an absolute name
// or one that climbs out of the folder fails the whole extraction with "Invalid file path", as do
// encrypted entries and unknown methods. Folders are created first; then files are decompressed
// and written on every core, within a fixed memory budget. No symbolic link is ever created:
// entries that describe links are skipped, and files are opened without following links.
// Permission bits an entry carries are applied masked to 0o777; folders always keep their owner's
// access so that the extracted tree can be moved and removed.
//
// Safe to call from several threads for different folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "archive/zip_reader.hpp"
#include "util/errors.hpp"

namespace quillfen::zip {

class WindowedSource;

struct ExtractOptions {
  // Threads that decompress; 0 means one per core.
  unsigned threads = 0;
  // Bytes of compressed and decompressed data held at once (an entry larger than this is
  // decompressed alone).
  std::size_t bytes_in_flight = 32u << 20;
  // Told of file contents as they are decompressed: (0, length) for each piece and (1, 0) at the
  // end of each file entry. Called from every extracting thread at once.
  std::function<void(std::uint64_t files, std::uint64_t bytes)> on_extracted = nullptr;
  // Entries for which this answers true are neither read nor written, nor are folders made for
  // them; the check of names still covers them.
  std::function<bool(const Entry& entry)> skip = nullptr;
  // The source the reader reads through, when it is a windowed one: neighbouring small files are
  // then read with one read.
  const WindowedSource* windows = nullptr;
};

// Runs `work(i, scratch)` for every i below `count` on `threads` threads (0: one per core, never
// more than there are items), taking items in order, each thread with its own scratch. The items
// held at once cost at most `bytes_in_flight` by `cost(i)` (an item costlier than that runs
// alone). After a failure no further item starts; the error is the one of the lowest failing
// item, which is the one a run in order would have met first.
using ItemCost = std::function<std::uint64_t(std::size_t item)>;
using ItemWork = std::function<Result<void, ZipError>(std::size_t item, DecodeScratch& scratch)>;
Result<void, ZipError> run_in_parallel(std::size_t count, const ItemCost& cost,
                                       const ItemWork& work, unsigned threads,
                                       std::size_t bytes_in_flight);

// Extracts every entry of `reader` under `folder`, which must exist. On failure, what was
// extracted so far stays; the error is the one of the first failing entry in directory order.
Result<void, ZipError> extract_all(const ZipReader& reader, const std::filesystem::path& folder,
                                   ExtractOptions options = {});

}  // namespace quillfen::zip
