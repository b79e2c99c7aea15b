// A ZIP writer that compresses entries on every core while writing the archive strictly in the
// order the entries were added.
//
// Every header field is fixed: version made by 0x032E, version needed 20, flag bit 11 exactly for
// names with non-ASCII bytes, sizes and CRC-32 in the local header and the central directory (no
// data descriptor), external attributes 0o100644 / 0o40755 shifted into the high half, no comments
// and no extra fields but the ZIP64 one for a local header beyond 4 GiB. Files are raw deflate
// from libdeflate's level 5 (which packs like zlib's level 6), pieces that do not compress in
// deflate's stored blocks; directories are stored and empty. ZIP64 end records appear only past
// 65535 entries or a central directory beyond 4 GiB; entries of 4 GiB or more are refused.
//
// A file larger than the chunk size is compressed in pieces on all cores and spliced into one
// deflate stream (see deflate_splice.hpp).
//
// Memory stays bounded whatever the file sizes: files up to the byte budget wait for room in it
// before they are read whole; a larger file is streamed, its pieces read, compressed and written
// through a window of a few chunks, and its local header completed in place once its data are
// written. At most one streamed file is in flight beside the budget, so the peak is about the
// budget twice over plus the window. Buffers and compressors are reused across entries.
//
// One ZipWriter is used from one thread; it runs its own worker threads internally.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "util/errors.hpp"

struct libdeflate_compressor;

namespace quillfen::zip {

// The writer's own I/O errors: an entry of 4 GiB or more, which would need a ZIP64 entry; and a
// file that changed every time it was read, so no whole version of it could be packed.
inline constexpr std::string_view kLargeFileMessage = "Large file option has not been set";
inline constexpr std::string_view kBeingWrittenMessage =
    "File was being written while it was read, try again once it is saved";
const std::error_category& zip_io_category();
IoError large_file_error(std::string path);
IoError being_written_error(std::string path);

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
  // Told of file contents as they reach the archive: (1, size) for each whole file, (0, length)
  // for each piece of a streamed file and (1, 0) at its end. Called on the writer's thread.
  std::function<void(std::uint64_t files, std::uint64_t bytes)> on_written = nullptr;
};

// Pieces of one streamed file held at once (read, compressed or waiting to be written), per
// compressing thread.
inline constexpr std::size_t kWindowChunksPerThread = 2;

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

  // Whether a file of `size` bytes is too large to be held whole: it goes to add_streamed_file.
  bool streams(std::uint64_t size) const { return size > options_.bytes_in_flight; }

  // Blocks until a file of `size` bytes fits the in-flight budget and the queue has room for one
  // more entry (or, for a streamed file, until no other streamed file is in flight), writing
  // finished entries and compressing queued ones meanwhile. Call before reading or opening a
  // file, so that its bytes are only held once there is room for them. Fails with the first
  // error of an earlier entry.
  Result<void, WriteError> wait_for_room(std::uint64_t size);

  // A recycled buffer for `size` bytes of file contents (it may still need to grow).
  Buffer take_buffer(std::size_t size);

  // Queues a deflated file entry holding `contents`; its compression may happen later on another
  // thread. Fails with ZipError when the name is too long; errors of writing earlier entries
  // come back from this call or from a later one.
  Result<void, WriteError> add_file(std::string_view name, Buffer contents, DosDateTime time);

  // Queues a deflated file entry holding the file open as `fd` (which it owns and closes) at
  // `path`, read piece by piece on the compressing threads as the window moves; `size` is what
  // the caller was told, the entry takes what the file holds when this is called. When the file
  // changes while it is read (see file_stamp.hpp), its entry is cut off the archive and the file
  // at `path` read again, up to kRereadsOfChangingFile times, then the result is
  // being_written_error(path). A read failure comes back, as IoError naming `path`, from this
  // call (when it waits for room in the window) or a later one. Fails with ZipError when the
  // name is too long.
  Result<void, WriteError> add_streamed_file(std::string_view name, int fd, std::uint64_t size,
                                             std::string path, DosDateTime time);

  // Writes every queued entry, the central directory and the end record, and closes the file.
  // Data write failures come back as IoError, anything after the last entry as ZipError.
  Result<void, WriteError> finish();

 private:
  struct Chunk;
  struct Job;
  // One thread's deflate state: libdeflate's level 5 for the data, its level 1 to tell quickly
  // whether a piece compresses at all.
  struct Compressors {
    libdeflate_compressor* deflate = nullptr;
    libdeflate_compressor* probe = nullptr;
  };

  Result<void, WriteError> check_name(std::string_view name) const;
  // Splits `job`'s `size` bytes into chunks; a whole file's get their output buffers at once.
  void plan_chunks(Job& job, std::uint64_t size);
  Result<void, WriteError> enqueue(std::unique_ptr<Job> job);
  enum class Drain { Ready, UntilRoom, UntilLargeSlot, All };
  // Writes finished entries from the front of the queue. Ready stops at the first unfinished
  // one; UntilRoom keeps going (helping with compression or waiting) until at most
  // `target_bytes` of whole files are in flight; UntilLargeSlot until no streamed file is;
  // All until the queue is empty. A streamed file at the front is written piece by piece.
  Result<void, WriteError> drain(Drain mode, std::size_t target_bytes = 0);
  // Reads (for a streamed file) and compresses one chunk, without the lock. A chunk that does
  // not look compressible is stored in deflate's stored blocks instead.
  void compress(Job& job, std::size_t chunk, Compressors compressors);
  // Takes the next chunk to compress, under the lock; a streamed file's chunks only within its
  // window.
  bool claim(Job*& job, std::size_t& chunk);
  // Marks one chunk of `job` compressed, under the lock.
  void finish_chunk(Job& job, std::size_t chunk);
  void worker_loop(Compressors compressors);
  // A whole file or a directory: header, data and central record at once.
  Result<void, WriteError> write_entry(Job& job);
  // The next piece of the streamed file `job`, after its local header when it is the first.
  Result<void, WriteError> write_piece(Job& job, const Chunk& chunk);
  // Once every piece of the streamed file `job` is written: whether they hold one whole version
  // of the file, else (after cutting its entry off the archive and opening the file afresh) the
  // job is planned anew, or it fails once the file has changed too often.
  Result<bool, WriteError> streamed_file_was_whole(Job& job);
  Result<void, WriteError> restart_streamed_file(Job& job);
  // Completes the local header of the streamed file `job` and adds its central record.
  Result<void, WriteError> finish_streamed_entry(Job& job);
  Result<void, IoError> write_local_header(Job& job, std::uint32_t crc, std::uint64_t compressed,
                                           std::uint64_t uncompressed);
  void add_central_record(const Job& job, std::uint32_t crc, std::uint64_t compressed,
                          std::uint64_t uncompressed);
  Result<void, IoError> write_bytes(const std::uint8_t* data, std::size_t size);
  Result<void, IoError> flush();
  Result<void, ZipError> write_central_directory();
  // The ZIP64 end record and locator when the archive needs them, then the end record.
  Result<void, IoError> write_end_records(std::uint64_t directory_size,
                                          std::uint64_t directory_offset);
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
  std::size_t window_chunks_ = 0;
  std::size_t spare_bytes_ = 0;
  bool stopping_ = false;
  std::vector<Buffer> spare_buffers_;
  Compressors own_compressors_;
  std::vector<Compressors> worker_compressors_;
  std::vector<std::thread> workers_;
};

}  // namespace quillfen::zip
