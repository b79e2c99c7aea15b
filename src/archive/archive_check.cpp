#include "archive/archive_check.hpp"

#include <sys/stat.h>

#include <vector>

#include "archive/entry_runs.hpp"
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

// Checks the entries of `run` in order, the first fault naming its entry.
Result<void, ZipError> check_run(const zip::ZipReader& reader, const zip::WindowedSource& source,
                                 const zip::EntryRun& run, zip::DecodeScratch& scratch,
                                 const KnownEntry& known) {
  zip::ReadAhead ahead(&source, run);
  const std::vector<zip::Entry>& entries = reader.entries();
  for (std::size_t i = run.first; i < run.end; ++i) {
    if (auto checked = check_entry(reader, entries[i], scratch, known); !checked) {
      return std::unexpected(entry_fault(entries[i], checked.error()));
    }
  }
  return {};
}

}  // namespace

Result<void, ZipError> check_archive(const zip::Source& source, bool& unreadable,
                                     const KnownEntry& known) {
  zip::WindowedSource windowed(source);
  auto checked = [&]() -> Result<void, ZipError> {
    auto reader = zip::ZipReader::open(windowed);
    if (!reader) return std::unexpected(reader.error());
    const std::vector<zip::Entry>& entries = reader->entries();
    const std::vector<zip::EntryRun> runs = zip::runs_of(
        entries.size(), [&entries](std::size_t i) -> const zip::Entry& { return entries[i]; },
        source.size());
    zip::ItemCost cost = [&runs](std::size_t i) { return runs[i].cost; };
    zip::ItemWork work = [&](std::size_t i, zip::DecodeScratch& scratch) {
      return check_run(*reader, windowed, runs[i], scratch, known);
    };
    return zip::run_in_parallel(runs.size(), cost, work, 0, kCheckBudget);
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
