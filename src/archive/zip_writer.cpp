#include "archive/zip_writer.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/deflate_splice.hpp"
#include "archive/file_stamp.hpp"
#include "archive/zip_records.hpp"
#include "util/file_io.hpp"
#include "util/memory.hpp"

namespace quillfen::zip {

namespace {

// libdeflate's level 5, not 6: it compresses like zlib's and Info-ZIP's default level 6 (within
// 1 % either way on save-like data) at less CPU; libdeflate's own level 6 is tighter than zlib's
// and 12-20 % slower.
constexpr int kCompressionLevel = 5;
// Pieces from this size on are probed before they are deflated: a few evenly spread samples, and
// when a fast deflate cannot shrink any of them by 2 %, the piece is stored instead.
constexpr int kProbeLevel = 1;
constexpr std::size_t kProbeMinimum = 64u << 10;
constexpr std::size_t kProbeSamples = 8;
constexpr std::size_t kProbeSampleSize = 4u << 10;
constexpr std::size_t kOutputBufferSize = 1u << 20;
constexpr std::size_t kMaxSpareBuffers = 64;
// Entries waiting to be compressed or written, whatever their size: thousands of small files in
// flight would each need fresh buffers, while a few hundred keep both cores busy and let their
// buffers be reused while still in the cache.
constexpr std::size_t kMaxQueuedEntries = 256;
constexpr std::uint8_t kNoBytes[1] = {0};
// Copied entries are read from their source archive in pieces of this size.
constexpr std::size_t kCopyPiece = 1u << 20;
// Files of add_file_at are taken by a thread several at a time, up to this many or this many
// bytes as listed: a lock and a wake-up per small file cost as much as reading it.
constexpr std::size_t kClaimFiles = 16;
constexpr std::uint64_t kClaimBytes = 1u << 20;
// Finished entries written at once by the writing thread, between two takings of the lock.
constexpr std::size_t kWriteBatch = 64;
// The compressed bytes a claim's files copy are read at once when they lie within this stretch
// of their source archive, as files packed one after another do.
constexpr std::uint64_t kSpanBytes = 2u << 20;
// Bytes a span may read beyond twice what its files need, for the gaps between their entries.
constexpr std::uint64_t kSpanSlack = 64u << 10;
// The archive's bytes are sent on to the disk every this many, as they are written: the flush
// that makes a finished archive durable then waits only for the last of them.
constexpr std::uint64_t kWritebackStep = 4u << 20;

constexpr int kLargeFileCode = 1;
constexpr int kBeingWrittenCode = 2;

class ZipIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int code) const override {
    return std::string(code == kBeingWrittenCode ? kBeingWrittenMessage : kLargeFileMessage);
  }
};

ZipError zip_error(const IoError& error) {
  return ZipError(ZipErrorKind::Io, error.display());
}

}  // namespace

