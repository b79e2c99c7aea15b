/*
 * Runs a real WebDAV server as a child process in a temporary folder of its own and talks to it
 * over plain sockets. Starting goes from finding the program, through making the folder and
 * writing a configuration, to fork and exec, and then to polling until an HTTP answer comes back.
 * The object owns both the process and the folder from before the launch, so a failed start is
 * undone by the same destructor as a finished test. Requests can also be relayed to the server
 * through forward, and Apache's access log is read back in slices, one for each call of
 * take_requests.
 */
#include "dav_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quillfen::testing {

namespace fs = std::filesystem;

namespace {

// Binding to port 0 lets the kernel pick the number, and getsockname reads it back. The socket is
// closed so that the server can bind that port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "Connection: close" matters: simple_request reads until the server hangs up, so a connection
// kept alive would hold it until the server's timeout.
std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// A file that does not exist yet reads as an empty string, which launch and take_requests count on
// for logs the server may not have created.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Looks in fixed folders and not in PATH, because daemons live in the sbin folders, which an
// ordinary user's PATH may lack.
bool on_path(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Hands `path` (and everything below) to the user Apache drops to when started as root.
void give_to_web_user(const fs::path& path) {
  // Same test as for the "User" line in apache_config: without root, Apache keeps the identity of
  // the test and already owns the files.
  if (::geteuid() != 0) return;
  passwd* user = ::getpwnam("www-data");
  if (user == nullptr) return;
  ::chown(path.c_str(), user->pw_uid, user->pw_gid);
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
  }
}

// Everything Apache writes goes below `dir`, so servers of several tests do not meet. The "plain"
// log format yields lines such as "PUT /dav/a.sav 201", which take_requests hands out unchanged.
std::string apache_config(const fs::path& dir, int port) {
  std::string d = dir.string();
  std::string modules = "/usr/lib/apache2/modules/";
  std::string config;
  for (const char* module : {"mpm_prefork", "authz_core", "authn_core", "authn_file", "authz_user",
                             "auth_basic", "dir", "dav", "dav_fs"}) {
    config +=
        "LoadModule " + std::string(module) + "_module " + modules + "mod_" + module + ".so\n";
  }
  if (::geteuid() == 0) config += "User www-data\nGroup www-data\n";
  // The short KeepAliveTimeout limits how long an idle client can occupy the only worker; until it
  // is released, the marker request of take_requests has to wait.
  config += "ServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) + "\n" +
            "DefaultRuntimeDir " + d + "/run\nPidFile " + d + "/run/httpd.pid\n" + "ErrorLog " + d +
            "/error.log\nLogLevel warn\n" + "LogFormat \"%m %U %>s\" plain\nCustomLog " + d +
            "/access.log plain\n" +
            // One worker: the log lists requests in the order they arrived.
            "StartServers 1\nMinSpareServers 1\nMaxSpareServers 1\nServerLimit 1\n"
            "MaxRequestWorkers 1\nKeepAliveTimeout 1\n" +
            "DavLockDB " + d + "/lock/DavLock\nDocumentRoot " + d + "/www\n" + "<Directory " + d +
            "/www>\n  Require all granted\n  DirectoryIndex index.html\n" +
            "</Directory>\n<Directory " + d + "/www/dav>\n  Dav On\n</Directory>\n" +
            "<Directory " + d + "/www/private>\n  Dav On\n  AuthType Basic\n  AuthName dav\n" +
            "  AuthUserFile " + d + "/htpasswd\n  Require valid-user\n</Directory>\n";
  return config;
}

std::string nginx_config(const fs::path& dir, int port) {
  std::string d = dir.string();
  std::string config;
  // Started as root, nginx would otherwise run its worker as an unprivileged user that cannot
  // write to the folders root made here.
  if (::geteuid() == 0) config += "user root;\n";
  // "daemon off" keeps the server in the forked process, so that pid_ stays the one to wait for
  // and signal. The temp paths replace defaults outside `dir`, and a body size of 0 lifts the
  // upload limit.
  config += "daemon off;\nworker_processes 1;\npid " + d + "/run/nginx.pid;\nerror_log " + d +
            "/error.log;\nload_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n" +
            "events { worker_connections 64; }\nhttp {\n  access_log " + d + "/access.log;\n" +
            "  client_body_temp_path " + d + "/tmp/body;\n  proxy_temp_path " + d +
            "/tmp/proxy;\n  fastcgi_temp_path " + d + "/tmp/fastcgi;\n  uwsgi_temp_path " + d +
            "/tmp/uwsgi;\n  scgi_temp_path " + d + "/tmp/scgi;\n" +
            "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + d +
            "/www;\n    location /dav/ {\n      dav_methods PUT DELETE MKCOL COPY MOVE;\n" +
            "      dav_ext_methods PROPFIND OPTIONS;\n      client_max_body_size 0;\n" +
            "    }\n  }\n}\n";
  return config;
}

std::string lighttpd_config(const fs::path& dir, int port) {
  std::string d = dir.string();
  // The URL pattern turns WebDAV on for "/dav" and "/dav/a.sav" but not for "/davx".
  return "server.document-root = \"" + d + "/www\"\nserver.bind = \"127.0.0.1\"\n" +
         "server.port = " + std::to_string(port) + "\nserver.modules = (\"mod_webdav\")\n" +
         "server.errorlog = \"" + d + "/error.log\"\nserver.upload-dirs = (\"" + d + "/tmp\")\n" +
         "server.modules += (\"mod_accesslog\")\naccesslog.filename = \"" + d +
         "/access.log\"\n$HTTP[\"url\"] =~ \"^/dav($|/)\" {\n  webdav.activate = \"enable\"\n" +
         "  webdav.is-readonly = \"disable\"\n}\n";
}

}  // namespace

