#include "web/http_server.h"

#include <fmt/format.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/endpoint.h"
#include "base/ip.h"
#include "base/worker_pool.h"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Handler threads when the settings leave it to the server: twice the cores, at least 4.
std::size_t handlerThreads(const HTTPServerSettings& settings) {
  if (settings.handlerThreads > 0) return settings.handlerThreads;
  return std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
}
// Bytes asked for by each read outside the parser (a request's first bytes).
constexpr std::size_t kReadChunk = 4096;
// A chunked body's chunk extensions together, and its trailer, may hold this
// many bytes each; past that the body is refused. While a body is read the
// connection's buffer holds at most this much more than a read brings, so a
// chunk line or trailer that never ends cannot grow it.
constexpr std::size_t kMaxChunkMetadataBytes = 4096;
constexpr std::size_t kMaxBodyBufferBytes = kMaxChunkMetadataBytes + kReadChunk;
// A connection that closes after its answer first stops sending, then reads and
// drops what the client still sends for this long: closing a socket with unread
// input sends a reset, which can destroy the answer before the client read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Waits between attempts after a failed accept (too many open files and the like).
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptRetry = std::chrono::milliseconds(1000);

// Fields that say how the answer is framed: the server writes those itself.
bool isFramingField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Connection");
}

bool bodyAllowed(int status) {
  return status / 100 != 1 && status != 204 && status != 304;
}

std::string zoneName(unsigned long scope) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) return name;
  return std::to_string(scope);
}

// "127.0.0.1:80", "[::1]:80", "[fe80::1%eth0]:80"; an IPv4-mapped address as IPv4.
std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  const asio::ip::address address = endpoint.address();
  if (address.is_v4())
    return joinHostPort(IPAddress::v4(address.to_v4().to_uint()).toString(), port);
  const asio::ip::address_v6 v6 = address.to_v6();
  const IPAddress ip = IPAddress::v6(v6.to_bytes()).unmap();
  std::string host = ip.toString();
  if (ip.is6() && v6.scope_id() != 0) host += "%" + zoneName(v6.scope_id());
  return joinHostPort(host, port);
}

// The date of an answer: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// Accept failures that pass: the next accept may well succeed.
bool isTemporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  static constexpr int kTemporary[] = {EMFILE, ENFILE,     ENOBUFS, ENOMEM, ECONNABORTED,
                                       EINTR,  ECONNRESET, EAGAIN,  EPROTO, ETIMEDOUT};
  return std::ranges::find(kTemporary, ec.value()) != std::end(kTemporary);
}

bool isHTTPParseError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

class Server;

// One connection, from accept to close. It lives on the serving thread: every
// member is used there only, except `readBody`, which a handler calls from its
// worker. The phases of a request follow one another below: wait for its first
// bytes, read the head, run the handler (reading the body on request, watching
// for the client to go away), write the answer, then wait again or close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Shut-down: closes the connection unless a request is under way.
  void closeIfWaiting();
  void close();
  // Takes the handler's answer; `handled` is false when the handler failed.
  void onAnswer(bool handled, ServerResponse answer);
  // Called by the handler, on its worker; blocks until the body has been read.
  Result<std::string> readBody(std::size_t limit);

 private:
  enum class Phase {
    waiting,  // for the first bytes of a request
    active,   // reading a request, running its handler or writing its answer
    closing,  // lingering after the last answer
  };

  void waitForRequest();
  void readHead();
  void onHead(beast::error_code ec);
  void watchPeer();
  void onWatch(beast::error_code ec, std::size_t n);
  void startBodyRead(std::size_t limit, std::promise<Result<std::string>>& done);
  void onBody(beast::error_code ec);
  void refuseBody();
  void onChunkHeader(std::uint64_t size, std::string_view extensions, beast::error_code& ec);
  bool prepareAnswer(ServerResponse& answer);
  void refuse(http::status status);
  void writeAnswer();
  void onWritten(beast::error_code ec);
  void linger();
  void drain();

  Server& server_;
  beast::tcp_stream stream_;
  // Ends a body read at the request's read time-out without closing the
  // connection (as the stream's own time-out would), so the body gets its answer.
  asio::steady_timer bodyTimer_;
  beast::flat_buffer buffer_;
  std::string peer_;
  std::string local_;
  Phase phase_ = Phase::waiting;
  bool firstRequest_ = true;
  // The current request's first byte (for the first request, the accept), and
  // the time by which its answer must be written.
  Clock::time_point requestStart_ = Clock::now();
  Clock::time_point writeDeadline_;

  // The current request.
  std::optional<http::request_parser<http::string_body>> parser_;
  std::size_t extensionBytes_ = 0;  // of the current request's chunks so far
  // Handed to the parser by reference; calls onChunkHeader.
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeaderCallback_;
  ContextPtr context_;
  bool isHead_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool bodyUnread_ = false;        // body bytes remain in the connection
  bool closeAfterAnswer_ = false;  // the body was refused or could not be read
  bool peerGone_ = false;          // the client closed or reset the connection
  bool bodyTimedOut_ = false;      // the body was not complete in time
  std::optional<Result<std::string>> bodyResult_;
  bool watching_ = false;     // a read that notices the client going away is pending
  bool answerReady_ = false;  // `response_` waits for that read to end
  // The answer being written; its body points into `responseBody_`.
  http::response<http::span_body<const char>> response_;
  std::shared_ptr<const std::string> responseBody_;
};

