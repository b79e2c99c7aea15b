#include "archive/zip_writer.hpp"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "archive/deflate_splice.hpp"
#include "file_io.hpp"

namespace quillfen::zip {

namespace {

constexpr int kCompressionLevel = 6;
constexpr std::size_t kOutputBufferSize = 1u << 20;
constexpr std::size_t kMaxSpareBuffers = 64;
constexpr std::uint8_t kNoBytes[1] = {0};

class ZipIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int) const override { return std::string(kLargeFileMessage); }
};

ZipError io_zip_error(const IoError& error) {
  return ZipError(ZipErrorKind::Io, error.display());
}

}  // namespace

const std::error_category& zip_io_category() {
  static const ZipIoCategory category;
  return category;
}

IoError large_file_error(std::string path) {
  return IoError(std::error_code(1, zip_io_category()), std::move(path));
}

// A piece of a file compressed on its own; a file larger than the chunk size is split so that
// every core can work on it.
struct ZipWriter::Chunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t crc = 0;
  Buffer output;
};

struct ZipWriter::Job {
  std::string name;
  DosDateTime time;
  bool directory = false;
  bool done = false;
  bool large = false;
  std::size_t counted_bytes = 0;
  Buffer input;
  std::vector<Chunk> chunks;
  std::size_t chunks_started = 0;
  std::size_t chunks_done = 0;
};

ZipWriter::ZipWriter(int fd, std::string path_for_errors, WriterOptions options)
    : fd_(fd), path_(std::move(path_for_errors)), options_(options) {
  out_.reserve_discarding(kOutputBufferSize);
  own_compressor_ = libdeflate_alloc_compressor(kCompressionLevel);
  unsigned threads = options_.threads != 0 ? options_.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kCompressionLevel);
    if (compressor == nullptr) break;
    worker_compressors_.push_back(compressor);
    workers_.emplace_back([this, compressor] { worker_loop(compressor); });
  }
}

ZipWriter::~ZipWriter() {
  stop_workers();
  for (libdeflate_compressor* compressor : worker_compressors_) {
    libdeflate_free_compressor(compressor);
  }
  libdeflate_free_compressor(own_compressor_);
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

Result<void, WriteError> ZipWriter::add_directory(std::string_view name, DosDateTime time) {
  if (failed_) return std::unexpected(*failed_);
  if (name.size() > 0xFFFF) {
    return std::unexpected(ZipError(ZipErrorKind::InvalidArchive, "File name too long"));
  }
  auto job = std::make_unique<Job>();
  job->name = name;
  job->time = time;
  job->directory = true;
  job->done = true;
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::wait_for_room(std::uint64_t size) {
  if (failed_) return std::unexpected(*failed_);
  std::size_t budget = options_.bytes_in_flight;
  if (size > budget) return drain(Drain::UntilLargeSlot);
  return drain(Drain::UntilRoom, budget - static_cast<std::size_t>(size));
}

Buffer ZipWriter::take_buffer(std::size_t size) {
  std::lock_guard lock(mutex_);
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
  // Keep what the next large file and a budget's worth of small ones would need, no more.
  std::size_t limit = 2 * largest_file_ + 2 * options_.bytes_in_flight;
  if (spare_buffers_.size() >= kMaxSpareBuffers || spare_bytes_ + buffer.capacity() > limit) return;
  spare_bytes_ += buffer.capacity();
  spare_buffers_.push_back(std::move(buffer));
}

Result<void, WriteError> ZipWriter::add_file(std::string_view name, Buffer contents,
                                             DosDateTime time) {
  if (failed_) return std::unexpected(*failed_);
  if (name.size() > 0xFFFF) {
    return std::unexpected(ZipError(ZipErrorKind::InvalidArchive, "File name too long"));
  }
  if (contents.size() >= kMaxFileSize) return std::unexpected(large_file_error(std::string(name)));
  auto job = std::make_unique<Job>();
  job->name = name;
  job->time = time;
  job->large = contents.size() > options_.bytes_in_flight;
  job->counted_bytes = job->large ? 0 : contents.size();
  largest_file_ = std::max(largest_file_, contents.size());
  std::size_t size = contents.size();
  std::size_t chunk_size = std::max<std::size_t>(options_.chunk_size, 64u << 10);
  std::size_t chunk_count = size <= chunk_size ? 1 : (size + chunk_size - 1) / chunk_size;
  job->chunks.resize(chunk_count);
  for (std::size_t i = 0; i < chunk_count; ++i) {
    Chunk& chunk = job->chunks[i];
    chunk.begin = i * chunk_size;
    chunk.end = std::min(size, chunk.begin + chunk_size);
    std::size_t n = chunk.end - chunk.begin;
    chunk.output = take_buffer(n + n / 64 + 1024);
  }
  job->input = std::move(contents);
  return enqueue(std::move(job));
}

Result<void, WriteError> ZipWriter::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    bytes_in_flight_ += job->counted_bytes;
    if (job->large) ++large_in_flight_;
    std::size_t pieces = job->done ? 0 : job->chunks.size();
    queue_.push_back(std::move(job));
    if (pieces == 1) {
      work_ready_.notify_one();
    } else if (pieces > 1) {
      work_ready_.notify_all();
    }
  }
  return drain(Drain::Ready);
}

