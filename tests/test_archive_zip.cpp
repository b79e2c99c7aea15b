// The ZIP container on its own: the writer's exact header fields, checked byte by byte and with
// independent readers; the reader's errors for damaged, unsupported and hostile archives; and
// extraction into a folder.
#include <bzlib.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>

#include "archive/deflate_splice.hpp"
#include "archive/zip_extract.hpp"
#include "archive/zip_reader.hpp"
#include "archive/zip_records.hpp"
#include "archive/zip_writer.hpp"
#include "command.hpp"
#include "damaged_archives.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"
#include "zip_inspect.hpp"

// The decoders' allocations, wrapped at link time (tests/CMakeLists.txt) so that a test can make
// them fail the way they do when memory runs out.
namespace {
// Read by the three wrappers below and switched on in one test only, around a single failing read.
// That test clears it again before its assertions, so an early return from a failed assertion
// cannot leave later tests without decoders.
std::atomic<bool> decoder_allocations_fail{false};
}  // namespace

extern "C" {
// The linker's wrap option sends calls for a symbol to its __wrap_ name and binds the __real_ name
// to the library's own function. The match is by exact symbol name, so the declarations need C
// linkage; with C++ name mangling they would not be found.
libdeflate_decompressor* __real_libdeflate_alloc_decompressor();
ZSTD_DCtx* __real_ZSTD_createDCtx();
// zlib's inflateInit2 is a macro that calls inflateInit2_ and fills in the version string and the
// structure size. The symbol that can be wrapped is therefore the one with the trailing underscore
// and all four parameters.
int __real_inflateInit2_(z_streamp stream, int window_bits, const char* version, int size);

// A null pointer is how libdeflate reports that it could not allocate a decompressor, so the
// caller takes its ordinary out-of-memory path.
libdeflate_decompressor* __wrap_libdeflate_alloc_decompressor() {
  return decoder_allocations_fail ? nullptr : __real_libdeflate_alloc_decompressor();
}
ZSTD_DCtx* __wrap_ZSTD_createDCtx() {
  return decoder_allocations_fail ? nullptr : __real_ZSTD_createDCtx();
}
// zlib reports a failed allocation by return code and not by a null pointer. The stream is left
// untouched in that case.
int __wrap_inflateInit2_(z_streamp stream, int window_bits, const char* version, int size) {
  return decoder_allocations_fail ? Z_MEM_ERROR
                                  : __real_inflateInit2_(stream, window_bits, version, size);
}
}

namespace quillfen::zip {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::build_zip;
using quillfen::testing::CraftedEntry;
using quillfen::testing::crc32_of;
using quillfen::testing::inspect_zip;
using quillfen::testing::run_command;
using quillfen::testing::stored_entry;
using ::testing::ElementsAre;

// Shared helpers for the tests that write real files: making buffers for the writer, opening a
// writer on a path, and turning bytes into hex so that a mismatch in binary data prints legibly.
class ZipTest : public quillfen::testing::WorkDirTest {
 protected:
  // The reservation is one byte larger than the text, so that an empty text still asks for a
  // non-zero capacity. The size is set last, once the bytes are in place.
  static Buffer buffer_of(std::string_view text) {
    Buffer buffer;
    buffer.reserve_discarding(text.size() + 1);
    std::memcpy(buffer.data(), text.data(), text.size());
    buffer.set_size(text.size());
    return buffer;
  }

  static ZipWriter open_writer(const std::string& path, WriterOptions options = {}) {
    // O_TRUNC lets a test write the same archive name again in a loop, as the order and entry
    // count tests do. The descriptor is handed to the writer together with the path, and no test
    // closes it itself.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and so cannot
    // be used in a function that returns a writer.
    EXPECT_GE(fd, 0);
    return ZipWriter(fd, path, options);
  }

  static std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
      // char may be signed: without the cast, '\xff' >> 4 would be -1 and index in front of the
      // digit table instead of giving 15.
      out += digits[static_cast<unsigned char>(c) >> 4];
      out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
  }
};

// ---- Timestamps ---------------------------------------------------------------------------------

TEST(DosDateTimeTest, EncodesUtcAndClampsYearsOutsideTheFormat) {
  using namespace std::chrono;
  struct Case {
    sys_seconds when;
    std::uint16_t date;
    std::uint16_t time;
  };
  // Builds a UTC time point from calendar parts. No time zone is involved, so the expected words
  // do not depend on the machine's local time.
  auto at = [](int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
  };
  // The date word holds the years since 1980 from bit 9, the month from bit 5 and the day below.
  // The time word holds the hour from bit 11, the minute from bit 5 and the seconds halved, so 11
  // seconds become 5. 2107 is year 127, the largest that seven bits hold. Times on either side of
  // the range both become 0x0021, which is 1 January 1980, at midnight; a late date is not moved
  // to the end of the range.
  const Case cases[] = {
      {at(1980, 1, 1, 0, 0, 0), 0x0021, 0x0000},
      {at(2026, 12, 15, 8, 30, 11), ((2026 - 1980) << 9) | (12 << 5) | 15,
       (8 << 11) | (30 << 5) | 5},
      {at(2107, 12, 31, 23, 59, 58), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {at(1979, 12, 31, 23, 59, 59), 0x0021, 0x0000},
      {at(2108, 1, 1, 0, 0, 0), 0x0021, 0x0000},
  };
  for (const Case& c : cases) {
    DosDateTime encoded = dos_date_time(c.when);
    EXPECT_EQ(encoded.date, c.date) << c.when.time_since_epoch().count();
    EXPECT_EQ(encoded.time, c.time) << c.when.time_since_epoch().count();
  }
}

// ---- Records ------------------------------------------------------------------------------------

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The inverse of hex_of. The loop needs two characters for each byte, so a single digit left over
// at the end is ignored.
std::vector<std::uint8_t> bytes_of_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Field values that differ in every byte, so a field at the wrong offset or of the wrong width
// shows; the expected bytes are laid out by hand from the format's tables.
TEST(ZipRecordsTest, EncodesEveryFieldAtItsOffsetAndParsesItBack) {
  // name_size and extra_size are plain numbers here. The encoder writes the fixed 30 bytes and not
  // the name or the extra field, so the expected bytes below end with the two lengths.
  LocalHeader local{.version_needed = 0x0014,
                    .flags = 0x0800,
                    .method = 8,
                    .modified = {.time = 0x1234, .date = 0x5678},
                    .crc32 = 0x89abcdef,
                    .compressed_size = 0x01020304,
                    .uncompressed_size = 0x05060708,
                    .name_size = 9,
                    .extra_size = 12};
  EndRecord end{.disk = 1,
                .directory_disk = 2,
                .entries_on_disk = 3,
                .entries = 4,
                .directory_size = 0x05060708,
                .directory_offset = 0x090a0b0c,
                .comment_size = 13};
  // record_size counts what follows the signature and the size field itself: the whole record is
  // 56 bytes, and 56 - 12 = 44.
  Zip64EndRecord zip64_end{.record_size = 44,
                           .version_made_by = 0x032e,
                           .version_needed = 45,
                           .disk = 1,
                           .directory_disk = 2,
                           .entries_on_disk = 3,
                           .entries = 4,
                           .directory_size = 5,
                           .directory_offset = 0x0102030405060708};
  Zip64Locator locator{.end_disk = 0, .end_offset = 0x0102030405060708, .total_disks = 1};

  // Each string literal below is one field, in little-endian order: the checksum 0x89abcdef
  // appears as efcdab89, and the method 8 as 0800.
  auto local_bytes = encode_local_header(local);
  EXPECT_EQ(hex_of(local_bytes),
            "504b0304"
            "1400"
            "0008"
            "0800"
            "3412"
            "7856"
            "efcdab89"
            "04030201"
            "08070605"
            "0900"
            "0c00");
  auto end_bytes = encode_end_record(end);
  EXPECT_EQ(hex_of(end_bytes),
            "504b0506"
            "0100"
            "0200"
            "0300"
            "0400"
            "08070605"
            "0c0b0a09"
            "0d00");
  auto zip64_end_bytes = encode_zip64_end_record(zip64_end);
  EXPECT_EQ(hex_of(zip64_end_bytes),
            "504b0606"
            "2c00000000000000"
            "2e03"
            "2d00"
            "01000000"
            "02000000"
            "0300000000000000"
            "0400000000000000"
            "0500000000000000"
            "0807060504030201");
  auto locator_bytes = encode_zip64_locator(locator);
  EXPECT_EQ(hex_of(locator_bytes),
            "504b0607"
            "00000000"
            "0807060504030201"
            "01000000");

  // The parsers read through a cursor and move it past what they consume, starting with the
  // signature.
  ByteCursor local_in(local_bytes);
  EXPECT_EQ(parse_local_header(local_in), local);
  ByteCursor end_in(end_bytes);
  EXPECT_EQ(parse_end_record(end_in), end);
  ByteCursor zip64_end_in(zip64_end_bytes);
  EXPECT_EQ(parse_zip64_end_record(zip64_end_in), zip64_end);
  ByteCursor locator_in(locator_bytes);
  EXPECT_EQ(parse_zip64_locator(locator_in), locator);
  // The counts are unsigned, so a sum of zero shows that each parser consumed its record to the
  // last byte.
  EXPECT_EQ(
      local_in.remaining() + end_in.remaining() + zip64_end_in.remaining() + locator_in.remaining(),
      0u);
}

TEST(ZipRecordsTest, CentralHeadersCarryTheirNameExtraAndComment) {
  const std::vector<std::uint8_t> extra = {0x01, 0x02};
  // The structure is given no lengths. The encoder takes them from the name, the extra field and
  // the comment, which shows below as 0100, 0200 and 0100 for one, two and one bytes.
  CentralHeader header{.version_made_by = 0x031e,
                       .version_needed = 45,
                       .flags = 1,
                       .method = 93,
                       .modified = {.time = 0x1111, .date = 0x2222},
                       .crc32 = 0x0a0b0c0d,
                       .compressed_size = 0x01000000,
                       .uncompressed_size = 0x02000000,
                       .disk_start = 3,
                       .internal_attributes = 4,
                       .external_attributes = 0x81a40000,
                       .header_offset = 0x1000,
                       .name = "n",
                       .extra = extra,
                       .comment = "c"};
  std::vector<std::uint8_t> bytes = {0xee};  // appended after what is there
  encode_central_header(header, bytes);
  EXPECT_EQ(hex_of(bytes),
            "ee"
            "504b0102"
            "1e03"
            "2d00"
            "0100"
            "5d00"
            "1111"
            "2222"
            "0d0c0b0a"
            "00000001"
            "00000002"
            "0100"
            "0200"
            "0100"
            "0300"
            "0400"
            "0000a481"
            "00100000"
            "6e"
            "0102"
            "63");

  // A second copy directly behind the first checks that the parser stops exactly at the end of the
  // variable part. If it misjudged one of the three lengths, the second record would not start at
  // its signature.
  encode_central_header(header, bytes);
  // Skips the 0xee that was in the vector before the first record.
  ByteCursor in(std::span<const std::uint8_t>(bytes).subspan(1));
  for (int record = 0; record < 2; ++record) {
    SCOPED_TRACE(record);
    std::optional<CentralHeader> parsed = parse_central_header(in);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->version_made_by, header.version_made_by);
    EXPECT_EQ(parsed->version_needed, header.version_needed);
    EXPECT_EQ(parsed->flags, header.flags);
    EXPECT_EQ(parsed->method, header.method);
    EXPECT_EQ(parsed->modified, header.modified);
    EXPECT_EQ(parsed->crc32, header.crc32);
    EXPECT_EQ(parsed->compressed_size, header.compressed_size);
    EXPECT_EQ(parsed->uncompressed_size, header.uncompressed_size);
    EXPECT_EQ(parsed->disk_start, header.disk_start);
    EXPECT_EQ(parsed->internal_attributes, header.internal_attributes);
    EXPECT_EQ(parsed->external_attributes, header.external_attributes);
    EXPECT_EQ(parsed->header_offset, header.header_offset);
    EXPECT_EQ(parsed->name, "n");
    EXPECT_EQ(hex_of(parsed->extra), "0102");
    EXPECT_EQ(parsed->comment, "c");
  }
  EXPECT_EQ(in.remaining(), 0u);
}

// Every parser refuses a record cut short by one byte and one whose signature is wrong.
TEST(ZipRecordsTest, ParsersRefuseShortRecordsAndWrongSignatures) {
  // With a comment at the end of the record, the byte cut off below belongs to the variable part.
  // The parser must therefore check the recorded lengths against the data, and not only the fixed
  // fields.
  CentralHeader named;
  named.name = "name";
  named.comment = "comment";
  std::vector<std::uint8_t> central;
  encode_central_header(named, central);
  auto local = encode_local_header({});
  auto end = encode_end_record({});
  auto zip64_end = encode_zip64_end_record({});
  auto locator = encode_zip64_locator({});
  using Parse = bool (*)(ByteCursor&);
  // The parsers return different types, so each is wrapped in a lambda that reduces the result to
  // a bool. Lambdas without captures convert to one function pointer type, which lets them share a
  // table.
  const std::tuple<const char*, std::vector<std::uint8_t>, Parse> cases[] = {
      {"local",
       {local.begin(), local.end()},
       [](ByteCursor& in) { return parse_local_header(in).has_value(); }},
      {"central", central, [](ByteCursor& in) { return parse_central_header(in).has_value(); }},
      {"end",
       {end.begin(), end.end()},
       [](ByteCursor& in) { return parse_end_record(in).has_value(); }},
      {"ZIP64 end",
       {zip64_end.begin(), zip64_end.end()},
       [](ByteCursor& in) { return parse_zip64_end_record(in).has_value(); }},
      {"locator",
       {locator.begin(), locator.end()},
       [](ByteCursor& in) { return parse_zip64_locator(in).has_value(); }},
  };
  for (const auto& [what, bytes, parse] : cases) {
    SCOPED_TRACE(what);
    ByteCursor whole(bytes);
    EXPECT_TRUE(parse(whole));
    ByteCursor short_one(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1));
    EXPECT_FALSE(parse(short_one));
    std::vector<std::uint8_t> other = bytes;
    // Index 3 is the last byte of the signature. Flipping its lowest bit turns the ZIP64 end
    // signature 50 4b 06 06 into the locator's 50 4b 06 07, so a parser that compared only the
    // first three bytes would be caught.
    other[3] ^= 1;
    ByteCursor wrong(other);
    EXPECT_FALSE(parse(wrong));
  }
}

TEST(ZipRecordsTest, Zip64ExtraHoldsOnlyTheSaturatedFieldsInOrder) {
  std::vector<std::uint8_t> all;
  // Three values of eight bytes give the data size 0x18. The order is fixed by the format:
  // uncompressed size, compressed size, header offset.
  encode_zip64_extra({.uncompressed_size = 1, .compressed_size = 2, .header_offset = 3}, all);
  EXPECT_EQ(hex_of(all),
            "0100"
            "1800"
            "0100000000000000"
            "0200000000000000"
            "0300000000000000");
  std::vector<std::uint8_t> offset_only;
  // Fields without a value leave no gap, so the offset becomes the first and only value and the
  // data size drops to 8.
  encode_zip64_extra({.uncompressed_size = {}, .compressed_size = {}, .header_offset = 3},
                     offset_only);
  EXPECT_EQ(hex_of(offset_only),
            "0100"
            "0800"
            "0300000000000000");

  // Skips the two-byte id and the two-byte size, since parse_zip64_extra takes only the data of
  // the field.
  std::span<const std::uint8_t> values = std::span<const std::uint8_t>(all).subspan(4);
  struct Case {
    const char* what;
    std::size_t data_size;
    // Which of the 32-bit header fields are saturated. The extra field does not say which values
    // it holds, so the parser has to be told.
    bool uncompressed, compressed, offset;
    Zip64Extra expected;
  };
  // The data is always a prefix of the values 1, 2, 3. When only the compressed size is saturated
  // it receives 1, the first value, whatever that was written as. With 16 bytes for three
  // saturated fields the last stays empty, and with 4 bytes not even the first can be read.
  const Case cases[] = {
      {"all three", 24, true, true, true, {1, 2, 3}},
      {"the first value is the first saturated field", 24, false, true, false, {{}, 1, {}}},
      {"two of three", 16, false, true, true, {{}, 1, 2}},
      {"too short for the last", 16, true, true, true, {1, 2, {}}},
      {"too short for the first, none after it", 4, true, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_zip64_extra(values.first(c.data_size), c.uncompressed, c.compressed, c.offset),
              c.expected);
  }
}

TEST(ZipRecordsTest, ExtraFieldsEndAtTheFirstThatRunsPastTheBlock) {
  // Three fields: id 0x0001 with four bytes, id 0x9901 with none, and id 0x0075 that claims five
  // bytes where two are left. The empty one must be reported as a field and not taken for the end.
  std::vector<std::uint8_t> block = bytes_of_hex(
      "0100"
      "0400"
      "aabbccdd"
      "0199"
      "0000"
      "7500"
      "0500"
      "0102");
  ByteCursor in(block);
  std::vector<std::pair<std::uint16_t, std::size_t>> seen;
  while (auto field = next_extra_field(in)) seen.emplace_back(field->id, field->data.size());
  EXPECT_THAT(seen, ElementsAre(std::pair<std::uint16_t, std::size_t>(0x0001, 4),
                                std::pair<std::uint16_t, std::size_t>(0x9901, 0)));
  // Fewer than four bytes left is no field either.
  ByteCursor stub(std::span<const std::uint8_t>(block).first(3));
  EXPECT_FALSE(next_extra_field(stub));
}

TEST(ZipRecordsTest, CursorFailsForGoodOnceItRunsOut) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  ByteCursor in(bytes);
  // The first two bytes, 01 02, read in little-endian order.
  EXPECT_EQ(in.u16(), 0x0201);
  // A read that does not fit yields zero and marks the cursor as failed. Because the failure
  // sticks, a caller can read a whole record first and test ok() once afterwards.
  EXPECT_EQ(in.u32(), 0u);  // three bytes left
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.u16(), 0);  // would fit, but the record is already broken
  EXPECT_TRUE(in.bytes(1).empty());
  EXPECT_FALSE(in.ok());
}

// ---- Writer -------------------------------------------------------------------------------------

// Buffers are recycled after a move; a moved-from one must not keep claiming its old capacity.
TEST(BufferTest, MovedFromBuffersAreEmpty) {
  Buffer first;
  first.reserve_discarding(100);
  first.set_size(10);
  // Covers the move constructor; the assignment to the third buffer below covers move assignment.
  // Both must hand over pointer, size and capacity together.
  Buffer second(std::move(first));
  EXPECT_EQ(first.capacity(), 0u);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(first.data(), nullptr);
  Buffer third;
  third = std::move(second);
  EXPECT_EQ(second.capacity(), 0u);
  EXPECT_EQ(third.capacity(), 100u);
  EXPECT_EQ(third.size(), 10u);
}

TEST_F(ZipTest, DirectoryOnlyArchiveIsByteExact) {
  {
    ZipWriter writer = open_writer("d.zip");
    // The time word comes first and the date word second, which gives the bytes 34 12 78 56 in
    // both headers.
    ASSERT_TRUE(writer.add_directory("d/", {0x1234, 0x5678}));
    ASSERT_TRUE(writer.finish());
  }
  // The explicit length is needed because the literal contains zero bytes: 32 for the local header
  // and its name, 48 for the central one and its name, 22 for the end record. The pieces must also
  // stay separate literals: joined to the escape before it, the d of the name would be read as
  // another hex digit.
  std::string expected =
      hex(std::string("PK\x03\x04"
                      "\x14\x00"  // version needed 20
                      "\x00\x00"  // flags
                      "\x00\x00"  // stored
                      "\x34\x12\x78\x56"
                      "\x00\x00\x00\x00"
                      "\x00\x00\x00\x00"
                      "\x00\x00\x00\x00"
                      "\x02\x00\x00\x00"
                      "d/"
                      "PK\x01\x02"
                      "\x2e\x03"  // made by Unix, 4.6
                      "\x14\x00\x00\x00\x00\x00"
                      "\x34\x12\x78\x56"
                      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                      "\x00\x00\xed\x41"  // 0o40755 << 16
                      "\x00\x00\x00\x00"
                      "d/"
                      "PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00"
                      "\x30\x00\x00\x00"  // central directory size
                      "\x20\x00\x00\x00"  // central directory offset
                      "\x00\x00",
                      32 + 48 + 22));
  EXPECT_EQ(hex(read_file("d.zip")), expected);
}

TEST_F(ZipTest, FileEntriesCarryEveryFieldInBothHeaders) {
  {
    ZipWriter writer = open_writer("f.zip");
    // 0x6000 is 12 << 11, and 0x5B8F is (45 << 9) | (12 << 5) | 15.
    ASSERT_TRUE(writer.add_file("plain.txt", buffer_of("hello hello hello"), {0x6000, 0x5B8F}));
    // An empty file under a name outside ASCII: it has to go through the same path as other files,
    // and is still expected to be recorded as deflated.
    ASSERT_TRUE(writer.add_file("存档/é.sav", buffer_of(""), {0x6000, 0x5B8F}));
    ASSERT_TRUE(writer.finish());
  }
  // The inspection returns the central directory fields for each entry and, under "local", those
  // of its local header, so that the two can be compared.
  nlohmann::json info = inspect_zip("f.zip");
  ASSERT_EQ(info["entries"].size(), 2u);
  EXPECT_TRUE(info["bad_entry"].is_null());
  EXPECT_EQ(info["comment"], "");
  EXPECT_EQ(info["zip64_end"], false);
  const std::pair<const char*, std::string> expected[] = {{"plain.txt", "hello hello hello"},
                                                          {"存档/é.sav", ""}};
  for (std::size_t i = 0; i < 2; ++i) {
    const nlohmann::json& e = info["entries"][i];
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_EQ(e["name"], expected[i].first);
    EXPECT_EQ(e["data"], hex(expected[i].second));
    // 0x800 is bit 11, which marks the name as UTF-8. It is set only for the name that needs it,
    // so plain ASCII names keep flags of zero. Bit 3 is clear in both, which means that no data
    // descriptor follows the data.
    EXPECT_EQ(e["flags"], i == 0 ? 0 : 0x800);
    EXPECT_EQ(e["create_system"], 3);
    // 46 is the low byte 0x2e of the "made by" field, meaning version 4.6; create_system is its
    // high byte.
    EXPECT_EQ(e["create_version"], 46);
    EXPECT_EQ(e["extract_version"], 20);
    EXPECT_EQ(e["method"], 8);
    // The Unix mode sits in the upper 16 bits: 0x81A4 is octal 0100644, a regular file with
    // rw-r--r--.
    EXPECT_EQ(e["external_attr"], 0x81A40000u);
    EXPECT_EQ(e["internal_attr"], 0);
    EXPECT_EQ(e["extra"], "");
    EXPECT_EQ(e["comment"], "");
    EXPECT_EQ(e["crc"], crc32_of(expected[i].second));
    EXPECT_EQ(e["file_size"], expected[i].second.size());
    const nlohmann::json& local = e["local"];
    EXPECT_EQ(local["signature"], 0x04034b50);
    EXPECT_EQ(local["version"], 20);
    EXPECT_EQ(local["flags"], e["flags"]);
    EXPECT_EQ(local["method"], 8);
    EXPECT_EQ(local["time"], 0x6000);
    EXPECT_EQ(local["date"], 0x5B8F);
    // The checksum and both sizes must stand in the local header itself, so that a reader going
    // through the file from the front knows where the data ends.
    EXPECT_EQ(local["crc"], e["crc"]);
    EXPECT_EQ(local["csize"], e["compress_size"]);
    EXPECT_EQ(local["usize"], e["file_size"]);
    EXPECT_EQ(local["extra_len"], 0);
  }
  // 2025-12-15 12:00:00 as stored above.
  EXPECT_EQ(info["entries"][0]["date_time"], nlohmann::json::parse("[2025,12,15,12,0,0]"));
}

TEST_F(ZipTest, OrderAndContentsHoldForAnyThreadCountAndBudget) {
  // Sizes from empty to several compression blocks, so that entries finish out of order, and
  // more entries than may wait in the queue at once.
  std::mt19937 random(7);
  // The seed is fixed and std::mt19937 is fully specified by the standard, so each run sees the
  // same sizes and bytes.
  std::vector<std::string> contents;
  for (int i = 0; i < 600; ++i) {
    // Every seventh file is empty. Of the others about one in forty has 300000 to 349999 bytes,
    // and the rest have fewer than 3000.
    std::size_t size =
        i % 7 == 0 ? 0 : (random() % 40 == 0 ? 300000 + random() % 50000 : random() % 3000);
    std::string text(size, '\0');
    // Odd files use four letters and even ones twenty-six, so files of similar size compress
    // differently.
    for (char& c : text) c = static_cast<char>('a' + random() % (i % 2 ? 4 : 26));
    contents.push_back(std::move(text));
  }
  struct Setting {
    unsigned threads;
    std::size_t budget;
  };
  // With a budget of one byte each non-empty file is larger than the whole budget. The writer must
  // still let it through, or wait_for_room would never return.
  for (Setting setting : {Setting{1, 1}, Setting{2, 64 << 10}, Setting{4, 16 << 20}}) {
    SCOPED_TRACE(std::to_string(setting.threads) + " threads, budget " +
                 std::to_string(setting.budget));
    {
      ZipWriter writer = open_writer("order.zip", {setting.threads, setting.budget});
      for (std::size_t i = 0; i < contents.size(); ++i) {
        // Room is awaited before buffer_of makes its copy, so the copy exists only once the writer
        // can take it.
        ASSERT_TRUE(writer.wait_for_room(contents[i].size()));
        ASSERT_TRUE(writer.add_file("f" + std::to_string(i), buffer_of(contents[i]), {}));
        // Directories are mixed in between the files, which shows that they keep their place among
        // entries that need compressing.
        if (i % 10 == 0) {
          ASSERT_TRUE(writer.add_directory("d" + std::to_string(i) + "/", {}));
        }
      }
      ASSERT_TRUE(writer.finish());
    }
    auto source = FileSource::open("order.zip");
    ASSERT_TRUE(source);
    auto reader = ZipReader::open(**source);
    ASSERT_TRUE(reader);
    std::vector<std::string> names;
    // One scratch serves all entries, so state left over from one entry would show up in the next.
    DecodeScratch scratch;
    std::size_t file = 0;
    for (const Entry& entry : reader->entries()) {
      if (entry.is_directory()) {
        // The counter has already moved past the file that the directory follows: after f10 it
        // stands at 11, and the directory is d10.
        EXPECT_EQ(entry.name, "d" + std::to_string(file - 1) + "/");
        continue;
      }
      EXPECT_EQ(entry.name, "f" + std::to_string(file));
      std::string data;
      ASSERT_TRUE(reader->read(entry, scratch, [&](std::span<const std::uint8_t> bytes) {
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return Result<void, ZipError>{};
      }));
      EXPECT_EQ(data, contents[file]);
      ++file;
    }
    // Without this check an archive that lost its last files would pass, since the loop only looks
    // at entries that are there.
    EXPECT_EQ(file, contents.size());
    auto unzip = run_command("unzip -tq order.zip");
    EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  }
}

