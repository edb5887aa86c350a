/*
 * Serves the dashboard over HTTP: static files, JSON for state, admin, setup and traffic, and POST
 * actions that change the setup, discover a router or quit. Every request first passes the host
 * check in ServeHTTP. A POST also needs a fixed marker header and either edit rights (a loopback
 * peer, the server's own address, or the setup token) or demo mode. plan picks the worker lane and
 * body limit for a request, ServeHTTP writes the answer, and busy gives the 503 answer. Header
 * sets, static bodies and the encoded state and admin documents are built once and shared; the
 * encoders, quit timers and router cache each sit behind their own mutex.
 */
#include "web/app.h"

#include <sys/random.h>

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "base/ip.h"
#include "base/utf8.h"
#include "traffic/routers.h"
#include "traffic/traffic_result.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// 24 random bytes give a 32-character token with no padding.
constexpr std::size_t kTokenBytes = 24;
// Used both as the POST body limit that plan hands out and as the parser's depth limit.
constexpr std::size_t kMaxPostBody = 8192;
constexpr auto kDiscoveryCacheAge = 30s;

// Used for every error that carries no API error, so such errors reach the browser only as this
// sentence.
const char kUnexpected[] = "The request could not be completed. Check the local app log.";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kFontCaching = "public, max-age=604800";

struct StaticRoute {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
  bool font;
};

// Order matters: files_ and fileHeaders_ are filled in this order, and serveFile indexes them by
// the same position.
constexpr StaticRoute kStaticRoutes[] = {
    {"/", "static/index.html", "text/html; charset=utf-8", false},
    {"/index.html", "static/index.html", "text/html; charset=utf-8", false},
    {"/guide/routers", "static/routers.html", "text/html; charset=utf-8", false},
    {"/orbit.css", "static/orbit.css", "text/css; charset=utf-8", false},
    {"/orbit.js", "static/orbit.js", "text/javascript; charset=utf-8", false},
    {"/orbit-view.js", "static/orbit-view.js", "text/javascript; charset=utf-8", false},
    {"/favicon.svg", "static/favicon.svg", "image/svg+xml", false},
    {"/fonts/Geist-Variable.woff2", "static/fonts/Geist-Variable.woff2", "font/woff2", true},
    {"/fonts/GeistMono-Variable.woff2", "static/fonts/GeistMono-Variable.woff2", "font/woff2",
     true},
};

// URL-safe base64 without padding: every 3 bytes give 4 characters, a final single byte gives 2
// and a final pair gives 3. For the byte 0x4D, v is 0x4D0000, the indexes are 19 and 16, and the
// result is "TQ".
std::string base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (size - i == 1) {
    unsigned v = unsigned{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> newSetupToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop runs
  // until the buffer is full and retries on EINTR.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read secure random source"));
    }
    got += static_cast<std::size_t>(n);
  }
  return base64URL(bytes, sizeof bytes);
}

