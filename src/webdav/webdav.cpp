// The storage operations of a Connection, as WebDAV requests over libcurl.
//
// Each operation owns one curl handle for its requests, so they share a live connection and
// nothing outlives the call. Folders are always addressed with a trailing "/": several servers
// refuse MKCOL and DELETE of a folder without it, or redirect, which we would read as missing.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <random>
#include <thread>

#include "archive/archive_check.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"
#include "webdav/propfind.hpp"
#include "webdav/remote_path.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

namespace {

using webdav::normalise_path;

constexpr std::string_view kPropfindBody =
    R"(<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)";
// How much of an error answer's body goes into the message.
constexpr std::size_t kBodyExcerpt = 512;

std::string credentials(const Connection& connection) {
  return webdav::basic_credentials(connection.username, connection.password);
}

// Masks the credentials in a text that may reach a message.
std::string scrub(const std::string& text, const Connection& connection) {
  return webdav::mask_secrets(text, connection.username, connection.password);
}

// A byte count as a reader would say it: in MiB when it is a whole number of them.
std::string amount(std::size_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

StorageErrorKind kind_of_status(long status) {
  if (status == 404) return StorageErrorKind::NotFound;
  if (status == 401 || status == 403) return StorageErrorKind::PermissionDenied;
  if (status == 412) return StorageErrorKind::PreconditionFailed;
  if (status == 423) return StorageErrorKind::Locked;
  return StorageErrorKind::Unexpected;
}

struct Answer {
  long status = 0;
  std::string body;
  // The Content-Length the server announced, when it gave one.
  std::optional<std::uint64_t> announced;
  // The answer's "ETag" and "Lock-Token" headers, as given (empty when absent).
  std::string etag;
  std::string lock_token;
};

struct Request {
  const char* method;
  std::string url;
  std::vector<std::string> headers;
  const std::string_view* body = nullptr;
  // A body of `source_size` bytes read piece by piece instead.
  const BodySource* source = nullptr;
  std::uint64_t source_size = 0;
  // Where the content of a successful (2xx) answer goes, instead of the answer's body.
  const BodySink* sink = nullptr;
};

struct Receiving {
  CURL* curl;
  std::string* body;
  const BodySink* sink;
  std::size_t limit;
  // Set when a successful answer outgrew `limit`.
  bool too_large = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* state) {
  auto& receiving = *static_cast<Receiving*>(state);
  std::size_t length = size * count;
  long status = 0;
  curl_easy_getinfo(receiving.curl, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= 200 && status < 300;
  // Anything but `length` makes the HTTP client abandon the request.
  if (receiving.sink != nullptr && success) {
    return (*receiving.sink)(std::string_view(data, length)) ? length : 0;
  }
  std::string& body = *receiving.body;
  if (!success) {
    // Only an excerpt of an error answer reaches a message; the rest is read and dropped.
    body.append(data, std::min(length, kBodyExcerpt - std::min(kBodyExcerpt, body.size())));
    return length;
  }
  if (length > receiving.limit - body.size()) {
    receiving.too_large = true;
    return 0;
  }
  body.append(data, length);
  return length;
}

// Keeps the headers of the final answer that an operation reads; an interim answer's are dropped.
std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* state) {
  auto& answer = *static_cast<Answer*>(state);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    answer.etag.clear();
    answer.lock_token.clear();
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  if (name == "etag") answer.etag = value;
  if (name == "lock-token") answer.lock_token = value;
  return size * count;
}

std::size_t send_piece(char* out, std::size_t size, std::size_t count, void* source) {
  std::optional<std::size_t> got = (*static_cast<const BodySource*>(source))({out, size * count});
  return got ? *got : CURL_READFUNC_ABORT;
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The requests of one storage operation.
class Session {
 public:
  explicit Session(const Connection& connection)
      : connection_(connection), curl_((init_curl(), curl_easy_init())) {}
  ~Session() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The URL of the relative path `path` (already normalised).
  std::string url(std::string_view path) const {
    return webdav::request_url(connection_.endpoint, connection_.root, path);
  }

  Result<Answer, StorageError> send(const Request& request) {
    if (curl_ == nullptr) {
      return std::unexpected(
          StorageError(StorageErrorKind::Unexpected, "cannot start the HTTP client"));
    }
    curl_easy_reset(curl_);
    Answer answer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    std::vector<std::string> lines = request.headers;
    // Suppress "Expect: 100-continue": some servers mishandle it.
    lines.push_back("Expect:");
    if (!connection_.username.empty())
      lines.push_back("Authorization: Basic " + credentials(connection_));
    for (const std::string& line : lines) headers = curl_slist_append(headers, line.c_str());

    curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connection_.connect_timeout.count()));
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<std::uint64_t>(connection_.floor_rate, 1)));
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(connection_.stall_timeout.count()));
    if (request.source == nullptr && request.sink == nullptr) {
      curl_easy_setopt(
          curl_, CURLOPT_TIMEOUT_MS,
          static_cast<long>(std::chrono::milliseconds(connection_.small_request_timeout).count()));
    }
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
    Receiving receiving{curl_, &answer.body, request.sink, connection_.answer_limit};
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &receiving);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, receive_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &answer);
    if (request.source != nullptr) {
      // Sent with Content-Length as it is read.
      curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.source_size));
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, send_piece);
      curl_easy_setopt(curl_, CURLOPT_READDATA, request.source);
    } else if (request.body != nullptr) {
      // A sized body: the request carries Content-Length, never chunked encoding.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body->data());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    CURLcode code = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (receiving.too_large) {
      return std::unexpected(
          StorageError(StorageErrorKind::Unexpected,
                       std::string(request.method) + " " + shown(request.url) +
                           ": the answer is larger than " + amount(connection_.answer_limit) +
                           ", more than any catalogue, configuration or listing holds"));
    }
    if (code != CURLE_OK) {
      std::string message = std::string(request.method) + " " + shown(request.url) +
                            " failed: " + curl_easy_strerror(code);
      if (error_buffer[0] != '\0') message += " (" + std::string(error_buffer) + ")";
      return std::unexpected(
          StorageError(StorageErrorKind::Unexpected, scrub(std::move(message), connection_)));
    }
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
    // A server may refuse a change inside a folder another client locked with a multi-status
    // answer naming the lock (Apache does): that is the lock's refusal, 423, all the same.
    if (answer.status == 207 && std::string_view(request.method) != "PROPFIND" &&
        answer.body.find(" 423 ") != std::string::npos) {
      answer.status = 423;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) answer.announced = static_cast<std::uint64_t>(announced);
    return answer;
  }

  // The error for an answer whose status is not one the operation accepts.
  StorageError refused(const Request& request, const Answer& answer) const {
    std::string message = std::string(request.method) + " " + shown(request.url) + " answered " +
                          std::to_string(answer.status);
    // Masked whole before it is cut, so that no password straddles the cut half shown.
    std::optional<std::string> quoted =
        webdav::quotable_server_text(answer.body, connection_.username, connection_.password);
    if (quoted && !quoted->empty()) message += ": " + utf8_lossy(quoted->substr(0, kBodyExcerpt));
    return StorageError(kind_of_status(answer.status), scrub(std::move(message), connection_));
  }

 private:
  std::string shown(const std::string& url) const { return webdav::redact_url(url); }

 public:
  const Connection& connection() const { return connection_; }

 private:
  const Connection& connection_;
  CURL* curl_;
};

