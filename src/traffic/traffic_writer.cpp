#include "traffic/traffic_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "traffic/snapshot.h"
#include "traffic/traffic_result.h"

namespace ombrel {

namespace {

constexpr std::string_view kTempPrefix = ".traffic-";
constexpr std::string_view kTempSuffix = ".tmp";

// The folder of `path` as written: "." for a bare file name.
std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The temporary file: closed and removed on the way out unless it was moved
// into place. Errors of this clean-up are ignored.
class TempFile {
 public:
  TempFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    close();
    if (!renamed_) ::unlink(name_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // Closes the file once; true when the close succeeded.
  bool close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  void markRenamed() { renamed_ = true; }

 private:
  std::string name_;
  int fd_;
  bool renamed_ = false;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status WriteTrafficAtomic(const std::string& path, const json::value& document) {
  const std::string bytes = writeJSON(document);
  if (bytes.size() > kTrafficFileMaxBytes) {
    return fail("The traffic file is larger than 1048576 bytes.");
  }
  if (auto valid = validateTrafficJSON(bytes, std::chrono::system_clock::now()); !valid) {
    return fail(valid.error());
  }
  if (path.empty()) return fail("The output path is required.");

  std::string name = parentFolder(path) + "/";
  name += kTempPrefix;
  name += "XXXXXX";
  name += kTempSuffix;
  // mkostemps creates a new file (O_EXCL) with mode 0600.
  const int fd = ::mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return fail("The output file cannot be created.");
  TempFile temp(std::move(name), fd);

  if (!writeAll(temp.fd(), bytes)) return fail("The output file cannot be written.");
  if (::fsync(temp.fd()) != 0) return fail("The output file cannot be saved.");
  if (!temp.close()) return fail("The output file cannot be closed.");
  if (::rename(temp.name().c_str(), path.c_str()) != 0) {
    return fail("The output file cannot be replaced. The previous file was kept.");
  }
  temp.markRenamed();
  return {};
}

}  // namespace ombrel