FileOrigin origin_of(const FileStamp& stamp) {
  return {stamp.size, std::int64_t{stamp.modified.tv_sec} * 1'000'000'000 + stamp.modified.tv_nsec};
}

const std::error_category& zip_io_category() {
  static const ZipIoCategory category;
  return category;
}

IoError large_file_error(std::string path) {
  return IoError(std::error_code(kLargeFileCode, zip_io_category()), std::move(path));
}

IoError being_written_error(std::string path) {
  return IoError(std::error_code(kBeingWrittenCode, zip_io_category()), std::move(path));
}

// A piece of a file compressed on its own; a file larger than the chunk size is split so that
// every core can work on it.
struct ZipWriter::Chunk {
  // Offset in the file and bytes asked for; a streamed file's last read may come up short.
  std::uint64_t begin = 0;
  std::size_t length = 0;
  std::uint32_t crc = 0;
  bool done = false;
  // A streamed file's piece or a file of add_file_at: the hashes of its bytes and of its
  // compressed bytes, and whether these were copied from another archive.
  ContentHash content;
  ContentHash packed;
  bool copied = false;
  // A streamed file's bytes of this piece; the failure to read them or a file of add_file_at.
  Buffer input;
  std::optional<IoError> read_error;
  Buffer output;
};

struct ZipWriter::Job {
  std::string name;
  DosDateTime time;
  bool directory = false;
  bool done = false;
  bool streamed = false;
  std::size_t counted_bytes = 0;
  // A whole file's bytes, and what the file was when they were read.
  Buffer input;
  FileOrigin origin;
  // An entry whose data are copied from another archive, until a check of the copy fails; and
  // whether they are written.
  std::optional<CopySource> copy;
  bool copy_written = false;
  // A file of add_file_at, read on a worker, and the entries it may be copied from.
  bool read_by_worker = false;
  std::vector<CopySource> candidates;
  // A streamed file: where it is read from, and how far it is written; a file of add_file_at:
  // where it is read from.
  int fd = -1;
  std::string path;
  // What the file was when its reading began (for a file of add_file_at, when it was listed),
  // how often it was read again because it changed,
  // whether its pieces hold one whole version of it, and the bytes told to on_written so far.
  FileStamp stamp;
  int rereads = 0;
  bool whole = false;
  std::uint64_t reported = 0;
  std::size_t chunks_written = 0;
  std::uint64_t header_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::vector<Chunk> chunks;
  // A streamed file: where equal pieces may be copied from, and the pieces written so far.
  std::optional<PieceSource> piece_source;
  std::vector<std::uint64_t> piece_offsets;
  std::vector<PackedPiece> pieces;
  std::size_t chunks_started = 0;
  std::size_t chunks_done = 0;

  ~Job() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// The local header of an entry with these CRC-32 and sizes; a directory is stored and empty.
LocalHeader local_header_of(std::string_view name, bool directory, DosDateTime time,
                            std::uint32_t crc, std::uint64_t compressed,
                            std::uint64_t uncompressed) {
  LocalHeader header;
  header.version_needed = kVersionNeeded;
  header.flags = has_non_ascii(name) ? kFlagUtf8Name : 0;
  header.method = directory ? kMethodStored : kMethodDeflated;
  header.modified = time;
  header.crc32 = crc;
  header.compressed_size = static_cast<std::uint32_t>(compressed);
  header.uncompressed_size = static_cast<std::uint32_t>(uncompressed);
  header.name_size = static_cast<std::uint16_t>(name.size());
  return header;
}

// Whether `header` (the fixed part and the name of a local header read from a source archive)
// describes `entry`: named `name`, deflated, with its CRC-32 and sizes in the header and nothing
// between the name and the data.
bool source_header_matches(std::span<const std::uint8_t> header, std::string_view name,
                           const PackedEntry& entry) {
  ByteCursor in(header);
  auto fields = parse_local_header(in);
  if (!fields) return false;
  std::string_view stored_name = in.text(fields->name_size);
  return in.ok() && stored_name == name && fields->extra_size == 0 &&
         fields->method == kMethodDeflated &&
         (fields->flags & (kFlagEncrypted | kFlagDataDescriptor)) == 0 &&
         fields->crc32 == entry.crc && fields->compressed_size == entry.compressed_size &&
         fields->uncompressed_size == entry.uncompressed_size;
}

// Whether `data[0, size)` looks like it will not compress (already compressed or random bytes).
bool looks_incompressible(libdeflate_compressor* probe, const std::uint8_t* data,
                          std::size_t size) {
  if (size < kProbeMinimum) return false;
  std::uint8_t out[kProbeSampleSize];
  std::size_t step = (size - kProbeSampleSize) / (kProbeSamples - 1);
  for (std::size_t i = 0; i < kProbeSamples; ++i) {
    // Output that does not fit in 98 % of the sample is reported as 0.
    if (libdeflate_deflate_compress(probe, data + i * step, kProbeSampleSize, out,
                                    kProbeSampleSize * 98 / 100) != 0) {
      return false;
    }
  }
  return true;
}

// The CRC-32 of two pieces one after the other, from theirs; `first` when there is no earlier one.
std::uint32_t combine_crc(std::uint32_t crc, std::uint32_t next, std::size_t next_length,
                          bool first) {
  if (first) return next;
  return static_cast<std::uint32_t>(crc32_combine(crc, next, static_cast<z_off_t>(next_length)));
}

}  // namespace

ZipWriter::ZipWriter(int fd, std::string path_for_errors, WriterOptions options)
    : fd_(fd), path_(std::move(path_for_errors)), options_(options) {
  out_.reserve_discarding(kOutputBufferSize);
  own_compressors_ = {libdeflate_alloc_compressor(kCompressionLevel),
                      libdeflate_alloc_compressor(kProbeLevel)};
  unsigned threads = options_.threads != 0 ? options_.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    Compressors compressors{libdeflate_alloc_compressor(kCompressionLevel),
                            libdeflate_alloc_compressor(kProbeLevel)};
    if (compressors.deflate == nullptr || compressors.probe == nullptr) {
      libdeflate_free_compressor(compressors.deflate);
      libdeflate_free_compressor(compressors.probe);
      break;
    }
    worker_compressors_.push_back(compressors);
    workers_.emplace_back([this, compressors] { worker_loop(compressors); });
  }
  // The calling thread compresses too while it waits.
  window_chunks_ = kWindowChunksPerThread * (workers_.size() + 1);
}

ZipWriter::~ZipWriter() {
  stop_workers();
  for (Compressors compressors : worker_compressors_) {
    libdeflate_free_compressor(compressors.deflate);
    libdeflate_free_compressor(compressors.probe);
  }
  libdeflate_free_compressor(own_compressors_.deflate);
  libdeflate_free_compressor(own_compressors_.probe);
  if (fd_ >= 0) ::close(fd_);
}

void ZipWriter::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

Result<void, WriteError> ZipWriter::check_name(std::string_view name) const {
  if (failed_) return std::unexpected(*failed_);
  if (name.size() > 0xFFFF) {
    return std::unexpected(ZipError(ZipErrorKind::InvalidArchive, "File name too long"));
  }
  return {};
}

