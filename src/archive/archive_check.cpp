#include "archive/archive_check.hpp"

namespace quillfen {

namespace {

ZipError entry_fault(const zip::Entry& entry, const ZipError& fault) {
  return ZipError(fault.kind, "entry " + quoted_form(entry.name) + ": " + fault.message);
}

// Decompresses `entry` and drops its bytes; the reader checks its size and CRC-32 at the end.
Result<void, ZipError> check_entry(const zip::ZipReader& reader, const zip::Entry& entry,
                                   zip::DecodeScratch& scratch) {
  if (auto readable = zip::ZipReader::check_readable(entry); !readable) return readable;
  return reader.read(entry, scratch,
                     [](std::span<const std::uint8_t>) -> Result<void, ZipError> { return {}; });
}

}  // namespace

Result<void, ZipError> check_archive(const zip::Source& source) {
  auto reader = zip::ZipReader::open(source);
  if (!reader) return std::unexpected(reader.error());
  zip::DecodeScratch scratch;
  for (const zip::Entry& entry : reader->entries()) {
    if (auto checked = check_entry(*reader, entry, scratch); !checked) {
      return std::unexpected(entry_fault(entry, checked.error()));
    }
    // One large stored or streamed entry must not keep its buffers for all the rest.
    scratch.trim(2 * zip::kWholeInflateLimit);
  }
  return {};
}

Result<void, BackupFileError> check_archive(const std::filesystem::path& path) {
  auto source = zip::FileSource::open(path);
  if (!source) return std::unexpected(BackupFileError::CreateFileFailed{source.error()});
  auto checked = check_archive(**source);
  if (!checked) return std::unexpected(BackupFileError::ZipError{checked.error()});
  return {};
}

}  // namespace quillfen
