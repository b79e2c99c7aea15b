/*
 * Turns a named call with JSON arguments into one reply. Dispatcher::dispatch looks the name up in
 * a constant table, then hands the work to the runtime, where a task parses the arguments, wraps
 * them in a Call and runs the function of the matching row. That function reads its arguments
 * through Call::arg and returns either a JSON value or an error text, which the task passes to the
 * reply. handle_backup_err stands beside this path: it reports a failed backup or restore to a
 * window as notifications.
 */
#include "ipc_handler.hpp"

#include <array>

#include "config.hpp"
#include "json_text.hpp"
#include "opener.hpp"
#include "utf8.hpp"

namespace quillfen {

namespace {

// What a command body gets: its arguments and the shell of the calling window.
class Call {
 public:
  // Apart from the window label, a Call borrows what it is given, so it must not outlive the
  // parsed arguments. dispatch builds it as a temporary that lives just through one command
  // function.
  Call(std::string_view command, const JsonNode& args, Shell& shell, std::string window)
      : command_(command), args_(args), shell_(shell), window_(std::move(window)) {}

  // Reads the argument `name` with `read`; the failure is the dispatcher's argument error.
  template <typename T>
  Result<T, std::string> arg(std::string_view name,
                             Result<T, JsonError> (*read)(const JsonNode&)) const {
    const JsonNode* node = args_.member(name);
    std::string message;
    if (node == nullptr) {
      // For open_url without its argument the caller gets: invalid args `url` for command
      // `open_url`: command open_url missing required key url.
      message = "command " + std::string(command_) + " missing required key " + std::string(name);
    } else if (auto value = read(*node)) {
      return std::move(*value);
    } else {
      // The failed result declared in the condition above is still in scope here, which is how its
      // error is reached.
      message = value.error().display();
    }
    return std::unexpected("invalid args `" + std::string(name) + "` for command `" +
                           std::string(command_) + "`: " + message);
  }

  Shell& shell() const { return shell_; }
  const std::string& window() const { return window_; }

