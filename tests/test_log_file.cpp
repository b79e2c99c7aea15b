// The log in the data folder: whole lines from many threads and processes, bounded by rotation,
// owner-only, and never a credential, checked through the real bridge against real servers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge_process.hpp"
#include "core/backup.hpp"
#include "core/config.hpp"
#include "dav_servers.hpp"
#include "tiny_http.hpp"
#include "util/log_file.hpp"
#include "webdav/remote_path.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::WorkDirTest {
 protected:
  static std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    if (!fs::exists(path)) return lines;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  // The text after the stamp "YYYY-MM-DD HH:MM:SS [pid] ", or "" when the line has no stamp.
  static std::string message_of(const std::string& line) {
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[\d+\] (.*)$)");
    std::smatch match;
    return std::regex_match(line, match, stamped) ? match[1].str() : std::string();
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
};

TEST_F(LogFileTest, LinesAreStampedAndTheFileIsOwnerOnly) {
  umask(022);
  ASSERT_TRUE(append_log_line("Quillfen.log", "first"));
  ASSERT_TRUE(append_log_line("Quillfen.log", "second\n"));
  auto lines = lines_of("Quillfen.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message_of(lines[0]), "first");
  EXPECT_EQ(message_of(lines[1]), "second");
  EXPECT_EQ(mode_of("Quillfen.log"), 0600u);
}

TEST_F(LogFileTest, AnExistingLogReadableByOthersIsNarrowed) {
  write_file("Quillfen.log", "made by hand\n");
  chmod("Quillfen.log", 0644);
  ASSERT_TRUE(append_log_line("Quillfen.log", "next"));
  EXPECT_EQ(mode_of("Quillfen.log"), 0600u);
  EXPECT_EQ(lines_of("Quillfen.log").front(), "made by hand");
}

// A writer killed mid-line (or a full disk) leaves a line without its end; the next line still
// starts on a line of its own.
TEST_F(LogFileTest, ALineCutShortDoesNotSwallowTheNext) {
  write_file("Quillfen.log", "2026-01-01 00:00:00 [1] cut sho");
  ASSERT_TRUE(append_log_line("Quillfen.log", "whole"));
  auto lines = lines_of("Quillfen.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026-01-01 00:00:00 [1] cut sho");
  EXPECT_EQ(message_of(lines[1]), "whole");
}

TEST_F(LogFileTest, ALinkInPlaceOfTheLogIsNotFollowed) {
  write_file("elsewhere.txt", "untouched");
  fs::create_symlink("elsewhere.txt", "Quillfen.log");
  EXPECT_FALSE(append_log_line("Quillfen.log", "line"));
  EXPECT_EQ(read_file("elsewhere.txt"), "untouched");
}

// Rotation keeps the newest lines: the current file and one older generation, each within the
// limit, and together the last lines written, in order.
TEST_F(LogFileTest, RotationBoundsTheLogAndKeepsTheNewestLines) {
  const std::uint64_t limit = 400;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(append_log_line("Quillfen.log", "line " + std::to_string(i), limit));
  }
  EXPECT_LE(fs::file_size("Quillfen.log"), limit);
  EXPECT_LE(fs::file_size("Quillfen.log.1"), limit);
  EXPECT_EQ(mode_of("Quillfen.log.1"), 0600u);
  std::vector<std::string> kept;
  for (const auto& line : lines_of("Quillfen.log.1")) kept.push_back(message_of(line));
  for (const auto& line : lines_of("Quillfen.log")) kept.push_back(message_of(line));
  ASSERT_GE(kept.size(), 10u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i], "line " + std::to_string(100 - kept.size() + i));
  }
  for (const auto& name : listing(".")) {
    EXPECT_TRUE(name == "Quillfen.log" || name == "Quillfen.log.1") << name;
  }
}

// Threads of several processes at once, with rotations among them: every line arrives whole,
// and with a limit large enough to keep them all, none is lost.
TEST_F(LogFileTest, ThreadsOfSeveralProcessesWriteWholeLines) {
  struct Case {
    std::uint64_t limit;
    bool all_kept;
  };
  for (const Case& c : {Case{1u << 24, true}, Case{2000, false}}) {
    SCOPED_TRACE(c.limit);
    fs::remove("Quillfen.log");
    fs::remove("Quillfen.log.1");
    constexpr int kProcesses = 3, kThreads = 4, kLines = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([p, t, &c] {
            for (int i = 0; i < kLines; ++i) {
              std::string text = "p" + std::to_string(p) + " t" + std::to_string(t) + " n" +
                                 std::to_string(i) + " " + std::string(40, 'x');
              append_log_line("Quillfen.log", text, c.limit);
            }
          });
        }
        for (auto& thread : threads) thread.join();
        _exit(0);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    static const std::regex whole(R"(p\d t\d n\d+ x{40})");
    std::set<std::string> seen;
    for (const char* file : {"Quillfen.log.1", "Quillfen.log"}) {
      for (const auto& line : lines_of(file)) {
        std::string message = message_of(line);
        EXPECT_TRUE(std::regex_match(message, whole)) << line;
        EXPECT_TRUE(seen.insert(message).second) << "twice: " << line;
      }
    }
    if (c.all_kept) {
      EXPECT_EQ(seen.size(), std::size_t{kProcesses * kThreads * kLines});
    } else {
      EXPECT_LE(fs::file_size("Quillfen.log"), c.limit);
      EXPECT_LE(fs::file_size("Quillfen.log.1"), c.limit);
    }
  }
}

