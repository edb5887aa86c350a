// One I/O thread of the server: its Asio loop and the connections it
// serves. The server spreads its connections over a few of these; each
// connection lives on its loop's thread from accept to close, so nothing
// here is locked: every member is used on that thread only (the server
// posts to `io` from elsewhere).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>

namespace ombrel::httpd {

class Session;

struct IOLoop {
  std::unordered_set<Session*> sessions;
  bool shuttingDown = false;
  // Declared after `sessions`, so sessions still held by handlers when the
  // loop is torn down unregister from a live registry.
  boost::asio::io_context io{1};
  // Its first timer makes the loop's own descriptors (epoll set, wake-up,
  // timer): made with the loop, not by its first connection, which may
  // come when the process has no descriptor to spare.
  boost::asio::steady_timer made{io};
  // Keeps `io` running while the server accepts connections for it.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> accepting;

  // The answer date of this second, made once per second.
  const std::string& date();

 private:
  std::time_t dateSecond_ = 0;
  std::string date_;
};

}  // namespace ombrel::httpd
