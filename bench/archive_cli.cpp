// A small command-line front end to the archiver, for the benchmark and for trying archives by
// hand:
//   quillfen-archive pack ARCHIVE FOLDER...   packs each FOLDER as a folder unit
//   quillfen-archive unpack ARCHIVE FOLDER... restores each FOLDER (a folder unit) from ARCHIVE
//   quillfen-archive verify ARCHIVE...        checks each ARCHIVE as a restore would need it,
//                                             printing the first fault of a damaged one
// Unpacking uses the scratch folder "./tmp" of the working directory, like the application.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_check.hpp"
#include "core/archive.hpp"

namespace {

// Checks every archive named; fails when one of them is damaged.
int verify(int count, char** archives) {
  int status = 0;
  for (int i = 0; i < count; ++i) {
    auto checked = quillfen::check_archive(std::filesystem::path(archives[i]));
    if (checked) continue;
    std::fprintf(stderr, "%s: %s\n", archives[i], quillfen::check_problem(checked.error()).c_str());
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "verify") == 0) return verify(argc - 2, argv + 2);
  if (argc < 4 || (std::strcmp(argv[1], "pack") != 0 && std::strcmp(argv[1], "unpack") != 0)) {
    std::fprintf(stderr, "usage: %s pack|unpack ARCHIVE FOLDER... | verify ARCHIVE...\n", argv[0]);
    return 2;
  }
  std::vector<quillfen::SaveUnit> units;
  for (int i = 3; i < argc; ++i) units.push_back({quillfen::SaveUnitType::Folder, argv[i]});
  std::filesystem::path archive = std::filesystem::absolute(argv[2]);
  quillfen::Result<void, quillfen::BackupFileError> result;
  if (std::strcmp(argv[1], "pack") == 0) {
    result = quillfen::compress_to_file(units, archive);
  } else {
    result = quillfen::decompress_from_file(units, archive);
  }
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}
