#include "web/http_server_core.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "base/cores.h"
#include "web/http_session.h"

namespace ombrel::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Handler threads of each lane when the settings leave it to the server:
// twice the cores, at least 4.
std::size_t handlerThreads(const HTTPServerSettings& settings) {
  if (settings.handlerThreads > 0) return settings.handlerThreads;
  return std::max<std::size_t>(4, 2 * usableCores());
}
// I/O threads when the settings leave it to the server: half the cores, 1 to 4.
std::size_t ioThreads(const HTTPServerSettings& settings) {
  if (settings.ioThreads > 0) return settings.ioThreads;
  return std::clamp<std::size_t>(usableCores() / 2, 1, 4);
}
// Waits between attempts after a failed accept (too many open files and the like).
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetry = std::chrono::milliseconds(1000);

// Accept failures that pass: the next accept may well succeed.
bool isTemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  static constexpr int kTemporary[] = {EMFILE, ENFILE,     ENOBUFS, ENOMEM, ECONNABORTED,
                                       EINTR,  ECONNRESET, EAGAIN,  EPROTO, ETIMEDOUT};
  return std::ranges::find(kTemporary, ec.value()) != std::end(kTemporary);
}

}  // namespace

ServerCore::ServerCore(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog,
                       HTTPPlanner plan, HTTPHandler busy)
    : settings(settings),
      handler_(std::move(handler)),
      errorLog_(std::move(errorLog)),
      plan_(std::move(plan)),
      busy_(std::move(busy)),
      loops_(makeLoops(ioThreads(settings))),
      shortWork_(handlerThreads(settings), settings.handlerQueue, settings.shortWorkIdleTime),
      longWork_(handlerThreads(settings), settings.handlerQueue) {}

std::vector<std::unique_ptr<IOLoop>> ServerCore::makeLoops(std::size_t count) {
  std::vector<std::unique_ptr<IOLoop>> loops;
  for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<IOLoop>());
  return loops;
}

Status ServerCore::serve(int fd, bool v6) {
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::ready) {
      ::close(fd);  // shut down before serving
      return {};
    }
    // Before any shut-down can reach the loops, which ends these.
    for (auto& loop : loops_) loop->accepting.emplace(loop->io.get_executor());
    phase_ = Phase::serving;
  }
  beast::error_code ec;
  acceptor_.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    acceptError_ = Error("http: serve: " + ec.message());
    for (auto& loop : loops_) loop->accepting.reset();
  } else {
    accept();
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      others.emplace_back([this, &loop = *loops_[i]] { runLoop(loop); });
    }
    runLoop(acceptLoop());
  }
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::done;
  }
  changed_.notify_all();
  if (acceptError_) return fail(*acceptError_);
  return {};
}

// Runs the loop until no connection, handler or accept is left. An exception
// escaping a completion handler ends only that handler's work.
void ServerCore::runLoop(IOLoop& loop) {
  for (;;) {
    try {
      loop.io.run();
      return;
    } catch (const std::exception& e) {
      log(std::string("http: internal error: ") + e.what());
    }
  }
}

Status ServerCore::shutdown(const ContextPtr& ctx) {
  // Made before the lock: the callback runs at once when ctx has ended already.
  Context::Subscription wake(ctx, [this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (phase_ == Phase::ready) phase_ = Phase::done;
  if (phase_ == Phase::serving && !shutdownPosted_) {
    shutdownPosted_ = true;
    asio::post(acceptLoop().io, [this] { beginShutdown(); });
  }
  changed_.wait(lock, [&] { return phase_ == Phase::done || ctx->done(); });
  if (phase_ == Phase::done) return {};
  requestHardStop(lock);
  return fail(ctx->err().value_or(Error::deadline()));
}

void ServerCore::stopAndWait() {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::ready) return;
  requestHardStop(lock);
  changed_.wait(lock, [&] { return phase_ == Phase::done; });
}

// Told to every loop directly: one whose connections are all gone may have
// ended already.
void ServerCore::requestHardStop(std::unique_lock<std::mutex>&) {
  if (phase_ != Phase::serving || hardStopPosted_) return;
  hardStopPosted_ = true;
  asio::post(acceptLoop().io, [this] { closeAcceptor(); });
  windDownLoops(true);
  // After the loops have been told to close every connection: a handler that
  // the cancel ends hands its answer to its loop behind that, so no answer
  // leaves after the deadline.
  requestsContext->cancel();
}

void ServerCore::beginShutdown() {
  closeAcceptor();
  windDownLoops(false);
}

void ServerCore::windDownLoops(bool hard) {
  for (auto& each : loops_) {
    asio::post(each->io, [&loop = *each, hard] {
      loop.shuttingDown = true;
      loop.accepting.reset();
      for (Session* session : loop.sessions) {
        if (hard) {
          session->close();
        } else {
          session->closeIfWaiting();
        }
      }
    });
  }
}

void ServerCore::closeAcceptor() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetryTimer_.cancel();
  winding_ = true;
  quietTimer_.cancel();
}

