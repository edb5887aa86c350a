// The one fleet object of a server process: the ordered list of Pi-hole
// clients and the published state document, the poll loop that refreshes it,
// the admin document built on request, the setup view, adding and removing
// Pi-holes (one change at a time, the hosts file saved before memory
// changes), the network scan, and logging every Pi-hole out at close.
//
// Threads: the start-up task (NewFleet, Close), the poll-loop task (Run) with
// up to 16 poll workers (started as a poll needs them, kept from one poll to
// the next, ended once polls no longer need them), one task per request
// (State, Admin, Setup, Add, Remove, Scan) and one logout task per host
// during Close. `mu` guards
// `hosts` and `state`; nothing holds it while it touches the network. Adds
// and removes are serialised by the mutation slot, scans by the scan slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"
#include "base/worker_pool.h"
#include "fleet/pihole_client.h"
#include "fleet/poll.h"
#include "fleet/setup.h"

namespace ombrel {

inline constexpr std::chrono::seconds kDefaultPollInterval{17};
// Pi-holes polled at once.
inline constexpr std::size_t kPollConcurrency = 16;

// The time limits of a fleet's changes and polls. The programs keep these
// defaults; tests give short ones, so that a case that waits a limit out
// ends in milliseconds, or long ones that no busy machine reaches.
struct FleetLimits {
  // How long an add or a remove waits for the mutation slot.
  Clock::duration mutationWait = kMutationWait;
  // How long an add may then spend on the network.
  Clock::duration addWorkingTime = kAddWorkingTime;
  // Everything one Pi-hole's poll may take, waiting for its lock included.
  Clock::duration pollBudget = kPollBudget;
  // Each exchange of a Pi-hole client (see newPiholeHTTPClient); a test that
  // holds a Pi-hole's answer while it acts gives one longer than it holds.
  Clock::duration piholeExchangeTimeout = kPiholeExchangeTimeout;
};

class Fleet {
 public:
  // Use NewFleet.
  Fleet(std::string path, bool demo, Clock::duration poll, FleetLimits limits);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Polls at once, then after each poll waits the poll interval (counted from
  // the poll's end), a wake request, the stop signal or the end of `ctx`.
  // Returns when the fleet is closed or `ctx` ends.
  void Run(const ContextPtr& ctx);
  // One poll of every host, then the state document replaced whole.
  void pollOnce(const ContextPtr& ctx);

  // A deep copy of the published state document, owned by the caller.
  json::object State() const;
  // The published state document itself: shared, never changed (a poll or a
  // change publishes a new one). Costs a reference taken under the read lock.
  std::shared_ptr<const json::object> StateDocument() const;
  // The admin document, built afresh and owned by the caller.
  json::object Admin() const;
  // The admin document, shared and never changed; built again only when the
  // host list or a host's admin cache changed, or in demo mode at the next
  // ten-minute period.
  std::shared_ptr<const json::object> AdminDocument() const;
  // The setup view for a caller with or without the edit right: `can_edit`,
  // `demo`, `hosts`, and the hosts file and the app log at `logPath` as
  // `file` and `log`, each with "~" for the home folder.
  json::object Setup(bool canEdit, const std::string& logPath) const;

  // Adds a Pi-hole from the add request ({address, password, label}).
  // Returns {ok, id, label}, or an APIError, or the context's error.
  Result<json::object> Add(const ContextPtr& ctx, const json::object& request);
  // Removes the Pi-hole named by the request's `id`. Returns {ok}.
  Result<json::object> Remove(const ContextPtr& ctx, const json::object& request);
  // Scans one local IPv4 network (the request's `cidr` or `network`) for
  // Pi-hole v6 answers, leaving out the addresses in `skip`.
  Result<json::object> Scan(const ContextPtr& ctx, const json::object& body,
                            const std::set<std::string>& skip);

  // Closes the stop signal, marks the fleet as closing, and logs every
  // Pi-hole out in parallel (2 s each), closing its idle connections. From
  // the moment it begins, no Pi-hole joins the host list (see joinHostList).
  // Acts once; a second call waits for the first and does nothing more.
  // Does not wait for the poll loop; the state document stays as it is.
  void Close();

  // A copy of the host list, taken under the read lock.
  std::vector<std::shared_ptr<pihole>> current() const;
  // Asks the poll loop to poll now; never blocks, and drops the request when
  // one is pending already.
  void notify();

 private:
  friend Result<std::shared_ptr<Fleet>> NewFleet(const std::string& path, bool demo,
                                                 Clock::duration poll, FleetLimits limits);

  // Takes the mutation slot within the mutation wait (30 s), or fails (demo 403, closing 503,
  // busy 429, or the context's own error). Release with mutation_.release().
  Status lockMutation(const ContextPtr& ctx);
  // Writes the hosts file for `hosts` atomically; memory is not changed.
  Status save(const std::vector<std::shared_ptr<pihole>>& hosts) const;

  // How an add's saved host list joins the fleet. Takes the write lock
  // itself: unless Close has begun, `saved` becomes the host list and the
  // state document's `configured` its length, and the answer is true. Once
  // Close has begun it changes nothing and answers false, because Close has
  // already taken its copy of the host list and would never log the new
  // client out: the add then logs its client out itself and answers 503
  // "Ombrel is closing.".
  bool joinHostList(std::vector<std::shared_ptr<pihole>> saved);

  // The state document with these members, `poll_s` and `demo`.
  json::object stateDocument(json::value updatedAt, json::array hosts,
                             std::size_t configured) const;
  // Publishes `document` as the state document; call with mu_ held for writing.
  void publishLocked(json::object document);
  // The published document with `configured` (and, unless null, `hosts`)
  // replaced; call with mu_ held for writing.
  void republishLocked(std::size_t configured, std::optional<json::array> hosts = std::nullopt);

  // What an admin document was built from: each host with its cache
  // generation, and in demo mode the ten-minute period.
  struct AdminSource {
    std::vector<std::pair<std::shared_ptr<pihole>, std::uint64_t>> hosts;
    std::int64_t demoPeriod = 0;
    bool operator==(const AdminSource&) const = default;
  };
  // The admin document of `hosts` at `now`; fills `source` with what it read.
  json::object buildAdmin(const std::vector<std::shared_ptr<pihole>>& hosts,
                          std::chrono::system_clock::time_point now, AdminSource* source) const;

  mutable std::shared_mutex mu_;   // guards hosts_, state_ and closing_
  Slot mutation_{1};               // held by an add or a remove for its whole run
  Slot scan_{1};                   // held by a scan
  std::atomic<bool> wake_{false};  // a pending request to poll now
  std::mutex loopMu_;              // with loopCv_: wakes the poll loop
  std::condition_variable loopCv_;
  ContextPtr stop_ = Context::withCancel(Context::background());  // cancelled once, by Close
  std::once_flag closeOnce_;
  const std::string path_;
  const bool demo_;
  const Clock::duration poll_;
  const FleetLimits limits_;
  std::vector<std::shared_ptr<pihole>> hosts_;
  std::shared_ptr<const json::object> state_;
  mutable std::mutex adminMu_;  // guards adminSource_ and admin_
  mutable AdminSource adminSource_;
  mutable std::shared_ptr<const json::object> admin_;
  bool closing_ = false;  // set once by Close under the write lock, before it copies hosts_
  // Held by an add from its last look at the stop signal through its save and
  // joinHostList, and by Close while it marks the fleet closing: an add either
  // joins before Close copies the host list, or leaves the hosts file as it was.
  std::mutex joinMu_;
  // The poll workers; last, so they are joined before the rest goes.
  WorkerPool polls_;

  // ---- Setup, adding, removing and scanning (setup.cpp, scan.cpp) ----
  // The setup and scan tests hold the mutation and scan slots through it.
  friend struct FleetSetupTestAccess;
};

// Loads the hosts file (or the demo fixture's hosts), builds one client per
// host and publishes the first state document. In demo mode it has polled
// once before it returns. A poll interval of zero or less means 17 s.
Result<std::shared_ptr<Fleet>> NewFleet(const std::string& path, bool demo, Clock::duration poll,
                                        FleetLimits limits = {});

// A deep copy of a document, as cloneJSON makes it.
json::object fleetClone(const json::object& document);

}  // namespace ombrel
