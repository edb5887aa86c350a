/*
 * Asks one DNS server for the A records of a list of domains through c-ares and reports, for each,
 * the first IPv4 address or that there is none. fleetDNSTests resolves the server's host, opens
 * one channel aimed at its first address and starts one query per domain, each with its own
 * Lookup. drive then polls the channel's sockets until every callback has run, the two-second
 * context ends or polling fails. Each Lookup becomes a result; a query never answered, and every
 * query when the server is not reached, gives the null pair.
 */
#include "fleet/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fleet/address.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr Clock::duration kDNSTestTimeout = 2s;
constexpr int kDNSPort = 53;
// At most this many addresses are read from one answer; only the first is reported.
constexpr int kMaxAddresses = 32;

// What the answer callback learnt; written by c-ares on the calling thread.
struct Lookup {
  bool done = false;
  int status = ARES_ENODATA;
  std::string firstAddress;
};

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS) return;
  hostent* host = nullptr;
  ares_addrttl addresses[kMaxAddresses];
  int count = kMaxAddresses;
  // `count` goes in as the array's capacity and comes back as the number of addresses parsed.
  lookup->status = ares_parse_a_reply(answer, length, &host, addresses, &count);
  if (host != nullptr) ares_free_hostent(host);
  if (lookup->status != ARES_SUCCESS) return;
  if (count <= 0) {
    lookup->status = ARES_ENODATA;
    return;
  }
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addresses[0].ipaddr, text, sizeof text) == nullptr) {
    lookup->status = ARES_EBADRESP;
    return;
  }
  lookup->firstAddress = text;
}

// A c-ares channel aimed at exactly one server on port 53: no search list, no
// hosts file, no HOSTALIASES, and answers with an error code handed back as
// they come rather than tried again.
class Channel {
 public:
  static Result<std::unique_ptr<Channel>> open(const IPAddress& server) {
    static std::once_flag library;
    std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    ares_options options{};
    options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_NOCHECKRESP;
    // A writable array because options.lookups takes a non-const char pointer.
    char lookups[] = "b";
    options.lookups = lookups;
    options.domains = nullptr;
    options.ndomains = 0;
    options.udp_port = kDNSPort;
    options.tcp_port = kDNSPort;
    int mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_UDP_PORT |
               ARES_OPT_TCP_PORT;
    auto channel = std::unique_ptr<Channel>(new Channel());
    if (int rc = ares_init_options(&channel->channel_, &options, mask); rc != ARES_SUCCESS) {
      return fail(std::string("DNS client: ") + ares_strerror(rc));
    }
    // Set only after init succeeded, so the destructor never destroys a channel that was never
    // made; a failure below still frees it through the unique_ptr.
    channel->ready_ = true;

    ares_addr_port_node node{};
    IPAddress plain = server.unmap();
    if (plain.is4()) {
      node.family = AF_INET;
      std::uint32_t value = htonl(plain.v4Value());
      std::memcpy(&node.addr.addr4, &value, sizeof value);
    } else {
      node.family = AF_INET6;
      std::memcpy(&node.addr.addr6, plain.bytes16().data(), 16);
    }
    node.udp_port = kDNSPort;
    node.tcp_port = kDNSPort;
    if (int rc = ares_set_servers_ports(channel->channel_, &node); rc != ARES_SUCCESS) {
      return fail(std::string("DNS client: ") + ares_strerror(rc));
    }
    return channel;
  }

  ~Channel() {
    if (ready_) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel get() const { return channel_; }

 private:
  Channel() = default;
  ares_channel channel_{};
  bool ready_ = false;
};

// Drives the channel's sockets until every lookup is done or `ctx` ends.
void drive(const ContextPtr& ctx, ares_channel channel, const std::vector<Lookup>& lookups) {
  ContextWakeFd ended(ctx);
  if (!ended.valid()) return;
  auto pending = [&] {
    return std::ranges::any_of(lookups, [](const Lookup& l) { return !l.done; });
  };
  while (pending() && !ctx->done()) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    // The context's wake descriptor always sits at index 0, ahead of the channel's sockets.
    std::vector<pollfd> fds{{ended.fd(), POLLIN, 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({sockets[i], events, 0});
    }
    timeval wait{};
    timeval* next = ares_timeout(channel, nullptr, &wait);
    int timeoutMs =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    int ready = poll(fds.data(), fds.size(), timeoutMs);
    // Any poll error but EINTR ends the drive; a timeout or EINTR falls through to running the
    // c-ares timers alone.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the retry timers
      continue;
    }
    // A ready wake descriptor means the context ended; the lookups still open are reported as
    // unanswered.
    if (fds[0].revents != 0) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A hang-up or error is passed as readable, so c-ares reads the socket and meets the
      // failure.
      ares_socket_t readable =
          (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t writable = (fds[i].revents & POLLOUT) != 0 ? fds[i].fd : ARES_SOCKET_BAD;
      ares_process_fd(channel, readable, writable);
    }
  }
}

FleetDNSResult noResult() {
  return {nullptr, nullptr};
}

FleetDNSResult resultOf(const Lookup& lookup) {
  if (!lookup.done) return noResult();
  switch (lookup.status) {
    case ARES_SUCCESS:
      return {json::value(lookup.firstAddress), json::value(lookup.firstAddress == "0.0.0.0")};
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
      return {json::value(""), json::value(true)};
    default:
      return noResult();
  }
}

}  // namespace

FleetDNSResult fleetDNS(const ContextPtr& ctx, std::string_view server, std::string_view domain) {
  // The span over the parameter gives a one-element result, so front() always exists.
  return fleetDNSTests(ctx, server, std::span(&domain, 1)).front();
}

std::vector<FleetDNSResult> fleetDNSTests(const ContextPtr& ctx, std::string_view server,
                                          std::span<const std::string_view> domains) {
  std::vector<FleetDNSResult> results(domains.size(), noResult());
  auto parts = fleetAddressParts(server);
  if (!parts) return results;
  // One two-second budget covers the server's resolution and all the queries; only the server's
  // host is used, so the queries go to port 53 whatever port `server` names.
  auto testCtx = Context::withTimeout(ctx, kDNSTestTimeout);
  auto addresses = fleetResolve(testCtx, parts->host);
  if (!addresses || testCtx->done()) return results;

  // One client asks every domain at once, each query on its own id: a client
  // holds some 70 KiB of tables, which thirteen of them per refresh would
  // multiply. The lookups outlive the client, whose end still calls back
  // for the queries left unanswered.
  std::vector<Lookup> lookups(domains.size());
  // Only the first resolved address, IPv4 first, is asked.
  auto channel = Channel::open(addresses->front());
  if (!channel) return results;
  for (std::size_t i = 0; i < domains.size(); ++i) {
    ares_query((*channel)->get(), std::string(domains[i]).c_str(), ns_c_in, ns_t_a, onAnswer,
               &lookups[i]);
  }
  drive(testCtx, (*channel)->get(), lookups);
  for (std::size_t i = 0; i < domains.size(); ++i) results[i] = resultOf(lookups[i]);
  return results;
}

}  // namespace ombrel
