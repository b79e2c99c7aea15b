/*
 * Turns a description of a packed archive's entries into checksummed bytes and back, stores it on
 * disk, and indexes several such descriptions by entry name. ReuseIndex::open drives the rest: it
 * opens an archive, tries load_pack_record, and falls back to rebuild_pack_record, which decodes
 * the archive itself and whose result is then stored. Loading accepts a record when its checksum
 * holds and its identity and file name match the open archive. The index then answers candidates
 * and pieces with descriptors it owns and pointers into its own records, so those answers depend
 * on the index staying alive.
 */
#include "archive/pack_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "archive/zip_reader.hpp"
#include "archive/zip_records.hpp"
#include "util/content_hash.hpp"
#include "util/memory.hpp"

namespace quillfen::zip {

namespace fs = std::filesystem;

namespace {

// A new layout gets a new mark, so an older record reads as none.
constexpr std::string_view kMark = "QFPACK02";
// The size of one hash as put_hash writes it: two 64-bit halves.
constexpr std::size_t kChecksumSize = 16;
// More entries than any archive can hold is a damaged count.
constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 32;
// An entry's bytes besides its name and pieces, and a piece's.
constexpr std::size_t kEntryFixedSize = 4 + 2 + 4 + 3 * 8 + 2 * 16 + 3 * 8;
// 48 bytes, used both to reserve space when encoding and to bound a piece count when parsing, so
// it must change together with the piece loops of put_entry and take_entry.
constexpr std::size_t kPieceSize = 2 * 8 + 2 * 16;

void put16(std::string& out, std::uint16_t v) {
  std::uint8_t bytes[2];
  store16(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
void put32(std::string& out, std::uint32_t v) {
  std::uint8_t bytes[4];
  store32(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
void put64(std::string& out, std::uint64_t v) {
  std::uint8_t bytes[8];
  store64(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
// The low half goes first, and take_hash reads in that order; hex_of prints the high half first
// instead, so the two orders are not interchangeable.
void put_hash(std::string& out, const ContentHash& hash) {
  put64(out, hash.low);
  put64(out, hash.high);
}
// The length goes before the bytes with no terminator, which lets the text hold any byte; the
// length field has 32 bits.
void put_text(std::string& out, std::string_view text) {
  put32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

ContentHash take_hash(ByteCursor& in) {
  ContentHash hash;
  hash.low = in.u64();
  hash.high = in.u64();
  return hash;
}

// Gives 32 digits with leading zeros kept, so names made from it have one length: high 0 and low
// 0x1f give thirty zeros and then "1f".
std::string hex_of(const ContentHash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint64_t part : {hash.high, hash.low}) {
    for (int shift = 60; shift >= 0; shift -= 4) text += kDigits[(part >> shift) & 0xF];
  }
  return text;
}

// The order of fields here is the format: take_entry must read the same order, and kEntryFixedSize
// must count the same fields. An entry with a 5-byte name and 2 pieces takes 90 + 5 + 2 * 48 = 191
// bytes.
void put_entry(std::string& out, const PackedEntry& entry) {
  put_text(out, entry.name);
  put16(out, entry.method);
  put32(out, entry.crc);
  put64(out, entry.compressed_size);
  put64(out, entry.uncompressed_size);
  put64(out, entry.header_offset);
  put_hash(out, entry.content);
  put_hash(out, entry.packed);
  put64(out, entry.origin.size);
  // The cast keeps the bit pattern, so negative times, kUnknownTime among them, come back
  // unchanged from the opposite cast in take_entry.
  put64(out, static_cast<std::uint64_t>(entry.origin.modified_ns));
  put64(out, entry.pieces.size());
  for (const PackedPiece& piece : entry.pieces) {
    put64(out, piece.length);
    put64(out, piece.compressed);
    put_hash(out, piece.content);
    put_hash(out, piece.packed);
  }
}

// On damaged input the entry comes back partly filled and `in` is left failed, so the caller must
// check in.ok() before using the result.
PackedEntry take_entry(ByteCursor& in) {
  PackedEntry entry;
  entry.name = std::string(in.text(in.u32()));
  entry.method = in.u16();
  entry.crc = in.u32();
  entry.compressed_size = in.u64();
  entry.uncompressed_size = in.u64();
  entry.header_offset = in.u64();
  entry.content = take_hash(in);
  entry.packed = take_hash(in);
  entry.origin.size = in.u64();
  entry.origin.modified_ns = static_cast<std::int64_t>(in.u64());
  std::uint64_t pieces = in.u64();
  // A count beyond what is left is damage, not a reason to allocate.
  if (pieces > in.remaining() / kPieceSize) {
    // Asking for one byte more than is left puts the cursor into its failed state, which makes
    // parse_pack_record reject the whole record. With 100 bytes left, 100 / 48 allows 2 pieces and
    // a count of 3 ends here; dividing, rather than multiplying the count, cannot overflow.
    in.bytes(in.remaining() + 1);
    return entry;
  }
  for (std::uint64_t i = 0; i < pieces && in.ok(); ++i) {
    PackedPiece piece;
    piece.length = in.u64();
    piece.compressed = in.u64();
    piece.content = take_hash(in);
    piece.packed = take_hash(in);
    entry.pieces.push_back(piece);
  }
  return entry;
}

}  // namespace

// Folds the time into one count of nanoseconds, so 2 s and 5 ns become 2000000005. Records hold
// this form, so a change to it would make stored identities stop matching.
ArchiveIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Writes the mark, archive path, identity, entry count and entries, then a hash of all of that.
// With no entries and an 8-byte path the size is 8 + 4 + 8 + 40 + 16 = 76 bytes.
std::string encode_pack_record(const PackRecord& record) {
  // Sized at once: a record of many small files runs to megabytes, appended a few bytes at a time.
  std::size_t size = kMark.size() + 4 + record.archive.size() + 5 * 8 + kChecksumSize;
  for (const PackedEntry& entry : record.entries) {
    size += kEntryFixedSize + entry.name.size() + entry.pieces.size() * kPieceSize;
  }
  std::string out;
  out.reserve(size);
  // Has to follow the reserve, since it works on the reserved buffer; the appends then stay within
  // that capacity and do not move it.
  prefault(out.data(), size);
  out.append(kMark);
  put_text(out, record.archive);
  put64(out, record.identity.device);
  put64(out, record.identity.inode);
  put64(out, record.identity.size);
  put64(out, static_cast<std::uint64_t>(record.identity.modified_ns));
  put64(out, record.entries.size());
  for (const PackedEntry& entry : record.entries) put_entry(out, entry);
  // The hash is computed before put_hash appends anything, so it covers the mark and the body but
  // not itself.
  put_hash(out, content_hash(out.data(), out.size()));
  return out;
}

// Checks the length, mark and checksum before reading any field, then still bounds every read,
// because a matching checksum does not prove that the counts make sense.
std::optional<PackRecord> parse_pack_record(std::string_view bytes) {
  // The minimum length of 24 bytes keeps the subtraction below from wrapping around.
  if (bytes.size() < kMark.size() + kChecksumSize || !bytes.starts_with(kMark)) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
  ByteCursor trailer(byte_span(bytes.substr(body.size())));
  if (take_hash(trailer) != content_hash(body.data(), body.size())) return std::nullopt;
  ByteCursor in(byte_span(body.substr(kMark.size())));
  PackRecord record;
  record.archive = std::string(in.text(in.u32()));
  record.identity.device = in.u64();
  record.identity.inode = in.u64();
  record.identity.size = in.u64();
  record.identity.modified_ns = static_cast<std::int64_t>(in.u64());
  std::uint64_t count = in.u64();
  if (!in.ok() || count >= kMaxEntries) return std::nullopt;
  // Stops at the first entry that runs past the end, so a large count costs no more than the bytes
  // present.
  for (std::uint64_t i = 0; i < count && in.ok(); ++i) record.entries.push_back(take_entry(in));
  // Leftover bytes mean the layout was misread, so they reject the record just as a short one
  // does.
  if (!in.ok() || in.remaining() != 0) return std::nullopt;
  return record;
}

fs::path record_path(const fs::path& records_folder, const fs::path& archive_folder) {
  // An archive named without a folder lies in the working directory.
  std::error_code error;
  fs::path absolute = fs::absolute(archive_folder.empty() ? fs::path(".") : archive_folder, error);
  // Normalising and dropping trailing slashes gives one folder one name: "." in /work becomes
  // "/work/." and then "/work", as would "/work/". The work is on the text alone, so a symbolic
  // link and its target get different records. If the absolute path cannot be had, the path as
  // given is hashed.
  std::string folder = (error ? archive_folder : absolute).lexically_normal().native();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return records_folder / (hex_of(content_hash(folder.data(), folder.size())) + ".record");
}

// The caller receives a written file that is not yet in place; it has to commit it, as
// store_pack_record does.
Result<PendingFile, IoError> write_pack_record(const fs::path& records_folder,
                                               const fs::path& archive, const PackRecord& record) {
  // Each missing level is made owner-only: the records name the saves of every game.
  fs::path level;
  // For /a/b this tries "/", "/a" and "/a/b" in turn, parents first; EEXIST is the normal answer
  // for levels already there, whose modes stay as they are.
  for (const fs::path& part : records_folder) {
    level /= part;
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last(level));
    }
  }
  fs::path path = record_path(records_folder, archive.parent_path());
  auto file = PendingFile::create(path, 0600);
  if (!file) return std::unexpected(file.error());
  std::string bytes = encode_pack_record(record);
  if (!write_all(file->fd(), bytes.data(), bytes.size())) {
    return std::unexpected(IoError::last(path));
  }
  return file;
}

// A folder has one record file, so this replaces the record of whichever archive in that folder
// was described before.
Result<void, IoError> store_pack_record(const fs::path& records_folder, const fs::path& archive,
                                        const PackRecord& record) {
  auto file = write_pack_record(records_folder, archive, record);
  if (!file) return std::unexpected(file.error());
  // Not flushed: a record is only a cache, and one torn by a crash fails its checksum.
  return file->commit_unflushed();
}

std::optional<PackRecord> load_pack_record(const fs::path& records_folder, const fs::path& archive,
                                           int fd) {
  // Examines the descriptor, not the path, so the identity belongs to the file whose bytes will be
  // copied even if the path is renamed over meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto bytes = read_whole_file(record_path(records_folder, archive.parent_path()).native());
  if (!bytes) return std::nullopt;
  auto record = parse_pack_record(*bytes);
  // A rename keeps device, inode, size and modification time, so the name is compared too. The
  // file name is enough, since the folder already chose the record, and a relative and an absolute
  // path to one archive both match.
  if (!record || record->identity != identity_of(st) ||
      fs::path(record->archive).filename() != archive.filename()) {
    return std::nullopt;
  }
  return record;
}

namespace {

// The hash of the `size` bytes of `source` from `offset`, read a piece at a time; nothing when
// they cannot all be read.
std::optional<ContentHash> hash_of_bytes(const Source& source, std::uint64_t offset,
                                         std::uint64_t size) {
  // Holds at most 1 MiB: 2.5 MiB are read as 1, 1 and 0.5 MiB. A size of 0 gives an empty buffer,
  // skips the loop and yields the hash of no bytes.
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
  ContentHasher hasher;
  for (std::uint64_t done = 0; done < size;) {
    std::span<std::uint8_t> bytes(
        piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done)));
    if (!source.read_at(offset + done, bytes)) return std::nullopt;
    hasher.update(bytes.data(), bytes.size());
    done += bytes.size();
  }
  return hasher.digest();
}

}  // namespace

std::optional<PackRecord> rebuild_pack_record(const fs::path& archive, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto source = FileSource::open(fd, archive.string());
  if (!source) return std::nullopt;
  auto reader = ZipReader::open(**source);
  if (!reader) return std::nullopt;
  PackRecord record{archive.string(), identity_of(st), {}};
  DecodeScratch scratch;
  for (const Entry& entry : reader->entries()) {
    if (entry.is_directory() || entry.is_symlink() || entry.method != kMethodDeflated) continue;
    auto local = reader->local_record(entry);
    // A record keeps the header's offset but not where the data start, which is worked out from
    // the name's length alone; an extra field would shift the data, so such an entry is left out.
    if (!local || local->header.extra_size != 0 ||
        (local->header.flags & kFlagDataDescriptor) != 0) {
      continue;
    }
    ContentHasher contents;
    // The first pass hashes the contents as they are decoded; a failure drops this entry and the
    // loop goes on with the next.
    auto decoded = reader->read(entry, scratch, [&contents](std::span<const std::uint8_t> bytes) {
      contents.update(bytes.data(), bytes.size());
      return Result<void, ZipError>{};
    });
    if (!decoded) continue;
    // A second pass hashes the compressed bytes as they lie in the archive. With a header at 100
    // and a 9-byte name they start at 100 + 30 + 9 = 139.
    auto packed =
        hash_of_bytes(**source, entry.header_offset + kLocalHeaderSize + local->header.name_size,
                      entry.compressed_size);
    if (!packed) continue;
    record.entries.push_back({entry.name,
                              kMethodDeflated,
                              entry.crc32,
                              entry.compressed_size,
                              entry.uncompressed_size,
                              entry.header_offset,
                              contents.digest(),
                              *packed,
                              {entry.uncompressed_size, kUnknownTime},
                              {}});
  }
  return record;
}

ReuseIndex ReuseIndex::open(const fs::path& records_folder, const std::vector<fs::path>& sources) {
  ReuseIndex index;
  for (const fs::path& source : sources) {
    OwnedFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    auto record = load_pack_record(records_folder, source, fd.get());
    if (!record) {
      record = rebuild_pack_record(source, fd.get());
      if (!record) continue;
      // Only a cache: without it, the next backup rebuilds it again.
      (void)store_pack_record(records_folder, source, *record);
    }
    // Both lists grow together, so archives_[i] is the descriptor for records_[i]; a source
    // skipped above adds to neither.
    index.archives_.push_back(std::move(fd));
    index.records_.push_back(std::move(*record));
  }
  // Indexed once every record is in place: the entries stay where they lie.
  std::vector<std::pair<std::size_t, Offer>> by_hash;
  for (std::size_t i = 0; i < index.records_.size(); ++i) {
    for (const PackedEntry& entry : index.records_[i].entries) {
      by_hash.push_back(
          {std::hash<std::string_view>{}(entry.name), {index.archives_[i].get(), &entry}});
    }
  }
  // Stable: offers of one name keep the order of the sources.
  std::ranges::stable_sort(by_hash, {}, &std::pair<std::size_t, Offer>::first);
  // Splits the sorted pairs into two lists that share positions: hashes_[i] belongs to offers_[i],
  // which offers_of relies on.
  index.hashes_.reserve(by_hash.size());
  index.offers_.reserve(by_hash.size());
  for (const auto& [hash, offer] : by_hash) {
    index.hashes_.push_back(hash);
    index.offers_.push_back(offer);
  }
  return index;
}

// Finds the run of equal hashes and takes the same positions from offers_: with hashes 3, 7, 7, 9,
// looking for 7 gives offers 1 and 2. A missing name gives an empty span. Different names can
// share a hash, so callers must compare the name itself.
std::span<const ReuseIndex::Offer> ReuseIndex::offers_of(std::string_view name) const {
  auto same_hash = std::ranges::equal_range(hashes_, std::hash<std::string_view>{}(name));
  auto first = static_cast<std::size_t>(same_hash.begin() - hashes_.begin());
  return std::span(offers_).subspan(first, same_hash.size());
}

std::vector<CopySource> ReuseIndex::candidates(std::string_view name,
                                               const FileOrigin& origin) const {
  std::vector<CopySource> found;
  for (const Offer& offer : offers_of(name)) {
    if (offer.entry->name != name) continue;
    const FileOrigin& packed = offer.entry->origin;
    // An entry with a known time must match in size and time, while one from rebuild_pack_record
    // matches on size alone. The origin passed on is the current file's, so kUnknownTime does not
    // carry over from the entry.
    if (packed == origin || (packed.modified_ns == kUnknownTime && packed.size == origin.size)) {
      found.push_back({offer.fd, offer.entry, origin});
    }
  }
  return found;
}

// The first source with pieces for the name wins, and later ones are not considered. Entries from
// rebuild_pack_record have no pieces and are passed over.
std::optional<PieceSource> ReuseIndex::pieces(std::string_view name) const {
  for (const Offer& offer : offers_of(name)) {
    const PackedEntry& entry = *offer.entry;
    if (entry.name != name || entry.pieces.empty()) continue;
    // Our local headers hold no extra field, so the data follow the name; a source laid out
    // otherwise fails the hash of every piece copied.
    return PieceSource{offer.fd, entry.header_offset + kLocalHeaderSize + entry.name.size(),
                       entry.pieces};
  }
  return std::nullopt;
}

}  // namespace quillfen::zip