bool status_in(long status, std::initializer_list<long> accepted) {
  for (long candidate : accepted) {
    if (status == candidate) return true;
  }
  return false;
}

// `text` with every character that could mean something in XML or a header replaced.
std::string plain_text(std::string_view text) {
  std::string plain(text);
  for (char& c : plain) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ' ') c = '_';
  }
  return plain;
}

// A pause of a random length around `around`, so that clients waiting on one another do not
// keep meeting at the same moment.
void pause_near(std::chrono::milliseconds around) {
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> spread(around.count() / 2, around.count() * 3 / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(spread(random)));
}

// Sends `request` and accepts only the statuses given. Another client's lock (423) is waited out
// for up to the connection's `locked_wait`, since a lock is held only while that client commits;
// a request whose body is streamed cannot be sent again and fails with Locked at once.
Result<Answer, StorageError> exchange(Session& session, const Request& request,
                                      std::initializer_list<long> accepted) {
  auto deadline = std::chrono::steady_clock::now() + session.connection().locked_wait;
  auto answer = session.send(request);
  while (answer && answer->status == 423 && request.source == nullptr &&
         std::chrono::steady_clock::now() < deadline) {
    pause_near(std::chrono::milliseconds(300));
    answer = session.send(request);
  }
  if (!answer) return answer;
  if (!status_in(answer->status, accepted)) {
    return std::unexpected(session.refused(request, *answer));
  }
  return answer;
}

