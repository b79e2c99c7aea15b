// The start mode and the application's fixed identity.
#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/config.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

using StartTest = testing::WorkDirTest;

Config with_exit_to_tray(bool on) {
  Config config = default_config();
  config.settings.exit_to_tray = on;
  return config;
}

TEST(ChooseStartMode, TrayOnlyForALoadedConfigurationThatAsksForIt) {
  EXPECT_EQ(choose_start_mode(with_exit_to_tray(true)), StartMode::Tray);
  EXPECT_EQ(choose_start_mode(with_exit_to_tray(false)), StartMode::WindowOnly);
}

// The fixture's directory starts empty, so get_config finds no file here.
TEST_F(StartTest, FirstStartWithoutConfigurationIsWindowOnly) {
  EXPECT_EQ(choose_start_mode(get_config()), StartMode::WindowOnly);
}

TEST_F(StartTest, ModeFollowsTheFile) {
  // This call has to come first: it leaves a configuration file behind, without which the mode
  // would be WindowOnly as in the test above.
  ASSERT_TRUE(local_config_check());  // the defaults ask for the tray
  EXPECT_EQ(choose_start_mode(get_config()), StartMode::Tray);
  ASSERT_TRUE(set_config(with_exit_to_tray(false)));
  EXPECT_EQ(choose_start_mode(get_config()), StartMode::WindowOnly);
}

TEST_F(StartTest, UnparsableFileAskingForTheTrayIsWindowOnly) {
  auto text = write_config(with_exit_to_tray(true));
  ASSERT_TRUE(text);
  // Makes sure the text really asks for the tray, so that WindowOnly below can only come from the
  // failed parse.
  ASSERT_NE(text->find("\"exit_to_tray\": true"), std::string::npos);
  // One comma after the closing brace makes the JSON invalid while the setting itself stays in the
  // text.
  write_file(std::string(kConfigPath), *text + ",");
  EXPECT_EQ(choose_start_mode(get_config()), StartMode::WindowOnly);
}

TEST(FatalBuildMessage, SaysWhichStepFailed) {
  EXPECT_NE(fatal_build_message(StartMode::Tray).find("building"), std::string_view::npos);
  EXPECT_NE(fatal_build_message(StartMode::WindowOnly).find("running"), std::string_view::npos);
}

}  // namespace
}  // namespace quillfen
