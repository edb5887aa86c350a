/*
 * Reads, checks and writes the hosts file. `loadFleetHosts` reads the size-bounded file (or takes
 * the demo fixture's list), finds `hosts` without regard to case and hands it to
 * `loadHostRecords`. That function decodes every record, then checks the count, unique ids,
 * addresses, scheme and auth in list order, filling in defaults, and fails the whole load on the
 * first problem. `encodeHostsFile` writes records in a fixed member order with sorted `auth`
 * members and null for absent optionals, which decoding reads back as absent.
 */
#include "fleet/hosts_file.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <set>

#include "base/files.h"
#include "fleet/address.h"
#include "fleet/demo.h"

namespace ombrel {
namespace {

using boost::beast::iequals;

// Shared by every structural failure: an unparsable document, a non-object root, a missing or
// non-array `hosts`, or a bad record.
const char kNotValid[] = "Pi-hole configuration is not valid; expected an object with a hosts list";

// Decoding of one host record in the classic reader's way: names matched
// without regard to case, the last occurrence winning, null leaving a text
// unchanged and an optional member absent, and any other type mismatch failing.
bool decodeHostRecord(const json::value& record, hostConfig& out) {
  // A null record leaves every field empty, so the later id check rejects it.
  if (record.is_null()) return true;
  const json::object* object = record.if_object();
  if (object == nullptr) return false;
  // Later members overwrite earlier ones: {"id":"a","ID":"b"} gives id "b". Names that match no
  // field leave `ok` true and are ignored.
  for (const auto& member : *object) {
    std::string_view name = member.key();
    const json::value& v = member.value();
    auto text = [&](std::string& field) {
      if (v.is_null()) return true;
      const json::string* s = v.if_string();
      if (s != nullptr) field = std::string(*s);
      return s != nullptr;
    };
    bool ok = true;
    if (iequals(name, "id")) {
      ok = text(out.id);
    } else if (iequals(name, "label")) {
      ok = text(out.label);
    } else if (iequals(name, "ip")) {
      ok = text(out.ip);
    } else if (iequals(name, "kind")) {
      ok = text(out.kind);
    } else if (iequals(name, "scheme")) {
      ok = text(out.scheme);
    } else if (iequals(name, "tls_server_name")) {
      ok = text(out.tls_server_name);
    } else if (iequals(name, "ssh")) {
      // Null resets: {"ssh":"x","SSH":null} ends with no ssh.
      if (v.is_null()) {
        out.ssh.reset();
      } else if (const json::string* s = v.if_string()) {
        out.ssh = std::string(*s);
      } else {
        ok = false;
      }
    } else if (iequals(name, "auth")) {
      if (v.is_null()) {
        out.auth.reset();
      } else if (const json::object* auth = v.if_object()) {
        out.auth = *auth;
      } else {
        ok = false;
      }
    } else if (iequals(name, "os_upgrade")) {
      if (v.is_null()) {
        out.os_upgrade.reset();
      } else if (const bool* flag = v.if_bool()) {
        out.os_upgrade = *flag;
      } else {
        ok = false;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> readFleetConfig(const std::string& path) {
  auto bytes = readFileBounded(path, kMaxHostsFileBytes);
  if (bytes) return std::move(*bytes);
  // Open and read failures keep the system error, so the caller can still recognise a missing
  // file.
  switch (bytes.error().failure) {
    case FileReadFailure::kNotRegular:
      return fail("configuration must be a regular file");
    case FileReadFailure::kTooLarge:
      return fail("configuration exceeds 1 MiB");
    case FileReadFailure::kOpen:
    case FileReadFailure::kRead:
      break;
  }
  return fail(bytes.error().error);
}

Status validateHostAuth(const hostConfig& host) {
  // The TLS server name must parse as an address without a port: "pi.lan:443" fails.
  if (!host.tls_server_name.empty()) {
    auto parts = fleetAddressParts(host.tls_server_name);
    if (!parts || !parts->port.empty()) return fail("TLS server name is not valid");
  }
  bool cliPassword = false;
  if (host.auth) {
    for (const auto& member : *host.auth) {
      std::string_view name = member.key();
      const json::value& v = member.value();
      // Auth member names are matched exactly, unlike record member names, so "Password" is an
      // unknown mode.
      if (name == "password" || name == "env") {
        if (!v.is_string()) return fail("password and env authentication values must be strings");
      } else if (name == "none" || name == "ssh_cli_pw") {
        const bool* flag = v.if_bool();
        if (flag == nullptr) {
          return fail("none and ssh_cli_pw authentication values must be true or false");
        }
        // Only a true `ssh_cli_pw` demands SSH. A false one passes without an ssh host.
        if (name == "ssh_cli_pw") cliPassword = *flag;
      } else {
        return fail("unknown authentication mode");
      }
    }
  }
  // False when there is no ssh, so `cliPassword` alone then fails with the first message.
  bool sshValid = host.ssh && fleetSafeSSH(*host.ssh);
  if (cliPassword && !sshValid) return fail("ssh_cli_pw needs a valid SSH host");
  if (host.ssh && !sshValid) return fail("SSH host is not valid");
  return {};
}

Result<std::vector<hostConfig>> loadHostRecords(const json::value& given) {
  // The rules hold for the texts as saving writes them (bytes that are not
  // UTF-8 become U+FFFD), so that whatever loads also saves into a file that
  // loads.
  auto written = parseJSON(writeJSON(given));
  if (!written) return fail(kNotValid);
  const json::value& records = *written;
  std::vector<hostConfig> hosts;
  for (const auto& record : asArray(records)) {
    hostConfig host;
    if (!decodeHostRecord(record, host)) return fail(kNotValid);
    hosts.push_back(std::move(host));
  }
  // Counted after all records decode, so 129 well-formed records still fail.
  if (hosts.size() > kMaxFleetHosts) {
    return fail("Pi-hole configuration has more than " + std::to_string(kMaxFleetHosts) + " hosts");
  }
  std::set<std::string> ids;
  for (auto& host : hosts) {
    // Ids are compared exactly: "a" and "A" are distinct.
    if (host.id.empty() || host.ip.empty() || ids.contains(host.id)) {
      return fail("each configured Pi-hole needs a unique id and an address");
    }
    auto parts = fleetAddressParts(host.ip);
    if (!parts) return fail("Pi-hole " + quoteGo(host.id) + " has an invalid address");
    // The stored address is rebuilt from its parsed host and port, so equivalent spellings are
    // saved one way.
    host.ip = fleetJoinAddress(parts->host, parts->port);
    ids.insert(host.id);
    if (host.label.empty()) host.label = host.id;
    if (host.kind.empty()) host.kind = "Pi-hole";
    // Defaults come before `validateHostAuth`, so a host without auth gets {"none": true}, which
    // passes.
    if (!host.auth) host.auth = json::object{{"none", true}};
    if (!host.os_upgrade) host.os_upgrade = true;
    if (host.scheme.empty()) host.scheme = "http";
    // The scheme is case-sensitive: "HTTPS" fails, and an empty one has already become "http".
    if (host.scheme != "http" && host.scheme != "https") {
      return fail("Pi-hole scheme must be http or https");
    }
    if (auto ok = validateHostAuth(host); !ok) {
      return fail(Error::wrap("Pi-hole " + quoteGo(host.id) + ": ", ok.error()));
    }
  }
  return hosts;
}

Result<std::vector<hostConfig>> loadFleetHosts(const std::string& path, bool demo) {
  if (demo) return loadHostRecords(json::value(readFleetDemo().configs));
  auto bytes = readFleetConfig(path);
  if (!bytes) {
    // A missing file is an empty fleet. Any other read error fails.
    if (bytes.error().isNotExist()) return std::vector<hostConfig>{};
    return fail(Error::wrap("read Pi-hole configuration: ", bytes.error()));
  }
  auto doc = parseJSON(*bytes);
  const json::object* root = doc ? doc->if_object() : nullptr;
  if (root == nullptr) return fail(kNotValid);
  const json::value* hostsValue = nullptr;
  // Matched without regard to case. When several members match, the last wins.
  for (const auto& member : *root) {
    if (iequals(member.key(), "hosts")) hostsValue = &member.value();
  }
  if (hostsValue == nullptr || hostsValue->is_null() || !hostsValue->is_array()) {
    return fail(kNotValid);
  }
  return loadHostRecords(*hostsValue);
}

std::string encodeHostsFile(const std::vector<hostConfig>& hosts) {
  json::array list;
  for (const auto& h : hosts) {
    json::object record;
    record["id"] = h.id;
    record["label"] = h.label;
    record["ip"] = h.ip;
    record["kind"] = h.kind;
    // Absent optionals are written as null, which decoding reads back as absent.
    record["ssh"] = h.ssh ? json::value(*h.ssh) : json::value(nullptr);
    if (h.auth) {
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : *h.auth) members.push_back(&kv);
      // Sorting by key gives a fixed member order whatever order the stored object has.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      json::object auth;
      for (const auto* kv : members) auth[kv->key()] = kv->value();
      record["auth"] = std::move(auth);
    } else {
      record["auth"] = nullptr;
    }
    record["os_upgrade"] = h.os_upgrade ? json::value(*h.os_upgrade) : json::value(nullptr);
    // An empty scheme is left out, and loading fills it back in as "http".
    if (!h.scheme.empty()) record["scheme"] = h.scheme;
    if (!h.tls_server_name.empty()) record["tls_server_name"] = h.tls_server_name;
    list.push_back(std::move(record));
  }
  json::object doc;
  doc["hosts"] = std::move(list);
  return writeJSON(doc, JSONStyle{2, false}) + "\n";
}

}  // namespace ombrel
