// The error model of the back end.
//
// Every operation returns success or a value of one of four enumerations: BackupFileError
// (archiving and file work), BackendError (the cloud back end), ConfigError (the configuration
// file) and BackupError (anything a backup operation meets, wrapping the other three). Each error
// offers a one-line display text, a multi-line detailed form and the error it wraps (its cause).
// The errors of outside facilities (I/O, JSON, ZIP, file copy, remote storage, text decoding) are
// small records here too, so that every error in a chain speaks the same interface.
//
// Errors are plain values; all functions here are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace quillfen {

// The common interface of every error, so that a chain of causes can be walked.
class Error {
 public:
  virtual ~Error() = default;
  // One-line message.
  virtual std::string display() const = 0;
  // Multi-line structural rendering, used inside the display texts of wrapping errors.
  virtual std::string detail() const = 0;
  // The wrapped underlying error, or nullptr.
  virtual const Error* cause() const = 0;
};

// The quoted form of a text or path: between double quotes, with quote and backslash escaped,
// tab, carriage return, line feed and NUL as \t \r \n \0, other control characters as \u{..}
// and bytes that are not UTF-8 as \x...
std::string quoted_form(std::string_view text);

// Building blocks of the detailed form; nested forms are indented by four spaces per level.
std::string detail_tuple(std::string_view name, const std::string& payload_detail);
std::string detail_struct(std::string_view name,
                          const std::vector<std::pair<std::string, std::string>>& fields);
std::string detail_list(const std::vector<std::string>& item_details);

// ---- Errors of outside facilities -------------------------------------------------------------

// An operating-system I/O failure, with the path it concerned when one is known.
struct IoError final : Error {
  std::error_code code;
  std::string path;

  IoError() = default;
  IoError(std::error_code code, std::string path = {}) : code(code), path(std::move(path)) {}
  // The I/O error for the current errno.
  static IoError last(std::string path = {});

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override { return nullptr; }
};

// A JSON reading or writing failure; line and column are 0 when the reader does not know them.
struct JsonError final : Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  JsonError() = default;
  JsonError(std::string message, std::size_t line = 0, std::size_t column = 0)
      : message(std::move(message)), line(line), column(column) {}

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override { return nullptr; }
};

enum class ZipErrorKind { InvalidArchive, UnsupportedArchive, Io };

// A failure of the ZIP reader or writer.
struct ZipError final : Error {
  ZipErrorKind kind = ZipErrorKind::InvalidArchive;
  std::string message;

  ZipError() = default;
  ZipError(ZipErrorKind kind, std::string message) : kind(kind), message(std::move(message)) {}

  std::string display() const override { return message; }
  std::string detail() const override;
  const Error* cause() const override { return nullptr; }
};

enum class FsErrorKind { NotFound, InvalidFolder, InvalidFile, InvalidPath, Io };

// A failure of the recursive file-copy facility (moving restored saves into place).
struct FsError final : Error {
  FsErrorKind kind = FsErrorKind::Io;
  std::string message;

  FsError() = default;
  FsError(FsErrorKind kind, std::string message) : kind(kind), message(std::move(message)) {}

  std::string display() const override { return message; }
  std::string detail() const override;
  const Error* cause() const override { return nullptr; }
};

// PreconditionFailed: a conditional write found the file other than it expected (someone else
// wrote first); Locked: another client holds a lock on what the request would change; Damaged:
// a file arrived whole from the server but is not what it should be (short of the length
// announced, or not a complete archive), so the server's copy itself is bad.
enum class StorageErrorKind {
  NotFound,
  ConfigInvalid,
  PermissionDenied,
  Unexpected,
  PreconditionFailed,
  Locked,
  Damaged
};

// A failure of the remote-storage (WebDAV) client.
struct StorageError final : Error {
  StorageErrorKind kind = StorageErrorKind::Unexpected;
  std::string message;

  StorageError() = default;
  StorageError(StorageErrorKind kind, std::string message)
      : kind(kind), message(std::move(message)) {}

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override { return nullptr; }
};

// Remote bytes that are not valid UTF-8 text.
struct DecodeError final : Error {
  std::size_t valid_up_to = 0;

  DecodeError() = default;
  explicit DecodeError(std::size_t valid_up_to) : valid_up_to(valid_up_to) {}

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override { return nullptr; }
};

