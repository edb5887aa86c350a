#include "web/http_server.h"

#include <fmt/format.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <charconv>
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
// I/O threads when the settings leave it to the server: half the cores, 1 to 4.
std::size_t ioThreads(const HTTPServerSettings& settings) {
  if (settings.ioThreads > 0) return settings.ioThreads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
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

// The head of an answer in the form clients have always received from this
// server: the status line, the fields in the order the handler set them with
// a name's repeats kept together, each value without surrounding blanks.
class AnswerHead {
 public:
  void start(unsigned version, int status) {
    text_.clear();
    text_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    text_ += static_cast<char>('0' + status / 100);
    text_ += static_cast<char>('0' + status / 10 % 10);
    text_ += static_cast<char>('0' + status % 10);
    text_ += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    text_.append(reason.data(), reason.size());
    text_ += "\r\n";
  }
  // False, with the reason in `error`, for a name or value too long for a field.
  bool add(std::string_view name, std::string_view value, std::string& error) {
    if (name.size() + 2 > kMaxFieldPart) {
      error = "field name too large";
      return false;
    }
    if (value.size() + 2 > kMaxFieldPart) {
      error = "field value too large";
      return false;
    }
    const std::size_t first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos
                ? std::string_view()
                : value.substr(first, value.find_last_not_of(" \t") - first + 1);
    text_.append(name);
    text_ += ": ";
    text_.append(value);
    text_ += "\r\n";
    return true;
  }
  // The handler's fields, the framing fields left out.
  bool addAll(const HTTPHeaders& headers, std::string& error) {
    const auto& fields = headers.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (isFramingField(fields[i].name)) continue;
      bool repeat = false;
      for (std::size_t j = 0; j < i && !repeat; ++j) {
        repeat = beast::iequals(fields[j].name, fields[i].name);
      }
      if (repeat) continue;  // written beside the first of its name
      for (std::size_t j = i; j < fields.size(); ++j) {
        if (j != i && !beast::iequals(fields[j].name, fields[i].name)) continue;
        if (!add(fields[j].name, fields[j].value, error)) return false;
      }
    }
    return true;
  }
  void addContentLength(std::size_t size) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, size).ptr;
    text_ += "Content-Length: ";
    text_.append(digits, end);
    text_ += "\r\n";
  }
  // Says whether the connection stays open where the version does not imply it.
  void finish(unsigned version, bool keepAlive) {
    if (version == 10 && keepAlive) text_ += "Connection: keep-alive\r\n";
    if (version != 10 && !keepAlive) text_ += "Connection: close\r\n";
    text_ += "\r\n";
  }
  const std::string& text() const { return text_; }

 private:
  static constexpr std::size_t kMaxFieldPart = 65535;
  std::string text_;  // kept between answers, so its room is reused
};

class Server;
class Session;

// One I/O thread: its loop, and the connections that it serves. Everything
// here is used on that thread only.
struct IOLoop {
  std::unordered_set<Session*> sessions;
  bool shuttingDown = false;
  // Declared after `sessions`, so sessions still held by handlers when the
  // loop is torn down unregister from a live registry.
  asio::io_context io{1};
  // Its first timer makes the loop's own descriptors (epoll set, wake-up,
  // timer): made with the loop, not by its first connection, which may
  // come when the process has no descriptor to spare.
  asio::steady_timer made{io};
  // Keeps `io` running while the server accepts connections for it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> accepting;

  // The answer date of this second, made once per second.
  const std::string& date() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t second = std::chrono::system_clock::to_time_t(now);
    if (second != dateSecond_ || date_.empty()) {
      date_ = httpDate(now);
      dateSecond_ = second;
    }
    return date_;
  }

 private:
  std::time_t dateSecond_ = 0;
  std::string date_;
};

