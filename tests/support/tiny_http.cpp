/*
 * Serves scripted HTTP answers over real loopback sockets, so that a client can be tested against
 * slow, cut-off or absent replies. One thread accepts connections and gives each a thread of its
 * own, which parses requests from a byte buffer, calls the handler, records the request and then
 * writes the reply as scripted. Waits for incoming bytes poll in 50 ms steps and look at the
 * shared stop flag, which lets the destructor end threads whose client stays silent.
 */
#include "tiny_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace quillfen::testing {

namespace {

// Waits until `fd` is readable or the server stops; false when stopping.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, 50);
    if (ready > 0) return true;
    if (ready < 0) return false;
  }
  return false;
}

// A send may take only part of the bytes, so it repeats from where it stopped. MSG_NOSIGNAL turns
// a client that has gone away into a failed send; without it SIGPIPE would end the whole test
// process.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Drops a trailing carriage return too; text of blanks alone gives an empty string.
std::string trim(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t");
  std::size_t end = text.find_last_not_of(" \t\r");
  return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

// `name` must be given in lower case, as only the reply's own names are lowered here.
bool has_header(const TinyHttpServer::Reply& reply, const std::string& name) {
  for (const auto& header : reply.headers) {
    if (lower(header.first) == name) return true;
  }
  return false;
}

}  // namespace

TinyHttpServer::TinyHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the system picks a free one and getsockname reads it back; several
  // servers can then run at once.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TinyHttpServer::~TinyHttpServer() {
  // The flag goes first: serve() leaves its loop on it and joins the connection threads before
  // this join returns, so no thread uses the members once they are destroyed.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::vector<TinyHttpServer::Request> TinyHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TinyHttpServer::serve() {
  while (wait_readable(listener_, stopping_)) {
    join_finished(false);
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    // Shared between the list entry and the thread, which sets it as its last act, so joining a
    // thread marked done hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, done] {
                              serve_connection(fd);
                              ::close(fd);
                              *done = true;
                            }),
                            done});
  }
  join_finished(true);
}

// Ended connections are joined as new ones come, so that a long test holds no pile of threads;
// at the end every one is (each sees the server stopping within its poll interval).
void TinyHttpServer::join_finished(bool all) {
  for (auto connection = connections_.begin(); connection != connections_.end();) {
    if (all || *connection->done) {
      connection->thread.join();
      connection = connections_.erase(connection);
    } else {
      ++connection;
    }
  }
}

// Answers the requests of one connection, one after another, until the client closes it.
void TinyHttpServer::serve_connection(int fd) {
  std::string buffer;
  auto read_more = [&]() {
    if (!wait_readable(fd, stopping_)) return false;
    char chunk[8192];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  while (true) {
    std::size_t head_end;
    // Bytes read beyond the head stay in the buffer: they belong to the body or to the next
    // request.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return;
    }
    Request request;
    std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t space = request_line.find(' ');
    request.method = request_line.substr(0, space);
    // The text between the first and the last space: "/a" from "GET /a HTTP/1.1".
    request.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
    while (line_end != std::string::npos) {
      std::size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
      }
      line_end = next;
    }
    if (request.has("transfer-encoding")) return;  // never expected from the client
    std::size_t length =
        request.has("content-length") ? std::stoul(request.header("content-length")) : 0;
    while (buffer.size() < length) {
      if (!read_more()) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    Reply reply = handler_(request);
    {
      // Recorded after the handler has run but before anything is sent, so a client that has its
      // reply finds its request in requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (reply.hang) {
      while (!stopping_) ::poll(nullptr, 0, 50);
      return;
    }
    // With a body of 3 bytes and `announced` 10 the head promises 10 bytes; with the default 0 it
    // promises 3.
    std::string answer_head =
        "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n" +
        (reply.unsized
             ? std::string("Connection: close\r\n")
             : "Content-Length: " + std::to_string(std::max(reply.body.size(), reply.announced)) +
                   "\r\n") +
        (reply.status == 207 && !has_header(reply, "content-type")
             ? "Content-Type: application/xml\r\n"
             : "");
    for (const auto& [name, value] : reply.headers) answer_head += name + ": " + value + "\r\n";
    answer_head += "\r\n";
    if (!send_all(fd, answer_head)) return;
    if (reply.trickle.count() == 0) {
      if (!send_all(fd, reply.body)) return;
    } else {
      for (char byte : reply.body) {
        if (stopping_ || !send_all(fd, std::string(1, byte))) return;
        std::this_thread::sleep_for(reply.trickle);
      }
    }
    // The client can tell the end of such an answer only by the connection closing.
    if (reply.unsized || reply.announced > reply.body.size()) return;
  }
}

}  // namespace quillfen::testing