// The net/http split of host and port: the port follows the last colon; a
// bracketed host must be followed by a colon and the port.
std::optional<std::string_view> splitHost(std::string_view text) {
  // "[::1]:80" gives "::1" and "localhost:8080" gives "localhost". "::1" fails because the text
  // before its last colon still holds a colon, and "localhost" fails because it has no colon.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view rest = text.substr(close + 2);
    if (rest.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
    return host;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  if (text.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// An address of a connection as an IP literal with its IPv6 zone, as the
// HTTP layer reports a link-local peer ("[fe80::1%eth0]:5000"). An
// IPv4-mapped address counts as its IPv4 address, without a zone.
struct ConnectionIP {
  IPAddress ip;
  std::string zone;
  bool operator==(const ConnectionIP&) const = default;
};

std::optional<ConnectionIP> connectionIP(std::string_view address) {
  std::string host = hostName(address);
  std::string zone;
  // An empty zone after the percent sign, or any zone on an IPv4 address, makes the address
  // unreadable.
  if (auto percent = host.find('%'); percent != std::string::npos) {
    zone = host.substr(percent + 1);
    host.resize(percent);
    if (zone.empty()) return std::nullopt;
  }
  auto ip = IPAddress::parse(host);
  if (!ip || (!zone.empty() && ip->is4())) return std::nullopt;
  if (ip->is4In6()) return ConnectionIP{ip->unmap(), ""};
  return ConnectionIP{*ip, std::move(zone)};
}

bool forwarded(const ServerRequest& request) {
  // Any of the three headers, whatever it holds, turns off the loopback and same-address
  // shortcuts, since the peer may then be a proxy relaying another client.
  return !request.headers.get("X-Forwarded-For").empty() ||
         !request.headers.get("Forwarded").empty() || !request.headers.get("X-Real-IP").empty();
}

// Every byte is compared wherever the first difference lies, so the time depends only on the
// length; a length mismatch, as with an absent header against the 32-character token, fails at
// once.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

json::object errorObject(std::string_view message) {
  json::object o;
  o["error"] = message;
  return o;
}

void notFound(ServerResponse& answer) {
  // An earlier Content-Length is removed because the body is replaced.
  answer.headers.remove("Content-Length");
  answer.headers.set("Content-Type", std::string(kPlainText));
  answer.headers.set("X-Content-Type-Options", "nosniff");
  answer.status = 404;
  answer.body = "404 page not found\n";
}

// The request's host (the Host header, or the host of a whole-address
// target) and its path after percent-decoding, without the query. A target
// that cannot be read gives no path.
struct Target {
  std::string host;
  std::optional<std::string> path;
};

// True for an origin-form target of path characters alone (RFC 3986 pchar
// and "/", no percent sign, no query): its path is the target itself.
bool plainPath(std::string_view target) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/";
  if (!target.starts_with("/")) return false;
  return std::ranges::all_of(target, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

// The Host header is the default, and an absolute-form target with an authority replaces it. A
// target in neither origin nor absolute form, such as "*", leaves no path.
Target readTarget(const ServerRequest& request) {
  Target t{std::string(request.headers.get("Host")), std::nullopt};
  std::string_view target = request.target;
  // Plain paths skip the URL parser; any other target is parsed and its path is percent-decoded.
  if (plainPath(target)) {
    t.path = std::string(target);
  } else if (target.starts_with("/")) {
    auto url = boost::urls::parse_origin_form(target);
    if (url) t.path = std::string(url->path());
  } else if (auto url = boost::urls::parse_absolute_uri(target)) {
    if (!url->encoded_host_and_port().empty()) t.host = std::string(url->encoded_host_and_port());
    t.path = std::string(url->path());
  }
  return t;
}

// `text` with every byte that is not well-formed UTF-8 replaced by U+FFFD.
std::string validText(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    DecodedRune r = decodeUTF8(text, pos);
    appendUTF8(out, r.rune);
    pos += r.size;
  }
  return out;
}

// Brings a decoded body into the form the fleet reads: every number a double
// and every text valid UTF-8, a bad byte read as U+FFFD (member names too,
// the later member winning where two names become one). Returns false for a
// number beyond the range of a double, which no request may carry.
bool normaliseBody(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      // Integers become doubles, so values beyond 2^53 lose their lowest digits here.
      v = static_cast<double>(v.get_int64());
      return true;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      return true;
    case json::kind::double_:
      return std::isfinite(v.get_double());
    case json::kind::string:
      // Valid strings are left as they are; only broken ones are rebuilt.
      if (!validUTF8(v.get_string())) v = validText(v.get_string());
      return true;
    case json::kind::array:
      for (auto& element : v.get_array()) {
        if (!normaliseBody(element)) return false;
      }
      return true;
    case json::kind::object: {
      json::object& o = v.get_object();
      bool namesValid = true;
      for (auto& member : o) {
        if (!normaliseBody(member.value())) return false;
        // Names are checked in the same pass, and the object is rebuilt only when a name is
        // broken.
        namesValid = namesValid && validUTF8(member.key());
      }
      if (!namesValid) {
        json::object fixed;
        for (auto& member : o) {
          fixed.insert_or_assign(validText(member.key()), std::move(member.value()));
        }
        o = std::move(fixed);
      }
      return true;
    }
    default:
      return true;
  }
}

// Reads the POST body as one JSON object (see post). On failure the answer
// has been written.
std::optional<json::object> readBodyObject(const ServerRequest& request, ServerResponse& answer) {
  const Result<std::string>& body = request.body;
  // The read already failed, for example because the body passed the limit that plan set.
  if (!body) {
    sendJSON(answer, 400, errorObject("Invalid request body (maximum 8 KiB)."));
    return std::nullopt;
  }
  std::string_view text = *body;
  auto blank = [](std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
  };
  // An empty or whitespace-only body counts as an empty object.
  if (blank(text)) return json::object{};
  json::parse_options options;
  // The parser accepts broken UTF-8, and normaliseBody repairs it instead of failing the request.
  options.allow_invalid_utf8 = true;
  // No nesting limit below what the body can hold.
  options.max_depth = kMaxPostBody;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // write_some stops after the first complete value and reports the bytes it used; the rest is
  // checked below for a second value.
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  json::value value;
  if (!ec) value = parser.release();
  // The order fixes the messages: a top-level array or number, or a value normaliseBody refuses,
  // gives the invalid-body message; a top-level null gives "Expected a JSON object"; and "{} {}"
  // gives "Expected one JSON object".
  if (ec || (!value.is_null() && !value.is_object()) || !normaliseBody(value)) {
    sendJSON(answer, 400, errorObject("Invalid request body (maximum 8 KiB)."));
    return std::nullopt;
  }
  if (value.is_null()) {
    sendJSON(answer, 400, errorObject("Expected a JSON object."));
    return std::nullopt;
  }
  if (!blank(text.substr(used))) {
    sendJSON(answer, 400, errorObject("Expected one JSON object."));
    return std::nullopt;
  }
  return std::move(value.get_object());
}

}  // namespace

std::string hostName(std::string_view hostPort) {
  // "LocalHost:8080" gives "localhost", and "[::1]", which has no port and so fails splitHost,
  // loses its brackets and gives "::1".
  if (auto host = splitHost(hostPort)) return toLowerUTF8(*host);
  std::string_view s = hostPort;
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return toLowerUTF8(s);
}

bool localBrowser(const ServerRequest& request) {
  // Only a loopback peer with no proxy headers counts; this decides the quit rights.
  auto peer = connectionIP(request.peerAddress);
  if (!peer || !peer->ip.isLoopback()) return false;
  return !forwarded(request);
}

void sendJSON(ServerResponse& answer, int status, const json::value& value) {
  // Only Content-Type and the status are set, so other headers already in the answer stay; the
  // body is replaced and ends with a newline.
  answer.headers.set("Content-Type", std::string(kJSON));
  answer.status = status;
  answer.body.clear();
  appendJSON(answer.body, value);
  answer.body += '\n';
}

void sendError(ServerResponse& answer, const Error& error) {
  // Only an error that carries an API error passes its own code and text to the client; any other
  // error becomes a 500 with the generic sentence.
  if (const Error* api = error.findAPI()) {
    sendJSON(answer, api->code(), errorObject(api->text()));
    return;
  }
  sendJSON(answer, 500, errorObject(kUnexpected));
}

Result<std::shared_ptr<App>> NewApp(HTTPOptions options) {
  // The setup token is drawn once for each App; if the random source fails, no App is made.
  auto token = newSetupToken();
  if (!token) return fail(token.error());
  return std::shared_ptr<App>(new App(std::move(options), std::move(*token)));
}

App::App(HTTPOptions options, std::string token)
    : opts_(std::move(options)), token_(std::move(token)) {
  // security_ is the base of every answer; the header sets below are copies of it with a content
  // type added.
  security_.set("Cache-Control", "no-store");
  security_.set("X-Content-Type-Options", "nosniff");
  security_.set("Referrer-Policy", "no-referrer");
  security_.set("X-Frame-Options", "DENY");
  security_.set("Content-Security-Policy", "frame-ancestors 'none'");
  security_.set("X-Ombrel", opts_.Version);
  plainTextHeaders_ = routeHeaders(kPlainText, false);
  jsonHeaders_ = routeHeaders(kJSON, false);
  // A route whose asset is missing gets a null body, which serveFile answers with an error instead
  // of a file.
  for (const auto& route : kStaticRoutes) {
    auto file = opts_.Assets.find(route.file);
    files_.push_back(file == opts_.Assets.end()
                         ? nullptr
                         : std::make_shared<const SharedBody>(std::string(file->second)));
    fileHeaders_.push_back(routeHeaders(route.contentType, route.font));
  }
}

HTTPHeaders App::routeHeaders(std::string_view contentType, bool font) const {
  HTTPHeaders headers = security_;
  // Fonts replace the no-store Cache-Control with a one-week public cache.
  if (font) headers.set("Cache-Control", std::string(kFontCaching));
  headers.set("Content-Type", std::string(contentType));
  return headers;
}

std::shared_ptr<const SharedBody> App::EncodedDocument::get(
    std::shared_ptr<const json::object> document, std::size_t variant, const Encode& encode) {
  // The cache is keyed by the document pointer: a new pointer drops every encoded variant, and the
  // same pointer reuses them. The lock is held while encoding, so concurrent callers wait and then
  // share one encoding.
  std::lock_guard lock(mu_);
  if (document != document_) {
    document_ = std::move(document);
    bytes_ = {};
  }
  if (!bytes_[variant]) {
    std::string out;
    // Another variant, or the last encoding, tells the size to expect.
    for (const auto& other : bytes_) {
      if (other) out.reserve(other->bytes().size() + 64);
    }
    encode(out, *document_);
    out += '\n';
    bytes_[variant] = std::make_shared<const SharedBody>(std::move(out));
  }
  return bytes_[variant];
}

std::shared_ptr<const SharedBody> App::stateBytes(bool canQuit) {
  // Variant 1 is used when quitting is allowed; each variant adds native_version and its own
  // can_quit value to the fleet's state document.
  return state_.get(
      opts_.Fleet->StateDocument(), canQuit ? 1 : 0,
      [&](std::string& out, const json::object& document) {
        const json::value version(opts_.Version);
        const json::value quit(canQuit);
        appendJSONObject(out, document, {{"native_version", &version}, {"can_quit", &quit}});
      });
}

bool App::hostOK(const ServerRequest& request) const {
  return hostAllowed(readTarget(request).host);
}

bool App::hostAllowed(std::string_view host) const {
  // "LOCALHOST:8080" passes. A missing Host header with an origin-form target gives an empty name
  // and fails. Configured names are trimmed and lower-cased on every comparison.
  std::string name = hostName(host);
  if (name.empty()) return false;
  if (IPAddress::parse(name)) return true;
  if (name == "localhost") return true;
  for (const auto& entry : opts_.AllowedHosts) {
    if (toLowerUTF8(trimWhiteSpace(entry)) == name) return true;
  }
  return false;
}

bool App::canEdit(const ServerRequest& request) const {
  // Without proxy headers, a loopback peer, or a peer whose IP and zone equal the server's local
  // address, may edit; any other peer needs the setup token in X-Setup-Token.
  auto peer = connectionIP(request.peerAddress);
  if (!forwarded(request) && peer) {
    if (peer->ip.isLoopback()) return true;
    if (!request.localAddress.empty()) {
      auto local = connectionIP(request.localAddress);
      if (local && *local == *peer) return true;
    }
  }
  return constantTimeEqual(request.headers.get("X-Setup-Token"), token_);
}

void App::headers(ServerResponse& answer) const {
  answer.headers = security_;
}

void App::ServeHTTP(ServerRequest& request, ServerResponse& answer) {
  headers(answer);
  Target target = readTarget(request);
  // The host check runs before the method check, so any method from a host that is not allowed
  // gets 403.
  if (!hostAllowed(target.host)) {
    sendJSON(answer, 403,
             errorObject("Open the dashboard by its IP address or localhost, or add the name to "
                         "TARVOLIN_ALLOWED_HOSTS."));
    return;
  }
  // A target with no readable path becomes "", which matches no route and ends in a 404.
  std::string path = target.path.value_or("");
  if (request.method == "POST") {
    post(request, answer, path);
    return;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    answer.headers.set("Allow", "GET, HEAD, POST");
    sendJSON(answer, 405, errorObject("Method not allowed."));
    return;
  }
  if (path == "/healthz") {
    answer.headers = plainTextHeaders_;
    answer.status = 200;
    // HEAD gets the status and headers but no body.
    if (request.method == "GET") answer.body = "ok";
  } else if (path == "/api/admin") {
    answer.headers = jsonHeaders_;
    answer.status = 200;
    // The admin document is encoded once for each document pointer and shared between requests.
    answer.sharedBody = admin_.get(
        opts_.Fleet->AdminDocument(), 0,
        [](std::string& out, const json::object& document) { appendJSON(out, document); });
  } else if (path == "/api/setup") {
    sendJSON(answer, 200, opts_.Fleet->Setup(canEdit(request), opts_.LogFile));
  } else if (path == "/api/state") {
    answer.headers = jsonHeaders_;
    answer.status = 200;
    // The can_quit value depends on the request, so two cached encodings are kept.
    answer.sharedBody = stateBytes(opts_.Quit && localBrowser(request));
  } else if (path == "/api/traffic") {
    // The file is read again on each request; the ids are removed from the answer after the
    // validation has sorted by them.
    json::value result =
        TrafficSnapshot(opts_.TrafficFile, opts_.Demo, std::chrono::system_clock::now());
    if (result.is_object()) {
      if (auto* devices = result.as_object().if_contains("devices");
          devices && devices->is_array()) {
        for (auto& device : devices->as_array()) {
          if (device.is_object()) device.as_object().erase("id");
        }
      }
    }
    sendJSON(answer, 200, result);
  } else {
    serveFile(request, answer, path);
  }
}

HTTPPlan App::plan(const ServerRequest& request) const {
  if (request.method == "POST") {
    // A POST that will be refused is answered on the I/O thread with a body limit of 0; an
    // accepted POST gets the long-work lane and the 8 KiB limit. Apart from POST, only
    // /api/traffic, which reads a file, leaves the I/O thread.
    if (!hostOK(request) || postRefusal(request)) return {HTTPLane::ioThread, 0};
    return {HTTPLane::longWork, kMaxPostBody};
  }
  if (readTarget(request).path == "/api/traffic") return {HTTPLane::shortWork, 0};
  return {HTTPLane::ioThread, 0};
}

void App::busy(ServerRequest&, ServerResponse& answer) const {
  headers(answer);
  sendJSON(answer, 503, errorObject("Ombrel is busy. Try again in a moment."));
}

void App::serveFile(const ServerRequest& request, ServerResponse& answer, std::string_view path) {
  // A linear search over the route table; the index found also picks the body and the headers. A
  // missing asset keeps the font cache header on its error answer.
  for (std::size_t i = 0; i < std::size(kStaticRoutes); ++i) {
    const StaticRoute& route = kStaticRoutes[i];
    if (route.path != path) continue;
    if (!files_[i]) {
      if (route.font) answer.headers.set("Cache-Control", std::string(kFontCaching));
      sendError(answer, Error("file does not exist"));
      return;
    }
    answer.headers = fileHeaders_[i];
    answer.status = 200;
    // HEAD gets the file's headers without its body.
    if (request.method == "GET") answer.sharedBody = files_[i];
    return;
  }
  notFound(answer);
}

std::optional<std::string_view> App::postRefusal(const ServerRequest& request) const {
  // The marker header must be exactly "1". In demo mode the edit check is skipped, so any request
  // that passes the host and marker checks may post.
  if (request.headers.get("X-Tarvolin") != "1") return "Forbidden.";
  if (!opts_.Demo && !canEdit(request)) return "locked";
  return std::nullopt;
}

void App::post(ServerRequest& request, ServerResponse& answer, std::string_view path) {
  // Refusals come before the body is read, and the quit and router routes need these checks too.
  if (auto refusal = postRefusal(request)) {
    sendJSON(answer, 403, errorObject(*refusal));
    return;
  }
  auto body = readBodyObject(request, answer);
  if (!body) return;

  // Quitting also needs a body that parses, although none of it is used.
  if (path == "/api/quit") {
    if (opts_.Quit && localBrowser(request)) {
      json::object ok;
      ok["ok"] = true;
      sendJSON(answer, 200, ok);
      startQuitTimer();
    } else {
      sendJSON(answer, 403, errorObject("Quit is available only on the computer running Ombrel."));
    }
    return;
  }
  // Router discovery runs in demo mode as well, because it comes before the demo refusal below.
  if (path == "/api/setup/router") {
    router(request, answer, *body);
    return;
  }
  // In demo mode, scan is the only one of the remaining routes that runs; there an unknown path
  // gets the demo 403 rather than a 404.
  if (opts_.Demo && path != "/api/setup/scan") {
    sendJSON(answer, 403, errorObject("Demo mode. Nothing is saved."));
    return;
  }
  // Each branch below either overwrites this placeholder or returns before it is read.
  Result<json::object> result = fail("no route");
  if (path == "/api/setup/add") {
    result = opts_.Fleet->Add(request.context, *body);
  } else if (path == "/api/setup/scan") {
    result = opts_.Fleet->Scan(request.context, *body, opts_.Skip);
  } else if (path == "/api/setup/remove") {
    result = opts_.Fleet->Remove(request.context, *body);
  } else {
    notFound(answer);
    return;
  }
  if (!result) {
    sendError(answer, result.error());
    return;
  }
  sendJSON(answer, 200, *result);
}

void App::startQuitTimer() {
  std::lock_guard lock(quitMu_);
  // Each quit runs on its own thread that waits for QuitDelay. The wait's predicate is always
  // false, so the wait ends only on timeout or on a stop request, and quit runs only when no stop
  // was requested.
  quitTimers_.emplace_back([quit = opts_.Quit, delay = opts_.QuitDelay](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock sleeping(mu);
    wake.wait_for(sleeping, stop, delay, [] { return false; });
    if (!stop.stop_requested()) quit();
  });
}

void App::router(ServerRequest& request, ServerResponse& answer, const json::object& body) {
  std::string address;
  // An absent or null address becomes the empty string, which is also the cache key for a
  // discovery without an address.
  if (const json::value* v = body.if_contains("address"); v && !v->is_null()) {
    if (!v->is_string()) {
      sendJSON(answer, 400, errorObject("Type a private router IPv4 address."));
      return;
    }
    address = std::string(v->get_string());
  }
  // Only one discovery runs at a time; a second concurrent request gets 429.
  if (!routerGate_.tryAcquire()) {
    sendJSON(answer, 429, errorObject("Router discovery is already running."));
    return;
  }
  // The slot is released on every return below, including the cached and failed ones.
  struct Release {
    Slot& slot;
    ~Release() { slot.release(); }
  } release{routerGate_};

  std::optional<json::object> cached;
  {
    std::lock_guard lock(cacheMu_);
    // A cached answer is used only for the same address within 30 seconds; cacheMu_ is not held
    // while discovery runs.
    if (cache_ && cacheKey_ == address && Clock::now() - cacheAt_ < kDiscoveryCacheAge) {
      cached = *cache_;
    }
  }
  if (cached) {
    sendJSON(answer, 200, *cached);
    return;
  }
  auto result = DiscoverRouter(request.context, address, opts_.Demo, opts_.Skip);
  // Failures are not cached, so the next request tries again.
  if (!result) {
    sendError(answer, result.error());
    return;
  }
  {
    std::lock_guard lock(cacheMu_);
    cacheKey_ = address;
    cacheAt_ = Clock::now();
    cache_ = *result;
  }
  sendJSON(answer, 200, *result);
}

}  // namespace ombrel
