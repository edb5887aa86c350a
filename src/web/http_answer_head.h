// The head of an answer as the server writes it: the status line, the
// handler's fields, `Date`, `Content-Length` and the field that says whether
// the connection stays open, in the form clients have always received from
// this server (the fields in the order the handler set them, a name's
// repeats kept together, each value without surrounding blanks).
//
// Plain data: one connection's, used on its I/O thread. The text is kept
// between answers, so its room is reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_server.h"

namespace ombrel::httpd {

class AnswerHead {
 public:
  // Begins a new head: "HTTP/1.1 200 OK" (HTTP/1.0 when `version` is 10).
  void start(unsigned version, int status);
  // Adds one field. False, with the reason in `error`, for a name or value
  // too long for a field.
  bool add(std::string_view name, std::string_view value, std::string& error);
  // Adds the handler's fields, the framing fields (`Content-Length`,
  // `Transfer-Encoding`, `Connection`) left out; false as `add`. The text of
  // the last fields added is kept: a copy of them is written from it.
  bool addAll(const HTTPHeaders& headers, std::string& error);
  void addContentLength(std::size_t size);
  // Says whether the connection stays open where the version does not imply
  // it, and ends the head.
  void finish(unsigned version, bool keepAlive);
  const std::string& text() const { return text_; }

 private:
  bool write(const HTTPHeaders& headers, std::string& error);

  static constexpr std::size_t kMaxFieldPart = 65535;
  std::string text_;
  std::vector<bool> written_;  // of the fields `write` writes, those written so far
  HTTPHeaders lastFields_;     // the fields addAll added last, and their text
  std::string lastFieldsText_;
};

// True when an answer with `status` may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(int status);

// The date of an answer: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

}  // namespace ombrel::httpd
