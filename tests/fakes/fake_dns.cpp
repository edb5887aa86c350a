/*
 * Runs a small DNS server for tests on one address and port over both UDP and TCP, building each
 * reply from the first question of the query and a table of canned outcomes that the test fills
 * with set. A background thread polls the two listening sockets, every open TCP connection and a
 * wake pipe; the destructor writes to that pipe to end the loop, joins the thread and only then
 * closes the descriptors. Names are matched after dropping one trailing dot and lowercasing, so
 * "Example.COM." and "example.com" share an entry. Every parsed query is logged for queries(); mu_
 * guards the table and the log, which both threads touch.
 */
#include "fakes/fake_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace ombrel {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIN = 1;
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kFlagRecursionAvailable = 0x0080;
constexpr std::uint16_t kEchoedFlags = 0x7900;  // opcode and recursion desired
constexpr std::uint16_t kRcodeServFail = 2;
constexpr std::uint16_t kRcodeNXDomain = 3;
constexpr std::uint16_t kRcodeRefused = 5;

// Big-endian; the caller must make sure the bytes at `at` and `at + 1` exist.
std::uint16_t read16(const std::string& s, size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                    static_cast<unsigned char>(s[at + 1]));
}

void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

std::string canonicalName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

struct Question {
  std::string name;
  std::uint16_t type = 0;
  size_t end = 0;  // offset just past the question
};

// The first question of a query message, or nothing when it cannot be read.
std::optional<Question> parseQuestion(const std::string& msg) {
  // Needs the 12-byte header and a question count (header bytes 4 and 5) of at least one.
  if (msg.size() < 12 || read16(msg, 4) < 1) return std::nullopt;
  Question q;
  size_t at = 12;
  for (;;) {
    if (at >= msg.size()) return std::nullopt;
    auto length = static_cast<unsigned char>(msg[at++]);
    if (length == 0) break;
    if (length > 63 || at + length > msg.size()) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    q.name.append(msg, at, length);
    at += length;
  }
  // Two bytes of type and two of class follow the name; the class is not checked.
  if (at + 4 > msg.size()) return std::nullopt;
  q.type = read16(msg, at);
  q.end = at + 4;
  return q;
}

Result<int> bindSocket(const std::string& address, std::uint16_t port, int type) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  // Any colon marks an IPv6 literal; inet_pton then decides whether the text is valid.
  if (address.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr) != 1) {
      return fail("fake DNS: bad address " + address);
    }
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa->sin_addr) != 1) {
      return fail("fake DNS: bad address " + address);
    }
    length = sizeof(sockaddr_in);
  }
  int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "fake DNS socket"));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // IPv6-only keeps this socket from also taking the port on IPv4.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    return fail(
        Error::fromErrno(err, "fake DNS bind " + address + " port " + std::to_string(port)));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<FakeDNSServer>> FakeDNSServer::start(const std::string& address,
                                                            std::uint16_t port) {
  auto udp = bindSocket(address, port, SOCK_DGRAM);
  if (!udp) return fail(udp.error());
  auto tcp = bindSocket(address, port, SOCK_STREAM);
  if (!tcp) {
    close(*udp);
    return fail(tcp.error());
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    close(*udp);
    close(*tcp);
    return fail(Error::fromErrno(errno, "fake DNS pipe"));
  }
  std::unique_ptr<FakeDNSServer> server(new FakeDNSServer(*udp, *tcp, wake[0], wake[1]));
  // The thread holds a raw pointer; the destructor joins it before any member is destroyed.
  server->thread_ = std::jthread([s = server.get()] { s->serve(); });
  return server;
}

FakeDNSServer::FakeDNSServer(int udp, int tcp, int wakeRead, int wakeWrite)
    : udp_(udp), tcp_(tcp), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

FakeDNSServer::~FakeDNSServer() {
  // Any byte on the pipe makes serve return after its next poll.
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(wakeWrite_, &byte, 1);
  if (thread_.joinable()) thread_.join();
  for (Connection& c : connections_) close(c.fd);
  close(udp_);
  close(tcp_);
  close(wakeRead_);
  close(wakeWrite_);
}

void FakeDNSServer::set(const std::string& name, FakeDNSAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[canonicalName(name)] = std::move(answer);
}

std::vector<FakeDNSQuery> FakeDNSServer::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void FakeDNSServer::serve() {
  for (;;) {
    // Rebuilt each turn, so fds[3 + k] matches connections_[k] as it stood at the poll.
    std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) serveUDP();
    if (fds[2].revents != 0) {
      // The accepted socket is blocking; serveTCP reads it only after poll reports an event on it.
      int fd = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.push_back({fd, {}});
    }
    // New connections were appended after the polled ones, so indexes still match.
    for (size_t i = 3, c = 0; i < fds.size(); ++i) {
      // A failed connection is erased and c stays put, so the next one slides into slot c: with A,
      // B, C polled and A failing, B becomes connections_[0] while i moves on to fds[4], which
      // polled B.
      if (fds[i].revents != 0 && !serveTCP(connections_[c])) {
        close(connections_[c].fd);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(c));
        continue;
      }
      ++c;
    }
  }
}