class Server {
 public:
  Server(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog, HTTPAtOnce atOnce,
         HTTPHandler busy)
      : settings(settings),
        handler_(std::move(handler)),
        errorLog_(std::move(errorLog)),
        atOnce_(std::move(atOnce)),
        busy_(std::move(busy)),
        workers_(handlerThreads(settings), settings.handlerQueue) {}

  Status serve(int fd, bool v6);
  Status shutdown(const ContextPtr& ctx);
  // Stops hard unless done, and waits until `serve` has returned.
  void stopAndWait();

  // True when the handler of `request` runs on the I/O thread (see HTTPAtOnce).
  bool runsAtOnce(const ServerRequest& request) const { return atOnce_ && atOnce_(request); }
  // Runs the handler on a worker and hands its answer back to the session.
  // Returns false, and leaves `request` as it was, when the queue is full.
  bool runHandler(const std::shared_ptr<Session>& session, ServerRequest& request);
  // Runs the handler, or the busy answer, on the calling thread; false when
  // it threw or set an impossible status.
  bool callHandler(ServerRequest& request, ServerResponse& answer) const;
  bool callBusy(ServerRequest& request, ServerResponse& answer) const;
  // Any thread.
  void log(std::string_view line) const {
    if (errorLog_) errorLog_(line);
  }

  const HTTPServerSettings settings;
  // Parent of every request context; ends when the server stops hard.
  const ContextPtr requestsContext = Context::withCancel(Context::background());

  // Serving thread only.
  std::unordered_set<Session*> sessions;
  bool shuttingDown = false;

  // Declared after `sessions`, so sessions still held by handlers when the loop
  // is torn down unregister from a live registry; the workers go first.
  asio::io_context io{1};

 private:
  enum class Phase { ready, serving, done };

  void runLoop();
  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void beginShutdown();
  void stopHard();
  void closeAcceptor();
  bool call(const HTTPHandler& handler, ServerRequest& request, ServerResponse& answer) const;
  // Called with mu_ held.
  void requestHardStop(std::unique_lock<std::mutex>& lock);

  const HTTPHandler handler_;
  const HTTPErrorLog errorLog_;
  const HTTPAtOnce atOnce_;
  const HTTPHandler busy_;

  // Serving thread only.
  tcp::acceptor acceptor_{io};
  asio::steady_timer acceptRetryTimer_{io};
  std::chrono::milliseconds acceptRetry_{0};
  std::optional<Error> acceptError_;

  std::mutex mu_;
  std::condition_variable changed_;
  Phase phase_ = Phase::ready;   // guarded by mu_
  bool shutdownPosted_ = false;  // guarded by mu_
  bool hardStopPosted_ = false;  // guarded by mu_

  WorkerPool workers_;
};

// ---- Session ----

