/*
 * Handles the setup dialog's requests on the fleet: listing the hosts for the dialog, adding a
 * Pi-hole after probing it, logging in and reading its stats, and removing one. Add and Remove
 * first take the mutation slot through lockMutation and hold it until they return, so their read
 * of current(), their save and their swap of the host list do not interleave with each other. Both
 * write the hosts file with save before changing the in-memory list, so a failed write leaves the
 * running fleet unchanged. The helpers above derive ids, display paths and probe flags.
 */
#include "fleet/setup.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "fleet/address.h"
#include "fleet/fleet.h"
#include "fleet/hosts_file.h"

namespace ombrel {
namespace {

// The first of the four mode names that the host's `auth` holds, whatever
// its value; "none" when it holds none of them.
std::string authModeName(const std::optional<json::object>& auth) {
  // Modes are tried in this fixed order, so an `auth` holding both "password" and "env" is named
  // "password"; a missing `auth` and one with no known key both give "none".
  if (auth) {
    for (const char* mode : {"password", "env", "ssh_cli_pw", "none"}) {
      if (auth->contains(mode)) return mode;
    }
  }
  return "none";
}

// `target` relative to `base`, both cleaned first, by their text alone; nothing
// when one is absolute and the other is not, or when `base` climbs above
// where `target` could follow.
std::optional<std::string> relativePath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  std::string target = cleanPath(targetPath);
  // Equal paths must return here: the segment walk below would otherwise keep matching the empty
  // segments at the end of both and never stop.
  if (target == base) return ".";
  // A base of "." is emptied so it shares no segment with a relative target: base "." and target
  // "a/b" give "a/b".
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base.front() == '/';
  const bool targetRooted = !target.empty() && target.front() == '/';
  if (baseRooted != targetRooted) return std::nullopt;
  // b0 and t0 mark where the current segment starts, bi and ti where it ends; a rooted path's
  // leading '/' gives an empty first segment on both sides, which matches.
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  const std::size_t bl = base.size(), tl = target.size();
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    // The walk stops at the first differing segment, leaving b0 and t0 on it: base "/a/b" and
    // target "/a/c/d" stop with base's "b" and target's "c/d" left over.
    if (std::string_view(target).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A leftover base segment of ".." cannot be undone by naming a folder, since that folder is
  // unknown from the text alone: base "../x" with target "y" gives nothing.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // Each remaining base segment becomes one "..", the first counted here and one more per '/';
  // with base "/a/b" and target "/a/c/d", "b" gives ".." and "/c/d" is then appended, giving
  // "../c/d".
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) out += "/" + target.substr(t0);
    return out;
  }
  // The base is used up, so the target's rest lies below it: base "/a" and target "/a/b" give "b".
  return target.substr(t0);
}

// A path for display: "~" for the home folder, "~/..." inside it, else the
// path unchanged.
std::string displayPath(const std::string& path) {
  const std::string home = env("HOME");
  if (home.empty()) return path;
  auto rel = relativePath(home, path);
  // Paths outside home need ".." and are shown as given: with HOME "/home/u", "/home/u/x" gives
  // "~/x" and "/etc" gives "/etc".
  if (!rel || *rel == ".." || rel->starts_with("../")) return path;
  return *rel == "." ? "~" : "~/" + *rel;
}

// The id that a label gives: lower case, every run of characters other than
// a-z and 0-9 as one "-", no "-" at either end; "pihole" when nothing is left.
std::string labelID(std::string_view label) {
  // Lowering first lets "A" to "Z" pass the test below; any other byte, including each byte of a
  // non-ASCII character, counts as a separator.
  std::string lower = toLowerUTF8(label);
  std::string id;
  bool inRun = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A dash is written only before the next kept character, and only once something is kept, so
      // runs at either end leave none: "  My Pi-hole #2!" gives "my-pi-hole-2".
      if (inRun && !id.empty()) id += '-';
      inRun = false;
      id += c;
    } else {
      inRun = true;
    }
  }
  return id.empty() ? "pihole" : id;
}

bool idTaken(const std::vector<std::shared_ptr<pihole>>& hosts, std::string_view id) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h->cfg.id == id; });
}

// The first of id, id-1, id-2, ... that no host has.
std::string freeID(const std::vector<std::shared_ptr<pihole>>& hosts, const std::string& id) {
  if (!idTaken(hosts, id)) return id;
  // With "pi" and "pi-1" taken this returns "pi-2"; the host list is finite, so some suffix is
  // always free and the loop ends.
  for (int n = 1;; ++n) {
    std::string candidate = id + "-" + std::to_string(n);
    if (!idTaken(hosts, candidate)) return candidate;
  }
}

// Logs a client that never joined the fleet out and drops its connections.
void dropNewClient(pihole& client) {
  // The logout runs on a background context, so it is not cut short by the request's context
  // having ended.
  client.logout(Context::background());
  client.client.closeIdleConnections();
}

