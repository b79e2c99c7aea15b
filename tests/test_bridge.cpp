// The bridge as a user runs it: a separate process in its own working directory, spoken to over
// HTTP on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "archive/zip_reader.hpp"
#include "core/backup_tree.hpp"
#include "small_file_system.hpp"
#include "sound_state.hpp"
#include "work_dir.hpp"

namespace quillfen {
namespace {

using namespace std::chrono_literals;

// A port that nothing listens on right now.
int free_port() {
  // The port in the zeroed address is 0, which makes the kernel pick an unused one at bind;
  // getsockname then tells which. The socket is closed again so that the bridge can bind the same
  // number, and nothing reserves it in the meantime.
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

// A connection spoken to byte by byte, for requests no well-behaved client sends.
class RawConnection {
 public:
  // A failed connect is recorded, not reported; a test that depends on the connection asks
  // connected().
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Lets a vector of connections grow: the source is left with -1, so its destructor does not
  // close the descriptor that now belongs to the new object. Text already received stays behind,
  // so move a connection only before reading from it.
  RawConnection(RawConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return connected_; }

  // False once the bridge has closed the connection.
  bool send_text(std::string_view text) {
    while (!text.empty()) {
      // send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; without it SIGPIPE would end the whole test
      // program.
      ssize_t sent = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Closes the sending half alone: the bridge sees the end of the input while its answer can still
  // be read.
  void finish_sending() { shutdown(fd_, SHUT_WR); }

  // Everything received so far, once `needle` has arrived, the bridge has closed, or `deadline`
  // has passed.
  const std::string& read_until(std::string_view needle,
                                std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    // The search covers all text kept since the connection opened, so a needle split over two recv
    // calls is found, and a later call can look for something that arrived earlier.
    while (received_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fd_, POLLIN, 0};
      // A time that has run out must stop here, because poll takes a negative timeout as "wait for
      // ever". Less than a millisecond left is cut to 0 and counts as run out too.
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(got));
    }
    return received_;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Gives a fixed point in time, not a duration, so that one deadline can be shared by many reads.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// The status code of the answer `text` begins with; 0 when it begins with none.
int status_of(const std::string& text) {
  // "HTTP/1.1 " takes 9 characters and the code 3 more, so 12 are needed. From "HTTP/1.1 413 ..."
  // the substring at 9 is "413".
  if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return 0;
  return std::atoi(text.substr(9, 3).c_str());
}

// The most memory process `pid` has held resident, in KiB.
long peak_resident_kib(pid_t pid) {
  // The kernel keeps VmHWM as a high-water mark, so memory that was held for a moment and then
  // freed still shows. The number follows the 6 characters of the label; -1 means that the line or
  // the process was not found.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs one bridge process per test, started in SetUp and ended in TearDown, with pid_, port_ and
// client_ describing the current one. A derived fixture that needs other flags calls
// WorkDirTest::SetUp and then start itself; going through Bridge::SetUp as well would start a
// second bridge and lose the first one's pid.
class Bridge : public testing::WorkDirTest {
 protected:
  // Some tests hold hundreds of sockets open at once, and the bridge inherits the limit.
  static void SetUpTestSuite() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  void SetUp() override {
    WorkDirTest::SetUp();
    start({});
  }

  // Starts the bridge with `extra` flags after its port and token.
  void start(const std::vector<std::string>& extra) {
    // Picked before the fork, so that parent and child agree on the number.
    port_ = free_port();
    pid_ = fork();
    if (pid_ == 0) {
      // The child inherits the working directory, so the log lands there. O_TRUNC empties it at
      // each start, which means that after a restart it holds the output of the newest bridge
      // alone.
      int out = open("bridge.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      std::string port = std::to_string(port_);
      std::vector<const char*> argv = {"quillfen-bridge", "--port", port.c_str(), "--token",
                                       kToken};
      // argv holds bare pointers into `port` and `extra`, so both have to stay alive and unchanged
      // until execv.
      for (const std::string& flag : extra) argv.push_back(flag.c_str());
      argv.push_back(nullptr);
      execv(QUILLFEN_BRIDGE, const_cast<char* const*>(argv.data()));
      // Reached when execv fails. _exit ends the child at once, without running the test program's
      // own exit handlers or going on with the test in a second process; TearDown can then report
      // the status.
      _exit(127);
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(30, 0);
    // Waits for the bridge to listen: up to 200 tries 25 ms apart, about 5 s of pauses. Any HTTP
    // answer will do, even an error status, because the result is empty only when no response
    // came.
    for (int i = 0; i < 200 && !client_->Get("/"); ++i) std::this_thread::sleep_for(25ms);
  }

  // Listens to the event stream until the event holding `needle` has arrived whole (or 30 s have
  // passed) and hands over everything received. Returns once the stream is open.
  std::future<std::string> events_until(std::string needle) {
    // The promise is shared because the listening thread may still use it after this function has
    // returned. The future comes from std::async, so destroying it waits for the thread, which
    // reads port_ through `this`.
    auto opened = std::make_shared<std::promise<void>>();
    auto opened_future = opened->get_future();
    auto received = std::async(std::launch::async, [this, needle, opened] {
      std::string text;
      httplib::Client events("127.0.0.1", port_);
      events.set_read_timeout(30, 0);
      events.Get(
          "/api/events", {{"X-Quillfen-Token", kToken}},
          [&](const httplib::Response&) {
            // Runs when the response head has arrived, before any of the body, and releases the
            // caller waiting below. A test can therefore trigger its event right after this
            // function returns.
            opened->set_value();
            return true;
          },
          [&](const char* data, std::size_t length) {
            text.append(data, length);
            std::size_t found = text.find(needle);
            // Returning false is the way out of a stream that has no end. Finding the needle is
            // not enough, as it may sit in the middle of an event; the blank line after it shows
            // that the event is complete.
            return found == std::string::npos || text.find("\n\n", found) == std::string::npos;
          });
      return text;
    });
    EXPECT_EQ(opened_future.wait_for(30s), std::future_status::ready);
    return received;
  }

  // Plays a tray event through the bridge's test endpoint, so that no desktop is needed.
  httplib::Result tray(const std::string& body) {
    return client_->Post("/api/test/tray", {{"X-Quillfen-Token", kToken}}, body,
                         "application/json");
  }

  void TearDown() override {
    // Ended before it was told to: crashed, or stopped by a sanitizer's report.
    int status = 0;
    // With WNOHANG, waitpid gives the pid if the process has already ended and 0 if it still runs.
    // A test that kills and reaps the bridge itself must start another before it ends, since pid_
    // would otherwise no longer name a child of this process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "the bridge ended on its own with status " << status;
    } else {
      kill(pid_, SIGTERM);
      // Waits for the process to be gone before the base fixture's TearDown, so that no bridge is
      // still working in the test's folder.
      waitpid(pid_, nullptr, 0);
    }
    WorkDirTest::TearDown();
  }

  // The headers given replace the default ones, token included; a test of refusals therefore
  // passes exactly what is to be sent. A command's result or its error text comes back as JSON in
  // the body.
  httplib::Result invoke(const std::string& command, const std::string& body = "{}",
                         httplib::Headers headers = {{"X-Quillfen-Token", kToken}}) {
    return client_->Post("/api/invoke/" + command, headers, body, "application/json");
  }

  // The head of an API request, up to the blank line, which the caller adds.
  std::string api_head(std::string_view method, std::string_view path) const {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nX-Quillfen-Token: " + kToken + "\r\n";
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
    // The page is written before the start, so that it is complete when the bridge first serves
    // it.
    std::filesystem::create_directories("page/assets");
    // Makes 568890 bytes of very repetitive text: 20000 lines of 24 fixed characters plus 88890
    // digits. A server that compresses at all would have good reason to do it here.
    for (int i = 0; i < 20000; ++i) script_ += "export const value" + std::to_string(i) + " = 1;\n";
    write_file("page/index.html", kIndex);
    write_file("page/assets/app.js", script_);
    start({"--ui", "page"});
  }

  static void write_file(const char* path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static constexpr const char* kIndex = "<!doctype html><script src=\"assets/app.js\"></script>";
  std::string script_;
};

TEST_F(BridgeWithPage, ServesThePageUncompressedToBrowsersThatAcceptCompression) {
  // Without this the client would unpack a compressed body by itself, and comparing the body could
  // not reveal that compression took place.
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
    // Counts the header instead of reading it, because a type set twice would still read as a
    // valid value.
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
  // A command without a result answers with the JSON literal null, not with an empty body.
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
  // Errors are JSON strings, so the body is parsed before it is compared with plain text.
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
  // Apart from the token cases, each one carries the right token, so the refusal must come from
  // the host or the origin. The wrong token differs in its last character and the prefix is merely
  // shorter, which a comparison of the beginning alone would let through.
  const std::vector<Case> cases = {
      {"no token", {}},
      {"wrong token", {{"X-Quillfen-Token", "test-token-1235"}}},
      {"token prefix", {{"X-Quillfen-Token", "test-token"}}},
      {"foreign host", {{"X-Quillfen-Token", kToken}, {"Host", "evil.example"}}},
      {"foreign host with our port",
       {{"X-Quillfen-Token", kToken}, {"Host", "evil.example:" + std::to_string(port_)}}},
      {"foreign origin", {{"X-Quillfen-Token", kToken}, {"Origin", "http://evil.example"}}},
      {"opaque origin", {{"X-Quillfen-Token", kToken}, {"Origin", "null"}}},
      {"our address on another port",
       {{"X-Quillfen-Token", kToken}, {"Origin", "http://127.0.0.1:1"}}},
      {"our address over https",
       {{"X-Quillfen-Token", kToken}, {"Origin", "https://127.0.0.1:" + std::to_string(port_)}}},
  };
  for (const Case& c : cases) {
    auto answer = invoke("local_config_check", "{}", c.headers);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 403) << c.what;
    // A stream that opened would never end: stop at its head unless it was refused.
    auto events = client_->Get(
        "/api/events", c.headers,
        [](const httplib::Response& response) { return response.status == 403; },
        [](const char*, std::size_t) { return true; });
    // If the stream opens, the handler above returns false, the client cancels the request and the
    // result is empty; this line then fails instead of waiting on an endless body.
    ASSERT_TRUE(events) << c.what;
    EXPECT_EQ(events->status, 403) << c.what;
  }
  // An accepted local_config_check writes this file, so its absence shows that no refused call
  // reached the command.
  EXPECT_FALSE(std::filesystem::exists("Quillfen.config.json"));
}

TEST_F(Bridge, AcceptsItsOwnPageAndTheDevServerAsOrigin) {
  std::string port = std::to_string(port_);
  for (const std::string& origin :
       {std::string(), "http://127.0.0.1:" + port, "http://localhost:" + port,
        "http://[::1]:" + port, std::string("http://127.0.0.1:1420"),
        std::string("http://localhost:1420")}) {
    // The empty entry stands for a client that sends no Origin header at all; the token alone has
    // to be enough for it.
    httplib::Headers headers = {{"X-Quillfen-Token", kToken}};
    if (!origin.empty()) headers.emplace("Origin", origin);
    auto answer = invoke("local_config_check", "{}", headers);
    ASSERT_TRUE(answer) << origin;
    EXPECT_EQ(answer->status, 200) << origin;
  }
}

TEST_F(Bridge, RefusesMalformedAndOversizeRequests) {
  // The head is still open, so each case can add its own header lines and the blank line.
  std::string call = api_head("POST", "/api/invoke/local_config_check");
  std::string many_headers;
  for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The oversize case announces 104857600 bytes (100 MiB) but sends none, so the answer has to
  // come from the head alone. In the escaped path %61 is the letter a, which makes it /api/...;
  // the token check must look at the decoded path.
  const std::vector<Case> cases = {
      {"length not a number", call + "Content-Length: abc\r\n\r\n", 400},
      {"negative length", call + "Content-Length: -1\r\n\r\n", 400},
      {"two lengths", call + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"two tokens", call + "X-Quillfen-Token: other\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"chunked body", call + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"body over the limit", call + "Content-Length: 104857600\r\n\r\n", 413},
      {"API path in percent escapes without the token",
       "POST /%61pi/invoke/local_config_check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"body for the page", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}",
       413},
      {"too many headers", call + many_headers + "Content-Length: 2\r\n\r\n{}", 431},
      {"header too long", call + "X-Long: " + std::string(40000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    // A new connection for each case, as a malformed request may leave the old one closed or out
    // of step.
    RawConnection connection(port_);
    connection.send_text(c.request);
    EXPECT_EQ(status_of(connection.read_until("\r\n", in(10s))), c.status) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists("Quillfen.config.json"));
}

TEST_F(Bridge, RefusesAHeaderFloodWithoutHoldingIt) {
  // The mark before the flood is the baseline, because the bridge's normal memory is part of the
  // peak. The check that follows also rules out -1, with which the difference at the end would
  // mean nothing.
  long before = peak_resident_kib(pid_);
  ASSERT_GT(before, 0);
  RawConnection flood(port_);
  // Sending needs its own thread: the bridge may answer long before the flood is over, and with
  // nobody reading or sending at the same time either side could stall.
  std::thread sender([&] {
    std::string lines;
    while (lines.size() < (1 << 20)) lines += "X-Flood: " + std::string(80, 'a') + "\r\n";
    bool open = flood.send_text("POST /api/invoke/local_config_check HTTP/1.1\r\n");
    // Up to 64 blocks of a little over 1 MiB, so at least 64 MiB if the bridge takes them all. The
    // loop ends early once the bridge has closed the connection.
    for (int i = 0; i < 64 && open; ++i) open = flood.send_text(lines);
    flood.finish_sending();
  });
  std::string answer = flood.read_until("\r\n", in(30s));
  sender.join();
  EXPECT_EQ(status_of(answer), 431) << answer;
  // 32 * 1024 KiB is 32 MiB, half of what is sent: a bridge that stored the whole flood before
  // refusing it could not stay below this.
  EXPECT_LT(peak_resident_kib(pid_) - before, 32 * 1024);
}

TEST_F(Bridge, AnswersWhileIdleAndSlowConnectionsAreOpen) {
  // 800 connections in all. The idle ones send nothing; the slow ones send a request line without
  // ever reaching the blank line that ends the head, so a server that gives each connection a
  // thread for its whole life would soon run out of them.
  std::vector<RawConnection> idle;
  std::vector<RawConnection> slow;
  for (int i = 0; i < 500; ++i) idle.emplace_back(port_);
  for (int i = 0; i < 300; ++i) {
    slow.emplace_back(port_);
    slow.back().send_text("POST /api/invoke/local_config_check HTTP/1.1\r\n");
  }
  for (const RawConnection& connection : idle) ASSERT_TRUE(connection.connected());
  for (const RawConnection& connection : slow) ASSERT_TRUE(connection.connected());
  // The slow ones go on sending a header line now and then and never finish.
  std::atomic<bool> answered = false;
  std::thread trickle([&] {
    while (!answered) {
      // The result is ignored on purpose: the bridge is free to drop a slow connection, and what
      // counts is that the real call is answered.
      for (RawConnection& connection : slow) connection.send_text("X-Slow: 1\r\n");
      std::this_thread::sleep_for(500ms);
    }
  });
  client_->set_read_timeout(10s);
  auto checked = invoke("local_config_check");
  // Set before the join, which would otherwise never return, and before the assertions, because
  // leaving the test with a thread still joinable would end the program.
  answered = true;
  trickle.join();
  ASSERT_TRUE(checked) << "no answer within 10 s";
  EXPECT_EQ(checked->status, 200);
}

TEST_F(Bridge, AnswersCallsSentTogetherOnOneConnection) {
  std::string call =
      api_head("POST", "/api/invoke/local_config_check") + "Content-Length: 2\r\n\r\n{}";
  std::string config =
      api_head("POST", "/api/invoke/get_local_config") + "Content-Length: 2\r\n\r\n{}";
  RawConnection connection(port_);
  // Both requests leave in one piece, so the second is already waiting while the bridge works on
  // the first. The bridge must keep the bytes that follow the first body and read them as the next
  // request.
  connection.send_text(call + config);
  // The text "save_data" belongs to the configuration, the second answer, so waiting for it means
  // that the first has arrived as well.
  std::string answers = connection.read_until("save_data", in(10s));
  EXPECT_EQ(status_of(answers), 200) << answers;
  // Starts at 1 to skip the status line at position 0; a match is the second answer's status line.
  EXPECT_NE(answers.find("HTTP/1.1 200", 1), std::string::npos) << answers;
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
  // The queued picks are used up in the order they were posted, whichever picker asks: the folder
  // picker gets the path, the file picker after it gets the cancellation, which it reports as a
  // failure.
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
          // The first piece of the body serves as the sign that the stream is open. The flag is
          // taken before appending, and the promise is set just once, as a second set_value would
          // throw.
          bool first = received.empty();
          received.append(data, length);
          if (first) opened.set_value();
          // Until the event has arrived the inner find gives npos, and a search starting at npos
          // finds nothing either, so the stream is read on. Afterwards the blank line that ends
          // the event stops it.
          return received.find("\n\n", received.find("event: Notification")) == std::string::npos;
        });
  });
  // Once the bridge has said the stream is open, a backup with a missing save notifies.
  ASSERT_EQ(opened.get_future().wait_for(30s), std::future_status::ready);
  auto saved = invoke("backup_save", R"({"game": )" + game + R"(, "describe": ""})");
  EXPECT_EQ(saved->status, 422);
  // Joined before `received` is examined, because the listener appends to it without a lock.
  listener.join();
  EXPECT_NE(received.find("event: Notification\ndata: "), std::string::npos) << received;
  EXPECT_NE(received.find(R"("level":"error")"), std::string::npos);
  // The stream carries JSON, so the quotes around the path appear with backslashes in the raw text
  // searched here.
  EXPECT_NE(received.find(R"(文件 \"/no/such.sav\" 不存在)"), std::string::npos) << received;
}

TEST_F(Bridge, ABackupStreamsItsProgress) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::ofstream("slot.sav") << "save";
  std::string game = R"({"name": "Hades", "save_paths": [{"unit_type": "File", "path": ")" +
                     std::filesystem::absolute("slot.sav").string() + R"("}]})";
  ASSERT_EQ(invoke("add_game", R"({"game": )" + game + "}")->status, 200);

