// Reads an archive with Python's zipfile module, an independent reader, and reports every header
// field we care about, including the raw local headers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quillfen::testing {

// {"entries": [{name, flags, create_version, create_system, extract_version, external_attr,
// internal_attr, method, date_time, crc, compress_size, file_size, extra, comment, data (hex, for
// entries under 64 KiB), local: {signature, version, flags, method, time, date, crc, csize, usize,
// extra_len}}], "comment", "bad_entry" (first entry failing its CRC, or null), "zip64_end"}.
// Fails the calling test (and returns null) when Python cannot read the archive.
nlohmann::json inspect_zip(const std::string& path);

}  // namespace quillfen::testing
