/*
 * Keeps the answer date text per whole second, so every answer within one second reuses one
 * string.
 */
#include "web/http_io_loop.h"

#include <chrono>

#include "web/http_answer_head.h"

namespace ombrel::httpd {

const std::string& IOLoop::date() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != dateSecond_ || date_.empty()) {
    date_ = httpDate(now);
    dateSecond_ = second;
  }
  return date_;
}

}  // namespace ombrel::httpd