  // Listening starts before the backup; a save of four bytes could be finished before a later
  // listener had connected.
  auto received = events_until(R"("done":true)");
  ASSERT_EQ(invoke("backup_save", R"({"game": )" + game + R"(, "describe": ""})")->body, "null");
  std::string text = received.get();
  // A backup may report several steps, so the last event is taken. Its payload runs from behind
  // "data: " to the blank line, and comparing it as parsed JSON makes the order of the keys
  // irrelevant.
  std::size_t last = text.rfind("event: Progress\ndata: ");
  ASSERT_NE(last, std::string::npos) << text;
  std::size_t data_at = last + std::string("event: Progress\ndata: ").size();
  nlohmann::json data =
      nlohmann::json::parse(text.substr(data_at, text.find("\n\n", data_at) - data_at));
  EXPECT_EQ(data, nlohmann::json::parse(R"({"id": "p1", "operation": "backup_save",
      "game": "Hades", "step": "packing", "files_done": 1, "files_total": 1, "bytes_done": 4,
      "bytes_total": 4, "done": true})"));
}

TEST_F(Bridge, SavesUnchangedAnswersWhetherTheSavesEqualTheLatestBackup) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::ofstream("slot.sav") << "first";
  std::string game = R"({"name": "Hades", "save_paths": [{"unit_type": "File", "path": ")" +
                     std::filesystem::absolute("slot.sav").string() + R"("}]})";
  const std::string args = R"({"game": )" + game + "}";
  ASSERT_EQ(invoke("add_game", args)->status, 200);
  EXPECT_EQ(invoke("saves_unchanged", args)->body, "false") << "no backup yet";
  const std::string backup = R"({"game": )" + game + R"(, "describe": ""})";
  ASSERT_EQ(invoke("backup_save", backup)->body, "null");
  EXPECT_EQ(invoke("saves_unchanged", args)->body, "true");
  // "other" has five bytes like "first", so the size alone cannot tell that the save has changed.
  std::ofstream("slot.sav") << "other";
  EXPECT_EQ(invoke("saves_unchanged", args)->body, "false");
  EXPECT_EQ(invoke("saves_unchanged", "{}")->status, 422) << "no game";
}

