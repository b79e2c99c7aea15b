// Packing that copies unchanged entries from an earlier archive: what is copied, and that every
// doubt (a record that lies, a damaged or cut source, a file changed behind an unchanged size and
// time) ends in the file being compressed, with an archive that independent readers accept.
//
// The source archives here hold their files as deflate's stored blocks, which our compressor
// never writes for compressible saves: an entry of the new archive with exactly those bytes was
// copied, one with other bytes was compressed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_check.hpp"
#include "archive/deflate_splice.hpp"
#include "archive/pack_record.hpp"
#include "archive/zip_reader.hpp"
#include "command.hpp"
#include "core/archive.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "sound_state.hpp"
#include "util/content_hash.hpp"
#include "util/file_io.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"
#include "zip_inspect.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using quillfen::testing::run_command;
using quillfen::testing::shell_quote;

// A time well in the past for every save, so that packing never waits for one to settle.
constexpr std::time_t kSaveTime = 1'600'000'000;

// The saves: a few small files and one large enough to be streamed through the writer.
const std::map<std::string, std::string>& save_files() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    for (int i = 0; i < 5; ++i) {
      std::string text;
      for (int line = 0; line < 200; ++line) {
        text += "slot " + std::to_string(i) + " line " + std::to_string(line) + " gold=1234\n";
      }
      out["saves/slot" + std::to_string(i) + ".sav"] = text;
    }
    out["saves/empty.sav"] = "";
    out["saves/sub/存档.dat"] = "unicode name, small";
    std::string world;
    while (world.size() < (20u << 20)) world += "region " + std::to_string(world.size()) + ";";
    out["saves/world.dat"] = world;
    return out;
  }();
  return files;
}

