/*
 * Turns one poll of a Pi-hole into its host entry. `snapshot` takes the host lock, reads each
 * `snapshotEndpoints` row through `pihole::get`, which logs in again after a 401, and keeps part
 * of each answer as `kept` directs. It stops at the first failure, which `fleetPollError` turns
 * into the entry's error text. After a full success, `readAdmin` refreshes the cache when
 * `adminDue` finds the steady-clock age over `kAdminMaxAge`, writing `version`, `admin` and the
 * refresh times under `cacheMu` and raising `cacheGeneration`. The helpers reduce lists, domain
 * rules, version answers and apt output to the shapes stored in the cache.
 */
#include "fleet/poll.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/decimal.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "fleet/dns.h"
#include "fleet/ssh.h"

namespace ombrel {
namespace {

constexpr std::string_view kCannotRead =
    "Cannot read this Pi-hole. Check its address and connection.";
constexpr std::string_view kTimedOut = "Pi-hole request timed out";

// Each kind is appended to "/domains/" and is also the key in the domains object; for example,
// "deny/regex" reads /domains/deny/regex.
constexpr std::array<std::string_view, 4> kRuleKinds{"deny/exact", "deny/regex", "allow/exact",
                                                     "allow/regex"};
// `listRows` copies only these members of each list, with null for any that is absent.
constexpr std::array<std::string_view, 7> kListMembers{
    "address", "type", "enabled", "number", "status", "date_updated", "invalid_domains"};

// A missing key yields a shared static null, so callers can test the value's type without a null
// pointer check.
const json::value& member(const json::object& object, std::string_view key) {
  static const json::value null;
  const json::value* v = object.if_contains(key);
  return v != nullptr ? *v : null;
}

// What the entry keeps of `answer`, moved out of it.
json::value kept(const SnapshotEndpoint& row, json::object& answer) {
  // The answer is moved from, so each row consumes its answer once; kWhole hands over the whole
  // object.
  if (row.keep == SnapshotEndpoint::Keep::kWhole) return std::move(answer);
  json::value* found = answer.if_contains(row.member);
  if (row.keep == SnapshotEndpoint::Keep::kMember) {
    return found != nullptr ? std::move(*found) : json::value(nullptr);
  }
  // For example, an answer whose "history" is an object or is missing yields [] rather than the
  // value sent.
  return found != nullptr && found->is_array() ? std::move(*found) : json::value(json::array());
}

bool adminDue(const pihole& host) {
  // The age is counted on the steady clock: no refresh yet, or one more than `kAdminMaxAge` ago,
  // means a refresh is due.
  return !host.adminRefreshed || Clock::now() - *host.adminRefreshed > kAdminMaxAge;
}

// Splits on Unicode white space, with invalid UTF-8 treated as field text rather than as a
// separator; for example, "12 1700000000\n" gives "12" and "1700000000".
std::vector<std::string_view> whiteSpaceFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune r = decodeUTF8(text, pos);
    bool space = r.valid && unicode::isWhiteSpace(r.rune);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += r.size;
  }
  // A field that runs to the end of the text without trailing white space is added here.
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

json::array listRows(const json::object& answer) {
  json::array rows;
  for (const auto& element : asArray(member(answer, "lists"))) {
    const json::object& list = asObject(element);
    json::object row;
    for (std::string_view key : kListMembers) row[key] = member(list, key);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rules in force: a rule that the user switched off is still listed,
// with `enabled` false.
json::array ruleDomains(const json::object& answer) {
  json::array domains;
  for (const auto& element : asArray(member(answer, "domains"))) {
    const json::object& rule = asObject(element);
    const json::value& domain = member(rule, "domain");
    const json::value& enabled = member(rule, "enabled");
    // Only an explicit false leaves a rule out; a missing or non-boolean `enabled` keeps it, and a
    // rule whose domain is not a string is skipped.
    const bool switchedOff = enabled.is_bool() && !enabled.get_bool();
    if (domain.is_string() && !switchedOff) domains.push_back(domain);
  }
  return domains;
}

json::value pendingUpdates(const pihole& host, const ContextPtr& ctx) {
  // No SSH host, or a failed command, gives a null `apt` rather than failing the admin refresh.
  if (!host.cfg.ssh) return nullptr;
  auto output = fleetSSH(ctx, *host.cfg.ssh, kPendingUpdatesCommand, kPendingUpdatesTimeout);
  if (!output) return nullptr;
  return fleetPendingUpdates(*output);
}

// The 13 app checks, all at once on the poll's own thread.
json::array appChecks(const pihole& host, const ContextPtr& ctx) {
  std::array<std::string_view, adminApps.size()> domains;
  for (std::size_t i = 0; i < adminApps.size(); ++i) domains[i] = adminApps[i].domain;
  // The results are read by the index of `adminApps`, so the i-th result belongs to the i-th app.
  std::vector<FleetDNSResult> results = fleetDNSTests(ctx, host.cfg.ip, domains);
  json::array rows;
  for (std::size_t i = 0; i < adminApps.size(); ++i) {
    rows.push_back(json::object{{"label", adminApps[i].label},
                                {"domain", adminApps[i].domain},
                                {"answer", std::move(results[i].answer)},
                                {"blocked", std::move(results[i].blocked)}});
  }
  return rows;
}

}  // namespace

// `ok` starts false; only `snapshot` sets it to true, after every endpoint read succeeds.
json::object baseInfo(const pihole& host) {
  const hostConfig& cfg = host.cfg;
  return json::object{
      {"id", cfg.id},
      {"label", cfg.label},
      {"ip", cfg.ip},
      {"kind", cfg.kind},
      {"ssh", cfg.ssh ? json::value(*cfg.ssh) : json::value(nullptr)},
      {"os_upgrade", cfg.os_upgrade ? json::value(*cfg.os_upgrade) : json::value(nullptr)},
      {"ok", false},
  };
}

json::object snapshot(pihole& host, const ContextPtr& ctx, Clock::duration pollBudget) {
  // Every request of this poll, the admin reads included, shares this one deadline derived from
  // `ctx`.
  auto budget = Context::withTimeout(ctx, pollBudget);
  std::lock_guard lock(host.mu);
  // Declared after the lock, so it runs before the lock is released.
  struct RetiredCleanup {
    pihole& host;
    ~RetiredCleanup() { host.cleanupRetiredLocked(); }
  } cleanup{host};

  // The latency covers the endpoint reads and any re-logins, but not the admin refresh, which runs
  // after it is measured.
  auto started = Clock::now();
  json::object entry = baseInfo(host);
  std::optional<Error> failure;
  for (const auto& row : snapshotEndpoints) {
    auto answer = host.get(budget, row.path);
    if (!answer) {
      // The loop stops at the first failure; keys already read stay in the entry, and the
      // remaining ones are absent.
      failure = answer.error();
      break;
    }
    entry[row.key] = kept(row, *answer);
  }
  entry["latency_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  if (failure) {
    entry["error"] = fleetPollError(*failure);
  } else {
    // `readAdmin` runs only after every endpoint succeeded, and its failure only adds
    // `admin_error`, so the entry stays ok.
    if (adminDue(host) && !readAdmin(host, budget)) {
      entry["admin_error"] = kAdminNotAvailable;
    }
    // This is read without `cacheMu` because this thread holds `mu`, which every writer holds; the
    // version may come from an earlier refresh.
    entry["version"] = host.version ? json::value(*host.version) : json::value(nullptr);
    entry["ok"] = true;
  }
  // Wall-clock time, unlike the latency and the admin age, which use the steady Clock.
  entry["polled_at"] = unixSecondsMillis(std::chrono::system_clock::now());
  return entry;
}

Status readAdmin(pihole& host, const ContextPtr& ctx) {
  // The version is stored as soon as it is read, so a later failed read still leaves fresh
  // versions but keeps the old admin data and times.
  auto versionAnswer = host.get(ctx, "/info/version");
  if (!versionAnswer) return fail(versionAnswer.error());
  {
    std::unique_lock cache(host.cacheMu);
    host.version = fleetVersionObject(*versionAnswer);
    // Each cache write raises the generation under `cacheMu`, so a reader that sees the new count
    // also sees the new data.
    ++host.cacheGeneration;
  }

  auto listsAnswer = host.get(ctx, "/lists");
  if (!listsAnswer) return fail(listsAnswer.error());
  json::array lists = listRows(*listsAnswer);

  json::object domains;
  for (std::string_view kind : kRuleKinds) {
    auto answer = host.get(ctx, std::string("/domains/") + std::string(kind));
    if (!answer) return fail(answer.error());
    domains[kind] = ruleDomains(*answer);
  }

  // `pendingUpdates` gives null rather than failing, so only the REST reads above can fail the
  // refresh.
  json::value apt = pendingUpdates(host, ctx);
  json::array apps = appChecks(host, ctx);

  std::unique_lock cache(host.cacheMu);
  host.admin = json::object{{"apps", std::move(apps)},
                            {"lists", std::move(lists)},
                            {"domains", std::move(domains)},
                            {"apt", std::move(apt)}};
  // `adminAt` is wall-clock time for the document; `adminRefreshed` is the steady-clock time that
  // `adminDue` checks.
  host.adminAt = std::chrono::system_clock::now();
  host.adminRefreshed = Clock::now();
  ++host.cacheGeneration;
  return {};
}

std::string fleetPollError(const Error& failure) {
  // The auth kind is checked first: a refused login reads "auth: login refused" even when the POST
  // itself got a 401.
  if (const Error* auth = failure.find(kPiholeAuthErrorKind)) return "auth: " + auth->text();
  if (const Error* http = failure.find(kPiholeHTTPErrorKind)) {
    return "HTTP " + std::to_string(http->code());
  }
  // Time-outs come next; anything else, such as a refused connection or invalid JSON, gets the
  // generic sentence.
  if (failure.isDeadline()) return std::string(kTimedOut);
  return std::string(kCannotRead);
}

// Keys are core, core_remote, web, web_remote, ftl and ftl_remote; for example,
// {"version":{"core":{"local":{"version":"v6.0"}}}} gives core "v6.0" and five nulls.
json::object fleetVersionObject(const json::object& answer) {
  json::object version;
  const json::object& components = asObject(member(answer, "version"));
  for (std::string_view component : {"core", "web", "ftl"}) {
    const json::value* c = components.if_contains(component);
    const json::object* place = c != nullptr ? c->if_object() : nullptr;
    for (std::string_view side : {"local", "remote"}) {
      json::value found = nullptr;
      const json::value* s = place != nullptr ? place->if_contains(side) : nullptr;
      if (const json::object* o = s != nullptr ? s->if_object() : nullptr) {
        // The version value is kept as sent, whatever its JSON type.
        if (const json::value* v = o->if_contains("version")) found = *v;
      }
      std::string key(component);
      if (side == "remote") key += "_remote";
      version[key] = std::move(found);
    }
  }
  return version;
}

json::value fleetPendingUpdates(std::string_view output) {
  // For example, "3\n1700000000" gives {pending: 3, lists_at: 1700000000}, "3" alone gives
  // lists_at null, and "abc" gives null.
  std::vector<std::string_view> fields = whiteSpaceFields(output);
  if (fields.empty()) return nullptr;
  std::optional<std::int64_t> pending = parseDecimalInt(fields[0]);
  if (!pending) return nullptr;
  json::value listsAt = nullptr;
  if (fields.size() > 1) {
    if (auto at = parseDecimalInt(fields[1])) listsAt = *at;
  }
  return json::object{{"pending", *pending}, {"lists_at", std::move(listsAt)}};
}

}  // namespace ombrel
