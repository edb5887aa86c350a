#include "web/http_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "web/http_endpoint.h"
#include "web/http_server_core.h"

namespace ombrel::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes asked for by each read outside the parser (a request's first bytes).
constexpr std::size_t kReadChunk = 4096;
// A chunked body's chunk extensions together, and its trailer, may hold this
// many bytes each; past that the body is refused. While a body is read the
// connection's buffer holds at most this much more than a read brings, so a
// chunk line or trailer that never ends cannot grow it.
constexpr std::size_t kMaxChunkMetadataBytes = 4096;
constexpr std::size_t kMaxBodyBufferBytes = kMaxChunkMetadataBytes + kReadChunk;
// A connection that closes after its answer first stops sending, then reads and
// drops what the client still sends: closing a socket with unread input sends a
// reset, which can destroy the answer before the client has read it, as with a
// client that is still sending a body that was refused. It goes on reading as
// long as bytes keep coming, each read within the first time, and for at most
// the second in all.
constexpr auto kLingerReadTime = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(30);

bool isHTTPParseError(const beast::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream;
}

}  // namespace

Session::Session(ServerCore& server, IOLoop& loop, tcp::socket socket)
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
  request_ = {};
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
  // The plan caps the body once the head has been read (see readBody).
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
  request_.method = std::string(head.method_string());
  request_.target = std::string(head.target());
  for (const auto& field : head) {
    request_.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request_.peerAddress = peer_;
  request_.localAddress = local_;

  isHead_ = request_.method == "HEAD";
  version_ = head.version() == 10 ? 10 : 11;  // answered as HTTP/1.1 unless asked in 1.0
  keepAlive_ = parser_->keep_alive();
  bodyUnread_ = !parser_->is_done();
  writeDeadline_ = Clock::now() + server_.settings.writeTimeout;
  plan_ = server_.plan(request_);
  readBody();
}

// The body is read here, on the loop, before the handler runs: a body that
// comes slowly holds the connection, not a worker. The parser caps it after
// the plan has been made from the head, not before.
void Session::readBody() {
  if (!bodyUnread_) return handle();
  const boost::optional<std::uint64_t> length = parser_->content_length();
  if (plan_.bodyLimit == 0 || (length && *length > plan_.bodyLimit)) {
    refuseBody();
    return handle();
  }
  // A chunked body is stopped by the parser once it passes the limit.
  parser_->body_limit(plan_.bodyLimit);
  buffer_.max_size(std::max(buffer_.size(), kMaxBodyBufferBytes));
  bodyTimer_.expires_at(requestStart_ + server_.settings.readTimeout);
  bodyTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->readingBody_) return;
    beast::error_code ignored;
    self->bodyTimedOut_ = true;
    self->socket_.cancel(ignored);  // onBody follows
  });
  readingBody_ = true;
  http::async_read(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
  readingBody_ = false;
  bodyTimer_.cancel();
  buffer_.max_size(beast::flat_buffer().max_size());
  if (phase_ == Phase::closing) return;  // the server stopped hard
  if (bodyTimedOut_) {
    closeAfterAnswer_ = true;
    request_.body = fail("http: read request body: not complete within the read time-out");
  } else if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    refuseBody();  // a chunk line or trailer over its cap fills the buffer
  } else if (ec) {
    closeAfterAnswer_ = true;
    request_.body = fail("http: read request body: " + ec.message());
  } else {
    bodyUnread_ = false;
    request_.body = std::move(parser_->get().body());
  }
  handle();
}

void Session::onChunkHeader(std::uint64_t, std::string_view extensions, beast::error_code& ec) {
  extensionBytes_ += extensions.size();
  if (extensionBytes_ > kMaxChunkMetadataBytes) ec = http::error::body_limit;
}

void Session::refuseBody() {
  closeAfterAnswer_ = true;
  request_.body = fail("http: request body too large");
}

// On the I/O thread the handler runs at once, under the server's own
// context: it waits on nothing, so a context of its own would only cost
// its making. On a worker it gets a context that the client's going away
// ends, and the session watches for that while the handler runs.
void Session::handle() {
  if (plan_.lane == HTTPLane::ioThread) {
    request_.context = server_.requestsContext;
    ServerResponse answer;
    const bool handled = server_.callHandler(request_, answer);
    return onAnswer(handled, std::move(answer));
  }
  context_ = Context::withCancel(server_.requestsContext);
  request_.context = context_;
  if (!server_.runHandler(shared_from_this(), plan_.lane, request_)) {
    // Every worker of the lane is busy and its queue is full.
    ServerResponse answer;
    const bool handled = server_.callBusy(request_, answer);
    context_->cancel();
    closeAfterAnswer_ = closeAfterAnswer_ || bodyUnread_;
    return onAnswer(handled, std::move(answer));
  }
  // With body bytes still in the connection, a read would take them.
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
  bodyFromFile_ = false;
  std::string error;
  if (!head_.addAll(answer.headers, error) ||
      (!answer.headers.has("Date") && !head_.add("Date", loop_.date(), error))) {
    server_.log("http: cannot write answer: " + error);
    return false;
  }
  if (!bodyAllowed(answer.status)) return true;
  const std::size_t size = answer.bodyBytes().size();
  if (!isHead_) {
    if (answer.sharedBody) {
      sharedBody_ = std::move(answer.sharedBody);
      body_ = sharedBody_->bytes();
      bodyFromFile_ = sharedBody_->file() >= 0;
    } else {
      ownBody_ = std::move(answer.body);
      body_ = ownBody_;
    }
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
  written_ = 0;
  writeRest();
}

// Most answers fit the socket's buffer and leave in this one turn; the rest
// follows each time the socket takes more.
void Session::writeRest() {
  const std::size_t total = head_.text().size() + body_.size();
  beast::error_code ec;
  while (written_ < total && !ec) written_ += writeSome(ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->writeRest();
    });
    return;
  }
  onWritten(ec);
}

// Writes what the socket takes of the answer's next part. A body without a
// file goes out with the head in one call; one with a file follows the head,
// which waits for it (MSG_MORE), so both still leave in full segments.
std::size_t Session::writeSome(beast::error_code& ec) {
  const std::string& head = head_.text();
  if (written_ < head.size()) {
    if (bodyFromFile_) return socket_.send(asio::buffer(head) + written_, MSG_MORE, ec);
    const std::array<asio::const_buffer, 2> rest{asio::buffer(head) + written_,
                                                 asio::buffer(body_)};
    return socket_.write_some(rest, ec);
  }
  const std::size_t at = written_ - head.size();
  if (bodyFromFile_) {
    return sendBodyFile(socket_.native_handle(), *sharedBody_, at, body_.size() - at, ec);
  }
  return socket_.write_some(asio::buffer(body_) + at, ec);
}

void Session::onWritten(beast::error_code ec) {
  body_ = {};
  bodyFromFile_ = false;
  sharedBody_.reset();
  ownBody_ = std::string();
  if (ec) return close();
  if (!keepAlive_) return linger();
  firstRequest_ = false;
  // After the loop's other ready work, by when a busy client has often sent
  // its next request: a read tried at once would mostly find nothing yet.
  asio::post(loop_.io, [self = shared_from_this()] {
    if (self->phase_ != Phase::closing) self->waitForRequest();
  });
}

void Session::linger() {
  phase_ = Phase::closing;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  lingerEnd_ = Clock::now() + kLingerTime;
  drain();
}

void Session::drain() {
  buffer_.clear();
  setDeadline(std::min(Clock::now() + kLingerReadTime, lingerEnd_));
  socket_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->drain();
                          });
}

}  // namespace ombrel::httpd
