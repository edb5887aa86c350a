/*
 * Exercises HTTPServer, HTTPHeaders and HTTPListener over real loopback sockets. Each server test
 * builds a TestServer, which opens a listener on a port the system picks and runs serve on an
 * async thread, then talks to it through Client, a blocking socket that writes raw request bytes
 * and reads answers framed by Content-Length. Handlers either record what they were handed or echo
 * the method and target, so a test can compare the bytes on the wire with what it expects. Waits
 * are bounded, mostly by kPatience, so a fault fails a test instead of hanging it. TestServer's
 * destructor shuts the server down and waits for serve to return.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "body_pattern.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Bound on every wait of a test, so that a fault fails the test instead of
// hanging it. Never a measure of speed.
constexpr auto kPatience = 10s;

// One parsed answer: the status code, the header fields in wire order with repeats kept, and the
// body.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-blind lookup that returns the first match. The name is copied into a std::string because
  // strcasecmp needs a terminated string and a string_view need not be one.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// A plain blocking socket client that speaks just enough HTTP to read answers.
class Client {
 public:
  // `receiveBuffer`: the socket's receive buffer in bytes (0: the system's).
  explicit Client(int port, const std::string& ip = "127.0.0.1", int receiveBuffer = 0) {
    // The storage is large enough for either family. An IPv4 parse is tried first; anything else
    // must be an IPv6 literal, or the test gets a failure naming the text.
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof *v4;
    } else {
      EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof *v6;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer makes the server fill the connection and wait for room, which the
    // slow-reader tests rely on.
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // With a receive time-out, a recv that gets nothing within kPatience returns an error, so fill
    // reports false instead of blocking forever.
    timeval timeout{std::chrono::seconds(kPatience).count(), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A failed connect still leaves fd_ open, so tests check connected() before relying on the
    // connection.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // The port the system gave this end, which the server should report as part of the peer address.
  int localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  // Loops because send may take only part of the data. On an error it just stops, and the test
  // then fails when it reads the answer.
  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one answer; an answer to HEAD has no body whatever its Content-Length.
  std::optional<Answer> readAnswer(bool toHead = false) {
    // Fills until a blank line ends the head. The head kept here runs to end + 2, so it includes
    // the last field's CRLF, and every field line found by the loop below ends in CRLF.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer answer;
    const std::string head = buffer_.substr(0, end + 2);
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (!statusLine.starts_with("HTTP/1.")) return std::nullopt;
    // "HTTP/1.1 200 OK": the code is the three characters starting at offset 9.
    answer.status = std::stoi(statusLine.substr(9, 3));
    // Each pass takes one field line. The loop ends once `at` passes the last CRLF, which lies at
    // head.size() - 2.
    for (std::size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
      lineEnd = head.find("\r\n", at);
      const std::string line = head.substr(at, lineEnd - at);
      const std::size_t colon = line.find(':');
      // Only leading blanks are stripped from the value. A line without a colon would yield npos +
      // 1 == 0 and keep the whole line.
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      answer.headers.emplace_back(line.substr(0, colon), value);
    }
    std::size_t bodyLength = 0;
    // Without Content-Length the body is taken as empty. Answers to HEAD are read with a zero body
    // whatever length they claim.
    if (auto length = answer.header("Content-Length"); length && !toHead) {
      bodyLength = std::stoul(*length);
    }
    while (buffer_.size() < end + 4 + bodyLength) {
      if (!fill()) return std::nullopt;
    }
    answer.body = buffer_.substr(end + 4, bodyLength);
    // Only this answer's bytes are dropped, so answers to pipelined requests that already arrived
    // stay buffered for the next read.
    buffer_.erase(0, end + 4 + bodyLength);
    return answer;
  }

  // Reads the bytes up to the end of the next answer's head, and then `bodySize`
  // more, as they arrived.
  std::optional<std::string> readRaw(std::size_t bodySize = 0) {
    // No field is parsed, so the caller must know the body size. The returned bytes let tests
    // compare whole answers byte for byte.
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    while (buffer_.size() < end + 4 + bodySize) {
      if (!fill()) return std::nullopt;
    }
    std::string raw = buffer_.substr(0, end + 4 + bodySize);
    buffer_.erase(0, raw.size());
    return raw;
  }

  // Returns true when the server closes the connection within the bound.
  // What arrives meanwhile is kept (see `unread`).
  bool closedWithin(std::chrono::seconds bound) {
    // Any data that arrives is appended and the wait goes on. Only end of stream, or a receive
    // error such as a reset, counts as closed.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd watch{fd_, POLLIN, 0};
      // A poll that times out or is interrupted loops back. The time left is recomputed each pass,
      // so the loop ends at the deadline.
      if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!fill()) return true;
    }
  }

  // Waits this long before each read from now on, as a slow reader does.
  void readSlowly(std::chrono::microseconds pause) { pause_ = pause; }

  // Bytes received but not yet read as an answer.
  const std::string& unread() const { return buffer_; }

  // Sets fd_ to -1 so that the destructor, or a second close, does not close a descriptor number
  // that may since have been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // The pause is taken before every recv of up to 4096 bytes. For an 8 MiB body at 100 µs that is
  // about 2048 pauses, enough to keep the server's send side full.
  bool fill() {
    if (pause_ > 0us) std::this_thread::sleep_for(pause_);
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  std::chrono::microseconds pause_{0};
};

// Produces an HTTP/1.1 request head with Host set. Each extra header line must end in CRLF, and
// the final CRLF ends the head. Callers append any body themselves.
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extraHeaders) + "\r\n";
}

// Every request on a worker, a body of up to 8192 bytes read first, as the
// change requests are.
HTTPPlan onWorkerWithBody(const ServerRequest&) {
  return {HTTPLane::shortWork, 8192};
}

// A server on a loopback port, serving on a thread of its own.
class TestServer {
 public:
  // The log callback keeps each line under mu_. mu_ and log_ are declared before server_, so they
  // already exist when the server might log and outlive it. If the listener cannot open,
  // openError_ is set and serving_ stays invalid, so the destructor skips the shut-down.
  explicit TestServer(HTTPHandler handler, HTTPServerSettings settings = {},
                      std::string host = "127.0.0.1", HTTPPlanner plan = onWorkerWithBody)
      : server_(
            settings, std::move(handler),
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_.emplace_back(line);
            },
            std::move(plan), nullptr) {
    auto listener = HTTPListener::open(host, 0);
    if (!listener) {
      openError_ = listener.error().text();
      return;
    }
    address_ = listener->address();
    port_ = std::stoi(address_.substr(address_.rfind(':') + 1));
    // The listener is moved into the task. serve returns only after a shut-down.
    serving_ = std::async(std::launch::async, [this, l = std::move(*listener)]() mutable {
      return server_.serve(std::move(l));
    });
  }

  // The shut-down and the wait for serve must both happen before server_ is destroyed, since serve
  // still uses it on the other thread.
  ~TestServer() {
    if (serving_.valid()) {
      server_.shutdown(Context::withTimeout(Context::background(), kPatience));
      serving_.wait();
    }
  }

  const std::optional<std::string>& openError() const { return openError_; }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  HTTPServer& server() { return server_; }

  // The result of serve; waits for it.
  Status served() {
    // The future is consumed by get, so served can be called only once per server.
    if (serving_.wait_for(kPatience) != std::future_status::ready) return fail("still serving");
    return serving_.get();
  }

  // Returns a copy taken under the lock, because server threads may append lines while the test
  // reads.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> log_;
  HTTPServer server_;
  std::optional<std::string> openError_;
  std::string address_;
  int port_ = 0;
  std::future<Status> serving_;
};

// The body "METHOD target" lets a test tell which request each answer belongs to.
void answerTarget(ServerRequest& request, ServerResponse& answer) {
  answer.headers.set("Content-Type", "text/plain");
  answer.body = request.method + " " + request.target;
}

// Signals once that something happened, and lets a test wait for it.
class Signal {
 public:
  // call_once makes later calls harmless. A handler that runs again would otherwise make set_value
  // throw, since a promise can be satisfied only once.
  void notify() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  bool waited() { return future_.wait_for(kPatience) == std::future_status::ready; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  // Initialised from promise_, which is declared above it and so is constructed first.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// Both requests go over one connection, so the second answer also shows that the first kept the
// connection open. The handler's Content-Length of 999 must be replaced by the real length, and
// the empty log shows that nothing went wrong.
TEST(HTTPServer, AnswersGetAndKeepsConnectionAlive) {
  TestServer server([](ServerRequest& request, ServerResponse& answer) {
    answerTarget(request, answer);
    answer.headers.set("Content-Length", "999");  // the server frames the answer itself
    answer.headers.set("X-Test", "yes");
  });
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  for (const char* target : {"/first", "/second?x=1"}) {
    client.send(request("GET", target));
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << "no answer for " << target;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, std::string("GET ") + target);
    EXPECT_EQ(answer->header("Content-Length"), std::to_string(answer->body.size()));
    EXPECT_EQ(answer->header("X-Test"), "yes");
    EXPECT_TRUE(answer->header("Date").has_value());
    EXPECT_FALSE(answer->header("Connection").has_value()) << "HTTP/1.1 keeps alive by default";
  }
  EXPECT_TRUE(server.log().empty());
}

// The lowercase method, the repeated X-Multi in two spellings and the empty X-Empty check that
// names are matched without case, values keep their order, and an empty value still counts as
// present.
TEST(HTTPServer, HandsHeadersToHandlerMatchedWithoutCase) {
  std::promise<ServerRequest> seen;
  TestServer server([&](ServerRequest& request, ServerResponse&) { seen.set_value(request); });
  Client client(server.port());
  client.send(request("get", "/x", "X-Multi: one\r\nx-multi: two\r\nX-Empty:\r\n"));
  ASSERT_TRUE(client.readAnswer());
  const ServerRequest got = seen.get_future().get();
  EXPECT_EQ(got.method, "get") << "the method is passed on as sent";
  EXPECT_EQ(got.headers.get("HOST"), "127.0.0.1");
  EXPECT_EQ(got.headers.get("X-MULTI"), "one") << "the first value";
  EXPECT_EQ(got.headers.values("x-multi"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_TRUE(got.headers.has("X-Empty"));
  EXPECT_EQ(got.headers.get("X-Missing"), "");
}

// A HEAD claims a length only when the GET would have a body. A length of 5 for "hello" and none
// for an empty body.
TEST(HTTPServer, AnswersHeadWithoutBody) {
  TestServer server([](ServerRequest& request, ServerResponse& answer) {
    if (request.target == "/with-body") answer.body = "hello";
  });
  Client client(server.port());
  client.send(request("HEAD", "/with-body"));
  auto withBody = client.readAnswer(/*toHead=*/true);
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->header("Content-Length"), "5") << "the length a GET would have";

  client.send(request("HEAD", "/empty"));
  auto empty = client.readAnswer(/*toHead=*/true);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->header("Content-Length").has_value()) << "no length is claimed";

  // No body bytes followed either answer: the next answer starts right away.
  client.send(request("GET", "/with-body"));
  auto get = client.readAnswer();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello");
  // An empty buffer after the GET shows that neither HEAD answer sent body bytes, which would have
  // corrupted the framing.
  EXPECT_EQ(client.unread(), "");
}

