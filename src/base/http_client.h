// The program's one HTTP client, for every request it sends (the Pi-hole API,
// the Pi-hole probe, the router check, the single-instance probe): one libcurl
// easy handle with a connection cache of its own, used for one exchange at a
// time.
//
// Whatever its settings, a client speaks HTTP/1.1 only (never HTTP/2), uses no
// proxy (the environment's proxy variables are ignored), never follows a
// redirect (a 3xx answer is the answer), keeps no cookies, never asks for a
// compressed answer, and over https requires TLS 1.2 or newer with the chain
// verified against the system trust store for the URL's host, or for
// `tlsServerName` when set. It sends only the headers the caller sets, besides
// Host and Content-Length: curl's own Accept, Content-Type and Expect are
// suppressed, and no User-Agent goes out unless the caller sets one.
//
// Dialling. With `resolve` set, curl never looks a name up or connects by
// itself: for every new connection the client calls `resolve(ctx, host, port)`
// with the URL's host (as written in the URL, brackets removed) and port
// (default 80 or 443), tries the returned addresses one after another in that
// order, each within `connectTimeout` and the exchange's own limits, and hands
// the first connected socket to curl (CURLOPT_OPENSOCKETFUNCTION with
// CURLOPT_SOCKOPTFUNCTION answering "already connected"). A failed `resolve`
// ends the exchange before any connection is attempted; when every attempt
// fails, the last attempt's error is the exchange's error. This is chosen over
// CURLOPT_RESOLVE or CURLOPT_CONNECT_TO because curl would race the address
// families (Happy Eyeballs), split its connect time-out between the addresses,
// and connect where its own cache says; here the only sockets ever connected
// are to addresses that `resolve` returned, in its order. (Curl is told a
// loopback placeholder for a host name, so it never asks the system resolver.)
// Without `resolve`, curl resolves and connects itself within `connectTimeout`.
//
// On the connections that the dialer opened, what arrives of an answer is
// acknowledged at once, never after the kernel's delayed-acknowledgement
// time (about 40 ms): a server that writes an answer in small pieces with
// Nagle's algorithm on (a real Pi-hole writes every header line apart) sends
// each piece only once the one before is acknowledged, so a kept-alive
// exchange with it is as quick as one on a fresh connection.
//
// Errors are values. Every time-out (a connection attempt, the answer's
// header, the whole exchange, the context's deadline) is a deadline error
// (`isDeadline()`); a cancelled context gives an error with kCanceledKind in
// its chain, which is not a deadline. Error texts name the method and URL,
// never a request header or body.
//
// Threads: `send` and `closeIdleConnections` may be called from any thread;
// an internal mutex lets one exchange run at a time, so tasks sharing a client
// wait for each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ip.h"

namespace ombrel {

// With keep-alive on: idle connections kept at most, and how long each may idle.
inline constexpr long kHTTPMaxIdleConnections = 4;
inline constexpr std::chrono::seconds kHTTPIdleTime{30};

// Given the host (name or IP literal) and port being dialled, the addresses to
// try in order, or the error that refuses the connection.
using HTTPDialResolver = std::function<Result<std::vector<IPAddress>>(
    const ContextPtr& ctx, std::string_view host, int port)>;

struct HTTPClientSettings {
  // One connection attempt (per address when `resolve` is set).
  Clock::duration connectTimeout = std::chrono::seconds(6);
  // From the request being sent to the end of the answer's header; zero: no
  // limit of its own.
  Clock::duration headerTimeout{};
  // The whole exchange: dialling, TLS, request, header and the whole body
  // read; zero: no limit of its own (the context's deadline still holds).
  Clock::duration exchangeTimeout{};
  // Bytes of answer header (all lines of the final answer) accepted at most.
  std::size_t maxHeaderBytes = 1 << 20;
  // On: connections are kept for reuse (kHTTPMaxIdleConnections idle at most,
  // each closed after kHTTPIdleTime idle). Off: every exchange opens its own
  // connection and closes it at its end.
  bool keepAlive = true;
  // Over https, the name sent (SNI) and verified instead of the URL's host;
  // the Host header and the dialled host stay those of the URL. Empty: the
  // URL's host.
  std::string tlsServerName;
  // The dialer's address source (see above); empty: curl's own dialling.
  HTTPDialResolver resolve;
};

struct HTTPHeader {
  std::string name;
  std::string value;
};

struct HTTPRequest {
  std::string method = "GET";       // sent as written: "GET", "POST", "DELETE", ...
  std::string url;                  // http:// or https:// only
  std::vector<HTTPHeader> headers;  // sent in this order; no CR, LF or NUL allowed
  std::optional<std::string> body;  // sent with Content-Length when present
  // At most maxBodyBytes + 1 bytes of the answer's body are read (see
  // HTTPResponse::bodyExceeded).
  std::size_t maxBodyBytes = 0;
  // When set, the body is read only for answers whose status it accepts;
  // other answers end with the header (their body is neither waited for nor
  // read, and their connection is not reused).
  std::function<bool(int status)> readBodyFor;
};

struct HTTPResponse {
  int status = 0;
  // The final answer's header fields in order (interim 1xx answers dropped).
  std::vector<HTTPHeader> headers;
  // What was read of the body: at most maxBodyBytes + 1 bytes.
  std::string body;
  // True when the answer's body held more than maxBodyBytes bytes.
  bool bodyExceeded = false;

  // Returns the first value of the header `name` (compared without regard to
  // case), or nothing when the answer has none.
  std::optional<std::string> header(std::string_view name) const;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientSettings settings);
  ~HTTPClient();
  HTTPClient(HTTPClient&&) noexcept;
  HTTPClient& operator=(HTTPClient&&) noexcept;

  // Sends one request and reads its answer within `ctx` and the settings'
  // limits. Any status is an answer; only transport failures, time-outs, the
  // end of `ctx`, an answer header over the cap and a refused request (bad
  // URL or header) are errors.
  Result<HTTPResponse> send(const ContextPtr& ctx, const HTTPRequest& request);

  // Closes every connection kept for reuse. Never waits for a running
  // exchange: its connection is closed as it ends.
  void closeIdleConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel
