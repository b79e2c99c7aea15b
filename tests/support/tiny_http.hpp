// A small scriptable HTTP/1.1 server on 127.0.0.1 for fault tests: every request is recorded
// and answered by a handler, which may also leave the request unanswered for good. Each
// connection is served on a thread of its own, so the handler may be called from several threads
// at once when clients overlap, and one held request does not hold the others.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillfen::testing {

class TinyHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
      auto found = headers.find(name);
      return found == headers.end() ? std::string() : found->second;
    }
    bool has(const std::string& name) const { return headers.count(name) != 0; }
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool hang = false;  // accept the request and never answer
    // A Content-Length larger than the body: the answer stops short and the connection closes.
    std::size_t announced = 0;
    // No Content-Length at all: the body ends when the connection closes.
    bool unsized = false;
    // When not zero, the body goes out one byte per this interval (until the server stops).
    std::chrono::milliseconds trickle{0};
    // Further header lines of the answer, such as a proxied server's ETag.
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit TinyHttpServer(Handler handler);
  ~TinyHttpServer();

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const;

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serve();
  void serve_connection(int fd);
  void join_finished(bool all);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::list<Connection> connections_;  // touched by the accepting thread only
  std::thread thread_;
};

}  // namespace quillfen::testing