Result<void, WriteError> ZipWriter::add_directory(std::string_view name, DosDateTime time) {
  if (auto r = check_name(name); !r) return r;
  auto job = std::make_unique<Job>();
  job->name = name;
  job->time = time;
  job->directory = true;
  job->done = true;
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::wait_for_room(std::uint64_t size) {
  if (failed_) return std::unexpected(*failed_);
  if (streams(size)) return drain(Drain::UntilLargeSlot);
  return drain(Drain::UntilRoom, options_.bytes_in_flight - static_cast<std::size_t>(size));
}

Buffer ZipWriter::take_buffer(std::size_t size) {
  std::lock_guard lock(mutex_);
  return take_spare(size);
}

Buffer ZipWriter::take_spare(std::size_t size) {
  if (spare_buffers_.empty()) return Buffer();
  // The smallest spare that fits, else the largest (which then grows): fresh memory costs a
  // page fault per page, which shows up on saves with large files.
  std::size_t best = spare_buffers_.size();
  std::size_t largest = 0;
  for (std::size_t i = 0; i < spare_buffers_.size(); ++i) {
    std::size_t capacity = spare_buffers_[i].capacity();
    if (capacity >= size &&
        (best == spare_buffers_.size() || capacity < spare_buffers_[best].capacity())) {
      best = i;
    }
    if (capacity > spare_buffers_[largest].capacity()) largest = i;
  }
  if (best == spare_buffers_.size()) best = largest;
  Buffer buffer = std::move(spare_buffers_[best]);
  spare_buffers_.erase(spare_buffers_.begin() + static_cast<std::ptrdiff_t>(best));
  spare_bytes_ -= buffer.capacity();
  buffer.clear();
  return buffer;
}

void ZipWriter::recycle(Buffer buffer) {
  if (buffer.capacity() == 0) return;
  // Keep what the next large file, a budget's worth of small ones and a streamed file's window
  // would need, no more.
  std::size_t limit = 2 * largest_file_ + 2 * options_.bytes_in_flight +
                      2 * window_chunks_ * (options_.chunk_size + options_.chunk_size / 64);
  if (spare_buffers_.size() >= kMaxSpareBuffers || spare_bytes_ + buffer.capacity() > limit) return;
  spare_bytes_ += buffer.capacity();
  spare_buffers_.push_back(std::move(buffer));
}

void ZipWriter::plan_chunks(Job& job, std::uint64_t size) {
  std::size_t chunk_size = std::max<std::size_t>(options_.chunk_size, 64u << 10);
  std::uint64_t chunk_count = size <= chunk_size ? 1 : (size + chunk_size - 1) / chunk_size;
  job.chunks.resize(static_cast<std::size_t>(chunk_count));
  for (std::size_t i = 0; i < job.chunks.size(); ++i) {
    Chunk& chunk = job.chunks[i];
    chunk.begin = std::uint64_t{i} * chunk_size;
    chunk.length =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - chunk.begin, chunk_size));
    if (!job.streamed) chunk.output = take_buffer(chunk.length + chunk.length / 64 + 1024);
  }
}