Session::Session(Server& server, tcp::socket socket)
    : server_(server), stream_(std::move(socket)), bodyTimer_(server.io) {
  server_.sessions.insert(this);
  beast::error_code ec;
  // Answers leave at once, head and body, rather than waiting for the
  // client's acknowledgement of an earlier small write.
  stream_.socket().set_option(tcp::no_delay(true), ec);
  const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = endpointText(peer);
  const tcp::endpoint local = stream_.socket().local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
}

Session::~Session() {
  server_.sessions.erase(this);
}

void Session::start() {
  if (peer_.empty() || local_.empty()) return close();  // reset before we saw it
  waitForRequest();
}

void Session::closeIfWaiting() {
  if (phase_ != Phase::active) close();
}

void Session::close() {
  phase_ = Phase::closing;
  bodyTimer_.cancel();
  stream_.close();
}

void Session::waitForRequest() {
  phase_ = Phase::waiting;
  parser_.reset();
  context_.reset();
  bodyResult_.reset();
  isHead_ = bodyUnread_ = closeAfterAnswer_ = peerGone_ = answerReady_ = bodyTimedOut_ = false;
  if (server_.shuttingDown) return close();
  if (buffer_.size() > 0) return readHead();  // pipelined
  if (firstRequest_) {
    stream_.expires_at(requestStart_ +
                       std::min(server_.settings.readHeaderTimeout, server_.settings.readTimeout));
  } else {
    stream_.expires_after(server_.settings.idleTimeout);
  }
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->close();
                            self->buffer_.commit(n);
                            self->readHead();
                          });
}

void Session::readHead() {
  phase_ = Phase::active;
  if (!firstRequest_) requestStart_ = Clock::now();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.settings.maxHeaderBytes));
  extensionBytes_ = 0;
  chunkHeaderCallback_ = [this](std::uint64_t size, beast::string_view extensions,
                                beast::error_code& ec) {
    onChunkHeader(size, std::string_view(extensions.data(), extensions.size()), ec);
  };
  parser_->on_chunk_header(chunkHeaderCallback_);
  // The handler caps the body after its own checks (see startBodyRead).
  parser_->body_limit(boost::none);
  stream_.expires_at(requestStart_ +
                     std::min(server_.settings.readHeaderTimeout, server_.settings.readTimeout));
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void Session::onHead(beast::error_code ec) {
  if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
  if (isHTTPParseError(ec)) return refuse(http::status::bad_request);
  if (ec) return close();  // too slow, or the client went away
  stream_.expires_never();

  const auto& head = parser_->get();
  // Two Host fields leave the request's authority open (RFC 9112, 3.2).
  if (head.count(http::field::host) > 1) return refuse(http::status::bad_request);
  ServerRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  for (const auto& field : head) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.peerAddress = peer_;
  request.localAddress = local_;
  context_ = Context::withCancel(server_.requestsContext);
  request.context = context_;
  request.bodyReader = [weak = weak_from_this()](std::size_t limit) -> Result<std::string> {
    if (auto self = weak.lock()) return self->readBody(limit);
    return fail("http: connection closed");
  };

  isHead_ = request.method == "HEAD";
  version_ = head.version() == 10 ? 10 : 11;  // answered as HTTP/1.1 unless asked in 1.0
  keepAlive_ = parser_->keep_alive();
  bodyUnread_ = !parser_->is_done();
  writeDeadline_ = Clock::now() + server_.settings.writeTimeout;
  if (!bodyUnread_ && server_.runsAtOnce(request)) {
    ServerResponse answer;
    const bool handled = server_.callHandler(request, answer);
    context_->cancel();
    return onAnswer(handled, std::move(answer));
  }
  if (!server_.runHandler(shared_from_this(), request)) {
    // Every worker is busy and the queue is full; the body stays unread.
    ServerResponse answer;
    const bool handled = server_.callBusy(request, answer);
    context_->cancel();
    closeAfterAnswer_ = closeAfterAnswer_ || bodyUnread_;
    return onAnswer(handled, std::move(answer));
  }
  // With the body still in the connection, the watch must wait until the
  // handler has read it.
  if (!bodyUnread_) watchPeer();
}

// A read while the handler runs: it fails when the client closes or resets
// the connection, which ends the request's context. Bytes that arrive instead
// are the start of a next request and are kept.
void Session::watchPeer() {
  watching_ = true;
  stream_.expires_never();
  stream_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatch(ec, n); });
}

