// One connection of the server, from accept to close: a small class whose
// member functions follow the life of a request in order (wait for its
// first bytes, read the head and make the request's plan, read the body up
// to the plan's limit, run the handler where the plan says while watching
// for the client to go away, write the answer, then wait again or close),
// each phase setting its deadline where it begins.
//
// A session lives on the thread of its I/O loop and is owned by the
// asynchronous operations pending on it (`shared_from_this`); every member
// is used on that thread only: a handler on a worker has the request to
// itself and hands its answer back through the loop (`onAnswer`). The
// loop's registry lists it from construction to destruction, so a shut-down
// can reach every connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "web/http_answer_head.h"
#include "web/http_io_loop.h"
#include "web/http_server.h"

namespace ombrel::httpd {

class ServerCore;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& server, IOLoop& loop, boost::asio::ip::tcp::socket socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();
  // Shut-down: closes the connection unless a request is under way.
  void closeIfWaiting();
  void close();
  // Takes the handler's answer; `handled` is false when the handler failed.
  void onAnswer(bool handled, ServerResponse answer);
  IOLoop& loop() const { return loop_; }

 private:
  using error_code = boost::beast::error_code;

  enum class Phase {
    waiting,  // for the first bytes of a request
    active,   // reading a request, running its handler or writing its answer
    closing,  // lingering after the last answer
  };

  void setDeadline(Clock::time_point when);
  void onDeadlineTimer();
  void waitForRequest();
  void readHead();
  void onHead(error_code ec);
  void readBody();
  void onBody(error_code ec);
  void refuseBody();
  void onChunkHeader(std::uint64_t size, std::string_view extensions, error_code& ec);
  void handle();
  void watchPeer();
  void onWatch(error_code ec, std::size_t n);
  bool prepareAnswer(ServerResponse& answer);
  void refuse(boost::beast::http::status status);
  void writeAnswer();
  void writeRest();
  std::size_t writeSome(error_code& ec);
  void onWritten(error_code ec);
  void linger();
  void drain();

  ServerCore& server_;
  IOLoop& loop_;
  boost::asio::ip::tcp::socket socket_;
  // The connection's deadline: when it passes, the connection is closed and
  // what waits on it fails. The timer is moved only when the deadline comes
  // earlier than it is set for; when it fires early it is set again, so a
  // request costs no timer change of its own.
  Clock::time_point deadline_ = Clock::time_point::max();
  boost::asio::steady_timer deadlineTimer_;
  bool deadlineTimerSet_ = false;
  Clock::time_point deadlineTimerAt_;
  // Ends a body read at the request's read time-out without closing the
  // connection (as the deadline would), so the body gets its answer.
  boost::asio::steady_timer bodyTimer_;
  boost::beast::flat_buffer buffer_;
  std::string peer_;
  std::string local_;
  Phase phase_ = Phase::waiting;
  bool firstRequest_ = true;
  // The current request's first byte (for the first request, the accept), and
  // the time by which its answer must be written.
  Clock::time_point requestStart_ = Clock::now();
  Clock::time_point writeDeadline_;

  // The current request, and how it is run.
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  ServerRequest request_;
  HTTPPlan plan_;
  std::size_t extensionBytes_ = 0;  // of the current request's chunks so far
  // Handed to the parser by reference; calls onChunkHeader.
  std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> chunkHeaderCallback_;
  ContextPtr context_;  // the request's own, while a worker runs its handler
  bool isHead_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool bodyUnread_ = false;        // body bytes remain in the connection
  bool closeAfterAnswer_ = false;  // the body was refused or could not be read
  bool peerGone_ = false;          // the client closed or reset the connection
  bool readingBody_ = false;       // the body read is pending
  bool bodyTimedOut_ = false;      // the body was not complete in time
  bool watching_ = false;          // a read that notices the client going away is pending
  bool answerReady_ = false;       // the answer waits for that read to end
  // The answer being written: its head, and its body, which points into
  // `sharedBody_` or `ownBody_` (empty for an answer without a body); the
  // body is sent from the shared body's file when it has one.
  AnswerHead head_;
  std::string_view body_;
  std::shared_ptr<const SharedBody> sharedBody_;
  std::string ownBody_;
  bool bodyFromFile_ = false;
  std::size_t written_ = 0;  // of the head and body together
  Clock::time_point lingerEnd_;  // when a closing connection stops reading
};

}  // namespace ombrel::httpd