// Every answer's head is byte for byte what Beast's own writer makes of the
// same message: the handler's fields in order, repeats of a name together,
// values without surrounding blanks, then Date, Content-Length and Connection
// as the request and the status call for.
TEST(HTTPServer, WritesAnswerHeadsAsBeastWritesTheSameMessage) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // One answer to produce. `why` labels the failures of the case.
  struct Case {
    std::string request;
    int status;
    Fields fields;
    std::string body;
    const char* why;
  };
  // Covers HEAD, HTTP/1.0, closing, bodiless statuses, an unknown status, repeated names, padded
  // values, handler framing fields, and a handler Date.
  const std::vector<Case> cases = {
      {request("GET", "/"),
       200,
       {{"Content-Type", "text/plain"}, {"X-A", "1"}},
       "hello",
       "a plain answer"},
      {request("HEAD", "/"), 200, {{"Content-Type", "text/plain"}}, "hello", "HEAD: the length"},
      {request("HEAD", "/"), 200, {}, "", "HEAD without a body: no length"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, {}, "x", "1.0 kept alive"},
      {"GET / HTTP/1.0\r\n\r\n", 200, {}, "x", "1.0 closed"},
      {request("GET", "/", "Connection: close\r\n"), 200, {}, "x", "1.1 closed"},
      {request("GET", "/"), 204, {{"X-A", "1"}}, "dropped", "no body for 204"},
      {request("GET", "/"), 304, {}, "", "no body for 304"},
      {request("GET", "/"), 799, {}, "odd", "a status without a reason"},
      {request("GET", "/"), 404, {{"Set-A", "1"}, {"X-B", "2"}, {"set-a", "3"}}, "", "repeats"},
      {request("GET", "/"), 200, {{"X-Pad", " \tpadded\t "}, {"X-Blank", "  "}}, "", "blanks"},
      {request("GET", "/"),
       200,
       {{"Content-Length", "99"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       "abc",
       "framing is the server's"},
      {request("GET", "/"), 200, {{"date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, "", "own date"},
  };
  // Written by the test and read by the handler on a server thread. Each case waits for its whole
  // answer before the next sets it, so the handler always sees its own case.
  std::atomic<std::size_t> current{0};
  TestServer server([&](ServerRequest&, ServerResponse& answer) {
    const Case& c = cases[current];
    answer.status = c.status;
    for (const auto& [name, value] : c.fields) answer.headers.add(name, value);
    // The only 404 case also takes the shared-body path, with an empty body.
    if (c.status == 404) {
      answer.sharedBody = std::make_shared<const SharedBody>(c.body);
    } else {
      answer.body = c.body;
    }
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    current = i;
    Client client(server.port());
    client.send(c.request);
    const bool head = c.request.starts_with("HEAD");
    // 204 and 304 answers carry no body even when the handler set one, so "dropped" must not reach
    // the wire.
    const bool bodyAllowed = c.status != 204 && c.status != 304;
    const std::size_t bodySize = bodyAllowed && !head ? c.body.size() : 0;
    auto got = client.readRaw(bodySize);
    ASSERT_TRUE(got) << c.why;
    // The server's date cannot be known in advance, so it is copied from the answer. When the
    // handler set a lowercase "date", this search finds nothing, but the expected message already
    // has that field, so the empty value is never used.
    std::string date;  // the server's, unless the handler set its own
    if (const std::size_t line = got->find("\r\nDate: "); line != std::string::npos) {
      date = got->substr(line + 8, got->find("\r\n", line + 8) - line - 8);
    }

    namespace http = boost::beast::http;
    // Built from the same case with Beast, whose serializer fixes the expected order and spelling.
    http::response<http::string_body> expected;
    expected.version(c.request.find("HTTP/1.0") != std::string::npos ? 10 : 11);
    expected.result(static_cast<unsigned>(c.status));
    // Framing fields from the handler are left out, because the server decides Content-Length and
    // Connection itself.
    for (const auto& [name, value] : c.fields) {
      if (strcasecmp(name.c_str(), "Content-Length") != 0 &&
          strcasecmp(name.c_str(), "Connection") != 0 &&
          strcasecmp(name.c_str(), "Transfer-Encoding") != 0) {
        expected.insert(name, value);
      }
    }
    if (expected.find(http::field::date) == expected.end()) expected.set(http::field::date, date);
    // Mirrors the HEAD rule: a HEAD of "hello" claims 5, and a HEAD with an empty body claims
    // nothing, as do 204 and 304.
    if (bodyAllowed && (!head || !c.body.empty())) expected.content_length(c.body.size());
    // HTTP/1.0 stays open only when it asks for keep-alive; HTTP/1.1 stays open unless it asks to
    // close. Beast's keep_alive then writes whatever Connection field that version needs.
    const bool keepAlive = c.request.find("HTTP/1.0") != std::string::npos
                               ? c.request.find("keep-alive") != std::string::npos
                               : c.request.find("close") == std::string::npos;
    expected.keep_alive(keepAlive);
    std::ostringstream bytes;
    // Streaming base() writes the head alone. The body is added after it only where one is sent.
    bytes << expected.base();
    if (bodyAllowed && !head) bytes << c.body;

    EXPECT_EQ(*got, bytes.str()) << c.why;
    // Nothing beyond the expected bytes may follow, such as the dropped body of the 204.
    EXPECT_EQ(client.unread(), "") << c.why;
  }
}

// The handler echoes both addresses. IPv6 addresses are expected in brackets, and an IPv4 client
// of a dual-stack listener is expected in plain IPv4 form. The test is skipped where the host
// cannot listen, as when IPv6 is off.
void expectAddresses(const std::string& listenHost, const std::string& clientIP,
                     const std::string& shownIP) {
  TestServer server(
      [](ServerRequest& request, ServerResponse& answer) {
        answer.body = request.peerAddress + " " + request.localAddress;
      },
      {}, listenHost);
  if (server.openError()) GTEST_SKIP() << "cannot listen on " << listenHost;
  Client client(server.port(), clientIP);
  ASSERT_TRUE(client.connected());
  client.send(request("GET", "/"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(answer->body,
            shownIP + ":" + std::to_string(client.localPort()) + " " + shownIP + ":" + port)
      << "listening on " << listenHost;
}

TEST(HTTPServer, ReportsPeerAndLocalAddressOfIPv4Connection) {
  expectAddresses("127.0.0.1", "127.0.0.1", "127.0.0.1");
}

TEST(HTTPServer, ReportsIPv4ClientOfDualStackListenerAsIPv4) {
  expectAddresses("::", "127.0.0.1", "127.0.0.1");
}

TEST(HTTPServer, ReportsPeerAndLocalAddressOfIPv6ConnectionInBrackets) {
  expectAddresses("::1", "::1", "[::1]");
}

// One connection sends a head without its blank line and the other sends nothing. Both must be
// closed after the 300 ms limit, with no answer and no handler call.
TEST(HTTPServer, ClosesConnectionWhoseHeadIsTooSlow) {
  std::atomic<int> calls{0};
  HTTPServerSettings settings;
  settings.readHeaderTimeout = 300ms;
  TestServer server([&](ServerRequest&, ServerResponse&) { ++calls; }, settings);

  Client partial(server.port());
  partial.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Client silent(server.port());
  EXPECT_TRUE(partial.closedWithin(kPatience)) << "a head that never ends";
  EXPECT_TRUE(silent.closedWithin(kPatience)) << "a connection that never sends";
  EXPECT_EQ(partial.unread(), "") << "closed without an answer";
  EXPECT_EQ(calls, 0);
}

// Half of a 10-byte body is sent. The handler still runs once the 500 ms limit passes, and its
// body holds the read error.
TEST(HTTPServer, BodyReadFailsWhenWholeRequestIsTooSlow) {
  std::promise<Result<std::string>> read;
  HTTPServerSettings settings;
  settings.readTimeout = 500ms;
  TestServer server([&](ServerRequest& request, ServerResponse&) { read.set_value(request.body); },
                    settings);
  Client client(server.port());
  client.send(request("POST", "/", "Content-Length: 10\r\n") + "12345");
  auto future = read.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const Result<std::string> body = future.get();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().text().starts_with("http: read request body: ")) << body.error().text();
  EXPECT_TRUE(client.closedWithin(kPatience));
}

// Neither head reaches a handler. Each gets a status whose body is its own status line text, is
// told the connection closes, and then sees it closed.
TEST(HTTPServer, RefusesHeadsThatCannotBeRead) {
  struct Case {
    std::string head;
    int status;
    std::string body;
    const char* why;
  };
  const std::vector<Case> cases = {
      {request("GET", "/", "X-Big: " + std::string(17000, 'a') + "\r\n"), 431,
       "431 Request Header Fields Too Large", "a head of 17000 bytes is over the 16384 limit"},
      {"NOT AN HTTP REQUEST\r\n\r\n", 400, "400 Bad Request", "a malformed request line"},
  };
  // A new server for each case, because every case ends with the connection closed.
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    TestServer server([&](ServerRequest&, ServerResponse&) { ++calls; });
    Client client(server.port());
    client.send(c.head);
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << c.why;
    EXPECT_EQ(answer->status, c.status) << c.why;
    EXPECT_EQ(answer->body, c.body) << c.why;
    EXPECT_EQ(answer->header("Connection"), "close") << c.why;
    EXPECT_TRUE(client.closedWithin(kPatience)) << c.why;
    EXPECT_EQ(calls, 0) << c.why;
  }
}

// The refusal follows a HEAD on the same connection yet still carries its body, since it answers
// the malformed request and not the HEAD.
TEST(HTTPServer, RefusalAfterHeadRequestCarriesItsBody) {
  TestServer server(answerTarget);
  Client client(server.port());
  client.send(request("HEAD", "/"));
  ASSERT_TRUE(client.readAnswer(/*toHead=*/true));
  client.send("NOT AN HTTP REQUEST\r\n\r\n");
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "400 Bad Request");
}

// A handler that caps the body at 8192 bytes, as the change requests do.
void answerCappedBody(ServerRequest& request, ServerResponse& answer) {
  // 200 with "read N" when the plan's read of the body succeeded, otherwise 400 with the error
  // text.
  const Result<std::string>& body = request.body;
  answer.status = body ? 200 : 400;
  answer.body = body ? "read " + std::to_string(body->size()) : body.error().text();
}

// A single chunk then the last one. For 100 bytes: "64\r\n", 100 'b's, "\r\n0\r\n\r\n".
std::string chunked(std::size_t size) {
  char length[32];
  std::snprintf(length, sizeof length, "%zx", size);
  return std::string(length) + "\r\n" + std::string(size, 'b') + "\r\n0\r\n\r\n";
}

// Every case goes over one connection, and no Connection field in any answer means it stayed open.
TEST(HTTPServer, ReadsBodyWithinCapAndKeepsConnection) {
  struct Case {
    std::string request;
    std::string body;
    const char* why;
  };
  const std::vector<Case> cases = {
      {request("POST", "/", "Content-Length: 8192\r\n") + std::string(8192, 'a'), "read 8192",
       "a body of exactly 8192 bytes is read"},
      {request("POST", "/", "Transfer-Encoding: chunked\r\n") + chunked(100), "read 100",
       "a chunked body is read"},
      {request("POST", "/"), "read 0", "no body reads as empty"},
  };
  TestServer server(answerCappedBody);
  Client client(server.port());
  for (const Case& c : cases) {
    client.send(c.request);
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << c.why;
    EXPECT_EQ(answer->status, 200) << c.why;
    EXPECT_EQ(answer->body, c.body) << c.why;
    EXPECT_FALSE(answer->header("Connection").has_value()) << c.why;
  }
}

// 9000 and 8193 bytes are both over the plan's 8192. The chunked case has no length up front, so
// the cap is met only while reading.
TEST(HTTPServer, BodyOverCapFailsAndConnectionClosesAfterAnswer) {
  struct Case {
    std::string request;
    const char* why;
  };
  const std::vector<Case> cases = {
      {request("POST", "/", "Content-Length: 9000\r\n") + std::string(9000, 'a'),
       "a Content-Length over the cap"},
      {request("POST", "/", "Content-Length: 8193\r\n") + std::string(8193, 'a'),
       "one byte over the cap"},
      {request("POST", "/", "Transfer-Encoding: chunked\r\n") + chunked(9000),
       "a chunked body that grows over the cap"},
  };
  for (const Case& c : cases) {
    TestServer server(answerCappedBody);
    Client client(server.port());
    client.send(c.request);
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << c.why;
    EXPECT_EQ(answer->status, 400) << c.why;
    EXPECT_EQ(answer->body, "http: request body too large") << c.why;
    EXPECT_EQ(answer->header("Connection"), "close") << c.why;
    EXPECT_TRUE(client.closedWithin(kPatience)) << c.why;
  }
}

// A plan that allows no body turns even 5 bytes into "too large". The handler still runs on either
// lane and its 403 is sent, but the connection is not reused, since the unread body is still on
// it.
TEST(HTTPServer, BodyThePlanTakesNoneOfIsRefusedUnreadAndConnectionClosesAfterAnswer) {
  for (HTTPLane lane : {HTTPLane::ioThread, HTTPLane::shortWork}) {
    std::promise<std::string> seen;
    TestServer server(
        [&](ServerRequest& request, ServerResponse& answer) {
          seen.set_value(request.body ? "read" : request.body.error().text());
          answer.status = 403;
        },
        {}, "127.0.0.1",
        [lane](const ServerRequest&) {
          return HTTPPlan{lane, 0};
        });
    Client client(server.port());
    client.send(request("POST", "/", "Content-Length: 5\r\n") + "hello");
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(seen.get_future().get(), "http: request body too large");
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(client.closedWithin(kPatience));
  }
}

TEST(HTTPServer, ClosesAfterAnswerWhenClientAsksForIt) {
  struct Case {
    std::string request;
    const char* why;
  };
  const std::vector<Case> cases = {
      {request("GET", "/", "Connection: close\r\n"), "HTTP/1.1 with Connection: close"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 without keep-alive"},
  };
  TestServer server(answerTarget);
  for (const Case& c : cases) {
    Client client(server.port());
    client.send(c.request);
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << c.why;
    EXPECT_EQ(answer->body, "GET /") << c.why;
    EXPECT_TRUE(client.closedWithin(kPatience)) << c.why;
  }
}

// One worker and a queue of one. Eight POSTs wait with half their bodies while eight GETs are
// answered one after another, which could not happen if a pending body held the worker or the
// queue slot.
TEST(HTTPServer, BodyStillComingHoldsNoWorker) {
  HTTPServerSettings settings;
  settings.handlerThreads = 1;
  settings.handlerQueue = 1;
  std::atomic<int> bodies{0};
  TestServer server(
      [&](ServerRequest& request, ServerResponse& answer) {
        if (request.method == "POST") ++bodies;
        answerTarget(request, answer);
      },
      settings);
  constexpr int kSlow = 8;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    slow.back()->send(request("POST", "/slow", "Content-Length: 10\r\n") + "12345");
  }
  for (int i = 0; i < kSlow; ++i) {
    Client fast(server.port());
    fast.send(request("GET", "/fast"));
    auto answer = fast.readAnswer();
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->body, "GET /fast")
        << "the one worker answers while " << kSlow << " bodies are still coming";
  }
  // Then each body is completed in turn, and only then does its handler run.
  EXPECT_EQ(bodies, 0) << "no handler runs before its body is complete";
  for (auto& client : slow) {
    client->send("67890");
    auto answer = client->readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "POST /slow");
  }
  EXPECT_EQ(bodies, kSlow);
}

// All three requests are sent in one write, and the answers must come back in request order.
TEST(HTTPServer, AnswersPipelinedRequestsInOrder) {
  TestServer server(answerTarget);
  Client client(server.port());
  client.send(request("GET", "/a") + request("GET", "/b") + request("GET", "/c"));
  for (const char* expected : {"GET /a", "GET /b", "GET /c"}) {
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, expected);
  }
}

// After an answer the connection stays idle, and the server closes it once the 300 ms idle time
// has passed.
TEST(HTTPServer, ClosesIdleKeepAliveConnectionAfterIdleTimeout) {
  HTTPServerSettings settings;
  settings.idleTimeout = 300ms;
  TestServer server(answerTarget, settings);
  Client client(server.port());
  client.send(request("GET", "/"));
  ASSERT_TRUE(client.readAnswer());
  EXPECT_TRUE(client.closedWithin(kPatience));
}

// quietAfter is 100 ms. With one of two connections still open, 400 ms pass without a call.
// Closing the second one gives exactly one call, and a third connection that comes and goes gives
// one more.
TEST(HTTPServer, CallsOnQuietOnceEachTimeTheLastConnectionHasBeenGoneAWhile) {
  std::mutex mu;
  std::condition_variable called;
  int quiet = 0;
  HTTPServerSettings settings;
  settings.quietAfter = 100ms;
  settings.onQuiet = [&] {
    std::lock_guard lock(mu);
    ++quiet;
    called.notify_all();
  };
  TestServer server(answerTarget, settings);
  // The calls so far, once there are `atLeast` of them or `wait` has passed.
  auto quietCalls = [&](int atLeast, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    called.wait_for(lock, wait, [&] { return quiet >= atLeast; });
    return quiet;
  };

  {
    Client first(server.port());
    Client second(server.port());
    first.send(request("GET", "/"));
    ASSERT_TRUE(first.readAnswer());
    second.send(request("GET", "/"));
    ASSERT_TRUE(second.readAnswer());
    // The second client stays open until the block ends, when its destructor closes it.
    first.close();
    EXPECT_EQ(quietCalls(1, 400ms), 0) << "a connection is still open";
  }
  EXPECT_EQ(quietCalls(1, kPatience), 1);
  EXPECT_EQ(quietCalls(2, 400ms), 1) << "one call per quiet spell";

  Client third(server.port());
  third.send(request("GET", "/"));
  ASSERT_TRUE(third.readAnswer());
  third.close();
  EXPECT_EQ(quietCalls(2, kPatience), 2);
}

// The long header and read limits keep 300 silent connections open. The request on a new one is
// still answered, and the first idle one is still served afterwards.
TEST(HTTPServer, ServesRequestWhileHundredsOfConnectionsIdle) {
  HTTPServerSettings settings;
  settings.readHeaderTimeout = settings.readTimeout = 120s;  // the idle ones stay open
  TestServer server(answerTarget, settings);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  Client client(server.port());
  client.send(request("GET", "/busy"));
  auto answer = client.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /busy");

  idle.front()->send(request("GET", "/late"));
  auto late = idle.front()->readAnswer();
  ASSERT_TRUE(late) << "an idle connection is still served";
  EXPECT_EQ(late->body, "GET /late");
}

// The slow handler waits on a context that expires only after 2 * kPatience. The fast answer
// arrives while that context is not yet done, and cancel then lets the slow one finish.
TEST(HTTPServer, SlowHandlerDoesNotHoldUpOtherConnection) {
  Signal entered;
  auto release = Context::withTimeout(Context::background(), 2 * kPatience);
  TestServer server([&](ServerRequest& request, ServerResponse& answer) {
    if (request.target == "/slow") {
      entered.notify();
      release->wait();
    }
    answerTarget(request, answer);
  });
  Client slow(server.port());
  slow.send(request("GET", "/slow"));
  ASSERT_TRUE(entered.waited());

  Client fast(server.port());
  fast.send(request("GET", "/fast"));
  auto fastAnswer = fast.readAnswer();
  ASSERT_TRUE(fastAnswer);
  EXPECT_EQ(fastAnswer->body, "GET /fast");
  EXPECT_FALSE(release->done()) << "answered while the slow handler still ran";

  release->cancel();
  auto slowAnswer = slow.readAnswer();
  ASSERT_TRUE(slowAnswer);
  EXPECT_EQ(slowAnswer->body, "GET /slow");
}

// The handler sleeps on the request context. Once the client's socket is closed, the test expects
// sleepFor to come back true long before 2 * kPatience, both for a GET and after a body was read.
TEST(HTTPServer, RequestContextEndsWhenClientDisconnects) {
  struct Case {
    std::string request;
    const char* why;
  };
  const std::vector<Case> cases = {
      {request("GET", "/"), "a request without a body"},
      {request("POST", "/", "Content-Length: 2\r\n") + "{}", "after the body was read"},
  };
  for (const Case& c : cases) {
    Signal entered;
    std::promise<bool> ended;
    TestServer server([&](ServerRequest& request, ServerResponse&) {
      // The body is a success even for a GET without one, so the handler goes on.
      ASSERT_TRUE(request.body);
      entered.notify();
      ended.set_value(request.context->sleepFor(2 * kPatience));
    });
    auto client = std::make_unique<Client>(server.port());
    client->send(c.request);
    ASSERT_TRUE(entered.waited()) << c.why;
    // Destroying the client closes its socket, which is the disconnect.
    client.reset();
    EXPECT_TRUE(ended.get_future().get()) << c.why;
  }
}

// A context kept after the handler has returned is already done by the time the answer has been
// read.
TEST(HTTPServer, RequestContextEndsAfterHandlerReturns) {
  ContextPtr kept;
  TestServer server([&](ServerRequest& request, ServerResponse&) { kept = request.context; });
  Client client(server.port());
  client.send(request("GET", "/"));
  ASSERT_TRUE(client.readAnswer());
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->done());
}

