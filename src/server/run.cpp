#include "server/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/embedded.h"
#include "base/endpoint.h"
#include "base/env.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "base/worker_pool.h"
#include "fleet/fleet.h"
#include "server/app_log.h"
#include "server/paths.h"
#include "server/platform.h"
#include "server/startup_page.h"
#include "server/version.h"
#include "web/app.h"
#include "web/http_server.h"

namespace ombrel {

extern const EmbeddedFile assetFiles[];
extern const std::size_t assetFiles_count;

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownDeadline = 5s;
constexpr auto kProbeTimeout = 1s;

// The host and port of "host:port" or "[v6]:port".
std::pair<std::string, std::string> splitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, address.substr(colon + 1)};
}

AssetTree assets() {
  AssetTree tree;
  for (std::size_t i = 0; i < assetFiles_count; ++i) {
    tree.emplace(std::string(assetFiles[i].name), assetFiles[i].bytes);
  }
  return tree;
}

// The parts of a comma-separated list, empty ones included.
std::vector<std::string> commaParts(const std::string& list) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    parts.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::vector<std::string> allowedHosts() {
  std::vector<std::string> hosts = commaParts(env("TARVOLIN_ALLOWED_HOSTS", ""));
  char name[256];
  if (::gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    hosts.emplace_back(name);
  }
  return hosts;
}

std::set<std::string> scanSkip() {
  std::set<std::string> skip;
  for (const std::string& each : commaParts(env("TARVOLIN_SCAN_SKIP", ""))) {
    std::string_view part = trimWhiteSpace(each);
    if (!part.empty()) skip.emplace(part);
  }
  return skip;
}

// The serving thread's result, handed over without blocking the thread.
struct ServeResult {
  std::mutex mu;
  std::optional<Status> status;
};

}  // namespace

std::string browserURL(const std::string& listenerAddress) {
  auto [host, port] = splitAddress(listenerAddress);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return "http://" + joinHostPort(host, port) + "/";
}

std::string existingApp(const options& opts) {
  std::string host = opts.bind;
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  std::string base = "http://" + joinHostPort(host, std::to_string(opts.port)) + "/";
  HTTPClientSettings settings;
  settings.connectTimeout = kProbeTimeout;
  settings.exchangeTimeout = kProbeTimeout;
  settings.keepAlive = false;
  HTTPClient client(settings);
  HTTPRequest request;
  request.url = base + "healthz";
  request.readBodyFor = [](int) { return false; };
  auto answer = client.send(Context::withTimeout(Context::background(), kProbeTimeout), request);
  if (!answer || answer->status != 200) return "";
  auto version = answer->header("X-Ombrel");
  return version && !version->empty() ? base : "";
}

Status run(const ContextPtr& signals, options opts) {
  if (auto resolved = resolvePaths(opts); !resolved) return resolved;
  const std::uint64_t openFiles = raiseOpenFileLimit();

  auto listener = HTTPListener::open(opts.bind, static_cast<int>(opts.port));
  if (!listener) {
    if (opts.open) {
      if (std::string running = existingApp(opts); !running.empty()) return openBrowser(running);
    }
    return fail("cannot open port " + std::to_string(opts.port) +
                "; another app may be using it. Try --port 9998");
  }

  if (auto made = makePrivateFolders(opts.configDir); !made) {
    return fail(Error::wrap("create settings folder: ", made.error()));
  }
  std::string logPath = joinPath(opts.configDir, "ombrel.log");
  UniqueFd logFd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::FILE* logFile = logFd.valid() ? ::fdopen(logFd.get(), "w") : nullptr;
  if (logFile == nullptr) {
    return fail(Error::wrap("open app log: ", Error::fromErrno(errno, "open " + logPath)));
  }
  logFd.release();  // the stream owns it now
  ScopeGuard closeLog([logFile] { std::fclose(logFile); });
  AppLog log(logFile);

  auto fleet = NewFleet(opts.hosts, opts.demo, opts.poll);
  if (!fleet) return fail(Error::wrap("load Pi-hole settings: ", fleet.error()));
  ScopeGuard closeFleet([fleet = *fleet] { fleet->Close(); });

  ContextPtr runCtx = Context::withCancel(signals);
  ScopeGuard cancelRun([runCtx] { runCtx->cancel(); });

  HTTPOptions httpOptions;
  httpOptions.Assets = assets();
  httpOptions.Fleet = *fleet;
  httpOptions.Demo = opts.demo;
  httpOptions.TrafficFile = opts.traffic;
  httpOptions.LogFile = logPath;
  httpOptions.AllowedHosts = allowedHosts();
  httpOptions.Skip = scanSkip();
  httpOptions.Version = std::string(appVersion);
  httpOptions.Quit = [runCtx] { runCtx->cancel(); };
  auto app = NewApp(std::move(httpOptions));
  if (!app) return fail(app.error());

  // The server's own refusals (a head it cannot read) carry the security
  // headers of every other answer.
  HTTPServerSettings settings;
  ServerResponse sample;
  (*app)->headers(sample);
  settings.refusalHeaders = sample.headers;
  // What a burst of requests freed goes back to the system once it is over;
  // while polls alone run, the allocator keeps what they reuse.
  settings.onQuiet = releaseFreeMemory;
  // An open page reads its traffic on the short-work lane once per poll
  // interval (counted from its last answer): that lane's worker waits for it.
  settings.shortWorkIdleTime = sumOrMax(opts.poll, kWorkerIdleTime);
  HTTPServer server(
      settings,
      [app = *app](ServerRequest& request, ServerResponse& answer) {
        app->ServeHTTP(request, answer);
      },
      [&log](std::string_view line) { log.log(line); },
      [app = *app](const ServerRequest& request) { return app->plan(request); },
      [app = *app](ServerRequest& request, ServerResponse& answer) { app->busy(request, answer); });

  std::string url = browserURL(listener->address());
  // Declared after the server and the fleet, so the threads are joined first.
  std::jthread pollLoop([fleet = *fleet, runCtx] { fleet->Run(runCtx); });
  auto served = std::make_shared<ServeResult>();
  ContextPtr wake = Context::withCancel(runCtx);
  std::jthread serving([&server, served, wake, l = std::move(*listener)]() mutable {
    Status status = server.serve(std::move(l));
    {
      std::lock_guard lock(served->mu);
      served->status = status;
    }
    wake->cancel();
  });

  log.log("Ombrel " + std::string(appVersion) + " is ready at " + url);
  log.log("Settings: " + opts.configDir);
  if (!opts.demo) {
    // Also into the log file: a start without a terminal (the launcher's
    // detached start) has the null device as its standard output. The file
    // is the user's own (0600 in the 0700 settings folder), emptied at every
    // start, and the token changes with every start.
    log.log("Setup link for your other devices: " + url + "#setup=" + (*app)->SetupToken());
  }
  log.log("Open-file limit: " + std::to_string(openFiles));
  if (opts.open) {
    if (auto opened = openBrowser(url); !opened) {
      log.log("Open " + url + " in your browser. Automatic browser launch was unavailable.");
    }
  }

  wake->wait();
  {
    std::lock_guard lock(served->mu);
    if (served->status && !runCtx->done()) {
      runCtx->cancel();
      return *served->status;
    }
  }
  runCtx->cancel();
  return server.shutdown(Context::withTimeout(Context::background(), kShutdownDeadline));
}

}  // namespace ombrel
