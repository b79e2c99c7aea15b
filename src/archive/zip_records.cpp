/*
 * Converts ZIP structures between C++ structs and their packed bytes. On the way out, a chain of
 * store calls passes a write position along, so the order of the statements is the record's layout
 * and has to match the paired parser. On the way in, a parser tests the signature, reads the
 * fields through a ByteCursor and consults ok() before handing the struct over. Parsed names,
 * extra fields and comments are views into the cursor's bytes, which must therefore outlive them.
 */
#include "archive/zip_records.hpp"

namespace quillfen::zip {

namespace {

// Bytes of an extra field's header: its ID and its size.
constexpr std::size_t kExtraHeaderSize = 4;

// `bytes` must not view `out` itself, since the insertion may reallocate it.
void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

DosDateTime take_date_time(ByteCursor& in) {
  DosDateTime value;
  value.time = in.u16();
  value.date = in.u16();
  return value;
}

// Returns the position after the four bytes written, so it fits into a chain of store calls.
std::uint8_t* store_date_time(std::uint8_t* p, DosDateTime value) {
  p = store16(p, value.time);
  return store16(p, value.date);
}

}  // namespace

// ---- Cursor -------------------------------------------------------------------------------------

const std::uint8_t* ByteCursor::take(std::size_t n) {
  // Comparing with remaining() avoids computing at_ + n, which could wrap for a huge `n`. A
  // refused read does not move at_, so ok_ is what blocks later, smaller reads: with 3 bytes left,
  // a failed u32() makes the next u16() give 0 although 2 bytes would fit.
  if (!ok_ || remaining() < n) {
    ok_ = false;
    return nullptr;
  }
  const std::uint8_t* at = bytes_.data() + at_;
  at_ += n;
  return at;
}

// A zero may be a stored value or a failed read; ok() tells them apart.
std::uint16_t ByteCursor::u16() {
  const std::uint8_t* p = take(2);
  return p == nullptr ? 0 : load16(p);
}

std::uint32_t ByteCursor::u32() {
  const std::uint8_t* p = take(4);
  return p == nullptr ? 0 : load32(p);
}

std::uint64_t ByteCursor::u64() {
  const std::uint8_t* p = take(8);
  return p == nullptr ? 0 : load64(p);
}

std::span<const std::uint8_t> ByteCursor::bytes(std::size_t n) {
  const std::uint8_t* p = take(n);
  // An empty result is not in itself a failure: bytes(0) on a cursor still ok succeeds, even at
  // the end.
  if (p == nullptr) return {};
  return {p, n};
}

std::string_view ByteCursor::text(std::size_t n) {
  std::span<const std::uint8_t> raw = bytes(n);
  return {reinterpret_cast<const char*>(raw.data()), raw.size()};
}

// ---- Local file header --------------------------------------------------------------------------

std::array<std::uint8_t, kLocalHeaderSize> encode_local_header(const LocalHeader& header) {
  // The array starts uninitialised, so the stores have to cover it exactly: 4 bytes of signature,
  // 10 up to the date, 12 of CRC-32 and sizes, 4 of lengths, 30 in total.
  std::array<std::uint8_t, kLocalHeaderSize> out;
  std::uint8_t* p = store32(out.data(), kLocalHeaderSignature);
  p = store16(p, header.version_needed);
  p = store16(p, header.flags);
  p = store16(p, header.method);
  p = store_date_time(p, header.modified);
  p = store32(p, header.crc32);
  p = store32(p, header.compressed_size);
  p = store32(p, header.uncompressed_size);
  p = store16(p, header.name_size);
  store16(p, header.extra_size);
  return out;
}

std::optional<LocalHeader> parse_local_header(ByteCursor& in) {
  // The four bytes are consumed even when they do not match, so the same cursor cannot be used to
  // try another record type there.
  if (in.u32() != kLocalHeaderSignature) return std::nullopt;
  LocalHeader header;
  header.version_needed = in.u16();
  header.flags = in.u16();
  header.method = in.u16();
  header.modified = take_date_time(in);
  header.crc32 = in.u32();
  header.compressed_size = in.u32();
  header.uncompressed_size = in.u32();
  header.name_size = in.u16();
  header.extra_size = in.u16();
  if (!in.ok()) return std::nullopt;
  // The cursor now stands at the name. Whether name_size and extra_size bytes really follow has
  // not been checked; the caller finds out by reading them.
  return header;
}

// ---- Central directory header -------------------------------------------------------------------

void encode_central_header(const CentralHeader& header, std::vector<std::uint8_t>& out) {
  std::uint8_t fixed[kCentralHeaderSize];
  std::uint8_t* p = store32(fixed, kCentralHeaderSignature);
  p = store16(p, header.version_made_by);
  p = store16(p, header.version_needed);
  p = store16(p, header.flags);
  p = store16(p, header.method);
  p = store_date_time(p, header.modified);
  p = store32(p, header.crc32);
  p = store32(p, header.compressed_size);
  p = store32(p, header.uncompressed_size);
  // The casts keep the low 16 bits: a name of 65,536 bytes would be recorded as length 0 yet still
  // be appended in full, and a parser would take its first bytes for the next record.
  p = store16(p, static_cast<std::uint16_t>(header.name.size()));
  p = store16(p, static_cast<std::uint16_t>(header.extra.size()));
  p = store16(p, static_cast<std::uint16_t>(header.comment.size()));
  p = store16(p, header.disk_start);
  p = store16(p, header.internal_attributes);
  p = store32(p, header.external_attributes);
  store32(p, header.header_offset);
  append(out, fixed);
  append(out, byte_span(header.name));
  append(out, header.extra);
  append(out, byte_span(header.comment));
}

std::optional<CentralHeader> parse_central_header(ByteCursor& in) {
  if (in.u32() != kCentralHeaderSignature) return std::nullopt;
  CentralHeader header;
  header.version_made_by = in.u16();
  header.version_needed = in.u16();
  header.flags = in.u16();
  header.method = in.u16();
  header.modified = take_date_time(in);
  header.crc32 = in.u32();
  header.compressed_size = in.u32();
  header.uncompressed_size = in.u32();
  // The lengths stay in locals because the struct's views carry their own sizes once the variable
  // parts are read.
  std::uint16_t name_size = in.u16();
  std::uint16_t extra_size = in.u16();
  std::uint16_t comment_size = in.u16();
  header.disk_start = in.u16();
  header.internal_attributes = in.u16();
  header.external_attributes = in.u32();
  header.header_offset = in.u32();
  // These reads follow the lengths' order and leave the cursor at the next record, so repeated
  // calls walk the directory. A length running past the end fails the cursor and the record is
  // dropped below.
  header.name = in.text(name_size);
  header.extra = in.bytes(extra_size);
  header.comment = in.text(comment_size);
  if (!in.ok()) return std::nullopt;
  return header;
}

// ---- End of central directory -------------------------------------------------------------------

std::array<std::uint8_t, kEndSize> encode_end_record(const EndRecord& record) {
  std::array<std::uint8_t, kEndSize> out;
  std::uint8_t* p = store32(out.data(), kEndSignature);
  p = store16(p, record.disk);
  p = store16(p, record.directory_disk);
  p = store16(p, record.entries_on_disk);
  p = store16(p, record.entries);
  p = store32(p, record.directory_size);
  p = store32(p, record.directory_offset);
  store16(p, record.comment_size);
  return out;
}

std::optional<EndRecord> parse_end_record(ByteCursor& in) {
  if (in.u32() != kEndSignature) return std::nullopt;
  EndRecord record;
  record.disk = in.u16();
  record.directory_disk = in.u16();
  record.entries_on_disk = in.u16();
  record.entries = in.u16();
  record.directory_size = in.u32();
  record.directory_offset = in.u32();
  // The length is returned as stored, without comparing it with the bytes that remain.
  record.comment_size = in.u16();
  if (!in.ok()) return std::nullopt;
  return record;
}

// ---- ZIP64 end record and locator ---------------------------------------------------------------

std::array<std::uint8_t, kZip64EndSize> encode_zip64_end_record(const Zip64EndRecord& record) {
  std::array<std::uint8_t, kZip64EndSize> out;
  std::uint8_t* p = store32(out.data(), kZip64EndSignature);
  // Written as given, not computed. The struct's default is 44: the 56 bytes stored here less the
  // signature (4) and this field (8).
  p = store64(p, record.record_size);
  p = store16(p, record.version_made_by);
  p = store16(p, record.version_needed);
  p = store32(p, record.disk);
  p = store32(p, record.directory_disk);
  p = store64(p, record.entries_on_disk);
  p = store64(p, record.entries);
  p = store64(p, record.directory_size);
  store64(p, record.directory_offset);
  return out;
}

std::optional<Zip64EndRecord> parse_zip64_end_record(ByteCursor& in) {
  if (in.u32() != kZip64EndSignature) return std::nullopt;
  Zip64EndRecord record;
  // The value does not steer the parsing: the cursor stops after the fixed fields even if a larger
  // size is stated.
  record.record_size = in.u64();
  record.version_made_by = in.u16();
  record.version_needed = in.u16();
  record.disk = in.u32();
  record.directory_disk = in.u32();
  record.entries_on_disk = in.u64();
  record.entries = in.u64();
  record.directory_size = in.u64();
  record.directory_offset = in.u64();
  if (!in.ok()) return std::nullopt;
  return record;
}

std::array<std::uint8_t, kZip64LocatorSize> encode_zip64_locator(const Zip64Locator& locator) {
  std::array<std::uint8_t, kZip64LocatorSize> out;
  std::uint8_t* p = store32(out.data(), kZip64LocatorSignature);
  p = store32(p, locator.end_disk);
  p = store64(p, locator.end_offset);
  store32(p, locator.total_disks);
  return out;
}

std::optional<Zip64Locator> parse_zip64_locator(ByteCursor& in) {
  if (in.u32() != kZip64LocatorSignature) return std::nullopt;
  Zip64Locator locator;
  locator.end_disk = in.u32();
  locator.end_offset = in.u64();
  locator.total_disks = in.u32();
  if (!in.ok()) return std::nullopt;
  return locator;
}

// ---- Extra fields -------------------------------------------------------------------------------

std::optional<ExtraField> next_extra_field(ByteCursor& in) {
  // Ending here leaves the cursor ok, so 1 to 3 stray bytes after the last field are not an error.
  if (in.remaining() < kExtraHeaderSize) return std::nullopt;
  ExtraField field;
  field.id = in.u16();
  std::uint16_t size = in.u16();
  field.data = in.bytes(size);
  // A field claiming 5 bytes with 2 left fails the cursor, so further calls give nothing as well.
  // A field of size 0 is valid and comes back with empty data.
  if (!in.ok()) return std::nullopt;
  return field;
}

void encode_zip64_extra(const Zip64Extra& extra, std::vector<std::uint8_t>& out) {
  std::uint8_t field[kExtraHeaderSize + 3 * 8];
  // The values go in first, behind a gap for the header, because the data size is known only once
  // the absent ones are skipped.
  std::uint8_t* p = field + kExtraHeaderSize;
  for (const auto& value : {extra.uncompressed_size, extra.compressed_size, extra.header_offset}) {
    if (value) p = store64(p, *value);
  }
  // With just header_offset present, `p` ends at field + 12, the size is 8 and 12 bytes are
  // appended. With no value present, a bare 4-byte header of size 0 is still appended.
  auto data_size = static_cast<std::uint16_t>(p - field - kExtraHeaderSize);
  store16(store16(field, kExtraZip64), data_size);
  append(out, std::span<const std::uint8_t>(field, p));
}

// The values carry no labels, so the flags decide what the bytes mean: a single 8-byte value is
// the offset if just `offset` is set, but the uncompressed size if that flag is set too.
Zip64Extra parse_zip64_extra(std::span<const std::uint8_t> data, bool uncompressed, bool compressed,
                             bool offset) {
  ByteCursor in(data);
  Zip64Extra extra;
  auto take = [&in](bool wanted, std::optional<std::uint64_t>& value) {
    // An unwanted value consumes nothing and lets the next one be tried.
    if (!wanted) return true;
    std::uint64_t read = in.u64();
    // Checked before assigning, or the zero of a failed read would pass for a real size or offset.
    if (!in.ok()) return false;
    value = read;
    return true;
  };
  // The && stops at the first missing value. With 12 bytes of data and all three flags set, the
  // uncompressed size is read, the compressed size finds 4 bytes left and fails, and the offset is
  // not tried.
  if (take(uncompressed, extra.uncompressed_size) && take(compressed, extra.compressed_size)) {
    take(offset, extra.header_offset);
  }
  return extra;
}

}  // namespace quillfen::zip