// The member `name` of `object` when it is true or false; nothing for any
// other value or none.
std::optional<bool> probeFlag(const json::object& object, std::string_view name) {
  // A missing member and one of another type both give nothing, so a caller can tell an absent
  // flag from a false one.
  const json::value* v = object.if_contains(name);
  const bool* flag = v != nullptr ? v->if_bool() : nullptr;
  if (flag == nullptr) return std::nullopt;
  return *flag;
}

}  // namespace

std::string fleetCleanLabel(std::string_view text) {
  std::string_view trimmed = trimWhiteSpace(text);
  std::string kept;
  std::size_t count = 0;
  // The limit counts kept characters, not bytes: dropped characters do not use it up, and a
  // multi-byte letter counts once.
  for (std::size_t pos = 0; pos < trimmed.size() && count < kMaxLabelCharacters;) {
    DecodedRune r = decodeUTF8(trimmed, pos);
    // Letters and digits are judged by Unicode class, so "Küche 2" keeps its "ü"; an invalid byte
    // is stepped over by its decoded size without being kept.
    if (r.valid && (unicode::isLetter(r.rune) || unicode::isDecimalDigit(r.rune) || r.rune == ' ' ||
                    r.rune == '.' || r.rune == '-')) {
      kept.append(trimmed.substr(pos, r.size));
      ++count;
    }
    pos += r.size;
  }
  // Trimmed again because dropping characters can leave a space at an end: "ab !" keeps "ab " and
  // returns "ab".
  return std::string(trimWhiteSpace(kept));
}

Result<json::object> fleetProbeWithName(const ContextPtr& ctx, std::string_view address,
                                        std::string_view scheme, std::string_view serverName) {
  // The client lives for this probe alone; its connections close with it.
  HTTPClient client = newPiholeHTTPClient(std::string(serverName));
  HTTPRequest request;
  request.method = "GET";
  request.url = std::string(scheme) + "://" + std::string(address) + "/api/auth";
  request.maxBodyBytes = kProbeMaxBodyBytes;
  // Only a 200 or 401 answer's body is read; any other status is refused below by the status
  // alone.
  request.readBodyFor = [](int status) { return status == 200 || status == 401; };
  auto answer = client.send(ctx, request);
  if (!answer) return fail(answer.error());
  if (answer->status != 200 && answer->status != 401) return fail("not a Pi-hole v6 endpoint");
  // An oversized body is refused before parsing, so a cut-off JSON document is never read as an
  // answer.
  if (answer->bodyExceeded) return fail("invalid probe response");
  auto body = parseJSON(answer->body);
  // A JSON null passes this test but has no object, so it ends at the `session` check as "not a
  // Pi-hole v6 endpoint" rather than "invalid probe response".
  if (!body || !(body->is_object() || body->is_null())) return fail("invalid probe response");
  const json::object* object = body->if_object();
  const json::value* sessionValue = object != nullptr ? object->if_contains("session") : nullptr;
  const json::object* session = sessionValue != nullptr ? sessionValue->if_object() : nullptr;
  if (session == nullptr) return fail("not a Pi-hole v6 endpoint");
  // A flag that is missing or not a boolean reads as false, so a `session` without `valid` counts
  // as needing a password and one without `totp` as having no 2FA.
  auto isTrue = [&](std::string_view name) { return probeFlag(*session, name).value_or(false); };
  json::object result;
  result["needs_password"] = !isTrue("valid");
  result["totp"] = isTrue("totp");
  return result;
}

// Every host comes from one current() snapshot, and `auth` gives only the mode name, so no
// password is put in the view.
json::object Fleet::Setup(bool canEdit, const std::string& logPath) const {
  json::array hosts;
  for (const auto& host : current()) {
    json::object entry;
    entry["id"] = host->cfg.id;
    entry["label"] = host->cfg.label;
    entry["address"] = host->cfg.ip;
    entry["auth"] = authModeName(host->cfg.auth);
    hosts.push_back(std::move(entry));
  }
  json::object view;
  // Demo mode turns editing off whatever the caller may do, in step with lockMutation refusing
  // every change in demo mode.
  view["can_edit"] = canEdit && !demo_;
  view["demo"] = demo_;
  view["hosts"] = std::move(hosts);
  view["file"] = displayPath(path_);
  view["log"] = displayPath(logPath);
  return view;
}

