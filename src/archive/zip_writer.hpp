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
// An entry may also be copied from another archive instead of compressed: its compressed bytes
// and header fields are taken from there and checked against their expected hash as they are
// copied; when they do not match (a damaged or replaced source), the entry is cut off the archive
// and the file compressed as usual. Every file entry written is described by a PackedEntry: what
// it holds (hash of its contents, hash of its compressed bytes) and what the file was when read.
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

#include "archive/file_stamp.hpp"
#include "archive/zip_format.hpp"
#include "util/content_hash.hpp"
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

// What a file was when its contents were read: recorded beside its entry, so that a later backup
// can tell (together with a hash of the contents) that the file did not change.
struct FileOrigin {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileOrigin&) const = default;
};
FileOrigin origin_of(const FileStamp& stamp);

// One piece of a streamed file's entry, compressed on its own (see deflate_splice.hpp): its
// uncompressed and compressed lengths and the hashes of both.
struct PackedPiece {
  std::uint64_t length = 0;
  std::uint64_t compressed = 0;
  ContentHash content;
  ContentHash packed;
  bool operator==(const PackedPiece&) const = default;
};

// A file entry as written: its header fields, where its local header lies, the hash of its
// uncompressed contents and of its compressed bytes, what the file was when read, and for a
// streamed file its pieces in order (none for a file compressed whole).
struct PackedEntry {
  std::string name;
  std::uint16_t method = kMethodDeflated;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;
  ContentHash content;
  ContentHash packed;
  FileOrigin origin;
  std::vector<PackedPiece> pieces;
  bool operator==(const PackedEntry&) const = default;
};

// The pieces of an earlier entry of a streamed file, in another archive open as `fd` (which must
// stay open until the entry is written) with its data at `data_offset`: a piece of the file
// whose bytes hash as the earlier piece at the same place (same length, last or not alike) is
// copied from there instead of compressed, after its compressed bytes hash as recorded.
struct PieceSource {
  int fd = -1;
  std::uint64_t data_offset = 0;
  std::vector<PackedPiece> pieces;
};

// An entry of another archive (open as `fd`, which must stay open until the entry is written)
// whose compressed bytes are to be copied as the data of a new entry. `entry` gives its header
// fields and hashes as recorded when it was written, and must outlive the entry's writing too;
// only deflated entries are copied. The new entry's description takes `origin`.
struct CopySource {
  int fd = -1;
  const PackedEntry* entry = nullptr;
  FileOrigin origin;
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
  // `origin` is what the file was when `contents` were read, for its PackedEntry.
  Result<void, WriteError> add_file(std::string_view name, Buffer contents, DosDateTime time,
                                    FileOrigin origin = {});

  // Whether a file listed with `size` bytes is read by add_file_at: one that fits a single piece.
  bool reads_on_workers(std::uint64_t size) const { return size <= options_.chunk_size; }

  // Queues a file entry for the file at `path`, stamped `listed` when its folder was listed (see
  // reads_on_workers for its size), which a compressing thread reads whole (see
  // read_listed_version), hashes and compresses: the system calls of thousands of small files
  // then run on every core too. When its contents hash as the recorded contents of one of
  // `candidates`, its data are copied from that entry instead, after the checks add_copied_file
  // makes. A failure to read the file comes back, as IoError naming `path`, from a later call.
  // Call wait_for_room(size) first. Errors as add_file.
  Result<void, WriteError> add_file_at(std::string name, std::string path, const FileStamp& listed,
                                       DosDateTime time, std::vector<CopySource> candidates);

  // Queues a file entry whose data are copied from `source` once it is written, after checking
  // that the source's local header has the recorded name, method, CRC-32 and sizes and that the
  // bytes copied have the recorded hash. `contents` are the file's bytes, whose hash the caller
  // found equal to the recorded one: when the copy fails its checks, they are compressed instead.
  // Errors as add_file.
  Result<void, WriteError> add_copied_file(std::string_view name, Buffer contents, DosDateTime time,
                                           CopySource source);

  // As add_copied_file for a file too large to be held whole (see streams()), at `path`, whose
  // hash the caller found equal to the recorded one: when the copy fails its checks, the file
  // is opened afresh and compressed as add_streamed_file does. Call wait_for_room(size) first.
  Result<void, WriteError> add_copied_streamed_file(std::string_view name, std::string path,
                                                    DosDateTime time, CopySource source);

  // Queues a deflated file entry holding the file open as `fd` (which it owns and closes) at
  // `path`, read piece by piece on the compressing threads as the window moves; `size` is what
  // the caller was told, the entry takes what the file holds when this is called. When the file
  // changes while it is read (see file_stamp.hpp), its entry is cut off the archive and the file
  // at `path` read again, up to kRereadsOfChangingFile times, then the result is
  // being_written_error(path). A read failure comes back, as IoError naming `path`, from this
  // call (when it waits for room in the window) or a later one. Fails with ZipError when the
  // name is too long.
  // With `pieces`, pieces of the file equal to those of an earlier entry are copied from it.
  Result<void, WriteError> add_streamed_file(std::string_view name, int fd, std::uint64_t size,
                                             std::string path, DosDateTime time,
                                             std::optional<PieceSource> pieces = std::nullopt);

  // Writes every queued entry, the central directory and the end record, and closes the file.
  // Data write failures come back as IoError, anything after the last entry as ZipError.
  Result<void, WriteError> finish();

  // Every file entry written, in archive order (directories are left out); once, after finish.
  std::deque<PackedEntry> take_packed_entries() { return std::move(packed_); }
  // How many of them were copied from another archive.
  std::uint64_t copied_entries() const { return copied_; }

