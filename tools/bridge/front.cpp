#include "front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace quillfen::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// From the moment the front waits for a request (a new connection, or the end of the previous
// answer) to the request's last byte; an idle kept-alive connection is closed after it too.
constexpr auto kRequestTime = std::chrono::seconds(10);
// A refusal goes out and what the client still sends is dropped for this long, so that a client
// still sending its body reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// A worker gives up on a client that has not taken its answer in this time.
constexpr auto kWriteTime = std::chrono::seconds(30);
// Beyond this many connections waiting for a request, the one waiting longest is dropped, so
// that a new caller always gets in.
constexpr std::size_t kMostWaiting = 512;
constexpr std::size_t kMostStreams = 256;
// Event text a stream may have unwritten before the front gives up on its reader.
constexpr std::size_t kMostStreamBacklog = 1 << 20;
// The largest argument object a command takes by far is a configuration.
constexpr std::size_t kMostBodyBytes = 4 << 20;
// Commands may run for minutes (a backup of large saves), each holding a worker; the page's
// files take a worker only as long as the client reads.
constexpr std::size_t kApiWorkers = 32;
constexpr std::size_t kPageWorkers = 8;
constexpr std::size_t kReadChunk = 16 * 1024;

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n"
    // Tells the page at once that the stream is open.
    ": open\n\n";

std::string refusal(int status) {
  struct Text {
    int status;
    std::string_view reason;
    std::string_view body;
  };
  static constexpr Text kTexts[] = {
      {400, "Bad Request", R"("malformed request")"},
      {403, "Forbidden", R"("forbidden")"},
      {413, "Payload Too Large", R"("request body too large")"},
      {431, "Request Header Fields Too Large", R"("request head too large")"},
      {501, "Not Implemented", R"("a request body needs a Content-Length")"},
      {503, "Service Unavailable", R"("too many event streams")"},
  };
  const Text& text = *std::find_if(std::begin(kTexts), std::end(kTexts),
                                   [status](const Text& each) { return each.status == status; });
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(text.reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(text.body);
}

// One complete request for httplib to read, and the socket its answer goes to.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}

  bool broken() const { return broken_; }

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* data, std::size_t size) override {
    std::size_t count = std::min(size, request_.size() - read_);
    std::copy_n(request_.data() + read_, count, data);
    read_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, std::size_t size) override {
    if (!deadline_) deadline_ = Clock::now() + kWriteTime;
    for (std::size_t written = 0; written < size && !broken_;) {
      ssize_t sent = ::send(fd_, data + written, size - written, MSG_NOSIGNAL);
      if (sent > 0) {
        written += static_cast<std::size_t>(sent);
      } else if (!(sent < 0 && (errno == EAGAIN || errno == EINTR)) || !wait_writable()) {
        broken_ = true;
      }
    }
    return broken_ ? -1 : static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    describe(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    describe(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool wait_writable() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    pollfd writable{fd_, POLLOUT, 0};
    return left > 0 && ::poll(&writable, 1, static_cast<int>(left)) > 0;
  }

  void describe(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = "";
    bool known = name(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                 inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr;
    ip = text;
    port = known ? ntohs(address.sin_port) : 0;
  }

  int fd_;
  std::string request_;
  std::size_t read_ = 0;
  std::optional<Clock::time_point> deadline_;
  bool broken_ = false;
};

}  // namespace

Front::Front(Routes& routes, Access access)
    : routes_(routes),
      access_(std::move(access)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      api_workers_(kApiWorkers),
      page_workers_(kPageWorkers) {}

Front::~Front() {
  if (listener_ >= 0) close(listener_);
  close(wake_);
}

bool Front::listen(int port) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return wake_ >= 0 && listener_ >= 0 &&
         bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(listener_, SOMAXCONN) == 0;
}

void Front::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  eventfd_write(wake_, 1);
}

void Front::publish(std::string text) {
  std::lock_guard lock(mutex_);
  published_.push_back(std::move(text));
  eventfd_write(wake_, 1);
}

void Front::run() {
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    take_handovers();
    Clock::time_point now = Clock::now();
    drop_expired(now);

    polled.clear();
    polled.push_back({wake_, POLLIN, 0});
    polled.push_back({now < accept_paused_until_ ? -1 : listener_, POLLIN, 0});
    for (const auto& [fd, connection] : connections_) {
      short events = POLLIN;
      if (!connection.output.empty())
        events = connection.state == Connection::State::kStreaming ? POLLIN | POLLOUT : POLLOUT;
      polled.push_back({fd, events, 0});
    }
    if (::poll(polled.data(), polled.size(), poll_timeout_ms(now)) < 0) continue;

    eventfd_t ignored;
    if (polled[0].revents) eventfd_read(wake_, &ignored);
    // Connections before new ones: a socket number freed here must not be taken by a new
    // connection while its old events are still being handled.
    for (std::size_t i = 2; i < polled.size(); ++i) {
      if (polled[i].revents) on_ready(polled[i].fd, polled[i].revents);
    }
    if (polled[1].revents) accept_connections();
  }

  close(listener_);
  listener_ = -1;
  while (!connections_.empty()) drop(connections_.begin()->first);
  api_workers_.shutdown();
  page_workers_.shutdown();
  for (const auto& [fd, rest] : returned_) close(fd);
}