// A type-erased error: its own message, or a whole other error it stands for transparently.
struct GenericError final : Error {
  std::string message;
  std::shared_ptr<const Error> inner;

  explicit GenericError(std::string message) : message(std::move(message)) {}
  explicit GenericError(std::shared_ptr<const Error> inner) : inner(std::move(inner)) {}
  template <typename E>
  static GenericError wrapping(E error) {
    return GenericError(std::shared_ptr<const Error>(std::make_shared<E>(std::move(error))));
  }

  std::string display() const override { return inner ? inner->display() : message; }
  std::string detail() const override { return inner ? inner->detail() : quoted_form(message); }
  const Error* cause() const override { return inner.get(); }
};

// ---- The four enumerations ---------------------------------------------------------------------

struct BackupFileError final : Error {
  struct CreateFileFailed {
    IoError error;
  };
  struct NotExists {
    std::vector<std::string> paths;
  };
  struct ZipError {
    quillfen::ZipError error;
  };
  struct FsError {
    quillfen::FsError error;
  };
  // `path` names the file whose name is not text, when known.
  struct NonePathError {
    std::string path;
  };
  struct Unexpected {
    GenericError error;
  };
  using Value =
      std::variant<CreateFileFailed, NotExists, ZipError, FsError, NonePathError, Unexpected>;
  Value value;

  template <typename V>
  BackupFileError(V variant) : value(std::move(variant)) {}

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override;
};

struct ConfigError;

struct BackendError final : Error {
  struct Disabled {};
  struct IoError {
    quillfen::IoError error;
  };
  struct CloudError {
    StorageError error;
  };
  struct ReadCloudInfoError {
    DecodeError error;
  };
  struct DeserializeError {
    JsonError error;
  };
  struct Unexpected {
    GenericError error;
  };
  using Value =
      std::variant<Disabled, IoError, CloudError, ReadCloudInfoError, DeserializeError, Unexpected>;
  Value value;

  template <typename V>
  BackendError(V variant) : value(std::move(variant)) {}
  // A configuration failure met by a cloud operation.
  BackendError(const ConfigError& error);

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override;
};

struct ConfigError final : Error {
  struct DeserializeError {
    JsonError error;
  };
  struct IoError {
    quillfen::IoError error;
  };
  struct BackendError {
    quillfen::BackendError error;
  };
  using Value = std::variant<DeserializeError, IoError, BackendError>;
  Value value;

  template <typename V>
  ConfigError(V variant) : value(std::move(variant)) {}

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override;
};

struct BackupError final : Error {
  struct BackupNotExist {
    std::string name;
    std::string date;
  };
  struct NoBackupAvailable {};
  struct BackendError {
    quillfen::BackendError error;
  };
  struct BackupFileError {
    quillfen::BackupFileError error;
  };
  struct DeserializeError {
    JsonError error;
  };
  // `path` names the file whose name is not text, when known.
  struct NonePathError {
    std::string path;
  };
  struct IoError {
    quillfen::IoError error;
  };
  struct Unexpected {
    GenericError error;
  };
  // The backup tree at `path` is gone, or is not the one this program made: a disk that is not
  // plugged in, most likely. Nothing was written.
  struct BackupTreeMissing {
    std::string path;
  };
  using Value =
      std::variant<BackupNotExist, NoBackupAvailable, BackendError, BackupFileError,
                   DeserializeError, NonePathError, IoError, Unexpected, BackupTreeMissing>;
  Value value;

  template <typename V>
  BackupError(V variant) : value(std::move(variant)) {}
  // A configuration failure met by a backup operation.
  BackupError(ConfigError error);

  std::string display() const override;
  std::string detail() const override;
  const Error* cause() const override;
};

// The checks every caller writes: `is<BackupError::NoBackupAvailable>(error)`.
template <typename V, typename E>
bool is(const E& error) {
  return std::holds_alternative<V>(error.value);
}

template <typename T, typename E>
using Result = std::expected<T, E>;

// ---- Notifications to the page ----------------------------------------------------------------

enum class NotificationLevel { Info, Warning, Error };

std::string_view to_string(NotificationLevel level);

// The payload of the page event "Notification".
struct IpcNotification {
  NotificationLevel level;
  std::string title;
  std::string msg;
};

}  // namespace quillfen
