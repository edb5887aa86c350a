#include "fleet/fleet.h"

#include <optional>
#include <thread>

#include "fleet/demo.h"
#include "fleet/hosts_file.h"
#include "fleet/poll.h"

namespace ombrel {
namespace {

// Pi-holes polled at once by one poll.
constexpr int kPollConcurrency = 16;
// How long each Pi-hole's logout may take when the fleet closes.
constexpr std::chrono::seconds kCloseLogoutTime{2};

Clock::duration pollInterval(Clock::duration given) {
  return given > Clock::duration::zero() ? given : Clock::duration(kDefaultPollInterval);
}

Clock::time_point after(Clock::duration interval) {
  auto now = Clock::now();
  if (interval >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + interval;
}

}  // namespace

Fleet::Fleet(std::string path, bool demo, Clock::duration poll)
    : path_(std::move(path)), demo_(demo), poll_(pollInterval(poll)) {}

Result<std::shared_ptr<Fleet>> NewFleet(const std::string& path, bool demo, Clock::duration poll) {
  auto fleet = std::make_shared<Fleet>(path, demo, poll);
  auto configs = loadFleetHosts(path, demo);
  if (!configs) return fail(configs.error());
  for (auto& config : *configs) fleet->hosts_.push_back(newPihole(std::move(config)));
  fleet->state_ = fleet->stateDocument(nullptr, json::array(), fleet->hosts_.size());
  if (demo) fleet->pollOnce(Context::background());
  return fleet;
}

json::object Fleet::stateDocument(json::value updatedAt, json::array hosts,
                                  std::size_t configured) const {
  return json::object{
      {"updated_at", std::move(updatedAt)},
      {"poll_s", std::chrono::duration<double>(poll_).count()},
      {"demo", demo_},
      {"configured", configured},
      {"hosts", std::move(hosts)},
  };
}

void Fleet::Run(const ContextPtr& ctx) {
  auto wakeLoop = [this] {
    std::lock_guard lock(loopMu_);
    loopCv_.notify_all();
  };
  Context::Subscription onEnd(ctx, wakeLoop);
  Context::Subscription onStop(stop_, wakeLoop);
  for (;;) {
    if (stop_->done() || ctx->done()) return;
    pollOnce(ctx);
    auto due = after(poll_);
    std::unique_lock lock(loopMu_);
    loopCv_.wait_until(lock, due, [&] { return wake_.load() || stop_->done() || ctx->done(); });
    wake_.store(false);
  }
}

void Fleet::pollOnce(const ContextPtr& ctx) {
  auto hosts = current();
  std::vector<std::optional<json::object>> results(hosts.size());
  auto start = std::chrono::system_clock::now();

  if (demo_) {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      results[i] = asObject(demoSnapshot(start, hosts[i]->cfg.id));
    }
  } else {
    Slot slots(kPollConcurrency);
    std::vector<std::jthread> tasks;
    tasks.reserve(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      tasks.emplace_back([&, i] {
        if (slots.acquire(ctx) != Slot::Outcome::Acquired) return;
        // A slot freed just as the context ended: the end wins.
        if (!ctx->done()) results[i] = snapshot(*hosts[i], ctx);
        slots.release();
      });
    }
    tasks.clear();
  }

  std::unique_lock lock(mu_);
  std::set<std::string, std::less<>> configuredIds;
  for (const auto& host : hosts_) configuredIds.insert(host->cfg.id);
  json::array entries;
  for (auto& result : results) {
    if (!result) continue;
    const json::value* id = result->if_contains("id");
    if (id == nullptr || !id->is_string() ||
        !configuredIds.contains(std::string_view(id->get_string())))
      continue;
    entries.push_back(std::move(*result));
  }
  state_ = stateDocument(unixSecondsMillis(start), std::move(entries), hosts_.size());
}

json::object Fleet::State() const {
  std::shared_lock lock(mu_);
  return fleetClone(state_);
}

json::object Fleet::Admin() const {
  json::object hosts;
  auto now = std::chrono::system_clock::now();
  for (const auto& host : current()) {
    if (demo_) {
      hosts[host->cfg.id] = demoAdmin(now, host->cfg.id);
      continue;
    }
    std::shared_lock cache(host->cacheMu);
    json::object data = host->admin ? *host->admin : json::object();
    data["version"] = host->version ? json::value(*host->version) : json::value(nullptr);
    if (host->adminAt == std::chrono::system_clock::time_point{}) {
      data["at"] = 0;
    } else {
      data["at"] = unixSecondsMillis(host->adminAt);
    }
    hosts[host->cfg.id] = fleetClone(data);
  }
  return json::object{{"hosts", std::move(hosts)}};
}

void Fleet::Close() {
  std::call_once(closeOnce_, [this] {
    stop_->cancel();
    std::vector<std::shared_ptr<pihole>> hosts;
    {
      std::lock_guard joining(joinMu_);
      std::unique_lock lock(mu_);
      closing_ = true;
      hosts = hosts_;
    }
    std::vector<std::jthread> logouts;
    logouts.reserve(hosts.size());
    for (const auto& host : hosts) {
      host->retired = true;
      logouts.emplace_back([host] {
        host->logout(Context::withTimeout(Context::background(), kCloseLogoutTime));
        host->client.closeIdleConnections();
      });
    }
  });
}

bool Fleet::joinHostList(std::vector<std::shared_ptr<pihole>> saved) {
  std::unique_lock lock(mu_);
  if (closing_) return false;
  hosts_ = std::move(saved);
  state_["configured"] = hosts_.size();
  return true;
}

std::vector<std::shared_ptr<pihole>> Fleet::current() const {
  std::shared_lock lock(mu_);
  return hosts_;
}

void Fleet::notify() {
  if (wake_.exchange(true)) return;
  std::lock_guard lock(loopMu_);
  loopCv_.notify_all();
}

json::object fleetClone(const json::object& document) {
  json::value copy = cloneJSON(document);
  if (!copy.is_object()) return json::object();
  return std::move(copy.get_object());
}

}  // namespace ombrel