// The diagnostic lines of every module reach the log through the standard streams, line by line
// however they were written, while the streams themselves still show them.
TEST_F(LogFileTest, StandardStreamLinesReachTheStartedLog) {
  log_line("before the start");
  EXPECT_FALSE(fs::exists("Quillfen.log"));
  // Relative, as the program names it: it follows the working directory of each test.
  start_log(kLogFileName);
  copy_standard_streams_to_log();
  ::testing::internal::CaptureStdout();
  std::cout << "Init config "
            << "file." << std::endl;
  std::cerr << "half ";
  std::thread([] { std::cout << "from a thread\n"; }).join();
  std::cerr << "a line\n";
  std::string shown = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown, "Init config file.\nfrom a thread\n");
  std::vector<std::string> messages;
  for (const auto& line : lines_of("Quillfen.log")) messages.push_back(message_of(line));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Init config file.", "from a thread", "half a line"}));
  auto opened = existing_log_file();
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, dir_ / "Quillfen.log");
}

TEST_F(LogFileTest, TheLogToOpenExistsEvenBeforeAnythingIsLogged) {
  umask(022);
  auto log = existing_log_file();
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_TRUE(log->is_absolute());
  EXPECT_EQ(fs::file_size(*log), 0u);
  EXPECT_EQ(mode_of(*log), 0600u);
}

// A failing upload through the real bridge: the failure reaches the log, the credentials in any
// form (the password, the Basic token, the header) and the bridge's token never do, even when
// the server quotes the whole request back in its error.
class LogThroughBridgeTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    std::string why;
    apache_ = testing::DavServer::start(testing::DavKind::Apache, &why);
    if (!apache_ && why.ends_with("is not installed") && !std::getenv("QUILLFEN_NO_SKIP")) {
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(apache_) << why;
  }

  std::unique_ptr<testing::DavServer> apache_;
};

TEST_F(LogThroughBridgeTest, FailedUploadsAreLoggedWithoutCredentials) {
  const std::string password = "Wr0ng-pa:ss 密码";
  const std::string user = testing::DavServer::kUser;
  testing::TinyHttpServer echo([](const testing::TinyHttpServer::Request& request) {
    std::string quoted = request.method + " " + request.target + "\n";
    for (const auto& [name, value] : request.headers) quoted += name + ": " + value + "\n";
    return testing::TinyHttpServer::Reply{500, quoted};
  });
  struct Case {
    std::string what;
    Backend backend;
  };
  const std::vector<Case> cases = {
      {"a refused password", Backend{Backend::WebDAV{apache_->private_endpoint(), user, password}}},
      {"a server that quotes the request",
       Backend{Backend::WebDAV{echo.endpoint(), user, password}}},
  };

  write_file("saves/slot.sav", "a save");
  const Game game{"G", {{SaveUnitType::File, (dir_ / "saves/slot.sav").string()}}, std::nullopt};
  Config config = default_config();
  config.games.push_back(game);
  ASSERT_TRUE(set_config(config));
  ASSERT_TRUE(create_game_backup(game));

  const std::string token = "bridge-secret-token";
  testing::BridgeProcess bridge(QUILLFEN_BRIDGE, token);
  httplib::Client client("127.0.0.1", bridge.port());
  client.set_read_timeout(60, 0);
  auto invoke = [&](const std::string& name, const nlohmann::ordered_json& args) {
    auto answer = client.Post("/api/invoke/" + name, {{"X-Quillfen-Token", token}}, args.dump(),
                              "application/json");
    EXPECT_TRUE(answer) << name;
    if (answer) {
      EXPECT_EQ(answer->status, 422) << name << ": " << answer->body;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.settings.cloud_settings.backend = c.backend;
    config.settings.cloud_settings.always_sync = true;
    invoke("set_config", {{"config", to_json(config)}});
    invoke("backup_save", {{"game", to_json(game)}, {"describe", "d"}});
    invoke("check_cloud_backend", {{"backend", to_json(c.backend)}});
    invoke("cloud_upload_all", {{"backend", to_json(c.backend)}});
  }
  // The echoing server did receive the credentials: the log had the chance to hold them.
  ASSERT_FALSE(echo.requests().empty());
  EXPECT_NE(echo.requests().front().header("authorization"), "");

  const std::string log = read_file("Quillfen.log");
  for (const char* command :
       {"set_config", "backup_save", "check_cloud_backend", "cloud_upload_all"}) {
    EXPECT_NE(log.find(std::string("command ") + command + " failed: "), std::string::npos)
        << command << "\n"
        << log;
  }
  for (const std::string& secret :
       {password, webdav::basic_credentials(user, password), std::string("Wr0ng"), token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  // Whatever a server quotes of the header, its value is gone.
  EXPECT_FALSE(std::regex_search(log, std::regex("Basic (?!\\[redacted\\])", std::regex::icase)))
      << log;
  EXPECT_EQ(mode_of("Quillfen.log"), 0600u);
}

// A tray action's failure is shown only as a notification, which goes away: the log keeps it.
TEST_F(LogThroughBridgeTest, TrayFailuresAreLogged) {
  const std::string token = "tray-token";
  testing::BridgeProcess bridge(QUILLFEN_BRIDGE, token);
  httplib::Client client("127.0.0.1", bridge.port());
  client.set_read_timeout(60, 0);
  auto answer = client.Post("/api/test/tray", {{"X-Quillfen-Token", token}},
                            R"({"menu": "backup"})", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  std::vector<std::string> messages;
  for (const auto& line : lines_of("Quillfen.log")) messages.push_back(message_of(line));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "app.quillfen.Quillfen: 错误: 未选择游戏"),
            messages.end())
      << read_file("Quillfen.log");
}

}  // namespace
}  // namespace quillfen
