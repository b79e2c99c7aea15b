// A ZIP reader: the central directory of an archive and the decompressed, CRC-checked contents of
// its entries.
//
// Reads stored (0), deflated (8), bzip2 (12) and Zstandard (93) entries, ZIP64 end records and
// ZIP64 extra fields, and archives with data before them (self-extracting). Refuses encrypted
// entries ("Password required to decrypt file"), archives spread over several disks and unknown
// methods. Every failure is a ZipError whose kind and message say what was wrong.
//
// A ZipReader is immutable once opened: several threads may read entries at once, each with its
// own DecodeScratch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/zip_format.hpp"
#include "archive/zip_records.hpp"
#include "util/errors.hpp"

struct libdeflate_decompressor;
struct ZSTD_DCtx_s;
struct z_stream_s;

namespace quillfen::zip {

// Random access to the bytes of an archive.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; a short read is an error. Safe from several threads at once.
  virtual Result<void, ZipError> read_at(std::uint64_t offset,
                                         std::span<std::uint8_t> out) const = 0;
};

// An archive file, read with positioned reads so that threads do not share a file offset.
class FileSource final : public Source {
 public:
  // Opens `path` for reading; fails with the operating system's error.
  static Result<std::unique_ptr<FileSource>, IoError> open(const std::filesystem::path& path);
  // Reads the open file `fd` (which must be readable) through a duplicate of it, so the caller
  // keeps `fd`; `shown` names the file in errors.
  static Result<std::unique_ptr<FileSource>, IoError> open(int fd, const std::string& shown);
  ~FileSource() override;
  std::uint64_t size() const override { return size_; }
  Result<void, ZipError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// An archive already in memory; the bytes must outlive the source.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<void, ZipError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// One entry as the central directory describes it.
struct Entry {
  // The name as UTF-8: taken as stored when flagged UTF-8 or already valid UTF-8, otherwise
  // decoded from code page 437 as the format prescribes.
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  DosDateTime modified;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  // Offset of the local header within the source.
  std::uint64_t header_offset = 0;

  bool is_directory() const { return !name.empty() && name.back() == '/'; }
  bool is_encrypted() const { return (flags & kFlagEncrypted) != 0; }
  std::uint8_t host() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  // The Unix file mode the entry carries: the high half of the external attributes for Unix
  // hosts (when not zero), the mapped MS-DOS attribute byte for MS-DOS hosts, else nothing.
  std::optional<std::uint32_t> unix_mode() const;
  bool is_symlink() const;
};

// Per-thread decompression state, reused across entries. Each decoder is made by the first read
// that needs it; when that allocation, or a buffer's, fails, the read fails with the I/O error
// "Cannot allocate memory" and a later read tries again.
class DecodeScratch {
 public:
  DecodeScratch() = default;
  ~DecodeScratch();
  DecodeScratch(const DecodeScratch&) = delete;
  DecodeScratch& operator=(const DecodeScratch&) = delete;
  // Frees buffers grown past `keep_bytes`, so one huge entry does not pin its memory.
  void trim(std::size_t keep_bytes);

 private:
  // Reads one entry's data through these buffers and decoders.
  friend class EntryReader;
  // Room for `input` and `output` bytes in the two buffers; their contents are dropped.
  Result<void, ZipError> reserve(std::uint64_t input, std::uint64_t output);
  // The decoders, ready for a new entry.
  Result<libdeflate_decompressor*, ZipError> inflater();
  Result<z_stream_s*, ZipError> zlib();
  Result<ZSTD_DCtx_s*, ZipError> zstd();

  Buffer input_;
  Buffer output_;
  libdeflate_decompressor* inflater_ = nullptr;
  ZSTD_DCtx_s* zstd_ = nullptr;
  z_stream_s* zlib_ = nullptr;
};

// Receives decompressed bytes in order; an error stops the read.
using Sink = std::function<Result<void, ZipError>(std::span<const std::uint8_t>)>;

// Deflated entries up to this size are inflated in one call (fastest); larger ones are streamed,
// so that memory stays small and fresh pages are not faulted in for every big entry.
inline constexpr std::uint64_t kWholeInflateLimit = 4u << 20;

class ZipReader {
 public:
  // Reads the end record and the central directory of `source`, which must outlive the reader.
  static Result<ZipReader, ZipError> open(const Source& source);

  const std::vector<Entry>& entries() const { return entries_; }
  const Source& source() const { return *source_; }

  // Refuses what cannot be read: encrypted entries and unsupported methods.
  static Result<void, ZipError> check_readable(const Entry& entry);

  // Decompresses `entry` into `sink`, checking its size and CRC-32 ("Invalid checksum").
  // Deflated entries up to kWholeInflateLimit reach the sink in one piece and only after the
  // check; larger ones and the other methods arrive in pieces and are checked at the end.
  Result<void, ZipError> read(const Entry& entry, DecodeScratch& scratch, const Sink& sink) const;

  // Bytes a read of `entry` holds in memory at once, for callers that budget parallel reads.
  static std::uint64_t memory_cost(const Entry& entry);

  // The local header of `entry`, read where the central directory says, with its name decoded as
  // the directory's names are. "Invalid local file header" when there is none.
  struct LocalRecord {
    LocalHeader header;
    std::string name;
  };
  Result<LocalRecord, ZipError> local_record(const Entry& entry) const;

 private:
  explicit ZipReader(const Source& source) : source_(&source) {}
  Result<std::uint64_t, ZipError> data_offset(const Entry& entry) const;

  const Source* source_;
  std::vector<Entry> entries_;
};

// The path of an entry relative to the folder it is extracted into, with "." and inner ".."
// resolved; nothing when the name holds a NUL, is absolute or climbs out of the folder.
std::optional<std::string> enclosed_name(std::string_view name);
// The same without a copy where `name` has that form already: the result views `name` then, else
// `storage`, which is overwritten.
std::optional<std::string_view> enclosed_name(std::string_view name, std::string& storage);

}  // namespace quillfen::zip
