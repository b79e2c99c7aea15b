// The configuration: its records, defaults, written form and strict reading rules, the store
// around the file "./Quillfen.config.json" in the working directory, and the connection a
// configured cloud back end stands for.
//
// Nothing is cached: every load reads and parses the file afresh and every save replaces it whole
// (through a temporary sibling and a rename, owner-only). Loads and saves may run from several
// threads at once; a load-change-save goes through update_config(), which holds `lock_config()`
// around the sequence. This module writes the local file only; the always-sync upload of the
// configuration belongs to the cloud module.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/errors.hpp"
#include "util/file_lock.hpp"
#include "util/json_text.hpp"
#include "webdav/storage.hpp"

namespace quillfen {

// Where the cloud copy lives: nowhere, or on a WebDAV server.
struct Backend {
  struct Disabled {
    bool operator==(const Disabled&) const = default;
  };
  struct WebDAV {
    std::string endpoint;
    std::string username;
    std::string password;
    bool operator==(const WebDAV&) const = default;
  };
  std::variant<Disabled, WebDAV> value;

  bool operator==(const Backend&) const = default;
};

struct CloudSettings {
  bool always_sync = false;
  // Stored and carried unchanged; nothing acts on it.
  std::uint64_t auto_sync_interval = 0;
  Backend backend;

  bool operator==(const CloudSettings&) const = default;
};

enum class SaveUnitType { File, Folder };

// One save location of a game: a single file or a whole folder.
struct SaveUnit {
  SaveUnitType unit_type = SaveUnitType::File;
  std::string path;

  bool operator==(const SaveUnit&) const = default;
};

struct Game {
  std::string name;
  std::vector<SaveUnit> save_paths;
  // The game's launch file; absent is written as null, an empty text stays empty.
  std::optional<std::string> game_path;

  bool operator==(const Game&) const = default;
};

struct Settings {
  bool prompt_when_not_described = false;
  bool extra_backup_when_apply = true;
  bool show_edit_button = false;
  bool prompt_when_auto_backup = true;
  bool exit_to_tray = true;
  CloudSettings cloud_settings;