Result<void, WriteError> ZipWriter::add_file(std::string_view name, Buffer contents,
                                             DosDateTime time, FileOrigin origin) {
  if (auto r = check_name(name); !r) return r;
  if (contents.size() >= kMaxFileSize) return std::unexpected(large_file_error(std::string(name)));
  auto job = std::make_unique<Job>();
  job->name = name;
  job->time = time;
  job->origin = origin;
  job->counted_bytes = contents.size();
  largest_file_ = std::max(largest_file_, contents.size());
  plan_chunks(*job, contents.size());
  job->input = std::move(contents);
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::add_file_at(std::string name, std::string path,
                                                const FileStamp& listed, DosDateTime time,
                                                std::vector<CopySource> candidates) {
  if (auto r = check_name(name); !r) return r;
  auto job = std::make_unique<Job>();
  job->name = std::move(name);
  job->time = time;
  job->read_by_worker = true;
  job->path = std::move(path);
  job->candidates = std::move(candidates);
  job->stamp = listed;
  job->counted_bytes = static_cast<std::size_t>(listed.size);
  largest_file_ = std::max(largest_file_, job->counted_bytes);
  // One piece, whatever the file holds once it is read.
  job->chunks.resize(1);
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::add_copied_file(std::string_view name, Buffer contents,
                                                    DosDateTime time, CopySource source) {
  if (auto r = check_name(name); !r) return r;
  if (contents.size() >= kMaxFileSize) return std::unexpected(large_file_error(std::string(name)));
  auto job = std::make_unique<Job>();
  job->name = name;
  job->time = time;
  job->origin = source.origin;
  job->counted_bytes = contents.size();
  largest_file_ = std::max(largest_file_, contents.size());
  job->input = std::move(contents);
  job->copy = std::move(source);
  // Nothing to compress unless the copy fails its checks.
  job->done = true;
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::add_copied_streamed_file(std::string_view name,
                                                             std::string path, DosDateTime time,
                                                             CopySource source) {
  if (auto r = check_name(name); !r) return r;
  if (source.origin.size >= kMaxFileSize) return std::unexpected(large_file_error(std::move(path)));
  auto job = std::make_unique<Job>();
  job->name = name;
  job->time = time;
  job->streamed = true;
  job->path = std::move(path);
  job->copy = std::move(source);
  job->done = true;
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::add_streamed_file(std::string_view name, int fd,
                                                      std::uint64_t size, std::string path,
                                                      DosDateTime time,
                                                      std::optional<PieceSource> pieces) {
  auto job = std::make_unique<Job>();
  job->fd = fd;
  if (pieces) {
    std::uint64_t offset = pieces->data_offset;
    for (const PackedPiece& piece : pieces->pieces) {
      job->piece_offsets.push_back(offset);
      offset += piece.compressed;
    }
    job->piece_source = std::move(pieces);
  }
  if (auto r = check_name(name); !r) return r;
  if (size >= kMaxFileSize) return std::unexpected(large_file_error(std::move(path)));
  auto stamp = open_settled(job->fd, path, job->rereads);
  if (!stamp) return std::unexpected(stamp.error());
  if (stamp->size >= kMaxFileSize) return std::unexpected(large_file_error(std::move(path)));
  job->name = name;
  job->time = time;
  job->streamed = true;
  job->path = std::move(path);
  job->stamp = *stamp;
  plan_chunks(*job, stamp->size);
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    bytes_in_flight_ += job->counted_bytes;
    if (job->streamed) ++large_in_flight_;
    std::size_t pieces = job->done ? 0 : job->chunks.size();
    // Files of add_file_at wake a thread once there are enough for a claim (or once this
    // thread waits for room): a wake-up per small file would cost as much as reading it.
    bool announced = true;
    if (job->read_by_worker) {
      ++unannounced_;
      unannounced_bytes_ += job->counted_bytes;
      announced = unannounced_ == kClaimFiles || unannounced_bytes_ >= kClaimBytes;
    }
    queue_.push_back(std::move(job));
    if (announced) {
      unannounced_ = 0;
      unannounced_bytes_ = 0;
      if (pieces == 1) {
        work_ready_.notify_one();
      } else if (pieces > 1) {
        work_ready_.notify_all();
      }
    }
  }
  return drain(Drain::Ready);
}

void ZipWriter::compress(Job& job, std::size_t index, Compressors compressors, SourceSpan& span) {
  Chunk& chunk = job.chunks[index];
  std::size_t size = chunk.length;
  const std::uint8_t* input = nullptr;
  if (job.streamed) {
    chunk.input = take_buffer(size + 1);
    chunk.input.reserve_discarding(size + 1);
    std::size_t got = 0;
    if (!pread_full(job.fd, chunk.input.data(), size, chunk.begin, got)) {
      chunk.read_error = IoError::last(job.path);
      return;
    }
    size = chunk.length = got;
    input = chunk.input.data();
  } else if (job.read_by_worker) {
    if (!read_file(job, chunk)) return;
    size = chunk.length;
    input = job.input.data();
  } else {
    input = job.input.data() + chunk.begin;
  }
  if (size == 0) input = kNoBytes;
  bool hashed = job.streamed || job.read_by_worker;
  if (hashed) chunk.content = content_hash(input, size);
  if (job.read_by_worker && copy_candidate(job, chunk, span)) return;
  chunk.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input, size));
  bool last = index + 1 == job.chunks.size();
  if (job.piece_source && copy_piece(job, index, chunk, last)) return;
  std::size_t bound =
      std::max(libdeflate_deflate_compress_bound(compressors.deflate, size), stored_size(size));
  chunk.output.reserve_discarding(bound + kSpliceSlack);
  if (looks_incompressible(compressors.probe, input, size)) {
    chunk.output.set_size(store_blocks(input, size, chunk.output.data(), last));
  } else {
    std::size_t compressed =
        libdeflate_deflate_compress(compressors.deflate, input, size, chunk.output.data(), bound);
    if (!last) {
      compressed = make_continuable(chunk.output.data(), compressed, chunk.output.capacity());
      // Never expected; stored blocks are always a valid piece to fall back on.
      if (compressed == 0) compressed = store_blocks(input, size, chunk.output.data(), false);
    }
    chunk.output.set_size(compressed);
  }
  if (hashed) chunk.packed = content_hash(chunk.output.data(), chunk.output.size());
}

bool ZipWriter::read_file(Job& job, Chunk& chunk) {
  auto stamp = read_listed_version(job.path, job.stamp, job.input);
  if (!stamp) {
    chunk.read_error = stamp.error();
    return false;
  }
  job.origin = origin_of(*stamp);
  chunk.length = job.input.size();
  return true;
}

void ZipWriter::SourceSpan::plan(const std::vector<Job*>& jobs) {
  fd = -1;
  state = State::Unread;
  // Only what the files need, give or take a little between: entries of files packed in
  // another order may lie far apart.
  std::uint64_t needed = 0;
  for (const Job* job : jobs) {
    if (job->candidates.empty()) continue;
    const CopySource& first = job->candidates.front();
    std::uint64_t from = first.entry->header_offset;
    std::uint64_t length = kLocalHeaderSize + job->name.size() + first.entry->compressed_size;
    if (length > kSpanBytes) continue;
    if (fd < 0) {
      fd = first.fd;
      begin = from;
      end = from + length;
      needed = length;
      continue;
    }
    std::uint64_t wider_begin = std::min(begin, from);
    std::uint64_t wider_end = std::max(end, from + length);
    if (first.fd != fd || wider_end - wider_begin > kSpanBytes ||
        wider_end - wider_begin > 2 * (needed + length) + kSpanSlack) {
      continue;
    }
    begin = wider_begin;
    end = wider_end;
    needed += length;
  }
}

const std::uint8_t* ZipWriter::SourceSpan::find(int source_fd, std::uint64_t offset,
                                                std::size_t length) {
  if (source_fd != fd || offset < begin || offset + length > end) return nullptr;
  if (state == State::Unread) {
    auto size = static_cast<std::size_t>(end - begin);
    bytes.reserve_discarding(size);
    std::size_t got = 0;
    bool read = pread_full(fd, bytes.data(), size, begin, got) && got == size;
    state = read ? State::Read : State::Failed;
  }
  return state == State::Read ? bytes.data() + (offset - begin) : nullptr;
}

bool ZipWriter::copy_candidate(Job& job, Chunk& chunk, SourceSpan& span) {
  const std::size_t header_size = kLocalHeaderSize + job.name.size();
  for (const CopySource& candidate : job.candidates) {
    const PackedEntry& entry = *candidate.entry;
    if (entry.content != chunk.content || entry.uncompressed_size != chunk.length ||
        entry.compressed_size >= kZip64Threshold) {
      continue;
    }
    const auto compressed = static_cast<std::size_t>(entry.compressed_size);
    chunk.output.reserve_discarding(header_size + compressed);
    const std::uint8_t* bytes =
        span.find(candidate.fd, entry.header_offset, header_size + compressed);
    if (bytes == nullptr) {
      std::size_t got = 0;
      if (!pread_full(candidate.fd, chunk.output.data(), header_size + compressed,
                      entry.header_offset, got) ||
          got != header_size + compressed) {
        continue;
      }
      bytes = chunk.output.data();
    }
    if (!source_header_matches({bytes, header_size}, job.name, entry) ||
        content_hash(bytes + header_size, compressed) != entry.packed) {
      continue;
    }
    std::memmove(chunk.output.data(), bytes + header_size, compressed);
    chunk.output.set_size(compressed);
    chunk.crc = entry.crc;
    chunk.packed = entry.packed;
    chunk.copied = true;
    return true;
  }
  return false;
}

bool ZipWriter::copy_piece(const Job& job, std::size_t index, Chunk& chunk, bool last) {
  const PieceSource& source = *job.piece_source;
  if (index >= source.pieces.size()) return false;
  const PackedPiece& piece = source.pieces[index];
  bool source_last = index + 1 == source.pieces.size();
  // A last piece ends the deflate stream, the others end where the next can begin.
  if (source_last != last || piece.length != chunk.length || piece.content != chunk.content) {
    return false;
  }
  chunk.output.reserve_discarding(static_cast<std::size_t>(piece.compressed) + kSpliceSlack);
  std::size_t got = 0;
  if (!pread_full(source.fd, chunk.output.data(), static_cast<std::size_t>(piece.compressed),
                  job.piece_offsets[index], got) ||
      got != piece.compressed || content_hash(chunk.output.data(), got) != piece.packed) {
    return false;
  }
  chunk.output.set_size(got);
  chunk.packed = piece.packed;
  return true;
}

bool ZipWriter::claim(Claim& claim) {
  auto fully_started = [](const Job& j) { return j.done || j.chunks_started == j.chunks.size(); };
  std::uint64_t end = front_sequence_ + queue_.size();
  while (next_to_start_ < end && fully_started(*queue_[next_to_start_ - front_sequence_])) {
    ++next_to_start_;
  }
  claim.jobs.clear();
  // A streamed file whose window is full lets the entries queued behind it go first.
  for (std::uint64_t sequence = next_to_start_; sequence < end; ++sequence) {
    Job& next = *queue_[sequence - front_sequence_];
    if (fully_started(next)) continue;
    if (next.streamed && next.chunks_started >= next.chunks_written + window_chunks_) continue;
    claim.jobs.push_back(&next);
    claim.index = next.chunks_started++;
    if (!next.read_by_worker) return true;
    // The files of add_file_at queued right behind it go along, each with its buffers.
    take_read_buffers(next);
    std::uint64_t bytes = next.counted_bytes;
    for (++sequence; sequence < end && claim.jobs.size() < kClaimFiles && bytes < kClaimBytes;
         ++sequence) {
      Job& more = *queue_[sequence - front_sequence_];
      if (!more.read_by_worker || fully_started(more)) break;
      more.chunks_started = 1;
      take_read_buffers(more);
      bytes += more.counted_bytes;
      claim.jobs.push_back(&more);
    }
    return true;
  }
  return false;
}

void ZipWriter::take_read_buffers(Job& job) {
  job.input = take_spare(job.counted_bytes + 1);
  job.chunks.front().output = take_spare(job.counted_bytes + job.counted_bytes / 64 + 1024);
}

void ZipWriter::run(Claim& claim, Compressors compressors) {
  claim.span.plan(claim.jobs);
  for (Job* job : claim.jobs) compress(*job, claim.index, compressors, claim.span);
}

void ZipWriter::finish_claim(const Claim& claim) {
  for (Job* job : claim.jobs) finish_chunk(*job, claim.index);
}

void ZipWriter::finish_chunk(Job& job, std::size_t index) {
  job.chunks[index].done = true;
  if (++job.chunks_done == job.chunks.size()) job.done = true;
  // The writer waits for the entry at the front, and for a streamed file's next piece; waking it
  // for every small file behind the front would cost a system call each.
  if ((job.done && &job == queue_.front().get()) || job.streamed) job_done_.notify_all();
}

void ZipWriter::worker_loop(Compressors compressors) {
  std::unique_lock lock(mutex_);
  Claim taken;
  while (true) {
    work_ready_.wait(lock, [&] { return stopping_ || claim(taken); });
    if (stopping_) return;
    lock.unlock();
    run(taken, compressors);
    lock.lock();
    finish_claim(taken);
  }
}

Result<void, WriteError> ZipWriter::drain(Drain mode, std::size_t target_bytes) {
  std::unique_lock lock(mutex_);
  if (mode != Drain::Ready && unannounced_ != 0) {
    unannounced_ = 0;
    unannounced_bytes_ = 0;
    work_ready_.notify_all();
  }
  while (!queue_.empty()) {
    Job& front = *queue_.front();
    if (front.copy && !front.copy_written) {
      lock.unlock();
      auto copied = write_copied_data(front);
      Result<void, WriteError> fallback;
      if (copied && !*copied) fallback = compress_instead(front);
      lock.lock();
      if (!copied || !fallback) {
        failed_ = copied ? fallback.error() : copied.error();
        return std::unexpected(*failed_);
      }
      continue;
    }
    if (front.streamed && front.chunks_written < front.chunks.size() &&
        front.chunks[front.chunks_written].done) {
      Chunk& chunk = front.chunks[front.chunks_written];
      lock.unlock();
      auto written = write_piece(front, chunk);
      lock.lock();
      recycle(std::move(chunk.input));
      recycle(std::move(chunk.output));
      ++front.chunks_written;
      // The window has moved on.
      work_ready_.notify_all();
      if (!written) {
        failed_ = written.error();
        return std::unexpected(*failed_);
      }
      continue;
    }
    if (front.done && front.streamed && !front.whole) {
      lock.unlock();
      auto whole = streamed_file_was_whole(front);
      lock.lock();
      if (!whole) {
        failed_ = whole.error();
        return std::unexpected(*failed_);
      }
      // Either whole now, or planned anew and read again.
      continue;
    }
    if (front.done) {
      // Every finished entry at the front is written at once, outside the lock.
      auto finished = [](const Job& job) {
        return job.done && !(job.copy && !job.copy_written) && !(job.streamed && !job.whole);
      };
      while (!queue_.empty() && finished(*queue_.front()) && writing_.size() < kWriteBatch) {
        writing_.push_back(std::move(queue_.front()));
        queue_.pop_front();
        ++front_sequence_;
      }
      if (next_to_start_ < front_sequence_) next_to_start_ = front_sequence_;
      lock.unlock();
      Result<void, WriteError> written;
      std::size_t bytes = 0;
      std::size_t streamed = 0;
      for (std::unique_ptr<Job>& job : writing_) {
        if (written) {
          if (job->copy) {
            finish_copied_entry(*job);
          } else {
            written = job->streamed ? finish_streamed_entry(*job) : write_entry(*job);
          }
        }
        bytes += job->counted_bytes;
        if (job->streamed) ++streamed;
        returned_.push_back(std::move(job->input));
        for (Chunk& chunk : job->chunks) returned_.push_back(std::move(chunk.output));
      }
      writing_.clear();
      lock.lock();
      bytes_in_flight_ -= bytes;
      large_in_flight_ -= streamed;
      for (Buffer& buffer : returned_) recycle(std::move(buffer));
      returned_.clear();
      if (!written) {
        failed_ = written.error();
        return std::unexpected(*failed_);
      }
      continue;
    }
    if (mode == Drain::Ready) break;
    if (mode == Drain::UntilRoom && bytes_in_flight_ <= target_bytes &&
        queue_.size() < kMaxQueuedEntries) {
      break;
    }
    if (mode == Drain::UntilLargeSlot && large_in_flight_ == 0) break;
    if (claim(own_claim_)) {
      // Rather than sleep, compress queued work on this thread too.
      lock.unlock();
      run(own_claim_, own_compressors_);
      lock.lock();
      finish_claim(own_claim_);
      continue;
    }
    job_done_.wait(lock);
  }
  return {};
}

Result<void, WriteError> ZipWriter::write_entry(Job& job) {
  if (job.read_by_worker) return write_read_entry(job);
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;
  for (const Chunk& chunk : job.chunks) {
    compressed += chunk.output.size();
    crc = combine_crc(crc, chunk.crc, chunk.length, chunk.begin == 0);
  }
  std::uint64_t uncompressed = job.directory ? 0 : job.input.size();
  if (compressed >= kZip64Threshold) {
    return std::unexpected(ZipError(ZipErrorKind::Io, std::string(kLargeFileMessage)));
  }
  if (auto r = write_local_header(job, crc, compressed, uncompressed); !r) {
    return std::unexpected(r.error());
  }
  ContentHasher& packed = packed_hasher_;
  packed.reset();
  for (const Chunk& chunk : job.chunks) {
    if (auto r = write_bytes(chunk.output.data(), chunk.output.size()); !r) {
      return std::unexpected(r.error());
    }
    packed.update(chunk.output.data(), chunk.output.size());
  }
  add_central_record(job, crc, compressed, uncompressed);
  if (!job.directory) {
    add_packed_entry(job, crc, compressed, uncompressed,
                     content_hash(job.input.data(), job.input.size()), packed.digest(), job.origin);
  }
  if (options_.on_written && !job.directory) options_.on_written(1, uncompressed);
  return {};
}

Result<void, WriteError> ZipWriter::write_read_entry(Job& job) {
  const Chunk& chunk = job.chunks.front();
  if (chunk.read_error) return std::unexpected(*chunk.read_error);
  std::uint64_t compressed = chunk.output.size();
  if (auto r = write_local_header(job, chunk.crc, compressed, chunk.length); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_bytes(chunk.output.data(), chunk.output.size()); !r) {
    return std::unexpected(r.error());
  }
  add_central_record(job, chunk.crc, compressed, chunk.length);
  add_packed_entry(job, chunk.crc, compressed, chunk.length, chunk.content, chunk.packed,
                   job.origin);
  if (chunk.copied) ++copied_;
  if (options_.on_written) options_.on_written(1, chunk.length);
  return {};
}

Result<void, WriteError> ZipWriter::write_piece(Job& job, const Chunk& chunk) {
  if (chunk.read_error) return std::unexpected(*chunk.read_error);
  if (&chunk == &job.chunks.front()) {
    // CRC-32 and sizes are filled in once the data are written.
    if (auto r = write_local_header(job, 0, 0, 0); !r) return std::unexpected(r.error());
    stream_content_hasher_.reset();
    packed_hasher_.reset();
    job.pieces.clear();
  }
  if (auto r = write_bytes(chunk.output.data(), chunk.output.size()); !r) {
    return std::unexpected(r.error());
  }
  stream_content_hasher_.update(chunk.input.data(), chunk.length);
  packed_hasher_.update(chunk.output.data(), chunk.output.size());
  job.pieces.push_back({chunk.length, chunk.output.size(), chunk.content, chunk.packed});
  job.crc = combine_crc(job.crc, chunk.crc, chunk.length, &chunk == &job.chunks.front());
  job.compressed += chunk.output.size();
  job.uncompressed += chunk.length;
  // A file read again is counted only past what its earlier reads reached.
  if (options_.on_written && job.uncompressed > job.reported) {
    options_.on_written(0, job.uncompressed - job.reported);
    job.reported = job.uncompressed;
  }
  return {};
}

Result<bool, WriteError> ZipWriter::streamed_file_was_whole(Job& job) {
  auto whole = read_was_whole(job.fd, job.path, job.stamp, job.uncompressed);
  if (!whole) return std::unexpected(whole.error());
  if (*whole) {
    job.whole = true;
    return true;
  }
  if (job.rereads == kRereadsOfChangingFile) return std::unexpected(being_written_error(job.path));
  ++job.rereads;
  if (auto r = restart_streamed_file(job); !r) return std::unexpected(r.error());
  return false;
}

Result<void, IoError> ZipWriter::truncate_to(std::uint64_t offset) {
  if (auto r = flush(); !r) return r;
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0 ||
      ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(IoError::last(path_));
  }
  offset_ = offset;
  in_file_ = offset;
  writeback_from_ = std::min(writeback_from_, offset);
  return {};
}