// Demo mode and closing are refused without waiting; otherwise the wait ends at ctx, stop_ or
// limits_.mutationWait. Only Acquired leaves the slot held, and the caller must then give it back,
// as Add and Remove do through SlotRelease.
Status Fleet::lockMutation(const ContextPtr& ctx) {
  if (demo_) return fleetAPIError(403, "Demo mode does not save Pi-holes.");
  if (stop_->done()) return fleetAPIError(503, "Ombrel is closing.");
  switch (mutation_.acquire(ctx, stop_, Clock::now() + limits_.mutationWait)) {
    case Slot::Outcome::Acquired:
      return {};
    case Slot::Outcome::Ended:
      // A context that ended without an error of its own is reported as "context canceled".
      return fail(ctx->err().value_or(Error("context canceled")));
    case Slot::Outcome::Stopped:
      return fleetAPIError(503, "Ombrel is closing.");
    case Slot::Outcome::TimedOut:
      break;
  }
  // Reached only on TimedOut: the slot stayed taken for the whole wait.
  return fleetAPIError(429, "Another Pi-hole is being changed. Try again.");
}

Result<json::object> Fleet::Add(const ContextPtr& ctx, const json::object& request) {
  // The SlotRelease is built only after the slot is taken, so a failed lock never gives back a
  // slot it does not hold.
  if (auto locked = lockMutation(ctx); !locked) return fail(locked.error());
  SlotRelease release(mutation_);
  // One deadline, inside the caller's ctx, covers address cleaning, the probe, the login and the
  // check read.
  auto work = Context::withTimeout(ctx, limits_.addWorkingTime);

  auto address = cleanFleetAddress(work, request.if_contains("address"));
  if (!address) return fail(address.error());

  std::string password;
  // A missing or null password counts as empty; whether empty is allowed is decided only after the
  // probe.
  if (const json::value* v = request.if_contains("password"); v != nullptr && !v->is_null()) {
    const json::string* text = v->if_string();
    if (text == nullptr || text->size() > kMaxPasswordBytes) {
      return fleetAPIError(400, "Enter a valid password.");
    }
    password = *text;
  }

  std::string label;
  if (const json::value* v = request.if_contains("label"); v != nullptr && !v->is_null()) {
    const json::string* text = v->if_string();
    if (text == nullptr) return fleetAPIError(400, "Enter a valid label.");
    label = fleetCleanLabel(*text);
  }

  // Taken while the mutation slot is held, this snapshot feeds the limit, the duplicate check, the
  // free id and the list that is saved and joined.
  std::vector<std::shared_ptr<pihole>> hosts = current();
  if (hosts.size() >= kMaxFleetHosts) {
    return fleetAPIError(400, "This dashboard has reached its limit of 128 Pi-holes.");
  }
  for (const auto& host : hosts) {
    if (host->cfg.ip == address->address) {
      return fleetAPIError(
          409, "That Pi-hole is already on the dashboard. Remove it first to change its password.");
    }
  }

  auto probe = fleetProbeWithName(work, address->address, address->scheme, address->serverName);
  const std::optional<bool> needsPasswordFlag =
      probe ? probeFlag(*probe, "needs_password") : std::nullopt;
  const std::optional<bool> totpFlag = probe ? probeFlag(*probe, "totp") : std::nullopt;
  // A failed probe and an answer lacking either flag both end here with the same message.
  if (!needsPasswordFlag || !totpFlag) {
    return fleetAPIError(400,
                         "No Pi-hole v6 answers at that address. Check the address and port. "
                         "Ombrel needs Pi-hole v6 or newer.");
  }
  const bool needsPassword = *needsPasswordFlag;
  const bool totp = *totpFlag;
  if (needsPassword && password.empty()) {
    return fleetAPIError(401, "This Pi-hole needs its password.");
  }

  // With no label, the server name's first part is cleaned and used ("pi.lan" gives "pi"); with no
  // server name, or one cleaned to nothing, the address itself is the label.
  if (label.empty() && !address->serverName.empty()) {
    std::string_view name = address->serverName;
    label = fleetCleanLabel(name.substr(0, name.find('.')));
  }
  if (label.empty()) label = address->address;

  hostConfig config;
  config.id = freeID(hosts, labelID(label));
  config.label = label;
  config.ip = address->address;
  config.kind = "Pi-hole";
  json::object auth;
  // A given password is stored only when the probe says one is needed; otherwise auth is {"none":
  // true} and the password is not kept.
  if (needsPassword) {
    auth["password"] = password;
  } else {
    auth["none"] = true;
  }
  config.auth = std::move(auth);
  config.os_upgrade = true;
  config.scheme = address->scheme;
  config.tls_server_name = address->serverName;

  std::shared_ptr<pihole> added = newPihole(config, limits_.piholeExchangeTimeout);
  // Login is tried before anything is saved, so a failing password never reaches the hosts file;
  // the probe's totp flag chooses which message explains the failure.
  if (auto login = added->login(work); !login) {
    dropNewClient(*added);
    if (totp) {
      return fleetAPIError(401,
                           "This Pi-hole uses 2FA. Create an app password in Pi-hole Settings, "
                           "Web interface / API, and use it here.");
    }
    return fleetAPIError(
        401,
        "Wrong password. You can also use an app password from Pi-hole Settings, Web "
        "interface / API.");
  }
  // A read after login shows the session works before the host is saved.
  if (auto check = added->get(work, "/stats/summary"); !check) {
    dropNewClient(*added);
    return fleetAPIError(502, "Could not read the Pi-hole API after login.");
  }

  // Close does not wait for the mutation slot. Holding joinMu_ from here to
  // the join, an add either joins before Close copies the host list or sees
  // the closing and leaves the hosts file as it was.
  // The new client is logged out only after joinMu_ is released, so that
  // Close never waits for that logout.
  std::unique_lock joining(joinMu_);
  if (stop_->done()) {
    joining.unlock();
    dropNewClient(*added);
    return fleetAPIError(503, "Ombrel is closing.");
  }
  std::vector<std::shared_ptr<pihole>> next = hosts;
  next.push_back(added);
  // The file is written before joining, so a host whose save failed never appears in the running
  // fleet.
  if (auto saved = save(next); !saved) {
    joining.unlock();
    dropNewClient(*added);
    return fleetAPIError(
        500,
        "Could not save the Pi-hole configuration. Check the configuration folder permissions.");
  }
  bool joined = joinHostList(std::move(next));
  joining.unlock();
  if (!joined) {
    dropNewClient(*added);
    return fleetAPIError(503, "Ombrel is closing.");
  }
  // Listeners are told only after a successful join, and outside joinMu_.
  notify();

  json::object answer;
  answer["ok"] = true;
  answer["id"] = config.id;
  answer["label"] = config.label;
  return answer;
}

