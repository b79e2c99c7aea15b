/*
 * Turns the bytes received so far into a checked request head, a wait for more, or a refusal
 * status. Nothing is kept between calls, so a head that arrives in pieces is parsed from its first
 * byte once its blank line is there. The request line is split off first, then each header line is
 * cut from the front of the remaining view, and the values the bridge decides on are copied out.
 * Body bytes may follow the head in the input; they are left unread.
 */
#include "request_head.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillfen::bridge {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "METHOD /target HTTP/1.x"; only the origin form of a target, which is all a browser sends.
bool read_request_line(std::string_view line, RequestHead& head) {
  std::size_t first = line.find(' ');
  // Without a first space, `second` is npos as well, so the one test below covers both missing
  // spaces.
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) return false;
  // The explicit length 5 keeps the NUL in the set; a plain literal would end before it.
  if (!target.starts_with('/') ||
      target.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string_view::npos) {
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  head.method = method;
  head.target = target;
  return true;
}

// Digits only: httplib would read "abc" or "12abc" as a length of its own making.
std::optional<std::size_t> read_length(std::string_view text) {
  std::size_t length = 0;
  // from_chars takes no sign or leading space for an unsigned type and reports overflow as an
  // error. For "12abc" it succeeds but stops at 'a', which the `end` comparison catches.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// Keeps `value` in `slot`; false when the header came before.
bool keep_once(std::optional<std::string>& slot, std::string_view value) {
  // An empty value fills the slot too, so a second header is refused even after a blank first one.
  if (slot) return false;
  slot = std::string(value);
  return true;
}

}  // namespace

std::expected<std::optional<RequestHead>, int> read_request_head(std::string_view input) {
  std::size_t blank = input.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    if (input.size() > kMaxHeadBytes) return std::unexpected(431);
    return std::nullopt;
  }
  RequestHead head;
  head.size = blank + 4;
  if (head.size > kMaxHeadBytes) return std::unexpected(431);

  // Keeps the last header's own line end, so every find below succeeds. For "GET /
  // HTTP/1.1\r\nHost: a\r\n\r\n", `blank` is 23, the head 27 bytes and `rest` 25.
  std::string_view rest = input.substr(0, blank + kLineEnd.size());
  std::size_t line_end = rest.find(kLineEnd);
  if (!read_request_line(rest.substr(0, line_end), head)) return std::unexpected(400);
  rest.remove_prefix(line_end + kLineEnd.size());

  std::optional<std::string> length;
  std::optional<std::string> transfer_encoding;
  for (std::size_t count = 1; !rest.empty(); ++count) {
    if (count > kMaxHeaderCount) return std::unexpected(431);
    line_end = rest.find(kLineEnd);
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + kLineEnd.size());
    // A bare CR or LF, or NUL, could make httplib see other headers than the ones checked here.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return std::unexpected(400);
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::unexpected(400);
    std::string_view name = line.substr(0, colon);
    // Also refuses "Host :" and folded lines that begin with a space, as a space is no token
    // character.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::unexpected(400);
    std::string_view value = trim(line.substr(colon + 1));
    std::string key = lower(name);
    // Stays true for headers not named below, so those may repeat.
    bool first = true;
    if (key == "host") first = keep_once(head.host, value);
    if (key == "origin") first = keep_once(head.origin, value);
    if (key == "x-quillfen-token") first = keep_once(head.token, value);
    if (key == "content-length") first = keep_once(length, value);
    if (key == "transfer-encoding") first = keep_once(transfer_encoding, value);
    if (!first) return std::unexpected(400);
  }
  // Checked after the loop, so a malformed later header answers 400 rather than 501.
  if (transfer_encoding) return std::unexpected(501);
  if (length) {
    std::optional<std::size_t> body_size = read_length(*length);
    if (!body_size) return std::unexpected(400);
    head.body_size = *body_size;
  }
  return head;
}

std::string_view path_of(std::string_view target) {
  // Without a '?', find gives npos and substr returns the whole target.
  return target.substr(0, target.find('?'));
}

}  // namespace quillfen::bridge
