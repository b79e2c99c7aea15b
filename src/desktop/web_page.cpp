/*
 * Translates between the page's addresses and messages and the shell's own values, keeping no
 * state between calls. A request path becomes a file name, and that name a media type. Posted text
 * goes through the strict reader into a PageCall, whose id later returns inside the script that
 * answers it. Whatever goes back to the page is encoded as JSON first, so text from outside stays
 * a value and cannot become code. The folder functions work on path text alone and never touch the
 * disk.
 */
#include "desktop/web_page.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/json_text.hpp"
#include "util/percent_encoding.hpp"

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
  // The -1 keeps the output on one line and the true escapes non-ASCII characters. Without the
  // replace handler, dump would throw on invalid UTF-8.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}
// A separate overload keeps the members in insertion order; converting to plain json would sort
// them by key.
std::string script_value(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> page_file_for_path(std::string_view uri_path) {
  while (!uri_path.empty() && uri_path.front() == '/') uri_path.remove_prefix(1);
  if (uri_path.empty()) return std::string(kPageEntry);
  // Decoding comes before the split, so escaped dots and slashes are judged like plain ones:
  // "a/%2e%2e/b" becomes "a/../b" and is refused at its second segment.
  auto decoded = percent_decode(uri_path);
  if (!decoded) return std::nullopt;
  std::string_view rest = *decoded;
  while (true) {
    std::size_t slash = rest.find('/');
    // On the last segment slash is npos, and substr then takes all that remains. A trailing slash,
    // as in "assets/", leaves an empty last segment and is refused.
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
  std::size_t slash = file_name.rfind('/');
  // Only the last path part is searched for a dot, so "v1.2/readme" has no extension, while
  // "assets/app.min.JS" yields "js".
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
  auto message = parse_json(text);
  if (!message) return std::unexpected(message.error().display());
  PageCall call;
  // Points into the tree held by message, so it is valid only while message lives; the text is
  // copied out before returning.
  const JsonNode* args = nullptr;
  auto read_id = [&](const JsonNode& node) -> std::optional<JsonError> {
    if (node.kind == JsonNode::Kind::String) {
      call.id = node.text;
    } else if (node.kind == JsonNode::Kind::Integer || node.kind == JsonNode::Kind::Negative ||
               node.kind == JsonNode::Kind::Float) {
      // The id is only echoed back; its source text, already checked, is the number.
      call.id = nlohmann::json::parse(node.text);
    } else {
      return invalid_type(node, "a number or a string");
    }
    // Handed out at once, so a fault in another member still leaves the caller an id to answer. An
    // id of the wrong kind returns earlier and leaves id_out untouched.
    if (id_out != nullptr) *id_out = call.id;
    return std::nullopt;
  };
  // Accepts a value of any kind and notes only where it stands. In {"id":1,"name":"x","args":{"a":
  // 1}} the value starts at offset 26 with length 8, and those 8 characters are passed on, inner
  // space included.
  auto keep_args = [&](const JsonNode& node) -> std::optional<JsonError> {
    args = &node;
    return std::nullopt;
  };
  auto read = RecordReader(*message, "call")
                  .field("id", read_id)
                  .field("name", into(call.name, read_string))
                  .optional_field("args", keep_args)
                  .finish();
  if (!read) return std::unexpected(read.error().display());
  // The arguments go on as the very text the page sent, so that the dispatcher reads them exactly
  // as it reads the body of a call through the bridge, with the same errors.
  call.args_json = args == nullptr ? "{}" : std::string(text.substr(args->offset, args->length));
  return call;
}

std::string resolve_script(const nlohmann::json& id, const Answer& answer) {
  // A failure text is wrapped as a JSON string, which quotes and escapes it: id 7 with the error
  // "no command handler" gives window.__quillfen.resolve(7, false, "no command handler");
  std::string value = answer ? script_value(*answer) : script_value(nlohmann::json(answer.error()));
  return "window.__quillfen.resolve(" + script_value(id) + ", " + (answer ? "true" : "false") +
         ", " + value + ");";
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__quillfen.emit(" + script_value(nlohmann::json(std::string(event))) + ", " +
         script_value(payload) + ");";
}

std::string start_answers_script(const nlohmann::ordered_json& answers) {
  return "window.__quillfenStart = " + script_value(answers) + ";";
}

namespace {

// The folder named by an XDG variable, or `home`/`fallback` when the variable is unset, empty or
// relative (the base directory specification says to ignore a relative one).
std::filesystem::path xdg_folder(const char* variable, const char* home, const char* fallback) {
  if (variable != nullptr && variable[0] == '/') return variable;
  // With a null home the result is relative, and so depends on the working directory.
  return std::filesystem::path(home != nullptr ? home : "") / fallback;
}

}  // namespace

std::filesystem::path installed_data_folder(const char* xdg_data_home, const char* home) {
  return xdg_folder(xdg_data_home, home, ".local/share") / "quillfen";
}

std::filesystem::path installed_cache_folder(const char* xdg_cache_home, const char* home) {
  return xdg_folder(xdg_cache_home, home, ".cache") / "quillfen";
}

WebStorageFolders web_storage_folders(const std::filesystem::path& data_folder,
                                      const std::filesystem::path& installed_data,
                                      const std::filesystem::path& installed_cache) {
  const std::filesystem::path own = data_folder / "webkit";
  // Normalising keeps a trailing slash, which would make equal folders differ: "/a/b/" has no file
  // name, so its parent "/a/b" is compared instead.
  auto normal = [](const std::filesystem::path& path) {
    std::filesystem::path normalised = path.lexically_normal();
    return normalised.has_filename() ? normalised : normalised.parent_path();
  };
  // For example, a run in /src/x stores in /src/x/webkit and caches in /src/x/webkit/cache.
  if (normal(data_folder) == normal(installed_data)) return {own, installed_cache};
  return {own, own / "cache"};
}

}  // namespace quillfen
