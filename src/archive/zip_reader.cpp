#include "archive/zip_reader.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "util/path_rules.hpp"

namespace quillfen::zip {

namespace {

constexpr std::size_t kChunkSize = 1u << 20;
constexpr std::uint64_t kMaxEndSearch = kEndSize + 0xFFFF;
// Deflate cannot expand more than about 1032:1; a header claiming more is lying, and believing it
// would let a tiny archive ask for gigabytes of memory.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

ZipError invalid(std::string message) {
  return ZipError(ZipErrorKind::InvalidArchive, std::move(message));
}
ZipError unsupported(std::string message) {
  return ZipError(ZipErrorKind::UnsupportedArchive, std::move(message));
}
ZipError io(std::string message) {
  return ZipError(ZipErrorKind::Io, std::move(message));
}
ZipError bad_checksum() {
  return io("Invalid checksum");
}
ZipError out_of_memory() {
  return io("Cannot allocate memory");
}

// Code page 437, bytes 0x80..0xFF, the encoding of names that are not flagged UTF-8.
constexpr const char* kCp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
};

std::string decode_name(std::string_view raw, std::uint16_t flags) {
  // Many tools store UTF-8 without setting the flag; reading those bytes as code page 437 would
  // garble every non-ASCII save name, so well-formed UTF-8 is taken as it is.
  if ((flags & kFlagUtf8Name) != 0 || is_utf8(raw)) return std::string(raw);
  std::string out;
  for (char c : raw) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += kCp437High[byte - 0x80];
    }
  }
  return out;
}

// Checks the AES extra field of an entry, the way a reader must before it can even refuse the
// password-protected data.
Result<void, ZipError> check_aes(const Entry& entry, std::span<const std::uint8_t> extra) {
  bool found = false;
  for (std::size_t i = 0; i + 4 <= extra.size();) {
    std::uint16_t id = load16(&extra[i]);
    std::uint16_t size = load16(&extra[i + 2]);
    if (i + 4 + size > extra.size()) break;
    if (id == kExtraAes) {
      found = true;
      if (size != 7)
        return std::unexpected(invalid("AES extra data field has an unsupported length"));
      const std::uint8_t* field = &extra[i + 4];
      std::uint16_t vendor_version = load16(field);
      if (vendor_version != 1 && vendor_version != 2) {
        return std::unexpected(invalid("Invalid AES vendor version"));
      }
      if (field[2] != 'A' || field[3] != 'E') return std::unexpected(invalid("Invalid AES vendor"));
      if (field[4] < 1 || field[4] > 3) {
        return std::unexpected(invalid("Invalid AES encryption strength"));
      }
    }
    i += 4 + size;
  }
  if (entry.method == kMethodAes && !found) {
    return std::unexpected(invalid("AES encryption without AES extra data field"));
  }
  return {};
}

// Replaces saturated 32-bit fields with their values from the ZIP64 extra field.
Result<void, ZipError> apply_zip64_extra(Entry& entry, std::span<const std::uint8_t> extra,
                                         std::uint32_t raw_compressed,
                                         std::uint32_t raw_uncompressed, std::uint32_t raw_offset) {
  for (std::size_t i = 0; i + 4 <= extra.size();) {
    std::uint16_t id = load16(&extra[i]);
    std::uint16_t size = load16(&extra[i + 2]);
    if (i + 4 + size > extra.size()) break;
    if (id == kExtraZip64) {
      const std::uint8_t* field = &extra[i + 4];
      std::size_t left = size;
      auto take = [&](std::uint64_t& value) -> bool {
        if (left < 8) return false;
        value = load64(field);
        field += 8;
        left -= 8;
        return true;
      };
      if (raw_uncompressed == 0xFFFFFFFF && !take(entry.uncompressed_size)) break;
      if (raw_compressed == 0xFFFFFFFF && !take(entry.compressed_size)) break;
      if (raw_offset == 0xFFFFFFFF && !take(entry.header_offset)) break;
      return {};
    }
    i += 4 + size;
  }
  return {};
}

}  // namespace

// ---- Sources ------------------------------------------------------------------------------------

Result<std::unique_ptr<FileSource>, IoError> FileSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last(path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError error = IoError::last(path.string());
    ::close(fd);
    return std::unexpected(error);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError(std::make_error_code(std::errc::is_a_directory), path.string()));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

