// A ZIP writer that compresses entries on every core while writing the archive strictly in the
// order the entries were added.
//
// Every header field is fixed: version made by 0x032E, version needed 20, flag bit 11 exactly for
// names with non-ASCII bytes, sizes and CRC-32 in the local header and the central directory (no
// data descriptor), external attributes 0o100644 / 0o40755 shifted into the high half, no extra
// fields and no comments. Files are raw deflate at level 6, directories stored and empty. ZIP64
// end records appear only past 65535 entries or a central directory beyond 4 GiB; entries of
// 4 GiB or more are refused.
//
// A file larger than the chunk size is compressed in pieces on all cores and spliced into one
// deflate stream (see deflate_splice.hpp).
//
// Memory stays bounded however large the save: files wait for room in a fixed byte budget before
// they are read, and at most one file larger than the budget is in flight beside them, so the
// peak is about twice the largest file plus twice the budget. Buffers and compressors are reused
// across entries.
//
// One ZipWriter is used from one thread; it runs its own worker threads internally.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "archive/zip_format.hpp"
#include "errors.hpp"

struct libdeflate_compressor;

namespace quillfen::zip {

// The writer's own I/O error: an entry of 4 GiB or more, which would need a ZIP64 entry.
inline constexpr std::string_view kLargeFileMessage = "Large file option has not been set";
const std::error_category& zip_io_category();
IoError large_file_error(std::string path);

// Files at or above this size cannot be packed.
inline constexpr std::uint64_t kMaxFileSize = kZip64Threshold;

// Failures of writing: an I/O error while writing entry data, or a ZIP error while starting or
// finishing entries and the archive.
using WriteError = std::variant<IoError, ZipError>;

struct WriterOptions {
  // Compression threads; 0 means one per core.
  unsigned threads = 0;
  // Bytes of file contents that may wait for compression or writing at once.
  std::size_t bytes_in_flight = 16u << 20;
  // Files larger than this are compressed in pieces of this size, in parallel.
  std::size_t chunk_size = 4u << 20;
};

class ZipWriter {
 public:
  // Writes an archive to `fd` (which it owns and closes) starting at its current offset 0.
  explicit ZipWriter(int fd, std::string path_for_errors, WriterOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Appends a stored, empty directory entry named `name` (which should end in "/").
  // Fails with ZipError when the name is too long or an earlier entry failed.
  Result<void, WriteError> add_directory(std::string_view name, DosDateTime time);

  // Blocks until a file of `size` bytes fits the in-flight budget, writing finished entries and
  // compressing queued ones meanwhile. Call before reading a file, so that its bytes are only
  // held once there is room for them. Fails with the first error of an earlier entry.
  Result<void, WriteError> wait_for_room(std::uint64_t size);

  // A recycled buffer for `size` bytes of file contents (it may still need to grow).
  Buffer take_buffer(std::size_t size);

  // Queues a deflated file entry holding `contents`; its compression may happen later on another
  // thread. Fails with ZipError when the name is too long; errors of writing earlier entries
  // come back from this call or from a later one.
  Result<void, WriteError> add_file(std::string_view name, Buffer contents, DosDateTime time);

  // Writes every queued entry, the central directory and the end record, and closes the file.
  // Data write failures come back as IoError, anything after the last entry as ZipError.
  Result<void, WriteError> finish();

 private:
  struct Chunk;
  struct Job;

  Result<void, WriteError> enqueue(std::unique_ptr<Job> job);
  enum class Drain { Ready, UntilRoom, UntilLargeSlot, All };
  // Writes finished entries from the front of the queue. Ready stops at the first unfinished
  // one; UntilRoom keeps going (helping with compression or waiting) until at most
  // `target_bytes` of ordinary files are in flight; UntilLargeSlot until no large file is;
  // All until the queue is empty.
  Result<void, WriteError> drain(Drain mode, std::size_t target_bytes = 0);
  void compress(Job& job, std::size_t chunk, libdeflate_compressor* compressor);
  // Takes the next chunk to compress, under the lock.
  bool claim(Job*& job, std::size_t& chunk);
  // Marks one chunk of `job` compressed, under the lock.
  void finish_chunk(Job& job);
  void worker_loop(libdeflate_compressor* compressor);
  Result<void, WriteError> write_entry(Job& job);
  Result<void, IoError> write_bytes(const std::uint8_t* data, std::size_t size);
  Result<void, IoError> flush();
  Result<void, ZipError> write_central_directory();
  void recycle(Buffer buffer);
  void stop_workers();

  int fd_;
  std::string path_;
  WriterOptions options_;
  std::optional<WriteError> failed_;
  std::uint64_t offset_ = 0;
  std::uint64_t entries_ = 0;
  Buffer out_;
  std::vector<std::uint8_t> central_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::uint64_t front_sequence_ = 0;
  std::uint64_t next_to_start_ = 0;
  std::size_t bytes_in_flight_ = 0;
  std::size_t large_in_flight_ = 0;
  std::size_t largest_file_ = 0;
  std::size_t spare_bytes_ = 0;
  bool stopping_ = false;
  std::vector<Buffer> spare_buffers_;
  libdeflate_compressor* own_compressor_ = nullptr;
  std::vector<libdeflate_compressor*> worker_compressors_;
  std::vector<std::thread> workers_;
};

}  // namespace quillfen::zip