void set_time(const fs::path& path, std::time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

zip::FileOrigin origin_of_file(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<std::uint64_t>(st.st_size),
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// `contents` as deflate stored blocks, in two pieces (even for an empty file): valid deflate
// data that our compressor would not write, even for a file too small to compress.
std::string stored_deflate(const std::string& contents) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(contents.data());
  std::size_t half = contents.size() / 2;
  std::string out(zip::stored_size(half) + zip::stored_size(contents.size() - half), '\0');
  auto* at = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t first = zip::store_blocks(in, half, at, false);
  out.resize(first + zip::store_blocks(in + half, contents.size() - half, at + first, true));
  return out;
}

// The writer's pieces of a streamed file (WriterOptions' default chunk size).
constexpr std::size_t kPiece = 4u << 20;

// `contents` as the writer's pieces, each stored blocks of its own: the recorded pieces of them.
std::string stored_pieces(const std::string& contents, std::vector<zip::PackedPiece>& pieces) {
  std::string out;
  for (std::size_t at = 0; at < contents.size(); at += kPiece) {
    std::size_t length = std::min(kPiece, contents.size() - at);
    std::string piece(zip::stored_size(length), '\0');
    piece.resize(zip::store_blocks(reinterpret_cast<const std::uint8_t*>(contents.data()) + at,
                                   length, reinterpret_cast<std::uint8_t*>(piece.data()),
                                   at + length == contents.size()));
    pieces.push_back({length, piece.size(), content_hash(contents.data() + at, length),
                      content_hash(piece.data(), piece.size())});
    out += piece;
  }
  return out;
}

// The compressed bytes of each file entry of `archive`, by name.
std::map<std::string, std::string> raw_entries(const fs::path& archive) {
  std::map<std::string, std::string> out;
  auto source = zip::FileSource::open(archive);
  EXPECT_TRUE(source);
  if (!source) return out;
  auto reader = zip::ZipReader::open(**source);
  EXPECT_TRUE(reader);
  if (!reader) return out;
  std::string bytes = read_whole_file(archive).value_or("");
  for (const zip::Entry& entry : reader->entries()) {
    if (entry.is_directory()) continue;
    const auto* header = reinterpret_cast<const std::uint8_t*>(bytes.data()) + entry.header_offset;
    std::uint64_t data = entry.header_offset + zip::kLocalHeaderSize + zip::load16(header + 26) +
                         zip::load16(header + 28);
    out[entry.name] = bytes.substr(data, entry.compressed_size);
  }
  return out;
}

class PackReuseTest : public quillfen::testing::WorkDirTest {
 public:
  void SetUp() override {
    WorkDirTest::SetUp();
    fresh_saves();
  }

  // The saves as save_files() has them, no archive and no record.
  void fresh_saves() {
    for (const char* folder : {"saves", "backups", "cache"}) fs::remove_all(folder);
    for (const auto& [name, contents] : save_files()) {
      write_file(name, contents);
      set_time(name, kSaveTime);
    }
    fs::create_directories("backups");
  }

  // Writes the archive "backups/source.zip" holding `names` of the saves as stored blocks, and
  // its record (every file of the saves, as packed from the live files), edited by `edit`.
  void make_source(const std::set<std::string>& names,
                   const std::function<void(zip::PackRecord&)>& edit = nullptr) {
    std::vector<testing::CraftedEntry> crafted;
    crafted.push_back(testing::stored_entry("saves/", ""));
    for (const auto& [name, contents] : save_files()) {
      if (!names.contains(name)) continue;
      testing::CraftedEntry entry = testing::stored_entry(name, contents);
      entry.method = zip::kMethodDeflated;
      entry.data = source_data(name, contents);
      crafted.push_back(entry);
    }
    write_file(kSource, testing::build_zip(crafted));
    zip::PackRecord record = record_of_source();
    for (const auto& [name, contents] : save_files()) {
      if (names.contains(name)) continue;
      // An entry the archive does not hold, recorded where the first file entry lies.
      zip::PackedEntry missing = record.entries.front();
      missing.name = name;
      missing.content = content_hash(contents.data(), contents.size());
      missing.origin = origin_of_file(name);
      record.entries.push_back(missing);
    }
    if (edit) edit(record);
    store(record);
  }

  // The record of "backups/source.zip" as it is now.
  zip::PackRecord record_of_source() {
    zip::PackRecord record;
    record.archive = kSource;
    record.identity = identity();
    auto source = zip::FileSource::open(kSource);
    auto reader = zip::ZipReader::open(**source);
    std::map<std::string, std::string> raw = raw_entries(kSource);
    for (const zip::Entry& entry : reader->entries()) {
      if (entry.is_directory()) continue;
      const std::string& contents = save_files().at(entry.name);
      std::vector<zip::PackedPiece> pieces;
      if (entry.name == kInPieces) stored_pieces(contents, pieces);
      record.entries.push_back({entry.name, entry.method, entry.crc32, entry.compressed_size,
                                entry.uncompressed_size, entry.header_offset,
                                content_hash(contents.data(), contents.size()),
                                content_hash(raw[entry.name].data(), raw[entry.name].size()),
                                origin_of_file(entry.name), pieces});
    }
    return record;
  }

  static zip::ArchiveIdentity identity() {
    struct stat st {};
    EXPECT_EQ(::stat(kSource, &st), 0);
    return zip::identity_of(st);
  }

  static void store(const zip::PackRecord& record) {
    ASSERT_TRUE(zip::store_pack_record(fs::path(kPackRecordsFolder), kSource, record));
  }

  // Packs the saves into "backups/<name>.zip" with the source offered.
  void pack(const std::string& name) {
    auto packed = compress_to_file({{SaveUnitType::Folder, "saves"}}, "backups/" + name + ".zip",
                                   {}, Progress::none(), {fs::path(kSource)});
    ASSERT_TRUE(packed) << packed.error().display();
  }

  // The entries of `archive` whose bytes are the source's stored blocks; fails the test unless
  // the archive reads as the live saves with every independent reader.
  std::set<std::string> copied_into(const std::string& archive) {
    auto unzip = run_command("unzip -t " + shell_quote(archive));
    EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
    auto seven = run_command("7z t " + shell_quote(archive));
    EXPECT_EQ(seven.exit_code, 0) << seven.output;
    EXPECT_TRUE(testing::inspect_zip(archive)["bad_entry"].is_null());
    std::set<std::string> copied;
    std::map<std::string, std::string> raw = raw_entries(archive);
    EXPECT_EQ(raw.size(), save_files().size());
    for (const auto& [name, contents] : save_files()) {
      EXPECT_EQ(testing::entry_contents(archive, name), read_file(name)) << name;
      if (raw[name] == source_data(name, read_file(name))) copied.insert(name);
    }
    return copied;
  }

  static std::set<std::string> all_names() {
    std::set<std::string> names;
    for (const auto& [name, contents] : save_files()) names.insert(name);
    return names;
  }

  static std::set<std::string> all_but(const std::string& name) {
    std::set<std::string> names = all_names();
    names.erase(name);
    return names;
  }

  static constexpr const char* kSource = "backups/source.zip";

  // The compressed bytes the source holds for the file `name` holding `contents`.
  static std::string source_data(std::string_view name, const std::string& contents) {
    std::vector<zip::PackedPiece> pieces;
    return name == kInPieces ? stored_pieces(contents, pieces) : stored_deflate(contents);
  }
  // The large file, kept in the source as the writer's pieces.
  static constexpr std::string_view kInPieces = "saves/world.dat";
};

TEST_F(PackReuseTest, UnchangedFilesAreCopiedAndEveryDoubtIsCompressed) {
  struct Case {
    const char* what;
    // Changes the source archive (or its record, or the saves) after make_source.
    std::function<void(PackReuseTest&)> damage;
    std::set<std::string> copied;
  };
  auto flip_byte_of = [](const std::string& name) {
    return [name](PackReuseTest& test) {
      zip::PackRecord record = test.record_of_source();
      auto entry = std::ranges::find(record.entries, name, &zip::PackedEntry::name);
      std::uint64_t at =
          entry->header_offset + zip::kLocalHeaderSize + name.size() + entry->compressed_size / 2;
      std::string bytes = read_file(kSource);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
      // Damaged in place: same size and time, so the record still describes the file.
      write_file(kSource, bytes);
      set_time(kSource, kSaveTime);
      store([&] {
        zip::PackRecord kept = test.record_of_source();
        kept.entries = record.entries;
        return kept;
      }());
    };
  };
  auto cut_inside = [](const std::string& name) {
    return [name](PackReuseTest& test) {
      zip::PackRecord record = test.record_of_source();
      auto entry = std::ranges::find(record.entries, name, &zip::PackedEntry::name);
      ASSERT_EQ(
          ::truncate(kSource, static_cast<off_t>(entry->header_offset + zip::kLocalHeaderSize +
                                                 name.size() + entry->compressed_size / 2)),
          0);
      // A record that still claims the cut file: the copy itself must find it short.
      record.identity = identity();
      store(record);
    };
  };
  const std::string small = "saves/slot2.sav";
  const std::string large = "saves/world.dat";
  const Case cases[] = {
      {"nothing changed", nullptr, all_names()},
      {"record lies: content hash of other contents",
       [&](PackReuseTest&) {
         zip::PackRecord record = record_of_source();
         auto entry = std::ranges::find(record.entries, small, &zip::PackedEntry::name);
         const std::string& other = save_files().at("saves/slot3.sav");
         entry->content = content_hash(other.data(), other.size());
         store(record);
       },
       all_but(small)},
      {"flipped byte in a small entry's data", flip_byte_of(small), all_but(small)},
      {"flipped byte in a large entry's data", flip_byte_of(large), all_but(large)},
      {"source cut inside a large entry", cut_inside(large), all_but(large)},
      // The record describes the file it was made for, not this one: the record rebuilt from
      // the new file is what offers its entries.
      {"source replaced: another archive at its path",
       [](PackReuseTest&) {
         std::string bytes = read_file(kSource);
         fs::remove(kSource);
         write_file(kSource, bytes);
         set_time(kSource, kSaveTime);
         auto loaded = zip::load_pack_record(kPackRecordsFolder, kSource,
                                             OwnedFd(::open(kSource, O_RDONLY)).get());
         EXPECT_FALSE(loaded) << "a record of another file was taken for this one's";
       },
       all_names()},
      {"file changed, size and time put back",
       [&](PackReuseTest&) {
         std::string contents = read_file(small);
         contents[10] = 'X';
         write_file(small, contents);
         set_time(small, kSaveTime);
       },
       all_but(small)},
      {"large file changed, size and time put back",
       [&](PackReuseTest&) {
         std::string contents = read_file(large);
         contents[contents.size() / 2] = 'X';
         write_file(large, contents);
         set_time(large, kSaveTime);
       },
       all_but(large)},
      {"file touched: time differs", [&](PackReuseTest&) { set_time(small, kSaveTime + 1); },
       all_but(small)},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_saves();
    make_source(all_names());
    if (c.damage) c.damage(*this);
    std::string name = "new" + std::to_string(round++);
    pack(name);
    EXPECT_EQ(copied_into("backups/" + name + ".zip"), c.copied);
  }
}

TEST_F(PackReuseTest, AnEntryMissingFromTheSourceIsCompressed) {
  make_source(all_but("saves/slot4.sav"));
  pack("new");
  EXPECT_EQ(copied_into("backups/new.zip"), all_but("saves/slot4.sav"));
}

// An archive whose record is lost (a deleted cache, an archive fetched from another machine)
// serves as a source all the same: its record is rebuilt from its entries and kept. An entry
// that does not decode is left out of it, and its file is compressed.
TEST_F(PackReuseTest, ALostRecordIsRebuiltFromTheArchive) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "one entry damaged" : "a sound archive");
    fresh_saves();
    make_source(all_names());
    fs::remove_all(kPackRecordsFolder);
    const std::string broken = "saves/slot3.sav";
    if (damaged) {
      std::string bytes = read_file(kSource);
      std::size_t at = bytes.find(read_file(broken).substr(100, 40));
      ASSERT_NE(at, std::string::npos);
      bytes[at] ^= 0x20;
      write_file(kSource, bytes);
    }
    pack("new");
    EXPECT_EQ(copied_into("backups/new.zip"), damaged ? all_but(broken) : all_names());
    // Kept: the next backup finds the new archive's record in the same folder.
    auto record = zip::load_pack_record(kPackRecordsFolder, "backups/new.zip",
                                        OwnedFd(::open("backups/new.zip", O_RDONLY)).get());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entries.size(), save_files().size());
  }
}

