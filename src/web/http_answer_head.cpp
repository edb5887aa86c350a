/*
 * Builds an answer head as text in one kept string. `start` writes the status line, `add` and
 * `addAll` append fields, and `addContentLength` and `finish` end the head before the caller reads
 * `text`. `addAll` keeps the last header set and the text it produced, so when the same shared set
 * is handed over again its text is copied rather than rebuilt. `write` leaves out the framing
 * fields and places each repeat of a name beside its first use. `bodyAllowed` and `httpDate` are
 * standalone helpers.
 */
#include "web/http_answer_head.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace ombrel::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Fields that say how the answer is framed: the server writes those itself.
bool isFramingField(std::string_view name) {
  // The comparison ignores case, so a handler's "content-length" is dropped as well.
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

}  // namespace

void AnswerHead::start(unsigned version, int status) {
  text_.clear();
  text_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // The three digits are written by hand, so the status must be 100 to 999: 404 gives '4',
  // 404/10%10 = '0' and 404%10 = '4'.
  text_ += static_cast<char>('0' + status / 100);
  text_ += static_cast<char>('0' + status / 10 % 10);
  text_ += static_cast<char>('0' + status % 10);
  text_ += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  text_.append(reason.data(), reason.size());
  text_ += "\r\n";
}

bool AnswerHead::add(std::string_view name, std::string_view value, std::string& error) {
  // The 2 counts the ": " or "\r\n" beside each part, so a 65533-byte name passes and a 65534-byte
  // one is refused.
  if (name.size() + 2 > kMaxFieldPart) {
    error = "field name too large";
    return false;
  }
  if (value.size() + 2 > kMaxFieldPart) {
    error = "field value too large";
    return false;
  }
  // Only spaces and tabs at the ends of the value are trimmed, so " text/html\t" becomes
  // "text/html"; the name is written as given.
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  text_.append(name);
  text_ += ": ";
  text_.append(value);
  text_ += "\r\n";
  return true;
}

bool AnswerHead::addAll(const HTTPHeaders& headers, std::string& error) {
  // When the set matches the last one, its finished text is appended, and the trimming and
  // grouping are skipped.
  if (lastFields_.sameFields(headers)) {
    text_ += lastFieldsText_;
    return true;
  }
  // Marks where this set's text begins, so that exactly the part appended can be kept afterwards.
  const std::size_t start = text_.size();
  if (!write(headers, error)) return false;
  // The set and its text are cached only after a full write; a refused field leaves the earlier
  // cache in place.
  lastFields_ = headers;
  lastFieldsText_.assign(text_, start);
  return true;
}

bool AnswerHead::write(const HTTPHeaders& headers, std::string& error) {
  const auto& fields = headers.fields();
  // The marks are reused between calls, resized to this set's field count and reset to false.
  written_.assign(fields.size(), false);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (written_[i] || isFramingField(fields[i].name)) continue;
    // The later fields of the same name are written beside the first.
    for (std::size_t j = i; j < fields.size(); ++j) {
      // For fields A, B, a the head becomes A, a, B: the outer pass at A writes both A fields, and
      // the later a is skipped as already written.
      if (j != i && (written_[j] || !beast::iequals(fields[j].name, fields[i].name))) continue;
      if (!add(fields[j].name, fields[j].value, error)) return false;
      written_[j] = true;
    }
  }
  return true;
}

void AnswerHead::addContentLength(std::size_t size) {
  // 24 characters hold every 64-bit size, which has at most 20 digits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
  text_ += "Content-Length: ";
  text_.append(digits, end);
  text_ += "\r\n";
}

void AnswerHead::finish(unsigned version, bool keepAlive) {
  // HTTP/1.0 closes by default, so only keep-alive is stated; HTTP/1.1 stays open by default, so
  // only close is stated.
  if (version == 10 && keepAlive) text_ += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) text_ += "Connection: close\r\n";
  text_ += "\r\n";
}

bool bodyAllowed(int status) {
  return status / 100 != 1 && status != 204 && status != 304;
}

std::string httpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  // The time is broken down in UTC; tm_wday and tm_mon index the name tables, and tm_year counts
  // from 1900.
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

}  // namespace ombrel::httpd