// The archives in the game folder `folder`.
std::vector<std::filesystem::path> archives_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    // Skips the catalogue, Backups.json, which lies beside the archives. The order of the result
    // is whatever the directory gives.
    if (item.path().extension() == ".zip") found.push_back(item.path());
  }
  return found;
}

// A game that autosaves all through backup_save: the backup holds one whole pass of its writer,
// or it fails naming the save as being written and lists nothing. Never a torn archive.
TEST_F(Bridge, ABackupOfASaveBeingWrittenIsWholeOrFailsNamingIt) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  // 48 MiB, written below in 192 pieces of 256 KiB, gives a pass enough length for the backup's
  // reading to overlap with it.
  const std::size_t size = 48u << 20;
  std::filesystem::create_directories("saves");
  std::string save = std::filesystem::absolute("saves/world.sav").string();
  std::ofstream(save, std::ios::binary) << std::string(size, 'A');
  std::string game = R"({"name": "Hades", "save_paths": [{"unit_type": "Folder", "path": ")" +
                     std::filesystem::absolute("saves").string() + R"("}]})";
  ASSERT_EQ(invoke("add_game", R"({"game": )" + game + "}")->status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread autosave([&] {
    std::string piece(256u << 10, '\0');
    for (int pass = 1; !stop.load(); ++pass) {
      // Even passes empty the file first and odd ones overwrite it in place, so the backup can
      // meet both a save that is too short and one of full length with two generations in it.
      int fd = open(save.c_str(), O_WRONLY | O_CLOEXEC | (pass % 2 == 0 ? O_TRUNC : 0));
      if (fd < 0) return;
      // Each pass fills the file with one letter: pass 1 with B, pass 2 with C, pass 26 with A
      // again. Two different letters in one copy therefore prove that it mixes passes.
      piece.assign(piece.size(), static_cast<char>('A' + pass % 26));
      for (std::size_t done = 0; done < size && !stop.load(); done += piece.size()) {
        if (write(fd, piece.data(), piece.size()) < 0) break;
      }
      close(fd);
      passes.fetch_add(1);
    }
  });
  while (passes.load() < 1) std::this_thread::yield();
  // At least one pass is finished by now, so the writer is known to be running when the backup
  // begins.
  auto answer = invoke("backup_save", R"({"game": )" + game + R"(, "describe": ""})");
  // The writer is stopped and joined before any assertion can leave the test, since the thread
  // uses local variables of this function.
  stop.store(true);
  autosave.join();

  ASSERT_TRUE(answer);
  auto archives = archives_in("save_data/Hades");
  if (answer->status == 200) {
    ASSERT_EQ(archives.size(), 1u);
    std::string data = testing::entry_contents(archives.front(), "saves/world.sav");
    // A copy taken just after the file was emptied could consist of one letter and still be
    // incomplete, so the length is checked as well as the content.
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(data.find_first_not_of(data.front()), std::string::npos) << "torn save";
  } else {
    EXPECT_EQ(answer->status, 422);
    EXPECT_NE(answer->body.find("File was being written while it was read"), std::string::npos)
        << answer->body;
    EXPECT_NE(answer->body.find(save), std::string::npos) << answer->body;
    EXPECT_TRUE(archives.empty());
    auto listed = invoke("get_backup_list_info", R"({"game": )" + game + "}");
    ASSERT_TRUE(listed);
    EXPECT_EQ(nlohmann::json::parse(listed->body)["backups"].size(), 0u) << listed->body;
  }
}