Result<void, WriteError> ZipWriter::restart_streamed_file(Job& job) {
  // The file's entry is the last thing written: entries behind it wait in the queue.
  if (auto r = truncate_to(job.header_offset); !r) return std::unexpected(r.error());
  // Opened afresh: a save replaced by a rename is another file now.
  int fd = -1;
  auto stamp = open_settled(fd, job.path, job.rereads);
  if (!stamp) return std::unexpected(stamp.error());
  if (stamp->size >= kMaxFileSize) {
    ::close(fd);
    return std::unexpected(large_file_error(job.path));
  }
  std::lock_guard lock(mutex_);
  ::close(job.fd);
  job.fd = fd;
  job.stamp = *stamp;
  job.crc = 0;
  job.compressed = 0;
  job.uncompressed = 0;
  job.chunks_written = 0;
  job.chunks_started = 0;
  job.chunks_done = 0;
  job.done = false;
  job.chunks.clear();
  plan_chunks(job, stamp->size);
  // The job is at the front of the queue, so claiming starts from it again.
  next_to_start_ = front_sequence_;
  work_ready_.notify_all();
  return {};
}

Result<void, WriteError> ZipWriter::finish_streamed_entry(Job& job) {
  if (job.compressed >= kZip64Threshold) {
    return std::unexpected(ZipError(ZipErrorKind::Io, std::string(kLargeFileMessage)));
  }
  if (auto r = flush(); !r) return std::unexpected(r.error());
  // The header written first differs only in its CRC-32 and sizes, now known.
  auto header = encode_local_header(local_header_of(job.name, job.directory, job.time, job.crc,
                                                    job.compressed, job.uncompressed));
  if (!pwrite_all(fd_, header.data(), header.size(), job.header_offset)) {
    return std::unexpected(IoError::last(path_));
  }
  add_central_record(job, job.crc, job.compressed, job.uncompressed);
  add_packed_entry(job, job.crc, job.compressed, job.uncompressed, stream_content_hasher_.digest(),
                   packed_hasher_.digest(), origin_of(job.stamp), std::move(job.pieces));
  if (options_.on_written) options_.on_written(1, 0);
  return {};
}