// A throwing handler gets no answer. Its connection is closed and one log line names the peer, and
// other connections are still served.
TEST(HTTPServer, HandlerExceptionIsLoggedAndConnectionClosed) {
  TestServer server([](ServerRequest& request, ServerResponse& answer) {
    if (request.target == "/throw") throw std::runtime_error("boom");
    answerTarget(request, answer);
  });
  Client failing(server.port());
  failing.send(request("GET", "/throw"));
  EXPECT_TRUE(failing.closedWithin(kPatience));
  EXPECT_EQ(failing.unread(), "");
  ASSERT_EQ(server.log().size(), 1u);
  EXPECT_TRUE(server.log()[0].starts_with("http: request handler failed for 127.0.0.1:"))
      << server.log()[0];

  Client next(server.port());
  next.send(request("GET", "/next"));
  auto answer = next.readAnswer();
  ASSERT_TRUE(answer) << "the server keeps serving";
  EXPECT_EQ(answer->body, "GET /next");
}

// A shut-down closes idle connections and the listener at once, but waits for the running handler.
// That handler's answer is still sent, with Connection: close, before shutdown and serve both
// return success.
TEST(HTTPServer, GracefulShutdownWaitsForRunningRequest) {
  Signal entered;
  auto release = Context::withTimeout(Context::background(), 2 * kPatience);
  TestServer server([&](ServerRequest& request, ServerResponse& answer) {
    if (request.target == "/slow") {
      entered.notify();
      release->wait();
    }
    answerTarget(request, answer);
  });
  Client idle(server.port());
  idle.send(request("GET", "/"));
  ASSERT_TRUE(idle.readAnswer());
  Client running(server.port());
  running.send(request("GET", "/slow"));
  ASSERT_TRUE(entered.waited());

  // Run apart from the test thread because shutdown blocks until the running request ends.
  auto stopped = std::async(std::launch::async, [&] {
    return server.server().shutdown(Context::withTimeout(Context::background(), kPatience));
  });
  EXPECT_TRUE(idle.closedWithin(kPatience)) << "an idle connection is closed at once";
  // A new connection is refused once the listener is closed.
  EXPECT_FALSE(Client(server.port()).connected()) << "the listener is closed";
  // A zero wait only checks that shutdown has not yet returned.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout) << "waits for the request";

  release->cancel();
  auto answer = running.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /slow");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(running.closedWithin(kPatience));
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(server.served());
}