// The normalised form of `path`, refused when it climbs above the root folder.
Result<std::string, StorageError> checked_path(std::string_view path) {
  std::string normalised = normalise_path(path);
  if (!webdav::resolve_dot_segments(normalised)) {
    return std::unexpected(
        StorageError(StorageErrorKind::ConfigInvalid,
                     "remote path " + quoted_form(path) + " leaves the remote root folder"));
  }
  return normalised;
}

std::string as_folder(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

std::string as_file(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

Request propfind(const Session& session, std::string_view path, const char* depth) {
  static const std::string_view body = kPropfindBody;
  return Request{
      "PROPFIND",
      session.url(path),
      {"Content-Type: application/xml", "Accept: application/xml", std::string("Depth: ") + depth},
      &body};
}

// A member of a listed folder, with the length the server gave for it.
struct Member {
  RemoteEntry entry;
  std::optional<std::uint64_t> length;
  std::optional<std::string> etag;
};

// Lists the folder `folder` (normalised, ending in "/" unless it is the root).
Result<std::vector<Member>, StorageError> list_folder(Session& session, const std::string& folder) {
  Request request = propfind(session, folder, "1");
  auto answer = exchange(session, request, {200, 207});
  if (!answer) return std::unexpected(answer.error());
  auto unreadable = [&](const std::string& why) {
    return StorageError(StorageErrorKind::Unexpected,
                        "PROPFIND " + webdav::redact_url(request.url) + ": " + why);
  };
  webdav::PropfindAnswer parsed = webdav::parse_propfind_answer(answer->body);
  if (!parsed.error.empty()) return std::unexpected(unreadable(parsed.error));
  auto own_path = webdav::comparable_path(request.url);
  if (!own_path) return std::unexpected(unreadable("the request URL cannot be decoded"));
  webdav::Listing listing = webdav::members_of(*own_path, parsed.entries);
  if (!listing.error.empty()) return std::unexpected(unreadable(listing.error));
  std::vector<Member> members;
  std::string prefix = *webdav::resolve_dot_segments(folder);
  for (const webdav::ListedEntry& entry : listing.entries) {
    members.push_back({{prefix + entry.name + (entry.is_folder ? "/" : ""), entry.is_folder},
                       entry.length,
                       entry.etag});
  }
  return members;
}

Result<void, StorageError> delete_path(Session& session, const std::string& path) {
  auto answer = exchange(session, Request{"DELETE", session.url(path), {}}, {204, 404});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// Deletes every member of `folder` (depth first), then the folder.
Result<void, StorageError> remove_tree(Session& session, const std::string& folder) {
  auto members = list_folder(session, folder);
  if (!members) return std::unexpected(members.error());
  for (const auto& [entry, length, etag] : *members) {
    auto removed =
        entry.is_folder ? remove_tree(session, entry.path) : delete_path(session, entry.path);
    if (!removed) return removed;
  }
  return delete_path(session, folder);
}

}  // namespace

namespace {

// The normalised form of `path`, refused when it names no file.
Result<std::string, StorageError> checked_file_path(std::string_view path) {
  auto file = checked_path(path);
  if (!file) return file;
  if (as_file(*webdav::resolve_dot_segments(*file)).empty()) {
    return std::unexpected(StorageError(StorageErrorKind::ConfigInvalid,
                                        "remote path " + quoted_form(path) + " names no file"));
  }
  return file;
}

// Whether the folder `folder` is there: nullopt when the server says it is missing.
Result<bool, StorageError> folder_exists(Session& session, const std::string& folder) {
  Request request = propfind(session, folder, "0");
  auto answer = session.send(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200 || answer->status == 207) return true;
  if (answer->status == 404) return false;
  return std::unexpected(session.refused(request, *answer));
}

// Creates those of `folders` (innermost first, each an ancestor of the one before) that are
// missing, outermost first. A MKCOL refused because another client made the folder meanwhile
// (servers answer 405, 403 or 409 for that) is success once the folder is seen to be there.
Result<void, StorageError> make_folders(Session& session, const std::vector<std::string>& folders) {
  std::vector<std::string> missing;
  for (const std::string& folder : folders) {
    auto there = folder_exists(session, folder);
    if (!there) return std::unexpected(there.error());
    if (*there) break;
    missing.push_back(folder);
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    Request mkcol{"MKCOL", session.url(*folder), {}};
    auto made = exchange(session, mkcol, {201, 405});
    if (made) continue;
    auto there = folder_exists(session, *folder);
    if (!there || !*there) return std::unexpected(made.error());
  }
  return {};
}

// Creates the missing parent folders of the remote file `file`, outermost first.
Result<void, StorageError> make_parent_folders(Session& session, const std::string& file) {
  return make_folders(session, webdav::ancestor_folders(file));
}

// The header that lets a request change what `lock` holds: its token, tagged with the locked
// folder, so that it covers new members of the folder too.
std::string lock_header(const Session& session, const RemoteLock& lock) {
  return "If: <" + session.url(lock.folder) + "> (<" + lock.token + ">)";
}

// The headers that make a write keep to `guard`.
std::vector<std::string> guard_headers(const Session& session, const WriteGuard& guard) {
  std::vector<std::string> headers;
  if (guard.lock != nullptr) headers.push_back(lock_header(session, *guard.lock));
  switch (guard.condition.kind) {
    case WriteCondition::Kind::Any:
      break;
    case WriteCondition::Kind::Absent:
      headers.push_back("If-None-Match: *");
      break;
    case WriteCondition::Kind::Tagged:
      headers.push_back("If-Match: " + guard.condition.etag);
      break;
  }
  return headers;
}

// Sends `put` (whose URL is still to be set) to the remote file `path`, after its parent folders.
Result<void, StorageError> put_file(const Connection& connection, std::string_view path,
                                    Request put, const WriteGuard& guard) {
  auto file = checked_file_path(path);
  if (!file) return std::unexpected(file.error());
  Session session(connection);
  if (auto made = make_parent_folders(session, *file); !made) return made;
  put.url = session.url(as_file(*file));
  // An explicitly empty Content-Type keeps the HTTP client from labelling the bytes a form.
  put.headers = guard_headers(session, guard);
  put.headers.push_back("Content-Type:");
  auto answer = exchange(session, put, {200, 201, 204});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// The entity tag `etag` when it is a strong one: only a strong tag changes with every change of
// the bytes (a server gives weak ones, "W/...", for example for a file written this very second).
std::optional<std::string> strong_tag(const std::string& etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return std::nullopt;
  return etag;
}

}  // namespace

Result<void, StorageError> write_remote_file(const Connection& connection, std::string_view path,
                                             std::string_view content, const WriteGuard& guard) {
  return put_file(connection, path, Request{"PUT", {}, {}, &content}, guard);
}

Result<void, StorageError> write_remote_file_from(const Connection& connection,
                                                  std::string_view path, std::uint64_t size,
                                                  const BodySource& source,
                                                  const WriteGuard& guard) {
  Request put{"PUT", {}, {}};
  put.source = &source;
  put.source_size = size;
  return put_file(connection, path, std::move(put), guard);
}

namespace {

// What a GET whose content went to a sink says of that content: its URL (for messages) and the
// length the server announced.
struct Received {
  std::string url;
  std::optional<std::uint64_t> announced;
};

Result<Received, StorageError> get_into(const Connection& connection, std::string_view path,
                                        const BodySink& sink) {
  auto file = checked_path(path);
  if (!file) return std::unexpected(file.error());
  Session session(connection);
  Request get{"GET", session.url(as_file(*file)), {}};
  get.sink = &sink;
  auto answer = exchange(session, get, {200, 206});
  if (!answer) return std::unexpected(answer.error());
  return Received{webdav::redact_url(get.url), answer->announced};
}

// The error for a download that is not kept. The entry names of a hostile archive are the
// server's text too, so the credentials are masked in them as in any answer.
StorageError unfit_download(const Connection& connection, const Received& received,
                            const std::string& why) {
  return StorageError(StorageErrorKind::Damaged,
                      scrub("GET " + received.url + ": " + why, connection));
}

// Whether the `size` bytes of `file`, as received, are the whole archive the server announced.
Result<void, TransferError> check_received(const Connection& connection, const Received& received,
                                           const PendingFile& file, std::uint64_t size,
                                           const std::filesystem::path& local) {
  if (received.announced && *received.announced != size) {
    return std::unexpected(unfit_download(connection, received,
                                          "the answer ended after " + std::to_string(size) +
                                              " of the " + std::to_string(*received.announced) +
                                              " bytes announced"));
  }
  auto source = zip::FileSource::open(file.fd(), local.string());
  if (!source) return std::unexpected(source.error());
  bool unreadable = false;
  auto checked = check_archive(**source, unreadable);
  // What arrived cannot be read back here: a local failure, which says nothing of the server's
  // copy.
  if (!checked && unreadable) {
    return std::unexpected(IoError(std::make_error_code(std::errc::io_error), local.string()));
  }
  if (!checked) {
    return std::unexpected(
        unfit_download(connection, received,
                       "what arrived is not a whole archive (" + checked.error().message + ")"));
  }
  return {};
}

}  // namespace

Result<void, StorageError> read_remote_file_into(const Connection& connection,
                                                 std::string_view path, const BodySink& sink) {
  auto received = get_into(connection, path, sink);
  if (!received) return std::unexpected(received.error());
  return {};
}

namespace {

Result<void, TransferError> upload_once(const Connection& connection, std::string_view path,
                                        const std::filesystem::path& local, int fd,
                                        std::uint64_t size, const TransferProgress& on_moved,
                                        const WriteGuard& guard) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(IoError::last(local.string()));
  std::uint64_t read = 0;
  std::optional<IoError> failure;
  // Exactly the announced size: a file that grows meanwhile is sent as it was, one that shrinks
  // fails the request at once instead of leaving the server waiting for the rest.
  BodySource source = [&](std::span<char> room) -> std::optional<std::size_t> {
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), size - read));
    if (wanted == 0) return 0;
    ssize_t n = read_some(fd, room.data(), wanted);
    if (n > 0) {
      read += static_cast<std::uint64_t>(n);
      if (on_moved) on_moved(static_cast<std::uint64_t>(n));
      return static_cast<std::size_t>(n);
    }
    failure = n == 0 ? IoError(std::make_error_code(std::errc::io_error), local.string())
                     : IoError::last(local.string());
    return std::nullopt;
  };
  auto sent = write_remote_file_from(connection, path, size, source, guard);
  if (failure) return std::unexpected(*failure);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace

Result<void, TransferError> upload_file(const Connection& connection, std::string_view path,
                                        const std::filesystem::path& local,
                                        const TransferProgress& on_moved, const WriteGuard& guard) {
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last(local.string()));
  OwnedFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last(local.string()));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A streamed body cannot be sent again by the request itself: another client's lock on the
  // folder is waited out here, the file read again from its start each time.
  auto deadline = std::chrono::steady_clock::now() + connection.locked_wait;
  while (true) {
    auto sent = upload_once(connection, path, local, fd, size, on_moved, guard);
    const auto* refused = sent ? nullptr : std::get_if<StorageError>(&sent.error());
    if (refused == nullptr || refused->kind != StorageErrorKind::Locked ||
        std::chrono::steady_clock::now() >= deadline) {
      return sent;
    }
    pause_near(std::chrono::milliseconds(300));
  }
}