void FakeDNSServer::serveUDP() {
  char buffer[4096];
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  ssize_t n =
      recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (n <= 0) return;
  // A query that cannot be parsed, or whose outcome is silent, gets no reply. Datagrams longer
  // than 4096 bytes are cut short by recvfrom.
  if (auto reply = answer(std::string(buffer, static_cast<size_t>(n)), true)) {
    sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
  }
}

bool FakeDNSServer::serveTCP(Connection& connection) {
  char buffer[4096];
  ssize_t n = read(connection.fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  connection.pending.append(buffer, static_cast<size_t>(n));
  // Each TCP message starts with a two-byte big-endian length; every complete message in pending
  // is answered, and a partial one waits for the next read. For example, bytes 00 1d and 29 more
  // form one query.
  while (connection.pending.size() >= 2) {
    size_t length = read16(connection.pending, 0);
    if (connection.pending.size() < 2 + length) break;
    std::string query = connection.pending.substr(2, length);
    connection.pending.erase(0, 2 + length);
    if (auto reply = answer(query, false)) {
      std::string framed;
      put16(framed, static_cast<std::uint16_t>(reply->size()));
      framed += *reply;
      // MSG_NOSIGNAL makes a closed peer fail the send instead of raising SIGPIPE; returning false
      // makes serve close the connection.
      if (send(connection.fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return false;
    }
  }
  return true;
}

std::optional<std::string> FakeDNSServer::answer(const std::string& query, bool udp) {
  auto q = parseQuestion(query);
  if (!q) return std::nullopt;
  FakeDNSAnswer outcome;
  {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so unknown names and silent outcomes are recorded too. The outcome
    // is copied so the reply is built without the lock.
    queries_.push_back({q->name, q->type, udp ? "udp" : "tcp"});
    auto it = answers_.find(canonicalName(q->name));
    if (it != answers_.end()) outcome = it->second;
  }
  if (outcome.kind == FakeDNSAnswer::Kind::kSilent) return std::nullopt;

  // The rcode bits stay zero unless a case below sets them.
  std::uint16_t flags = kFlagResponse | kFlagRecursionAvailable | (read16(query, 2) & kEchoedFlags);
  std::vector<in_addr> records;
  switch (outcome.kind) {
    case FakeDNSAnswer::Kind::kNXDomain:
      flags |= kRcodeNXDomain;
      break;
    case FakeDNSAnswer::Kind::kServFail:
      flags |= kRcodeServFail;
      break;
    case FakeDNSAnswer::Kind::kRefused:
      flags |= kRcodeRefused;
      break;
    case FakeDNSAnswer::Kind::kAddresses:
      // Records go only to type A questions; other types get an empty answer with no error code.
      // Address strings that inet_pton rejects are skipped.
      if (q->type != kTypeA) break;
      for (const std::string& text : outcome.addresses) {
        in_addr addr{};
        if (inet_pton(AF_INET, text.c_str(), &addr) == 1) records.push_back(addr);
      }
      break;
    case FakeDNSAnswer::Kind::kSilent:
      break;
  }
  // A truncated UDP reply sets TC and carries no records; TCP replies are never truncated.
  if (udp && outcome.truncateUDP) {
    flags |= kFlagTruncated;
    records.clear();
  }

  std::string reply;
  reply.append(query, 0, 2);  // id
  put16(reply, flags);
  // Counts of questions, answers, authority and additional records; only the first question is
  // echoed, copied byte for byte from the query.
  put16(reply, 1);
  put16(reply, static_cast<std::uint16_t>(records.size()));
  put16(reply, 0);
  put16(reply, 0);
  reply.append(query, 12, q->end - 12);
  for (const in_addr& addr : records) {
    // 0xc00c is a compression pointer to offset 12, where the echoed question name starts.
    put16(reply, 0xc00c);  // the name of the question
    put16(reply, kTypeA);
    put16(reply, kClassIN);
    // The 32-bit TTL is written as two halves, high 0 and low 60, so 60 seconds; then come a
    // 4-byte data length and the address in network order.
    put16(reply, 0);
    put16(reply, 60);  // TTL
    put16(reply, 4);
    reply.append(reinterpret_cast<const char*>(&addr), 4);
  }
  return reply;
}

}  // namespace ombrel
