// Real WebDAV servers for tests, started from their Debian packages on a free 127.0.0.1 port with
// a private configuration and storage in a temporary folder, and stopped by pid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tiny_http.hpp"

namespace quillfen::testing {

enum class DavKind { Apache, Nginx, Lighttpd, Rclone };

const char* to_string(DavKind kind);

// Sends the raw request `text` to 127.0.0.1:`port` and reads the answer until the server closes
// the connection; empty when nothing listens there.
std::string simple_request(int port, const std::string& text);

// Passes `request` on to the server at 127.0.0.1:`port` with all its end-to-end headers (over
// HTTP/1.0, so that the answer is never chunked), with `body` in place of its own when given,
// and answers what the server answered, its end-to-end headers included (ETag, Lock-Token...).
TinyHttpServer::Reply forward(int port, const TinyHttpServer::Request& request,
                              const std::string* body = nullptr);

class DavServer {
 public:
  // Apache also serves "/private" (storage private_storage()) behind Basic authentication.
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "pa:ss 密码";

  // Starts a server of `kind`; nullptr with `why` set when it cannot run here. `why` ends in
  // "is not installed" when the server's program is missing, which tests take as a reason to
  // skip; not when the environment variable QUILLFEN_NO_SKIP is set, so that they fail.
  static std::unique_ptr<DavServer> start(DavKind kind, std::string* why);
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  // The WebDAV address, "http://127.0.0.1:<port>/dav", without a trailing "/".
  std::string endpoint() const;
  std::string private_endpoint() const;
  // The folder the endpoint serves.
  std::filesystem::path storage() const { return dir_ / "www" / "dav"; }
  std::filesystem::path private_storage() const { return dir_ / "www" / "private"; }

  // Writes `content` to storage()/`path`, creating folders, owned by the user the server runs as.
  void seed(const std::string& path, const std::string& content);

  // Apache only: "METHOD /path STATUS" for every request since the last call, in the order they
  // were served (one worker, so the log order is the order of arrival).
  std::vector<std::string> take_requests();

 private:
  DavServer(DavKind kind, std::filesystem::path dir, int port)
      : kind_(kind), dir_(std::move(dir)), port_(port) {}
  bool launch(std::string* why);

  DavKind kind_;
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
  std::size_t log_offset_ = 0;
  int marker_ = 0;
};

}  // namespace quillfen::testing
