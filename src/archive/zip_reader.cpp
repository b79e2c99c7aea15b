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

#include "archive/zip_records.hpp"
#include "util/file_io.hpp"
#include "util/memory.hpp"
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

// Checks the AES extra fields of an entry, the way a reader must before it can even refuse the
// password-protected data.
Result<void, ZipError> check_aes(const Entry& entry, std::span<const std::uint8_t> extra) {
  bool found = false;
  ByteCursor fields(extra);
  while (auto field = next_extra_field(fields)) {
    if (field->id != kExtraAes) continue;
    found = true;
    if (field->data.size() != 7) {
      return std::unexpected(invalid("AES extra data field has an unsupported length"));
    }
    std::span<const std::uint8_t> data = field->data;
    std::uint16_t vendor_version = load16(data.data());
    if (vendor_version != 1 && vendor_version != 2) {
      return std::unexpected(invalid("Invalid AES vendor version"));
    }
    if (data[2] != 'A' || data[3] != 'E') return std::unexpected(invalid("Invalid AES vendor"));
    if (data[4] < 1 || data[4] > 3) {
      return std::unexpected(invalid("Invalid AES encryption strength"));
    }
  }
  if (entry.method == kMethodAes && !found) {
    return std::unexpected(invalid("AES encryption without AES extra data field"));
  }
  return {};
}

// Replaces the entry's saturated 32-bit fields with their values from the first ZIP64 extra
// field, as far as that field holds them.
void apply_zip64_extra(Entry& entry, const CentralHeader& header) {
  ByteCursor fields(header.extra);
  while (auto field = next_extra_field(fields)) {
    if (field->id != kExtraZip64) continue;
    Zip64Extra values =
        parse_zip64_extra(field->data, header.uncompressed_size == 0xFFFFFFFF,
                          header.compressed_size == 0xFFFFFFFF, header.header_offset == 0xFFFFFFFF);
    entry.uncompressed_size = values.uncompressed_size.value_or(entry.uncompressed_size);
    entry.compressed_size = values.compressed_size.value_or(entry.compressed_size);
    entry.header_offset = values.header_offset.value_or(entry.header_offset);
    return;
  }
}

}  // namespace

// ---- Sources ------------------------------------------------------------------------------------