// Once the acceptor is closed the loops wind down, and no watch is started.
void ServerCore::sessionClosed() {
  if (--open_ == 0 && settings.onQuiet && !winding_) {
    asio::post(acceptLoop().io, [this] { watchQuiet(); });
  }
}

void ServerCore::watchQuiet() {
  if (!acceptor_.is_open()) return;
  // A new wait replaces the one of an earlier spell that a connection broke.
  quietTimer_.expires_after(settings.quietAfter);
  quietTimer_.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor_.is_open() || open_ > 0) return;
    shortWork_.trySubmit([this] { settings.onQuiet(); });
  });
}

void ServerCore::accept() {
  IOLoop& loop = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(loop.io, [this, &loop](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), loop);
  });
}

void ServerCore::onAccept(beast::error_code ec, tcp::socket socket, IOLoop& loop) {
  if (!acceptor_.is_open()) return;
  if (ec && !isTemporaryAcceptError(ec)) {
    acceptError_ = Error("http: accept: " + ec.message());
    closeAcceptor();
    std::unique_lock lock(mu_);
    return requestHardStop(lock);
  }
  if (ec) {
    acceptRetry_ = std::clamp(2 * acceptRetry_, kFirstAcceptRetry, kMaxAcceptRetry);
    log(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(),
                    acceptRetry_.count()));
    acceptRetryTimer_.expires_after(acceptRetry_);
    acceptRetryTimer_.async_wait([this](beast::error_code waitError) {
      if (!waitError && acceptor_.is_open()) accept();
    });
    return;
  }
  acceptRetry_ = std::chrono::milliseconds(0);
  accept();
  // The connection lives on its loop's thread from its first step on.
  asio::post(loop.io, [this, &loop, socket = std::move(socket)]() mutable {
    std::make_shared<Session>(*this, loop, std::move(socket))->start();
  });
}

HTTPPlan ServerCore::plan(const ServerRequest& request) const {
  return plan_ ? plan_(request) : HTTPPlan{};
}

bool ServerCore::runHandler(const std::shared_ptr<Session>& session, HTTPLane lane,
                            ServerRequest& request) {
  // The job holds the request only once it is queued: a refused job leaves
  // it to the caller.
  auto held = std::make_shared<std::optional<ServerRequest>>();
  auto job = [this, session, held, work = asio::make_work_guard(session->loop().io)]() mutable {
    ServerRequest& request = **held;
    const ContextPtr context = request.context;
    ServerResponse answer;
    const bool handled = callHandler(request, answer);
    context->cancel();
    IOLoop& loop = session->loop();
    asio::post(loop.io,
               [session = std::move(session), handled, answer = std::move(answer)]() mutable {
                 session->onAnswer(handled, std::move(answer));
               });
  };
  held->emplace(std::move(request));
  WorkerPool& workers = lane == HTTPLane::longWork ? longWork_ : shortWork_;
  if (workers.trySubmit(std::move(job))) return true;
  request = std::move(**held);
  return false;
}

bool ServerCore::callHandler(ServerRequest& request, ServerResponse& answer) const {
  return call(handler_, request, answer);
}

bool ServerCore::callBusy(ServerRequest& request, ServerResponse& answer) const {
  if (busy_) return call(busy_, request, answer);
  answer.status = 503;
  answer.headers.set("Content-Type", "text/plain; charset=utf-8");
  answer.body = "503 Service Unavailable";
  return true;
}

bool ServerCore::call(const HTTPHandler& handler, ServerRequest& request,
                      ServerResponse& answer) const {
  try {
    handler(request, answer);
  } catch (const std::exception& e) {
    log(fmt::format("http: request handler failed for {}: {}", request.peerAddress, e.what()));
    return false;
  } catch (...) {
    log(fmt::format("http: request handler failed for {}", request.peerAddress));
    return false;
  }
  if (answer.status < 100 || answer.status > 999) {
    log(fmt::format("http: invalid status code {}", answer.status));
    return false;
  }
  return true;
}

}  // namespace ombrel::httpd
