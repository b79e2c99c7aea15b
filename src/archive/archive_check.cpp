#include "archive/archive_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "archive/zip_extract.hpp"

namespace quillfen {

namespace {

// Bytes of compressed and decompressed data the check holds at once, as an extraction does.
constexpr std::size_t kCheckBudget = 32u << 20;

ZipError entry_fault(const zip::Entry& entry, const ZipError& fault) {
  return ZipError(fault.kind, "entry " + quoted_form(entry.name) + ": " + fault.message);
}

ZipError disagreement(const std::string& field) {
  return ZipError(ZipErrorKind::InvalidArchive,
                  "Local file header does not match the central directory (" + field + ")");
}

// A local size agrees when it is the directory's, saturated (the ZIP64 field holds it), or
// left zero by a writer that put it after the data.
bool size_agrees(std::uint32_t local, std::uint64_t central, bool deferred) {
  return local == central || local == 0xFFFFFFFF || (deferred && local == 0);
}

// Whether the local header of `entry` says what the directory says of it, as far as a restore
// depends on it: the name, the method, encryption, and the CRC-32 and sizes unless deferred.
Result<void, ZipError> check_local_header(const zip::ZipReader& reader, const zip::Entry& entry) {
  auto local = reader.local_record(entry);
  if (!local) return std::unexpected(local.error());
  const zip::LocalHeader& header = local->header;
  const bool deferred = (header.flags & zip::kFlagDataDescriptor) != 0;
  if (local->name != entry.name) return std::unexpected(disagreement("name"));
  if (header.method != entry.method) return std::unexpected(disagreement("method"));
  if ((header.flags & zip::kFlagEncrypted) != (entry.flags & zip::kFlagEncrypted)) {
    return std::unexpected(disagreement("encryption"));
  }
  if (header.crc32 != entry.crc32 && !(deferred && header.crc32 == 0)) {
    return std::unexpected(disagreement("CRC-32"));
  }
  if (!size_agrees(header.compressed_size, entry.compressed_size, deferred) ||
      !size_agrees(header.uncompressed_size, entry.uncompressed_size, deferred)) {
    return std::unexpected(disagreement("size"));
  }
  return {};
}

// Everything a restore needs of one entry, cheapest first; its bytes are decompressed and
// dropped, the reader checking their size and CRC-32 at the end, unless `known` says they need
// not be.
Result<void, ZipError> check_entry(const zip::ZipReader& reader, const zip::Entry& entry,
                                   zip::DecodeScratch& scratch, const KnownEntry& known) {
  if (!zip::enclosed_name(entry.name)) {
    return std::unexpected(ZipError(ZipErrorKind::InvalidArchive, "Invalid file path"));
  }
  if (auto readable = zip::ZipReader::check_readable(entry); !readable) return readable;
  if (auto agrees = check_local_header(reader, entry); !agrees) return agrees;
  if (known && known(entry)) return {};
  return reader.read(entry, scratch,
                     [](std::span<const std::uint8_t>) -> Result<void, ZipError> { return {}; });
}

// Neighbouring small entries checked as one item, their bytes read with one read: an archive of
// many small saves would otherwise cost several reads and a hand-over between threads for every
// entry.
constexpr std::uint64_t kWindowBytes = 1u << 20;
constexpr std::size_t kBatchEntries = 256;

// A run of entries in directory order, and the part of the archive that holds them (empty when
// they are not worth reading ahead: a large entry, or entries out of order).
struct Batch {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t window_start = 0;
  std::uint64_t window_size = 0;
  std::uint64_t cost = 0;
};

// Where the entry at `i` most likely ends: at the next entry's local header when that follows it,
// else after its header, name, an extra field as long as the directory's and its data. A wrong
// guess only costs a read outside the window.
std::uint64_t likely_end(const std::vector<zip::Entry>& entries, std::size_t i,
                         std::uint64_t source_size) {
  const zip::Entry& entry = entries[i];
  if (i + 1 < entries.size() && entries[i + 1].header_offset > entry.header_offset) {
    return std::min(entries[i + 1].header_offset, source_size);
  }
  std::uint64_t end = entry.header_offset + zip::kLocalHeaderSize + entry.name.size() + 64 +
                      std::min(entry.compressed_size, source_size);
  return std::min(end, source_size);
}

std::vector<Batch> batches_of(const std::vector<zip::Entry>& entries, std::uint64_t source_size) {
  std::vector<Batch> batches;
  std::size_t i = 0;
  while (i < entries.size()) {
    Batch batch{i, i + 1, 0, 0, zip::ZipReader::memory_cost(entries[i])};
    std::uint64_t start = std::min(entries[i].header_offset, source_size);
    std::uint64_t end = std::max(start, likely_end(entries, i, source_size));
    while (batch.end < entries.size() && batch.end - batch.first < kBatchEntries &&
           entries[batch.end].header_offset == end) {
      std::uint64_t next_end = likely_end(entries, batch.end, source_size);
      if (next_end < end || next_end - start > kWindowBytes) break;
      end = next_end;
      batch.cost = std::max(batch.cost, zip::ZipReader::memory_cost(entries[batch.end]));
      ++batch.end;
    }
    if (end - start <= kWindowBytes) {
      batch.window_start = start;
      batch.window_size = end - start;
      batch.cost += batch.window_size;
    }
    batches.push_back(batch);
    i = batch.end;
  }
  return batches;
}

// A source that serves reads from a window of itself read ahead by the calling thread, and
// every other read from the source it wraps.
class WindowedSource final : public zip::Source {
 public:
  explicit WindowedSource(const zip::Source& inner) : inner_(inner) {}
  std::uint64_t size() const override { return inner_.size(); }