Result<std::unique_ptr<FileSource>, IoError> FileSource::open(const std::filesystem::path& path) {
  // A pipe put where an archive belongs must not hold the caller until someone writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  std::size_t got = 0;
  if (!pread_full(fd_, out.data(), out.size(), offset, got)) {
    return std::unexpected(io(IoError::last().display()));
  }
  if (got < out.size()) return std::unexpected(io("failed to fill whole buffer"));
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

namespace {

// Whether `name` is already what enclosed_name makes of it: segments joined by single slashes,
// none of them "." or "..", with no slash at either end.
bool is_plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (std::size_t start = 0;;) {
    std::size_t end = name.find('/', start);
    std::string_view segment = name.substr(start, end - std::min(end, start));
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::string_view> enclosed_name(std::string_view name, std::string& storage) {
  if (!is_path_text(name)) return std::nullopt;
  if (!name.empty() && name.front() == '/') return std::nullopt;
  if (is_plain_relative(name)) return name;
  auto parts = resolve_dot_segments(name, AboveTop::Refuse);
  if (!parts) return std::nullopt;
  storage.clear();
  for (std::string_view part : *parts) {
    if (!storage.empty()) storage += '/';
    storage += part;
  }
  return storage;
}

std::optional<std::string> enclosed_name(std::string_view name) {
  std::string storage;
  auto enclosed = enclosed_name(name, storage);
  if (!enclosed) return std::nullopt;
  return std::string(*enclosed);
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

namespace {

ZipError multi_disk() {
  return unsupported("Support for multi-disk files is not implemented");
}

// Where the central directory is, as the end records give it.
struct DirectoryPlace {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  // Where the directory ends in the source: at the ZIP64 end record, or else at the end record.
  std::uint64_t end = 0;
};

// Reads `size` bytes at `offset` of `source`.
Result<std::vector<std::uint8_t>, ZipError> read_bytes(const Source& source, std::uint64_t offset,
                                                       std::uint64_t size) {
  std::vector<std::uint8_t> bytes;
  reserve_prefaulted(bytes, size);
  bytes.resize(size);
  if (auto r = source.read_at(offset, bytes); !r) return std::unexpected(r.error());
  return bytes;
}

// The last end record in the archive's tail whose comment fits in what follows it.
Result<DirectoryPlace, ZipError> find_end_record(const Source& source) {
  std::uint64_t size = source.size();
  if (size < kEndSize) return std::unexpected(invalid("Invalid zip header"));
  std::uint64_t tail_size = std::min(size, kMaxEndSearch);
  std::uint64_t tail_start = size - tail_size;
  auto tail = read_bytes(source, tail_start, tail_size);
  if (!tail) return std::unexpected(tail.error());
  for (std::uint64_t i = tail_size - kEndSize + 1; i-- > 0;) {
    ByteCursor in(std::span<const std::uint8_t>(*tail).subspan(i));
    std::optional<EndRecord> end = parse_end_record(in);
    if (!end || in.remaining() < end->comment_size) continue;
    if (end->disk != 0 || end->directory_disk != 0 || end->entries_on_disk != end->entries) {
      return std::unexpected(multi_disk());
    }
    return DirectoryPlace{end->entries, end->directory_size, end->directory_offset, tail_start + i};
  }
  return std::unexpected(invalid("Could not find central directory end"));
}

// The ZIP64 end record that `locator`, found at `locator_offset`, points to.
Result<std::pair<Zip64EndRecord, std::uint64_t>, ZipError> find_zip64_end(
    const Source& source, const Zip64Locator& locator, std::uint64_t locator_offset) {
  if (locator.end_disk != 0 || locator.total_disks > 1) return std::unexpected(multi_disk());
  std::uint64_t record_offset = locator.end_offset;
  if (record_offset > locator_offset || locator_offset - record_offset < kZip64EndSize) {
    return std::unexpected(invalid("File cannot contain ZIP64 central directory end"));
  }
  // Data placed before the archive shifts every offset; the record sits right before the locator
  // in well-formed archives, which finds it either way.
  for (std::uint64_t at : {locator_offset - kZip64EndSize, record_offset}) {
    std::uint8_t bytes[kZip64EndSize];
    if (auto r = source.read_at(at, bytes); !r) return std::unexpected(r.error());
    ByteCursor in(bytes);
    if (auto record = parse_zip64_end_record(in)) return std::pair(*record, at);
  }
  return std::unexpected(invalid("Could not find ZIP64 central directory end"));
}

// Takes the directory's place from the ZIP64 end record when a locator sits before the end
// record at `place.end`.
Result<void, ZipError> apply_zip64_end(const Source& source, DirectoryPlace& place) {
  if (place.end < kZip64LocatorSize) return {};
  std::uint64_t locator_offset = place.end - kZip64LocatorSize;
  std::uint8_t bytes[kZip64LocatorSize];
  if (auto r = source.read_at(locator_offset, bytes); !r) return std::unexpected(r.error());
  ByteCursor in(bytes);
  std::optional<Zip64Locator> locator = parse_zip64_locator(in);
  if (!locator) return {};
  auto found = find_zip64_end(source, *locator, locator_offset);
  if (!found) return std::unexpected(found.error());
  const auto& [record, record_at] = *found;
  if (record.disk != 0 || record.directory_disk != 0 || record.entries_on_disk != record.entries) {
    return std::unexpected(multi_disk());
  }
  place = {record.entries, record.directory_size, record.directory_offset, record_at};
  return {};
}

// The entry a central directory record describes, its offsets still as recorded.
Result<Entry, ZipError> entry_of(const CentralHeader& header) {
  Entry entry;
  entry.version_made_by = header.version_made_by;
  entry.version_needed = header.version_needed;
  entry.flags = header.flags;
  entry.method = header.method;
  entry.modified = header.modified;
  entry.crc32 = header.crc32;
  entry.compressed_size = header.compressed_size;
  entry.uncompressed_size = header.uncompressed_size;
  entry.internal_attributes = header.internal_attributes;
  entry.external_attributes = header.external_attributes;
  entry.header_offset = header.header_offset;
  entry.name = decode_name(header.name, entry.flags);
  apply_zip64_extra(entry, header);
  if (auto r = check_aes(entry, header.extra); !r) return std::unexpected(r.error());
  return entry;
}

// The entries of the central directory at `place`; data before the archive (a self-extracting
// stub) shifts every local header by as much as it shifts the directory.
Result<std::vector<Entry>, ZipError> read_central_directory(const Source& source,
                                                            const DirectoryPlace& place) {
  if (place.offset > place.end || place.size > place.end - place.offset) {
    return std::unexpected(invalid("Invalid central directory size or offset"));
  }
  std::uint64_t archive_offset = place.end - place.offset - place.size;
  if (place.entries > place.size / kCentralHeaderSize) {
    return std::unexpected(invalid("Archive header is too large"));
  }
  auto directory = read_bytes(source, place.offset + archive_offset, place.size);
  if (!directory) return std::unexpected(invalid("Could not seek to start of central directory"));
  std::vector<Entry> entries;
  reserve_prefaulted(entries, place.entries);
  ByteCursor in(*directory);
  for (std::uint64_t i = 0; i < place.entries; ++i) {
    std::optional<CentralHeader> header = parse_central_header(in);
    if (!header) return std::unexpected(invalid("Invalid Central Directory header"));
    if (header->disk_start != 0) return std::unexpected(multi_disk());
    auto entry = entry_of(*header);
    if (!entry) return std::unexpected(entry.error());
    if (entry->header_offset > place.offset) {
      return std::unexpected(invalid("Invalid local file header"));
    }
    entry->header_offset += archive_offset;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace

Result<ZipReader, ZipError> ZipReader::open(const Source& source) {
  auto place = find_end_record(source);
  if (!place) return std::unexpected(place.error());
  if (auto r = apply_zip64_end(source, *place); !r) return std::unexpected(r.error());
  auto entries = read_central_directory(source, *place);
  if (!entries) return std::unexpected(entries.error());
  ZipReader reader(source);
  reader.entries_ = std::move(*entries);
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
  // The decoders' own state: a bzip2 stream holds up to four times its 900 kB block, a Zstandard
  // frame a window of up to 128 MiB (the library's default limit), which makes such an entry run
  // alone under any budget of parallel reads.
  constexpr std::uint64_t kBzip2State = 4u << 20;
  constexpr std::uint64_t kZstdWindow = std::uint64_t{1} << 27;
  switch (entry.method) {
    case kMethodDeflated:
      if (entry.uncompressed_size <= kWholeInflateLimit) {
        return entry.compressed_size + entry.uncompressed_size;
      }
      return 2 * kChunkSize;
    case kMethodBzip2:
      return 2 * kChunkSize + kBzip2State;
    case kMethodZstd:
      return 2 * kChunkSize + kZstdWindow;
    default:
      return 2 * kChunkSize;
  }
}

Result<std::uint64_t, ZipError> ZipReader::data_offset(const Entry& entry) const {
  std::uint8_t header[kLocalHeaderSize];
  if (entry.header_offset > source_->size() ||
      source_->size() - entry.header_offset < kLocalHeaderSize) {
    return std::unexpected(invalid("Invalid local file header"));
  }
  if (auto r = source_->read_at(entry.header_offset, header); !r) return std::unexpected(r.error());
  ByteCursor in(header);
  std::optional<LocalHeader> local = parse_local_header(in);
  if (!local) return std::unexpected(invalid("Invalid local file header"));
  std::uint64_t offset =
      entry.header_offset + kLocalHeaderSize + local->name_size + local->extra_size;
  if (offset > source_->size() || source_->size() - offset < entry.compressed_size) {
    return std::unexpected(io("failed to fill whole buffer"));
  }
  return offset;
}

Result<ZipReader::LocalRecord, ZipError> ZipReader::local_record(const Entry& entry) const {
  std::uint8_t fixed[kLocalHeaderSize];
  if (entry.header_offset > source_->size() ||
      source_->size() - entry.header_offset < kLocalHeaderSize) {
    return std::unexpected(invalid("Invalid local file header"));
  }
  if (auto r = source_->read_at(entry.header_offset, fixed); !r) return std::unexpected(r.error());
  ByteCursor in(fixed);
  std::optional<LocalHeader> header = parse_local_header(in);
  if (!header) return std::unexpected(invalid("Invalid local file header"));
  if (source_->size() - entry.header_offset - kLocalHeaderSize < header->name_size) {
    return std::unexpected(invalid("Invalid local file header"));
  }
  std::string raw(header->name_size, '\0');
  if (auto r = source_->read_at(entry.header_offset + kLocalHeaderSize,
                                std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()));
      !r) {
    return std::unexpected(r.error());
  }
  return LocalRecord{*header, decode_name(raw, header->flags)};
}

// One entry's data on their way from the source to the sink: the compressed bytes read chunk by
// chunk (or whole, for a small deflated entry), the decompressed ones counted and checked against
// the entry's size and CRC-32.
class EntryReader {
 public:
  EntryReader(const Source& source, DecodeScratch& scratch, const Entry& entry, std::uint64_t start,
              const Sink& sink)
      : source_(source),
        scratch_(scratch),
        entry_(entry),
        sink_(sink),
        next_(start),
        left_(entry.compressed_size) {}

  // Inflates a deflated entry of at most kWholeInflateLimit bytes in one call, and checks it
  // before the sink sees it.
  Result<void, ZipError> inflate_whole();

  // Runs `decoder` over buffers of kChunkSize bytes and checks the entry at the end.
  using Decoder = Result<void, ZipError> (*)(EntryReader&);
  Result<void, ZipError> stream(Decoder decoder);

  // For the decoders: the next chunk of compressed bytes, read into input(); whether any are
  // left; the output buffer of kChunkSize bytes; decompressed bytes for the sink; the decoders.
  Result<std::size_t, ZipError> fill();
  bool input_left() const { return left_ != 0; }
  std::uint8_t* input() { return scratch_.input_.data(); }
  std::uint8_t* output() { return scratch_.output_.data(); }
  Result<void, ZipError> emit(const std::uint8_t* data, std::size_t size);
  Result<z_stream_s*, ZipError> zlib() { return scratch_.zlib(); }
  Result<ZSTD_DCtx_s*, ZipError> zstd() { return scratch_.zstd(); }

 private:
  const Source& source_;
  DecodeScratch& scratch_;
  const Entry& entry_;
  const Sink& sink_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
};

Result<void, ZipError> EntryReader::inflate_whole() {
  const std::uint64_t expected_size = entry_.uncompressed_size;
  if (expected_size > entry_.compressed_size * kMaxDeflateRatio + 1024) {
    return std::unexpected(io("corrupt deflate stream"));
  }
  auto inflater = scratch_.inflater();
  if (!inflater) return std::unexpected(inflater.error());
  if (auto r = scratch_.reserve(entry_.compressed_size + 1, expected_size + 1); !r) return r;
  std::span<std::uint8_t> in(input(), entry_.compressed_size);
  if (auto r = source_.read_at(next_, in); !r) return r;
  std::size_t produced = 0;
  libdeflate_result result = libdeflate_deflate_decompress(*inflater, in.data(), in.size(),
                                                           output(), expected_size + 1, &produced);
  if (result == LIBDEFLATE_BAD_DATA) return std::unexpected(io("corrupt deflate stream"));
  // Output beyond the recorded size, or short of it, means the data do not match the header.
  if (result != LIBDEFLATE_SUCCESS || produced != expected_size) {
    return std::unexpected(bad_checksum());
  }
  if (libdeflate_crc32(0, output(), produced) != entry_.crc32) {
    return std::unexpected(bad_checksum());
  }
  return sink_(std::span<const std::uint8_t>(output(), produced));
}

Result<void, ZipError> EntryReader::stream(Decoder decoder) {
  if (auto r = scratch_.reserve(kChunkSize, kChunkSize); !r) return r;
  if (auto r = decoder(*this); !r) return r;
  if (produced_ != entry_.uncompressed_size || crc_ != entry_.crc32) {
    return std::unexpected(bad_checksum());
  }
  return {};
}

Result<std::size_t, ZipError> EntryReader::fill() {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunkSize));
  if (auto r = source_.read_at(next_, std::span(input(), n)); !r) {
    return std::unexpected(r.error());
  }
  next_ += n;
  left_ -= n;
  return n;
}

Result<void, ZipError> EntryReader::emit(const std::uint8_t* data, std::size_t size) {
  if (size > entry_.uncompressed_size - produced_) return std::unexpected(bad_checksum());
  produced_ += size;
  crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, data, size));
  return sink_(std::span<const std::uint8_t>(data, size));
}

namespace {

Result<void, ZipError> decode_stored(EntryReader& in) {
  while (in.input_left()) {
    auto n = in.fill();
    if (!n) return std::unexpected(n.error());
    if (auto r = in.emit(in.input(), *n); !r) return r;
  }
  return {};
}

Result<void, ZipError> decode_deflate(EntryReader& in) {
  auto zlib = in.zlib();
  if (!zlib) return std::unexpected(zlib.error());
  z_stream& stream = **zlib;
  stream.avail_in = 0;
  bool finished = false;
  while (!finished) {
    if (stream.avail_in == 0 && in.input_left()) {
      auto n = in.fill();
      if (!n) return std::unexpected(n.error());
      stream.next_in = in.input();
      stream.avail_in = static_cast<uInt>(*n);
    }
    stream.next_out = in.output();
    stream.avail_out = static_cast<uInt>(kChunkSize);
    int rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(rc == Z_MEM_ERROR ? out_of_memory() : io("corrupt deflate stream"));
    }
    std::size_t out = kChunkSize - stream.avail_out;
    if (auto r = in.emit(in.output(), out); !r) return r;
    finished = rc == Z_STREAM_END;
    if (!finished && stream.avail_in == 0 && !in.input_left() && stream.avail_out != 0) break;
  }
  if (!finished) return std::unexpected(io("decompression not finished but EOF reached"));
  return {};
}

Result<void, ZipError> decode_bzip2(EntryReader& in) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return std::unexpected(out_of_memory());
  struct Ender {
    bz_stream* s;
    ~Ender() { BZ2_bzDecompressEnd(s); }
  } ender{&stream};
  bool finished = false;
  while (!finished) {
    if (stream.avail_in == 0 && in.input_left()) {
      auto n = in.fill();
      if (!n) return std::unexpected(n.error());
      stream.next_in = reinterpret_cast<char*>(in.input());
      stream.avail_in = static_cast<unsigned>(*n);
    }
    stream.next_out = reinterpret_cast<char*>(in.output());
    stream.avail_out = static_cast<unsigned>(kChunkSize);
    int rc = BZ2_bzDecompress(&stream);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      return std::unexpected(rc == BZ_MEM_ERROR ? out_of_memory() : io("corrupt bzip2 stream"));
    }
    std::size_t out = kChunkSize - stream.avail_out;
    if (auto r = in.emit(in.output(), out); !r) return r;
    finished = rc == BZ_STREAM_END;
    // A full output buffer may hide more output for the input already taken.
    if (stream.avail_in == 0 && !in.input_left() && stream.avail_out != 0) break;
  }
  if (!finished) return std::unexpected(io("decompression not finished but EOF reached"));
  return {};
}

