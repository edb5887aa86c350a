// The dashboard's HTTP/1.1 server (plain HTTP, no TLS): it accepts connections
// on a listener, reads each request head and then its body within their
// deadlines, runs the request handler and writes the handler's answer,
// keeping the connection alive between requests. Socket work happens on a
// few I/O threads (the one that runs `serve` and `ioThreads` - 1 more), each
// serving its share of the connections, so idle and slow connections cost no
// thread: a body that arrives slowly costs its socket and a buffer, never a
// worker. Where a handler runs, the planner says from the request's head: on
// the connection's I/O thread for a handler that waits on nothing, else on a
// worker of one of two lanes, so that handlers that may wait long (a scan,
// adding a Pi-hole) never hold up those that wait briefly.
//
//   auto listener = HTTPListener::open("127.0.0.1", 9999);  // fails: port taken
//   HTTPServer server(HTTPServerSettings{}, handler, errorLog, planner, busy);
//   std::jthread serving([&] { served = server.serve(std::move(*listener)); });
//   ...
//   Status stopped = server.shutdown(Context::withTimeout(Context::background(), 5s));
//
// Time-outs of a connection (`HTTPServerSettings`): a request's head must
// arrive within `readHeaderTimeout` and the whole request, body included,
// within `readTimeout`, both counted from the request's first byte (for the
// first request of a connection, from its accept); the answer must be written
// within `writeTimeout` of the end of the head, so the body's and the
// handler's time count too; a kept-alive connection may wait `idleTimeout`
// for its next request. A head over `maxHeaderBytes` gets 431, a malformed
// one (two `Host` fields included) 400, and the connection is closed; a head
// that is too slow closes it without an answer. A body is read, up to the
// plan's `bodyLimit`, before the handler runs; the handler finds it, or why
// it could not be read, in `ServerRequest::body`.
//
// The server owns the framing of answers: it writes `Content-Length` for the
// body (ignoring any `Content-Length`, `Transfer-Encoding` or `Connection` that
// the handler set), adds `Date` unless the handler set it, and decides on
// keep-alive. An answer to HEAD carries no body; when the handler wrote one,
// its length is sent as `Content-Length`, else no `Content-Length` at all.
// The connection is closed after the answer when the client asked for it, when
// the request body was not read to its end (a body over the plan's limit, or
// one that could not be read), or while the server shuts down.
//
// Large shared bodies are sent from a file (see `SharedBody`); from the first
// `serve` on, the process ignores SIGPIPE, as a client that goes away while
// such a body is sent must fail the send rather than end the process.
//
// The error log receives the server's own rare reports (accept failures, a
// handler that threw); never request contents.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "base/worker_pool.h"
#include "web/http_shared_body.h"

namespace ombrel {

// An ordered list of header fields; names are matched without regard to case.
// Copies share their fields until one of them changes (the change copies
// them first), so a set of fields made once can be handed to every answer
// for the price of a pointer, and the server writes the text of such a set
// once (see `sameFields`). One thread at a time per object; copies may be
// used on different threads.
class HTTPHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Returns the value of the first field named `name`, or "" when there is none.
  std::string_view get(std::string_view name) const;
  // Returns the values of all fields named `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Returns true iff a field named `name` exists.
  bool has(std::string_view name) const;
  // Appends a field.
  void add(std::string name, std::string value);
  // Gives the first field named `name` the value (in its place) and removes any
  // later ones; appends the field when there is none.
  void set(std::string_view name, std::string value);
  // Removes every field named `name`.
  void remove(std::string_view name);
  // The fields in order.
  const std::vector<Field>& fields() const;
  // True when both are copies of one set of fields that neither has changed
  // since (so they hold the same fields); false when both are empty.
  bool sameFields(const HTTPHeaders& other) const {
    return fields_ != nullptr && fields_ == other.fields_;
  }

 private:
  static constexpr std::size_t kUsualFields = 16;
  // The fields to change: this object's own, copied first when shared.
  std::vector<Field>& own();

  std::shared_ptr<std::vector<Field>> fields_;  // none while there are none
};

// One request as the handler sees it. The server fills every field; a test of
// a handler may build one itself.
struct ServerRequest {
  std::string method;   // as sent, case kept: "GET", "get"
  std::string target;   // as sent: "/api/state?x=1", or a whole URL
  HTTPHeaders headers;  // in the order received
  // The client's address and the address of this machine that it reached:
  // "127.0.0.1:50123", "[::1]:9999" (IPv4-mapped addresses as IPv4).
  std::string peerAddress;
  std::string localAddress;
  // On a worker: ends when the client's connection closes while the handler
  // runs (unless body bytes were left unread), when the handler has
  // returned, or when the server stops hard. On the I/O thread, where the
  // handler waits on nothing, the server's own context, which ends only when
  // the server stops hard.
  ContextPtr context = Context::background();
  // The whole body, the empty string for a request without one. Fails with
  // "http: request body too large" for a body over the plan's `bodyLimit`
  // (left unread), and with "http: read request body: " and the reason when
  // the body was cut off, malformed or not complete within the request's
  // read time-out; after a failure the connection is closed after the answer.
  Result<std::string> body;
};

