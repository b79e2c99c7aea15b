// The bridge as a user runs it: a separate process in its own working directory, spoken to over
// HTTP on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "work_dir.hpp"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// A port that nothing listens on right now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class Bridge : public testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    start(nullptr);
  }

  // Starts the bridge, serving the page from `ui_dir` when it is given.
  void start(const char* ui_dir) {
    port_ = free_port();
    pid_ = fork();
    if (pid_ == 0) {
      int out = open("bridge.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      std::string port = std::to_string(port_);
      if (ui_dir) {
        execl(QUILLFEN_BRIDGE, "quillfen-bridge", "--port", port.c_str(), "--token", kToken, "--ui",
              ui_dir, nullptr);
      } else {
        execl(QUILLFEN_BRIDGE, "quillfen-bridge", "--port", port.c_str(), "--token", kToken,
              nullptr);
      }
      _exit(127);
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
    for (int i = 0; i < 200 && !client_->Get("/"); ++i) std::this_thread::sleep_for(25ms);
  }

  void TearDown() override {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    WorkDirTest::TearDown();
  }

  httplib::Result invoke(const std::string& command, const std::string& body = "{}",
                         httplib::Headers headers = {{"X-Quillfen-Token", kToken}}) {
    return client_->Post("/api/invoke/" + command, headers, body, "application/json");
  }

  static constexpr const char* kToken = "test-token-1234";
  int port_ = 0;
  pid_t pid_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// A bridge that also serves a built page from the folder "page".
class BridgeWithPage : public Bridge {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    std::filesystem::create_directories("page/assets");
    for (int i = 0; i < 20000; ++i) script_ += "export const value" + std::to_string(i) + " = 1;\n";
    write_file("page/index.html", kIndex);
    write_file("page/assets/app.js", script_);
    start("page");
  }

  static void write_file(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static constexpr const char* kIndex = "<!doctype html><script src=\"assets/app.js\"></script>";
  std::string script_;
};

TEST_F(BridgeWithPage, ServesThePageUncompressedToBrowsersThatAcceptCompression) {
  client_->set_decompress(false);
  httplib::Headers browser = {{"Accept-Encoding", "gzip, deflate, br"}};
  struct Case {
    const char* path;
    std::string body;
  };
  for (const Case& each : {Case{"/", kIndex}, Case{"/assets/app.js", script_}}) {
    SCOPED_TRACE(each.path);
    auto answer = client_->Get(each.path, browser);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(answer->has_header("Content-Encoding"));
    EXPECT_EQ(answer->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(answer->body, each.body);
  }
  // Pages need no token; the API still does.
  auto refused = client_->Get("/api/events", browser);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(Bridge, AnswersResultsAndFailures) {
  auto checked = invoke("local_config_check");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(checked->body, "null");
  // The back end works in the bridge's working directory and prints there.
  EXPECT_TRUE(std::filesystem::exists("Quillfen.config.json"));
  EXPECT_EQ(read_file("bridge.out").find("Init config file.\n") != std::string::npos, true);

  auto config = invoke("get_local_config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  EXPECT_EQ(nlohmann::json::parse(config->body)["backup_path"], "./save_data");

  auto missing = invoke("set_config");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_EQ(nlohmann::json::parse(missing->body),
            "invalid args `config` for command `set_config`: command set_config missing "
            "required key config");

  auto unknown = invoke("no_such_command");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 422);
  EXPECT_EQ(nlohmann::json::parse(unknown->body), "command no_such_command not found");
}

TEST_F(Bridge, RefusesWrongTokenAndForeignHost) {
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  const std::vector<Case> cases = {
      {"no token", {}},
      {"wrong token", {{"X-Quillfen-Token", "test-token-1235"}}},
      {"token prefix", {{"X-Quillfen-Token", "test-token"}}},
      {"foreign host", {{"X-Quillfen-Token", kToken}, {"Host", "evil.example"}}},
      {"foreign host with our port",
       {{"X-Quillfen-Token", kToken}, {"Host", "evil.example:" + std::to_string(port_)}}},
  };
  for (const Case& c : cases) {
    auto answer = invoke("local_config_check", "{}", c.headers);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 403) << c.what;
    auto events = client_->Get("/api/events", c.headers);
    ASSERT_TRUE(events) << c.what;
    EXPECT_EQ(events->status, 403) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists("Quillfen.config.json"));
}

TEST_F(Bridge, PickersAnswerFromTheTestQueue) {
  httplib::Headers headers = {{"X-Quillfen-Token", kToken}};
  ASSERT_EQ(
      client_->Post("/api/test/pick", headers, R"({"path": "/home/u/存档"})", "application/json")
          ->status,
      200);
  ASSERT_EQ(
      client_->Post("/api/test/pick", headers, R"({"cancel": true})", "application/json")->status,
      200);
  auto chosen = invoke("choose_save_dir");
  EXPECT_EQ(chosen->status, 200);
  EXPECT_EQ(nlohmann::json::parse(chosen->body), "/home/u/存档");
  auto cancelled = invoke("choose_save_file");
  EXPECT_EQ(cancelled->status, 422);
  EXPECT_EQ(nlohmann::json::parse(cancelled->body), "Failed to open dialog.");
}

TEST_F(Bridge, NotificationsReachTheEventStream) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::string game =
      R"({"name": "Demo", "save_paths": [{"unit_type": "File", "path": "/no/such.sav"}]})";
  ASSERT_EQ(invoke("add_game", R"({"game": )" + game + "}")->status, 200);

  std::string received;
  std::promise<void> opened;
  std::thread listener([&] {
    httplib::Client events("127.0.0.1", port_);
    events.set_read_timeout(30, 0);
    events.Get(
        "/api/events", {{"X-Quillfen-Token", kToken}},
        [&](const httplib::Response& response) {
          EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
          return true;
        },
        [&](const char* data, std::size_t length) {
          bool first = received.empty();
          received.append(data, length);
          if (first) opened.set_value();
          return received.find("\n\n", received.find("event: Notification")) == std::string::npos;
        });
  });
  // Once the bridge has said the stream is open, a backup with a missing save notifies.
  ASSERT_EQ(opened.get_future().wait_for(30s), std::future_status::ready);
  auto saved = invoke("backup_save", R"({"game": )" + game + R"(, "describe": ""})");
  EXPECT_EQ(saved->status, 422);
  listener.join();
  EXPECT_NE(received.find("event: Notification\ndata: "), std::string::npos) << received;
  EXPECT_NE(received.find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(received.find(R"(文件 \"/no/such.sav\" 不存在)"), std::string::npos) << received;
}

}  // namespace
}  // namespace quillfen