// With only 300 ms allowed, shutdown reports a deadline error. The handler's context ends, its
// connection is closed without an answer, and serve still returns success.
TEST(HTTPServer, ShutdownReturnsDeadlineErrorWhenRequestOutlivesIt) {
  Signal entered;
  std::promise<bool> ended;
  TestServer server([&](ServerRequest& request, ServerResponse&) {
    entered.notify();
    ended.set_value(request.context->sleepFor(2 * kPatience));
  });
  Client running(server.port());
  running.send(request("GET", "/slow"));
  ASSERT_TRUE(entered.waited());

  const Status stopped =
      server.server().shutdown(Context::withTimeout(Context::background(), 300ms));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().isDeadline());
  EXPECT_TRUE(ended.get_future().get()) << "the request context ends when the deadline passes";
  EXPECT_TRUE(running.closedWithin(kPatience));
  EXPECT_EQ(running.unread(), "");
  EXPECT_TRUE(server.served());
}

// The handler for /late sleeps the whole write time-out, so the deadline has passed before its
// answer could be written.
TEST(HTTPServer, DropsAnswerOfHandlerThatOutlivesWriteTimeout) {
  // Counted from the end of the head, the handler's time included: ample for
  // the quick request to be handed to a worker and answered on a busy machine.
  constexpr std::chrono::seconds kWriteTimeout{5};
  HTTPServerSettings settings;
  settings.writeTimeout = kWriteTimeout;
  TestServer server(
      [&](ServerRequest& request, ServerResponse& answer) {
        // The head ended before the handler began, so the deadline has passed
        // once the write time-out has, counted from here, however late the
        // handler began.
        if (request.target == "/late") std::this_thread::sleep_for(kWriteTimeout);
        answerTarget(request, answer);
      },
      settings);
  Client late(server.port());
  late.send(request("GET", "/late"));
  // The handler's sleep comes first, so the close is awaited for that long plus kPatience.
  EXPECT_TRUE(late.closedWithin(kWriteTimeout + kPatience));
  EXPECT_EQ(late.unread(), "") << "no answer after the write deadline";

  Client quick(server.port());
  quick.send(request("GET", "/quick"));
  ASSERT_TRUE(quick.readAnswer()) << "a handler within the deadline is answered";
}