// A restore onto a disk without room for it fails before it moves anything, naming a file, and
// leaves nothing in the scratch folder.
TEST_F(Bridge, ARestoreOntoAFullDiskChangesNoSave) {
  // The disk holds 1 MiB. Five saves of 150 KiB take 750 KiB of it, which leaves less than 274
  // KiB, far too little for a second set beside the first. The archives are kept outside this
  // disk.
  quillfen::testing::SmallFileSystem small("small", 1u << 20);
  SKIP_UNLESS_MOUNTED(small);
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::filesystem::create_directories("small/saves");
  auto write_saves = [](char fill) {
    for (int i = 0; i < 5; ++i) {
      std::ofstream("small/saves/slot" + std::to_string(i) + ".sav", std::ios::binary)
          << std::string(150u << 10, static_cast<char>(fill + i));
    }
  };
  write_saves('a');
  std::string game = R"({"name": "Hades", "save_paths": [{"unit_type": "Folder", "path": ")" +
                     std::filesystem::absolute("small/saves").string() + R"("}]})";
  ASSERT_EQ(invoke("add_game", R"({"game": )" + game + "}")->status, 200);
  ASSERT_EQ(invoke("backup_save", R"({"game": )" + game + R"(, "describe": ""})")->status, 200);
  auto archives = archives_in("save_data/Hades");
  ASSERT_EQ(archives.size(), 1u);
  // The live saves now hold the letters k to o, the archive a to e, so a file that was restored
  // after all would be recognised by its content.
  write_saves('k');

  // The date that names a backup is the archive's file name without its extension.
  auto answer = invoke("apply_backup", R"({"game": )" + game + R"(, "date": ")" +
                                           archives.front().stem().string() + R"("})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 422);
  EXPECT_NE(answer->body.find("Not enough free space to restore"), std::string::npos)
      << answer->body;
  EXPECT_NE(answer->body.find("small/saves/slot"), std::string::npos) << answer->body;
  for (int i = 0; i < 5; ++i) {
    std::ifstream in("small/saves/slot" + std::to_string(i) + ".sav", std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, std::string(150u << 10, static_cast<char>('k' + i))) << i;
  }
  EXPECT_FALSE(std::filesystem::exists("tmp"));
}

