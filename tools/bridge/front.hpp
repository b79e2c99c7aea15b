// The bridge's HTTP front on 127.0.0.1. One thread holds every connection while it is idle, while
// its request is still arriving, while it receives events, and while a refusal goes out; only a
// complete request within the limits reaches a worker, which answers it through httplib's routes.
// So a client that connects and waits, sends slowly, or listens to events never holds a worker,
// and what a client without the token can cost is one bounded head for a bounded time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "access.hpp"

namespace quillfen::bridge {

// httplib's routing and answering, fed one complete request at a time.
class Routes : public httplib::Server {
 public:
  using httplib::Server::process_request;
};

class Front {
 public:
  // `routes` answers every request but the event stream, which the front serves itself.
  Front(Routes& routes, Access access);
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Listens on 127.0.0.1:`port`; false when the port cannot be had.
  bool listen(int port);
  // Serves until stop(), then waits for the requests in the workers' hands.
  void run();
  // Safe from any thread.
  void stop();
  // Sends a server-sent-event text to every open event stream. Safe from any thread.
  void publish(std::string text);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    enum class State {
      kWaiting,    // for (the rest of) a request
      kRefusing,   // writing a refusal, then lingering
      kLingering,  // reading and dropping what the client still sends, so it sees the refusal
      kStreaming,  // an event stream
    };
    State state = State::kWaiting;
    std::string input;   // received and not yet answered
    std::string output;  // to be written
    Clock::time_point deadline;
  };

  void take_handovers();
  void accept_connections();
  // Drops the connection waiting longest when `most_waiting` or more wait; says whether it did.
  bool make_room(std::size_t most_waiting);
  void on_ready(int fd, short events);
  void examine(int fd, Connection& connection);
  void refuse(int fd, Connection& connection, int status);
  void open_stream(int fd, Connection& connection);
  void flush(int fd, Connection& connection);
  void drop(int fd);
  void drop_expired(Clock::time_point now);
  int poll_timeout_ms(Clock::time_point now) const;

  // Runs on a worker.
  void answer(int fd, std::string request, std::string rest);

  Routes& routes_;
  Access access_;
  int listener_ = -1;
  int wake_ = -1;
  Clock::time_point accept_paused_until_{};
  std::map<int, Connection> connections_;  // by socket; only the front's thread touches it
  std::size_t streams_ = 0;

  std::mutex mutex_;  // guards what other threads hand over
  bool stopping_ = false;
  std::vector<std::pair<int, std::string>> returned_;  // kept-alive sockets and unread bytes
  std::vector<std::string> published_;

  httplib::ThreadPool api_workers_;
  httplib::ThreadPool page_workers_;
};

}  // namespace quillfen::bridge