// Open descriptors of this process.
int openDescriptors() {
  // Linux only: one entry per open descriptor in /proc/self/fd, less the one the directory
  // iterator holds open while listing.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the iterator's own
}

// The limit is lowered to the number of descriptors open now, so the server's accept fails with
// EMFILE. The server must log that it will retry, and once the limit is raised again it accepts
// and answers.
TEST(HTTPServer, KeepsAcceptingAfterRunningOutOfDescriptors) {
  std::mutex mu;
  std::vector<std::thread::id> workers;  // the thread of each request, in order
  TestServer server([&](ServerRequest& request, ServerResponse& answer) {
    {
      std::lock_guard lock(mu);
      workers.push_back(std::this_thread::get_id());
    }
    answerTarget(request, answer);
  });
  // While the process has no descriptor to spare, the sanitizers cannot check
  // an object of a type they have not checked before (that takes a pipe) and
  // report it as a bad object. So before the limit is lowered the server has
  // run all the code it runs until the limit is raised again, apart from the
  // failed accepts. A probe connection is answered until a request runs on a
  // worker that ran an earlier one: then that earlier request is over on the
  // worker, and on the serving thread, which read a request after its answer.
  // The probe stays open and idle: a descriptor freed below the limit would
  // let an accept succeed.
  Client probe(server.port());
  // Up to 20 probes, stopping once the last request ran on a thread that had run one before.
  bool earlierRequestOver = false;
  for (int i = 0; i < 20 && !earlierRequestOver; ++i) {
    probe.send(request("GET", "/"));
    ASSERT_TRUE(probe.readAnswer());
    std::lock_guard lock(mu);
    // Counting the newest thread id: more than one entry means that thread has already finished an
    // earlier request.
    earlierRequestOver = std::ranges::count(workers, workers.back()) > 1;
  }
  ASSERT_TRUE(earlierRequestOver) << "a worker answers a second request";
  // Sockets made before the limit is lowered: connecting needs no new descriptor.
  std::vector<int> sockets;
  // Two sockets made while descriptors are still free. Under the lowered limit, connect needs
  // none, but accepting these connections does.
  for (int i = 0; i < 2; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The limit equals the current count, so the next descriptor anyone asks for is refused.
  tight.rlim_cur = static_cast<rlim_t>(openDescriptors());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  for (int fd : sockets) {
    // The connections complete into the listen queue, so connect succeeds even though the server
    // cannot accept them.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  bool reported = false;
  // Looks for the line for up to 1000 × 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !reported; ++i) {
    std::this_thread::sleep_for(10ms);
    for (const std::string& line : server.log()) {
      reported =
          reported || line.starts_with("http: Accept error: Too many open files; retrying in");
    }
  }
  // Restored before the expectation is checked, so a missing log line still leaves descriptors for
  // the rest of the test.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(reported);
  for (int fd : sockets) ::close(fd);

  Client after(server.port());
  after.send(request("GET", "/after"));
  auto answer = after.readAnswer();
  ASSERT_TRUE(answer) << "accepting resumed";
  EXPECT_EQ(answer->body, "GET /after");
}

// Answers /shared/N and /own/N with the same N bytes, shared (sent from a
// file when there are enough of them) and the handler's own, and /small with
// "small".
class BodyServer : public TestServer {
 public:
  // Every request runs on the I/O thread with no body read. A SharedBody for each given size is
  // made once and reused by every /shared/ request.
  explicit BodyServer(std::vector<std::size_t> sizes)
      : TestServer(
            [this](ServerRequest& request, ServerResponse& answer) { serve(request, answer); }, {},
            "127.0.0.1",
            [](const ServerRequest&) {
              return HTTPPlan{HTTPLane::ioThread, 0};
            }) {
    for (std::size_t size : sizes)
      bodies_[size] = std::make_shared<const SharedBody>(bodyPattern(size));
  }

 private:
  void serve(ServerRequest& request, ServerResponse& answer) {
    answer.headers.set("Content-Type", "application/octet-stream");
    // A fixed date makes every answer's head alike, so heads can be compared byte for byte.
    answer.headers.set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");  // every answer alike
    const std::string_view target = request.target;
    if (target == "/small") {
      answer.body = "small";
    } else if (target.starts_with("/shared/")) {
      // Only sizes passed to the constructor can be asked for; bodies_.at throws for any other.
      answer.sharedBody = bodies_.at(std::stoul(std::string(target.substr(8))));
    } else if (target.starts_with("/own/")) {
      answer.body = bodyPattern(std::stoul(std::string(target.substr(5))));
    }
  }

  std::map<std::size_t, std::shared_ptr<const SharedBody>> bodies_;
};

// Sizes below, at and above SharedBody::kFileBytes, up to 3 << 20 = 3145728 bytes. For each one a
// shared GET, a HEAD, an own GET and a second shared GET are pipelined on one connection, and all
// their bytes must agree.
TEST(HTTPServer, SharedBodiesGoOutAsTheSameBytesAsAnyOther) {
  const std::vector<std::size_t> sizes{100, SharedBody::kFileBytes - 1, SharedBody::kFileBytes,
                                       200000, 3 << 20};
  BodyServer server(sizes);
  Client client(server.port());
  // All pipelined on one kept-alive connection, a HEAD among them.
  std::string requests;
  for (std::size_t size : sizes) {
    const std::string n = std::to_string(size);
    requests += request("GET", "/shared/" + n) + request("HEAD", "/shared/" + n) +
                request("GET", "/own/" + n) + request("GET", "/shared/" + n);
  }
  client.send(requests + request("GET", "/small"));
  for (std::size_t size : sizes) {
    auto shared = client.readRaw(size);
    auto head = client.readRaw();
    auto own = client.readRaw(size);
    auto again = client.readRaw(size);
    ASSERT_TRUE(shared && head && own && again) << size;
    EXPECT_EQ(*shared, *own) << size;
    EXPECT_EQ(*again, *own) << size;
    // The HEAD answer is exactly the own answer without its last `size` bytes.
    EXPECT_EQ(*head, own->substr(0, own->size() - size)) << size << ": the head alone";
    EXPECT_EQ(own->substr(own->size() - size), bodyPattern(size)) << size;
  }
  auto small = client.readAnswer();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
  EXPECT_EQ(client.unread(), "");
}

// An 8 << 20 = 8388608-byte body to a client with a 4096-byte buffer that pauses before each read.
// The small answer between the two big ones checks that the framing held.
TEST(HTTPServer, SlowReaderGetsTheWholeSharedBody) {
  // Far more than the socket buffers hold: the server waits for room many times.
  constexpr std::size_t kSize = 8 << 20;
  BodyServer server({kSize});
  Client client(server.port(), "127.0.0.1", 4096);
  client.readSlowly(100us);
  const std::string n = std::to_string(kSize);
  client.send(request("GET", "/shared/" + n) + request("GET", "/small") +
              request("GET", "/shared/" + n));
  for (const std::size_t size : {kSize, std::size_t{5}, kSize}) {
    auto answer = client.readAnswer();
    ASSERT_TRUE(answer) << size;
    ASSERT_EQ(answer->body.size(), size);
    EXPECT_EQ(answer->body, size == kSize ? bodyPattern(kSize) : "small");
  }
}

// Four clients read the head and 4096 body bytes and then go. The odd ones shut the socket down
// both ways first. A later client must still get the whole body, descriptors must drop back, and
// nothing may be logged.
TEST(HTTPServer, ClientGoneMidBodyLeavesTheServerServing) {
  constexpr std::size_t kSize = 8 << 20;
  BodyServer server({kSize});
  const std::string n = std::to_string(kSize);
  {
    Client warm(server.port());
    warm.send(request("GET", "/small"));
    ASSERT_TRUE(warm.readAnswer());
  }
  // Taken after one connection has already been served and closed.
  const int before = openDescriptors();
  for (int i = 0; i < 4; ++i) {
    Client leaving(server.port(), "127.0.0.1", 4096);
    leaving.send(request("GET", "/shared/" + n));
    // The head and some of the body, then the client goes with the rest unread.
    ASSERT_TRUE(leaving.readRaw(4096)) << i;
    if (i % 2) ::shutdown(leaving.fd(), SHUT_RDWR);
  }
  Client after(server.port());
  after.send(request("GET", "/shared/" + n) + request("GET", "/small"));
  auto whole = after.readAnswer();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, bodyPattern(kSize));
  auto small = after.readAnswer();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "small");
  after.close();
  // Every connection closed: no more descriptors open than before the
  // clients that left (fewer once the first connection's is gone too).
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Connections close on server threads, so the count is polled until it drops or kPatience
  // passes.
  while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(openDescriptors(), before);
  EXPECT_TRUE(server.log().empty());
}

