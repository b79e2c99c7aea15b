// Telling whether a file changed while it was read.
//
// A game that rewrites a save while we read it would leave a torn copy in the archive: part of
// one write and part of the next, whose CRC-32 is still right because it is computed over the
// bytes we read. So the reader takes a stamp of the open file (its identity, size, modification
// and change times) before reading and compares it afterwards; the change time cannot be set
// back by the writer, and a rename over the path shows as another file at the path.
//
// A stamp alone cannot see a write that is merely paused: a save truncated a moment ago and not
// yet rewritten reads back whole, and empty. So reading waits until the file has been left alone
// for a short while; a file written all the time never settles and counts as being written.
//
// Pure functions over the file system; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "archive/zip_format.hpp"
#include "util/errors.hpp"

namespace quillfen::zip {

// Further reads of a file that changed while it was read, before it counts as being written.
inline constexpr int kRereadsOfChangingFile = 3;

// How long a file must have been left alone before it is read.
inline constexpr std::chrono::milliseconds kSettleTime{250};

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  struct timespec modified {};
  struct timespec changed {};
};

// The stamp of the file that `st` (from stat or fstat) describes.
FileStamp stamp_from(const struct stat& st);

// Stamps the file open as `fd` at `path` once it has been left alone for kSettleTime: when its
// last write is more recent, waits for the rest of that time. A file that changes meanwhile is
// being written: `fd` is closed, one more read is counted in `rereads` and the path is opened
// afresh (also when `fd` is -1 on entry). Fails with being_written_error once
// kRereadsOfChangingFile further reads have been counted, or with the IoError of opening or
// examining the file; `fd` is closed and -1 after any failure.
Result<FileStamp, IoError> open_settled(int& fd, const std::string& path, int& rereads);

// Whether reading `bytes_read` bytes from `fd` (stamped `before`) gave one whole version of the
// file at `path`: the descriptor shows the same stamp, the read got exactly its size and the path
// still names that file (false when it names another one or none). An IoError only when `fd`
// cannot be examined.
Result<bool, IoError> read_was_whole(int fd, const std::string& path, const FileStamp& before,
                                     std::uint64_t bytes_read);

// Reads the file at `path` whole into `buffer` (sized from its stamp and grown if the file grew),
// again when it changed while it was read, and answers the stamp of the version read. Fails with
// being_written_error once it has changed every time, with large_file_error when it reaches
// kMaxFileSize, or with the IoError of opening or reading it.
Result<FileStamp, IoError> read_whole_version(const std::string& path, Buffer& buffer);

// As read_whole_version for a file stamped `listed` when its folder was listed, in fewer system
// calls: when that stamp needs no wait, the file is read once and kept if its descriptor then
// shows the same stamp and the read got its size. The file named by `path` at the listing was then
// left alone from a settled moment until after it was read, so the bytes read are that version
// whole; a save renamed over the path meanwhile is the next backup's. Otherwise, or when the
// stamps differ, the file is read as read_whole_version reads it.
Result<FileStamp, IoError> read_listed_version(const std::string& path, const FileStamp& listed,
                                               Buffer& buffer);

}  // namespace quillfen::zip
