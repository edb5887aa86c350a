// Where the HTTP server runs a handler: on an I/O thread for the requests
// that its plan puts there, else on a worker of the plan's lane; a full
// lane gets the busy answer and holds up no other lane; connections are
// spread over the I/O threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/http_server.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// How long a test waits for what must come: far beyond any busy machine.
constexpr auto kPatience = 30s;

using Answer = std::optional<std::pair<int, std::string>>;

// Sends one GET on a new connection and returns the status and the body
// (the answer must carry Content-Length), or nothing.
Answer get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval timeout{std::chrono::seconds(kPatience).count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  Answer result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto end = buffer.find("\r\n\r\n");
      auto length = buffer.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos) {
        std::size_t size = std::stoul(buffer.substr(length + 16));
        if (buffer.size() >= end + 4 + size) {
          result.emplace(std::stoi(buffer.substr(9, 3)), buffer.substr(end + 4, size));
          break;
        }
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// "/cheap" on the I/O thread, "/long..." on the long-work lane, the rest on
// the short-work lane.
HTTPPlan planByTarget(const ServerRequest& request) {
  if (request.target == "/cheap") return {HTTPLane::ioThread, 0};
  if (request.target.starts_with("/long")) return {HTTPLane::longWork, 0};
  return {HTTPLane::shortWork, 0};
}

TEST(HTTPDispatch, CheapRequestsRunOnTheIOThreadAndAFullLaneGetsTheBusyAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blockedOnce;
  std::atomic<int> blocked{0};
  std::thread::id ioThread;
  HTTPServerSettings settings;
  settings.handlerThreads = 1;
  settings.handlerQueue = 1;
  settings.ioThreads = 1;  // the thread that calls serve
  HTTPServer server(
      settings,
      [&](ServerRequest& request, ServerResponse& answer) {
        bool onIO = std::this_thread::get_id() == ioThread;
        if (request.target == "/long-wait") {
          if (++blocked == 1) blockedOnce.set_value();
          released.wait();
        }
        answer.headers.set("Content-Type", "text/plain");
        answer.body = onIO ? "io" : "worker";
      },
      nullptr, planByTarget,
      [](ServerRequest&, ServerResponse& answer) {
        answer.status = 503;
        answer.body = "busy";
      });
  auto listener = HTTPListener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  int port = std::stoi(listener->address().substr(listener->address().rfind(':') + 1));
  std::promise<std::thread::id> serving;
  std::jthread serve([&, l = std::move(*listener)]() mutable {
    ioThread = std::this_thread::get_id();
    serving.set_value(ioThread);
    (void)server.serve(std::move(l));
  });
  serving.get_future().wait();

  EXPECT_EQ(get(port, "/cheap"), std::make_pair(200, std::string("io")));
  EXPECT_EQ(get(port, "/other"), std::make_pair(200, std::string("worker")));
  EXPECT_EQ(get(port, "/long"), std::make_pair(200, std::string("worker")));

  // The one long-work worker waits and one request may wait for it: of two
  // long requests that come meanwhile, one waits in the queue, and the other,
  // which answers first as the queued one cannot, is refused.
  auto first = std::async(std::launch::async, [&] { return get(port, "/long-wait"); });
  ASSERT_EQ(blockedOnce.get_future().wait_for(kPatience), std::future_status::ready);
  std::future<Answer> others[2];
  for (auto& other : others) {
    other = std::async(std::launch::async, [&] { return get(port, "/long"); });
  }
  int refused = -1;
  for (auto patience = std::chrono::steady_clock::now() + kPatience;
       refused < 0 && std::chrono::steady_clock::now() < patience;) {
    for (int i = 0; i < 2 && refused < 0; ++i) {
      if (others[i].wait_for(10ms) == std::future_status::ready) refused = i;
    }
  }
  if (refused >= 0) {
    EXPECT_EQ(others[refused].get(), std::make_pair(503, std::string("busy")));
    EXPECT_EQ(get(port, "/cheap"), std::make_pair(200, std::string("io")))
        << "cheap requests are answered while every long-work worker waits";
    EXPECT_EQ(get(port, "/other"), std::make_pair(200, std::string("worker")))
        << "short work has workers of its own";
  } else {
    ADD_FAILURE() << "neither long request was refused";
  }
  release.set_value();
  EXPECT_EQ(first.get(), std::make_pair(200, std::string("worker")));
  for (int i = 0; i < 2; ++i) {
    if (i == refused) continue;
    EXPECT_EQ(others[i].get(), std::make_pair(200, std::string("worker")))
        << "the queued request is answered once the worker is free";
  }
  EXPECT_TRUE(server.shutdown(Context::withTimeout(Context::background(), kPatience)));
}

TEST(HTTPDispatch, ConnectionsAreSpreadOverTheIOThreadsAndShutdownClosesThemAll) {
  constexpr std::size_t kIOThreads = 3;
  HTTPServerSettings settings;
  settings.ioThreads = kIOThreads;
  std::mutex mu;
  std::set<std::thread::id> seen;
  HTTPServer server(
      settings,
      [&](ServerRequest&, ServerResponse& answer) {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
        answer.body = "ok";
      },
      nullptr,
      [](const ServerRequest&) {
        return HTTPPlan{HTTPLane::ioThread, 0};
      },
      nullptr);
  auto listener = HTTPListener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  int port = std::stoi(listener->address().substr(listener->address().rfind(':') + 1));
  std::promise<std::thread::id> serving;
  auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
    serving.set_value(std::this_thread::get_id());
    return server.serve(std::move(l));
  });
  const std::thread::id serveThread = serving.get_future().get();

  for (std::size_t i = 0; i < 2 * kIOThreads; ++i) {
    EXPECT_EQ(get(port, "/"), std::make_pair(200, std::string("ok")));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), kIOThreads) << "each I/O thread served its share";
    EXPECT_TRUE(seen.contains(serveThread));
  }
  // Idle connections on every thread are closed by the shut-down. Each one
  // has had an answer first, so that the server holds it: one still waiting
  // in the listen queue would be reset with the listener instead.
  std::vector<int> idle;
  for (std::size_t i = 0; i < kIOThreads; ++i) {
    idle.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{std::chrono::seconds(kPatience).count(), 0};
    setsockopt(idle.back(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::connect(idle.back(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(idle.back(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    std::string answer;
    char buffer[1024];
    while (!answer.ends_with("\r\n\r\nok")) {
      ssize_t n = ::recv(idle.back(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "no answer on idle connection " << i;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  EXPECT_TRUE(server.shutdown(Context::withTimeout(Context::background(), kPatience)));
  for (int fd : idle) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "closed by the server";
    ::close(fd);
  }
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(served.get());
}
