// A fake DNS server for tests: answers on UDP and TCP of one address and port
// (127.0.0.x or ::1, port 53 by default; binding port 53 needs root), with an
// outcome configured per name, and a log of every query it received.
//
//   auto dns = FakeDNSServer::start("127.0.0.53").value();
//   dns->set("ads.example", FakeDNSAnswer::addresses({"0.0.0.0"}));
//   ... dns->queries() ...
//
// Names are matched without regard to case and to a trailing dot; a name with
// no outcome of its own gets NXDOMAIN. Only A questions get the configured
// addresses; any other type gets an empty NOERROR answer (or the configured
// error). One thread serves both sockets; every method is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ombrel {

struct FakeDNSAnswer {
  enum class Kind {
    kAddresses,  // NOERROR with one A record per address (none: empty answer)
    kNXDomain,   // the name does not exist
    kServFail,   // server failure
    kRefused,    // refused
    kSilent,     // no answer at all, on either transport
  };
  Kind kind = Kind::kNXDomain;
  std::vector<std::string> addresses;  // IPv4 literals, for kAddresses
  bool truncateUDP = false;            // over UDP answer only "truncated", so TCP must follow

  static FakeDNSAnswer withAddresses(std::vector<std::string> addresses) {
    return {Kind::kAddresses, std::move(addresses), false};
  }
  static FakeDNSAnswer empty() { return {Kind::kAddresses, {}, false}; }
  static FakeDNSAnswer of(Kind kind) { return {kind, {}, false}; }
};

// One question the server received.
struct FakeDNSQuery {
  std::string name;        // as asked, without a trailing dot
  std::uint16_t type = 0;  // 1 for A, 28 for AAAA
  std::string transport;   // "udp" or "tcp"
};

class FakeDNSServer {
 public:
  // Binds UDP and TCP on `address` (an IPv4 or IPv6 literal) and `port` and
  // starts serving. Fails with the system error when a socket cannot be bound.
  static Result<std::unique_ptr<FakeDNSServer>> start(const std::string& address,
                                                      std::uint16_t port = 53);
  // Stops serving and closes every socket.
  ~FakeDNSServer();
  FakeDNSServer(const FakeDNSServer&) = delete;
  FakeDNSServer& operator=(const FakeDNSServer&) = delete;

  // Sets the outcome for `name`.
  void set(const std::string& name, FakeDNSAnswer answer);
  // Every question received so far, in order.
  std::vector<FakeDNSQuery> queries() const;

 private:
  struct Connection {
    int fd;
    std::string pending;  // bytes read but not yet a whole length-prefixed message
  };

  FakeDNSServer(int udp, int tcp, int wakeRead, int wakeWrite);
  void serve();
  void serveUDP();
  // Reads what a TCP client sent and answers every whole message; false at its end.
  bool serveTCP(Connection& connection);
  // The answer to one query message, or nothing when the server stays silent
  // (or the message is no query it can read).
  std::optional<std::string> answer(const std::string& query, bool udp);

  const int udp_;
  const int tcp_;
  const int wakeRead_;
  const int wakeWrite_;
  std::vector<Connection> connections_;  // the serve thread's only
  mutable std::mutex mu_;
  std::map<std::string, FakeDNSAnswer> answers_;
  std::vector<FakeDNSQuery> queries_;
  std::jthread thread_;
};

}  // namespace ombrel
