// The dashboard web server object: the one request handler of the HTTP
// server. It sets the security headers on every answer, holds every request
// to the Host check, answers GET and HEAD from the route table (the fleet's
// documents, the traffic result, the health answer, the front-end files) and
// takes change requests (add, remove, scan, router discovery, quit) under the
// edit right and the POST rules.
//
// `App` is made once per run by NewApp and then shared by every request
// thread: its options, setup token and header sets are read-only, the
// discovery gate is a slot, and the discovery cache is guarded by `cacheMu`.
// Destroying it stops and joins the quit timers, so a timer that has not
// fired never calls `Quit`.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/slot.h"
#include "fleet/fleet.h"
#include "web/http_server.h"

namespace ombrel {

// How long after a quit request `Quit` is called: time for the answer to
// reach the browser first.
inline constexpr std::chrono::milliseconds kQuitDelay{150};

// The front-end files by name ("static/index.html"); the bytes live for the
// whole run.
using AssetTree = std::map<std::string, std::string_view, std::less<>>;

// What the start-up hands to the web server; copied into App, never changed.
struct HTTPOptions {
  AssetTree Assets;
  std::shared_ptr<ombrel::Fleet> Fleet;
  bool Demo = false;
  std::string TrafficFile;
  std::string LogFile;  // the app log's path, named in the setup view
  std::vector<std::string> AllowedHosts;
  std::set<std::string> Skip;
  std::string Version;
  std::function<void()> Quit;  // may be empty
  // The program keeps kQuitDelay; a test that must see the timer still
  // pending sets a delay no slowness of the machine outlasts.
  Clock::duration QuitDelay = kQuitDelay;
};

class App {
 public:
  // Handles one request completely; thread-safe.
  void ServeHTTP(ServerRequest& request, ServerResponse& answer);
  // How the HTTP server runs a request, from its head: a change request that
  // passes the checks of its head on a long-work worker, after its body (at
  // most 8192 bytes) has been read; /api/traffic, which reads the traffic
  // file, on a short-work worker; everything else, which waits on nothing
  // (the published documents, the setup view, the files, every refusal), at
  // once on the I/O thread, its body refused unread.
  HTTPPlan plan(const ServerRequest& request) const;
  // The answer when every worker of a request's lane is busy and its queue
  // is full: 503 with an error object.
  void busy(ServerRequest& request, ServerResponse& answer) const;
  // The setup token of this run (32 characters), for the setup link.
  const std::string& SetupToken() const { return token_; }

  // True when the request may change things: from this machine without
  // forwarding headers, or carrying the setup token.
  bool canEdit(const ServerRequest& request) const;
  // Gives a fresh answer the security headers.
  void headers(ServerResponse& answer) const;
  // The Host check.
  bool hostOK(const ServerRequest& request) const;

 private:
  friend Result<std::shared_ptr<App>> NewApp(HTTPOptions options);
  App(HTTPOptions options, std::string token);

  // The Host check of a request's host (its Host header, or the host of a
  // whole-address target).
  bool hostAllowed(std::string_view host) const;
  // The refusal of a change request that its head alone decides ("Forbidden."
  // or "locked", both 403), or none.
  std::optional<std::string_view> postRefusal(const ServerRequest& request) const;
  void post(ServerRequest& request, ServerResponse& answer, std::string_view path);
  void router(ServerRequest& request, ServerResponse& answer, const json::object& body);
  void serveFile(const ServerRequest& request, ServerResponse& answer, std::string_view path);
  // Calls `Quit` on a thread of its own `QuitDelay` (150 ms) from now, unless
  // the App is destroyed first.
  void startQuitTimer();

  // The JSON answer bytes of one shared document (ending in a line feed),
  // one encoding per variant, made on first use and kept until the document
  // is replaced: every GET between two polls hands out the same bytes.
  class EncodedDocument {
   public:
    using Encode = std::function<void(std::string& out, const json::object& document)>;
    std::shared_ptr<const SharedBody> get(std::shared_ptr<const json::object> document,
                                          std::size_t variant, const Encode& encode);

   private:
    std::mutex mu_;
    std::shared_ptr<const json::object> document_;
    std::array<std::shared_ptr<const SharedBody>, 2> bytes_;
  };

  // The state answer: the published document with `native_version` and `can_quit`.
  std::shared_ptr<const SharedBody> stateBytes(bool canQuit);

  // The security headers followed by a route's own (a font's Cache-Control,
  // then its Content-Type).
  HTTPHeaders routeHeaders(std::string_view contentType, bool font) const;

  const HTTPOptions opts_;
  const std::string token_;
  // Header sets made once and handed to every answer that carries them
  // unchanged, which the HTTP server then writes from the text it keeps:
  // the security headers alone, and with the content type of the health
  // answer, of the JSON documents and of each static route.
  HTTPHeaders security_;
  HTTPHeaders plainTextHeaders_;
  HTTPHeaders jsonHeaders_;
  std::vector<HTTPHeaders> fileHeaders_;
  EncodedDocument state_;
  EncodedDocument admin_;
  // The static files' bytes by route, copied once from the file tree; none
  // for a file the tree lacks.
  std::vector<std::shared_ptr<const SharedBody>> files_;
  Slot routerGate_{1};  // held while a router discovery runs
  std::mutex cacheMu_;  // guards the three cache fields
  std::string cacheKey_;
  Clock::time_point cacheAt_;
  std::optional<json::object> cache_;
  std::mutex quitMu_;  // guards quitTimers_
  // Last, so the timers are stopped and joined before the options go.
  std::vector<std::jthread> quitTimers_;
};

// Builds the web server object with a new setup token: 24 bytes of the
// system's secure random source in unpadded URL-safe Base64. The only error
// is that of the random source.
Result<std::shared_ptr<App>> NewApp(HTTPOptions options);

// The host part of a host-and-port text, lower-cased: Example.LAN:9999 gives
// example.lan; [::1]:9999, [::1] and ::1 give ::1.
std::string hostName(std::string_view hostPort);
// True for a browser on this machine: a loopback peer and no forwarding headers.
bool localBrowser(const ServerRequest& request);
// Writes a complete JSON answer: compact, sorted, ending in one line feed.
void sendJSON(ServerResponse& answer, int status, const json::value& value);
// Writes the error answer: the APIError's status and message, or 500 with a
// fixed sentence for any other error.
void sendError(ServerResponse& answer, const Error& error);

}  // namespace ombrel
