/*
 * Turns error values into text and finds the error each one wraps. The small records for outside
 * failures describe themselves through the detail_ helpers and quoted_form. The four enumerations
 * visit their variant and embed the wrapped error's detail(), so a chain nests one indent level
 * per wrapper. Two converting constructors at the ends of their sections carry a ConfigError into
 * a BackendError or a BackupError. The only outside state read is errno, in IoError::last, which
 * therefore has to run before another call can overwrite it.
 */
#include "util/errors.hpp"

#include <cerrno>
#include <cstdio>

#include "util/utf8.hpp"

namespace quillfen {

namespace {

// Adds four spaces before every line of `text`.
std::string indent(const std::string& text) {
  // The first line gets its indent here and later lines get theirs after each line feed, so "a\nb"
  // becomes "    a\n    b". A text ending in a line feed would end in four stray spaces, so
  // callers add their closing ",\n" after indenting.
  std::string out = "    ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Merges several lambdas into one visitor for std::visit. The using-declaration puts their call
// operators into one overload set; without it, a call would be ambiguous between the bases. Where
// a visitor also has a const auto& lambda, the one naming the exact type wins.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// A name that is not text is shown with its odd bytes escaped, so the user can find the file.
std::string none_path_display(const std::string& path) {
  std::string text = "Cannot convert path to string";
  return path.empty() ? text : text + ": " + quoted_form(path);
}

// An empty path means the file is not known, and then the bare name stands without parentheses.
std::string none_path_detail(const std::string& path) {
  return path.empty() ? std::string("NonePathError")
                      : detail_tuple("NonePathError", quoted_form(path));
}

}  // namespace

// The upper range ends before 0xA0, so U+0085 is matched while U+00A0 and é (U+00E9) are not.
std::string quoted_form(std::string_view text) {
  // Control characters only (C0, DEL, C1): the rest of Unicode is shown as it is.
  return quoted_text(text,
                     [](char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); });
}

// The payload is inserted as it stands, so callers quote plain text first. Because the whole
// payload is indented, nesting works at any depth: name "IoError" with payload "Os {\n    code:
// 2,\n}" gives "IoError(\n    Os {\n        code: 2,\n    },\n)".
std::string detail_tuple(std::string_view name, const std::string& payload_detail) {
  return std::string(name) + "(\n" + indent(payload_detail) + ",\n)";
}

std::string detail_struct(std::string_view name,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = std::string(name) + " {\n";
  // Field and value are joined before indenting, so the further lines of a multi-line value move
  // in along with the first.
  for (const auto& [field, value] : fields) out += indent(field + ": " + value) + ",\n";
  return out + "}";
}

std::string detail_list(const std::vector<std::string>& item_details) {
  // Without this case an empty list would come out as "[\n]", spread over two lines.
  if (item_details.empty()) return "[]";
  std::string out = "[\n";
  for (const std::string& item : item_details) out += indent(item) + ",\n";
  return out + "]";
}

// ---- Outside facilities ------------------------------------------------------------------------

IoError IoError::last(std::string path) {
  // The generic category reads the number as a POSIX errno value, which is what makes
  // code.message() the system's text for it.
  return IoError(std::error_code(errno, std::generic_category()), std::move(path));
}

// For errno 2 on Linux with path "/a" this gives "No such file or directory (os error 2): /a". The
// path goes in unquoted here, whereas detail() quotes it.
std::string IoError::display() const {
  std::string text = code.message() + " (os error " + std::to_string(code.value()) + ")";
  return path.empty() ? text : text + ": " + path;
}

std::string IoError::detail() const {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"code", std::to_string(code.value())}, {"message", quoted_form(code.message())}};
  if (!path.empty()) fields.emplace_back("path", quoted_form(path));
  return detail_struct("Os", fields);
}

std::string JsonError::display() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::detail() const {
  std::vector<std::pair<std::string, std::string>> fields = {{"message", quoted_form(message)}};
  if (line != 0) {
    fields.emplace_back("line", std::to_string(line));
    fields.emplace_back("column", std::to_string(column));
  }
  return detail_struct("JsonError", fields);
}

