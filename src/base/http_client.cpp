/*
 * An HTTP/1.1 client built on libcurl's multi interface, with one easy handle and one connection
 * cache per client. `HTTPClient::send` takes the mutex, so exchanges on one client run one at a
 * time. `Impl::send` builds an `Exchange` and has `configure` check the request and set curl's
 * options. It then drives curl in a loop that also enforces the context, the exchange deadline and
 * the header time-out. When `settings.resolve` is set, the open-socket callbacks replace curl's
 * own look-up and connect with `dial`, and track the sockets so `acknowledgeAtOnce` and
 * `onCloseSocket` can reach them. `onHeader` and `onBody` collect the answer under size caps.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/endpoint.h"
#include "base/unique_fd.h"

namespace ombrel {
namespace {

namespace beast = boost::beast;

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Curl reads the placeholder when it sets up a connection to a host name, but
// the dialer never connects to it: it connects to what `resolve` returns.
constexpr const char* kPlaceholderAddress = "127.0.0.1";
// While the request is not yet known to be sent, the answer-header limit is
// checked this often.
constexpr milliseconds kHeaderCheckInterval{50};
// Upper bound for each wait that `millisUntil` computes, so a wait lasts at most one second even
// when the deadline is far off.
constexpr milliseconds kMaxPollWait{1000};

// Runs curl's global set-up at most once in the process, whichever thread builds the first client.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Strips spaces and tabs at the front, and also CR and LF at the back, so the raw header line "
// a\t\r\n" becomes "a".
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts only bytes from 0x21 to 0x7e other than ':' and ';', because `configure` writes the line
// as "name: value" or "name;", and either sign inside the name would change that line's meaning.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return c > ' ' && c < 0x7f && c != ':' && c != ';'; });
}

// The view has length 3 so that NUL is searched as well; CR, LF or NUL would end or split the
// header line that curl sends.
bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Rounds up by adding 1 ms, so a poll does not wake just before `t` and go round again with
// nothing to do: 2.5 ms left truncates to 2 and gives 3. The result is clamped to 0..1000, so a
// time already past gives 0.
int millisUntil(Clock::time_point t) {
  auto left = duration_cast<milliseconds>(t - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, kMaxPollWait.count()));
}

// Owns a curl header list and frees it at scope end. Curl keeps the list by pointer, so each list
// must outlive the transfer that uses it.
struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void append(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Owns a curl URL handle. `get` returns a copy of one part, or nullopt when curl cannot give it,
// such as a port the URL does not write unless `CURLU_DEFAULT_PORT` is passed.
struct CurlURL {
  CURLU* url = curl_url();
  ~CurlURL() { curl_url_cleanup(url); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out = text;
    curl_free(text);
    return out;
  }
};

// What one exchange shares with curl's callbacks.
struct Exchange {
  // Holds `settings` and `request` by reference, so an `Exchange` must not outlive the `send` call
  // that made it.
  Exchange(const HTTPClientSettings& s, const HTTPRequest& r, ContextPtr c)
      : settings(s), request(r), ctx(std::move(c)) {}

  const HTTPClientSettings& settings;
  const HTTPRequest& request;
  ContextPtr ctx;
  CURL* easy = nullptr;
  Clock::time_point deadline;  // of the whole exchange
  std::string dialHost;        // the URL's host, brackets removed
  int dialPort = 0;
  HTTPResponse response;
  // Bytes of the current answer's header lines; reset at each status line.
  std::size_t headerBytes = 0;
  // Set on the blank line that ends a final (non-1xx) header; from then on `send` stops applying
  // the header time-out.
  bool headerDone = false;
  bool bodyStopped = false;      // the body cap was reached, or the body is not wanted
  std::optional<Error> failure;  // the dialer's error, or the header cap's
  // The open connections that the dialer made for this client.
  std::vector<curl_socket_t>* sockets = nullptr;
};

// One non-blocking connection attempt, given up at `until` or at the end of
// the exchange's context (whose end makes `ended` readable).
Result<int> connectOne(Exchange& x, const IPAddress& address, Clock::time_point until,
                       const ContextWakeFd& ended) {
  IPAddress ip = address.unmap();
  std::string target = joinHostPort(ip.toString(), std::to_string(x.dialPort));
  const SocketAddress socketAddress = SocketAddress::of(ip, static_cast<uint16_t>(x.dialPort));
  UniqueFd sock(::socket(socketAddress.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return fail(Error::fromErrno(errno, "socket for " + target));
  // A non-blocking connect can still finish at once; ownership of the descriptor passes to the
  // caller.
  if (::connect(sock.get(), socketAddress.get(), socketAddress.length) == 0) return sock.release();
  // EINPROGRESS is the normal outcome of a non-blocking connect; any other errno ends this
  // attempt.
  if (errno != EINPROGRESS) return fail(Error::fromErrno(errno, "connect " + target));
  while (true) {
    if (x.ctx->done()) return fail(Error::wrap("connect " + target + ": ", *x.ctx->err()));
    if (Clock::now() >= until) return fail(Error::deadline("connect " + target + ": timed out"));
    // Waits for the socket to become writable (the connect has finished) or for `ended` to become
    // readable, so the context's end wakes the poll without waiting for the time-out.
    pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {ended.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, millisUntil(until));
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "poll"));
    // After a time-out, EINTR or a wake by `ended` alone, the loop goes back to its checks of the
    // context and of `until`.
    if (n <= 0 || fds[0].revents == 0) continue;
    int err = 0;
    socklen_t errLength = sizeof(err);
    // SO_ERROR holds the outcome of the finished connect; zero means connected.
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &errLength) != 0) err = errno;
    if (err != 0) return fail(Error::fromErrno(err, "connect " + target));
    return sock.release();
  }
}

// The dialer: the addresses of `resolve`, one after another.
Result<int> dial(Exchange& x) {
  // The look-up is part of the exchange: it ends at the exchange's deadline.
  ContextPtr lookUpCtx = Context::withDeadline(x.ctx, x.deadline);
  // The look-up gets `lookUpCtx`, so it stops at the exchange's deadline even when the caller's
  // context would allow longer.
  auto addresses = x.settings.resolve(lookUpCtx, x.dialHost, x.dialPort);
  if (!addresses) {
    // The caller's context is checked first, so a cancel is reported as such. A look-up that only
    // ran out of time becomes a deadline error; anything else passes on the resolver's own error.
    if (x.ctx->done()) return fail(Error::wrap("look up " + x.dialHost + ": ", *x.ctx->err()));
    if (lookUpCtx->done()) return fail(Error::deadline("look up " + x.dialHost + ": timed out"));
    return fail(addresses.error());
  }
  // With at least one address, the loop below runs at least once, so `last` holds an error if
  // every attempt fails.
  if (addresses->empty()) return fail(Error("no address to dial for " + x.dialHost));
  ContextWakeFd ended(x.ctx);
  if (!ended.valid()) return fail(Error::fromErrno(ended.error(), "eventfd"));
  std::optional<Error> last;
  for (const IPAddress& address : *addresses) {
    // Each address gets `connectTimeout`, but never past the exchange deadline: with 3 s per
    // connect and 2 s of the exchange left, this attempt gets 2 s.
    Clock::time_point until = std::min(Clock::now() + x.settings.connectTimeout, x.deadline);
    auto fd = connectOne(x, address, until, ended);
    if (fd) return *fd;
    last = fd.error();
    // Stops trying further addresses once the context has ended or the deadline has passed, and
    // returns the latest attempt's error.
    if (x.ctx->done() || Clock::now() >= x.deadline) break;
  }
  return fail(*last);
}

// Instead of a fresh socket for curl to connect, hands curl one that `dial` has already connected,
// and refuses any other purpose. A dial failure goes into `x.failure`, so `send` reports the
// dialer's error rather than curl's generic one.
curl_socket_t onOpenSocket(void* data, curlsocktype purpose, curl_sockaddr*) {
  auto& x = *static_cast<Exchange*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = dial(x);
  if (!fd) {
    x.failure = fd.error();
    return CURL_SOCKET_BAD;
  }
  x.sockets->push_back(*fd);
  return *fd;
}

// Tells curl the socket is already connected, so curl does not connect it to the placeholder
// address.
int onSocketOptions(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

// Acknowledges what has arrived at once, on the client's open connections
// (usually one). A server that writes an answer in small pieces with Nagle's
// algorithm on (a real Pi-hole sends every header line with a write of its
// own) holds each piece back until the one before is acknowledged. On a
// kept-alive connection the request just sent puts the connection in the
// kernel's interactive mode, which delays acknowledgements by about 40 ms:
// every exchange would wait that long, once or more. Setting TCP_QUICKACK
// leaves that mode and sends an acknowledgement that is due; the reads that
// follow acknowledge at once until the next request re-enters it. Curl has
// no hook between its sending and its reading, so this runs after every
// round of its work (curl_multi_perform) that leaves the answer unfinished:
// the round that sent the request may already have read its first piece.
void acknowledgeAtOnce(const Exchange& x) {
  // Null unless `settings.resolve` is set, since only then are the sockets tracked.
  if (x.sockets == nullptr) return;
  int on = 1;
  for (curl_socket_t fd : *x.sockets) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
}

// Closes a connection that our dialer opened, and forgets it.
int onCloseSocket(void* data, curl_socket_t fd) {
  // `data` is the client's socket list rather than an `Exchange`, which exists only during `send`.
  // The descriptor is forgotten before it is closed, so its number cannot stay in the list for
  // reuse.
  auto& sockets = *static_cast<std::vector<curl_socket_t>*>(data);
  std::erase(sockets, fd);
  return ::close(fd);
}

// Curl calls this for each header line, including the status line and the blank line at the end.
// Returning less than `length` makes curl stop the transfer with a write error; `x.failure` is set
// first, so `send` reports the cap.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new answer: an interim one may have come before
    x.response.headers.clear();
    x.headerBytes = 0;
  }
  x.headerBytes += length;
  if (x.headerBytes > x.settings.maxHeaderBytes) {
    x.failure =
        Error("answer header exceeds " + std::to_string(x.settings.maxHeaderBytes) + " bytes");
    return 0;
  }
  line = trimBlanks(line);
  // A blank line ends a header block. After a 1xx block the final answer is still to come.
  // Otherwise `readBodyFor` may decline the body; returning 0 then stops curl, and `bodyStopped`
  // lets `send` return the header as a success.
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    x.response.status = static_cast<int>(status);
    x.headerDone = true;
    if (x.request.readBodyFor && !x.request.readBodyFor(x.response.status)) {
      x.bodyStopped = true;
      return 0;
    }
    return length;
  }
  if (line.starts_with("HTTP/")) return length;
  // Tested on the raw `data[0]`, because trimming has already removed the leading blank. A folded
  // continuation line is joined to the previous value with one space.
  if ((data[0] == ' ' || data[0] == '\t') && !x.response.headers.empty()) {
    std::string& value = x.response.headers.back().value;
    value += ' ';
    value += line;
    return length;
  }
  size_t colon = line.find(':');
  // Lines without a colon are ignored.
  if (colon == std::string_view::npos) return length;
  x.response.headers.push_back({std::string(trimBlanks(line.substr(0, colon))),
                                std::string(trimBlanks(line.substr(colon + 1)))});
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string& body = x.response.body;
  // Keeps at most `maxBodyBytes + 1` bytes; the extra byte shows that the cap was passed. With a
  // cap of 10, 8 bytes held and 5 arriving, `room` is 3: 3 bytes are kept (11), the body is marked
  // exceeded and the transfer stops. Since the body never passes the cap plus one, `room` cannot
  // go below zero.
  size_t room = x.request.maxBodyBytes + 1 - body.size();
  if (length > room) {
    body.append(data, room);
    x.response.bodyExceeded = true;
    x.bodyStopped = true;
    return 0;
  }
  body.append(data, length);
  if (body.size() > x.request.maxBodyBytes) x.response.bodyExceeded = true;
  return length;
}

bool hasHeader(const HTTPRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(),
                     [&](const HTTPHeader& h) { return beast::iequals(h.name, name); });
}

CURLM* newMulti() {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kHTTPMaxIdleConnections);
  return multi;
}

}  // namespace

// Compares names case-insensitively; for a repeated header, only the first value is returned.
std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (beast::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// One easy handle is reset and reused for each exchange. The multi handle keeps the connection
// cache, so kept-alive connections carry over from one `send` to the next.
struct HTTPClient::Impl {
  explicit Impl(HTTPClientSettings s) : settings(std::move(s)) {
    initCurl();
    easy = curl_easy_init();
    multi = newMulti();
  }
  ~Impl() {
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }

  Result<HTTPResponse> send(const ContextPtr& ctx, const HTTPRequest& request);
  Status configure(Exchange& x, CurlSlist& headers, CurlSlist& resolve, std::string& url);
  // Closes the connections kept for reuse; with mu held.
  void dropConnections() {
    // Cleaning up the multi handle closes its cached connections (through `onCloseSocket` for
    // dialed ones); a new one takes its place.
    curl_multi_cleanup(multi);
    multi = newMulti();
  }

  const HTTPClientSettings settings;
  std::mutex mu;  // one exchange at a time; guards everything below
  // Asked while an exchange ran: the exchange closes the connections as it ends.
  std::atomic<bool> closeIdleAfterExchange = false;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Curl writes a readable failure reason here; `configure` clears it, so a text from an earlier
  // exchange is never reported.
  char errorText[CURL_ERROR_SIZE] = {};
  // The connections that the dialer opened and curl has not closed yet.
  std::vector<curl_socket_t> sockets;
};

// Checks the headers and the URL before touching curl, and fills `headers`, `resolve` and `url`,
// which the caller keeps alive for the whole transfer.
Status HTTPClient::Impl::configure(Exchange& x, CurlSlist& headers, CurlSlist& resolve,
                                   std::string& url) {
  const HTTPRequest& request = x.request;
  for (const HTTPHeader& h : request.headers) {
    if (!validHeaderName(h.name) || !validHeaderValue(h.value))
      return fail("invalid request header " + h.name);
  }
  CurlURL parsed;
  if (curl_url_set(parsed.url, CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
    return fail("invalid URL");
  auto scheme = parsed.get(CURLUPART_SCHEME);
  auto host = parsed.get(CURLUPART_HOST);
  auto port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Only http and https with a non-empty host; the port is the scheme's default when the URL has
  // none.
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty() || !port)
    return fail("invalid URL");
  x.dialHost = *host;
  // An IPv6 literal loses its brackets: "[::1]" becomes "::1", the form that the resolver and
  // `IPAddress::parse` receive.
  if (x.dialHost.starts_with('[') && x.dialHost.ends_with(']'))
    x.dialHost = x.dialHost.substr(1, x.dialHost.size() - 2);
  auto [portEnd, portError] =
      std::from_chars(port->data(), port->data() + port->size(), x.dialPort);
  // The whole port text must be digits that fit an int.
  if (portError != std::errc() || portEnd != port->data() + port->size()) {
    return fail("invalid URL");
  }

  url = request.url;
  std::string urlHost = x.dialHost;
  if (*scheme == "https" && !settings.tlsServerName.empty()) {
    std::string authority = *host;
    if (auto explicitPort = parsed.get(CURLUPART_PORT)) authority += ":" + *explicitPort;
    std::string name = settings.tlsServerName;
    urlHost = name;
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    if (curl_url_set(parsed.url, CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK)
      return fail("invalid TLS server name");
    auto rewritten = parsed.get(CURLUPART_URL);
    if (!rewritten) return fail("invalid TLS server name");
    url = *rewritten;
    if (!hasHeader(request, "Host")) headers.append("Host: " + authority);
  }
  // An IP literal needs no entry; a name is pinned to the placeholder, so curl makes no look-up of
  // its own and the dialer chooses the real address.
  if (settings.resolve && !IPAddress::parse(urlHost)) {
    resolve.append(urlHost + ":" + std::to_string(x.dialPort) + ":" + kPlaceholderAddress);
  }

  for (const HTTPHeader& h : request.headers) {
    // Curl's "name;" form sends a header with an empty value.
    headers.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    // A bare "name:" stops curl from adding its own header of that name; a request that sets one
    // keeps it.
    if (!hasHeader(request, name)) headers.append(std::string(name) + ":");
  }

  // Clears every option left from the previous exchange; the cached connections live in the multi
  // handle.
  curl_easy_reset(easy);
  errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals, which a program with many threads needs.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns proxy use off, including any proxy named in the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, kHTTPMaxIdleConnections);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kHTTPIdleTime.count()));
  // Without keep-alive, each exchange opens its own connection and closes it afterwards.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, settings.keepAlive ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, settings.keepAlive ? 0L : 1L);
  // Curl's own time-out runs beside the loop's deadline; its CURLE_OPERATION_TIMEDOUT is reported
  // as a deadline error.
  if (settings.exchangeTimeout > Clock::duration::zero()) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(duration_cast<milliseconds>(settings.exchangeTimeout).count()));
  }
  // With the dialer, `dial` enforces `connectTimeout`, so curl's connect time-out is set only in
  // the other case.
  if (settings.resolve) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOptions);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &x);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets);
    x.sockets = &sockets;
    if (resolve.list != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
  } else {
    curl_easy_setopt(
        easy, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(duration_cast<milliseconds>(settings.connectTimeout).count()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  // GET and HEAD without a body use curl's own modes. Any other request with a body, or any POST,
  // sends the body with an explicit size (0 and "" for an empty POST). CUSTOMREQUEST changes the
  // method word, as in PUT with body "x": size 1, method "PUT".
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body || request.method == "POST") {
      const std::string* body = request.body ? &*request.body : nullptr;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    }
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return {};
}

Result<HTTPResponse> HTTPClient::Impl::send(const ContextPtr& ctx, const HTTPRequest& request) {
  const std::string prefix = request.method + " " + request.url + ": ";
  Clock::time_point start = Clock::now();
  Exchange x{settings, request, ctx};
  x.easy = easy;
  x.deadline = ctx->deadline();
  if (settings.exchangeTimeout > Clock::duration::zero())
    x.deadline = std::min(x.deadline, start + settings.exchangeTimeout);

  CurlSlist headers;
  CurlSlist resolve;
  std::string url;
  if (auto ok = configure(x, headers, resolve, url); !ok)
    return fail(Error::wrap(prefix, ok.error()));
  if (ctx->done()) return fail(Error::wrap(prefix, *ctx->err()));

  // A close asked while another exchange held the lock is done here, before this exchange starts.
  if (closeIdleAfterExchange.exchange(false)) dropConnections();  // asked as another ended
  curl_multi_add_handle(multi, easy);
  std::optional<Error> stop;
  {
    CURLM* m = multi;
    // Wakes `curl_multi_poll` when the context ends. It captures the handle, not `this`, and ends
    // at the closing brace, before `dropConnections` can replace that handle.
    Context::Subscription onEnd(ctx, [m] { curl_multi_wakeup(m); });
    std::optional<Clock::time_point> sentAt;
    while (true) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        stop = Error(prefix + curl_multi_strerror(mc));
        break;
      }
      // Zero running transfers means curl has finished, with success or failure; the outcome is
      // read from its messages below.
      if (running == 0) break;
      acknowledgeAtOnce(x);
      if (ctx->done()) {
        stop = Error::wrap(prefix, *ctx->err());
        break;
      }
      Clock::time_point now = Clock::now();
      if (now >= x.deadline) {
        stop = Error::deadline(prefix + "exchange timed out");
        break;
      }
      Clock::time_point wakeAt = x.deadline;
      if (settings.headerTimeout > Clock::duration::zero() && !x.headerDone) {
        if (!sentAt) {
          curl_off_t pretransfer = 0;
          // The header time-out counts from the start of sending: pre-transfer time 120000 µs
          // gives `sentAt` = start + 120 ms. Until curl reports it, the loop wakes every 50 ms to
          // look again.
          curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
          if (pretransfer > 0) sentAt = start + std::chrono::microseconds(pretransfer);
        }
        if (sentAt && now >= *sentAt + settings.headerTimeout) {
          stop = Error::deadline(prefix + "timed out awaiting the answer's header");
          break;
        }
        wakeAt = std::min(wakeAt,
                          sentAt ? *sentAt + settings.headerTimeout : now + kHeaderCheckInterval);
      }
      // Waits for socket activity, the context's wake-up or `wakeAt`, for at most one second.
      curl_multi_poll(multi, nullptr, 0, millisUntil(wakeAt), nullptr);
    }
  }
  CURLcode result = CURLE_OK;
  int pending = 0;
  // Drains every message; only our handle's DONE message gives the result. After an early stop the
  // result stays CURLE_OK, and `stop` takes precedence.
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  if (closeIdleAfterExchange.exchange(false)) dropConnections();

  if (stop) return fail(*stop);
  // A write error counts as success only when this code itself stopped the body (cap or
  // `readBodyFor`) and there is no dialer or header-cap failure.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && x.bodyStopped && !x.failure)) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    x.response.status = static_cast<int>(status);
    return std::move(x.response);
  }
  if (x.failure) return fail(Error::wrap(prefix, *x.failure));
  // Curl's detailed text is preferred to the generic text of the code.
  std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT) return fail(Error::deadline(prefix + text));
  return fail(Error(prefix + text));
}

HTTPClient::HTTPClient(HTTPClientSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}
HTTPClient::~HTTPClient() = default;
HTTPClient::HTTPClient(HTTPClient&&) noexcept = default;
HTTPClient& HTTPClient::operator=(HTTPClient&&) noexcept = default;

Result<HTTPResponse> HTTPClient::send(const ContextPtr& ctx, const HTTPRequest& request) {
  // The whole exchange runs under the lock: a second caller waits until the first exchange ends.
  std::lock_guard lock(impl_->mu);
  return impl_->send(ctx, request);
}

void HTTPClient::closeIdleConnections() {
  // Never waits for a running exchange (which may take its whole time-out).
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  if (!lock) {
    // The next exchange to start or end reads and clears this flag, then closes the connections.
    impl_->closeIdleAfterExchange = true;
    return;
  }
  impl_->dropConnections();
}

}  // namespace ombrel