TEST_F(Bridge, TrayEventsRunTheQuickActionsAndNotifyTheEventStream) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::ofstream("slot.sav") << "save";
  std::string game =
      R"({"game": {"name": "Hades", "save_paths": [{"unit_type": "File", "path": ")" +
      std::filesystem::absolute("slot.sav").string() + R"("}]}})";
  ASSERT_EQ(invoke("add_game", game)->status, 200);
  // The tray event carries no game, so the quick action works on the one chosen here.
  ASSERT_EQ(invoke("set_quick_backup_game", game)->body, "null");

  auto received = events_until("event: desktop-notification\ndata: ");
  auto done = tray(R"({"menu": "backup"})");
  ASSERT_EQ(done->status, 200);
  std::string text = received.get();
  std::size_t data_at = text.find("event: desktop-notification\ndata: ");
  ASSERT_NE(data_at, std::string::npos) << text;
  // A quick action has no page to report its progress to.
  EXPECT_EQ(text.find("event: Progress"), std::string::npos) << text;
  // Moves from the event line to its payload; 6 is the length of "data: ".
  data_at = text.find("data: ", data_at) + 6;
  nlohmann::json data =
      nlohmann::json::parse(text.substr(data_at, text.find("\n\n", data_at) - data_at));
  EXPECT_EQ(data, nlohmann::json({{"source", "app.quillfen.Quillfen"},
                                  {"title", "成功"},
                                  {"body", "\"Hades\"备份成功"}}));
  auto listed = nlohmann::json::parse(invoke("get_backup_list_info", game)->body);
  ASSERT_EQ(listed["backups"].size(), 1u);
  EXPECT_EQ(listed["backups"][0]["describe"], "Quick Backup");

  // No known key, a value of the wrong type, an unknown click, and text that is not JSON: each has
  // to be answered with 400 and must not run an action.
  for (const char* wrong : {"{}", R"({"menu": 5})", R"({"click": "middle"})", "["}) {
    EXPECT_EQ(tray(wrong)->status, 400) << wrong;
  }
}

// A bridge whose automatic backup counts a minute in 20 ms.
class BridgeWithShortTick : public Bridge {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    // With real minutes the first automatic backup would come later than the 30 s that
    // events_until listens.
    start({"--timer-tick-ms", "20"});
  }
};

TEST_F(BridgeWithShortTick, TheTimerMakesAutomaticBackups) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::ofstream("slot.sav") << "save";
  std::string game =
      R"({"game": {"name": "Hades", "save_paths": [{"unit_type": "File", "path": ")" +
      std::filesystem::absolute("slot.sav").string() + R"("}]}})";
  ASSERT_EQ(invoke("add_game", game)->status, 200);
  ASSERT_EQ(invoke("set_quick_backup_game", game)->status, 200);

  auto received = events_until("自动备份成功");
  ASSERT_EQ(tray(R"({"menu": "timer.5"})")->status, 200);
  std::string text = received.get();
  // Compared as raw text, so the keys have to stand in this order: body, source, title.
  EXPECT_NE(text.find(R"({"body":"\"Hades\"自动备份成功","source":"QuickBackup","title":"成功"})"),
            std::string::npos)
      << text;
  auto listed = nlohmann::json::parse(invoke("get_backup_list_info", game)->body);
  // Asks for at least one backup, not exactly one, because the timer is still running while the
  // list is fetched.
  ASSERT_FALSE(listed["backups"].empty());
  EXPECT_EQ(listed["backups"][0]["describe"], "Auto Backup Info");
}

