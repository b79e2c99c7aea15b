/*
 * Converts the configuration between its records and JSON text, stores it in one file and derives
 * the WebDAV connection from it. A load goes from file text through parse_json() to read_config()
 * and the smaller readers, then get_config() fills in a password held by the secret store. A save
 * passes through write_config_file(), which hands the password over, builds the text, keeps an
 * unusable file under another name and only then replaces it. The code that loads and then saves
 * takes lock_config() first, while get_config() and set_config() take no lock themselves.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "core/secret_store.hpp"
#include "util/file_io.hpp"
#include "util/path_rules.hpp"

namespace quillfen {

// The settings come from the member initialisers of Settings, so a new file has always_sync off
// and a Disabled back end.
Config default_config() {
  Config config;
  config.version = std::string(kConfigVersion);
  config.backup_path = "./save_data";
  return config;
}

// ---- Written form ------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const Backend& backend) {
  // Writes the password as it stands in the record. Callers that must not reveal it clear it in a
  // copy first, as write_config_file() and config_text_for_server() do.
  nlohmann::ordered_json out;
  if (const auto* webdav = std::get_if<Backend::WebDAV>(&backend.value)) {
    out["type"] = "WebDAV";
    out["endpoint"] = webdav->endpoint;
    out["username"] = webdav->username;
    out["password"] = webdav->password;
  } else {
    out["type"] = "Disabled";
  }
  return out;
}

// An ordered_json keeps members in the order they are assigned, so the order of these statements
// is the order in the file.
nlohmann::ordered_json to_json(const Game& game) {
  nlohmann::ordered_json out;
  out["name"] = game.name;
  out["save_paths"] = nlohmann::ordered_json::array();
  for (const SaveUnit& unit : game.save_paths) {
    nlohmann::ordered_json entry;
    entry["unit_type"] = unit.unit_type == SaveUnitType::File ? "File" : "Folder";
    entry["path"] = unit.path;
    out["save_paths"].push_back(std::move(entry));
  }
  // An absent path becomes null and an empty one becomes "", and read_optional_path() turns them
  // back into the same two states.
  out["game_path"] = game.game_path ? nlohmann::ordered_json(*game.game_path) : nullptr;
  return out;
}

// The member names must match those in read_config(), read_settings() and read_cloud_settings(). A
// name changed only here would be skipped as unknown on the next load, and its setting would fall
// back to the default or, if required, make the file unreadable.
nlohmann::ordered_json to_json(const Config& config) {
  const Settings& settings = config.settings;
  nlohmann::ordered_json cloud;
  cloud["always_sync"] = settings.cloud_settings.always_sync;
  cloud["auto_sync_interval"] = settings.cloud_settings.auto_sync_interval;
  cloud["backend"] = to_json(settings.cloud_settings.backend);

  nlohmann::ordered_json settings_json;
  settings_json["prompt_when_not_described"] = settings.prompt_when_not_described;
  settings_json["extra_backup_when_apply"] = settings.extra_backup_when_apply;
  settings_json["show_edit_button"] = settings.show_edit_button;
  settings_json["prompt_when_auto_backup"] = settings.prompt_when_auto_backup;
  settings_json["exit_to_tray"] = settings.exit_to_tray;
  settings_json["cloud_settings"] = std::move(cloud);

  nlohmann::ordered_json out;
  out["version"] = config.version;
  out["backup_path"] = config.backup_path;
  out["games"] = nlohmann::ordered_json::array();
  for (const Game& game : config.games) out["games"].push_back(to_json(game));
  out["settings"] = std::move(settings_json);
  return out;
}

Result<std::string, JsonError> write_config(const Config& config) {
  return write_pretty_json(to_json(config));
}

// ---- Reading rules -----------------------------------------------------------------------------

namespace {

// A text that becomes a path: a NUL would cut it short, so the path used would not be the one
// written (a backup path "<dir>/victim\u0000" would name "<dir>/victim").
Result<std::string, JsonError> read_path_string(const JsonNode& node) {
  auto text = read_string(node);
  if (!text) return std::unexpected(text.error());
  if (!is_path_text(*text)) return std::unexpected(error_at(node, "a path may not hold NUL"));
  return std::move(*text);
}

// An explicit null gives an empty optional, the same result read_game() has when the member is
// absent. Anything else must be a string that passes the path rule.
Result<std::optional<std::string>, JsonError> read_optional_path(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Null) return std::optional<std::string>();
  auto text = read_path_string(node);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The field readers fill `unit` piece by piece, so it may be half set after an error. It is
// returned only once finish() has succeeded.
Result<SaveUnit, JsonError> read_save_unit(const JsonNode& node) {
  SaveUnit unit;
  auto done = RecordReader(node, "SaveUnit")
                  .field("unit_type",
                         [&unit](const JsonNode& value) -> std::optional<JsonError> {
                           // The kind is tested before the text, so a number or an object gets a
                           // type error and not an unknown variant. The comparison below is exact:
                           // "file" in lower case is refused.
                           if (value.kind != JsonNode::Kind::String) {
                             return invalid_type(value, "a variant of SaveUnitType");
                           }
                           if (value.text == "File") {
                             unit.unit_type = SaveUnitType::File;
                           } else if (value.text == "Folder") {
                             unit.unit_type = SaveUnitType::Folder;
                           } else {
                             return error_at(value, "unknown variant `" + value.text +
                                                        "`, expected `File` or `Folder`");
                           }
                           return std::nullopt;
                         })
                  .field("path", into(unit.path, read_path_string))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return unit;
}

// All three members are required here, although read_settings() lets the whole "cloud_settings"
// object be absent. A file may leave the object out, but may not give only "backend" in it.
Result<CloudSettings, JsonError> read_cloud_settings(const JsonNode& node) {
  CloudSettings cloud;
  auto done = RecordReader(node, "CloudSettings")
                  .field("always_sync", into(cloud.always_sync, read_bool))
                  .field("auto_sync_interval", into(cloud.auto_sync_interval, read_u64))
                  .field("backend", into(cloud.backend, read_backend))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return cloud;
}

Result<Settings, JsonError> read_settings(const JsonNode& node) {
  Settings settings;
  // An absent member reads as its default, except this one, which reads as true.
  settings.prompt_when_not_described = true;
  // Each target already holds the value an absent member should have, so the readers overwrite
  // only what the file names. An empty object therefore gives prompt_when_not_described true,
  // while default_config() has it false.
  auto done =
      RecordReader(node, "Settings")
          .optional_field("prompt_when_not_described",
                          into(settings.prompt_when_not_described, read_bool))
          .optional_field("extra_backup_when_apply",
                          into(settings.extra_backup_when_apply, read_bool))
          .optional_field("show_edit_button", into(settings.show_edit_button, read_bool))
          .optional_field("prompt_when_auto_backup",
                          into(settings.prompt_when_auto_backup, read_bool))
          .optional_field("exit_to_tray", into(settings.exit_to_tray, read_bool))
          .optional_field("cloud_settings", into(settings.cloud_settings, read_cloud_settings))
          .finish();
  if (!done) return std::unexpected(done.error());
  return settings;
}

}  // namespace

// Reads the same node twice, first for the tag and then for the members that tag calls for. This
// works because unknown members are skipped: the first pass ignores "endpoint" and its companions,
// the second ignores "type".
Result<Backend, JsonError> read_backend(const JsonNode& node) {
  std::string type;
  auto tagged = RecordReader(node, "Backend").field("type", [&type](const JsonNode& value) {
    auto text = read_string(value);
    if (!text) return std::optional<JsonError>(text.error());
    type = *text;
    if (type == "Disabled" || type == "WebDAV") return std::optional<JsonError>();
    return std::optional<JsonError>(
        error_at(value, "unknown variant `" + type + "`, expected `Disabled` or `WebDAV`"));
  });
  auto done = tagged.finish();
  if (!done) return std::unexpected(done.error());
  // Returns before the second pass, so a Disabled back end needs no endpoint, user name or
  // password, and any that are present are dropped.
  if (type == "Disabled") return Backend{Backend::Disabled{}};

  Backend::WebDAV webdav;
  done = RecordReader(node, "WebDAV")
             .field("endpoint", into(webdav.endpoint, read_string))
             .field("username", into(webdav.username, read_string))
             .field("password", into(webdav.password, read_string))
             .finish();
  if (!done) return std::unexpected(done.error());
  return Backend{std::move(webdav)};
}

Result<Game, JsonError> read_game(const JsonNode& node) {
  Game game;
  auto done = RecordReader(node, "Game")
                  .field("name", into(game.name, read_string))
                  .field("save_paths", into(game.save_paths,
                                            [](const JsonNode& value) {
                                              return read_array<SaveUnit>(value, read_save_unit);
                                            }))
                  .optional_field("game_path", into(game.game_path, read_optional_path))
                  .finish();
  if (!done) return std::unexpected(done.error());
  return game;
}

// Accepts any string as the version. Comparing it with kConfigVersion is left to
// local_config_check() and find_config_problem(), so a caller that only loads does not learn of a
// mismatch from here.
Result<Config, JsonError> read_config(const JsonNode& node) {
  Config config;
  auto done =
      RecordReader(node, "Config")
          .field("version", into(config.version, read_string))
          .field("backup_path", into(config.backup_path, read_path_string))
          .field("games",
                 into(config.games,
                      [](const JsonNode& value) { return read_array<Game>(value, read_game); }))
          .field("settings", into(config.settings, read_settings))
          .finish();
  if (!done) return std::unexpected(done.error());
  return config;
}

Result<Config, JsonError> parse_config(std::string_view text) {
  auto node = parse_json(text);
  if (!node) return std::unexpected(node.error());
  return read_config(*node);
}

// ---- The store ---------------------------------------------------------------------------------

namespace {

// The text local_config_check() gives for a file of another version; there is no upgrade path
// between versions, so such a file is refused rather than misread.
JsonError unsupported_version(const std::string& version) {
  return JsonError("configuration version `" + version + "` is not supported; this program reads " +
                   "version `" + std::string(kConfigVersion) + "`");
}

// Turns `config` into text and replaces the file with it, keeping an unusable file first; the
// kept copy's name, if one was made.
Result<std::optional<std::string>, ConfigError> write_config_file(const Config& config) {
  // Works on a copy because the password may be cleared below, while the caller's record has to
  // keep it for connecting.
  Config stored = config;
  // Where the session's Secret Service keeps the password, the file holds an empty one.
  if (auto* webdav = std::get_if<Backend::WebDAV>(&stored.settings.cloud_settings.backend.value)) {
    // The password leaves the file only when keep_password() reports success. Otherwise it stays
    // in the written text, so that it is not lost.
    if (keep_password(webdav->endpoint, webdav->username, webdav->password)) {
      webdav->password.clear();
    }
  }
  // The text is built before the file is touched, so a record that is not valid UTF-8 fails here
  // and leaves the old file in place. The failure travels as DeserializeError, although it arises
  // while writing.
  auto text = write_config(stored);
  if (!text) return std::unexpected(ConfigError::DeserializeError{text.error()});
  // This must come before the replacement, which would destroy the only copy of an unusable file.
  // If keeping fails, the function returns with the file unchanged.
  auto kept = keep_unusable_config();
  if (!kept) return std::unexpected(ConfigError::IoError{kept.error()});
  auto written = replace_file_atomically(std::string(kConfigPath), *text, 0600);
  if (!written) return std::unexpected(ConfigError::IoError{written.error()});
  return *kept;
}

}  // namespace

Result<Config, ConfigError> get_config() {
  auto text = read_whole_file(std::string(kConfigPath));
  if (!text) return std::unexpected(ConfigError::IoError{text.error()});
  auto config = parse_config(*text);
  if (!config) return std::unexpected(ConfigError::DeserializeError{config.error()});
  // A password found in the file takes precedence, and the store is asked only when the file holds
  // an empty one. If the store has none either, the password stays empty and the load still
  // succeeds.
  if (auto* webdav = std::get_if<Backend::WebDAV>(&config->settings.cloud_settings.backend.value);
      webdav != nullptr && webdav->password.empty()) {
    webdav->password = kept_password(webdav->endpoint, webdav->username).value_or("");
  }
  return std::move(*config);
}

// Takes no lock, since update_config() calls it with lock_config() already held. It also drops the
// name of a kept copy, which start_from_defaults() passes on.
Result<void, ConfigError> set_config(const Config& config) {
  auto written = write_config_file(config);
  if (!written) return std::unexpected(written.error());
  return {};
}

Result<Config, ConfigError> update_config(const std::function<bool(Config&)>& change) {
  // Held until the function returns, so no other holder of the lock can save between this load and
  // the save below. `change` runs under it and must not call lock_config() or update_config()
  // itself.
  auto lock = lock_config();
  auto config = get_config();
  if (!config) return std::unexpected(config.error());
  // Answering false skips the save but returns the same object `change` was given, so `change`
  // should decide before it edits anything.
  if (!change(*config)) return std::move(*config);
  auto saved = set_config(*config);
  if (!saved) return std::unexpected(saved.error());
  return std::move(*config);
}

// Version, backup path and games are kept, while the cloud back end goes back to Disabled with the
// other settings. The file must load for this to work; start_from_defaults() serves the case where
// it does not.
Result<void, ConfigError> reset_settings() {
  auto reset = update_config([](Config& config) {
    config.settings = default_config().settings;
    return true;
  });
  if (!reset) return std::unexpected(reset.error());
  return {};
}

Result<void, ConfigError> local_config_check() {
  {
    // The test and the write share one lock, so two processes starting together do not both create
    // the file. The inner block ends the lock before the load below.
    auto lock = lock_config();
    std::error_code ignored;
    // Follows links, so a link to a regular file counts as present. With the error code given, a
    // failed query answers false instead of throwing.
    if (!std::filesystem::is_regular_file(std::string(kConfigPath), ignored)) {
      std::cout << "Init config file." << std::endl;
      auto written = write_config_file(default_config());
      if (!written) return std::unexpected(written.error());
    }
  }
  auto config = get_config();
  if (!config) return std::unexpected(config.error());
  if (config->version != kConfigVersion) {
    return std::unexpected(ConfigError::DeserializeError{unsupported_version(config->version)});
  }
  return {};
}

// ---- A configuration that cannot be used -------------------------------------------------------

namespace {

ConfigProblem problem_at(std::string message, std::size_t line = 0, std::size_t column = 0) {
  return ConfigProblem{config_file_path(), std::move(message), line, column};
}

// strftime() returns 0 when the result does not fit in the 64 bytes, which gives an empty string.
// The pattern used here needs 19 characters.
std::string local_time_now(const char* pattern) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, length);
}

// Gives the file at `path` the second name `kept`. A hard link shares the very bytes without
// reading them (so a file we may not read is kept too) and leaves no moment without a
// configuration file; file systems without links get a copy. EEXIST when `kept` is taken.
Result<void, IoError> link_or_copy(const std::string& path, const std::string& kept) {
  if (::link(path.c_str(), kept.c_str()) == 0) return {};
  // errno has to be read straight after link(), before another call can change it.
  if (errno == EEXIST) return std::unexpected(IoError::last(kept));
  std::error_code ignored;
  // Where links are unsupported, link() may fail with another error even though the name is taken.
  // Looking again here lets the caller move on to the next name and leaves the existing copy
  // alone.
  if (std::filesystem::exists(kept, ignored)) {
    return std::unexpected(IoError(std::make_error_code(std::errc::file_exists), kept));
  }
  return copy_file_atomically(path, kept, 0600);
}

}  // namespace

// Normalising removes the "./" of kConfigPath, so a working directory of /data gives
// /data/Quillfen.config.json. If the working directory cannot be determined, the result is empty.
std::string config_file_path() {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(std::string(kConfigPath), ignored);
  return absolute.lexically_normal().string();
}

// Checks in the order read, parse, record rules, version, and reports the first failure. It keeps
// the parsed node instead of calling get_config(), because the version's place is needed below and
// the secret store is not.
std::optional<ConfigProblem> find_config_problem() {
  auto text = read_whole_file(std::string(kConfigPath));
  if (!text) return problem_at(text.error().code.message());
  auto node = parse_json(*text);
  if (!node) return problem_at(node.error().message, node.error().line, node.error().column);
  auto config = read_config(*node);
  if (!config) {
    return problem_at(config.error().message, config.error().line, config.error().column);
  }
  if (config->version != kConfigVersion) {
    // Cannot be missing here: "version" is a required member, so read_config() would already have
    // failed without it.
    const JsonNode* version = node->member("version");
    return problem_at(unsupported_version(config->version).message, version->start.line,
                      version->start.column);
  }
  return std::nullopt;
}

Result<std::optional<std::string>, IoError> keep_unusable_config() {
  const std::string path(kConfigPath);
  // A link is replaced by the rename, not the file it points to, so there is nothing to keep.
  struct stat info {};
  // lstat() looks at the link itself where stat() would look at its target. A missing file also
  // ends here, with nothing to keep.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (!find_config_problem()) return std::nullopt;
  const std::string stem = path + ".damaged-" + local_time_now("%Y-%m-%d_%H-%M-%S");
  // The first attempt uses the bare stem, the second adds "-2", and the last possible suffix is
  // "-999". Only a taken name leads to another attempt; other errors end the search at once.
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::string kept = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
    // After a hard link both names refer to the same file. The caller's rename then changes only
    // what the original name refers to, so the old contents live on under `kept`.
    auto linked = link_or_copy(path, kept);
    if (!linked && linked.error().code == std::errc::file_exists) continue;
    if (!linked) return std::unexpected(linked.error());
    // The copy holds the WebDAV password as much as the original did.
    if (::chmod(kept.c_str(), 0600) != 0) return std::unexpected(IoError::last(kept));
    return std::filesystem::path(kept).filename().string();
  }
  return std::unexpected(IoError(std::make_error_code(std::errc::file_exists), stem));
}

// The problem is looked for under the lock, so a file repaired by another holder in the meantime
// is left alone. An empty answer can also mean that defaults were written with nothing to keep, as
// when the file was missing.
Result<std::optional<std::string>, ConfigError> start_from_defaults() {
  auto lock = lock_config();
  if (!find_config_problem()) return std::nullopt;
  return write_config_file(default_config());
}

Result<void, IoError> restrict_config_mode() {
  const std::string path(kConfigPath);
  struct stat info {};
  // Follows a link, as chmod() below does, so the mode tested belongs to the file that would be
  // changed.
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last(path));
  }
  // For mode 0644, masking with 0077 leaves 0044, so the code goes on and 0644 & 0700 gives 0600.
  // A file already at 0600 returns here without a chmod(), and owner bits are never added.
  if ((info.st_mode & 0077) == 0) return {};
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) return std::unexpected(IoError::last(path));
  return {};
}

// ---- The cloud back end
// --------------------------------------------------------------------------

namespace {

// An absolute URI with a scheme and an authority, and nothing a URI cannot hold.
bool is_valid_endpoint(const std::string& endpoint) {
  static const std::regex kUri(
      R"(^[A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#@]*@?[^\s/?#]+([/?#][^\s]*)?$)");
  // Refuses spaces, control characters and DEL. The unsigned type matters: as negative char
  // values, bytes from 0x80 up would fall below 0x21 and be refused too.
  for (unsigned char c : endpoint) {
    if (c < 0x21 || c == 0x7F) return false;
  }
  return std::regex_match(endpoint, kUri);
}

}  // namespace

// Checks only the endpoint. User name and password are passed on as they are, even when empty.
Result<Connection, BackendError> get_op(const Backend& backend) {
  const auto* webdav = std::get_if<Backend::WebDAV>(&backend.value);
  if (webdav == nullptr) return std::unexpected(BackendError::Disabled{});
  if (webdav->endpoint.empty()) {
    return std::unexpected(BackendError::CloudError{
        StorageError(StorageErrorKind::ConfigInvalid, "endpoint is empty")});
  }
  if (!is_valid_endpoint(webdav->endpoint)) {
    return std::unexpected(BackendError::CloudError{
        StorageError(StorageErrorKind::ConfigInvalid, "endpoint is invalid")});
  }
  return Connection{webdav->endpoint, webdav->username, webdav->password};
}

Result<std::string, JsonError> config_text_for_server(const Config& config) {
  Config shared = config;
  if (auto* webdav = std::get_if<Backend::WebDAV>(&shared.settings.cloud_settings.backend.value)) {
    // Needed even when the file holds no password, because get_config() puts the one from the
    // secret store into the record.
    webdav->password.clear();
  }
  return write_config(shared);
}

// Sends what the file holds now, so a change must be saved before this call to be included.
// Failures to load, to build the text and to reach the server come back as different BackendError
// cases.
Result<void, BackendError> upload_config(const Connection& connection) {
  auto config = get_config();
  if (!config) return std::unexpected(BackendError(config.error()));
  auto text = config_text_for_server(*config);
  if (!text) return std::unexpected(BackendError::DeserializeError{text.error()});
  auto written = write_remote_file(connection, kRemoteConfigPath, *text);
  if (!written) return std::unexpected(BackendError::CloudError{written.error()});
  return {};
}

// The static mutex is the same for each call in this process, and the lock under kLocksFolder
// covers other processes. Callers must keep the result in a named variable, since a discarded one
// would be destroyed at the end of its statement.
FolderLock lock_config() {
  static std::mutex lock;
  return FolderLock(lock, std::filesystem::path(kLocksFolder) / "configuration");
}

}  // namespace quillfen