// Pieces of every kind of content, spliced in every order, must inflate to their concatenation.
TEST(DeflateSpliceTest, SplicedPiecesInflateToTheWholeInput) {
  std::mt19937 random(11);
  std::string noise(300000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  while (text.size() < 300000) text += "level " + std::to_string(random() % 40) + " cleared; ";
  // Nothing at all, a single byte, a long run of zeros, data that does not compress, and
  // repetitive text both long and short. Each kind makes the compressor end its stream
  // differently.
  const std::vector<std::string> pieces = {"",    "x",  std::string(200000, '\0'),
                                           noise, text, text.substr(0, 1234)};
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (std::size_t first = 0; first < pieces.size(); ++first) {
    for (std::size_t second = 0; second < pieces.size(); ++second) {
      SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
      // The first two pieces continuable, the last one final.
      std::string spliced;
      std::string expected;
      // The first piece is used again as the last one, so every kind is tried at the front, in the
      // middle and at the end of a stream: 6 * 6 = 36 combinations.
      std::size_t order[] = {first, second, first};
      for (std::size_t i = 0; i < 3; ++i) {
        const std::string& piece = pieces[order[i]];
        expected += piece;
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor, piece.size()) +
                                      kSpliceSlack);
        // The compressor is told about the buffer without its slack. That keeps kSpliceSlack bytes
        // free for make_continuable, which may lengthen the stream.
        std::size_t size = libdeflate_deflate_compress(compressor, piece.data(), piece.size(),
                                                       out.data(), out.size() - kSpliceSlack);
        // A finished deflate stream marks its last block as final and may end in the middle of a
        // byte. An inflater would stop there, so pieces that have a successor are rewritten in
        // place first; the last piece keeps its final mark. A result of zero means failure.
        if (i < 2) size = make_continuable(out.data(), size, out.size());
        ASSERT_NE(size, 0u);
        spliced.append(reinterpret_cast<const char*>(out.data()), size);
      }
      std::string inflated(expected.size(), '\0');
      std::size_t produced = 0;
      // Passing &produced allows the output to be shorter than the buffer, so a short result is
      // not an error here but shows up in the comparison after the resize.
      ASSERT_EQ(libdeflate_deflate_decompress(decompressor, spliced.data(), spliced.size(),
                                              inflated.data(), inflated.size(), &produced),
                LIBDEFLATE_SUCCESS);
      inflated.resize(produced);
      // Compared inside EXPECT_TRUE, because EXPECT_EQ would print hundreds of kilobytes of binary
      // data on a mismatch.
      EXPECT_TRUE(inflated == expected);
    }
  }
  // Stored pieces, for data that does not compress, must splice the same way: in front of a
  // deflated piece and as the end of a stream.
  auto stored = [](const std::string& piece, bool last) {
    // stored_size gives the room to allocate. store_blocks then returns the bytes it wrote, and
    // the string is cut to that.
    std::string out(stored_size(piece.size()), '\0');
    out.resize(store_blocks(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), last));
    return out;
  };
  std::string deflated_x(libdeflate_deflate_compress_bound(compressor, 1) + kSpliceSlack, '\0');
  std::size_t x_size = libdeflate_deflate_compress(compressor, "x", 1, deflated_x.data(),
                                                   deflated_x.size() - kSpliceSlack);
  // This copy has to be taken before make_continuable changes the buffer, since the final form is
  // gone afterwards.
  std::string x_final = deflated_x.substr(0, x_size);
  // The argument is evaluated before substr copies anything, so the copy already contains the
  // rewritten bytes and has their new length.
  std::string x_piece =
      deflated_x.substr(0, make_continuable(reinterpret_cast<std::uint8_t*>(deflated_x.data()),
                                            x_size, deflated_x.size()));
  // A stored piece in front of a deflated end, a stored piece as the end, and an empty stored
  // piece as the end. The last one shows that a stream can be closed without any further data.
  const std::pair<std::string, std::string> joined[] = {
      {stored(noise, false) + x_final, noise + "x"},
      {x_piece + stored(noise, true), "x" + noise},
      {x_piece + stored("", true), "x"},
  };
  for (const auto& [stream, expected] : joined) {
    // One byte more than expected, so that an output that is one byte too long is seen as a wrong
    // result instead of a failed call.
    std::string inflated(expected.size() + 1, '\0');
    std::size_t produced = 0;
    ASSERT_EQ(libdeflate_deflate_decompress(decompressor, stream.data(), stream.size(),
                                            inflated.data(), inflated.size(), &produced),
              LIBDEFLATE_SUCCESS);
    inflated.resize(produced);
    EXPECT_TRUE(inflated == expected);
  }
  libdeflate_free_compressor(compressor);
  libdeflate_free_decompressor(decompressor);
}

TEST(DeflateSpliceTest, MalformedStreamsAreRefusedWithoutRunningOff) {
  // In the first byte bit 0 marks the final block and the next two bits give its type: 0x03 is
  // final with type 1, 0x07 is final with type 3. In the stored case the length 5 and its
  // complement 0xfffa agree, so the missing five bytes are the only thing wrong.
  const std::pair<std::string, bool> cases[] = {
      {std::string("\x03\x00", 2), true},               // an empty final block with fixed codes
      {std::string("\x07"), false},                     // block type 3 does not exist
      {std::string("\x00\x05\x00\xfa\xff", 5), false},  // stored length past the end
      // Found by the fuzzer: codes that decode to literals for ever past the end of the data.
      {std::string("\x04\x02\x21\x32") + std::string(35, '\0') + "\x23\x04", false},
  };
  for (const auto& [stream, valid] : cases) {
    std::vector<std::uint8_t> bytes(stream.begin(), stream.end());
    bytes.resize(bytes.size() + kSpliceSlack);
    // The stream's length and the buffer's capacity are passed separately. The zeros in the slack
    // can be read, but they do not belong to the stream and must not be taken for its data.
    std::size_t size = make_continuable(bytes.data(), stream.size(), bytes.size());
    // PrintToString escapes the bytes, so that a stream with zeros in it can be identified in the
    // failure message.
    EXPECT_EQ(size != 0, valid) << ::testing::PrintToString(stream);
  }
}

TEST_F(ZipTest, LargeFilesCompressedInPiecesReadEverywhere) {
  std::mt19937 random(5);
  std::string contents;
  while (contents.size() < 1500000) {
    // About one step in three appends 40000 random bytes and the others a short line, so the
    // contents change between compressible and incompressible stretches, often inside a chunk.
    if (random() % 3 == 0) {
      for (int i = 0; i < 40000; ++i) contents += static_cast<char>(random());
    } else {
      contents += "entity " + std::to_string(random() % 500) + " at " +
                  std::to_string(random() % 100) + "\n";
    }
  }
  {
    // At least 1500000 bytes in chunks of 64 KiB make 23 or more chunks, which two threads can
    // finish in any order.
    ZipWriter writer = open_writer("pieces.zip", {.threads = 2, .chunk_size = 64 << 10});
    ASSERT_TRUE(writer.add_file("world.sav", buffer_of(contents), {}));
    ASSERT_TRUE(writer.finish());
  }
  nlohmann::json info = inspect_zip("pieces.zip");
  EXPECT_TRUE(info["bad_entry"].is_null());
  // The recorded checksum has to be that of the whole file, although the chunks are compressed
  // separately.
  EXPECT_EQ(info["entries"][0]["crc"], crc32_of(contents));
  EXPECT_EQ(info["entries"][0]["file_size"], contents.size());
  auto unzip = run_command("unzip -tq pieces.zip");
  EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
  auto source = FileSource::open("pieces.zip");
  ASSERT_TRUE(source);
  auto reader = ZipReader::open(**source);
  ASSERT_TRUE(reader);
  std::string data;
  DecodeScratch scratch;
  ASSERT_TRUE(reader->read(reader->entries()[0], scratch, [&](std::span<const std::uint8_t> b) {
    data.append(reinterpret_cast<const char*>(b.data()), b.size());
    return Result<void, ZipError>{};
  }));
  EXPECT_TRUE(data == contents);
}