// One connection, from accept to close. It lives on the thread of its loop:
// every member is used there only, except `readBody`, which a handler calls
// from its worker. The phases of a request follow one another below: wait for
// its first bytes, read the head, run the handler (reading the body on
// request, watching for the client to go away), write the answer, then wait
// again or close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, IOLoop& loop, tcp::socket socket);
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
  IOLoop& loop() const { return loop_; }

 private:
  enum class Phase {
    waiting,  // for the first bytes of a request
    active,   // reading a request, running its handler or writing its answer
    closing,  // lingering after the last answer
  };

  void setDeadline(Clock::time_point when);
  void onDeadlineTimer();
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
  IOLoop& loop_;
  tcp::socket socket_;
  // The connection's deadline: when it passes, the connection is closed and
  // what waits on it fails. The timer is moved only when the deadline comes
  // earlier than it is set for; when it fires early it is set again, so a
  // request costs no timer change of its own.
  Clock::time_point deadline_ = Clock::time_point::max();
  asio::steady_timer deadlineTimer_;
  bool deadlineTimerSet_ = false;
  Clock::time_point deadlineTimerAt_;
  // Ends a body read at the request's read time-out without closing the
  // connection (as the deadline would), so the body gets its answer.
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
  bool answerReady_ = false;  // the answer waits for that read to end
  // The answer being written: its head, and its body, which points into
  // `responseBody_` (empty for an answer without a body).
  AnswerHead head_;
  std::string_view body_;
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
        loops_(makeLoops(ioThreads(settings))),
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
  enum class Phase { ready, serving, done };

  static std::vector<std::unique_ptr<IOLoop>> makeLoops(std::size_t count) {
    std::vector<std::unique_ptr<IOLoop>> loops;
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<IOLoop>());
    return loops;
  }
  IOLoop& acceptLoop() { return *loops_.front(); }
  void runLoop(IOLoop& loop);
  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket, IOLoop& loop);
  // Run on the accepting loop: stops accepting, then tells every loop.
  void beginShutdown();
  void closeAcceptor();
  // On the accepting loop: calls onQuiet once no connection has come for a while.
  void watchQuiet();
  bool call(const HTTPHandler& handler, ServerRequest& request, ServerResponse& answer) const;
  // Called with mu_ held.
  void requestHardStop(std::unique_lock<std::mutex>& lock);

  const HTTPHandler handler_;
  const HTTPErrorLog errorLog_;
  const HTTPAtOnce atOnce_;
  const HTTPHandler busy_;

  // The first one accepts the connections and hands them out in turn. The
  // workers, declared last, are joined first.
  std::vector<std::unique_ptr<IOLoop>> loops_;

  // The accepting loop's thread only.
  tcp::acceptor acceptor_{acceptLoop().io};
  asio::steady_timer acceptRetryTimer_{acceptLoop().io};
  std::chrono::milliseconds acceptRetry_{0};
  std::optional<Error> acceptError_;
  std::size_t nextLoop_ = 0;  // the loop that serves the next connection
  asio::steady_timer quietTimer_{acceptLoop().io};

  std::atomic<std::size_t> open_{0};  // connections, on every loop
  std::atomic<bool> winding_{false};  // set when the acceptor closes

  std::mutex mu_;
  std::condition_variable changed_;
  Phase phase_ = Phase::ready;   // guarded by mu_
  bool shutdownPosted_ = false;  // guarded by mu_
  bool hardStopPosted_ = false;  // guarded by mu_

  WorkerPool workers_;
};

// ---- Session ----

Session::Session(Server& server, IOLoop& loop, tcp::socket socket)
    : server_(server),
      loop_(loop),
      socket_(std::move(socket)),
      deadlineTimer_(loop.io),
      bodyTimer_(loop.io) {
  loop_.sessions.insert(this);
  server_.sessionOpened();
  beast::error_code ec;
  // Answers leave at once, head and body, rather than waiting for the
  // client's acknowledgement of an earlier small write.
  socket_.set_option(tcp::no_delay(true), ec);
  // Answers are written straight from the handler's turn; the socket never blocks.
  socket_.non_blocking(true, ec);
  const tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) peer_ = endpointText(peer);
  const tcp::endpoint local = socket_.local_endpoint(ec);
  if (!ec) local_ = endpointText(local);
}

