/*
 * Scans a private IPv4 network for Pi-holes. `Fleet::Scan` takes the single scan slot and gets a
 * prefix from the body's cidr or network text, or else from `fleetDefaultNetwork`. It checks that
 * the prefix is IPv4, at least `kScanMinPrefixBits` long and private at both ends, then lists the
 * addresses to try, leaving out the network and broadcast addresses and those in `skip`. The
 * addresses pass one at a time through a `Handover` to `kScanWorkers` threads. Each worker runs
 * `scanAddress`, which tries a TCP connect, a probe and a reverse look-up under its own time limit
 * and appends each hit to `ScanShared` under its mutex.
 */
#include "fleet/scan.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/decimal.h"
#include "base/endpoint.h"
#include "base/ip.h"
#include "base/resolver.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "fleet/address.h"
#include "fleet/demo.h"
#include "fleet/fleet.h"
#include "fleet/setup.h"

namespace ombrel {
namespace {

constexpr std::uint32_t kDocumentationAddress = 0xC0000201;  // 192.0.2.1
constexpr int kDiscardPort = 9;

struct ParsedPrefix {
  IPAddress address;
  int bits;
};

// An address prefix in address/bits form: an IP literal, "/", and a decimal
// length without sign or leading zero, at most 32 for IPv4 and 128 for IPv6.
std::optional<ParsedPrefix> parsePrefix(std::string_view text) {
  // The last slash splits the text, so an address part holding another slash fails
  // `IPAddress::parse`.
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = IPAddress::parse(text.substr(0, slash));
  if (!address) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // At most three digits and no leading zero: "024" and "1000" are refused before parsing, while
  // "0" alone passes.
  if (digits.size() > 3 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  auto bits = parseDecimalDigits(digits);
  if (!bits || *bits > (address->is4() ? 32u : 128u)) return std::nullopt;
  return ParsedPrefix{*address, static_cast<int>(*bits)};
}

// Zero bits is handled apart because shifting a 32-bit value by 32 is undefined; for example, 24
// gives 0xFFFFFF00.
std::uint32_t maskOf(int bits) {
  return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

// The unbuffered hand-over between the scanning task and its workers: `give`
// returns only once a worker has taken the address.
class Handover {
 public:
  explicit Handover(const ContextPtr& ctx)
      : ctx_(ctx), wake_(ctx, [this] {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        }) {}

  // Waits until a worker takes `address` (true) or the context ends (false,
  // and the address is not handed over).
  bool give(std::string address) {
    std::unique_lock lock(mu_);
    offered_ = std::move(address);
    // The ticket is the take count at offer time; any `take` after this raises `taken_`, which is
    // how `give` learns its address was accepted.
    const std::uint64_t ticket = taken_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ != ticket || ctx_->done(); });
    if (taken_ != ticket) return true;
    // On cancellation the offer is withdrawn, so no worker starts an address after `give` has
    // returned false.
    offered_.reset();
    return false;
  }

  // Waits for the next address; nothing once the hand-over is closed.
  std::optional<std::string> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_.has_value() || closed_; });
    // An offer still pending at close is handed out before `take` reports the end.
    if (!offered_) return std::nullopt;
    std::optional<std::string> address = std::move(offered_);
    offered_.reset();
    ++taken_;
    cv_.notify_all();
    return address;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> offered_;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  Context::Subscription wake_;  // last: it may call into the members above
};

