// A small command-line front end to the archiver, for the benchmark and for trying archives by
// hand:
//   quillfen-archive pack ARCHIVE FOLDER...   packs each FOLDER as a folder unit
//   quillfen-archive unpack ARCHIVE FOLDER... restores each FOLDER (a folder unit) from ARCHIVE
// Unpacking uses the scratch folder "./tmp" of the working directory, like the application.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/archive.hpp"

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "pack") != 0 && std::strcmp(argv[1], "unpack") != 0)) {
    std::fprintf(stderr, "usage: %s pack|unpack ARCHIVE FOLDER...\n", argv[0]);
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