  Result<void, ZipError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    const Window& window = window_of_thread();
    if (window.owner == this && offset >= window.start && out.size() <= window.bytes.size() &&
        offset - window.start <= window.bytes.size() - out.size()) {
      std::copy_n(window.bytes.data() + (offset - window.start), out.size(), out.data());
      return {};
    }
    auto read = inner_.read_at(offset, out);
    if (!read) note_failure(offset, out.size());
    return read;
  }

  // Whether a read of bytes the source has failed: the archive could not be read, which tells
  // nothing of its soundness (a read past its end is what a cut archive gives).
  bool unreadable() const { return unreadable_.load(); }

  // Reads `size` bytes from `start` ahead for the calling thread, until release(). A window that
  // cannot be read is simply not kept: the reads then go to the source and meet its error.
  void read_ahead(std::uint64_t start, std::uint64_t size) const {
    Window& window = window_of_thread();
    window.owner = nullptr;
    try {
      window.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return;
    }
    if (!inner_.read_at(start, window.bytes)) {
      note_failure(start, window.bytes.size());
      return;
    }
    window.start = start;
    window.owner = this;
  }

  void release() const {
    Window& window = window_of_thread();
    window.owner = nullptr;
    if (window.bytes.capacity() > kWindowBytes) window.bytes = {};
  }

 private:
  struct Window {
    const WindowedSource* owner = nullptr;
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
  };
  static Window& window_of_thread() {
    thread_local Window window;
    return window;
  }

  void note_failure(std::uint64_t offset, std::size_t size) const {
    if (offset <= inner_.size() && size <= inner_.size() - offset) unreadable_.store(true);
  }

  const zip::Source& inner_;
  mutable std::atomic<bool> unreadable_{false};
};

// Checks the entries of `batch` in order, the first fault naming its entry.
Result<void, ZipError> check_batch(const zip::ZipReader& reader, const WindowedSource& source,
                                   const Batch& batch, zip::DecodeScratch& scratch,
                                   const KnownEntry& known) {
  if (batch.window_size != 0) source.read_ahead(batch.window_start, batch.window_size);
  struct Release {
    const WindowedSource& source;
    ~Release() { source.release(); }
  } release{source};
  const std::vector<zip::Entry>& entries = reader.entries();
  for (std::size_t i = batch.first; i < batch.end; ++i) {
    if (auto checked = check_entry(reader, entries[i], scratch, known); !checked) {
      return std::unexpected(entry_fault(entries[i], checked.error()));
    }
  }
  return {};
}

}  // namespace

Result<void, ZipError> check_archive(const zip::Source& source, bool& unreadable,
                                     const KnownEntry& known) {
  WindowedSource windowed(source);
  auto checked = [&]() -> Result<void, ZipError> {
    auto reader = zip::ZipReader::open(windowed);
    if (!reader) return std::unexpected(reader.error());
    const std::vector<Batch> batches = batches_of(reader->entries(), source.size());
    zip::ItemCost cost = [&batches](std::size_t i) { return batches[i].cost; };
    zip::ItemWork work = [&](std::size_t i, zip::DecodeScratch& scratch) {
      return check_batch(*reader, windowed, batches[i], scratch, known);
    };
    return zip::run_in_parallel(batches.size(), cost, work, 0, kCheckBudget);
  }();
  unreadable = !checked && windowed.unreadable();
  return checked;
}

Result<void, ZipError> check_archive(const zip::Source& source) {
  bool unreadable = false;
  return check_archive(source, unreadable);
}

Result<void, BackupFileError> check_archive(const std::filesystem::path& path,
                                            const KnownEntry& known) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(BackupFileError::CreateFileFailed{IoError::last(path.string())});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        BackupFileError::ZipError{ZipError(ZipErrorKind::InvalidArchive, "Not a regular file")});
  }
  auto source = zip::FileSource::open(path);
  if (!source) return std::unexpected(BackupFileError::CreateFileFailed{source.error()});
  bool unreadable = false;
  auto checked = check_archive(**source, unreadable, known);
  if (checked) return {};
  if (unreadable) {
    return std::unexpected(BackupFileError::CreateFileFailed{
        IoError(std::make_error_code(std::errc::io_error), path.string())});
  }
  return std::unexpected(BackupFileError::ZipError{checked.error()});
}

std::string check_problem(const BackupFileError& error) {
  if (const auto* zip = std::get_if<BackupFileError::ZipError>(&error.value)) {
    return zip->error.message;
  }
  if (const auto* io = std::get_if<BackupFileError::CreateFileFailed>(&error.value)) {
    return io->error.display();
  }
  return error.display();
}

}  // namespace quillfen