void Session::onWatch(beast::error_code ec, std::size_t n) {
  watching_ = false;
  if (!ec) {
    buffer_.commit(n);
  } else if (ec != asio::error::operation_aborted) {
    peerGone_ = true;
    if (context_) context_->cancel();
  }
  if (answerReady_) {
    answerReady_ = false;
    writeAnswer();
  }
}

Result<std::string> Session::readBody(std::size_t limit) {
  std::promise<Result<std::string>> done;
  std::future<Result<std::string>> result = done.get_future();
  asio::post(server_.io, [this, limit, &done] { startBodyRead(limit, done); });
  return result.get();
}

void Session::startBodyRead(std::size_t limit, std::promise<Result<std::string>>& done) {
  if (!bodyResult_) {
    const boost::optional<std::uint64_t> length = parser_->content_length();
    if (!bodyUnread_) {
      bodyResult_ = std::string();
    } else if (length && *length > limit) {
      refuseBody();
    } else {
      // A chunked body is stopped by the parser once it passes the limit.
      parser_->body_limit(limit);
      buffer_.max_size(std::max(buffer_.size(), kMaxBodyBufferBytes));
      stream_.expires_never();
      bodyTimer_.expires_at(requestStart_ + server_.settings.readTimeout);
      bodyTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->bodyResult_) return;
        beast::error_code ignored;
        self->bodyTimedOut_ = true;
        self->stream_.socket().cancel(ignored);  // onBody follows
      });
      http::async_read(stream_, buffer_, *parser_,
                       [self = shared_from_this(), &done](beast::error_code ec, std::size_t) {
                         self->onBody(ec);
                         done.set_value(*self->bodyResult_);
                       });
      return;
    }
  }
  done.set_value(*bodyResult_);
}

void Session::onBody(beast::error_code ec) {
  stream_.expires_never();
  bodyTimer_.cancel();
  buffer_.max_size(beast::flat_buffer().max_size());
  if (bodyTimedOut_) {
    closeAfterAnswer_ = true;
    bodyResult_ = fail("http: read request body: not complete within the read time-out");
    return;
  }
  // A chunk line or trailer over its cap fills the buffer.
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow) return refuseBody();
  if (ec) {
    closeAfterAnswer_ = true;
    bodyResult_ = fail("http: read request body: " + ec.message());
    return;
  }
  bodyUnread_ = false;
  bodyResult_ = std::move(parser_->get().body());
  watchPeer();
}

void Session::onChunkHeader(std::uint64_t, std::string_view extensions, beast::error_code& ec) {
  extensionBytes_ += extensions.size();
  if (extensionBytes_ > kMaxChunkMetadataBytes) ec = http::error::body_limit;
}

void Session::refuseBody() {
  closeAfterAnswer_ = true;
  bodyResult_ = fail("http: request body too large");
}

void Session::onAnswer(bool handled, ServerResponse answer) {
  if (!handled || !stream_.socket().is_open() || !prepareAnswer(answer)) return close();
  if (watching_) {
    answerReady_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // onWatch writes the answer
    return;
  }
  writeAnswer();
}

bool Session::prepareAnswer(ServerResponse& answer) {
  try {
    response_ = {};
    response_.version(version_);
    response_.result(static_cast<unsigned>(answer.status));
    for (const HTTPHeaders::Field& field : answer.headers.fields()) {
      if (!isFramingField(field.name)) response_.insert(field.name, field.value);
    }
    if (!answer.headers.has("Date")) {
      response_.set(http::field::date, httpDate(std::chrono::system_clock::now()));
    }
    if (!bodyAllowed(answer.status)) return true;
    const std::size_t size = answer.bodyBytes().size();
    if (!isHead_) {
      responseBody_ = answer.sharedBody
                          ? std::move(answer.sharedBody)
                          : std::make_shared<const std::string>(std::move(answer.body));
      response_.content_length(size);
      response_.body() = {responseBody_->data(), responseBody_->size()};
    } else if (size > 0) {
      response_.content_length(size);
    }
    return true;
  } catch (const std::exception& e) {
    server_.log(std::string("http: cannot write answer: ") + e.what());
    return false;
  }
}

