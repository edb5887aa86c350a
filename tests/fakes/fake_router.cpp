/*
 * Serves a fixed table of HTTP answers, looked up by path, on one IPv4 address, and logs each
 * request it reads. start() binds and listens, then runs acceptLoop on a thread of its own.
 * acceptLoop starts one thread per accepted connection, and that thread runs serve for a single
 * request before the socket is closed. Every blocking wait also polls one eventfd, which the
 * destructor writes to stop all threads. The answer table and the request log are guarded by mu_.
 */
#include "fake_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"

namespace ombrel {
namespace {

// serve gives up on a request head once the buffered bytes pass this size without a blank line.
// The check runs before each recv, so the buffer can reach the limit plus one chunk.
constexpr std::size_t kRequestHeadLimit = 16384;

// Only the statuses used by the canned answers get a real phrase. Any other, such as 500, goes out
// as "HTTP/1.1 500 Status".
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// The answer for any path missing from the table.
FakeRouterAnswer notFound() {
  return FakeRouterAnswer{
      404, {{"Content-Type", "text/html"}}, "<html><body><h1>404 Not Found</h1></body></html>"};
}

// Waits until `fd` is readable or the router stops. Returns false on stop.
bool waitReadable(int fd, int stopFd) {
  // The stop eventfd is written once and never read, so it stays readable and wakes every waiter,
  // present or future.
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stop wins even when `fd` is readable at the same moment.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of
// SIGPIPE, and any error ends the send silently.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Also strips a trailing '\r' from the line.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// For "GET /a?b HTTP/1.1" this gives method "GET" and target "/a?b". Header lines without a colon
// are skipped. The head comes without its final blank line, so the last field runs to npos and
// ends the loop.
FakeRouterRequest parseHead(std::string_view head) {
  FakeRouterRequest request;
  std::size_t end = head.find("\r\n");
  std::string_view line = head.substr(0, end);
  std::size_t space = line.find(' ');
  request.method = std::string(line.substr(0, space));
  if (space != std::string_view::npos) {
    std::string_view rest = line.substr(space + 1);
    request.target = std::string(rest.substr(0, rest.find(' ')));
  }
  while (end != std::string_view::npos) {
    head.remove_prefix(end + 2);
    end = head.find("\r\n");
    std::string_view field = head.substr(0, end);
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(field.substr(0, colon)),
                                 std::string(trimBlanks(field.substr(colon + 1))));
  }
  return request;
}

}  // namespace

// Names are compared without regard to case. An absent header and an empty one both give "".
std::string FakeRouterRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

FakeRouterAnswers fakeGoogleWifiAnswers(const std::string& modelId) {
  json::object status{
      {"setupState", "GWIFI_OOBE_COMPLETE"},
      {"software", json::object{{"softwareVersion", "14150.376.32"}, {"updateChannel", "stable"}}},
      {"system", json::object{{"modelId", modelId},
                              {"softwareVersion", "14150.376.32"},
                              {"hardwareId", "GALE C2E-A2A-A3A-A4A-E5Q"},
                              {"uptime", 4000}}},
      {"wan",
       json::object{{"online", true}, {"ipMethod", "dhcp"}, {"gatewayIpAddress", "192.0.2.1"}}},
  };
  // Besides the JSON status, "/" answers with a plain page.
  return FakeRouterAnswers{
      {"/api/v1/status", {200, {{"Content-Type", "application/json"}}, writeJSON(status)}},
      {"/", {200, {{"Content-Type", "text/html"}}, "<html><body>Google Wifi</body></html>"}},
  };
}

FakeRouterAnswers fakeOpenWrtAnswers() {
  // "/" redirects with a 302 to the LuCI page, so a client must follow Location to get the title.
  return FakeRouterAnswers{
      {"/", {302, {{"Location", "/cgi-bin/luci"}}, ""}},
      {"/cgi-bin/luci", {200, {{"Content-Type", "text/html"}}, "<html><title>LuCI</title></html>"}},
  };
}

FakeRouterAnswers fakeRouterPageAnswers(const std::string& title) {
  return FakeRouterAnswers{
      {"/",
       {200,
        {{"Content-Type", "text/html"}},
        "<html><head><title>" + title + "</title></head></html>"}},
  };
}

Result<std::unique_ptr<FakeRouter>> FakeRouter::start(const std::string& address, int port,
                                                      FakeRouterAnswers answers) {
  // Port 0 binds a free port, and getsockname then reads the port actually chosen.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    return fail("fake router: bad address " + address);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "fake router: socket"));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err, "fake router: listen on " + address));
  }
  socklen_t size = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    int err = errno;
    ::close(fd);
    return fail(Error::fromErrno(err, "fake router: eventfd"));
  }
  std::unique_ptr<FakeRouter> router(
      new FakeRouter(fd, stopFd, ntohs(where.sin_port), std::move(answers)));
  // The thread gets a raw pointer, which holds because the destructor joins this thread before any
  // member is destroyed.
  router->acceptor_ = std::jthread([raw = router.get()] { raw->acceptLoop(); });
  return router;
}

FakeRouter::FakeRouter(int listenFd, int stopFd, int port, FakeRouterAnswers answers)
    : listenFd_(listenFd), stopFd_(stopFd), port_(port), answers_(std::move(answers)) {}

// Order matters: signal stop, join the acceptor so no new connection thread is added, then swap
// the connection threads out under the lock. Clearing them joins each thread outside the lock, and
// each one ends because its waits see stop. The sockets close only after every thread is gone.
FakeRouter::~FakeRouter() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  connections.clear();
  ::close(listenFd_);
  ::close(stopFd_);
}

void FakeRouter::setAnswer(const std::string& path, FakeRouterAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::vector<FakeRouterRequest> FakeRouter::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeRouter::acceptLoop() {
  while (waitReadable(listenFd_, stopFd_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is retried by waiting again.
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void FakeRouter::serve(int fd) {
  std::string head;
  char chunk[4096];
  // Reads until the blank line ending the head. Any bytes after it, such as a body, are ignored.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kRequestHeadLimit || !waitReadable(fd, stopFd_)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(chunk, static_cast<std::size_t>(n));
  }
  FakeRouterRequest request = parseHead(head.substr(0, head.find("\r\n\r\n")));
  FakeRouterAnswer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // The table is looked up by the path without its query, while the log keeps the full target.
    std::string path = request.target.substr(0, request.target.find('?'));
    auto found = answers_.find(path);
    answer = found != answers_.end() ? found->second : notFound();
  }

  // The request is logged before silence applies, so tests still see it.
  if (silent_.load()) {
    // Hold the connection open, answering nothing, until the peer or the router gives up.
    while (waitReadable(fd, stopFd_)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
    return;
  }

  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(reasonPhrase(answer.status)) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  // Content-Length gives the body size even for HEAD, which sends no body. Connection: close and
  // the write shutdown mark the end, and the connection thread closes the socket after serve
  // returns.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (request.method != "HEAD") out += answer.body;
  sendAll(fd, out);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace ombrel
