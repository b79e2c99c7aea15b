// The WebDAV password in a real Secret Service: GNOME Keyring on a session bus of the test's
// own, with a keyring in a temporary home, read back with libsecret's own tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "command.hpp"
#include "core/config.hpp"
#include "core/secret_store.hpp"
#include "dav_servers.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;

// A session bus with GNOME Keyring's Secret Service on it, its login keyring unlocked, for the
// whole test program; this process talks to it.
class KeyringSession : public ::testing::Environment {
 public:
  void SetUp() override {
    if (run_command("command -v gnome-keyring-daemon && command -v secret-tool").exit_code != 0) {
      return;
    }
    char folder[] = "/tmp/quillfen-keyring-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    home_ = folder;
    // No display: an unlock prompt fails at once instead of opening a window.
    auto bus = run_command(
        "env -u DISPLAY -u WAYLAND_DISPLAY dbus-daemon --session --fork --print-address=1 "
        "--print-pid=1 2>/dev/null");
    ASSERT_EQ(bus.exit_code, 0) << bus.output;
    std::istringstream lines(bus.output);
    std::getline(lines, address_);
    lines >> bus_pid_;
    ASSERT_FALSE(address_.empty());
    auto keyring = run_command(environment() +
                               " sh -c 'printf unlock | gnome-keyring-daemon --unlock "
                               "--components=secrets' >/dev/null 2>&1");
    ASSERT_EQ(keyring.exit_code, 0) << keyring.output;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    running_ = true;
  }

  void TearDown() override {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  // The variables that put a command on the test's bus and keyring.
  std::string environment() const {
    return "env DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) +
           " HOME=" + shell_quote(home_.string()) +
           " XDG_DATA_HOME=" + shell_quote((home_ / "data").string()) +
           " XDG_RUNTIME_DIR=" + shell_quote(home_.string());
  }

  bool running() const { return running_; }

 private:
  fs::path home_;
  std::string address_;
  pid_t bus_pid_ = 0;
  bool running_ = false;
};

KeyringSession* session = nullptr;
const auto* registered = ::testing::AddGlobalTestEnvironment(session = new KeyringSession);

class SecretStoreTest : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    if (!session->running()) GTEST_SKIP() << "gnome-keyring or secret-tool is not installed";
  }

  // What libsecret's own tool finds for `username` at `endpoint`.
  static testing::CommandResult looked_up(const std::string& endpoint,
                                          const std::string& username) {
    return run_command(session->environment() + " timeout 10 secret-tool lookup endpoint " +
                       shell_quote(endpoint) + " username " + shell_quote(username) +
                       " 2>/dev/null");
  }

  static std::string password_in_file() {
    auto config = nlohmann::json::parse(read_file("Quillfen.config.json"));
    return config["settings"]["cloud_settings"]["backend"]["password"].get<std::string>();
  }

  static Config with_webdav(const std::string& endpoint, const std::string& username,
                            const std::string& password) {
    Config config = default_config();
    config.settings.cloud_settings.backend = Backend{Backend::WebDAV{endpoint, username, password}};
    return config;
  }
};

TEST_F(SecretStoreTest, ThePasswordLivesInTheKeyringAndTheFileHoldsNone) {
  EXPECT_TRUE(secret_service_usable());
  const std::string endpoint = "https://dav.example/remote.php/dav";
  ASSERT_TRUE(set_config(with_webdav(endpoint, "me", "first secret")));
  EXPECT_EQ(password_in_file(), "");
  EXPECT_EQ(looked_up(endpoint, "me").output, "first secret");
  auto loaded = get_config();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(std::get<Backend::WebDAV>(loaded->settings.cloud_settings.backend.value).password,
            "first secret");
  EXPECT_THAT(read_file("Quillfen.config.json"), Not(::testing::HasSubstr("first secret")));

  // A changed password replaces the kept one; another user's is kept beside it.
  ASSERT_TRUE(set_config(with_webdav(endpoint, "me", "second secret")));
  ASSERT_TRUE(set_config(with_webdav(endpoint, "you", "yours")));
  EXPECT_EQ(looked_up(endpoint, "me").output, "second secret");
  EXPECT_EQ(looked_up(endpoint, "you").output, "yours");

  // An emptied password is forgotten, not read back from the keyring.
  ASSERT_TRUE(set_config(with_webdav(endpoint, "me", "")));
  EXPECT_NE(looked_up(endpoint, "me").exit_code, 0);
  ASSERT_TRUE(set_config(with_webdav(endpoint, "me", "")));
  loaded = get_config();
  EXPECT_EQ(std::get<Backend::WebDAV>(loaded->settings.cloud_settings.backend.value).password, "");
}

// Another process of the same session logs in with the kept password; one outside the session
// has only the file, which holds none.
TEST_F(SecretStoreTest, AProcessOfTheSessionLogsInWithTheKeptPassword) {
  std::string why;
  auto server = testing::DavServer::start(testing::DavKind::Apache, &why);
  if (!server && why.ends_with("is not installed")) GTEST_SKIP() << why;
  ASSERT_TRUE(server) << why;
  ASSERT_TRUE(set_config(with_webdav(server->private_endpoint(), testing::DavServer::kUser,
                                     testing::DavServer::kPassword)));
  EXPECT_EQ(password_in_file(), "");
  const std::string program = shell_quote(QUILLFEN_PROGRAM);
  auto inside = run_command(session->environment() + " " + program + " sync");
  EXPECT_EQ(inside.exit_code, 0) << inside.output;
  auto outside = run_command("env -u DBUS_SESSION_BUS_ADDRESS " + program + " sync");
  EXPECT_NE(outside.exit_code, 0) << outside.output;
  EXPECT_THAT(outside.output, ::testing::HasSubstr("401"));
}

// Nothing waits on an unlock prompt: a keyring locked meanwhile leaves the password in the file.
TEST_F(SecretStoreTest, ALockedKeyringLeavesThePasswordInTheFile) {
  const std::string endpoint = "https://dav.example/locked";
  ASSERT_TRUE(set_config(with_webdav(endpoint, "me", "kept first")));
  ASSERT_EQ(password_in_file(), "");
  auto locked = run_command(session->environment() +
                            " timeout 10 gdbus call --session --dest org.freedesktop.secrets "
                            "--object-path /org/freedesktop/secrets --method "
                            "org.freedesktop.Secret.Service.Lock "
                            "\"[objectpath '/org/freedesktop/secrets/collection/login']\"");
  ASSERT_EQ(locked.exit_code, 0) << locked.output;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(set_config(with_webdav(endpoint, "me", "kept in the file")));
  ::testing::internal::GetCapturedStdout();
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(password_in_file(), "kept in the file");
  EXPECT_THAT(said, Not(::testing::HasSubstr("kept in the file")));
}

}  // namespace
}  // namespace quillfen
