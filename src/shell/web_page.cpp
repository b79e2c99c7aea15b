/*
 * Does the text work between a web page and the program, without keeping state between calls.
 * Request paths become relative file names and MIME types, and addresses are compared with the
 * page's origin. In the other direction, parse_page_call reads a JSON call from the page, while
 * resolve_script and emit_script build the JavaScript that carries answers and events back; the id
 * read from a call is what ties an answer to it.
 */
#include "shell/web_page.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "percent_encoding.hpp"

namespace quillfen {

namespace {

bool is_safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return segment.find('\\') == std::string_view::npos &&
         segment.find('\0') == std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// JSON text that is also a valid script expression: ASCII only, invalid UTF-8 replaced.
std::string script_value(const nlohmann::json& value) {
  // The -1 keeps the output on one line. With the replace handler, invalid UTF-8 does not throw as
  // it would by default.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
std::string script_value(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> page_file_for_path(std::string_view uri_path) {
  while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  // A path of slashes alone, such as "/", means the entry page.
  if (uri_path.empty()) return std::string(kPageEntry);
  // Decoding comes before the segment check, so "%2e%2e/x" is seen as "../x" and refused, and an
  // encoded slash separates segments like a plain one.
  auto decoded = percent_decode(uri_path);
  if (!decoded) return std::nullopt;
  std::string_view rest = *decoded;
  while (true) {
    std::size_t slash = rest.find('/');
    // For the last segment slash is npos and substr takes the whole rest. A trailing slash, as in
    // "a/", leaves an empty segment and is refused.
    if (!is_safe_segment(rest.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

std::string_view mime_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {"html", "text/html"},       {"htm", "text/html"},     {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},      {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},   {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/x-icon"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},     {"ttf", "font/ttf"},      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  // The dot is searched in the last component alone, so "v1.2/readme" has no extension, while
  // "img/LOGO.PNG" gives "png".
  std::size_t slash = file_name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension = lower(base.substr(dot + 1));
    for (const auto& [known, type] : kTypes) {
      if (known == extension) return type;
    }
  }
  return "application/octet-stream";
}

bool is_page_uri(std::string_view uri, std::string_view origin) {
  if (origin.empty() || !uri.starts_with(origin)) return false;
  if (uri.size() == origin.size()) return true;
  char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool may_navigate_to(std::string_view uri, std::string_view origin) {
  return is_page_uri(uri, origin) || uri == "about:blank" || uri == "about:srcdoc";
}

Result<PageCall, std::string> parse_page_call(std::string_view text,
                                              std::optional<nlohmann::json>* id_out) {
  // The false argument turns off exceptions; bad JSON comes back as a discarded value.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected(std::string("a call must be a JSON object"));
  }
  auto id = message.find("id");
  if (id == message.end() || !(id->is_number() || id->is_string())) {
    return std::unexpected(std::string("a call needs an id that is a number or a text"));
  }
  // Stored before the name is checked, so the caller can still answer a call that fails below.
  if (id_out != nullptr) *id_out = *id;
  auto name = message.find("name");
  if (name == message.end() || !name->is_string()) {
    return std::unexpected(std::string("a call needs a command name"));
  }
  PageCall call{*id, name->get<std::string>(), "{}"};
  auto args = message.find("args");
  // Missing or null arguments keep the "{}" set above.
  if (args != message.end() && !args->is_null()) call.args_json = script_value(*args);
  return call;
}

std::string resolve_script(const nlohmann::json& id, const Answer& answer) {
  // For id 7, a null answer gives resolve(7, true, null), and the error "x" gives resolve(7,
  // false, "x").
  std::string value = answer ? script_value(*answer) : script_value(nlohmann::json(answer.error()));
  return "window.__quillfen.resolve(" + script_value(id) + ", " + (answer ? "true" : "false") +
         ", " + value + ");";
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__quillfen.emit(" + script_value(nlohmann::json(std::string(event))) + ", " +
         script_value(payload) + ");";
}

}  // namespace quillfen