Result<json::object> Fleet::Remove(const ContextPtr& ctx, const json::object& request) {
  if (auto locked = lockMutation(ctx); !locked) return fail(locked.error());
  SlotRelease release(mutation_);

  const json::value* idValue = request.if_contains("id");
  const json::string* idText = idValue != nullptr ? idValue->if_string() : nullptr;
  // A missing or non-string id is refused before the host list is read.
  if (idText == nullptr) return fleetAPIError(400, "Choose a Pi-hole to remove.");
  const std::string id(*idText);

  std::shared_ptr<pihole> removed;
  std::vector<std::shared_ptr<pihole>> next;
  for (auto& host : current()) {
    // Only the first host with this id is taken out; all others, any later one with the same id
    // included, stay in their order.
    if (!removed && host->cfg.id == id) {
      removed = host;
    } else {
      next.push_back(host);
    }
  }
  if (!removed) return fleetAPIError(404, "No Pi-hole with that id.");

  // Saving before touching hosts_ means a failed write leaves both the file and the running list
  // as they were.
  if (auto saved = save(next); !saved) {
    return fleetAPIError(500, "Could not save the Pi-hole configuration. Nothing was removed.");
  }
  removed->retired = true;
  {
    // Under mu_, hosts_ and the published state change together: the removed id's entry is
    // filtered out of the published `hosts` array, and every other entry is kept unchanged.
    std::unique_lock lock(mu_);
    hosts_ = next;
    json::array entries;
    static const json::value none;
    const json::value* published = state_->if_contains("hosts");
    for (const auto& entry : asArray(published != nullptr ? *published : none)) {
      const json::value* entryID = asObject(entry).if_contains("id");
      const json::string* entryText = entryID != nullptr ? entryID->if_string() : nullptr;
      // Entries without a string id are kept; only the entry matching the removed id is dropped.
      if (entryText != nullptr && *entryText == id) continue;
      entries.push_back(entry);
    }
    republishLocked(hosts_.size(), std::move(entries));
  }
  // The logout runs after mu_ is released and on its own background deadline, so neither the lock
  // nor the request's context holds it up.
  removed->logout(Context::withTimeout(Context::background(), kRemoveLogoutTime));
  removed->client.closeIdleConnections();
  notify();

  json::object answer;
  answer["ok"] = true;
  return answer;
}

// Writes every host's cfg, in list order, as one hosts file: the parent folder is made first
// through makePrivateFolders, then the file is replaced through replaceFile; either failure
// returns its error with nothing further done.
Status Fleet::save(const std::vector<std::shared_ptr<pihole>>& hosts) const {
  std::vector<hostConfig> configs;
  configs.reserve(hosts.size());
  for (const auto& host : hosts) configs.push_back(host->cfg);
  const std::string text = encodeHostsFile(configs);

  const std::string folder = std::filesystem::path(path_).parent_path().string();
  if (auto made = makePrivateFolders(folder); !made) return made;
  if (auto replaced = replaceFile(path_, text, ".hosts-"); !replaced) {
    return fail(replaced.error().error);
  }
  return {};
}

}  // namespace ombrel
