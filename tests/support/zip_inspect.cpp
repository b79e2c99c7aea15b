/*
 * Runs a Python script over an archive and parses the JSON it prints. inspect_zip keeps the script
 * in the temporary folder under a name made from the hash of its text, so a changed script gets a
 * new file. A non-zero exit code fails the test and gives null.
 */
#include "zip_inspect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "command.hpp"

namespace quillfen::testing {

namespace {

// An end record without a comment takes 22 bytes. A ZIP64 end record (56 bytes) and its locator
// (20) would stand right before it, hence the look 76 bytes back.
constexpr const char* kScript = R"PY(
import json, struct, sys, zipfile
path = sys.argv[1]
data = open(path, 'rb').read()
archive = zipfile.ZipFile(path)
entries = []
for info in archive.infolist():
    fields = struct.unpack_from('<IHHHHHIIIHH', data, info.header_offset)
    entries.append({
        'name': info.filename, 'flags': info.flag_bits, 'create_version': info.create_version,
        'create_system': info.create_system, 'extract_version': info.extract_version,
        'external_attr': info.external_attr, 'internal_attr': info.internal_attr,
        'method': info.compress_type, 'date_time': list(info.date_time), 'crc': info.CRC,
        'compress_size': info.compress_size, 'file_size': info.file_size,
        'extra': info.extra.hex(), 'comment': info.comment.hex(),
        'data': archive.read(info).hex() if info.file_size < 65536 else None,
        'local': dict(zip(['signature', 'version', 'flags', 'method', 'time', 'date', 'crc',
                           'csize', 'usize', 'name_len', 'extra_len'], fields)),
    })
end = len(data) - 22
print(json.dumps({
    'entries': entries, 'comment': archive.comment.hex(), 'bad_entry': archive.testzip(),
    'zip64_end': end >= 76 and data[end - 76:end - 72] == b'PK\x06\x06',
}))
)PY";

}  // namespace

nlohmann::json inspect_zip(const std::string& path) {
  std::filesystem::path script =
      std::filesystem::temp_directory_path() /
      ("quillfen_inspect_zip_" + std::to_string(std::hash<std::string_view>{}(kScript)) + ".py");
  if (!std::filesystem::exists(script)) {
    std::filesystem::path partial = script;
    partial += "." + std::to_string(::getpid());
    // Written under a name with the process id and then renamed, so a test process running at the
    // same time finds the script whole or not at all.
    std::ofstream(partial) << kScript;
    std::filesystem::rename(partial, script);
  }
  CommandResult result =
      run_command("python3 " + shell_quote(script.string()) + " " + shell_quote(path));
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  if (result.exit_code != 0) return nullptr;
  return nlohmann::json::parse(result.output);
}

}  // namespace quillfen::testing
