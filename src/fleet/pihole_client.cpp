/*
 * Wraps one Pi-hole's REST session. `http` builds the URL from the configured scheme and address,
 * adds the session header, and turns each answer into a JSON object or an error. `login` gets a
 * secret through `password` and keeps the returned session id in `sid`. `get` repeats a GET once
 * after a 401 by logging in again, and `logout` and `logoutLocked` send DELETE /auth and decide
 * when `sid` is forgotten. The shared atomic `retired` is checked before and after network steps,
 * so that once it is set only a DELETE goes out.
 */
#include "fleet/pihole_client.h"

#include "base/env.h"
#include "base/utf8.h"
#include "fleet/address.h"
#include "fleet/ssh.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// `logout` polls the host lock at this interval instead of blocking on it, so a poll holding the
// lock for its whole budget cannot keep `logout` waiting past its context.
constexpr auto kLogoutRetry = 10ms;
// `cleanupRetiredLocked` builds a fresh background context, so the retirement logout is bounded by
// this time alone and not by any caller's deadline.
constexpr auto kRetiredLogoutTimeout = 2s;
constexpr auto kSSHPasswordTimeout = 15s;
// With -n, sudo fails instead of prompting, so a host without password-less sudo gives an SSH
// error rather than waiting until `kSSHPasswordTimeout`.
constexpr std::string_view kSSHPasswordCommand = "sudo -n cat /etc/pihole/cli_pw";

// A host without an auth object reads as an empty one, so `password` falls through every lookup
// and returns an empty string.
const json::object& authOf(const hostConfig& cfg) {
  static const json::object none;
  return cfg.auth ? *cfg.auth : none;
}

const json::value* member(const json::object& o, std::string_view name) {
  return o.if_contains(name);
}

// Only a JSON boolean true counts; a string "true" or the number 1 reads as false.
bool isTrue(const json::value* v) {
  const bool* flag = v != nullptr ? v->if_bool() : nullptr;
  return flag != nullptr && *flag;
}

const json::string* textOf(const json::value* v) {
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

Error piholeHTTPError(int status) {
  return Error(kPiholeHTTPErrorKind, status, "HTTP " + std::to_string(status));
}

Error piholeAuthError(std::string message) {
  return Error(kPiholeAuthErrorKind, 0, std::move(message));
}

HTTPClient newPiholeHTTPClient(std::string tlsServerName, Clock::duration exchangeTimeout) {
  HTTPClientSettings settings;
  settings.connectTimeout = exchangeTimeout;
  settings.headerTimeout = exchangeTimeout;
  settings.exchangeTimeout = exchangeTimeout;
  settings.keepAlive = true;
  settings.tlsServerName = std::move(tlsServerName);
  // The port argument is ignored; only the addresses that `fleetResolve` gives for the host are
  // dialled.
  settings.resolve = [](const ContextPtr& ctx, std::string_view host, int) {
    return fleetResolve(ctx, host);
  };
  return HTTPClient(std::move(settings));
}

pihole::pihole(hostConfig config, Clock::duration exchangeTimeout)
    : cfg(std::move(config)), client(newPiholeHTTPClient(cfg.tls_server_name, exchangeTimeout)) {}

std::shared_ptr<pihole> newPihole(hostConfig config, Clock::duration exchangeTimeout) {
  return std::make_shared<pihole>(std::move(config), exchangeTimeout);
}

Result<json::object> pihole::http(const ContextPtr& ctx, std::string_view method,
                                  std::string_view path, const json::object* body) {
  // The DELETE exception lets `logoutLocked` end a session after retirement, while every other
  // method is refused before a request is built.
  if (retired.load() && method != "DELETE") return fail(errPiholeRetired);
  HTTPRequest request;
  request.method = std::string(method);
  request.url = (cfg.scheme.empty() ? std::string("http") : cfg.scheme) + "://" + cfg.ip + "/api" +
                std::string(path);
  if (body != nullptr) request.body = writeJSON(*body);
  request.headers.push_back({"Content-Type", "application/json"});
  if (!sid.empty()) request.headers.push_back({"X-FTL-SID", sid});
  request.maxBodyBytes = kPiholeMaxBodyBytes;
  request.readBodyFor = [](int status) { return status >= 200 && status <= 299; };

  auto answer = client.send(ctx, request);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) return fail(piholeHTTPError(answer->status));
  // This is checked after the status, so an oversized non-2xx answer still reports its HTTP
  // status.
  if (answer->bodyExceeded) return fail("Pi-hole response exceeds 8 MiB");
  // An empty or white-space body counts as success with an empty object rather than as a parse
  // failure.
  if (trimWhiteSpace(answer->body).empty()) return json::object{};
  auto value = parseJSON(answer->body);
  json::object* object = value ? value->if_object() : nullptr;
  // A valid JSON array or scalar is refused as well, so callers only ever get an object.
  if (object == nullptr) return fail("Pi-hole sent invalid JSON");
  return std::move(*object);
}

