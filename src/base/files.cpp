#include "base/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "base/unique_fd.h"

namespace ombrel {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

std::unexpected<FileReadError> readFailure(FileReadFailure failure, Error error) {
  return std::unexpected(FileReadError{failure, std::move(error)});
}

std::unexpected<ReplaceError> replaceFailure(ReplaceStep step, Error error) {
  return std::unexpected(ReplaceError{step, std::move(error)});
}

// The folder that holds `path`, as written: the kernel, not the text, settles
// what a ".." after a symbolic link means.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file of one replacement: closed and removed on the way out
// unless it was renamed into place.
class TempFile {
 public:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!renamed_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  UniqueFd& fd() { return fd_; }
  void markRenamed() { renamed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool renamed_ = false;
};

}  // namespace

std::expected<std::string, FileReadError> readFileBounded(const std::string& path,
                                                          std::size_t maxBytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return readFailure(FileReadFailure::kOpen, Error::fromErrno(errno, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    return readFailure(FileReadFailure::kNotRegular, Error(path + " is not a regular file"));
  }
  // Non-blocking, so that a named pipe put in the file's place since the
  // status check cannot make the open wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return readFailure(FileReadFailure::kOpen, Error::fromErrno(errno, "open " + path));
  }
  if (::fstat(fd.get(), &st) != 0) {
    return readFailure(FileReadFailure::kRead, Error::fromErrno(errno, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    return readFailure(FileReadFailure::kNotRegular, Error(path + " is not a regular file"));
  }
  const Error tooLarge(path + " exceeds " + std::to_string(maxBytes) + " bytes");
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return readFailure(FileReadFailure::kTooLarge, tooLarge);
  }

  // One byte more than the limit tells a file that grew since the status.
  // The buffer is not filled first: only what the reads bring is written.
  std::string bytes;
  int readError = 0;
  bytes.resize_and_overwrite(maxBytes + 1, [&](char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
      const ssize_t n = ::read(fd.get(), data + used, size - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = errno;
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    return used;
  });
  if (readError != 0) {
    return readFailure(FileReadFailure::kRead, Error::fromErrno(readError, "read " + path));
  }
  if (bytes.size() > maxBytes) return readFailure(FileReadFailure::kTooLarge, tooLarge);
  return bytes;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "write"));
    if (n == 0) return fail(Error::fromErrno(EIO, "write"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, ReplaceError> replaceFile(const std::string& path, std::string_view bytes,
                                              std::string_view tempPrefix) {
  const std::string folder = folderOf(path);
  std::string name = folder + "/";
  name += tempPrefix;
  name += "XXXXXX";
  name += kTempSuffix;
  // mkostemps creates a new file (O_EXCL); the mode is set to 0600 whatever
  // the umask.
  UniqueFd fd(::mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC));
  if (!fd.valid()) {
    return replaceFailure(ReplaceStep::kCreate,
                          Error::fromErrno(errno, "create temporary file in " + folder));
  }
  TempFile temp(std::move(name), std::move(fd));
  if (::fchmod(temp.fd().get(), 0600) != 0) {
    return replaceFailure(ReplaceStep::kCreate, Error::fromErrno(errno, "chmod " + temp.path()));
  }
  if (auto written = writeAll(temp.fd().get(), bytes); !written) {
    return replaceFailure(ReplaceStep::kWrite,
                          Error::fromErrno(written.error().code(), "write " + temp.path()));
  }
  if (::fsync(temp.fd().get()) != 0) {
    return replaceFailure(ReplaceStep::kSync, Error::fromErrno(errno, "sync " + temp.path()));
  }
  if (!temp.fd().close()) {
    return replaceFailure(ReplaceStep::kClose, Error::fromErrno(errno, "close " + temp.path()));
  }
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return replaceFailure(ReplaceStep::kRename, Error::fromErrno(errno, "rename " + temp.path()));
  }
  temp.markRenamed();
  return {};
}

Status makePrivateFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(folder)) {
    built /= part;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST && std::filesystem::is_directory(built, ec)) continue;
    return fail(Error::fromErrno(err == EEXIST ? ENOTDIR : err, "mkdir " + built.string()));
  }
  return {};
}

}  // namespace ombrel