Session::~Session() {
  loop_.sessions.erase(this);
  server_.sessionClosed();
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
  deadlineTimer_.cancel();
  deadlineTimerSet_ = false;
  deadline_ = Clock::time_point::max();
  beast::error_code ignored;
  socket_.close(ignored);
}

void Session::setDeadline(Clock::time_point when) {
  deadline_ = when;
  if (when == Clock::time_point::max()) return;
  if (deadlineTimerSet_ && deadlineTimerAt_ <= when) return;  // it fires first and looks again
  deadlineTimerSet_ = true;
  deadlineTimerAt_ = when;
  deadlineTimer_.expires_at(when);
  deadlineTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    if (ec) return;  // set anew, or the connection closed
    if (auto self = weak.lock()) self->onDeadlineTimer();
  });
}

void Session::onDeadlineTimer() {
  deadlineTimerSet_ = false;
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) return close();
  setDeadline(deadline_);
}

void Session::waitForRequest() {
  phase_ = Phase::waiting;
  parser_.reset();
  context_.reset();
  bodyResult_.reset();
  isHead_ = bodyUnread_ = closeAfterAnswer_ = peerGone_ = answerReady_ = bodyTimedOut_ = false;
  if (loop_.shuttingDown) return close();
  if (buffer_.size() > 0) return readHead();  // pipelined
  if (firstRequest_) {
    setDeadline(requestStart_ +
                std::min(server_.settings.readHeaderTimeout, server_.settings.readTimeout));
  } else {
    setDeadline(Clock::now() + server_.settings.idleTimeout);
  }
  socket_.async_read_some(buffer_.prepare(kReadChunk),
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
  setDeadline(requestStart_ +
              std::min(server_.settings.readHeaderTimeout, server_.settings.readTimeout));
  // A head that has arrived whole, as most do, is taken at once; the parser
  // reads the rest of one that has not.
  beast::error_code ec;
  const std::size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec != http::error::need_more) return onHead(ec);
  http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void Session::onHead(beast::error_code ec) {
  if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
  if (isHTTPParseError(ec)) return refuse(http::status::bad_request);
  if (ec) return close();  // too slow, or the client went away
  setDeadline(Clock::time_point::max());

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
  setDeadline(Clock::time_point::max());
  socket_.async_read_some(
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
  asio::post(loop_.io, [this, limit, &done] { startBodyRead(limit, done); });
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
      setDeadline(Clock::time_point::max());
      bodyTimer_.expires_at(requestStart_ + server_.settings.readTimeout);
      bodyTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->bodyResult_) return;
        beast::error_code ignored;
        self->bodyTimedOut_ = true;
        self->socket_.cancel(ignored);  // onBody follows
      });
      http::async_read(socket_, buffer_, *parser_,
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
  if (!handled || !socket_.is_open() || !prepareAnswer(answer)) return close();
  if (watching_) {
    answerReady_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);  // onWatch writes the answer
    return;
  }
  writeAnswer();
}