 private:
  struct Chunk;
  struct Job;
  // The stretch of one source archive holding the entries that a claim's files are likely
  // copied from (each file's first candidate, while they lie close together), read at once on
  // the first copy from it.
  struct SourceSpan {
    int fd = -1;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    enum class State { Unread, Read, Failed } state = State::Unread;
    Buffer bytes;

    void plan(const std::vector<Job*>& jobs);
    // The `length` bytes at `offset` of the archive open as `source_fd`, read on the first call;
    // null when the span does not hold them or cannot be read.
    const std::uint8_t* find(int source_fd, std::uint64_t offset, std::size_t length);
  };
  // Work one thread takes at once: chunk `index` of one job, or several whole files of
  // add_file_at queued one after another, with the span their copies come from.
  struct Claim {
    std::vector<Job*> jobs;
    std::size_t index = 0;
    SourceSpan span;
  };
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
  // Reads (for a streamed file or one of add_file_at) and compresses one chunk, without the lock.
  // A chunk that does not look compressible is stored in deflate's stored blocks instead.
  void compress(Job& job, std::size_t chunk, Compressors compressors, SourceSpan& span);
  // Reads the file of add_file_at's `job` into it; false, with the failure in `chunk`, when it
  // cannot be read.
  bool read_file(Job& job, Chunk& chunk);
  // Copies into `chunk` the compressed bytes of the first of `job`'s candidates that holds what
  // the chunk holds, once its local header agrees and the bytes hash as recorded; from `span`
  // where it holds them.
  bool copy_candidate(Job& job, Chunk& chunk, SourceSpan& span);
  // Takes the next work into `claim`, under the lock; a streamed file's chunks only within its
  // window.
  bool claim(Claim& claim);
  // Compresses (or reads and copies) what `claim` holds, without the lock.
  void run(Claim& claim, Compressors compressors);
  // Marks what `claim` holds compressed, under the lock.
  void finish_claim(const Claim& claim);
  // Marks one chunk of `job` compressed, under the lock.
  void finish_chunk(Job& job, std::size_t chunk);
  void worker_loop(Compressors compressors);
  // A whole file or a directory: header, data and central record at once.
  Result<void, WriteError> write_entry(Job& job);
  // The same for a file of add_file_at, read, hashed and compressed or copied on a worker.
  Result<void, WriteError> write_read_entry(Job& job);
  // Writes the header and the data copied from `job`'s source; false (with the entry cut off
  // the archive again) when the source fails a check, so the file must be compressed.
  Result<bool, WriteError> write_copied_data(Job& job);
  // Reads, checks and writes the copied bytes after the source's local header; false on the
  // first mismatch or failure to read.
  Result<bool, WriteError> copy_checked_bytes(Job& job);
  // Turns the copied entry `job`, at the front of the queue, into an ordinary one.
  Result<void, WriteError> compress_instead(Job& job);
  void finish_copied_entry(Job& job);
  // Cuts the archive back to `offset`, dropping what was written from there.
  Result<void, IoError> truncate_to(std::uint64_t offset);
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
  // Describes the entry of `job` once it is written, taking its name: the last use of it.
  void add_packed_entry(Job& job, std::uint32_t crc, std::uint64_t compressed,
                        std::uint64_t uncompressed, ContentHash content, ContentHash packed,
                        FileOrigin origin, std::vector<PackedPiece> pieces = {});
  // Copies the compressed bytes of piece `index` of `job`'s piece source into `chunk` when the
  // chunk's bytes equal that piece's and the copy hashes as recorded.
  bool copy_piece(const Job& job, std::size_t index, Chunk& chunk, bool last);
  Result<void, IoError> write_bytes(const std::uint8_t* data, std::size_t size);
  Result<void, IoError> flush();
  // Counts `written_now` more bytes written to the file, and starts writing what is there to the
  // disk once enough has come since the last start.
  void start_writeback(std::size_t written_now);
  Result<void, ZipError> write_central_directory();
  // The ZIP64 end record and locator when the archive needs them, then the end record.
  Result<void, IoError> write_end_records(std::uint64_t directory_size,
                                          std::uint64_t directory_offset);
  // take_buffer under the lock.
  Buffer take_spare(std::size_t size);
  // Gives a file of add_file_at, as it is claimed, buffers for its contents and its output.
  void take_read_buffers(Job& job);
  void recycle(Buffer buffer);
  void stop_workers();

  int fd_;
  std::string path_;
  WriterOptions options_;
  std::optional<WriteError> failed_;
  std::uint64_t offset_ = 0;
  // Bytes in the file (the buffered ones are not yet), and where the next writeback starts.
  std::uint64_t in_file_ = 0;
  std::uint64_t writeback_from_ = 0;
  std::uint64_t entries_ = 0;
  Buffer out_;
  std::vector<std::uint8_t> central_;
  // A deque: thousands of entries of many small files are not moved each time it grows.
  std::deque<PackedEntry> packed_;
  std::uint64_t copied_ = 0;
  Buffer copy_buffer_;
  // Hashes of the entry being written, on the writer's thread.
  ContentHasher packed_hasher_;
  ContentHasher stream_content_hasher_;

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
  // Files of add_file_at queued since the threads were last woken, and their bytes as listed.
  std::size_t unannounced_ = 0;
  std::uint64_t unannounced_bytes_ = 0;
  std::size_t spare_bytes_ = 0;
  bool stopping_ = false;
  std::vector<Buffer> spare_buffers_;
  Compressors own_compressors_;
  Claim own_claim_;
  // Entries being written by drain, and their buffers on the way back to the spares.
  std::vector<std::unique_ptr<Job>> writing_;
  std::vector<Buffer> returned_;
  std::vector<Compressors> worker_compressors_;
  std::vector<std::thread> workers_;
};

}  // namespace quillfen::zip