TEST_F(PackReuseTest, ACopyStandsAloneOnceItsSourceIsDeleted) {
  make_source(all_names());
  pack("new");
  fs::remove(kSource);
  EXPECT_EQ(copied_into("backups/new.zip"), all_names());
  fs::rename("saves", "old_saves");
  auto restored = decompress_from_file({{SaveUnitType::Folder, "saves"}}, "backups/new.zip");
  ASSERT_TRUE(restored) << restored.error().display();
  for (const auto& [name, contents] : save_files()) EXPECT_EQ(read_file(name), contents) << name;
}

TEST_F(PackReuseTest, EveryArchivePackedLeavesAnOwnerOnlyRecordThatTheNextOneCopiesFrom) {
  auto first = compress_to_file({{SaveUnitType::Folder, "saves"}}, "backups/first.zip");
  ASSERT_TRUE(first) << first.error().display();
  fs::path record_file = zip::record_path(kPackRecordsFolder, "backups");
  ASSERT_TRUE(fs::exists(record_file));
  EXPECT_EQ(fs::status(record_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(kPackRecordsFolder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status("cache").permissions(), fs::perms::owner_all);
  int fd = ::open("backups/first.zip", O_RDONLY | O_CLOEXEC);
  auto record = zip::load_pack_record(kPackRecordsFolder, "backups/first.zip", fd);
  ::close(fd);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->entries.size(), save_files().size());
  for (const zip::PackedEntry& entry : record->entries) {
    std::string contents = save_files().at(entry.name);
    EXPECT_EQ(entry.content, content_hash(contents.data(), contents.size())) << entry.name;
    EXPECT_EQ(entry.origin, origin_of_file(entry.name)) << entry.name;
  }
  std::map<std::string, std::string> first_raw = raw_entries("backups/first.zip");
  for (const zip::PackedEntry& entry : record->entries) {
    const std::string& raw = first_raw[entry.name];
    EXPECT_EQ(entry.packed, content_hash(raw.data(), raw.size())) << entry.name;
  }

  // Another folder's archive (another game) has a record of its own.
  fs::create_directories("other");
  ASSERT_TRUE(compress_to_file({{SaveUnitType::File, "saves/slot1.sav"}}, "other/x.zip"));
  EXPECT_NE(zip::record_path(kPackRecordsFolder, "other"), record_file);
  ASSERT_TRUE(fs::exists(zip::record_path(kPackRecordsFolder, "other")));

  write_file("saves/slot1.sav", "changed");
  auto second = compress_to_file({{SaveUnitType::Folder, "saves"}}, "backups/second.zip", {},
                                 Progress::none(), {"backups/first.zip"});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(testing::entry_contents("backups/second.zip", "saves/slot1.sav"), "changed");
  auto check = run_command("unzip -t backups/second.zip");
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST_F(PackReuseTest, ARecordThatIsDamagedOrOfAnotherArchiveReadsAsNone) {
  make_source(all_names());
  fs::path file = zip::record_path(kPackRecordsFolder, "backups");
  std::string good = read_file(file);
  int fd = ::open(kSource, O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(zip::load_pack_record(kPackRecordsFolder, kSource, fd));
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 1;
  // Records are not flushed: a crash may leave one cut short, empty, or at its full size with
  // blocks never written (zeros).
  std::string unwritten_end =
      good.substr(0, good.size() / 2) + std::string(good.size() - good.size() / 2, '\0');
  for (const std::string& bytes :
       {good.substr(0, good.size() - 1), flipped, std::string(), unwritten_end}) {
    write_file(file, bytes);
    EXPECT_FALSE(zip::load_pack_record(kPackRecordsFolder, kSource, fd));
  }
  write_file(file, good);
  EXPECT_FALSE(zip::load_pack_record(kPackRecordsFolder, "backups/other.zip", fd));
  ::close(fd);
  auto parsed = zip::parse_pack_record(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(zip::encode_pack_record(*parsed), good);
}

TEST_F(PackReuseTest, AFileRewrittenWhileItIsHashedIsPackedAsOneWholeVersion) {
  const std::string large = "saves/world.dat";
  const std::string& old_contents = save_files().at(large);
  const std::string new_contents(old_contents.size(), 'B');
  make_source(all_names());
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, large.c_str(), IN_ACCESS), 0);
  std::thread game([&] {
    char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (::read(watch, event, sizeof event) <= 0) return;
    int fd = ::open(large.c_str(), O_WRONLY | O_CLOEXEC);
    std::size_t piece = 64u << 10;
    for (std::size_t at = 0; at < new_contents.size(); at += piece) {
      ::pwrite(fd, new_contents.data() + at, std::min(piece, new_contents.size() - at),
               static_cast<off_t>(at));
    }
    ::close(fd);
    // Size and time as recorded: only the contents tell.
    set_time(large, kSaveTime);
  });
  pack("new");
  game.join();
  ::close(watch);
  std::string packed = testing::entry_contents("backups/new.zip", large);
  EXPECT_TRUE(packed == old_contents || packed == new_contents) << "torn save";
  auto check = run_command("unzip -t backups/new.zip");
  EXPECT_EQ(check.exit_code, 0) << check.output;
  bool copied = raw_entries("backups/new.zip")[large] == source_data(large, old_contents);
  if (copied) {
    EXPECT_EQ(packed, old_contents);
  }
}

TEST_F(PackReuseTest, TwoPacksFromOneSourceAtOnceBothStandAlone) {
  make_source(all_names());
  std::vector<std::thread> packs;
  for (const char* name : {"one", "two"}) packs.emplace_back([this, name] { pack(name); });
  for (std::thread& t : packs) t.join();
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(copied_into("backups/" + std::string(name) + ".zip"), all_names());
  }
}

TEST_F(PackReuseTest, AChangedLargeFileCopiesTheSourcePiecesItStillHolds) {
  const std::string large(kInPieces);
  std::vector<zip::PackedPiece> pieces;
  const std::string stored = stored_pieces(save_files().at(large), pieces);
  ASSERT_GE(pieces.size(), 5u);
  auto all_but = [&](std::set<std::size_t> left_out) {
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!left_out.contains(i)) out.insert(i);
    }
    return out;
  };
  const std::size_t last = pieces.size() - 1;
  struct Case {
    const char* what;
    // Changes the live file or the source after make_source.
    std::function<void()> damage;
    // Pieces expected to be copied.
    std::set<std::size_t> copied;
  };
  auto flip_in_file = [&](std::size_t at) {
    return [=] {
      std::string contents = read_file(large);
      contents[at] ^= 0x11;
      write_file(large, contents);
    };
  };
  const Case cases[] = {
      {"a byte changed in the third piece", flip_in_file(2 * kPiece + 77), all_but({2})},
      {"a byte changed in the last piece", flip_in_file(last * kPiece + pieces[last].length / 2),
       all_but({last})},
      {"a byte of the source's fourth piece flipped",
       [&] {
         zip::PackRecord record = record_of_source();
         auto entry = std::ranges::find(record.entries, large, &zip::PackedEntry::name);
         std::uint64_t at = entry->header_offset + zip::kLocalHeaderSize + large.size() +
                            3 * pieces[0].compressed + 100;
         std::string bytes = read_file(kSource);
         bytes[at] ^= 0x20;
         write_file(kSource, bytes);
         zip::PackRecord kept = record_of_source();
         kept.entries = record.entries;
         store(kept);
         // The file changed too, so that the pieces are what may be copied.
         flip_in_file(0)();
       },
       all_but({0, 3})},
      {"the file grew: only pieces of the same length and place",
       [&] { write_file(large, save_files().at(large) + "more"); }, all_but({last})},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_saves();
    make_source(all_names());
    c.damage();
    std::string name = "backups/new" + std::to_string(round++) + ".zip";
    auto packed = compress_to_file({{SaveUnitType::Folder, "saves"}}, name, {}, Progress::none(),
                                   {fs::path(kSource)});
    ASSERT_TRUE(packed) << packed.error().display();
    auto check = run_command("unzip -t " + name + " && 7z t " + name);
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_TRUE(testing::inspect_zip(name)["bad_entry"].is_null());
    EXPECT_EQ(testing::entry_contents(name, large), read_file(large));
    // Where each copied piece must lie in the new entry: after the pieces before it, whose
    // compressed lengths are known only for copied ones, so look for them in order.
    std::string data = raw_entries(name)[large];
    std::set<std::size_t> found;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string piece = stored.substr(offset, pieces[i].compressed);
      offset += pieces[i].compressed;
      if (data.find(piece) != std::string::npos) found.insert(i);
    }
    EXPECT_EQ(found, c.copied);
  }
}