// No log, plan or busy handler is given. A shut-down before serve makes serve return success at
// once, and the listener it was handed is closed.
TEST(HTTPServer, ShutdownBeforeServeMakesServeReturnAtOnce) {
  HTTPServer server({}, answerTarget, nullptr, nullptr, nullptr);
  auto listener = HTTPListener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const std::string address = listener->address();
  EXPECT_TRUE(server.shutdown(Context::withTimeout(Context::background(), kPatience)));
  EXPECT_TRUE(server.serve(std::move(*listener)));
  EXPECT_FALSE(Client(std::stoi(address.substr(address.rfind(':') + 1))).connected());
}

// add keeps order and repeats. get gives the first value. set leaves a single field, in the place
// of the first and with its spelling. A new name goes last, and remove matches without case.
TEST(HTTPHeaders, MatchesNamesWithoutCaseAndKeepsOrder) {
  HTTPHeaders headers;
  headers.add("A", "1");
  headers.add("B", "2");
  headers.add("a", "3");
  EXPECT_EQ(headers.get("a"), "1") << "the first value";
  EXPECT_EQ(headers.values("A"), (std::vector<std::string_view>{"1", "3"}));

  headers.set("a", "4");
  ASSERT_EQ(headers.fields().size(), 2u) << "set leaves one field of the name";
  EXPECT_EQ(headers.fields()[0].name, "A") << "in the place of the first";
  EXPECT_EQ(headers.fields()[0].value, "4");

  headers.set("C", "5");
  EXPECT_EQ(headers.fields().back().name, "C") << "a new name is appended";

  headers.remove("b");
  EXPECT_FALSE(headers.has("B"));
  EXPECT_EQ(headers.get("B"), "") << "a missing field reads as empty";
}

