// Files on disk as the program keeps them: a bounded read of a regular file,
// the replacement of a file in one rename, and the making of private folders.
//
// `readFileBounded` reads a whole regular file of at most `maxBytes`, and
// never blocks on a named pipe put in its place. `replaceFile` writes the new
// bytes to a temporary file "<prefix>XXXXXX.tmp" that it creates exclusively
// (mode 0600) in the target's folder, flushes it to disk and renames it over
// the target, so that a reader sees the old file or the new one whole; on
// failure the target is as it was and the temporary file is gone. Of two
// writers, the last rename wins. `makePrivateFolders` makes a folder and its
// missing parents with mode 0700.
//
// Each failure says which step failed, so that a caller can put it in its
// own words; the error itself names the path and the system's cause.
// All functions may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

// The step at which readFileBounded failed.
enum class FileReadFailure {
  kOpen,        // the status or the open failed: a system error ("stat P: ...", "open P: ...")
  kNotRegular,  // the path names something else than a regular file
  kTooLarge,    // the file holds more than the limit, or grew past it while read
  kRead,        // the open file's status or a read failed ("stat P: ...", "read P: ...")
};

struct FileReadError {
  FileReadFailure failure;
  Error error;
};

// The bytes of the regular file at `path` (symbolic links followed), or the
// failure: a file larger than `maxBytes` is not read.
std::expected<std::string, FileReadError> readFileBounded(const std::string& path,
                                                          std::size_t maxBytes);

// Writes all of `bytes` to `fd`, again after an interrupted or short write.
// Error: the system error of the write that failed ("write: ...").
Status writeAll(int fd, std::string_view bytes);

// The step at which replaceFile failed.
enum class ReplaceStep {
  kCreate,  // no temporary file could be made ("create temporary file in D: ...")
  kWrite,   // writing it failed ("write T: ...")
  kSync,    // flushing it to disk failed ("sync T: ...")
  kClose,   // closing it failed ("close T: ...")
  kRename,  // it could not be renamed over the target ("rename T: ...")
};

struct ReplaceError {
  ReplaceStep step;
  Error error;
};

// Replaces the file at `path` with `bytes` as described above; the temporary
// file's name starts with `tempPrefix` (".hosts-"). Makes no folder.
std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view bytes,
                                              std::string_view tempPrefix);

// Makes `folder` and each missing folder above it with mode 0700; folders
// that exist are left as they are, and an empty path asks for nothing.
// Error: "mkdir P: <cause>" for the first folder P that could not be made,
// ENOTDIR ("Not a directory") where something else than a folder is in the way.
Status makePrivateFolders(const std::string& folder);

}  // namespace ombrel