 private:
  std::string_view command_;
  const JsonNode& args_;
  Shell& shell_;
  std::string window_;
};

using Command = Answer (*)(const Call& call);

// JSON null is the success answer of a command that has no result to give.
Answer nothing() {
  return nlohmann::ordered_json(nullptr);
}

// Maps success to null and failure to the error's display text, dropping the error type, since an
// Answer carries its failure as plain text.
template <typename E>
Answer display_of(const Result<void, E>& outcome) {
  if (!outcome) return std::unexpected(outcome.error().display());
  return nothing();
}

// ---- Configuration -----------------------------------------------------------------------------

Answer local_config_check_command(const Call&) {
  return display_of(local_config_check());
}

Answer get_local_config_command(const Call&) {
  auto config = get_config();
  if (!config) return std::unexpected(config.error().display());
  return to_json(*config);
}

Answer set_config_command(const Call& call) {
  // An argument that cannot be read returns before set_config is called, so it leaves the stored
  // configuration alone.
  auto config = call.arg("config", read_config);
  if (!config) return std::unexpected(config.error());
  return display_of(set_config(*config));
}

Answer reset_settings_command(const Call&) {
  return display_of(reset_settings());
}

// ---- Pickers and the opener --------------------------------------------------------------------

Answer pick_command(const Call& call, PickKind kind) {
  std::optional<std::string> path = call.shell().pick(kind);
  // No path is answered as an error, not as null, so the caller never has to test a successful
  // answer for emptiness.
  if (!path) return std::unexpected(std::string("Failed to open dialog."));
  // A file name may hold arbitrary bytes, while JSON text must be UTF-8, hence the conversion.
  return nlohmann::ordered_json(utf8_lossy(*path));
}

Answer choose_save_file_command(const Call& call) {
  return pick_command(call, PickKind::File);
}
Answer choose_save_dir_command(const Call& call) {
  return pick_command(call, PickKind::Folder);
}

Answer open_url_command(const Call& call) {
  auto url = call.arg("url", read_string);
  if (!url) return std::unexpected(url.error());
  auto opened = open_with_system(*url);
  if (!opened) return std::unexpected(opened.error());
  return nothing();
}

// ---- The table ---------------------------------------------------------------------------------

// Commands whose operations are not part of this build yet.
template <const char* kName>
Answer not_available(const Call&) {
  return std::unexpected("command " + std::string(kName) + " is not available yet");
}

// A string literal cannot be a template argument, so these names are arrays with static storage.
// The same array names the table row and fills the message of not_available, which keeps the two
// in step.
constexpr char kAddGame[] = "add_game";
constexpr char kApplyBackup[] = "apply_backup";
constexpr char kDeleteBackup[] = "delete_backup";
constexpr char kDeleteGame[] = "delete_game";
constexpr char kGetBackupListInfo[] = "get_backup_list_info";
constexpr char kBackupSave[] = "backup_save";
constexpr char kOpenBackupFolder[] = "open_backup_folder";
constexpr char kCheckCloudBackend[] = "check_cloud_backend";
constexpr char kCloudUploadAll[] = "cloud_upload_all";
constexpr char kCloudDownloadAll[] = "cloud_download_all";
constexpr char kSetBackupDescribe[] = "set_backup_describe";
constexpr char kBackupAll[] = "backup_all";
constexpr char kApplyAll[] = "apply_all";
constexpr char kSetQuickBackupGame[] = "set_quick_backup_game";

struct Row {
  std::string_view name;
  Command run;
};

// The size is written out by hand. One row too many does not compile, but a size larger than the
// list would leave rows with an empty name and a null function.
constexpr std::array<Row, 21> kTable = {{
    {"local_config_check", local_config_check_command},
    {"open_url", open_url_command},
    {"choose_save_file", choose_save_file_command},
    {"choose_save_dir", choose_save_dir_command},
    {"get_local_config", get_local_config_command},
    {kAddGame, not_available<kAddGame>},
    {kApplyBackup, not_available<kApplyBackup>},
    {kDeleteBackup, not_available<kDeleteBackup>},
    {kDeleteGame, not_available<kDeleteGame>},
    {kGetBackupListInfo, not_available<kGetBackupListInfo>},
    {"set_config", set_config_command},
    {"reset_settings", reset_settings_command},
    {kBackupSave, not_available<kBackupSave>},
    {kOpenBackupFolder, not_available<kOpenBackupFolder>},
    {kCheckCloudBackend, not_available<kCheckCloudBackend>},
    {kCloudUploadAll, not_available<kCloudUploadAll>},
    {kCloudDownloadAll, not_available<kCloudDownloadAll>},
    {kSetBackupDescribe, not_available<kSetBackupDescribe>},
    {kBackupAll, not_available<kBackupAll>},
    {kApplyAll, not_available<kApplyAll>},
    {kSetQuickBackupGame, not_available<kSetQuickBackupGame>},
}};

// Computed at compile time in table order. The size has to follow kTable: if the table were
// larger, the loop would index past the end and constant evaluation would be rejected.
constexpr std::array<std::string_view, 21> kNames = [] {
  std::array<std::string_view, 21> names{};
  for (std::size_t i = 0; i < kTable.size(); ++i) names[i] = kTable[i].name;
  return names;
}();

}  // namespace

// The span points at static storage, so it stays valid for the whole run.
std::span<const std::string_view> command_names() {
  return kNames;
}

// Calls the reply once on every path shown here. An unknown name is answered directly on the
// calling thread, before dispatch returns; the other outcomes are answered from the spawned task.
void Dispatcher::dispatch(std::string name, std::string args_json, std::string window,
                          Reply reply) {
  const Row* row = nullptr;
  for (const Row& candidate : kTable) {
    if (candidate.name == name) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    reply(std::unexpected("command " + name + " not found"));
    return;
  }
  // The row pointer stays valid because kTable is static. The strings and the reply are moved in,
  // as the parameters end with this call, but the shell is captured by reference and must outlive
  // the task.
  runtime_.spawn([row, args_json = std::move(args_json), window = std::move(window),
                  reply = std::move(reply), &shell = shell_]() {
    // An empty text counts as an empty object, so commands without arguments pass the check below
    // and the others report their missing key.
    auto args = parse_json(args_json.empty() ? std::string_view("{}") : args_json);
    // Text that does not parse and JSON that is no object, such as [1], fail with the same prefix
    // but different reasons.
    if (!args || args->kind != JsonNode::Kind::Object) {
      std::string message = args ? invalid_type(*args, "a map").display() : args.error().display();
      reply(
          std::unexpected("invalid args for command `" + std::string(row->name) + "`: " + message));
      return;
    }
    reply(row->run(Call(row->name, *args, shell, window)));
  });
}

nlohmann::json to_json(const IpcNotification& notification) {
  return {{"level", to_string(notification.level)},
          {"title", notification.title},
          {"msg", notification.msg}};
}

// Success returns at once and sends nothing. A failure is returned as its display text, whether or
// not a notification was sent for it.
Result<void, std::string> handle_backup_err(const Result<void, BackupError>& outcome, Shell& shell,
                                            std::string_view window) {
  if (outcome) return {};
  const BackupError& error = outcome.error();
  // Two variants are opened in turn: the backup error must hold a file error, and that one must be
  // NotExists. Its paths get one notification apiece.
  if (const auto* file_error = std::get_if<BackupError::BackupFileError>(&error.value)) {
    if (const auto* missing = std::get_if<BackupFileError::NotExists>(&file_error->error.value)) {
      for (const std::string& path : missing->paths) {
        IpcNotification notification{NotificationLevel::Error, "文件不存在",
                                     "文件 " + quoted_form(path) + " 不存在，无法进行备份或恢复"};
        auto sent = shell.emit(window, "Notification", to_json(notification));
        // A notification that cannot be sent ends the loop: its error replaces the backup error in
        // the result, and the remaining paths are not announced.
        if (!sent) return std::unexpected(sent.error());
      }
    }
  }
  return std::unexpected(error.display());
}

}  // namespace quillfen