// A copy shares its fields with the original until either one changes, and a change never reaches
// the other. Two empty sets share nothing, and removing an absent name keeps the sharing.
TEST(HTTPHeaders, CopiesShareTheirFieldsUntilOneChanges) {
  HTTPHeaders made;
  EXPECT_FALSE(made.sameFields(HTTPHeaders())) << "no fields are no shared fields";
  made.add("A", "1");
  HTTPHeaders copy = made;
  EXPECT_TRUE(copy.sameFields(made));
  for (auto change : std::vector<std::function<void(HTTPHeaders&)>>{
           [](HTTPHeaders& h) { h.set("A", "2"); }, [](HTTPHeaders& h) { h.add("B", "2"); },
           [](HTTPHeaders& h) { h.remove("a"); }}) {
    HTTPHeaders changed = made;
    change(changed);
    EXPECT_FALSE(changed.sameFields(made));
    ASSERT_EQ(made.fields().size(), 1u) << "the change did not reach the copy it was made from";
    EXPECT_EQ(made.get("A"), "1");
  }
  HTTPHeaders untouched = made;
  untouched.remove("missing");
  EXPECT_TRUE(untouched.sameFields(made)) << "removing nothing changes nothing";
}

// The same shared fields go out on every answer, written like any others: " one " is trimmed, the
// two X-Repeat fields sit together before X-Other, and a change made by one request shows only in
// its own answer.
TEST(HTTPServer, AnswersWithSharedFieldsAreWrittenLikeAnyOther) {
  HTTPHeaders shared;
  shared.add("Content-Type", "text/plain");
  shared.add("X-Repeat", " one ");
  shared.add("X-Other", "1");
  shared.add("x-repeat", "two");
  TestServer server([&](ServerRequest& request, ServerResponse& answer) {
    answer.headers = shared;
    if (request.target == "/changed") answer.headers.set("X-Other", "2");
    answer.body = request.target;
  });
  Client client(server.port());
  std::vector<std::string> heads;
  for (const char* target : {"/a", "/b", "/changed", "/c"}) {
    client.send(request("GET", target));
    // The body is the target itself, so its length is the body size.
    auto raw = client.readRaw(std::string_view(target).size());
    ASSERT_TRUE(raw) << target;
    // The date may change from one answer to the next.
    const std::size_t date = raw->find("Date: ");
    ASSERT_NE(date, std::string::npos);
    // The Date line is cut out, because it may differ between answers.
    heads.push_back(raw->substr(0, date) + raw->substr(raw->find("\r\n", date) + 2));
  }
  // Content-Length is 2 because "/a", "/b" and "/c" are each two bytes long.
  const std::string expected =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Repeat: one\r\n"
      "x-repeat: two\r\nX-Other: 1\r\nContent-Length: 2\r\n\r\n/a";
  EXPECT_EQ(heads[0], expected);
  EXPECT_EQ(heads[1], expected.substr(0, expected.size() - 2) + "/b");
  EXPECT_NE(heads[2].find("X-Other: 2\r\n"), std::string::npos) << heads[2];
  EXPECT_EQ(heads[3], expected.substr(0, expected.size() - 2) + "/c");
}