TEST_F(Bridge, ServesManyEventStreamsAndRefusesOneTooMany) {
  ASSERT_EQ(invoke("local_config_check")->status, 200);
  std::string game =
      R"({"name": "Demo", "save_paths": [{"unit_type": "File", "path": "/no/such.sav"}]})";
  ASSERT_EQ(invoke("add_game", R"({"game": )" + game + "}")->status, 200);

  constexpr int kMostStreams = 256;
  std::string request = api_head("GET", "/api/events") + "\r\n";
  std::vector<RawConnection> streams;
  for (int i = 0; i < kMostStreams; ++i) {
    streams.emplace_back(port_);
    streams.back().send_text(request);
  }
  // One deadline for all the streams: together they have 10 s. A fresh one for each could add up
  // to 2560 s with 256 streams.
  auto opened = in(10s);
  for (RawConnection& stream : streams) {
    // Every stream is confirmed open before the extra one is tried. Otherwise the extra request
    // could overtake one of them and take its place, and the 503 would go to the wrong connection.
    ASSERT_NE(stream.read_until(": open\n\n", opened).find(": open\n\n"), std::string::npos);
  }
  RawConnection extra(port_);
  extra.send_text(request);
  EXPECT_EQ(status_of(extra.read_until("\r\n", in(10s))), 503);

  // Calls are still answered, and a backup with a missing save notifies every stream.
  client_->set_read_timeout(10s);
  auto saved = invoke("backup_save", R"({"game": )" + game + R"(, "describe": ""})");
  ASSERT_TRUE(saved) << "no answer within 10 s";
  EXPECT_EQ(saved->status, 422);
  auto delivered = in(10s);
  for (RawConnection& stream : streams) {
    // The level is part of the event's data, so once it has arrived the lines before it, which are
    // searched for here, have arrived too.
    EXPECT_NE(
        stream.read_until(R"("level":"error")", delivered).find("event: Notification\ndata: "),
        std::string::npos);
  }
}

// ---- Deleting, debris and names that are not text, through the bridge
// ---------------------------------

namespace fs = std::filesystem;

// A bridge whose games keep their saves beside it, with the calls these tests repeat.
class BridgeGames : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    ASSERT_EQ(invoke("local_config_check")->status, 200);
  }

  // The `game` argument of a game whose one save location is `path` below the working folder.
  static std::string game_json(const std::string& name, const std::string& unit_type,
                               const std::string& path) {
    // The braces around the save path matter: the inner pairs form an object and the level around
    // them a list with that one object. With a level fewer, save_paths would be the object itself.
    // The path is made absolute from the test's working directory.
    return nlohmann::json{
        {"name", name},
        {"save_paths", {{{"unit_type", unit_type}, {"path", fs::absolute(path).string()}}}}}
        .dump();
  }

  httplib::Result call(const std::string& command, const std::string& game,
                       const std::string& more = "") {
    // `more` is pasted in behind the game, so it has to begin with a comma: `, "describe": ""`
    // gives {"game": {...}, "describe": ""}.
    return invoke(command, R"({"game": )" + game + more + "}");
  }

  bool lists(const std::string& name) {
    auto config = invoke("get_local_config");
    EXPECT_EQ(config->status, 200);
    nlohmann::json stored = nlohmann::json::parse(config->body);
    for (const auto& game : stored["games"]) {
      if (game["name"] == name) return true;
    }
    return false;
  }

  nlohmann::json backups(const std::string& game) {
    auto listed = call("get_backup_list_info", game);
    EXPECT_EQ(listed->status, 200) << listed->body;
    // An error body is a string without a "backups" key, so a failed call is recorded above and
    // then treated as an empty list.
    return listed->status == 200 ? nlohmann::json::parse(listed->body)["backups"]
                                 : nlohmann::json::array();
  }

  // The bridge ended at once, as by a crash or kill -9, and started again.
  void kill_and_restart() {
    // SIGKILL cannot be caught, so the bridge gets no chance to clean up. It has to be reaped
    // here, before start overwrites pid_; the new bridge also gets a new port and a new client.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    start({});
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
      names.push_back(item.path().filename().string());
    }
    return names;
  }

  static std::string error_text(const httplib::Result& answer) {
    // Parsing removes the JSON escapes, so a backslash in the message is a single one in the text
    // returned.
    return nlohmann::json::parse(answer->body).get<std::string>();
  }
};

TEST_F(BridgeGames, AKillDuringDeleteGameLeavesTheGameWholeOrGone) {
  std::ofstream("slot.sav") << "save";
  const std::string game = game_json("Hades", "File", "slot.sav");
  constexpr std::size_t kArchives = 1500;
  // Enough archives that removing them takes a while, so that kills land in every step.
  auto populate = [&] {
    ASSERT_EQ(call("add_game", game)->status, 200);
    ASSERT_EQ(call("backup_save", game, R"(, "describe": "")")->status, 200);
    nlohmann::json catalogue = nlohmann::json::parse(read_file("save_data/Hades/Backups.json"));
    std::string archive = catalogue["backups"][0]["path"];
    // One real archive is copied 1500 times under invented dates, from ...-10000 to ...-11499, and
    // each copy is added to the catalogue. That is much faster than making as many backups, and
    // the bridge lists them like its own.
    for (std::size_t i = 0; i < kArchives; ++i) {
      std::string date = "2000-01-01_00-00-" + std::to_string(10000 + i);
      fs::copy_file(archive, "save_data/Hades/" + date + ".zip");
      catalogue["backups"].push_back(
          {{"date", date}, {"describe", ""}, {"path", "./save_data/Hades/" + date + ".zip"}});
    }
    std::ofstream("save_data/Hades/Backups.json") << catalogue.dump(2);
  };
  int whole = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A game that survived the previous round is used again, with all its archives checked; it is
    // built anew only after a deletion went through.
    if (!lists("Hades")) populate();
    // The port is taken now: the restart below gives port_ the new bridge's.
    auto answer = std::async(std::launch::async, [port = port_, game] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      return client.Post("/api/invoke/delete_game", {{"X-Quillfen-Token", kToken}},
                         R"({"game": )" + game + "}", "application/json");
    });
    // The kill comes 0, 3, 6 and so on up to 21 ms after the request was launched, so the rounds
    // stop the deletion at different points.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    kill_and_restart();
    // The call usually breaks off with its connection, so its result is not looked at; it just has
    // to be over before the next round.
    answer.wait();

    // The two permitted outcomes. If the game is still listed, all 1501 backups must be listed and
    // their archives present; if not, its folder must be gone, and deleting it once more still
    // answers with success.
    if (lists("Hades")) {
      ++whole;
      nlohmann::json listed = backups(game);
      ASSERT_EQ(listed.size(), kArchives + 1);
      for (const auto& backup : listed) {
        ASSERT_TRUE(fs::exists(backup["path"].get<std::string>())) << backup["path"];
      }
    } else {
      EXPECT_FALSE(fs::exists("save_data/Hades"));
      EXPECT_EQ(call("delete_game", game)->body, "null");
    }
  }
  std::cout << whole << " of 8 kills left the game whole\n";
}