void ZipWriter::compress(Job& job, std::size_t index, libdeflate_compressor* compressor) {
  Chunk& chunk = job.chunks[index];
  std::size_t size = chunk.end - chunk.begin;
  const std::uint8_t* input = size != 0 ? job.input.data() + chunk.begin : kNoBytes;
  chunk.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, input, size));
  bool last = index + 1 == job.chunks.size();
  std::size_t bound =
      std::max(libdeflate_deflate_compress_bound(compressor, size), stored_size(size));
  chunk.output.reserve_discarding(bound + kSpliceSlack);
  std::size_t compressed =
      libdeflate_deflate_compress(compressor, input, size, chunk.output.data(), bound);
  if (!last) {
    compressed = make_continuable(chunk.output.data(), compressed, chunk.output.capacity());
    // Never expected; stored blocks are always a valid piece to fall back on.
    if (compressed == 0) compressed = store_continuable(input, size, chunk.output.data());
  }
  chunk.output.set_size(compressed);
}

bool ZipWriter::claim(Job*& job, std::size_t& index) {
  while (next_to_start_ < front_sequence_ + queue_.size()) {
    Job& next = *queue_[next_to_start_ - front_sequence_];
    if (next.done || next.chunks_started == next.chunks.size()) {
      ++next_to_start_;
      continue;
    }
    job = &next;
    index = next.chunks_started++;
    if (next.chunks_started == next.chunks.size()) ++next_to_start_;
    return true;
  }
  return false;
}

void ZipWriter::finish_chunk(Job& job) {
  if (++job.chunks_done == job.chunks.size()) {
    job.done = true;
    job_done_.notify_all();
  }
}

void ZipWriter::worker_loop(libdeflate_compressor* compressor) {
  std::unique_lock lock(mutex_);
  while (true) {
    Job* job = nullptr;
    std::size_t index = 0;
    work_ready_.wait(lock, [&] { return stopping_ || claim(job, index); });
    if (stopping_) return;
    lock.unlock();
    compress(*job, index, compressor);
    lock.lock();
    finish_chunk(*job);
  }
}

Result<void, WriteError> ZipWriter::drain(Drain mode, std::size_t target_bytes) {
  std::unique_lock lock(mutex_);
  while (!queue_.empty()) {
    if (queue_.front()->done) {
      std::unique_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      ++front_sequence_;
      if (next_to_start_ < front_sequence_) next_to_start_ = front_sequence_;
      lock.unlock();
      auto written = write_entry(*job);
      lock.lock();
      bytes_in_flight_ -= job->counted_bytes;
      if (job->large) --large_in_flight_;
      recycle(std::move(job->input));
      for (Chunk& chunk : job->chunks) recycle(std::move(chunk.output));
      if (!written) {
        failed_ = written.error();
        return std::unexpected(*failed_);
      }
      continue;
    }
    if (mode == Drain::Ready) break;
    if (mode == Drain::UntilRoom && bytes_in_flight_ <= target_bytes) break;
    if (mode == Drain::UntilLargeSlot && large_in_flight_ == 0) break;
    Job* job = nullptr;
    std::size_t index = 0;
    if (claim(job, index)) {
      // Rather than sleep, compress queued work on this thread too.
      lock.unlock();
      compress(*job, index, own_compressor_);
      lock.lock();
      finish_chunk(*job);
      continue;
    }
    job_done_.wait(lock);
  }
  return {};
}