Result<PendingFile, TransferError> fetch_archive(const Connection& connection,
                                                 std::string_view path,
                                                 const std::filesystem::path& local, mode_t mode,
                                                 const TransferProgress& on_moved) {
  auto file = PendingFile::create(local, mode);
  if (!file) return std::unexpected(file.error());
  std::optional<IoError> failure;
  std::uint64_t size = 0;
  BodySink sink = [&](std::string_view bytes) {
    if (!write_all(file->fd(), bytes.data(), bytes.size())) {
      failure = IoError::last(local.string());
      return false;
    }
    size += bytes.size();
    if (on_moved) on_moved(bytes.size());
    return true;
  };
  auto received = get_into(connection, path, sink);
  if (failure) return std::unexpected(*failure);
  if (!received) return std::unexpected(received.error());
  if (auto fit = check_received(connection, *received, *file, size, local); !fit) {
    return std::unexpected(fit.error());
  }
  return std::move(*file);
}

Result<void, TransferError> download_file(const Connection& connection, std::string_view path,
                                          const std::filesystem::path& local, mode_t mode,
                                          const TransferProgress& on_moved) {
  auto file = fetch_archive(connection, path, local, mode, on_moved);
  if (!file) return std::unexpected(file.error());
  if (auto committed = file->commit(); !committed) return std::unexpected(committed.error());
  return {};
}