// The answer to a head that cannot be read; the connection closes after it.
void Session::refuse(http::status status) {
  version_ = 11;
  keepAlive_ = false;
  writeDeadline_ = Clock::now() + server_.settings.writeTimeout;
  ServerResponse answer;
  answer.status = static_cast<int>(status);
  answer.headers = server_.settings.refusalHeaders;
  answer.headers.set("Content-Type", "text/plain; charset=utf-8");
  const auto reason = http::obsolete_reason(status);
  answer.body = fmt::format("{} {}", answer.status, std::string_view(reason.data(), reason.size()));
  if (!prepareAnswer(answer)) return close();
  writeAnswer();
}

void Session::writeAnswer() {
  // The write time-out counts the handler's time too; an answer that comes
  // after it is dropped (a write that has begun is stopped by the stream).
  if (Clock::now() >= writeDeadline_) return close();
  keepAlive_ =
      keepAlive_ && !bodyUnread_ && !closeAfterAnswer_ && !peerGone_ && !server_.shuttingDown;
  response_.keep_alive(keepAlive_);
  stream_.expires_at(writeDeadline_);
  http::async_write(
      stream_, response_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWritten(ec); });
}

void Session::onWritten(beast::error_code ec) {
  response_ = {};
  responseBody_.reset();
  if (ec) return close();
  if (!keepAlive_) return linger();
  firstRequest_ = false;
  waitForRequest();
}

void Session::linger() {
  phase_ = Phase::closing;
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

// ---- Server ----

Status Server::serve(int fd, bool v6) {
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::ready) {
      ::close(fd);  // shut down before serving
      return {};
    }
    phase_ = Phase::serving;
  }
  beast::error_code ec;
  acceptor_.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    acceptError_ = Error("http: serve: " + ec.message());
  } else {
    accept();
    runLoop();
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
void Server::runLoop() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log(std::string("http: internal error: ") + e.what());
    }
  }
}

Status Server::shutdown(const ContextPtr& ctx) {
  // Made before the lock: the callback runs at once when ctx has ended already.
  Context::Subscription wake(ctx, [this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (phase_ == Phase::ready) phase_ = Phase::done;
  if (phase_ == Phase::serving && !shutdownPosted_) {
    shutdownPosted_ = true;
    asio::post(io, [this] { beginShutdown(); });
  }
  changed_.wait(lock, [&] { return phase_ == Phase::done || ctx->done(); });
  if (phase_ == Phase::done) return {};
  requestHardStop(lock);
  return fail(ctx->err().value_or(Error::deadline()));
}

void Server::stopAndWait() {
  std::unique_lock lock(mu_);
  if (phase_ == Phase::ready) return;
  requestHardStop(lock);
  changed_.wait(lock, [&] { return phase_ == Phase::done; });
}

void Server::requestHardStop(std::unique_lock<std::mutex>&) {
  if (phase_ != Phase::serving || hardStopPosted_) return;
  hardStopPosted_ = true;
  asio::post(io, [this] { stopHard(); });
}

void Server::beginShutdown() {
  shuttingDown = true;
  closeAcceptor();
  for (Session* session : sessions) session->closeIfWaiting();
}

void Server::stopHard() {
  shuttingDown = true;
  closeAcceptor();
  requestsContext->cancel();
  for (Session* session : sessions) session->close();
}

void Server::closeAcceptor() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetryTimer_.cancel();
}

void Server::accept() {
  acceptor_.async_accept(
      [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor_.is_open()) return;
  if (ec && !isTemporaryAcceptError(ec)) {
    acceptError_ = Error("http: accept: " + ec.message());
    return stopHard();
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
  std::make_shared<Session>(*this, std::move(socket))->start();
}

bool Server::runHandler(const std::shared_ptr<Session>& session, ServerRequest& request) {
  // The job holds the request only once it is queued: a refused job leaves
  // it to the caller.
  auto held = std::make_shared<std::optional<ServerRequest>>();
  auto job = [this, session, held, work = asio::make_work_guard(io)]() mutable {
    ServerRequest& request = **held;
    const ContextPtr context = request.context;
    ServerResponse answer;
    const bool handled = callHandler(request, answer);
    context->cancel();
    asio::post(io, [session = std::move(session), handled, answer = std::move(answer)]() mutable {
      session->onAnswer(handled, std::move(answer));
    });
  };
  held->emplace(std::move(request));
  if (workers_.trySubmit(std::move(job))) return true;
  request = std::move(**held);
  return false;
}

bool Server::callHandler(ServerRequest& request, ServerResponse& answer) const {
  return call(handler_, request, answer);
}

bool Server::callBusy(ServerRequest& request, ServerResponse& answer) const {
  if (busy_) return call(busy_, request, answer);
  answer.status = 503;
  answer.headers.set("Content-Type", "text/plain; charset=utf-8");
  answer.body = "503 Service Unavailable";
  return true;
}

bool Server::call(const HTTPHandler& handler, ServerRequest& request,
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

}  // namespace

// ---- HTTPHeaders ----

std::string_view HTTPHeaders::get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (beast::iequals(field.name, name)) return field.value;
  }
  return {};
}

std::vector<std::string_view> HTTPHeaders::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Field& field : fields_) {
    if (beast::iequals(field.name, name)) found.push_back(field.value);
  }
  return found;
}

bool HTTPHeaders::has(std::string_view name) const {
  return std::ranges::any_of(fields_, [&](const Field& f) { return beast::iequals(f.name, name); });
}

void HTTPHeaders::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void HTTPHeaders::set(std::string_view name, std::string value) {
  auto first =
      std::ranges::find_if(fields_, [&](const Field& f) { return beast::iequals(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  std::erase_if(fields_,
                [&](const Field& f) { return &f != &*first && beast::iequals(f.name, name); });
}

void HTTPHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return beast::iequals(f.name, name); });
}

Result<std::string> ServerRequest::readBody(std::size_t limit) const {
  if (!bodyReader) return std::string();
  return bodyReader(limit);
}

// ---- HTTPListener ----

Result<HTTPListener> HTTPListener::open(std::string_view host, int port) {
  const std::string shown = joinHostPort(host, std::to_string(port));
  const std::string prefix = "listen tcp " + shown + ": ";
  if (port < 0 || port > 65535) return fail(prefix + "invalid port");
  const std::string literal = host == "localhost" ? "127.0.0.1" : std::string(host);
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (ec || literal.find('%') != std::string::npos) return fail(prefix + "not an IP address");

  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto failed = [&](std::string_view step) {
    return fail(Error::fromErrno(ec.value(), prefix + std::string(step)));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  if (address.is_v6() && address.is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // "::" serves IPv4 clients too
    if (ec) return failed("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return failed("getsockname");
  std::string text = endpointText(bound);
  if (address.is_v6() && address.is_unspecified())
    text = joinHostPort("::", std::to_string(bound.port()));
  const int fd = acceptor.release(ec);
  if (ec) return failed("release");
  return HTTPListener(fd, address.is_v6(), std::move(text));
}

HTTPListener::HTTPListener(int fd, bool v6, std::string address)
    : fd_(fd), v6_(v6), address_(std::move(address)) {}

HTTPListener::HTTPListener(HTTPListener&& other) noexcept = default;
HTTPListener& HTTPListener::operator=(HTTPListener&& other) noexcept = default;
HTTPListener::~HTTPListener() = default;

void HTTPListener::close() {
  fd_.reset();
}

// ---- HTTPServer ----

struct HTTPServer::Impl : Server {
  using Server::Server;
};

HTTPServer::HTTPServer(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog)
    : HTTPServer(settings, std::move(handler), std::move(errorLog), nullptr, nullptr) {}

HTTPServer::HTTPServer(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog,
                       HTTPAtOnce atOnce, HTTPHandler busy)
    : impl_(std::make_unique<Impl>(settings, std::move(handler), std::move(errorLog),
                                   std::move(atOnce), std::move(busy))) {}

HTTPServer::~HTTPServer() {
  impl_->stopAndWait();
}

Status HTTPServer::serve(HTTPListener listener) {
  const int fd = listener.fd_.release();
  if (fd < 0) return fail("http: serve: the listener is closed");
  return impl_->serve(fd, listener.v6_);
}

Status HTTPServer::shutdown(const ContextPtr& ctx) {
  return impl_->shutdown(ctx);
}

}  // namespace ombrel
