/*
 * Resolves names and addresses with getaddrinfo and getnameinfo. Each call goes through
 * onHelperThread: the blocking library call runs on a detached thread, and the caller waits on a
 * condition variable that wakes on either the thread's answer or the end of the context. The
 * thread and the caller share their state through a shared_ptr, so the state outlives a caller
 * that has stopped waiting. A late answer is stored there and dropped with the last reference.
 */
#include "base/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/endpoint.h"

namespace ombrel {
namespace {

// Runs `work` on a detached helper thread and waits for its answer or the end
// of `ctx`, whichever comes first.
template <class T>
std::optional<T> onHelperThread(const ContextPtr& ctx, std::function<std::optional<T>()> work) {
  // Owned jointly by the waiter and the helper thread, because the helper may still write here
  // after the waiter has returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    std::optional<T> answer;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    std::optional<T> answer = work();
    std::lock_guard lock(shared->mu);
    shared->answer = std::move(answer);
    shared->finished = true;
    shared->cv.notify_all();
  }).detach();

  // Takes the lock before notifying, so the wake-up cannot fall between the waiter's predicate
  // check and its sleep.
  Context::Subscription wake(ctx, [shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->finished || ctx->done(); });
  // Once the helper has finished, its answer is returned even if ctx ended at the same moment.
  if (!shared->finished) return std::nullopt;
  return std::move(shared->answer);
}

}  // namespace

std::optional<std::vector<IPAddress>> systemLookUp(const ContextPtr& ctx, std::string_view name) {
  return onHelperThread<std::vector<IPAddress>>(
      ctx, [host = std::string(name)]() -> std::optional<std::vector<IPAddress>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Asking for stream sockets gives one entry per address instead of one per socket type.
        // Different entries can still carry the same address.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // Any resolver error, including "no such name", becomes nullopt. Entries that addressOf
        // refuses are skipped, so a successful look-up can still return an empty list.
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
        std::vector<IPAddress> found;
        for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
          std::optional<IPAddress> ip = addressOf(ai->ai_addr);
          if (ip && std::find(found.begin(), found.end(), *ip) == found.end()) found.push_back(*ip);
        }
        ::freeaddrinfo(list);
        return found;
      });
}

std::optional<std::string> systemReverseName(const ContextPtr& ctx, const IPAddress& ip) {
  return onHelperThread<std::string>(ctx, [ip]() -> std::optional<std::string> {
    const SocketAddress address = SocketAddress::of(ip, 0);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when there is no name, instead of returning the numeric
    // address as text.
    if (::getnameinfo(address.get(), address.length, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
        0) {
      return std::nullopt;
    }
    return std::string(host);
  });
}

}  // namespace ombrel