  bool operator==(const Settings&) const = default;
};

struct Config {
  std::string version;
  std::string backup_path;
  std::vector<Game> games;
  Settings settings;

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigPath = "./Quillfen.config.json";
// The folder of the lock files that make our locks hold across processes (util/file_lock.hpp).
inline constexpr std::string_view kLocksFolder = "./Quillfen.locks";
inline constexpr std::string_view kConfigVersion = "1.0.0";
// The cloud copy of the configuration, relative to the connection's root folder.
inline constexpr std::string_view kRemoteConfigPath = "/Quillfen.config.json";

// A new configuration: version "1.0.0", backup path "./save_data", no games, default settings.
Config default_config();

// ---- Written form and reading rules -----------------------------------------------------------

// The written form: two-space pretty JSON, members in declaration order, non-ASCII unescaped, no
// line break after the final brace. Fails only for text that is not valid UTF-8.
Result<std::string, JsonError> write_config(const Config& config);

// The JSON object forms, for command answers and other documents that embed a record.
nlohmann::ordered_json to_json(const Config& config);
nlohmann::ordered_json to_json(const Game& game);
nlohmann::ordered_json to_json(const Backend& backend);

// Strict reading: required members, reading defaults for optional ones, unknown members skipped,
// duplicate known members, unknown variants and wrong JSON types refused.
Result<Config, JsonError> read_config(const JsonNode& node);
Result<Game, JsonError> read_game(const JsonNode& node);
Result<Backend, JsonError> read_backend(const JsonNode& node);
// A whole document: one JSON value, only white space after it.
Result<Config, JsonError> parse_config(std::string_view text);

// ---- The store --------------------------------------------------------------------------------

// Reads and parses the configuration file. IoError when it cannot be read, DeserializeError when
// its text breaks the reading rules. The version is not checked.
Result<Config, ConfigError> get_config();

// Writes `config` to the file (keeping an unusable one first, see below; when no copy can be
// made nothing is written). Uploads nothing: the cloud copy follows in the cloud module
// (set_config_synced), once the file is written and the lock released.
Result<void, ConfigError> set_config(const Config& config);

// The one read-change-write of the configuration: under lock_config(), loads it, lets `change`
// edit it, and saves it when `change` answers true. Answers the configuration as it now stands
// (saved or left alone). Never touches the network, so the lock is never held on a server.
Result<Config, ConfigError> update_config(const std::function<bool(Config&)>& change);

// Loads the configuration, replaces all its settings with the defaults and saves it. The
// defaults have always_sync off, so nothing is ever uploaded after it.
Result<void, ConfigError> reset_settings();

// Creates the file with the defaults when it is missing (printing "Init config file."), then
// loads it and checks its version.
Result<void, ConfigError> local_config_check();

// ---- A configuration that cannot be used ------------------------------------------------------
//
// A file that exists but cannot be read, breaks the reading rules or has another version is
// never silently replaced: whatever writes the configuration over it (set_config, reset,
// start_from_defaults, the cloud's download) first keeps it under a dated name beside it, so the
// user's games and password can still be recovered by hand.

// Why the configuration file cannot be used, as the start-up error view shows it.
struct ConfigProblem {
  std::string path;     // the file, absolute
  std::string message;  // the reader's or the system's text, without the place
  // Where in the text the fault is, counted from 1; both 0 when it has no place (a read error).
  std::size_t line = 0;
  std::size_t column = 0;
};

// The absolute path of the configuration file.
std::string config_file_path();

// Nothing when the file loads and has this program's version; otherwise why not. A missing file
// is a problem too (local_config_check creates it). Reads only.
std::optional<ConfigProblem> find_config_problem();

// When the file is a regular file (not a link) and find_config_problem() finds fault with it, gives
// its contents a second name "Quillfen.config.json.damaged-<local time %Y-%m-%d_%H-%M-%S>" (with
// "-2", "-3", ... when taken), owner-only, and answers that name; nothing when there was nothing to
// keep. The file itself stays where it is for the caller to replace. Fails when no copy could be
// made, in which case the caller must not replace the file.
Result<std::optional<std::string>, IoError> keep_unusable_config();

// Replaces an unusable file with the defaults, keeping it first as keep_unusable_config() does,
// and answers the kept copy's name. A usable file is left alone (answer: nothing), so a second
// window or a late click can never wipe a configuration that loads.
Result<std::optional<std::string>, ConfigError> start_from_defaults();

// Takes away any group and other permission bits of the configuration file, which holds the
// WebDAV password; a missing file is not an error. Called at start.
Result<void, IoError> restrict_config_mode();

// ---- The cloud back end
// --------------------------------------------------------------------------

// Builds the connection for `backend` without touching the network. Fails with
// BackendError::Disabled for a Disabled back end and with a configuration-invalid CloudError when
// the endpoint is empty or not a URI.
Result<Connection, BackendError> get_op(const Backend& backend);

// The text of `config` as it goes to a server: the written form with the WebDAV password empty.
// Whoever can read the shared folder must not get the account, and a machine that downloads the
// copy must not log in as this one. The user name and endpoint stay, and so does the form. Every
// writer of the remote configuration sends this text. Fails as write_config() does.
Result<std::string, JsonError> config_text_for_server(const Config& config);

// Loads the configuration file again and stores it as the remote configuration
// "Quillfen.config.json", in the form config_text_for_server() gives. Call it without
// lock_config() held: it waits on the server.
Result<void, BackendError> upload_config(const Connection& connection);

// Serialises load-change-save sequences of the configuration, in this process and in every other
// one working on the same data folder. Never held across a network request.
FolderLock lock_config();

}  // namespace quillfen
