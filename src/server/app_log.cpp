/*
 * Builds each line with a local date-time prefix, then writes and flushes it to standard output
 * and, if set, the file, under one mutex.
 */
#include "server/app_log.h"

#include <ctime>
#include <string>

namespace ombrel {

void AppLog::log(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = prefix;
  line += message;
  // A newline is added only when the message lacks one, so messages that already end in one are
  // not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
}

}  // namespace ombrel