std::string ZipError::detail() const {
  // Indexed by the enumerator's value, so the entries must keep the order of ZipErrorKind, and a
  // new kind needs its name here at the same place.
  static constexpr const char* kNames[] = {"InvalidArchive", "UnsupportedArchive", "Io"};
  return detail_tuple(kNames[static_cast<int>(kind)], quoted_form(message));
}

std::string FsError::detail() const {
  // Same order as FsErrorKind; a missing entry would make the index run past the array.
  static constexpr const char* kNames[] = {"NotFound", "InvalidFolder", "InvalidFile",
                                           "InvalidPath", "Io"};
  return detail_struct(
      "FsError", {{"kind", kNames[static_cast<int>(kind)]}, {"message", quoted_form(message)}});
}

std::string StorageError::display() const {
  // Follows the order of StorageErrorKind, as does the separate table in detail(). Adding or
  // moving a kind means changing both.
  static constexpr const char* kWords[] = {"NotFound",   "ConfigInvalid",      "PermissionDenied",
                                           "Unexpected", "PreconditionFailed", "Locked",
                                           "Damaged"};
  return std::string(kWords[static_cast<int>(kind)]) + " => " + message;
}

std::string StorageError::detail() const {
  static constexpr const char* kNames[] = {"NotFound",   "ConfigInvalid",      "PermissionDenied",
                                           "Unexpected", "PreconditionFailed", "Locked",
                                           "Damaged"};
  return detail_struct("StorageError", {{"kind", kNames[static_cast<int>(kind)]},
                                        {"message", quoted_form(message)}});
}

std::string DecodeError::display() const {
  return "invalid utf-8 sequence from index " + std::to_string(valid_up_to);
}

std::string DecodeError::detail() const {
  return detail_struct("Utf8Error", {{"valid_up_to", std::to_string(valid_up_to)}});
}

// ---- BackupFileError ---------------------------------------------------------------------------

std::string BackupFileError::display() const {
  // Inside this member function, ZipError and FsError mean the nested alternatives, not the outer
  // records of the same name. There is no catch-all lambda, so a new alternative does not compile
  // until it has a text. The wrapped error appears in its detailed form, which can make this text
  // several lines long.
  return std::visit(
      Overloaded{
          [](const CreateFileFailed& v) { return "Cannot create file: " + v.error.detail(); },
          [](const NotExists& v) {
            // Each path is quoted on its own line, so a name with a line feed or comma in it
            // cannot be taken for two entries.
            std::vector<std::string> items;
            for (const std::string& path : v.paths) items.push_back(quoted_form(path));
            return "File to backup not exists: " + detail_list(items);
          },
          [](const ZipError& v) { return "Cannot write zip file: " + v.error.detail(); },
          [](const FsError& v) { return "File copy error: " + v.error.detail(); },
          [](const NonePathError& v) { return none_path_display(v.path); },
          [](const Unexpected& v) { return v.error.display(); },
      },
      value);
}

std::string BackupFileError::detail() const {
  return std::visit(
      Overloaded{
          [](const CreateFileFailed& v) {
            return detail_tuple("CreateFileFailed", v.error.detail());
          },
          [](const NotExists& v) {
            std::vector<std::string> items;
            for (const std::string& path : v.paths) items.push_back(quoted_form(path));
            return detail_tuple("NotExists", detail_list(items));
          },
          [](const ZipError& v) { return detail_tuple("ZipError", v.error.detail()); },
          [](const FsError& v) { return detail_tuple("FsError", v.error.detail()); },
          [](const NonePathError& v) { return none_path_detail(v.path); },
          [](const Unexpected& v) { return v.error.detail(); },
      },
      value);
}