// ---- Restoring over equal saves -----------------------------------------------------------------

struct FileState {
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  std::string contents;
};

FileState state_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          read_whole_file(path).value_or("")};
}

TEST_F(PackReuseTest, ARestoreLeavesLiveFilesThatEqualTheArchiveUntouched) {
  const std::vector<SaveUnit> units = {{SaveUnitType::Folder, "saves"},
                                       {SaveUnitType::File, "single.sav"}};
  write_file("single.sav", "a file unit");
  set_time("single.sav", kSaveTime);
  auto packed = compress_to_file(units, "backups/b.zip");
  ASSERT_TRUE(packed) << packed.error().display();
  const std::string same_size = "saves/slot1.sav";
  const std::string grown = "saves/slot3.sav";
  const std::string removed = "saves/sub/存档.dat";
  for (bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "with the archive's record" : "without a record");
    if (!with_record) fs::remove_all("cache");
    std::string changed = read_file(same_size);
    changed[5] ^= 1;
    write_file(same_size, changed);
    set_time(same_size, kSaveTime);
    write_file(grown, read_file(grown) + "more");
    fs::remove(removed);
    std::map<std::string, FileState> before;
    for (const auto& [name, contents] : save_files()) {
      if (name != removed) before[name] = state_of(name);
    }
    before["single.sav"] = state_of("single.sav");

    auto restored = decompress_from_file(units, "backups/b.zip");
    ASSERT_TRUE(restored) << restored.error().display();
    for (const auto& [name, contents] : save_files()) {
      SCOPED_TRACE(name);
      FileState after = state_of(name);
      EXPECT_EQ(after.contents, contents);
      if (name == same_size || name == grown || name == removed) {
        if (name != removed) {
          EXPECT_NE(after.inode, before[name].inode) << "not replaced";
        }
        continue;
      }
      EXPECT_EQ(after.inode, before[name].inode) << "rewritten";
      EXPECT_EQ(after.modified_ns, before[name].modified_ns) << "rewritten";
    }
    EXPECT_EQ(state_of("single.sav").inode, before["single.sav"].inode);
    EXPECT_EQ(read_file("single.sav"), "a file unit");
    EXPECT_FALSE(fs::exists("tmp"));
    EXPECT_FALSE(fs::exists(kRestoreRecordPath));
  }
}