Result<std::string, StorageError> read_remote_file(const Connection& connection,
                                                   std::string_view path) {
  auto file = read_remote_file_tagged(connection, path);
  if (!file) return std::unexpected(file.error());
  return std::move(file->content);
}

Result<TaggedFile, StorageError> read_remote_file_tagged(const Connection& connection,
                                                         std::string_view path) {
  auto file = checked_path(path);
  if (!file) return std::unexpected(file.error());
  Session session(connection);
  auto answer = exchange(session, Request{"GET", session.url(as_file(*file)), {}}, {200, 206});
  if (!answer) return std::unexpected(answer.error());
  return TaggedFile{std::move(answer->body), strong_tag(answer->etag)};
}

Result<void, StorageError> delete_remote_file(const Connection& connection, std::string_view path,
                                              const RemoteLock* lock) {
  auto file = checked_path(path);
  if (!file) return std::unexpected(file.error());
  Session session(connection);
  Request request{"DELETE", session.url(as_file(*file)), {}};
  if (lock != nullptr) request.headers.push_back(lock_header(session, *lock));
  auto answer = exchange(session, request, {204, 404});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void, StorageError> move_remote_file(const Connection& connection, std::string_view from,
                                            std::string_view to, bool replace,
                                            const RemoteLock* lock) {
  auto source = checked_file_path(from);
  if (!source) return std::unexpected(source.error());
  auto target = checked_file_path(to);
  if (!target) return std::unexpected(target.error());
  Session session(connection);
  Request move{"MOVE",
               session.url(as_file(*source)),
               {"Destination: " + session.url(as_file(*target)),
                std::string("Overwrite: ") + (replace ? "T" : "F")}};
  if (lock != nullptr) move.headers.push_back(lock_header(session, *lock));
  auto answer = exchange(session, move, {201, 204});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<std::optional<RemoteLock>, StorageError> lock_remote_folder(const Connection& connection,
                                                                   std::string_view path,
                                                                   std::string_view owner) {
  auto checked = checked_path(path);
  if (!checked) return std::unexpected(checked.error());
  std::string folder = as_folder(*checked);
  Session session(connection);
  // A lock on a missing folder would make the server create an empty file in its place.
  std::vector<std::string> folders{folder};
  for (std::string& ancestor : webdav::ancestor_folders(folder)) folders.push_back(ancestor);
  if (auto made = make_folders(session, folders); !made) return std::unexpected(made.error());
  std::string body =
      R"(<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">)"
      R"(<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>)" +
      plain_text(owner) + "</D:owner></D:lockinfo>";
  std::string_view content = body;
  Request lock{"LOCK",
               session.url(folder),
               {"Content-Type: application/xml", "Depth: infinity",
                "Timeout: Second-" + std::to_string(connection.lock_timeout.count())},
               &content};
  auto answer = session.send(lock);
  auto deadline = std::chrono::steady_clock::now() + connection.locked_wait;
  while (answer && answer->status == 423 && std::chrono::steady_clock::now() < deadline) {
    pause_near(std::chrono::milliseconds(300));
    answer = session.send(lock);
  }
  if (!answer) return std::unexpected(answer.error());
  // Servers without locks refuse the method itself (405, 501); lighttpd without its lock
  // database fails it (500) while still naming locks among what it offers. Either way no lock is
  // had, and the caller keeps to what else the server offers.
  if (answer->status == 405 || answer->status == 501 || answer->status == 500) {
    return std::optional<RemoteLock>();
  }
  if (answer->status != 200 && answer->status != 201) {
    return std::unexpected(session.refused(lock, *answer));
  }
  std::string token = answer->lock_token;
  if (token.size() > 2 && token.front() == '<' && token.back() == '>') {
    token = token.substr(1, token.size() - 2);
  }
  if (token.empty() || token.find_first_of("<>\r\n") != std::string::npos) {
    return std::unexpected(StorageError(
        StorageErrorKind::Unexpected,
        "LOCK " + webdav::redact_url(lock.url) + " granted a lock without a usable token"));
  }
  return std::optional<RemoteLock>(RemoteLock{folder, std::move(token)});
}

Result<void, StorageError> unlock_remote_folder(const Connection& connection,
                                                const RemoteLock& lock) {
  Session session(connection);
  Request unlock{"UNLOCK", session.url(lock.folder), {"Lock-Token: <" + lock.token + ">"}};
  // A lock that ran out meanwhile is gone all the same; Apache answers 400 for a token it holds
  // no lock for any more.
  auto answer = exchange(session, unlock, {200, 204, 400, 409, 412});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<void, StorageError> remove_remote_folder(const Connection& connection,
                                                std::string_view path) {
  auto checked = checked_path(path);
  if (!checked) return std::unexpected(checked.error());
  std::string folder = as_folder(*checked);
  Session session(connection);
  Request request = propfind(session, folder, "0");
  auto answer = exchange(session, request, {200, 207, 404});
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return {};
  webdav::PropfindAnswer parsed = webdav::parse_propfind_answer(answer->body);
  if (!parsed.error.empty()) {
    return std::unexpected(
        StorageError(StorageErrorKind::Unexpected,
                     "PROPFIND " + webdav::redact_url(request.url) + ": " + parsed.error));
  }
  bool is_folder = parsed.entries.empty() || parsed.entries.front().is_collection;
  if (!is_folder) return delete_path(session, as_file(folder));
  return remove_tree(session, folder);
}

Result<std::vector<RemoteEntry>, StorageError> list_remote_folder(const Connection& connection,
                                                                  std::string_view path) {
  auto folder = checked_path(path);
  if (!folder) return std::unexpected(folder.error());
  Session session(connection);
  auto members = list_folder(session, as_folder(*folder));
  if (!members) return std::unexpected(members.error());
  std::vector<RemoteEntry> entries;
  for (Member& member : *members) entries.push_back(std::move(member.entry));
  return entries;
}

Result<std::map<std::string, std::uint64_t>, StorageError> remote_file_sizes(
    const Connection& connection, std::string_view path) {
  auto facts = remote_file_facts(connection, path);
  if (!facts) return std::unexpected(facts.error());
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [file, known] : *facts) {
    if (known.size) sizes[file] = *known.size;
  }
  return sizes;
}

Result<std::map<std::string, RemoteFileFacts>, StorageError> remote_file_facts(
    const Connection& connection, std::string_view path) {
  auto folder = checked_path(path);
  if (!folder) return std::unexpected(folder.error());
  Session session(connection);
  auto members = list_folder(session, as_folder(*folder));
  if (!members) return std::unexpected(members.error());
  std::map<std::string, RemoteFileFacts> facts;
  for (const Member& member : *members) {
    if (!member.entry.is_folder) facts[member.entry.path] = {member.length, member.etag};
  }
  return facts;
}

}  // namespace quillfen