// The answer that the handler fills in.
struct ServerResponse {
  int status = 200;  // 100 to 999
  HTTPHeaders headers;
  std::string body;
  // Bytes shared with other answers (a cached document, a file); when set,
  // the body in place of `body`.
  std::shared_ptr<const SharedBody> sharedBody;

  // The body as it will be sent.
  std::string_view bodyBytes() const { return sharedBody ? sharedBody->bytes() : body; }
};

// Runs once per request, on the thread its plan names, many at once: it
// must be safe to call concurrently. It must not keep references to the
// request or answer.
using HTTPHandler = std::function<void(ServerRequest&, ServerResponse&)>;

// Where a request's handler runs.
enum class HTTPLane {
  ioThread,   // at once on the connection's I/O thread: waits on nothing (no disk,
              // no network, no long lock)
  shortWork,  // on a worker: waits briefly (a file)
  longWork,   // on a worker of a lane of its own: may wait long (the network, a
              // one-at-a-time slot), and so never holds up the short work
};

// How the server runs one request.
struct HTTPPlan {
  HTTPLane lane = HTTPLane::shortWork;
  // The longest body the handler takes: the server reads a body of at most
  // this many bytes before the handler runs, on the connection's I/O thread;
  // a longer one is refused unread (see ServerRequest::body).
  std::size_t bodyLimit = 0;
};

// Makes the plan of a request from its head (`body` not read yet). Called on
// an I/O thread: it must answer at once.
using HTTPPlanner = std::function<HTTPPlan(const ServerRequest&)>;
// Receives one line per report of the server, from any of its threads.
using HTTPErrorLog = std::function<void(std::string_view line)>;

// The time-outs and limits of connections; the defaults are the production values.
struct HTTPServerSettings {
  std::chrono::milliseconds readTimeout = std::chrono::seconds(15);
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(90);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::size_t maxHeaderBytes = 16384;  // request line and header fields
  // Handlers that run at once on the workers of each of the two lanes (0:
  // twice the cores, at least 4), and requests that may wait for a worker of
  // a lane beyond them. Workers come as requests need them and end when idle.
  std::size_t handlerThreads = 0;
  std::size_t handlerQueue = 256;
  // How long an idle worker of the short-work lane waits for a request
  // before it ends. A lane that serves requests coming back at an interval
  // (an open page's reads) keeps its worker when this outlasts the interval.
  Clock::duration shortWorkIdleTime = kWorkerIdleTime;
  // Threads that serve the connections (0: half the cores, 1 to 4). The cores
  // are those the process may run on (usableCores).
  std::size_t ioThreads = 0;
  // Set on the server's own answers to a head it refuses (400, 431).
  HTTPHeaders refusalHeaders;
  // Called on a worker once the server has had no connection for `quietAfter`
  // after its last one closed: once per quiet spell, never while serving.
  std::function<void()> onQuiet;
  std::chrono::milliseconds quietAfter = std::chrono::seconds(1);
};

// A listening TCP socket, opened before the server that will serve on it
// exists. Move-only; closed by `close`, by the destructor, or by the server.
class HTTPListener {
 public:
  // Listens on `host` and `port` (0: a port that the system picks). `host` is
  // an IP literal without brackets or zone, or "localhost" (127.0.0.1); no
  // name is looked up. "::" accepts IPv4 clients as well. Fails with the
  // system's reason ("listen tcp 127.0.0.1:9999: bind: Address already in use").
  static Result<HTTPListener> open(std::string_view host, int port);

  HTTPListener(HTTPListener&& other) noexcept;
  HTTPListener& operator=(HTTPListener&& other) noexcept;
  ~HTTPListener();

  // The address listened on, with the actual port: "127.0.0.1:9999",
  // "[::1]:9999", "[::]:9999", "0.0.0.0:9999".
  const std::string& address() const { return address_; }
  // Stops listening. Later calls do nothing.
  void close();

 private:
  HTTPListener(int fd, bool v6, std::string address);

  UniqueFd fd_;  // the listening socket; none once closed or handed to the server
  bool v6_ = false;
  std::string address_;

  friend class HTTPServer;
};

// Serves one listener with one handler. `serve` and `shutdown` may be called
// from different threads; the handler runs where the planner says.
class HTTPServer {
 public:
  // Requests run as `plan` says (without one: every request on a short-work
  // worker, a body refused); when a lane's queue is full `busy` answers on
  // the I/O thread instead of the handler (without it the server answers 503
  // with a short text).
  HTTPServer(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog,
             HTTPPlanner plan, HTTPHandler busy);
  // Stops hard when still serving (as `shutdown` does after its deadline) and
  // waits until `serve` has returned, which waits for every running handler.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves until the server is shut down, on the calling thread and the
  // other I/O threads, which it starts and joins. Returns
  // success after `shutdown` (at once when it came before `serve`), or the
  // error that made accepting connections impossible; either way only once
  // every connection is closed and every handler has returned. Call it once.
  Status serve(HTTPListener listener);

  // Closes the listener at once and every connection that waits for a
  // request; running requests may finish, and their connections close after
  // the answer. Returns success once every connection has closed, or the
  // context's error (a deadline error) when it ends first: then every request
  // context is ended and every connection closed at once.
  Status shutdown(const ContextPtr& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel
