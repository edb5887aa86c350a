// A fake home router for tests: a small HTTP/1.1 server on one IPv4 address
// and port that answers each request from a table of canned answers by path
// (404 for any other path), closing the connection after every answer. Told
// to stay silent, it accepts connections, reads the request and never answers.
// The canned tables behave as the real routers do: Google Wifi answers
// "/api/v1/status" with its JSON status without a login, OpenWrt's LuCI
// redirects "/" to "/cgi-bin/luci".
//
// All methods are thread-safe; the server runs on threads of its own until
// the object is destroyed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ombrel {

struct FakeRouterAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request as the fake router read it.
struct FakeRouterRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of header `name` (any case), or "".
  std::string header(std::string_view name) const;
};

using FakeRouterAnswers = std::map<std::string, FakeRouterAnswer>;

// The answers of a Google Wifi whose status names `modelId`.
FakeRouterAnswers fakeGoogleWifiAnswers(const std::string& modelId = "GJ2CQ");
// The answers of an OpenWrt router: "/" redirects to "/cgi-bin/luci".
FakeRouterAnswers fakeOpenWrtAnswers();
// The answers of a router whose "/" is an HTML page with `title`.
FakeRouterAnswers fakeRouterPageAnswers(const std::string& title);

class FakeRouter {
 public:
  // Listens on `address` (an IPv4 literal) and `port` (0 picks a free port).
  static Result<std::unique_ptr<FakeRouter>> start(const std::string& address, int port,
                                                   FakeRouterAnswers answers = {});
  ~FakeRouter();
  FakeRouter(const FakeRouter&) = delete;
  FakeRouter& operator=(const FakeRouter&) = delete;

  int port() const { return port_; }
  // Replaces the answer for `path`.
  void setAnswer(const std::string& path, FakeRouterAnswer answer);
  // While silent, requests are read and never answered.
  void setSilent(bool silent) { silent_.store(silent); }
  // Every request read so far, in order.
  std::vector<FakeRouterRequest> requests() const;

 private:
  FakeRouter(int listenFd, int stopFd, int port, FakeRouterAnswers answers);
  void acceptLoop();
  void serve(int fd);

  const int listenFd_;
  const int stopFd_;  // an eventfd, readable once the router stops
  const int port_;
  std::atomic<bool> silent_{false};
  mutable std::mutex mu_;
  FakeRouterAnswers answers_;
  std::vector<FakeRouterRequest> requests_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
};

}  // namespace ombrel