TEST_F(BridgeGames, ABackupWhoseCatalogueCannotBeWrittenLeavesNoArchive) {
  std::ofstream("slot.sav") << "save";
  const std::string game = game_json("Hades", "File", "slot.sav");
  ASSERT_EQ(call("add_game", game)->status, 200);
  // The running bridge has to be replaced, because a limit set in the test process reaches a
  // bridge only when it is started afterwards.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  {
    // The bridge inherits a limit that fails every write beyond 64 KiB, as a full disk would.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited{64 << 10, saved.rlim_max};
    // A write beyond the limit raises SIGXFSZ, which would kill the bridge. An ignored signal
    // stays ignored across exec, so the bridge sees a failed write instead. Only the soft limit is
    // lowered, which lets the test restore its own after the start.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    start({});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
  }
  // The archive fits, the catalogue listing it with this description does not.
  nlohmann::json describe = std::string(256 << 10, 'd');
  // The second attempt shows that the first left nothing behind that changes the outcome. The
  // description of 256 KiB is four times the limit, so writing the catalogue fails both times.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto saved = call("backup_save", game, R"(, "describe": )" + describe.dump());
    EXPECT_EQ(saved->status, 422);
    EXPECT_EQ(names_in("save_data/Hades"), std::vector<std::string>{"Backups.json"});
  }
  EXPECT_TRUE(backups(game).empty());
}

TEST_F(BridgeGames, AddGameOverAFolderWithoutCatalogueRecoversItsArchives) {
  std::ofstream("slot.sav") << "save";
  const std::string game = game_json("Hades", "File", "slot.sav");
  ASSERT_EQ(call("add_game", game)->status, 200);
  ASSERT_EQ(call("backup_save", game, R"(, "describe": "first")")->status, 200);
  nlohmann::json made = backups(game)[0];
  // Leaves the archive without anything that lists it; adding the same game again then has to find
  // it by its file.
  fs::remove("save_data/Hades/Backups.json");

  auto added = call("add_game", game);
  EXPECT_EQ(added->body, "null");
  nlohmann::json listed = backups(game);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["date"], made["date"]);
  // The date survives because the archive carries it, while the description was kept in the
  // catalogue and is lost with it.
  EXPECT_EQ(listed[0]["describe"], "");
  EXPECT_TRUE(fs::exists(listed[0]["path"].get<std::string>()));
}

TEST_F(BridgeGames, ASaveNamedWithBytesThatAreNotTextFailsTheBackupNamingIt) {
  fs::create_directories("saves");
  std::ofstream("saves/fine.sav") << "fine";
  // The byte 0xff does not occur in valid UTF-8, yet Linux accepts it in a file name.
  std::ofstream("saves/\xff.sav") << "odd name";
  const std::string game = game_json("Hades", "Folder", "saves");
  ASSERT_EQ(call("add_game", game)->status, 200);
  auto saved = call("backup_save", game, R"(, "describe": "")");
  EXPECT_EQ(saved->status, 422);
  // The message shows the byte as the four characters \xff, so the user can tell which file is
  // meant. One such name fails the whole backup, although fine.sav could be saved.
  EXPECT_NE(error_text(saved).find(fs::absolute("saves").string() + "/\\xff.sav"),
            std::string::npos)
      << error_text(saved);
  EXPECT_EQ(names_in("save_data/Hades"), std::vector<std::string>{"Backups.json"});
}

TEST_F(BridgeGames, ASafetyFolderNameThatIsNotTextFailsRestoresWithoutGrowingIt) {
  std::ofstream("slot.sav") << "save";
  const std::string game = game_json("Hades", "File", "slot.sav");
  ASSERT_EQ(call("add_game", game)->status, 200);
  ASSERT_EQ(call("backup_save", game, R"(, "describe": "")")->status, 200);
  std::string date = backups(game)[0]["date"];
  fs::create_directories("save_data/Hades/extra_backup");
  for (const char* name : {"\xfe.zip", "a.zip", "b.zip", "c.zip"}) {
    std::ofstream(fs::path("save_data/Hades/extra_backup") / name) << "";
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto restored = call("apply_backup", game, R"(, "date": ")" + date + "\"");
    EXPECT_EQ(restored->status, 422);
    EXPECT_EQ(error_text(restored),
              "Cannot convert path to string: \"./save_data/Hades/extra_backup/\\xfe.zip\"");
    // Still the four files made above after each attempt: a restore that fails on the folder must
    // not have added a safety copy to it first.
    EXPECT_EQ(names_in("save_data/Hades/extra_backup").size(), 4u);
  }
}

