// The head of an HTTP request as the bridge's front reads it before anything else runs: bounded in
// size and header count, with the few headers the bridge decides on, each at most once.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::bridge {

// A browser sends one or two KiB of head; a long cookie jar for 127.0.0.1 fits too.
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 100;

struct RequestHead {
  std::string method;
  std::string target;
  std::size_t size = 0;       // bytes from the request line through the blank line
  std::size_t body_size = 0;  // from Content-Length; 0 without one
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> token;  // X-Quillfen-Token
};

// Reads the head at the start of `input`. Answers nothing while the head is incomplete and still
// within the limits, or the HTTP status to refuse the request with: 431 beyond the size or count
// limits, 501 for a Transfer-Encoding (bodies must come with a Content-Length), 400 for anything
// malformed, including a Content-Length that is not a plain number and a repeated header the
// bridge decides on.
std::expected<std::optional<RequestHead>, int> read_request_head(std::string_view input);

// The target without its query.
std::string_view path_of(std::string_view target);

}  // namespace quillfen::bridge