Result<std::unique_ptr<FileSource>, IoError> FileSource::open(int fd, const std::string& shown) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(IoError::last(shown));
  struct stat st {};
  if (::fstat(own, &st) != 0) {
    IoError error = IoError::last(shown);
    ::close(own);
    return std::unexpected(error);
  }
  return std::unique_ptr<FileSource>(new FileSource(own, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() {
  ::close(fd_);
}

Result<void, ZipError> FileSource::read_at(std::uint64_t offset,
                                           std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io(IoError::last().display()));
    }
    if (n == 0) return std::unexpected(io("failed to fill whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, ZipError> MemorySource::read_at(std::uint64_t offset,
                                             std::span<std::uint8_t> out) const {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return std::unexpected(io("failed to fill whole buffer"));
  }
  std::copy_n(bytes_.data() + offset, out.size(), out.data());
  return {};
}

// ---- Entries ------------------------------------------------------------------------------------

std::optional<std::uint32_t> Entry::unix_mode() const {
  if (host() == kHostUnix) {
    std::uint32_t mode = external_attributes >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
  }
  if (host() == kHostDos) {
    bool directory = is_directory() || (external_attributes & 0x10) != 0;
    std::uint32_t mode = directory ? (S_IFDIR | 0775) : (S_IFREG | 0664);
    if ((external_attributes & 0x01) != 0) mode &= ~0222u;
    return mode;
  }
  return std::nullopt;
}

bool Entry::is_symlink() const {
  auto mode = unix_mode();
  return mode && host() == kHostUnix && S_ISLNK(*mode);
}

std::optional<std::string> enclosed_name(std::string_view name) {
  if (!is_path_text(name)) return std::nullopt;
  if (!name.empty() && name.front() == '/') return std::nullopt;
  auto parts = resolve_dot_segments(name, AboveTop::Refuse);
  if (!parts) return std::nullopt;
  std::string out;
  for (std::string_view part : *parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// ---- Scratch ------------------------------------------------------------------------------------

DecodeScratch::~DecodeScratch() {
  libdeflate_free_decompressor(inflater_);
  ZSTD_freeDCtx(zstd_);
  if (zlib_ != nullptr) inflateEnd(zlib_);
  delete zlib_;
}

Result<void, ZipError> DecodeScratch::reserve(std::uint64_t input, std::uint64_t output) {
  // The sizes come from the archive; running short of memory for them is this archive's failure,
  // not an exception that would end the process from a worker thread.
  try {
    input_.reserve_discarding(input);
    output_.reserve_discarding(output);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
  return {};
}

Result<libdeflate_decompressor*, ZipError> DecodeScratch::inflater() {
  if (inflater_ == nullptr) inflater_ = libdeflate_alloc_decompressor();
  if (inflater_ == nullptr) return std::unexpected(out_of_memory());
  return inflater_;
}

Result<z_stream_s*, ZipError> DecodeScratch::zlib() {
  if (zlib_ != nullptr) {
    // Cannot fail on a stream that inflateInit2 set up.
    inflateReset(zlib_);
    return zlib_;
  }
  auto* stream = new (std::nothrow) z_stream{};
  if (stream == nullptr) return std::unexpected(out_of_memory());
  if (inflateInit2(stream, -MAX_WBITS) != Z_OK) {
    delete stream;
    return std::unexpected(out_of_memory());
  }
  zlib_ = stream;
  return zlib_;
}

Result<ZSTD_DCtx_s*, ZipError> DecodeScratch::zstd() {
  if (zstd_ != nullptr) {
    ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
    return zstd_;
  }
  zstd_ = ZSTD_createDCtx();
  if (zstd_ == nullptr) return std::unexpected(out_of_memory());
  return zstd_;
}

void DecodeScratch::trim(std::size_t keep_bytes) {
  if (input_.capacity() > keep_bytes) input_.release();
  if (output_.capacity() > keep_bytes) output_.release();
}

// ---- Central directory --------------------------------------------------------------------------

Result<ZipReader, ZipError> ZipReader::open(const Source& source) {
  ZipReader reader(source);
  std::uint64_t size = source.size();
  if (size < kEndSize) return std::unexpected(invalid("Invalid zip header"));

  std::uint64_t tail_size = std::min(size, kMaxEndSearch);
  std::uint64_t tail_start = size - tail_size;
  std::vector<std::uint8_t> tail(tail_size);
  if (auto r = source.read_at(tail_start, tail); !r) return std::unexpected(r.error());

  std::optional<std::uint64_t> end_in_tail;
  for (std::uint64_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (load32(&tail[i]) != kEndSignature) continue;
    std::uint16_t comment = load16(&tail[i + 20]);
    if (i + kEndSize + comment <= tail_size) {
      end_in_tail = i;
      break;
    }
  }
  if (!end_in_tail) return std::unexpected(invalid("Could not find central directory end"));
  const std::uint8_t* end = &tail[*end_in_tail];
  std::uint64_t end_offset = tail_start + *end_in_tail;
  std::uint16_t disk = load16(end + 4);
  std::uint16_t directory_disk = load16(end + 6);
  std::uint64_t entry_count = load16(end + 10);
  std::uint64_t directory_size = load32(end + 12);
  std::uint64_t directory_offset = load32(end + 16);
  if (disk != 0 || directory_disk != 0 || load16(end + 8) != entry_count) {
    return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
  }

  // The central directory ends where the ZIP64 end record starts, or else at the end record.
  std::uint64_t directory_end = end_offset;
  if (end_offset >= kZip64LocatorSize) {
    std::uint8_t locator[kZip64LocatorSize];
    if (auto r = source.read_at(end_offset - kZip64LocatorSize, locator); !r) {
      return std::unexpected(r.error());
    }
    if (load32(locator) == kZip64LocatorSignature) {
      if (load32(locator + 4) != 0 || load32(locator + 16) > 1) {
        return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
      }
      std::uint64_t record_offset = load64(locator + 8);
      std::uint64_t locator_offset = end_offset - kZip64LocatorSize;
      if (record_offset > locator_offset || locator_offset - record_offset < kZip64EndSize) {
        return std::unexpected(invalid("File cannot contain ZIP64 central directory end"));
      }
      // Data placed before the archive shifts every offset; the record sits right before the
      // locator in well-formed archives, which finds it either way.
      std::uint64_t record_at = locator_offset - kZip64EndSize;
      std::uint8_t record[kZip64EndSize];
      if (auto r = source.read_at(record_at, record); !r) return std::unexpected(r.error());
      if (load32(record) != kZip64EndSignature) {
        record_at = record_offset;
        if (auto r = source.read_at(record_at, record); !r) return std::unexpected(r.error());
        if (load32(record) != kZip64EndSignature) {
          return std::unexpected(invalid("Could not find ZIP64 central directory end"));
        }
      }
      if (load32(record + 16) != 0 || load32(record + 20) != 0 ||
          load64(record + 24) != load64(record + 32)) {
        return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
      }
      entry_count = load64(record + 32);
      directory_size = load64(record + 40);
      directory_offset = load64(record + 48);
      directory_end = record_at;
    }
  }

  if (directory_offset > directory_end || directory_size > directory_end - directory_offset) {
    return std::unexpected(invalid("Invalid central directory size or offset"));
  }
  std::uint64_t archive_offset = directory_end - directory_offset - directory_size;
  if (entry_count > directory_size / kCentralHeaderSize) {
    return std::unexpected(invalid("Archive header is too large"));
  }

  std::vector<std::uint8_t> directory(directory_size);
  if (!source.read_at(directory_offset + archive_offset, directory)) {
    return std::unexpected(invalid("Could not seek to start of central directory"));
  }
  reader.entries_.reserve(entry_count);
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entry_count; ++i) {
    if (directory.size() - at < kCentralHeaderSize) {
      return std::unexpected(invalid("Invalid Central Directory header"));
    }
    const std::uint8_t* h = &directory[at];
    if (load32(h) != kCentralHeaderSignature) {
      return std::unexpected(invalid("Invalid Central Directory header"));
    }
    std::size_t name_size = load16(h + 28);
    std::size_t extra_size = load16(h + 30);
    std::size_t comment_size = load16(h + 32);
    if (directory.size() - at - kCentralHeaderSize < name_size + extra_size + comment_size) {
      return std::unexpected(invalid("Invalid Central Directory header"));
    }
    if (load16(h + 34) != 0) {
      return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
    }
    Entry entry;
    entry.version_made_by = load16(h + 4);
    entry.version_needed = load16(h + 6);
    entry.flags = load16(h + 8);
    entry.method = load16(h + 10);
    entry.modified = {load16(h + 12), load16(h + 14)};
    entry.crc32 = load32(h + 16);
    std::uint32_t raw_compressed = load32(h + 20);
    std::uint32_t raw_uncompressed = load32(h + 24);
    std::uint32_t raw_offset = load32(h + 42);
    entry.compressed_size = raw_compressed;
    entry.uncompressed_size = raw_uncompressed;
    entry.internal_attributes = load16(h + 36);
    entry.external_attributes = load32(h + 38);
    entry.header_offset = raw_offset;
    std::string_view raw_name(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_size);
    entry.name = decode_name(raw_name, entry.flags);
    std::span<const std::uint8_t> extra(h + kCentralHeaderSize + name_size, extra_size);
    if (auto r = apply_zip64_extra(entry, extra, raw_compressed, raw_uncompressed, raw_offset);
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = check_aes(entry, extra); !r) return std::unexpected(r.error());
    if (entry.header_offset > directory_offset) {
      return std::unexpected(invalid("Invalid local file header"));
    }
    entry.header_offset += archive_offset;
    reader.entries_.push_back(std::move(entry));
    at += kCentralHeaderSize + name_size + extra_size + comment_size;
  }
  return reader;
}

// ---- Entry data ---------------------------------------------------------------------------------

Result<void, ZipError> ZipReader::check_readable(const Entry& entry) {
  if (entry.is_encrypted() || entry.method == kMethodAes) {
    return std::unexpected(unsupported("Password required to decrypt file"));
  }
  switch (entry.method) {
    case kMethodStored:
    case kMethodDeflated:
    case kMethodBzip2:
    case kMethodZstd:
      return {};
    default:
      return std::unexpected(unsupported("Compression method not supported"));
  }
}

std::uint64_t ZipReader::memory_cost(const Entry& entry) {
  if (entry.method == kMethodDeflated && entry.uncompressed_size <= kWholeInflateLimit) {
    return entry.compressed_size + entry.uncompressed_size;
  }
  return 2 * kChunkSize;
}

Result<std::uint64_t, ZipError> ZipReader::data_offset(const Entry& entry) const {
  std::uint8_t header[kLocalHeaderSize];
  if (entry.header_offset > source_->size() ||
      source_->size() - entry.header_offset < kLocalHeaderSize) {
    return std::unexpected(invalid("Invalid local file header"));
  }
  if (auto r = source_->read_at(entry.header_offset, header); !r) return std::unexpected(r.error());
  if (load32(header) != kLocalHeaderSignature) {
    return std::unexpected(invalid("Invalid local file header"));
  }
  std::uint64_t offset =
      entry.header_offset + kLocalHeaderSize + load16(header + 26) + load16(header + 28);
  if (offset > source_->size() || source_->size() - offset < entry.compressed_size) {
    return std::unexpected(io("failed to fill whole buffer"));
  }
  return offset;
}

Result<void, ZipError> ZipReader::read(const Entry& entry, DecodeScratch& scratch,
                                       const Sink& sink) const {
  if (auto r = check_readable(entry); !r) return r;
  auto start = data_offset(entry);
  if (!start) return std::unexpected(start.error());
  const std::uint64_t expected_size = entry.uncompressed_size;

  if (entry.method == kMethodDeflated && expected_size <= kWholeInflateLimit) {
    if (expected_size > entry.compressed_size * kMaxDeflateRatio + 1024) {
      return std::unexpected(io("corrupt deflate stream"));
    }
    auto inflater = scratch.inflater();
    if (!inflater) return std::unexpected(inflater.error());
    if (auto r = scratch.reserve(entry.compressed_size + 1, expected_size + 1); !r) return r;
    std::span<std::uint8_t> input(scratch.input_.data(), entry.compressed_size);
    if (auto r = source_->read_at(*start, input); !r) return r;
    std::size_t produced = 0;
    libdeflate_result result =
        libdeflate_deflate_decompress(*inflater, input.data(), input.size(), scratch.output_.data(),
                                      expected_size + 1, &produced);
    if (result == LIBDEFLATE_BAD_DATA) return std::unexpected(io("corrupt deflate stream"));
    // Output beyond the recorded size, or short of it, means the data do not match the header.
    if (result != LIBDEFLATE_SUCCESS || produced != expected_size) {
      return std::unexpected(bad_checksum());
    }
    if (libdeflate_crc32(0, scratch.output_.data(), produced) != entry.crc32) {
      return std::unexpected(bad_checksum());
    }
    return sink(std::span<const std::uint8_t>(scratch.output_.data(), produced));
  }

  // The streamed methods: read the compressed bytes chunk by chunk, so that memory stays small
  // whatever the entry's size.
  if (auto r = scratch.reserve(kChunkSize, kChunkSize); !r) return r;
  std::uint64_t next = *start;
  std::uint64_t left = entry.compressed_size;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  auto emit = [&](const std::uint8_t* data, std::size_t size) -> Result<void, ZipError> {
    if (size > expected_size - produced) return std::unexpected(bad_checksum());
    produced += size;
    crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, data, size));
    return sink(std::span<const std::uint8_t>(data, size));
  };
  auto fill = [&]() -> Result<std::size_t, ZipError> {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkSize));
    if (auto r = source_->read_at(next, std::span(scratch.input_.data(), n)); !r) {
      return std::unexpected(r.error());
    }
    next += n;
    left -= n;
    return n;
  };

  if (entry.method == kMethodStored) {
    while (left != 0) {
      auto n = fill();
      if (!n) return std::unexpected(n.error());
      if (auto r = emit(scratch.input_.data(), *n); !r) return r;
    }
  } else if (entry.method == kMethodDeflated) {
    auto zlib = scratch.zlib();
    if (!zlib) return std::unexpected(zlib.error());
    z_stream& stream = **zlib;
    stream.avail_in = 0;
    bool finished = false;
    while (!finished) {
      if (stream.avail_in == 0 && left != 0) {
        auto n = fill();
        if (!n) return std::unexpected(n.error());
        stream.next_in = scratch.input_.data();
        stream.avail_in = static_cast<uInt>(*n);
      }
      stream.next_out = scratch.output_.data();
      stream.avail_out = static_cast<uInt>(kChunkSize);
      int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return std::unexpected(rc == Z_MEM_ERROR ? out_of_memory() : io("corrupt deflate stream"));
      }
      std::size_t out = kChunkSize - stream.avail_out;
      if (auto r = emit(scratch.output_.data(), out); !r) return r;
      finished = rc == Z_STREAM_END;
      if (!finished && stream.avail_in == 0 && left == 0 && stream.avail_out != 0) break;
    }
    if (!finished) return std::unexpected(io("decompression not finished but EOF reached"));
  } else if (entry.method == kMethodBzip2) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::unexpected(out_of_memory());
    struct Ender {
      bz_stream* s;
      ~Ender() { BZ2_bzDecompressEnd(s); }
    } ender{&stream};
    bool finished = false;
    while (!finished) {
      if (stream.avail_in == 0 && left != 0) {
        auto n = fill();
        if (!n) return std::unexpected(n.error());
        stream.next_in = reinterpret_cast<char*>(scratch.input_.data());
        stream.avail_in = static_cast<unsigned>(*n);
      }
      stream.next_out = reinterpret_cast<char*>(scratch.output_.data());
      stream.avail_out = static_cast<unsigned>(kChunkSize);
      int rc = BZ2_bzDecompress(&stream);
      if (rc != BZ_OK && rc != BZ_STREAM_END) {
        return std::unexpected(rc == BZ_MEM_ERROR ? out_of_memory() : io("corrupt bzip2 stream"));
      }
      std::size_t out = kChunkSize - stream.avail_out;
      if (auto r = emit(scratch.output_.data(), out); !r) return r;
      finished = rc == BZ_STREAM_END;
      // A full output buffer may hide more output for the input already taken.
      if (stream.avail_in == 0 && left == 0 && stream.avail_out != 0) break;
    }
    if (!finished) return std::unexpected(io("decompression not finished but EOF reached"));
  } else {
    auto zstd = scratch.zstd();
    if (!zstd) return std::unexpected(zstd.error());
    ZSTD_inBuffer in{scratch.input_.data(), 0, 0};
    std::size_t last = 0;
    bool any_input = false;
    while (true) {
      if (in.pos == in.size && left != 0) {
        auto n = fill();
        if (!n) return std::unexpected(n.error());
        in = {scratch.input_.data(), *n, 0};
        any_input = true;
      }
      ZSTD_outBuffer out{scratch.output_.data(), kChunkSize, 0};
      last = ZSTD_decompressStream(*zstd, &out, &in);
      if (ZSTD_isError(last)) return std::unexpected(io(ZSTD_getErrorName(last)));
      if (auto r = emit(scratch.output_.data(), out.pos); !r) return r;
      if (in.pos == in.size && left == 0 && out.pos < out.size) break;
    }
    if (!any_input || last != 0) return std::unexpected(io("incomplete frame"));
  }
  if (produced != expected_size || crc != entry.crc32) return std::unexpected(bad_checksum());
  return {};
}

}  // namespace quillfen::zip
