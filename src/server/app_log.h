// The app log: one line logger that writes every line to standard output and
// then to the log file, each line prefixed with the local date and time
// ("2026/12/15 06:27:11 "). Lines are written whole; any thread may log.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace ombrel {

class AppLog {
 public:
  // Logs to standard output and, when `file` is not null, to `file` (not owned).
  explicit AppLog(std::FILE* file) : file_(file) {}

  // Writes one line to both outputs.
  void log(std::string_view message);

 private:
  std::mutex mu_;
  std::FILE* file_;
};

}  // namespace ombrel