// The head up to the field that says whether the connection stays open,
// which writeAnswer adds; the body, unless the answer has none.
bool Session::prepareAnswer(ServerResponse& answer) {
  head_.start(version_, answer.status);
  body_ = {};
  responseBody_.reset();
  std::string error;
  if (!head_.addAll(answer.headers, error) ||
      (!answer.headers.has("Date") && !head_.add("Date", loop_.date(), error))) {
    server_.log("http: cannot write answer: " + error);
    return false;
  }
  if (!bodyAllowed(answer.status)) return true;
  const std::size_t size = answer.bodyBytes().size();
  if (!isHead_) {
    responseBody_ = answer.sharedBody ? std::move(answer.sharedBody)
                                      : std::make_shared<const std::string>(std::move(answer.body));
    body_ = *responseBody_;
    head_.addContentLength(size);
  } else if (size > 0) {
    head_.addContentLength(size);
  }
  return true;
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
  // after it is dropped (a write that has begun is stopped by the deadline).
  if (Clock::now() >= writeDeadline_) return close();
  keepAlive_ =
      keepAlive_ && !bodyUnread_ && !closeAfterAnswer_ && !peerGone_ && !loop_.shuttingDown;
  head_.finish(version_, keepAlive_);
  setDeadline(writeDeadline_);
  const std::string& head = head_.text();
  // Most answers fit the socket's buffer and leave in this one call; the
  // rest follows when the socket takes more.
  const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(body_)};
  beast::error_code ec;
  std::size_t written = socket_.write_some(whole, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    written = 0;
  }
  if (ec) return close();
  if (written == head.size() + body_.size()) return onWritten({});
  std::array<asio::const_buffer, 2> rest{asio::const_buffer(), asio::const_buffer()};
  if (written < head.size()) {
    rest = {asio::buffer(head) + written, asio::buffer(body_)};
  } else {
    rest[0] = asio::buffer(body_) + (written - head.size());
  }
  asio::async_write(socket_, rest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onWritten(ec);
  });
}

void Session::onWritten(beast::error_code ec) {
  body_ = {};
  responseBody_.reset();
  if (ec) return close();
  if (!keepAlive_) return linger();
  firstRequest_ = false;
  waitForRequest();
}

void Session::linger() {
  phase_ = Phase::closing;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  setDeadline(Clock::now() + kLingerTime);
  drain();
}

void Session::drain() {
  buffer_.clear();
  socket_.async_read_some(buffer_.prepare(kReadChunk),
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
void Server::runLoop(IOLoop& loop) {
  for (;;) {
    try {
      loop.io.run();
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
    asio::post(acceptLoop().io, [this] { beginShutdown(); });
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

// Told to every loop directly: one whose connections are all gone may have
// ended already.
void Server::requestHardStop(std::unique_lock<std::mutex>&) {
  if (phase_ != Phase::serving || hardStopPosted_) return;
  hardStopPosted_ = true;
  requestsContext->cancel();
  asio::post(acceptLoop().io, [this] { closeAcceptor(); });
  for (auto& each : loops_) {
    asio::post(each->io, [&loop = *each] {
      loop.shuttingDown = true;
      loop.accepting.reset();
      for (Session* session : loop.sessions) session->close();
    });
  }
}

void Server::beginShutdown() {
  closeAcceptor();
  for (auto& each : loops_) {
    asio::post(each->io, [&loop = *each] {
      loop.shuttingDown = true;
      loop.accepting.reset();
      for (Session* session : loop.sessions) session->closeIfWaiting();
    });
  }
}

void Server::closeAcceptor() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptRetryTimer_.cancel();
  winding_ = true;
  quietTimer_.cancel();
}

// Once the acceptor is closed the loops wind down, and no watch is started.
void Server::sessionClosed() {
  if (--open_ == 0 && settings.onQuiet && !winding_) {
    asio::post(acceptLoop().io, [this] { watchQuiet(); });
  }
}

void Server::watchQuiet() {
  if (!acceptor_.is_open()) return;
  // A new wait replaces the one of an earlier spell that a connection broke.
  quietTimer_.expires_after(settings.quietAfter);
  quietTimer_.async_wait([this](beast::error_code ec) {
    if (ec || !acceptor_.is_open() || open_ > 0) return;
    workers_.trySubmit([this] { settings.onQuiet(); });
  });
}

void Server::accept() {
  IOLoop& loop = *loops_[nextLoop_];
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  acceptor_.async_accept(loop.io, [this, &loop](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), loop);
  });
}

void Server::onAccept(beast::error_code ec, tcp::socket socket, IOLoop& loop) {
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

bool Server::runHandler(const std::shared_ptr<Session>& session, ServerRequest& request) {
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
