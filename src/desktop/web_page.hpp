// The page side of the desktop shell, without any toolkit: where the embedded page lives, which
// addresses belong to it, how a page call is read and how answers and events are written back as
// script. Everything here is pure and safe from any thread.
//
// The wire form between the page and the shell:
//   page -> shell: window.webkit.messageHandlers.quillfen.postMessage(
//                      JSON.stringify({id, name, args}))
//   shell -> page: window.__quillfen.resolve(id, ok, value)   (value: result or failure text)
//                  window.__quillfen.emit(event, payload)
//   before the page's own script, once: window.__quillfenStart = answers
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "util/errors.hpp"

namespace quillfen {

// The script-message channel the page posts its calls to.
inline constexpr std::string_view kMessageChannel = "quillfen";
// The scheme and origin of the embedded page, and its entry document.
inline constexpr std::string_view kPageScheme = "quillfen";
inline constexpr std::string_view kPageOrigin = "quillfen://app";
inline constexpr std::string_view kPageEntry = "index.html";

// The name of the embedded file that serves the request path `uri_path` ("/" and "" serve the
// entry document). Percent escapes are decoded. Nothing for a path that could leave the page's
// folder or name no file: "." or ".." segments, empty segments, backslashes, NUL, bad escapes.
std::optional<std::string> page_file_for_path(std::string_view uri_path);

// The media type of an embedded file, from its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view file_name);

// Whether `uri` is a document of the page at `origin` ("scheme://host[:port]"): same scheme,
// host and port, followed by "/" or the end. Query and fragment may follow.
bool is_page_uri(std::string_view uri, std::string_view origin);

// Whether a frame of the page may navigate to `uri`: a document of `origin`, or an empty document
// (about:blank, about:srcdoc), which takes the origin of the frame that opened it.
bool may_navigate_to(std::string_view uri, std::string_view origin);

// One command call from the page.
struct PageCall {
  nlohmann::json id;  // echoed back unchanged: a number or a string
  std::string name;
  // The member "args" exactly as the page wrote it, for the dispatcher to read (it may be no
  // object at all; the dispatcher says so); "{}" when the page sent none.
  std::string args_json;
};

// Reads the text the page posted with the same strict reader as the arguments: a call is an
// object with "id", "name" and optionally "args", each given once. Fails with the reader's
// message; `id_out` receives the call's id whenever it could be read, so that even a malformed
// call can be answered.
Result<PageCall, std::string> parse_page_call(std::string_view text,
                                              std::optional<nlohmann::json>* id_out = nullptr);

// The script that answers call `id` with `answer`. Every value is JSON-encoded, in ASCII only.
std::string resolve_script(const nlohmann::json& id, const Answer& answer);

// The script that delivers `event` with `payload` to the page's listeners. Every value is
// JSON-encoded, in ASCII only.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

// The script that hands the page, before any script of its own runs, the answers its start would
// otherwise ask for (`answers`: start_answers()), as window.__quillfenStart. JSON-encoded, in
// ASCII only, so that no game name can end the statement early.
std::string start_answers_script(const nlohmann::ordered_json& answers);

// Where the web view keeps what it stores for the page (local storage such as the dark-mode
// choice, IndexedDB, cookies) and its disposable cache.
struct WebStorageFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// The installed program's data folder, as its launcher makes it: `xdg_data_home`/quillfen, or
// `home`/.local/share/quillfen when `xdg_data_home` is null, empty or not absolute.
std::filesystem::path installed_data_folder(const char* xdg_data_home, const char* home);
// The same for the cache: `xdg_cache_home`/quillfen, or `home`/.cache/quillfen.
std::filesystem::path installed_cache_folder(const char* xdg_cache_home, const char* home);

// The web view's folders for a program running in `data_folder` (its working directory): its
// storage in `data_folder`/webkit, a folder of its own beside the data folder's files, so each
// data folder has its own (a checkout's run keeps its page state apart from the installed
// program's). Its cache goes to `installed_cache` when `data_folder` is `installed_data`, and
// otherwise to `data_folder`/webkit/cache, so that a run elsewhere never writes into the installed
// program's folders. The paths are compared as given (lexically normalised); pass them resolved.
WebStorageFolders web_storage_folders(const std::filesystem::path& data_folder,
                                      const std::filesystem::path& installed_data,
                                      const std::filesystem::path& installed_cache);

}  // namespace quillfen
