// The program's log: a file in the data folder that the user can open when a message says
// "检查日志".
//
// Lines go to `Quillfen.log`; once it would grow past its limit it becomes `Quillfen.log.1`
// (replacing the older one) and a new file starts, so the log never holds more than about twice
// the limit. Both files are owner-only. Several processes may share one data folder (the window,
// the bridge, the command line): each line is appended whole under an advisory lock, and a
// process that finds the file rotated under it reopens the new one.
//
// Nothing here knows what a secret is: callers log texts that are already free of them (error
// texts never hold a password; cloud failures are masked where they are made).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/errors.hpp"

namespace quillfen {

// The log's file name inside the data folder (the working directory).
inline constexpr const char* kLogFileName = "Quillfen.log";
// Where the log goes once it is full: the previous generation, replaced at each rotation.
inline constexpr const char* kOlderLogFileName = "Quillfen.log.1";
inline constexpr std::uint64_t kLogLimitBytes = 1u << 20;

// Appends `text` as one line (local time and process id in front, a line feed added) to the log
// at `path`, rotating it first when the line would take it past `limit_bytes`. Returns false when
// the line could not be written; the log is a help, never a reason for an operation to fail, so
// callers usually ignore that. Safe from any thread and any process.
bool append_log_line(const std::filesystem::path& path, std::string_view text,
                     std::uint64_t limit_bytes = kLogLimitBytes);

// Makes log_line() write to `path` from now on (relative paths resolve against the working
// directory at each line, which the program never changes). Until this is called, log_line()
// writes nothing, so tests and tools that do not ask for a log leave no file behind. Call once
// at start, before other threads log.
void start_log(std::filesystem::path path, std::uint64_t limit_bytes = kLogLimitBytes);

// Appends `text` to the log started by start_log(), if any. Safe from any thread.
void log_line(std::string_view text);

// The absolute path of the log (the one start_log() named, else kLogFileName in the working
// directory), created empty and owner-only when nothing was logged yet, so that there is always
// a file to show the user.
Result<std::filesystem::path, IoError> existing_log_file();

// From now on, every complete line written to std::cout or std::cerr also goes to the log, so
// the diagnostic lines of every module reach it without knowing about it. What the streams
// showed before is unchanged. Call once at start, after anything that must stay out of the log
// (the bridge's token) has been printed. Safe to write to the streams from any thread afterwards.
void copy_standard_streams_to_log();

}  // namespace quillfen