// The end of the answer is the end of the connection, so `text` must be HTTP/1.0 or ask for
// "Connection: close". A request that could not be written whole also gives an empty answer.
std::string simple_request(int port, const std::string& text) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::string answer;
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

TinyHttpServer::Reply forward(int port, const TinyHttpServer::Request& request,
                              const std::string* body) {
  // These belong to one connection and are not copied in either direction; Host and Content-Length
  // are written anew below. Passing "expect" on could bring an interim 100 answer, which would be
  // taken for the final one. Request header names are compared as they stand, in lower case.
  static const std::set<std::string> kHop{"host",       "connection",        "content-length",
                                          "keep-alive", "transfer-encoding", "expect"};
  const std::string& sent = body != nullptr ? *body : request.body;
  std::string text = request.method + " " + request.target + " HTTP/1.0\r\n";
  text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : request.headers) {
    if (kHop.contains(name)) continue;
    // A MOVE's destination and a lock's tagged "If" name addresses as the client sent them, the
    // proxy's; servers take them for another host's (rclone answers 502, or ignores the lock).
    std::string given = value;
    const std::string proxy = "://" + request.header("host");
    const std::string server = "://127.0.0.1:" + std::to_string(port);
    if (name == "destination" || name == "if") {
      for (std::size_t at = given.find(proxy); at != std::string::npos;
           at = given.find(proxy, at + server.size())) {
        given.replace(at, proxy.size(), server);
      }
    }
    text += name + ": " + given + "\r\n";
  }
  text += "Content-Length: " + std::to_string(sent.size()) + "\r\n\r\n" + sent;
  std::string answer = simple_request(port, text);
  std::size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || head_end == std::string::npos) {
    return {502, "the server gave no answer"};
  }
  // In "HTTP/1.1 207 Multi-Status" the status code is the three characters from index 9.
  TinyHttpServer::Reply reply{std::stoi(answer.substr(9, 3)), answer.substr(head_end + 4)};
  std::size_t line = answer.find("\r\n");
  // `line` is the position of the line break before a header. For "HTTP/1.1 200 OK", "A: b" and a
  // blank line, it starts at 15, takes "A: b" from 17, and moves to 21, which is head_end, so the
  // loop stops before the body.
  while (line < head_end) {
    std::size_t next = answer.find("\r\n", line + 2);
    std::string header = answer.substr(line + 2, next - line - 2);
    line = next;
    std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string name = header.substr(0, colon);
    std::string lowered = name;
    // Only the comparison uses lower case; the reply keeps the server's own spelling of the name.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kHop.contains(lowered) || lowered == "date" || lowered == "server") continue;
    std::size_t value = header.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(name, value == std::string::npos ? "" : header.substr(value));
  }
  return reply;
}

const char* to_string(DavKind kind) {
  // Indexed by the enum's value, so the order must follow DavKind, as must kPrograms in start.
  static constexpr const char* kNames[] = {"Apache", "nginx", "lighttpd", "rclone"};
  return kNames[static_cast<int>(kind)];
}

std::unique_ptr<DavServer> DavServer::start(DavKind kind, std::string* why) {
  static constexpr const char* kPrograms[] = {"apache2", "nginx", "lighttpd", "rclone"};
  if (!on_path(kPrograms[static_cast<int>(kind)])) {
    *why = std::string(kPrograms[static_cast<int>(kind)]) + " is not installed";
    // The test command sets this, so that a machine missing a server fails the run instead of
    // passing with the server's tests skipped.
    if (std::getenv("QUILLFEN_NO_SKIP") != nullptr) {
      *why += ", and QUILLFEN_NO_SKIP asks for every test to run";
    }
    return nullptr;
  }
  std::string pattern = (fs::temp_directory_path() / "quillfen-dav-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  fs::path dir = pattern;
  // mkdtemp gives access to the owner alone; Apache's www-data workers must be able to pass
  // through this folder to reach the storage.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"www/dav", "www/private", "run", "lock", "tmp"}) {
    fs::create_directories(dir / sub);
  }
  // From here on the object owns the folder: when launch fails, its destructor ends any process
  // still running and removes the files.
  std::unique_ptr<DavServer> server(new DavServer(kind, dir, free_port()));
  if (!server->launch(why)) return nullptr;
  return server;
}