// Files above the budget are read, compressed and written piece by piece and their local header
// completed afterwards; every reader must see the same fields in both headers and the same bytes.
TEST_F(ZipTest, StreamedFilesReadEverywhere) {
  std::mt19937 random(9);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string mixed;
  // Slices of noise lie between short text lines. The start is below 500000 and the slice is 30000
  // long, so it stays within the 1 MiB of noise.
  while (mixed.size() < (3u << 20)) {
    mixed += random() % 4 == 0 ? noise.substr(random() % 500000, 30000)
                               : "entity " + std::to_string(random() % 500) + " at " +
                                     std::to_string(random() % 100) + "\n";
  }
  struct Case {
    const char* name;
    std::string contents;
    // What the writer is told, when the file turns out shorter.
    std::uint64_t announced;
  };
  // One file that compresses in part, one that does not compress, and one that is announced with
  // more than 3 MiB but holds only 200000 bytes. The last must be recorded with the size that was
  // actually read.
  const Case cases[] = {
      {"world.sav", mixed, mixed.size()},
      {"media.pak", noise, noise.size()},
      {"shrunk.sav", mixed.substr(0, 200000), mixed.size()},
  };
  {
    // The budget of 128 KiB is below every announced size and also below the 200000 bytes of the
    // shrunken file, so each of the three is too large to be held whole.
    ZipWriter writer = open_writer(
        "streamed.zip", {.threads = 2, .bytes_in_flight = 128 << 10, .chunk_size = 64 << 10});
    for (const Case& c : cases) {
      write_file(c.name, c.contents);
      // The writer decides by the announced size whether a file goes the streamed way. The test
      // checks that answer before it uses the streaming call.
      ASSERT_TRUE(writer.streams(c.announced));
      ASSERT_TRUE(writer.wait_for_room(c.announced));
      int fd = ::open(c.name, O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // The descriptor goes to the writer. The last string is the path that read errors are
      // reported with, as the test for the unreadable file shows.
      ASSERT_TRUE(writer.add_streamed_file(c.name, fd, c.announced, c.name, {0x6000, 0x5B8F}));
      // A whole file right behind each streamed one keeps the entry order.
      ASSERT_TRUE(writer.wait_for_room(5));
      ASSERT_TRUE(writer.add_file(std::string(c.name) + ".bak", buffer_of("small"), {}));
    }
    ASSERT_TRUE(writer.finish());
  }

  nlohmann::json info = inspect_zip("streamed.zip");
  EXPECT_TRUE(info["bad_entry"].is_null());
  ASSERT_EQ(info["entries"].size(), 2 * std::size(cases));
  auto source = FileSource::open("streamed.zip");
  ASSERT_TRUE(source);
  auto reader = ZipReader::open(**source);
  ASSERT_TRUE(reader);
  DecodeScratch scratch;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case adds two entries, so the streamed file is at 2 * i and its small companion right
    // behind it.
    const nlohmann::json& e = info["entries"][2 * i];
    EXPECT_EQ(e["name"], c.name);
    EXPECT_EQ(info["entries"][2 * i + 1]["name"], std::string(c.name) + ".bak");
    EXPECT_EQ(e["method"], 8);
    // Flags of zero rule out a data descriptor. The sizes and the checksum, unknown when the
    // header was first written, therefore have to be in the local header by the end.
    EXPECT_EQ(e["flags"], 0);
    EXPECT_EQ(e["extra"], "");
    EXPECT_EQ(e["crc"], crc32_of(c.contents));
    EXPECT_EQ(e["file_size"], c.contents.size());
    const nlohmann::json& local = e["local"];
    EXPECT_EQ(local["version"], 20);
    EXPECT_EQ(local["flags"], 0);
    EXPECT_EQ(local["method"], 8);
    EXPECT_EQ(local["time"], 0x6000);
    EXPECT_EQ(local["date"], 0x5B8F);
    EXPECT_EQ(local["crc"], e["crc"]);
    EXPECT_EQ(local["csize"], e["compress_size"]);
    EXPECT_EQ(local["usize"], e["file_size"]);
    EXPECT_EQ(local["extra_len"], 0);
    std::string data;
    ASSERT_TRUE(
        reader->read(reader->entries()[2 * i], scratch, [&](std::span<const std::uint8_t> b) {
          data.append(reinterpret_cast<const char*>(b.data()), b.size());
          return Result<void, ZipError>{};
        }));
    EXPECT_TRUE(data == c.contents);
  }
  // Data that does not compress may grow only by the few bytes of its block headers.
  EXPECT_LE(info["entries"][2]["compress_size"].get<std::uint64_t>(),
            noise.size() + noise.size() / 1000);
  // Two independent programs test the archive, so a mistake shared by the project's own writer and
  // reader would still be noticed.
  for (const char* command : {"unzip -tq streamed.zip", "7z t streamed.zip"}) {
    auto result = run_command(command);
    EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.output;
  }
}

TEST_F(ZipTest, StreamedFileThatCannotBeReadFailsTheArchive) {
  write_file("locked.sav", std::string(300000, 'x'));
  // 300000 bytes against a budget of 64 KiB: the file is several times larger than the window, so
  // reading it takes several pieces.
  ZipWriter writer =
      open_writer("failed.zip", {.bytes_in_flight = 64 << 10, .chunk_size = 64 << 10});
  // Open for writing only, so that every read fails.
  int fd = ::open("locked.sav", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The failure comes back from whichever call meets it first: this one, when it had to wait for
  // room in the window behind the failed read, or the finish.
  auto result = writer.add_streamed_file("locked.sav", fd, 300000, "saves/locked.sav", {});
  // finish is called only when adding succeeded, so the error checked below is the first one
  // reported.
  if (result) result = writer.finish();
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<IoError>(result.error()));
  // The error names the path given as the fourth argument and not the entry's name, which is why
  // the two differ in the call.
  EXPECT_EQ(std::get<IoError>(result.error()).path, "saves/locked.sav");
  // Reading from a descriptor opened for writing only fails with EBADF.
  EXPECT_EQ(std::get<IoError>(result.error()).code, std::errc::bad_file_descriptor);
}

TEST_F(ZipTest, Zip64EndRecordsOnlyPast65535Entries) {
  // 65535 is the largest count that the 16-bit field of the end record holds. It must still be
  // written without ZIP64 records and be read back as a real count, and one more entry needs them.
  for (std::size_t count : {std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(count);
    {
      ZipWriter writer = open_writer("many.zip");
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(writer.add_directory(std::to_string(i) + "/", {}));
      }
      ASSERT_TRUE(writer.finish());
    }
    auto python = run_command(
        "python3 -c \"import zipfile; z = zipfile.ZipFile('many.zip'); "
        "print(len(z.infolist()), z.infolist()[-1].filename)\"");
    EXPECT_EQ(python.output, std::to_string(count) + " " + std::to_string(count - 1) + "/\n");
    std::string bytes = read_file("many.zip");
    // The three closing records take 56 + 20 + 22 = 98 bytes, so the ZIP64 end record starts that
    // far from the end when it is there. The size check keeps the position within the string,
    // since compare throws for one past the end.
    bool has_zip64_end =
        bytes.size() > 98 && bytes.compare(bytes.size() - 98, 4, "PK\x06\x06") == 0;
    EXPECT_EQ(has_zip64_end, count > 65535);
    auto source = FileSource::open("many.zip");
    ASSERT_TRUE(source);
    auto reader = ZipReader::open(**source);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->entries().size(), count);
    // The last name shows that the entries were read through to the end, and not only that their
    // number is right.
    EXPECT_EQ(reader->entries().back().name, std::to_string(count - 1) + "/");
  }
}

TEST_F(ZipTest, RefusesFilesOf4GiB) {
  ZipWriter writer = open_writer("big.zip");
  Buffer huge;
  // The writer checks the size before it touches the bytes, so the buffer need not be filled.
  huge.reserve_discarding(1);
  huge.set_size(kMaxFileSize);
  auto result = writer.add_file("big.bin", std::move(huge), {});
  ASSERT_FALSE(result);
  ASSERT_TRUE(std::holds_alternative<IoError>(result.error()));
  EXPECT_EQ(std::get<IoError>(result.error()).code.message(), "Large file option has not been set");
}