// Of several entries of one name (exactly, or once "." segments are resolved) only the last one
// is restored, so a live file equal to an earlier one is still rewritten, and one equal to the
// last is left alone.
TEST_F(PackReuseTest, OfSeveralEntriesOfOneNameOnlyTheLastCanBeLeftInPlace) {
  write_file("backups/dups.zip",
             testing::build_zip({testing::stored_entry("dups/", ""),
                                 testing::stored_entry("dups/a.sav", "a old"),
                                 testing::stored_entry("dups/b.sav", "b old"),
                                 testing::stored_entry("dups/a.sav", "a new"),
                                 testing::stored_entry("dups/./b.sav", "b new")}));
  const std::vector<SaveUnit> units = {{SaveUnitType::Folder, "dups"}};
  struct Case {
    const char* what;
    std::string a;
    std::string b;
  };
  for (const Case& c : std::vector<Case>{{"live files equal the earlier entries", "a old", "b old"},
                                         {"live files equal the last entries", "a new", "b new"}}) {
    SCOPED_TRACE(c.what);
    write_file("dups/a.sav", c.a);
    write_file("dups/b.sav", c.b);
    FileState a = state_of("dups/a.sav");
    FileState b = state_of("dups/b.sav");
    auto restored = decompress_from_file(units, "backups/dups.zip");
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(read_file("dups/a.sav"), "a new");
    EXPECT_EQ(read_file("dups/b.sav"), "b new");
    bool left_alone = c.a == "a new";
    EXPECT_EQ(state_of("dups/a.sav").inode == a.inode, left_alone);
    EXPECT_EQ(state_of("dups/b.sav").inode == b.inode, left_alone);
  }
}

