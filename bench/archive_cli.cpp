// A small command-line front end to the archiver, for the benchmark and for trying archives by
// hand:
//   quillfen-archive pack ARCHIVE FOLDER...           packs each FOLDER as a folder unit
//   quillfen-archive repack ARCHIVE SOURCE FOLDER...  the same, copying the entries of the
//                                                     archive SOURCE that the files still equal
//   quillfen-archive unpack ARCHIVE FOLDER...         restores each FOLDER (a folder unit) from
//                                                     ARCHIVE
//   quillfen-archive verify ARCHIVE...                checks each ARCHIVE as a restore would need
//                                                     it, printing the first fault of a damaged one
// Unpacking uses the scratch folder "./tmp" of the working directory, like the application, and
// the records of packed archives are kept in "./cache/archives" there.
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
  bool pack = argc >= 4 && std::strcmp(argv[1], "pack") == 0;
  bool repack = argc >= 5 && std::strcmp(argv[1], "repack") == 0;
  bool unpack = argc >= 4 && std::strcmp(argv[1], "unpack") == 0;
  if (!pack && !repack && !unpack) {
    std::fprintf(stderr,
                 "usage: %s pack|unpack ARCHIVE FOLDER...\n"
                 "       %s repack ARCHIVE SOURCE FOLDER...\n"
                 "       %s verify ARCHIVE...\n",
                 argv[0], argv[0], argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> sources;
  if (repack) sources.push_back(std::filesystem::absolute(argv[3]));
  std::vector<quillfen::SaveUnit> units;
  for (int i = repack ? 4 : 3; i < argc; ++i) {
    units.push_back({quillfen::SaveUnitType::Folder, argv[i]});
  }
  std::filesystem::path archive = std::filesystem::absolute(argv[2]);
  quillfen::Result<void, quillfen::BackupFileError> result;
  if (unpack) {
    result = quillfen::decompress_from_file(units, archive);
  } else {
    result = quillfen::compress_to_file(units, archive, {}, quillfen::Progress::none(), sources);
  }
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  return 0;
}