// ---- Reader errors ------------------------------------------------------------------------------

std::string bzip2ed(std::string_view text) {
  // bzip2 can make data that does not compress slightly larger, so the buffer has one percent and
  // a fixed reserve on top.
  std::string out(text.size() + text.size() / 100 + 1024, '\0');
  auto size = static_cast<unsigned>(out.size());
  // The C interface takes a non-const pointer but does not modify its input, which makes the
  // const_cast harmless. The size goes in as the capacity and comes back as the length used.
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(text.data()),
                                     static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

std::string zstded(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

CraftedEntry compressed_entry(std::string name, std::uint16_t method, std::string_view text) {
  CraftedEntry entry;
  entry.name = std::move(name);
  entry.method = method;
  entry.crc = crc32_of(text);
  entry.uncompressed_size = static_cast<std::uint32_t>(text.size());
  // Anything other than 8 and 12 is compressed as Zstandard, so callers pass 93 for it. Checksum
  // and size were taken from the plain text above, which lets a test damage the data afterwards
  // without changing what is recorded.
  entry.data = method == 8    ? testing::deflate_raw(text)
               : method == 12 ? bzip2ed(text)
                              : zstded(text);
  return entry;
}

// The contents of the entries of `source`, or the reader's error.
Result<std::string, ZipError> read_all(const Source& source, DecodeScratch& scratch) {
  // Opens the archive and appends the data of all entries in directory order. The first error ends
  // the reading, and the data gathered so far is dropped. The caller brings the scratch, so
  // decoders can be kept from one archive to the next.
  auto reader = ZipReader::open(source);
  if (!reader) return std::unexpected(reader.error());
  std::string data;
  for (const Entry& entry : reader->entries()) {
    auto r = reader->read(entry, scratch, [&](std::span<const std::uint8_t> bytes) {
      data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return Result<void, ZipError>{};
    });
    if (!r) return std::unexpected(r.error());
  }
  return data;
}

Result<std::string, ZipError> read_all(const std::string& archive, DecodeScratch& scratch) {
  // The source only looks at the string's bytes through a span, so the archive must stay alive and
  // unchanged until the reading is done.
  MemorySource source(
      std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
  return read_all(source, scratch);
}

// The contents of the only entry of `archive`, or the reader's error.
Result<std::string, ZipError> read_single(const std::string& archive) {
  // A new scratch for every call, so a decoder left in a bad state by one damaged archive cannot
  // affect the next case.
  DecodeScratch scratch;
  return read_all(archive, scratch);
}

TEST(ZipReaderTest, ReadsEveryMethodItAccepts) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "slot " + std::to_string(i % 97) + ";";
  // Stored, deflate, bzip2 and Zstandard, by their method numbers in the ZIP format.
  for (std::uint16_t method : {0, 8, 12, 93}) {
    SCOPED_TRACE(method);
    CraftedEntry entry =
        method == 0 ? stored_entry("s", text) : compressed_entry("s", method, text);
    auto data = read_single(build_zip({entry}));
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(*data, text);
  }
}

TEST(ZipReaderTest, StreamsLargeDeflatedEntries) {
  std::string text;
  // Twice the limit puts the entry clearly on the streamed side, where it is inflated in steps
  // instead of in one call.
  for (int i = 0; text.size() <= kWholeInflateLimit * 2; ++i) {
    // The changing numbers keep the text from shrinking to almost nothing. The widening to long
    // matters, as the product leaves the range of a 32-bit int once i passes about 271000.
    text += "record " + std::to_string(static_cast<long>(i) * 7919 % 100003) + "\n";
  }
  CraftedEntry entry = compressed_entry("big.txt", 8, text);
  auto data = read_single(build_zip({entry}));
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, text);

  CraftedEntry truncated = entry;
  // Half of the compressed data is gone while the recorded checksum and uncompressed size stay as
  // they were. The decoder runs out of input before the end of the stream and reports that, not a
  // checksum error.
  truncated.data.resize(truncated.data.size() / 2);
  auto cut = read_single(build_zip({truncated}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "decompression not finished but EOF reached");

  CraftedEntry wrong_crc = entry;
  // The data itself is intact, so it inflates completely and only the final comparison can fail.
  wrong_crc.crc ^= 1;
  auto bad = read_single(build_zip({wrong_crc}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid checksum");
}

TEST(ZipReaderTest, ReportsDecodersThatCannotBeMadeAndMakesThemLater) {
  std::string text;
  for (long i = 0; text.size() <= kWholeInflateLimit; ++i)
    text += std::to_string(i * 7919 % 100003) + ",";
  // One case for each wrapped function: the short text goes to libdeflate in one call, the text
  // above the limit to zlib's stepwise inflate, and the last to a Zstandard context.
  const std::pair<const char*, CraftedEntry> cases[] = {
      {"deflated, in one piece", compressed_entry("s", 8, text.substr(0, 1000))},
      {"deflated, streamed", compressed_entry("s", 8, text)},
      {"Zstandard", compressed_entry("s", 93, text)},
  };
  for (const auto& [what, entry] : cases) {
    SCOPED_TRACE(what);
    std::string archive = build_zip({entry});
    DecodeScratch scratch;
    // The archive is already built at this point, so only the reading meets the failing
    // allocations.
    decoder_allocations_fail = true;
    auto failed = read_all(archive, scratch);
    decoder_allocations_fail = false;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ZipErrorKind::Io);
    EXPECT_EQ(failed.error().message, "Cannot allocate memory");
    // The same scratch makes the decoder once memory is there, and reuses it for the next entry.
    for (int round = 0; round < 2; ++round) {
      // Using the same scratch shows that the failed attempt left nothing behind that looks like a
      // usable decoder. The second round covers the decoder that the first one made.
      auto data = read_all(archive, scratch);
      ASSERT_TRUE(data) << data.error().message;
      EXPECT_EQ(data->size(), entry.uncompressed_size);
      EXPECT_EQ(crc32_of(*data), entry.crc);
    }
  }
}

// An archive whose one deflated entry claims `claimed` bytes of compressed data: a local header at
// the start, a ZIP64 central directory at the very end, and between them zeros that are never
// stored.
class ClaimingSource final : public Source {
 public:
  // Builds the two stored ends of the archive with the project's own record encoders. The head
  // must be complete first, because the tail's position, and every offset recorded in the tail,
  // follow from its size.
  explicit ClaimingSource(std::uint64_t claimed) {
    const DosDateTime time{.time = 0, .date = 0x21};
    LocalHeader local;
    local.version_needed = kVersionNeededZip64;
    local.method = kMethodDeflated;
    local.modified = time;
    local.compressed_size = 0xFFFFFFFF;  // in the ZIP64 field
    // Only the compressed size is saturated, so the ZIP64 extra field below holds that one value
    // and the uncompressed size is read from its normal place.
    local.uncompressed_size = 100;
    local.name_size = 1;
    auto local_bytes = encode_local_header(local);
    head_.assign(local_bytes.begin(), local_bytes.end());
    head_.push_back('a');
    // The head is 30 bytes of header and one of name, so the tail starts at 31 + claimed.
    tail_at_ = head_.size() + claimed;

    Zip64Extra sizes;
    sizes.compressed_size = claimed;
    std::vector<std::uint8_t> extra;
    encode_zip64_extra(sizes, extra);
    CentralHeader central;
    central.version_needed = kVersionNeededZip64;
    central.method = kMethodDeflated;
    central.modified = time;
    central.compressed_size = 0xFFFFFFFF;
    central.uncompressed_size = 100;
    central.name = "a";
    central.extra = extra;
    encode_central_header(central, tail_);
    // Taken before the closing records are appended to the same vector; later the size would
    // include them.
    std::uint64_t directory_size = tail_.size();

    Zip64EndRecord zip64_end;
    zip64_end.entries_on_disk = 1;
    zip64_end.entries = 1;
    zip64_end.directory_size = directory_size;
    zip64_end.directory_offset = tail_at_;
    Zip64Locator locator;
    // The ZIP64 end record directly follows the central directory, so its offset is the start of
    // the tail plus the directory's size.
    locator.end_offset = tail_at_ + directory_size;
    EndRecord end;
    end.entries_on_disk = 1;
    end.entries = 1;
    // The saturated size and offset send the reader to the ZIP64 end record. The entry count is
    // small and stays real in both records.
    end.directory_size = 0xFFFFFFFF;
    end.directory_offset = 0xFFFFFFFF;
    auto zip64_end_bytes = encode_zip64_end_record(zip64_end);
    auto locator_bytes = encode_zip64_locator(locator);
    auto end_bytes = encode_end_record(end);
    // The order is fixed by the format: the ZIP64 end record, then its locator, then the ordinary
    // end record as the last bytes of the file.
    tail_.insert(tail_.end(), zip64_end_bytes.begin(), zip64_end_bytes.end());
    tail_.insert(tail_.end(), locator_bytes.begin(), locator_bytes.end());
    tail_.insert(tail_.end(), end_bytes.begin(), end_bytes.end());
  }

  std::uint64_t size() const override { return tail_at_ + tail_.size(); }
  // Makes up each byte from its position: the head, then zeros, then the tail. The range must lie
  // within size(), because the tail is indexed without a check.
  Result<void, ZipError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::uint64_t at = offset + i;
      out[i] = at < head_.size() ? head_[at] : at >= tail_at_ ? tail_[at - tail_at_] : 0;
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> tail_;
  // Position of the first tail byte within the imagined file; everything from head_.size() up to
  // here reads as zero.
  std::uint64_t tail_at_ = 0;
};

TEST(ZipReaderTest, ReportsCompressedSizesBeyondMemoryAsAnError) {
  // 2^62 bytes are far more than can be allocated, yet the offsets behind them still fit into 64
  // bits.
  ClaimingSource source(std::uint64_t{1} << 62);
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->entries().size(), 1u);
  // The size must have come from the ZIP64 extra field, since the 32-bit field holds only
  // 0xFFFFFFFF.
  EXPECT_EQ(reader->entries()[0].compressed_size, std::uint64_t{1} << 62);
  DecodeScratch scratch;
  // The size claimed by the archive is consistent with its length, so only the allocation can
  // fail. That has to come back as an ordinary error result and not leave the reader as an
  // exception.
  auto read = read_all(source, scratch);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ZipErrorKind::Io);
  EXPECT_EQ(read.error().message, "Cannot allocate memory");
}

TEST(ZipReaderTest, ReportsDamagedUnsupportedAndHostileArchives) {
  const std::string text(5000, 'x');
  // 38 bytes of local header, name and data, then a central record of 51 and an end record of 22.
  // The patch positions below rely on this layout.
  std::string good = build_zip({stored_entry("a.txt", "abc")});
  // Works on its own copy of the archive. A literal passed as the replacement ends at its first
  // zero byte: "\xff\x00" replaces one byte, which moves the recorded directory offset from 38 to
  // 255, past the end of the file.
  auto patched = [](std::string bytes, std::size_t at, std::string_view with) {
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  CraftedEntry bad_crc = stored_entry("a.txt", "abc");
  bad_crc.crc ^= 1;
  CraftedEntry encrypted = stored_entry("a.txt", "abc");
  // Bit 0 of the flags marks an encrypted entry.
  encrypted.flags = 1;
  CraftedEntry lzma = stored_entry("a.txt", "abc");
  lzma.method = 14;
  CraftedEntry aes_without_field = stored_entry("a.txt", "abc");
  aes_without_field.method = 99;
  CraftedEntry aes_bad_vendor = aes_without_field;
  // The field 0x9901 with its seven bytes of data: version 2, the vendor "XY" where "AE" belongs,
  // strength 3 and method 8. Everything but the vendor is plausible, so that check alone can
  // refuse it.
  aes_bad_vendor.extra = std::string("\x01\x99\x07\x00\x02\x00XY\x03\x08\x00", 11);
  CraftedEntry longer_than_recorded = stored_entry("a.txt", "abcdef");
  // Six bytes are stored but three are recorded. The case below expects this to come out as a
  // checksum error.
  longer_than_recorded.uncompressed_size = 3;
  CraftedEntry corrupt_deflate = compressed_entry("a.txt", 8, text);
  // The low three bits of 0xff announce a final block of type 3, which does not exist, so
  // inflating fails at the very first block.
  corrupt_deflate.data = std::string(corrupt_deflate.data.size(), '\xff');
  CraftedEntry truncated_zstd = compressed_entry("a.txt", 93, text);
  truncated_zstd.data.resize(truncated_zstd.data.size() / 2);
  CraftedEntry truncated_bzip2 = compressed_entry("a.txt", 12, text);
  truncated_bzip2.data.resize(truncated_bzip2.data.size() / 2);

  struct Case {
    const char* what;
    std::string archive;
    ZipErrorKind kind;
    const char* message;
  };
  // Faults in the structure are InvalidArchive, features that the reader does not offer are
  // UnsupportedArchive, and faults found while decoding the data are Io. The messages are compared
  // in full, so rewording one in the reader breaks this table.
  const Case cases[] = {
      {"tiny file", "PK\x03\x04", ZipErrorKind::InvalidArchive, "Invalid zip header"},
      {"truncated", good.substr(0, good.size() / 2), ZipErrorKind::InvalidArchive,
       "Could not find central directory end"},
      {"other disk", build_zip({stored_entry("a.txt", "abc")}, {.disk_number = 1}),
       ZipErrorKind::UnsupportedArchive, "Support for multi-disk files is not implemented"},
      {"directory past its end", patched(good, good.size() - 6, "\xff\x00"),
       ZipErrorKind::InvalidArchive, "Invalid central directory size or offset"},
      {"central header signature", patched(good, 30 + 5 + 3, "XX"), ZipErrorKind::InvalidArchive,
       "Invalid Central Directory header"},
      {"local header signature", patched(good, 0, "XX"), ZipErrorKind::InvalidArchive,
       "Invalid local file header"},
      {"bad checksum", build_zip({bad_crc}), ZipErrorKind::Io, "Invalid checksum"},
      {"more data than recorded", build_zip({longer_than_recorded}), ZipErrorKind::Io,
       "Invalid checksum"},
      {"encrypted", build_zip({encrypted}), ZipErrorKind::UnsupportedArchive,
       "Password required to decrypt file"},
      {"unknown method", build_zip({lzma}), ZipErrorKind::UnsupportedArchive,
       "Compression method not supported"},
      {"AES without its field", build_zip({aes_without_field}), ZipErrorKind::InvalidArchive,
       "AES encryption without AES extra data field"},
      {"AES vendor", build_zip({aes_bad_vendor}), ZipErrorKind::InvalidArchive,
       "Invalid AES vendor"},
      {"corrupt deflate", build_zip({corrupt_deflate}), ZipErrorKind::Io, "corrupt deflate stream"},
      {"truncated zstd", build_zip({truncated_zstd}), ZipErrorKind::Io, "incomplete frame"},
      {"truncated bzip2", build_zip({truncated_bzip2}), ZipErrorKind::Io,
       "decompression not finished but EOF reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = read_single(c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ZipReaderTest, FindsTheArchiveBehindPrependedData) {
  // The 17 bytes in front leave the recorded offsets unchanged: the directory is recorded at 38
  // but lies at 55. The reader has to find the shift and apply it to the local headers as well.
  std::string archive = "#!/bin/sh\nexit 0\n" + build_zip({stored_entry("a.txt", "abc")});
  auto data = read_single(archive);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(*data, "abc");
}

// The ZIP64 end record and locator: found before the end record, also behind prepended data, and
// refused when they point where they cannot be or span disks.
TEST(ZipReaderTest, ReadsZip64EndRecordsAndReportsTheirFaults) {
  const std::string good = build_zip({stored_entry("a.txt", "abc")}, {.zip64_end = true});
  // One 5-byte name: local header and data 38 bytes, the central record 51, then the records.
  constexpr std::size_t kRecord = 38 + 51;
  constexpr std::size_t kLocator = kRecord + kZip64EndSize;
  // Guards the positions above. If the builder changed its layout, the patches below would hit
  // other fields, and this check fails first.
  ASSERT_EQ(good.size(), kLocator + kZip64LocatorSize + kEndSize);
  auto patched = [&good](std::size_t at, std::string_view with) {
    std::string bytes = good;
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  // Eight bytes of 0x7f make an enormous offset that is still positive as a signed number. There
  // is no zero byte among them, so the whole field is replaced.
  const std::string far(8, '\x7f');

  // value_or turns a failed read into a visible text, so one comparison covers both the error and
  // the contents.
  EXPECT_EQ(read_single(good).value_or("(failed)"), "abc");
  EXPECT_EQ(read_single("#!/bin/sh\nexit 0\n" + good).value_or("(failed)"), "abc");
  struct Case {
    const char* what;
    std::string archive;
    ZipErrorKind kind;
    const char* message;
  };
  // In the locator, the disk is at 4, the record's offset at 8 and the number of disks at 16. In
  // the ZIP64 end record, the entries on this disk are at 24, all entries at 32 and the directory
  // offset at 48. Changing only the first count makes the two disagree, which means several disks.
  // Changing both claims two entries, but two headers of at least 46 bytes do not fit into the 51
  // bytes of the directory.
  const Case cases[] = {
      {"locator past itself", patched(kLocator + 8, far), ZipErrorKind::InvalidArchive,
       "File cannot contain ZIP64 central directory end"},
      {"record signature", patched(kRecord, "XX"), ZipErrorKind::InvalidArchive,
       "Could not find ZIP64 central directory end"},
      {"locator on another disk", patched(kLocator + 4, "\x01"), ZipErrorKind::UnsupportedArchive,
       "Support for multi-disk files is not implemented"},
      {"several disks", patched(kLocator + 16, "\x02"), ZipErrorKind::UnsupportedArchive,
       "Support for multi-disk files is not implemented"},
      {"entries on other disks", patched(kRecord + 24, "\x02"), ZipErrorKind::UnsupportedArchive,
       "Support for multi-disk files is not implemented"},
      {"directory past its end", patched(kRecord + 48, far), ZipErrorKind::InvalidArchive,
       "Invalid central directory size or offset"},
      {"more entries than fit", patched(kRecord + 24, "\x02").replace(kRecord + 32, 1, "\x02"),
       ZipErrorKind::InvalidArchive, "Archive header is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = read_single(c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ZipReaderTest, EnclosedNamesStayInsideTheFolder) {
  // A ".." removes the component before it, so "a/../b" is "b", and a name that climbs above its
  // start at any point has no enclosed form. Absolute names and names with a zero byte have none
  // either. Empty components, "." and a trailing slash are dropped.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a//b/", "a/b"},
      {"a/../b", "b"},
      {"../escape.txt", std::nullopt},
      {"a/../../escape.txt", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(enclosed_name(name), expected) << name;
}

TEST(ZipReaderTest, MapsHostAttributesToUnixModes) {
  struct Case {
    std::uint16_t made_by;
    std::string name;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // The high byte of made_by is the host. For 0, DOS, the mode is made up from the attributes, and
  // bit 0, read-only, takes away the write bits: 0664 becomes 0444. For 3, Unix, the mode is in
  // the upper 16 bits, and zero there means that none was recorded. Host 0x0A gives no mode.
  const Case cases[] = {
      {0x0014, "f", 0x00, 0100664},           {0x0014, "f", 0x01, 0100444},
      {0x0014, "d/", 0x10, 040775},           {0x0014, "d/", 0x11, 040555},
      {0x031E, "f", 0100600u << 16, 0100600}, {0x031E, "f", 0, std::nullopt},
      {0x0A14, "f", 0x20, std::nullopt},
  };
  for (const Case& c : cases) {
    Entry entry;
    entry.version_made_by = c.made_by;
    entry.name = c.name;
    entry.external_attributes = c.attributes;
    EXPECT_EQ(entry.unix_mode(), c.mode) << std::hex << c.made_by << " " << c.attributes;
  }
}

TEST(ZipReaderTest, DecodesUnflaggedNamesAsCodePage437UnlessTheyAreUtf8) {
  // 0x82 is é in code page 437. On its own it is a UTF-8 continuation byte without a start, so
  // this name cannot be taken for UTF-8.
  CraftedEntry cp437 = stored_entry("caf\x82.txt", "x");
  // The same name as valid UTF-8 bytes. Decoded as code page 437 its é would turn into two other
  // characters.
  CraftedEntry utf8 = stored_entry("café.txt", "y");
  std::string archive = build_zip({cp437, utf8});
  MemorySource source(
      std::span(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
  auto reader = ZipReader::open(source);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->entries().size(), 2u);
  EXPECT_EQ(reader->entries()[0].name, "café.txt");
  EXPECT_EQ(reader->entries()[1].name, "café.txt");
}

// ---- Extraction ---------------------------------------------------------------------------------

class ExtractTest : public ZipTest {
 protected:
  // Writes the archive into the work folder and extracts it into "out". An "out" that already
  // exists is kept with its contents, which lets a test put files there beforehand. Errors from
  // opening and from extracting come back the same way.
  Result<void, ZipError> extract(const std::string& archive) {
    write_file("in.zip", archive);
    fs::create_directory("out");
    auto source = FileSource::open("in.zip");
    EXPECT_TRUE(source);
    auto reader = ZipReader::open(**source);
    if (!reader) return std::unexpected(reader.error());
    return extract_all(*reader, "out");
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself and not its target. The mask 07777 keeps the setuid, setgid
    // and sticky bits, so one that was wrongly applied would show in the comparison.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(ExtractTest, AppliesPermissionBitsMaskedAndNeverCreatesLinks) {
  CraftedEntry owner_only = stored_entry("owner.txt", "o");
  owner_only.external_attributes = 0100600u << 16;
  // Mode 04755 asks for the setuid bit; the file is expected to end up with 0755.
  CraftedEntry setuid = stored_entry("setuid.sh", "s");
  setuid.external_attributes = 0104755u << 16;
  // A DOS entry with only the read-only bit set, so its mode of 0444 is derived and not recorded.
  CraftedEntry dos_read_only = stored_entry("ro.txt", "r");
  dos_read_only.version_made_by = 0x0014;
  dos_read_only.external_attributes = 0x01;
  // The type bits 0120000 mark a symbolic link, whose target is stored as the entry's data.
  CraftedEntry link = stored_entry("link", "/etc/passwd");
  link.external_attributes = 0120777u << 16;
  // A folder without write permission that comes before a file inside it. If its recorded mode
  // were applied as it stands and at once, that file could not be created.
  CraftedEntry folder = stored_entry("locked/", "");
  folder.external_attributes = 040555u << 16;
  CraftedEntry inside = stored_entry("locked/in.txt", "i");

  // Whatever the creation mask, and whether a file was there before or not.
  const mode_t before = ::umask(022);
  // The expected modes are the same in each round. With a mask of 077 a newly created file would
  // get no group or other bits, so the extraction has to set the mode explicitly.
  for (mode_t mask : {022, 077, 0}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    fs::remove_all("out");
    fs::create_directory("out");
    // An older file with other contents and mode 0700 is in the way; both must be replaced.
    write_file("out/setuid.sh", "old");
    fs::permissions("out/setuid.sh", fs::perms::owner_all);
    ASSERT_TRUE(extract(build_zip({owner_only, setuid, dos_read_only, link, folder, inside})));
    EXPECT_EQ(mode_of("out/owner.txt"), 0600u);
    EXPECT_EQ(mode_of("out/setuid.sh"), 0755u);
    EXPECT_EQ(read_file("out/setuid.sh"), "s");
    EXPECT_EQ(mode_of("out/ro.txt"), 0444u);
    // symlink_status does not follow links, so even a link with a missing target would be found
    // here.
    EXPECT_FALSE(fs::exists(fs::symlink_status("out/link")));
    EXPECT_EQ(read_file("out/locked/in.txt"), "i");
    // The owner keeps access to the folder so that the restore can move its contents away.
    EXPECT_EQ(mode_of("out/locked"), 0755u);
    // Makes sure that the next round's remove_all can empty the folder, even when the mode check
    // above has failed.
    fs::permissions("out/locked", fs::perms::owner_all, fs::perm_options::add);
  }
  ::umask(before);
}

TEST_F(ExtractTest, RefusesNamesOutsideTheFolderBeforeWritingAnything) {
  for (std::string name : {std::string("../escape.txt"), std::string("a/../../escape.txt"),
                           std::string("/abs.txt"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    // The harmless entry comes first. That "out" is still empty afterwards shows that all names
    // are checked before the first file is written.
    auto result = extract(build_zip({stored_entry("first.txt", "1"), stored_entry(name, "x")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ZipErrorKind::InvalidArchive);
    EXPECT_EQ(result.error().message, "Invalid file path");
    // This is where "../escape.txt" would end up, next to "out" in the work folder.
    EXPECT_FALSE(fs::exists("escape.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_TRUE(fs::is_empty("out"));
  }
}

TEST_F(ExtractTest, LaterEntryOfTheSameNameWins) {
  // The folder between the two keeps the equal names from being neighbours. The order in the
  // directory decides, not which entry happens to be written last.
  ASSERT_TRUE(extract(build_zip({stored_entry("save.dat", "first"), stored_entry("x/", ""),
                                 stored_entry("save.dat", "second")})));
  EXPECT_EQ(read_file("out/save.dat"), "second");
  EXPECT_TRUE(fs::is_directory("out/x"));
}

TEST_F(ExtractTest, ReportsTheFirstFailingEntryInDirectoryOrder) {
  CraftedEntry broken_one = stored_entry("1.txt", "one");
  broken_one.crc ^= 1;
  // This entry fails in the decoder with a different message from the checksum error of the one
  // before it, so the message tells which of the two was reported.
  CraftedEntry broken_two = compressed_entry("2.txt", 8, "two");
  broken_two.data = "\xff\xff";
  auto result = extract(build_zip({stored_entry("0.txt", "zero"), broken_one, broken_two}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Invalid checksum");
}

}  // namespace
}  // namespace quillfen::zip
