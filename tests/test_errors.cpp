/*
 * Pins the exact texts of the backup, configuration and back end errors, the conversion of a
 * ConfigError into a BackupError, and what handle_backup_err sends to a window. Errors have two
 * texts: display() is the message, and detail() is a structural dump, indented by four spaces per
 * level. An outer error often builds its message from a prefix and the inner error's detail, so a
 * change to one dump shows up in several expectations. The handler tests pass a failed result and
 * a FakeShell, then compare both the answer and the events the shell recorded.
 */
#include <gtest/gtest.h>

#include "core/ipc_handler.hpp"
#include "fake_shell.hpp"
#include "util/errors.hpp"

namespace quillfen {
namespace {

// The list is wrapped twice: NotExists inside a BackupFileError, and that inside the alternative
// of BackupError with the same name, which the return converts to a BackupError.
BackupError missing(std::vector<std::string> paths) {
  return BackupError::BackupFileError{BackupFileError::NotExists{std::move(paths)}};
}

TEST(ErrorTexts, MissingSaveIsFiveLines) {
  // The path sits two levels deep, inside the parenthesis and the bracket, hence its eight spaces.
  EXPECT_EQ(missing({"/saves/slot1.dat"}).display(),
            "Backup file error: NotExists(\n"
            "    [\n"
            "        \"/saves/slot1.dat\",\n"
            "    ],\n"
            ")");
}

TEST(ErrorTexts, EmptyMissingListIsThreeLines) {
  // An empty list closes on the line that opens it, so the path's line and the separate closing
  // bracket both go: five lines become three.
  EXPECT_EQ(missing({}).display(), "Backup file error: NotExists(\n    [],\n)");
}

TEST(ErrorTexts, DisplayTextsOfPlainVariants) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Disabled shows which text a wrapper embeds: alone it displays "Backend is disabled", but
  // inside a BackupError or ConfigError it appears as "Disabled", its detail.
  const std::vector<Case> cases = {
      {BackupError(BackupError::NoBackupAvailable{}).display(), "No backups available"},
      {BackupError(BackupError::NonePathError{}).display(), "Cannot convert path to string"},
      {BackupError(BackupError::BackupNotExist{"Hollow 騎士", "2024-01-02_03-04-05"}).display(),
       "Backup for Hollow 騎士 not exists: 2024-01-02_03-04-05"},
      {BackendError(BackendError::Disabled{}).display(), "Backend is disabled"},
      {BackendError(BackendError::Disabled{}).detail(), "Disabled"},
      {BackupFileError(BackupFileError::NonePathError{}).display(),
       "Cannot convert path to string"},
      {BackupError(BackupError::BackendError{BackendError::Disabled{}}).display(),
       "Backend error: Disabled"},
      {ConfigError(ConfigError::BackendError{BackendError::Disabled{}}).display(),
       "Backend error: Disabled"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ErrorTexts, PrefixesAndNesting) {
  BackupError error = BackupError::BackupFileError{
      BackupFileError::ZipError{ZipError(ZipErrorKind::InvalidArchive, "Invalid file path")}};
  // The outer message embeds the detail of the BackupFileError, not its display, which would have
  // added "Cannot write zip file: " as checked next.
  EXPECT_EQ(error.display(),
            "Backup file error: ZipError(\n"
            "    InvalidArchive(\n"
            "        \"Invalid file path\",\n"
            "    ),\n"
            ")");
  // rfind with position 0 can match only at the very start, so the result is 0 exactly when the
  // text begins with the prefix.
  EXPECT_EQ(BackupFileError(BackupFileError::ZipError{ZipError(ZipErrorKind::Io, "x")})
                .display()
                .rfind("Cannot write zip file: ", 0),
            0u);
  IoError io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The system's wording of an I/O error varies by platform, so the expected text is built from
  // detail() instead of being spelled out.
  EXPECT_EQ(ConfigError(ConfigError::IoError{io}).display(), "IO error: " + io.detail());
  EXPECT_EQ(BackupFileError(BackupFileError::CreateFileFailed{io}).display(),
            "Cannot create file: " + io.detail());
  EXPECT_EQ(BackendError(BackendError::ReadCloudInfoError{DecodeError(3)}).display(),
            "Cannot read cloud file: " + DecodeError(3).detail());
  // Named fields are dumped in braces, and their strings are quoted and escaped, whereas display()
  // inserts the name as it is.
  EXPECT_EQ(BackupError(BackupError::BackupNotExist{"a\"b", "d"}).detail(),
            "BackupNotExist {\n    name: \"a\\\"b\",\n    date: \"d\",\n}");
}

TEST(ErrorTexts, QuotedFormEscapes) {
  EXPECT_EQ(quoted_form("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_form("t\tr\rn\n"), R"("t\tr\rn\n")");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "z".
  EXPECT_EQ(quoted_form(std::string("z\0", 2)), R"("z\0")");
  EXPECT_EQ(quoted_form("\x1b"), R"("\u{1b}")");
  EXPECT_EQ(quoted_form("存档"), "\"存档\"");
  // The byte 0xff never occurs in valid UTF-8, so it is shown as a byte escape, while the
  // well-formed characters above stay readable.
  EXPECT_EQ(quoted_form("bad\xff"), R"("bad\xff")");
  // DEL and the C1 controls are escaped; other invisible characters (a zero-width space) are
  // shown as they are, unlike in notifications.
  EXPECT_EQ(quoted_form("\x7f|\xc2\x85|\xe2\x80\x8b"), "\"\\u{7f}|\\u{85}|\xe2\x80\x8b\"");
}

TEST(ErrorConversion, ConfigErrorsBecomeBackupErrors) {
  JsonError json("missing field `version`", 1, 2);
  // Initialising a BackupError from a ConfigError runs the conversion under test. JSON and I/O
  // errors land in the alternative of the same name.
  BackupError from_json = ConfigError(ConfigError::DeserializeError{json});
  ASSERT_TRUE(is<BackupError::DeserializeError>(from_json));
  EXPECT_EQ(from_json.display(), ConfigError(ConfigError::DeserializeError{json}).display());

  IoError io(std::make_error_code(std::errc::permission_denied), "./Quillfen.config.json");
  BackupError from_io = ConfigError(ConfigError::IoError{io});
  ASSERT_TRUE(is<BackupError::IoError>(from_io));

  ConfigError backend = ConfigError::BackendError{BackendError::Disabled{}};
  BackupError from_backend = backend;
  // A back end error inside a ConfigError does not become BackupError::BackendError: the whole
  // ConfigError is kept in Unexpected, which passes its display and detail through unchanged.
  ASSERT_TRUE(is<BackupError::Unexpected>(from_backend));
  EXPECT_EQ(from_backend.display(), backend.display());
  EXPECT_EQ(from_backend.detail(), backend.detail());
  // The cause chain: the whole configuration error, then the back end error inside it.
  ASSERT_NE(from_backend.cause(), nullptr);
  EXPECT_EQ(from_backend.cause()->display(), backend.display());
  ASSERT_NE(from_backend.cause()->cause(), nullptr);
  EXPECT_EQ(from_backend.cause()->cause()->display(), "Backend is disabled");
  // The null pointer ends the chain, so code that follows cause() in a loop stops here.
  EXPECT_EQ(from_backend.cause()->cause()->cause(), nullptr);
}

TEST(HandleBackupErr, SuccessSendsNothing) {
  testing::FakeShell shell;
  EXPECT_TRUE(handle_backup_err({}, shell, "main").has_value());
  EXPECT_TRUE(shell.events.empty());
}

TEST(HandleBackupErr, OneEventPerMissingPathInOrder) {
  testing::FakeShell shell;
  // The quote in the second path checks that messages use the escaped form of a path.
  BackupError error = missing({"/a/one.sav", "/b/t\"wo", "/c/three"});
  auto answer = handle_backup_err(std::unexpected(error), shell, "main");
  ASSERT_FALSE(answer);
  // Notifying does not consume the error: the caller still gets its full display text.
  EXPECT_EQ(answer.error(), error.display());
  // This must be fatal, because the loop below indexes three events.
  ASSERT_EQ(shell.events.size(), 3u);
  const std::vector<std::string> messages = {
      "文件 \"/a/one.sav\" 不存在，无法进行备份或恢复",
      "文件 \"/b/t\\\"wo\" 不存在，无法进行备份或恢复",
      "文件 \"/c/three\" 不存在，无法进行备份或恢复",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shell.events[i].window, "main");
    EXPECT_EQ(shell.events[i].name, "Notification");
    EXPECT_EQ(shell.events[i].payload,
              nlohmann::json({{"level", "error"}, {"title", "文件不存在"}, {"msg", messages[i]}}));
  }
}

TEST(HandleBackupErr, OtherErrorsAndEmptyListSendNothing) {
  testing::FakeShell shell;
  auto none = handle_backup_err(std::unexpected(BackupError::NoBackupAvailable{}), shell, "main");
  EXPECT_EQ(none.error(), "No backups available");
  // An empty list gives no path to notify about, yet it remains a failure and its text is still
  // answered.
  auto empty = handle_backup_err(std::unexpected(missing({})), shell, "main");
  EXPECT_EQ(empty.error(), missing({}).display());
  EXPECT_TRUE(shell.events.empty());
}

TEST(HandleBackupErr, FailedEmissionStopsAtOnce) {
  testing::FakeShell shell;
  shell.emit_failure = "window main is gone";
  auto answer = handle_backup_err(std::unexpected(missing({"/x", "/y"})), shell, "main");
  // The shell's failure text replaces the backup error's own, so the caller learns of the emission
  // and not of the missing files.
  EXPECT_EQ(answer.error(), "window main is gone");
  EXPECT_TRUE(shell.events.empty());
}

}  // namespace
}  // namespace quillfen