Result<void, WriteError> ZipWriter::write_entry(Job& job) {
  std::uint16_t method = job.directory ? kMethodStored : kMethodDeflated;
  std::uint64_t compressed = 0;
  std::uint32_t crc = 0;
  for (const Chunk& chunk : job.chunks) {
    compressed += chunk.output.size();
    crc = chunk.begin == 0 ? chunk.crc
                           : static_cast<std::uint32_t>(crc32_combine(
                                 crc, chunk.crc, static_cast<z_off_t>(chunk.end - chunk.begin)));
  }
  std::uint64_t uncompressed = job.directory ? 0 : job.input.size();
  if (compressed >= kZip64Threshold) {
    return std::unexpected(ZipError(ZipErrorKind::Io, std::string(kLargeFileMessage)));
  }
  std::uint16_t flags = has_non_ascii(job.name) ? kFlagUtf8Name : 0;
  auto name_size = static_cast<std::uint16_t>(job.name.size());
  std::uint64_t header_offset = offset_;

  std::uint8_t local[kLocalHeaderSize];
  std::uint8_t* p = store32(local, kLocalHeaderSignature);
  p = store16(p, kVersionNeeded);
  p = store16(p, flags);
  p = store16(p, method);
  p = store16(p, job.time.time);
  p = store16(p, job.time.date);
  p = store32(p, crc);
  p = store32(p, static_cast<std::uint32_t>(compressed));
  p = store32(p, static_cast<std::uint32_t>(uncompressed));
  p = store16(p, name_size);
  store16(p, 0);
  if (auto r = write_bytes(local, sizeof local); !r) return std::unexpected(r.error());
  auto name = reinterpret_cast<const std::uint8_t*>(job.name.data());
  if (auto r = write_bytes(name, job.name.size()); !r) return std::unexpected(r.error());
  for (const Chunk& chunk : job.chunks) {
    if (auto r = write_bytes(chunk.output.data(), chunk.output.size()); !r) {
      return std::unexpected(r.error());
    }
  }

  // An archive past 4 GiB is still allowed; only there does an entry's offset need the ZIP64
  // extra field in the central directory.
  bool far_offset = header_offset >= kZip64Threshold;
  std::uint8_t central[kCentralHeaderSize + 12];
  p = store32(central, kCentralHeaderSignature);
  p = store16(p, kVersionMadeBy);
  p = store16(p, far_offset ? kVersionNeededZip64 : kVersionNeeded);
  p = store16(p, flags);
  p = store16(p, method);
  p = store16(p, job.time.time);
  p = store16(p, job.time.date);
  p = store32(p, crc);
  p = store32(p, static_cast<std::uint32_t>(compressed));
  p = store32(p, static_cast<std::uint32_t>(uncompressed));
  p = store16(p, name_size);
  p = store16(p, far_offset ? 12 : 0);  // extra field length
  p = store16(p, 0);                    // comment length
  p = store16(p, 0);                    // disk number
  p = store16(p, 0);                    // internal attributes
  p = store32(p, job.directory ? kDirectoryAttributes : kFileAttributes);
  p = store32(p, far_offset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(header_offset));
  central_.insert(central_.end(), central, p);
  central_.insert(central_.end(), name, name + job.name.size());
  if (far_offset) {
    std::uint8_t extra[12];
    std::uint8_t* e = store16(extra, kExtraZip64);
    e = store16(e, 8);
    store64(e, header_offset);
    central_.insert(central_.end(), extra, extra + sizeof extra);
  }
  ++entries_;
  return {};
}

Result<void, IoError> ZipWriter::write_bytes(const std::uint8_t* data, std::size_t size) {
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
  return {};
}

Result<void, IoError> ZipWriter::flush() {
  std::size_t size = out_.size();
  out_.clear();
  if (!write_all(fd_, out_.data(), size)) return std::unexpected(IoError::last(path_));
  return {};
}

Result<void, ZipError> ZipWriter::write_central_directory() {
  std::uint64_t directory_offset = offset_;
  std::uint64_t directory_size = central_.size();
  if (auto r = write_bytes(central_.data(), central_.size()); !r) {
    return std::unexpected(io_zip_error(r.error()));
  }
  bool zip64 = entries_ > kZip64EntryThreshold || directory_offset >= kZip64Threshold ||
               directory_size >= kZip64Threshold;
  if (zip64) {
    std::uint64_t zip64_end_offset = offset_;
    std::uint8_t record[kZip64EndSize + kZip64LocatorSize];
    std::uint8_t* p = store32(record, kZip64EndSignature);
    p = store64(p, kZip64EndSize - 12);  // size of the rest of the record
    p = store16(p, kVersionMadeBy);
    p = store16(p, kVersionNeededZip64);
    p = store32(p, 0);  // this disk
    p = store32(p, 0);  // disk holding the central directory
    p = store64(p, entries_);
    p = store64(p, entries_);
    p = store64(p, directory_size);
    p = store64(p, directory_offset);
    p = store32(p, kZip64LocatorSignature);
    p = store32(p, 0);
    p = store64(p, zip64_end_offset);
    store32(p, 1);  // total disks
    if (auto r = write_bytes(record, sizeof record); !r) {
      return std::unexpected(io_zip_error(r.error()));
    }
  }
  auto clamp16 = [](std::uint64_t v) {
    return static_cast<std::uint16_t>(v > kZip64EntryThreshold ? kZip64EntryThreshold : v);
  };
  auto clamp32 = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(v > kZip64Threshold ? kZip64Threshold : v);
  };
  std::uint8_t end[kEndSize];
  std::uint8_t* p = store32(end, kEndSignature);
  p = store16(p, 0);
  p = store16(p, 0);
  p = store16(p, clamp16(entries_));
  p = store16(p, clamp16(entries_));
  p = store32(p, clamp32(directory_size));
  p = store32(p, clamp32(directory_offset));
  store16(p, 0);  // comment length
  if (auto r = write_bytes(end, sizeof end); !r) return std::unexpected(io_zip_error(r.error()));
  if (auto r = flush(); !r) return std::unexpected(io_zip_error(r.error()));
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
    failed_ = io_zip_error(IoError::last(path_));
    return std::unexpected(*failed_);
  }
  return {};
}

}  // namespace quillfen::zip