// The pointer leads into this error's own value, or to the error shared by its GenericError, so it
// must not outlive this object. For Unexpected the GenericError is skipped: the result is the
// error it wraps, or null when it holds only a message. The catch-all returns null, so a new
// alternative that wraps an error needs its own lambda to appear in the chain.
const Error* BackupFileError::cause() const {
  return std::visit(Overloaded{
                        [](const CreateFileFailed& v) -> const Error* { return &v.error; },
                        [](const ZipError& v) -> const Error* { return &v.error; },
                        [](const FsError& v) -> const Error* { return &v.error; },
                        [](const Unexpected& v) { return v.error.cause(); },
                        [](const auto&) -> const Error* { return nullptr; },
                    },
                    value);
}

// ---- BackendError ------------------------------------------------------------------------------

std::string BackendError::display() const {
  // std::visit needs the same return type from every lambda, which is why the fixed text is made a
  // std::string instead of staying a literal.
  return std::visit(
      Overloaded{
          [](const Disabled&) { return std::string("Backend is disabled"); },
          [](const IoError& v) { return "IO error: " + v.error.detail(); },
          [](const CloudError& v) { return "WebDAV client error: " + v.error.detail(); },
          [](const ReadCloudInfoError& v) { return "Cannot read cloud file: " + v.error.detail(); },
          [](const DeserializeError& v) { return "Deserialize error: " + v.error.detail(); },
          [](const Unexpected& v) { return v.error.display(); },
      },
      value);
}

std::string BackendError::detail() const {
  return std::visit(
      Overloaded{
          [](const Disabled&) { return std::string("Disabled"); },
          [](const IoError& v) { return detail_tuple("IoError", v.error.detail()); },
          [](const CloudError& v) { return detail_tuple("CloudError", v.error.detail()); },
          [](const ReadCloudInfoError& v) {
            return detail_tuple("ReadCloudInfoError", v.error.detail());
          },
          [](const DeserializeError& v) {
            return detail_tuple("DeserializeError", v.error.detail());
          },
          [](const Unexpected& v) { return v.error.detail(); },
      },
      value);
}

// The catch-all here takes the address of v.error, so a new alternative without such a member
// fails to compile until it gets a lambda of its own. Disabled is listed for that reason.
const Error* BackendError::cause() const {
  return std::visit(Overloaded{
                        [](const Disabled&) -> const Error* { return nullptr; },
                        [](const Unexpected& v) { return v.error.cause(); },
                        [](const auto& v) -> const Error* { return &v.error; },
                    },
                    value);
}

// ---- ConfigError -------------------------------------------------------------------------------

std::string ConfigError::display() const {
  return std::visit(
      Overloaded{
          [](const DeserializeError& v) { return "Deserialize error: " + v.error.detail(); },
          [](const IoError& v) { return "IO error: " + v.error.detail(); },
          [](const BackendError& v) { return "Backend error: " + v.error.detail(); },
      },
      value);
}

std::string ConfigError::detail() const {
  return std::visit(
      Overloaded{
          [](const DeserializeError& v) {
            return detail_tuple("DeserializeError", v.error.detail());
          },
          [](const IoError& v) { return detail_tuple("IoError", v.error.detail()); },
          [](const BackendError& v) { return detail_tuple("BackendError", v.error.detail()); },
      },
      value);
}

const Error* ConfigError::cause() const {
  // One generic lambda is enough because all three alternatives hold a member named error that
  // derives from Error.
  return std::visit([](const auto& v) -> const Error* { return &v.error; }, value);
}

// Defined here because ConfigError is only declared, not complete, where the header defines
// BackendError. A backend failure inside the configuration error is unpacked instead of wrapped
// again: ConfigError::BackendError holding Disabled becomes plain Disabled. The explicit Value
// return type lets the lambdas build different alternatives.
BackendError::BackendError(const ConfigError& error)
    : value(
          std::visit(Overloaded{
                         [](const ConfigError::DeserializeError& v) -> Value {
                           return DeserializeError{v.error};
                         },
                         [](const ConfigError::IoError& v) -> Value { return IoError{v.error}; },
                         [](const ConfigError::BackendError& v) -> Value { return v.error.value; },
                     },
                     error.value)) {}