// The check before a restore decodes only the entries the restore will write: a fault in the data
// of an entry whose live file already holds its recorded contents cannot reach the saves and does
// not stop the restore; once that file differs, the same fault refuses it.
TEST_F(PackReuseTest, TheCheckBeforeARestoreDecodesOnlyTheEntriesItWillWrite) {
  const std::vector<SaveUnit> units = {{SaveUnitType::Folder, "saves"}};
  const fs::path archive = "backups/b.zip";
  ASSERT_TRUE(compress_to_file(units, archive));
  const std::string damaged = "saves/slot2.sav";
  std::uint64_t data_offset = 0;
  {
    auto source = zip::FileSource::open(archive);
    ASSERT_TRUE(source);
    auto reader = zip::ZipReader::open(**source);
    ASSERT_TRUE(reader);
    for (const zip::Entry& entry : reader->entries()) {
      if (entry.name == damaged) {
        data_offset = entry.header_offset + zip::kLocalHeaderSize + entry.name.size();
      }
    }
  }
  ASSERT_NE(data_offset, 0u);
  // Bit rot: a byte of the entry's compressed data flipped with the archive's time kept, so
  // that its record still describes it.
  struct stat before {};
  ASSERT_EQ(::stat(archive.c_str(), &before), 0);
  std::string bytes = read_file(archive);
  bytes[data_offset + 7] ^= 0x40;
  write_file(archive, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
  ASSERT_FALSE(check_archive(archive)) << "the whole check must see the fault";

  EXPECT_TRUE(check_archive_for_restore(units, archive));
  write_file("saves/slot0.sav", "another file changed: its entry is decoded and sound");
  EXPECT_TRUE(check_archive_for_restore(units, archive));
  write_file(damaged, "changed: the damaged entry must be written now");
  auto refused = check_archive_for_restore(units, archive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(check_problem(refused.error()).rfind("entry \"saves/slot2.sav\": ", 0), 0u)
      << check_problem(refused.error());
}

// ---- Telling that nothing changed --------------------------------------------------------------

class SavesUnchangedTest : public quillfen::testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_TRUE(set_config(default_config()));
    write_file("live/slot1.sav", "first state");
    write_file("live/profile/a.dat", std::string(100000, 'a'));
    write_file("live/profile/sub/b.dat", "profile b");
    for (const char* file : {"live/slot1.sav", "live/profile/a.dat", "live/profile/sub/b.dat"}) {
      set_time(file, kSaveTime);
    }
    game_ = {"Demo",
             {{SaveUnitType::File, (dir_ / "live/slot1.sav").string()},
              {SaveUnitType::Folder, (dir_ / "live/profile").string()}},
             std::nullopt};
    ASSERT_TRUE(create_game_backup(game_));
  }

  std::string catalogue_date() {
    auto info = get_backup_list_info(game_);
    EXPECT_TRUE(info);
    return info && !info->backups.empty() ? info->backups.back().date : "";
  }

  bool unchanged() {
    auto answer = saves_unchanged(game_);
    EXPECT_TRUE(answer) << answer.error().display();
    return answer && *answer;
  }

  // Every path below the working directory with its size and modification time.
  static std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> tree() {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    for (const auto& item : fs::recursive_directory_iterator(".")) {
      out[item.path().string()] = {item.is_regular_file() ? item.file_size() : 0,
                                   item.last_write_time()};
    }
    return out;
  }

  Game game_;
};