// True when a TCP connection to `address` on the scan port is accepted within
// the connect time and `ctx`. The connection is closed at once, unused.
bool portAccepts(const ContextPtr& ctx, std::uint32_t address) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  const SocketAddress target = SocketAddress::of(IPAddress::v4(address), kScanPort);
  // An immediate connect success counts as accepted.
  if (::connect(sock.get(), target.get(), target.length) == 0) return true;
  if (errno != EINPROGRESS) return false;

  // `ended` gives a descriptor that becomes readable when the context ends, so poll wakes for
  // cancellation as well as for the connect.
  ContextWakeFd ended(ctx);
  if (!ended.valid()) return false;
  const Clock::time_point deadline = std::min(Clock::now() + kScanConnectTime, ctx->deadline());
  for (;;) {
    // Rounding up keeps a remaining fraction of a millisecond from becoming a zero poll time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ctx->done()) return false;
    pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {ended.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A time-out, a poll error or the context's wake all count as refused.
    if (n <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    // Any event on the socket, writable or error, ends the wait; SO_ERROR then tells whether the
    // connect succeeded.
    if (fds[0].revents != 0) break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// The first reverse name of `address` with one trailing "." removed, or
// nothing when the look-up fails, gives no name or outlasts `ctx`. The system
// resolver runs on a helper thread, so the wait ends with the context.
std::optional<std::string> reverseName(const ContextPtr& ctx, std::uint32_t address) {
  auto found = systemReverseName(ctx, IPAddress::v4(address));
  if (!found) return std::nullopt;
  std::string name = std::move(*found);
  // For example, "pi.hole.lan." becomes "pi.hole.lan", and a name that is only "." yields nothing.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

struct Found {
  std::uint32_t address;
  json::object entry;
};

// What the workers share: the configured addresses (read only) and the found
// list under its mutex.
struct ScanShared {
  std::set<std::string> configured;
  std::mutex mu;
  std::vector<Found> found;
};

// One address: the connect, the probe, the reverse look-up, the entry.
void scanAddress(const ContextPtr& scanCtx, const std::string& text, ScanShared& shared) {
  // Each address gets `kScanAddressTime` within the scan's deadline, so one slow host cannot use
  // the whole scan time.
  auto ctx = Context::withTimeout(scanCtx, kScanAddressTime);
  auto address = IPAddress::parse(text);
  if (!address) return;
  const std::uint32_t value = address->v4Value();
  if (!portAccepts(ctx, value)) return;
  // Only addresses whose port accepted are probed over http, and a failed probe drops the address.
  auto probe = fleetProbeWithName(ctx, text, "http", "");
  if (!probe) return;
  auto name = reverseName(ctx, value);
  json::object entry = std::move(*probe);
  entry["address"] = text;
  entry["name"] = name ? json::value(*name) : json::value(nullptr);
  // `added` compares the text exactly with each configured host's ip.
  entry["added"] = shared.configured.contains(text);
  // Only the append runs under the mutex; the slow network steps run without it, so the workers
  // overlap.
  std::lock_guard lock(shared.mu);
  shared.found.push_back(Found{value, std::move(entry)});
}

}  // namespace

std::string IPv4Network::toString() const {
  return IPAddress::v4(address).toString() + "/" + std::to_string(bits);
}

Result<IPv4Network> fleetDefaultNetwork() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(Error::fromErrno(errno, "socket"));
  // Connecting a UDP socket sends nothing; it only picks a route, and so the local source address
  // that getsockname reads.
  const SocketAddress target =
      SocketAddress::of(IPAddress::v4(kDocumentationAddress), kDiscardPort);
  if (::connect(sock.get(), target.get(), target.length) != 0) {
    return fail(Error::fromErrno(errno, "dial udp 192.0.2.1:9"));
  }
  SocketAddress local;
  local.length = sizeof local.storage;
  if (::getsockname(sock.get(), local.get(), &local.length) != 0 || local.family() != AF_INET) {
    return fail("no local IPv4 route");
  }
  IPAddress ip = *addressOf(local.get());
  if (!fleetPrivateIP(ip)) return fail("no private IPv4 route");
  return IPv4Network{ip.v4Value() & maskOf(24), 24};
}

Result<json::object> Fleet::Scan(const ContextPtr& ctx, const json::object& body,
                                 const std::set<std::string>& skip) {
  if (demo_) return readFleetDemo().scan;
  // Only one scan runs at a time; `SlotRelease` frees the slot on every return.
  if (!scan_.tryAcquire()) return fleetAPIError(429, "A scan is already running.");
  SlotRelease release(scan_);

  const json::value* input = body.if_contains("cidr");
  if (input == nullptr) input = body.if_contains("network");
  const char* kNoNetwork =
      "Cannot find a local network. Type an IPv4 network such as your router's subnet, or add the "
      "Pi-hole address directly.";
  const json::string* typed = input != nullptr ? input->if_string() : nullptr;
  std::optional<ParsedPrefix> prefix;
  // The cidr member is preferred over network; a missing, null or empty value picks the default
  // network, while a non-string such as a number gets the form message.
  if (input == nullptr || input->is_null() || (typed != nullptr && typed->empty())) {
    auto network = fleetDefaultNetwork();
    if (!network) return fleetAPIError(400, kNoNetwork);
    prefix = ParsedPrefix{IPAddress::v4(network->address), network->bits};
  } else if (typed != nullptr) {
    prefix = parsePrefix(trimWhiteSpace(*typed));
    if (!prefix) return fleetAPIError(400, kNoNetwork);
  } else {
    return fleetAPIError(400, "Type a network in a.b.c.0/24 form.");
  }
  if (!prefix->address.is4() || prefix->bits < kScanMinPrefixBits) {
    return fleetAPIError(400,
                         "Scan one home IPv4 network of up to 1024 addresses (a /22 or smaller).");
  }
  const IPv4Network network{prefix->address.v4Value() & maskOf(prefix->bits), prefix->bits};
  // For example, /24 gives count 256, with first at .0 and last at .255.
  const std::uint32_t count = std::uint32_t{1} << (32 - network.bits);
  const std::uint32_t first = network.address;
  const std::uint32_t last = first + count - 1;
  // Checking both ends refuses a block that only starts or only ends inside a private range.
  if (!fleetPrivateIP(IPAddress::v4(first)) || !fleetPrivateIP(IPAddress::v4(last))) {
    return fleetAPIError(400, "Ombrel only scans your local network.");
  }

  const Clock::time_point start = Clock::now();
  auto scanCtx = Context::withTimeout(ctx, kScanTime);

  std::vector<std::string> targets;
  // The loop breaks on `a == last` rather than testing `a <= last`, so a block ending at the top
  // address cannot wrap around to zero.
  for (std::uint32_t a = first;; ++a) {
    // For /31 and /32 every address is scanned; larger networks skip the first and last addresses,
    // so a /24 lists 254.
    const bool edge = count > 2 && (a == first || a == last);
    std::string text = IPAddress::v4(a).toString();
    if (!edge && !skip.contains(text)) targets.push_back(std::move(text));
    if (a == last) break;
  }

  ScanShared shared;
  for (const auto& host : current()) shared.configured.insert(host->cfg.ip);

  {
    // `handover` is declared before `workers`, so at the block's end the jthreads join first, and
    // every worker finishes its address before `found` is read.
    Handover handover(scanCtx);
    std::vector<std::jthread> workers;
    workers.reserve(kScanWorkers);
    for (int i = 0; i < kScanWorkers; ++i) {
      workers.emplace_back([&] {
        while (auto address = handover.take()) scanAddress(scanCtx, *address, shared);
      });
    }
    for (auto& target : targets) {
      // `give` blocks until a worker is free, so the list is fed at the workers' pace, and a
      // cancelled scan stops feeding.
      if (scanCtx->done() || !handover.give(std::move(target))) break;
    }
    // Closing must come before the block ends; otherwise workers waiting in `take` never return,
    // and the joins hang.
    handover.close();
  }

  std::sort(shared.found.begin(), shared.found.end(),
            [](const Found& a, const Found& b) { return a.address < b.address; });
  json::array found;
  for (auto& f : shared.found) found.push_back(std::move(f.entry));

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  json::object result;
  result["network"] = network.toString();
  // `checked` counts every listed target, even when the scan ended before all of them were tried.
  result["checked"] = static_cast<std::int64_t>(targets.size());
  // Rounded to one decimal place; for example, 12.34 s gives 12.3.
  result["seconds"] = std::round(elapsed * 10) / 10;
  result["found"] = std::move(found);
  return result;
}

}  // namespace ombrel