Result<bool, WriteError> ZipWriter::write_copied_data(Job& job) {
  const PackedEntry& entry = *job.copy->entry;
  job.header_offset = offset_;
  if (entry.compressed_size >= kZip64Threshold || entry.uncompressed_size >= kZip64Threshold) {
    return false;
  }
  auto copied = copy_checked_bytes(job);
  if (!copied) return copied;
  if (!*copied) return false;
  job.copy_written = true;
  job.whole = true;
  return true;
}

Result<bool, WriteError> ZipWriter::copy_checked_bytes(Job& job) {
  const CopySource& source = *job.copy;
  const PackedEntry& entry = *source.entry;
  const std::uint64_t header_size = kLocalHeaderSize + job.name.size();
  const std::uint64_t total = header_size + entry.compressed_size;
  copy_buffer_.reserve_discarding(kCopyPiece);
  ContentHasher& packed = packed_hasher_;
  packed.reset();
  for (std::uint64_t done = 0; done < total;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total - done, kCopyPiece));
    std::size_t got = 0;
    if (!pread_full(source.fd, copy_buffer_.data(), want, entry.header_offset + done, got) ||
        got != want) {
      return false;
    }
    std::span<const std::uint8_t> data(copy_buffer_.data(), got);
    if (done == 0) {
      // Names are at most 64 KiB, so the whole header is in the first piece.
      if (!source_header_matches(data.first(header_size), job.name, entry)) return false;
      if (auto r =
              write_local_header(job, entry.crc, entry.compressed_size, entry.uncompressed_size);
          !r) {
        return std::unexpected(r.error());
      }
      data = data.subspan(header_size);
    }
    packed.update(data.data(), data.size());
    if (auto r = write_bytes(data.data(), data.size()); !r) return std::unexpected(r.error());
    done += got;
  }
  return packed.digest() == entry.packed;
}