TEST_F(SavesUnchangedTest, TrueOnlyWhenTheSavesEqualTheLatestBackupByContent) {
  EXPECT_FALSE(unchanged()) << "no backup yet";
  ASSERT_TRUE(backup_save(game_, ""));
  struct Case {
    const char* what;
    std::function<void()> change;
    bool unchanged;
  };
  auto same_size_and_time = [](const char* file) {
    return [file] {
      std::string contents = read_file(file);
      contents[contents.size() / 2] ^= 1;
      write_file(file, contents);
      set_time(file, kSaveTime);
    };
  };
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"only touched", [] { set_time("live/slot1.sav", kSaveTime + 60); }, true},
      {"a byte changed, size and time put back", same_size_and_time("live/profile/a.dat"), false},
      {"a file unit changed, size and time put back", same_size_and_time("live/slot1.sav"), false},
      {"a file added", [] { write_file("live/profile/new.dat", ""); }, false},
      {"a file removed", [] { fs::remove("live/profile/sub/b.dat"); }, false},
      {"an empty folder added", [] { fs::create_directories("live/profile/empty"); }, false},
      {"a file unit removed", [] { fs::remove("live/slot1.sav"); }, false},
      {"a file grown", [] { write_file("live/profile/sub/b.dat", "profile b and more"); }, false},
  };
  for (bool with_record : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_record ? "" : ", without a record"));
      // The latest backup is the first one again: a backup of the original saves.
      fs::remove_all("live");
      ASSERT_TRUE(
          decompress_from_file(game_.save_paths, "save_data/Demo/" + catalogue_date() + ".zip"));
      for (const char* file : {"live/slot1.sav", "live/profile/a.dat", "live/profile/sub/b.dat"}) {
        set_time(file, kSaveTime);
      }
      if (!with_record) fs::remove_all("cache");
      c.change();
      auto before = tree();
      EXPECT_EQ(unchanged(), c.unchanged);
      EXPECT_EQ(tree(), before) << "it wrote something";
    }
  }
}

TEST_F(SavesUnchangedTest, ADamagedLatestBackupIsAnErrorWithoutItsRecord) {
  ASSERT_TRUE(backup_save(game_, ""));
  fs::remove_all("cache");
  fs::path archive = "save_data/Demo/" + catalogue_date() + ".zip";
  std::string bytes = read_file(archive);
  auto source = zip::FileSource::open(archive);
  auto reader = zip::ZipReader::open(**source);
  auto entry = std::ranges::find(reader->entries(), "profile/a.dat", &zip::Entry::name);
  ASSERT_NE(entry, reader->entries().end());
  bytes[entry->header_offset + zip::kLocalHeaderSize + entry->name.size() +
        entry->compressed_size / 2] ^= 0x55;
  write_file(archive, bytes);
  EXPECT_FALSE(saves_unchanged(game_).has_value());
}

}  // namespace
}  // namespace quillfen