// ---- BackupError -------------------------------------------------------------------------------

BackupError::BackupError(ConfigError error)
    : value(std::visit(
          Overloaded{
              [](ConfigError::DeserializeError& v) -> Value { return DeserializeError{v.error}; },
              [](ConfigError::IoError& v) -> Value { return IoError{v.error}; },
              [&error](ConfigError::BackendError&) -> Value {
                // Unlike the conversion to a cloud error, this keeps the whole ConfigError, copied
                // into a GenericError. The text is then the ConfigError's own, cause() returns
                // that ConfigError, and is<BackupError::BackendError> is false for the result.
                return Unexpected{GenericError::wrapping(error)};
              },
          },
          error.value)) {}

std::string BackupError::display() const {
  return std::visit(
      Overloaded{
          [](const BackupNotExist& v) { return "Backup for " + v.name + " not exists: " + v.date; },
          [](const NoBackupAvailable&) { return std::string("No backups available"); },
          [](const BackendError& v) { return "Backend error: " + v.error.detail(); },
          [](const BackupFileError& v) { return "Backup file error: " + v.error.detail(); },
          [](const DeserializeError& v) { return "Deserialize error: " + v.error.detail(); },
          [](const NonePathError& v) { return none_path_display(v.path); },
          [](const IoError& v) { return "IO error: " + v.error.detail(); },
          [](const Unexpected& v) { return v.error.display(); },
          [](const BackupTreeMissing& v) {
            // Tells the user that the backup folder does not exist or is not one of this
            // program's, and asks whether the external drive is disconnected.
            return "备份文件夹 " + quoted_form(v.path) +
                   " 不存在或不是 Quillfen 的备份文件夹，移动硬盘是否未连接？";
          },
      },
      value);
}

std::string BackupError::detail() const {
  return std::visit(
      Overloaded{
          [](const BackupNotExist& v) {
            return detail_struct("BackupNotExist",
                                 {{"name", quoted_form(v.name)}, {"date", quoted_form(v.date)}});
          },
          [](const NoBackupAvailable&) { return std::string("NoBackupAvailable"); },
          [](const BackendError& v) { return detail_tuple("BackendError", v.error.detail()); },
          [](const BackupFileError& v) {
            return detail_tuple("BackupFileError", v.error.detail());
          },
          [](const DeserializeError& v) {
            return detail_tuple("DeserializeError", v.error.detail());
          },
          [](const NonePathError& v) { return none_path_detail(v.path); },
          [](const IoError& v) { return detail_tuple("IoError", v.error.detail()); },
          [](const Unexpected& v) { return v.error.detail(); },
          [](const BackupTreeMissing& v) {
            return detail_struct("BackupTreeMissing", {{"path", quoted_form(v.path)}});
          },
      },
      value);
}

// The alternatives without a wrapped error are named one by one, since the catch-all relies on a
// member named error. As with the other enumerations, the pointer is valid only while this error
// lives unchanged.
const Error* BackupError::cause() const {
  return std::visit(Overloaded{
                        [](const BackupNotExist&) -> const Error* { return nullptr; },
                        [](const NoBackupAvailable&) -> const Error* { return nullptr; },
                        [](const NonePathError&) -> const Error* { return nullptr; },
                        [](const BackupTreeMissing&) -> const Error* { return nullptr; },
                        [](const Unexpected& v) { return v.error.cause(); },
                        [](const auto& v) -> const Error* { return &v.error; },
                    },
                    value);
}

std::string_view to_string(NotificationLevel level) {
  // Leaving out a default case lets compilers warn when a new level has no text here.
  switch (level) {
    case NotificationLevel::Info:
      return "info";
    case NotificationLevel::Warning:
      return "warning";
    case NotificationLevel::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, which is then reported at the most serious
  // level.
  return "error";
}

}  // namespace quillfen