Result<void, WriteError> ZipWriter::compress_instead(Job& job) {
  job.copy.reset();
  if (job.streamed) return restart_streamed_file(job);
  if (auto r = truncate_to(job.header_offset); !r) return std::unexpected(r.error());
  // Nobody looks at the job's pieces while it is done, so they can be planned without the lock.
  plan_chunks(job, job.input.size());
  std::lock_guard lock(mutex_);
  job.done = false;
  job.chunks_started = 0;
  job.chunks_done = 0;
  next_to_start_ = front_sequence_;
  work_ready_.notify_all();
  return {};
}

void ZipWriter::finish_copied_entry(Job& job) {
  const CopySource& source = *job.copy;
  const PackedEntry& entry = *source.entry;
  add_central_record(job, entry.crc, entry.compressed_size, entry.uncompressed_size);
  add_packed_entry(job, entry.crc, entry.compressed_size, entry.uncompressed_size, entry.content,
                   entry.packed, source.origin, entry.pieces);
  ++copied_;
  if (options_.on_written) options_.on_written(1, entry.uncompressed_size);
}

void ZipWriter::add_packed_entry(Job& job, std::uint32_t crc, std::uint64_t compressed,
                                 std::uint64_t uncompressed, ContentHash content,
                                 ContentHash packed, FileOrigin origin,
                                 std::vector<PackedPiece> pieces) {
  packed_.push_back({std::move(job.name), kMethodDeflated, crc, compressed, uncompressed,
                     job.header_offset, content, packed, origin, std::move(pieces)});
}

