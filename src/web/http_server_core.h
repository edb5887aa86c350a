// The server behind HTTPServer: it accepts the listener's connections and
// hands them out in turn to its I/O loops, makes each request's plan and runs
// its handler on the workers of the plan's lane (or leaves it to the I/O
// thread), counts the open connections, and shuts down: gracefully
// (stop accepting, close waiting connections, let running requests finish)
// or hard (end every request context and close every connection).
//
// `serve`, `shutdown` and `stopAndWait` may be called from any thread; the
// acceptor and its timers belong to the accepting loop's thread; what
// sessions call (`runHandler`, `callHandler`, `sessionOpened` and the rest)
// comes from their loop's thread, `log` from any.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/worker_pool.h"
#include "web/http_io_loop.h"
#include "web/http_server.h"

namespace ombrel::httpd {

class Session;

class ServerCore {
 public:
  ServerCore(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog,
             HTTPPlanner plan, HTTPHandler busy);

  Status serve(int fd, bool v6);
  Status shutdown(const ContextPtr& ctx);
  // Stops hard unless done, and waits until `serve` has returned.
  void stopAndWait();

  // The plan of `request`, from its head (see HTTPPlanner).
  HTTPPlan plan(const ServerRequest& request) const;
  // Runs the handler on a worker of `lane` (short or long work) and hands its
  // answer back to the session. Returns false, and leaves `request` as it
  // was, when the lane's queue is full.
  bool runHandler(const std::shared_ptr<Session>& session, HTTPLane lane, ServerRequest& request);
  // Runs the handler, or the busy answer, on the calling thread; false when
  // it threw or set an impossible status.
  bool callHandler(ServerRequest& request, ServerResponse& answer) const;
  bool callBusy(ServerRequest& request, ServerResponse& answer) const;
  // A session's first and last step, on its loop's thread.
  void sessionOpened() { ++open_; }
  void sessionClosed();
  // Any thread.
  void log(std::string_view line) const {
    if (errorLog_) errorLog_(line);
  }

  const HTTPServerSettings settings;
  // Parent of every request context; ends when the server stops hard.
  const ContextPtr requestsContext = Context::withCancel(Context::background());

 private:
  using error_code = boost::beast::error_code;
  enum class Phase { ready, serving, done };

  static std::vector<std::unique_ptr<IOLoop>> makeLoops(std::size_t count);
  IOLoop& acceptLoop() { return *loops_.front(); }
  void runLoop(IOLoop& loop);
  void accept();
  void onAccept(error_code ec, boost::asio::ip::tcp::socket socket, IOLoop& loop);
  // Run on the accepting loop: stops accepting, then tells every loop.
  void beginShutdown();
  // Tells every loop that the server shuts down: each closes its connections
  // that wait for a request (`hard`: all of them) and ends once the rest are done.
  void windDownLoops(bool hard);
  void closeAcceptor();
  // On the accepting loop: calls onQuiet once no connection has come for a while.
  void watchQuiet();
  bool call(const HTTPHandler& handler, ServerRequest& request, ServerResponse& answer) const;
  // Called with mu_ held.
  void requestHardStop(std::unique_lock<std::mutex>& lock);

  const HTTPHandler handler_;
  const HTTPErrorLog errorLog_;
  const HTTPPlanner plan_;
  const HTTPHandler busy_;

  // The first one accepts the connections and hands them out in turn. The
  // workers, declared last, are joined first.
  std::vector<std::unique_ptr<IOLoop>> loops_;

  // The accepting loop's thread only.
  boost::asio::ip::tcp::acceptor acceptor_{acceptLoop().io};
  boost::asio::steady_timer acceptRetryTimer_{acceptLoop().io};
  std::chrono::milliseconds acceptRetry_{0};
  std::optional<Error> acceptError_;
  std::size_t nextLoop_ = 0;  // the loop that serves the next connection
  boost::asio::steady_timer quietTimer_{acceptLoop().io};

  std::atomic<std::size_t> open_{0};  // connections, on every loop
  std::atomic<bool> winding_{false};  // set when the acceptor closes

  std::mutex mu_;
  std::condition_variable changed_;
  Phase phase_ = Phase::ready;   // guarded by mu_
  bool shutdownPosted_ = false;  // guarded by mu_
  bool hardStopPosted_ = false;  // guarded by mu_

  WorkerPool shortWork_;
  WorkerPool longWork_;
};

}  // namespace ombrel::httpd
