/*
 * Moves each test into a private temporary directory and offers small file helpers. SetUp
 * remembers the current directory before it enters the new one, and TearDown returns there before
 * deleting it. The working directory belongs to the whole process, so two such tests cannot run on
 * threads of one process.
 */
#include "work_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillfen::testing {

void WorkDirTest::SetUp() {
  previous_ = std::filesystem::current_path();
  // mkdtemp overwrites the six X characters in place, so the path has to be a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::filesystem::current_path(dir_);
}

void WorkDirTest::TearDown() {
  std::filesystem::current_path(previous_);
  std::error_code ignored;
  // Gives the owner back access a test may have removed from the folder, which remove_all needs to
  // empty it.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> WorkDirTest::listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  return names;
}

std::string WorkDirTest::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WorkDirTest::write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace quillfen::testing
