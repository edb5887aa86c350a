/*
 * Builds the fleet from the loaded host configs, runs the poll loop and serves the state and admin
 * documents. A poll copies the host list under the read lock, snapshots each host without any lock
 * (demo fixtures, or network snapshots on the worker pool), then takes the write lock and
 * publishes a whole new state document. Published documents are shared and never changed, so
 * readers only take a reference under the read lock. The admin document is cached and rebuilt only
 * when the hosts, their cache generations or the demo period differ from what it was built from.
 * Close cancels `stop_` and marks the fleet closing under `joinMu_` and `mu_`, then logs out the
 * hosts it copied.
 */
#include "fleet/fleet.h"

#include <optional>
#include <thread>

#include "fleet/demo.h"
#include "fleet/hosts_file.h"
#include "fleet/poll.h"

namespace ombrel {
namespace {

// How long each Pi-hole's logout may take when the fleet closes.
constexpr std::chrono::seconds kCloseLogoutTime{2};

// A zero or negative interval gives the default: a `poll` of 0 becomes 17 s.
Clock::duration pollInterval(Clock::duration given) {
  return given > Clock::duration::zero() ? given : Clock::duration(kDefaultPollInterval);
}

// How long a poll worker waits for the next poll: after its last job of a
// poll, the rest of that poll (each job ends within the poll budget) and then
// the interval; the usual idle time on top covers the publishing between the two.
Clock::duration pollWorkerIdleTime(Clock::duration interval, const FleetLimits& limits) {
  // The idle time is longer than the gap between two polls, so a worker is still there when the
  // next poll needs it.
  return sumOrMax(interval, limits.pollBudget + kWorkerIdleTime);
}

}  // namespace

Fleet::Fleet(std::string path, bool demo, Clock::duration poll, FleetLimits limits)
    : path_(std::move(path)),
      demo_(demo),
      poll_(pollInterval(poll)),
      limits_(limits),
      polls_(kPollConcurrency, 0, pollWorkerIdleTime(poll_, limits_)) {}

Result<std::shared_ptr<Fleet>> NewFleet(const std::string& path, bool demo, Clock::duration poll,
                                        FleetLimits limits) {
  auto fleet = std::make_shared<Fleet>(path, demo, poll, limits);
  // On a load failure the new fleet is dropped and the error returned.
  auto configs = loadFleetHosts(path, demo);
  if (!configs) return fail(configs.error());
  for (auto& config : *configs) {
    fleet->hosts_.push_back(newPihole(std::move(config), limits.piholeExchangeTimeout));
  }
  // The fleet is not yet shared with another thread, so no lock is taken here. The first document
  // has a null `updated_at` and no host entries, but `configured` already counts the hosts.
  fleet->publishLocked(fleet->stateDocument(nullptr, json::array(), fleet->hosts_.size()));
  // Demo mode polls once here, so the first reader already sees host entries.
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

void Fleet::publishLocked(json::object document) {
  state_ = std::make_shared<const json::object>(std::move(document));
}

// Starts from a copy of the current document, so `updated_at` and the last poll's entries are
// kept.
void Fleet::republishLocked(std::size_t configured, std::optional<json::array> hosts) {
  json::object next = *state_;
  next["configured"] = configured;
  if (hosts) next["hosts"] = std::move(*hosts);
  publishLocked(std::move(next));
}

void Fleet::Run(const ContextPtr& ctx) {
  // Notifying under `loopMu_` keeps the wake from falling between the wait's predicate check and
  // its sleep.
  auto wakeLoop = [this] {
    std::lock_guard lock(loopMu_);
    loopCv_.notify_all();
  };
  Context::Subscription onEnd(ctx, wakeLoop);
  Context::Subscription onStop(stop_, wakeLoop);
  for (;;) {
    if (stop_->done() || ctx->done()) return;
    pollOnce(ctx);
    // The deadline is taken after the poll, so the interval counts from the poll's end.
    auto due = timeAfter(poll_);
    std::unique_lock lock(loopMu_);
    loopCv_.wait_until(lock, due, [&] { return wake_.load() || stop_->done() || ctx->done(); });
    // A `notify` during the poll leaves `wake_` set, so the wait returns at once and another poll
    // follows. Clearing it here lets `notify` wake the loop again.
    wake_.store(false);
  }
}

void Fleet::pollOnce(const ContextPtr& ctx) {
  auto hosts = current();
  // One slot per host position, so each worker writes only its own slot and needs no lock, and
  // entries keep the host-list order.
  std::vector<std::optional<json::object>> results(hosts.size());
  auto start = std::chrono::system_clock::now();

  if (demo_) {
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      results[i] = asObject(demoSnapshot(start, hosts[i]->cfg.id));
    }
  } else {
    // A host whose turn comes after the context ended is left out.
    runOnPool(polls_, hosts.size(), [&](std::size_t i) {
      if (!ctx->done()) results[i] = snapshot(*hosts[i], ctx, limits_.pollBudget);
    });
  }

  // The write lock is taken only after all network work has finished.
  std::unique_lock lock(mu_);
  // Ids configured now. A host removed while the poll ran is left out, and so is a result without
  // a string `id`.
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
  // `updated_at` is the poll's start time. `configured` is the current list length, which can
  // exceed the number of entries.
  publishLocked(stateDocument(unixSecondsMillis(start), std::move(entries), hosts_.size()));
}

json::object Fleet::State() const {
  return fleetClone(*StateDocument());
}

std::shared_ptr<const json::object> Fleet::StateDocument() const {
  std::shared_lock lock(mu_);
  return state_;
}

json::object Fleet::buildAdmin(const std::vector<std::shared_ptr<pihole>>& hosts,
                               std::chrono::system_clock::time_point now,
                               AdminSource* source) const {
  // The object is sized for one member per host.
  json::object document(hosts.size());
  if (source != nullptr) {
    source->hosts.clear();
    source->demoPeriod = demo_ ? demoPeriodStart(now) : 0;
  }
  for (const auto& host : hosts) {
    if (demo_) {
      document[host->cfg.id] = demoAdmin(now, host->cfg.id);
      if (source != nullptr) source->hosts.emplace_back(host, 0);
      continue;
    }
    // The host's cache lock is held while its generation and admin data are read, so the recorded
    // generation matches the data copied.
    std::shared_lock cache(host->cacheMu);
    if (source != nullptr) source->hosts.emplace_back(host, host->cacheGeneration.load());
    json::object data = host->admin ? fleetClone(*host->admin) : json::object();
    data["version"] = host->version ? cloneJSON(*host->version) : json::value(nullptr);
    // A default time point means no admin data has been fetched yet, and it is shown as 0.
    if (host->adminAt == std::chrono::system_clock::time_point{}) {
      data["at"] = 0.0;
    } else {
      data["at"] = unixSecondsMillis(host->adminAt);
    }
    document[host->cfg.id] = std::move(data);
  }
  return json::object{{"hosts", std::move(document)}};
}

json::object Fleet::Admin() const {
  return buildAdmin(current(), std::chrono::system_clock::now(), nullptr);
}

std::shared_ptr<const json::object> Fleet::AdminDocument() const {
  auto hosts = current();
  auto now = std::chrono::system_clock::now();
  // Holding `adminMu_` through the build means concurrent callers build at most once and share the
  // result.
  std::lock_guard lock(adminMu_);
  bool fresh = admin_ != nullptr && adminSource_.hosts.size() == hosts.size() &&
               adminSource_.demoPeriod == (demo_ ? demoPeriodStart(now) : 0);
  for (std::size_t i = 0; fresh && i < hosts.size(); ++i) {
    fresh = adminSource_.hosts[i].first == hosts[i] &&
            adminSource_.hosts[i].second == hosts[i]->cacheGeneration.load();
  }
  if (!fresh) admin_ = std::make_shared<const json::object>(buildAdmin(hosts, now, &adminSource_));
  return admin_;
}

void Fleet::Close() {
  std::call_once(closeOnce_, [this] {
    // Cancelled first, so a waiting `Run` wakes and stops.
    stop_->cancel();
    std::vector<std::shared_ptr<pihole>> hosts;
    {
      // `joinMu_` is held while `closing_` is set, so an add that holds it has either already
      // joined the list copied below or will see `closing_` and not join.
      std::lock_guard joining(joinMu_);
      std::unique_lock lock(mu_);
      closing_ = true;
      hosts = hosts_;
    }
    // The `jthread`s join when this vector goes out of scope, so Close returns only after every
    // logout has ended (each bounded by 2 s).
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
  // Once Close has begun, the list stays as Close copied it.
  if (closing_) return false;
  hosts_ = std::move(saved);
  republishLocked(hosts_.size());
  return true;
}

std::vector<std::shared_ptr<pihole>> Fleet::current() const {
  std::shared_lock lock(mu_);
  return hosts_;
}

void Fleet::notify() {
  // `exchange` returns the previous flag, so when a request is already pending, this call neither
  // locks nor notifies.
  if (wake_.exchange(true)) return;
  std::lock_guard lock(loopMu_);
  loopCv_.notify_all();
}

json::object fleetClone(const json::object& document) {
  return std::move(cloneJSON(document).get_object());
}

}  // namespace ombrel