bool DavServer::launch(std::string* why) {
  std::vector<std::string> argv;
  std::string d = dir_.string();
  switch (kind_) {
    case DavKind::Apache: {
      write_text(dir_ / "httpd.conf", apache_config(dir_, port_));
      // The quotes keep the shell from splitting the password, which contains a space.
      std::string command =
          "htpasswd -bc " + d + "/htpasswd " + kUser + " '" + kPassword + "' >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) {
        *why = "htpasswd failed";
        return false;
      }
      // The workers create files in the storage and the lock database, so both folders must belong
      // to them.
      give_to_web_user(dir_ / "www");
      give_to_web_user(dir_ / "lock");
      argv = {"apache2", "-f", d + "/httpd.conf", "-DFOREGROUND"};
      break;
    }
    case DavKind::Nginx:
      write_text(dir_ / "nginx.conf", nginx_config(dir_, port_));
      argv = {"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
      break;
    case DavKind::Lighttpd:
      write_text(dir_ / "lighttpd.conf", lighttpd_config(dir_, port_));
      argv = {"lighttpd", "-D", "-f", d + "/lighttpd.conf"};
      break;
    case DavKind::Rclone:
      // A directory cache time of zero lets rclone see files that seed writes straight to the
      // disk. The base URL gives it the same "/dav" prefix as the other servers.
      argv = {"rclone",       "serve",    "webdav",
              d + "/www/dav", "--addr",   "127.0.0.1:" + std::to_string(port_),
              "--baseurl",    "/dav",     "--dir-cache-time",
              "0s",           "--config", d + "/rclone.conf",
              "--cache-dir",  d + "/tmp"};
      break;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own: Apache signals its whole process group when it shuts down.
    ::setpgid(0, 0);
    int log = ::open((d + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setenv("APACHE_RUN_DIR", (d + "/run").c_str(), 1);
    // execvp wants a null-terminated array of pointers; they point into `argv`, which outlives the
    // call. If the program cannot be run, the child exits with 127 and the parent's loop reports
    // an exit at start.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  for (int attempt = 0; attempt < 400; ++attempt) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process has been reaped, so its number may be reused; -1 keeps the destructor from
      // signalling it.
      pid_ = -1;
      *why = std::string(to_string(kind_)) + " exited at start: " + read_text(dir_ / "server.log") +
             read_text(dir_ / "error.log");
      return false;
    }
    // Listening is not enough: Apache may still replace its listeners once.
    if (simple_request(port_, get_request("/")).starts_with("HTTP/")) {
      // Discards the log lines of the probes above, so that a test's first call sees only its own
      // requests.
      if (kind_ == DavKind::Apache) take_requests();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  *why = std::string(to_string(kind_)) + " did not start listening";
  return false;
}

DavServer::~DavServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // Allows about five seconds (200 waits of 25 ms) for an orderly stop before SIGKILL. The
    // folder is removed only after the process has ended, so nothing writes to it meanwhile.
    for (int attempt = 0; attempt < 200 && !ended; ++attempt) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // With an error code remove_all reports a failed removal there and does not throw out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void DavServer::seed(const std::string& path, const std::string& content) {
  // `path` must be relative: an absolute one would replace storage() in the join.
  fs::path file = storage() / path;
  fs::create_directories(file.parent_path());
  write_text(file, content);
  // Hands over the whole storage, since create_directories may have made parent folders too. The
  // other servers run as the user who started them.
  if (kind_ == DavKind::Apache) give_to_web_user(storage());
}

std::string DavServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dav";
}

// Only the Apache configuration sets up this address.
std::string DavServer::private_endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/private";
}

std::vector<std::string> DavServer::take_requests() {
  // Apache logs a request after answering it; a marker request sent afterwards and served by
  // the same single worker shows that every earlier line is in the log.
  std::string marker = "/marker-" + std::to_string(++marker_);
  simple_request(port_,
                 "GET " + marker + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string log;
  for (int attempt = 0; attempt < 400; ++attempt) {
    // Reads the whole log again each time, but searches only from log_offset_, for up to about
    // four seconds.
    log = read_text(dir_ / "access.log");
    if (log.find(marker, log_offset_) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines;
  std::istringstream in(log.substr(log_offset_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/marker-") != std::string::npos) break;
    lines.push_back(line);
  }
  // Moves past the marker line too, so the next call begins with the first request after it.
  log_offset_ = log.size();
  return lines;
}

}  // namespace quillfen::testing