TEST_F(BridgeGames, AKillDuringTheMovesOfARestoreIsSettledAllOldOrAllNewAtTheNextStart) {
  constexpr int kFiles = 2000;
  // The archive's saves; the live ones older, and without the last files, which the restore adds.
  auto write_saves = [](const std::string& state, int count) {
    // Starts from an empty folder, so no file of an earlier state remains. Even numbers go to the
    // top folder and odd ones to the subfolder, each with the state and its number as content,
    // e.g. "new 7" in saves/deep/f7.
    fs::remove_all("saves");
    fs::create_directories("saves/deep");
    for (int i = 0; i < count; ++i) {
      std::ofstream(fs::path(i % 2 == 0 ? "saves" : "saves/deep") / ("f" + std::to_string(i)))
          << state << " " << i;
    }
  };
  write_saves("new", kFiles);
  const testing::Tree new_saves = testing::read_tree("saves");
  const std::string game = game_json("Hades", "Folder", "saves");
  ASSERT_EQ(call("add_game", game)->status, 200);
  ASSERT_EQ(call("backup_save", game, R"(, "describe": "")")->status, 200);
  const std::string date = backups(game)[0]["date"];
  const fs::path record = "Quillfen.restore.json";
  auto restore = [this, game, date] {
    // Uses its own client, as start replaces client_. It also reads port_, so a call running in
    // the background has to be over before the next start.
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return client.Post("/api/invoke/apply_backup", {{"X-Quillfen-Token", kToken}},
                       R"({"game": )" + game + R"(, "date": ")" + date + "\"}", "application/json");
  };
  int killed_while_moving = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // 1950 old files against 2000 in the archive: the restore has to replace files and to add 50,
    // and going back to the old state means removing those again.
    write_saves("old", kFiles - 50);
    const testing::Tree old_saves = testing::read_tree("saves");
    auto answer = std::async(std::launch::async, restore);
    // The record appears just before the first move.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    // The delay grows from 0 to 18 ms over the ten rounds, so that the kills spread over the time
    // the moves take.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    answer.wait();
    // The record is still there if the restore had not finished, so this counts the rounds in
    // which the kill really interrupted it.
    if (fs::exists(record)) ++killed_while_moving;
    start({});
    // The start settles the restore beside its first requests.
    deadline = std::chrono::steady_clock::now() + 30s;
    while (fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists("tmp"));
    testing::Tree seen = testing::read_tree("saves");
    // Whole trees are compared, so a single file of the other state, one too many or one too few
    // fails the round.
    EXPECT_TRUE(seen == old_saves || seen == new_saves)
        << "the live saves are mixed: " << testing::describe(seen).substr(0, 400);
  }
  // If no kill had struck during the moves, the rounds would have proved nothing about settling an
  // interrupted restore.
  EXPECT_GT(killed_while_moving, 0);
  // After all the kills an undisturbed restore still has to work and give exactly the archive's
  // saves.
  auto restored = restore();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->body, "null");
  EXPECT_EQ(testing::read_tree("saves"), new_saves);
}

TEST_F(BridgeGames, StartUpTidiesWhatAKilledRunLeftBehind) {
  std::ofstream("slot.sav") << "save";
  const std::string game = game_json("Hades", "File", "slot.sav");
  ASSERT_EQ(call("add_game", game)->status, 200);
  ASSERT_EQ(call("backup_save", game, R"(, "describe": "")")->status, 200);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // As a killed run leaves them: the listed game set aside by a deletion, one already unlisted,
  // and temporary siblings from before the crash.
  fs::create_directories("save_data/.quillfen\\deleting/Gone");
  // Hades is still in the configuration, so its folder has to be moved back; Gone is not, so its
  // folder has to be removed. On Linux the backslash is an ordinary character, which makes
  // ".quillfen\deleting" one folder name.
  fs::rename("save_data/Hades", "save_data/.quillfen\\deleting/Hades");
  std::ofstream("save_data/.quillfen\\deleting/Gone/Backups.json") << "{}";
  const std::vector<fs::path> stale = {".Quillfen.config.json.quillfen-tmp-Ab12Cd",
                                       "save_data/.quillfen\\deleting/Hades/"
                                       ".Backups.json.quillfen-tmp-Ef34Gh"};
  for (const fs::path& path : stale) {
    std::ofstream(path) << "left by a crash";
    // Dated an hour back, so that the files are clearly older than the bridge about to start.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  start({});
  // start returns as soon as the bridge answers, which may be before the tidying is done, so the
  // test polls for the result.
  auto tidied = [&] {
    return !fs::exists("save_data/.quillfen\\deleting") &&
           std::ranges::none_of(stale, [](const fs::path& path) { return fs::exists(path); });
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!tidied() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists("save_data/.quillfen\\deleting"));
  for (const fs::path& path : stale) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  std::vector<std::string> left = names_in("save_data");
  // Directory order is not defined, so the names are sorted before the comparison.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Hades", std::string(kTreeMarkName)}));
  EXPECT_EQ(backups(game).size(), 1u);
}

// A session whose watching process and game both ended without the exit backup (a window quit,
// a kill) gets it when the bridge starts.
TEST_F(BridgeGames, StartUpMakesTheExitBackupASessionCutShortMissed) {
  std::ofstream("slot.sav") << "before";
  const std::string game = game_json("Hades", "File", "slot.sav");
  ASSERT_EQ(call("add_game", game)->status, 200);
  ASSERT_EQ(call("backup_save", game, R"(, "describe": "")")->status, 200);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // The save now differs from the one backup there is, as it would after a session of play.
  std::ofstream("slot.sav") << "played";
  // Process ids that no process has: both ended long ago.
  fs::create_directories("plays");
  // 0x3ffffff0 is 1073741808, far above the 4194304 that Linux allows as a limit for process ids.
  // Neither the owner nor the watcher can therefore be found alive, and the session counts as
  // ended.
  std::ofstream("plays/1-2.json") << nlohmann::json{
      {"game", "Hades"},
      {"started", std::time(nullptr) - 60},
      {"owner", {{"pid", 0x3ffffff0}, {"started", 1}}},
      {"watcher",
       {{"pid", 0x3ffffff1},
        {"started", 1}}}}.dump();
  start({});
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The missed backup is made while the bridge is already answering, so the list is asked again
  // until the second entry appears.
  while (backups(game).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  auto made = backups(game);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made.back()["describe"], "Auto Backup on Exit");
  // The record has to be used up, or the next start would take the same session for an unfinished
  // one again.
  EXPECT_TRUE(fs::is_empty("plays"));
}

}  // namespace
}  // namespace quillfen
