// Each test runs in a fresh temporary working directory, because the program resolves every
// file it uses against the working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillfen::testing {

class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reads a whole file as bytes.
  static std::string read_file(const std::filesystem::path& path);
  // Writes `content` to `path`, creating parent folders.
  static void write_file(const std::filesystem::path& path, const std::string& content);
  // The names in `folder`, in the order the folder lists them.
  static std::vector<std::string> listing(const std::filesystem::path& folder);

  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

}  // namespace quillfen::testing