Result<void, ZipError> decode_zstd(EntryReader& in) {
  auto zstd = in.zstd();
  if (!zstd) return std::unexpected(zstd.error());
  ZSTD_inBuffer input{in.input(), 0, 0};
  std::size_t last = 0;
  bool any_input = false;
  while (true) {
    if (input.pos == input.size && in.input_left()) {
      auto n = in.fill();
      if (!n) return std::unexpected(n.error());
      input = {in.input(), *n, 0};
      any_input = true;
    }
    ZSTD_outBuffer output{in.output(), kChunkSize, 0};
    last = ZSTD_decompressStream(*zstd, &output, &input);
    if (ZSTD_isError(last)) return std::unexpected(io(ZSTD_getErrorName(last)));
    if (auto r = in.emit(in.output(), output.pos); !r) return r;
    if (input.pos == input.size && !in.input_left() && output.pos < output.size) break;
  }
  if (!any_input || last != 0) return std::unexpected(io("incomplete frame"));
  return {};
}

// The decoder of a method check_readable accepts.
EntryReader::Decoder decoder_for(std::uint16_t method) {
  switch (method) {
    case kMethodStored:
      return decode_stored;
    case kMethodDeflated:
      return decode_deflate;
    case kMethodBzip2:
      return decode_bzip2;
    default:
      return decode_zstd;
  }
}

}  // namespace

Result<void, ZipError> ZipReader::read(const Entry& entry, DecodeScratch& scratch,
                                       const Sink& sink) const {
  if (auto r = check_readable(entry); !r) return r;
  auto start = data_offset(entry);
  if (!start) return std::unexpected(start.error());
  EntryReader reader(*source_, scratch, entry, *start, sink);
  if (entry.method == kMethodDeflated && entry.uncompressed_size <= kWholeInflateLimit) {
    return reader.inflate_whole();
  }
  return reader.stream(decoder_for(entry.method));
}

}  // namespace quillfen::zip