Result<std::string> pihole::password(const ContextPtr& ctx) {
  const json::object& auth = authOf(cfg);
  // A literal password wins even when `env` or `ssh_cli_pw` are also set.
  if (const json::string* p = textOf(member(auth, "password"))) return std::string(*p);
  if (const json::string* env = textOf(member(auth, "env"))) {
    std::string name(*env);
    // No variable has such a name; getenv would read "A=B" or "A\0B" as another.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      return std::string();
    return ombrel::env(name.c_str());
  }
  if (isTrue(member(auth, "ssh_cli_pw"))) {
    if (!cfg.ssh) return fail(piholeAuthError("SSH host is missing"));
    auto output = fleetSSH(ctx, *cfg.ssh, kSSHPasswordCommand, kSSHPasswordTimeout);
    if (!output) return fail(piholeAuthError("cannot read Pi-hole password over SSH"));
    // Trimming drops the newline that cat prints after the file's contents.
    return std::string(trimWhiteSpace(*output));
  }
  return std::string();
}

Status pihole::login(const ContextPtr& ctx) {
  if (retired.load()) return fail(errPiholeRetired);
  auto secret = password(ctx);
  if (!secret) return fail(secret.error());
  json::object body{{"password", *secret}};
  auto answer = http(ctx, "POST", "/auth", &body);
  // Any failure of the exchange, a time-out or an HTTP status included, becomes "login refused",
  // so the transport error's kind is lost.
  if (!answer) return fail(piholeAuthError("login refused"));
  const json::value* sessionValue = member(*answer, "session");
  const json::object* session = sessionValue != nullptr ? sessionValue->if_object() : nullptr;
  if (session == nullptr || !isTrue(member(*session, "valid")))
    return fail(piholeAuthError("login refused"));
  const json::string* id = textOf(member(*session, "sid"));
  // A valid session without a string sid leaves `sid` empty, and later requests then go out
  // without X-FTL-SID.
  sid = id != nullptr ? std::string(*id) : std::string();
  // `retired` can be set while the POST is in flight; the new session is then ended at once
  // instead of being left open on the Pi-hole.
  if (retired.load()) {
    cleanupRetiredLocked();
    return fail(errPiholeRetired);
  }
  return {};
}

Result<json::object> pihole::get(const ContextPtr& ctx, std::string_view path) {
  if (retired.load()) return fail(errPiholeRetired);
  auto answer = http(ctx, "GET", path);
  // This is checked again after the request, so a Pi-hole retired during the GET reports
  // retirement instead of its answer or a re-login.
  if (retired.load()) return fail(errPiholeRetired);
  if (!answer) {
    const Error* status = answer.error().find(kPiholeHTTPErrorKind);
    if (status != nullptr && status->code() == 401) {
      // The rejected id is dropped first, so `login`'s POST does not carry it, and `sid` stays
      // empty if `login` fails.
      sid.clear();
      if (auto ok = login(ctx); !ok) return fail(ok.error());
      // The second GET's result is returned as it is; a second 401 is not retried.
      return http(ctx, "GET", path);
    }
  }
  return answer;
}

void pihole::logout(const ContextPtr& ctx) {
  while (true) {
    // `adopt_lock` hands the lock that `try_lock` already holds to the guard, which releases it on
    // return.
    if (mu.try_lock()) {
      std::lock_guard lock(mu, std::adopt_lock);
      logoutLocked(ctx);
      return;
    }
    if (ctx->sleepFor(kLogoutRetry)) return;
  }
}

void pihole::logoutLocked(const ContextPtr& ctx) {
  // Without a session there is nothing to end, and no request is sent.
  if (sid.empty()) return;
  auto answer = http(ctx, "DELETE", "/auth");
  if (answer) {
    sid.clear();
    return;
  }
  const Error* status = answer.error().find(kPiholeHTTPErrorKind);
  // A 401 or 404 means the Pi-hole holds no such session, so the id is useless; other failures,
  // such as time-outs, keep it for a later attempt.
  if (status != nullptr && (status->code() == 401 || status->code() == 404)) sid.clear();
}

void pihole::cleanupRetiredLocked() {
  // This does nothing for a host still in service, so `snapshot` can call it unconditionally after
  // every poll.
  if (!retired.load()) return;
  auto ctx = Context::withTimeout(Context::background(), kRetiredLogoutTimeout);
  logoutLocked(ctx);
  // Closing idle kept-alive connections leaves a retired host holding no sockets.
  client.closeIdleConnections();
  ctx->cancel();
}

}  // namespace ombrel