TEST(HTTPListener, ReportsAddressWithActualPort) {
  struct Case {
    std::string host;
    std::string shown;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "an IPv4 literal"},
      {"localhost", "127.0.0.1", "localhost is the IPv4 loopback address, never looked up"},
      {"::1", "[::1]", "an IPv6 literal in brackets"},
      {"0.0.0.0", "0.0.0.0", "the IPv4 wildcard"},
      {"::", "[::]", "the IPv6 wildcard"},
  };
  for (const Case& c : cases) {
    auto listener = HTTPListener::open(c.host, 0);
    if (!listener && c.host.find(':') != std::string::npos) continue;  // no IPv6 here
    ASSERT_TRUE(listener) << c.why << ": " << listener.error().text();
    const std::string& address = listener->address();
    EXPECT_EQ(address.substr(0, address.rfind(':')), c.shown) << c.why;
    EXPECT_GT(std::stoi(address.substr(address.rfind(':') + 1)), 0) << c.why;
  }
}

// `taken` stays open for the whole test, so its port stays bound. Host names and zones are refused
// without a lookup, and a port over 65535 is rejected, each with the exact text shown.
TEST(HTTPListener, RefusesNamesAndTakenPorts) {
  auto taken = HTTPListener::open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  const int port = std::stoi(taken->address().substr(taken->address().rfind(':') + 1));
  struct Case {
    std::string host;
    int port;
    std::string error;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", port,
       "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use",
       "the port is taken"},
      {"example.lan", 9999, "listen tcp example.lan:9999: not an IP address",
       "a host name is not looked up"},
      {"fe80::1%lo", 9999, "listen tcp [fe80::1%lo]:9999: not an IP address", "a zone"},
      {"127.0.0.1", 70000, "listen tcp 127.0.0.1:70000: invalid port", "a port over 65535"},
  };
  for (const Case& c : cases) {
    auto listener = HTTPListener::open(c.host, c.port);
    ASSERT_FALSE(listener) << c.why;
    EXPECT_EQ(listener.error().text(), c.error) << c.why;
  }
}

}  // namespace