void Front::take_handovers() {
  std::vector<std::pair<int, std::string>> returned;
  std::vector<std::string> published;
  {
    std::lock_guard lock(mutex_);
    returned.swap(returned_);
    published.swap(published_);
  }
  for (auto& [fd, rest] : returned) {
    Connection& connection = connections_[fd];
    connection.input = std::move(rest);
    connection.deadline = Clock::now() + kRequestTime;
    // The client may have sent its next request with the last one.
    examine(fd, connection);
  }
  if (published.empty()) return;
  std::vector<int> overrun;
  for (auto& [fd, connection] : connections_) {
    if (connection.state != Connection::State::kStreaming) continue;
    for (const std::string& text : published) connection.output += text;
    if (connection.output.size() > kMostStreamBacklog) overrun.push_back(fd);
  }
  for (int fd : overrun) drop(fd);
}

void Front::accept_connections() {
  for (;;) {
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: what waits longest makes room; with nothing waiting, try again soon
      // rather than spin on a listener that stays readable.
      if ((errno == EMFILE || errno == ENFILE) && !make_room(1)) {
        accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
      }
      return;
    }
    make_room(kMostWaiting);
    connections_[fd].deadline = Clock::now() + kRequestTime;
  }
}

bool Front::make_room(std::size_t most_waiting) {
  std::size_t waiting = 0;
  auto longest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.state != Connection::State::kWaiting) continue;
    ++waiting;
    if (longest == connections_.end() || it->second.deadline < longest->second.deadline) {
      longest = it;
    }
  }
  if (waiting < most_waiting) return false;
  drop(longest->first);
  return true;
}

void Front::on_ready(int fd, short events) {
  auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  Connection& connection = found->second;
  if (events & POLLOUT) {
    flush(fd, connection);
    if (!connections_.contains(fd)) return;
  }
  if (!(events & (POLLIN | POLLHUP | POLLERR))) return;

  char buffer[kReadChunk];
  ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) return drop(fd);
  // A stream's client has nothing to say, and a refused one is no longer listened to.
  if (connection.state != Connection::State::kWaiting) return;
  connection.input.append(buffer, static_cast<std::size_t>(got));
  examine(fd, connection);
}

void Front::examine(int fd, Connection& connection) {
  auto head = read_request_head(connection.input);
  if (!head) return refuse(fd, connection, head.error());
  if (!*head) return;
  const RequestHead& request = **head;
  bool guarded = Access::guards(request.target);
  if (guarded && !access_.admits(request)) return refuse(fd, connection, 403);
  // Only a caller with the token may make the bridge hold a body.
  if (request.body_size > (guarded ? kMostBodyBytes : 0)) return refuse(fd, connection, 413);
  if (guarded && request.method == "GET" && path_of(request.target) == "/api/events") {
    return open_stream(fd, connection);
  }
  std::size_t size = request.size + request.body_size;
  if (connection.input.size() < size) return;

  std::string rest = connection.input.substr(size);
  connection.input.resize(size);
  httplib::ThreadPool& workers = guarded ? api_workers_ : page_workers_;
  workers.enqueue([this, fd, request = std::move(connection.input), rest = std::move(rest)] {
    answer(fd, std::move(request), std::move(rest));
  });
  connections_.erase(fd);
}

void Front::refuse(int fd, Connection& connection, int status) {
  connection.state = Connection::State::kRefusing;
  connection.input.clear();
  connection.output = refusal(status);
  connection.deadline = Clock::now() + kLingerTime;
  flush(fd, connection);
}

void Front::open_stream(int fd, Connection& connection) {
  if (streams_ >= kMostStreams) return refuse(fd, connection, 503);
  ++streams_;
  connection.state = Connection::State::kStreaming;
  connection.input.clear();
  connection.output = kStreamHead;
  flush(fd, connection);
}

void Front::flush(int fd, Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t sent = send(fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (sent <= 0) return drop(fd);
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
  if (connection.state == Connection::State::kRefusing) {
    shutdown(fd, SHUT_WR);
    connection.state = Connection::State::kLingering;
  }
}

void Front::drop(int fd) {
  auto found = connections_.find(fd);
  if (found->second.state == Connection::State::kStreaming) --streams_;
  connections_.erase(found);
  close(fd);
}

void Front::drop_expired(Clock::time_point now) {
  std::vector<int> expired;
  for (const auto& [fd, connection] : connections_) {
    if (connection.state != Connection::State::kStreaming && connection.deadline <= now) {
      expired.push_back(fd);
    }
  }
  for (int fd : expired) drop(fd);
}

int Front::poll_timeout_ms(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (now < accept_paused_until_) next = accept_paused_until_;
  for (const auto& [fd, connection] : connections_) {
    if (connection.state == Connection::State::kStreaming) continue;
    if (!next || connection.deadline < *next) next = connection.deadline;
  }
  if (!next) return -1;
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::max<decltype(wait)>(wait, 0));
}

void Front::answer(int fd, std::string request, std::string rest) {
  RequestStream stream(fd, std::move(request));
  bool closing = false;
  // httplib compresses a whole answer with Brotli at its highest quality whenever the client
  // accepts it, which takes seconds for the page's script on every load and gains nothing on
  // loopback.
  bool answered = routes_.process_request(stream, false, closing, [](httplib::Request& request) {
    request.headers.erase("Accept-Encoding");
  });
  std::lock_guard lock(mutex_);
  if (!answered || closing || stream.broken() || stopping_) {
    close(fd);
    return;
  }
  returned_.emplace_back(fd, std::move(rest));
  eventfd_write(wake_, 1);
}

}  // namespace quillfen::bridge