Result<void, IoError> ZipWriter::write_local_header(Job& job, std::uint32_t crc,
                                                    std::uint64_t compressed,
                                                    std::uint64_t uncompressed) {
  job.header_offset = offset_;
  auto header = encode_local_header(
      local_header_of(job.name, job.directory, job.time, crc, compressed, uncompressed));
  if (auto r = write_bytes(header.data(), header.size()); !r) return r;
  return write_bytes(reinterpret_cast<const std::uint8_t*>(job.name.data()), job.name.size());
}

void ZipWriter::add_central_record(const Job& job, std::uint32_t crc, std::uint64_t compressed,
                                   std::uint64_t uncompressed) {
  // An archive past 4 GiB is still allowed; only there does an entry's offset need the ZIP64
  // extra field in the central directory.
  bool far_offset = job.header_offset >= kZip64Threshold;
  std::vector<std::uint8_t> extra;
  if (far_offset) {
    Zip64Extra values;
    values.header_offset = job.header_offset;
    encode_zip64_extra(values, extra);
  }
  CentralHeader header;
  header.version_made_by = kVersionMadeBy;
  header.version_needed = far_offset ? kVersionNeededZip64 : kVersionNeeded;
  header.flags = has_non_ascii(job.name) ? kFlagUtf8Name : 0;
  header.method = job.directory ? kMethodStored : kMethodDeflated;
  header.modified = job.time;
  header.crc32 = crc;
  header.compressed_size = static_cast<std::uint32_t>(compressed);
  header.uncompressed_size = static_cast<std::uint32_t>(uncompressed);
  header.external_attributes = job.directory ? kDirectoryAttributes : kFileAttributes;
  header.header_offset = far_offset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(job.header_offset);
  header.name = job.name;
  header.extra = extra;
  reserve_prefaulted(central_, kCentralHeaderSize + job.name.size() + extra.size());
  encode_central_header(header, central_);
  ++entries_;
}

Result<void, IoError> ZipWriter::write_bytes(const std::uint8_t* data, std::size_t size) {
  // An empty piece (an archive without entries has an empty central directory) may come with a
  // null `data`, which memcpy must not be given even for zero bytes.
  if (size == 0) return {};
  offset_ += size;
  if (size < kOutputBufferSize / 2) {
    if (out_.size() + size > out_.capacity()) {
      if (auto r = flush(); !r) return r;
    }
    std::memcpy(out_.data() + out_.size(), data, size);
    out_.set_size(out_.size() + size);
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (!write_all(fd_, data, size)) return std::unexpected(IoError::last(path_));
  start_writeback(size);
  return {};
}

Result<void, IoError> ZipWriter::flush() {
  std::size_t size = out_.size();
  out_.clear();
  if (!write_all(fd_, out_.data(), size)) return std::unexpected(IoError::last(path_));
  start_writeback(size);
  return {};
}

void ZipWriter::start_writeback(std::size_t written_now) {
  in_file_ += written_now;
  std::uint64_t written = in_file_;
  if (written < writeback_from_ + kWritebackStep) return;
  // Only a hint: where the file system cannot, the final flush to disk does it all.
  (void)::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                          static_cast<off_t>(written - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written;
}

Result<void, IoError> ZipWriter::write_end_records(std::uint64_t directory_size,
                                                   std::uint64_t directory_offset) {
  bool zip64 = entries_ > kZip64EntryThreshold || directory_offset >= kZip64Threshold ||
               directory_size >= kZip64Threshold;
  if (zip64) {
    Zip64EndRecord record;
    record.entries_on_disk = entries_;
    record.entries = entries_;
    record.directory_size = directory_size;
    record.directory_offset = directory_offset;
    Zip64Locator locator;
    locator.end_offset = offset_;
    auto record_bytes = encode_zip64_end_record(record);
    if (auto r = write_bytes(record_bytes.data(), record_bytes.size()); !r) return r;
    auto locator_bytes = encode_zip64_locator(locator);
    if (auto r = write_bytes(locator_bytes.data(), locator_bytes.size()); !r) return r;
  }
  // Values past the 16- and 32-bit fields are saturated there; the ZIP64 record holds them.
  auto clamp16 = [](std::uint64_t v) {
    return static_cast<std::uint16_t>(v > kZip64EntryThreshold ? kZip64EntryThreshold : v);
  };
  auto clamp32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(v > kZip64Threshold ? kZip64Threshold : v);
  };
  EndRecord end;
  end.entries_on_disk = clamp16(entries_);
  end.entries = clamp16(entries_);
  end.directory_size = clamp32(directory_size);
  end.directory_offset = clamp32(directory_offset);
  auto end_bytes = encode_end_record(end);
  return write_bytes(end_bytes.data(), end_bytes.size());
}

Result<void, ZipError> ZipWriter::write_central_directory() {
  std::uint64_t directory_offset = offset_;
  std::uint64_t directory_size = central_.size();
  if (auto r = write_bytes(central_.data(), central_.size()); !r) {
    return std::unexpected(zip_error(r.error()));
  }
  if (auto r = write_end_records(directory_size, directory_offset); !r) {
    return std::unexpected(zip_error(r.error()));
  }
  if (auto r = flush(); !r) return std::unexpected(zip_error(r.error()));
  return {};
}

Result<void, WriteError> ZipWriter::finish() {
  if (failed_) return std::unexpected(*failed_);
  if (auto r = drain(Drain::All); !r) return r;
  stop_workers();
  auto written = write_central_directory();
  int fd = fd_;
  fd_ = -1;
  if (!written) {
    ::close(fd);
    failed_ = written.error();
    return std::unexpected(*failed_);
  }
  if (::close(fd) != 0) {
    failed_ = zip_error(IoError::last(path_));
    return std::unexpected(*failed_);
  }
  return {};
}

}  // namespace quillfen::zip
