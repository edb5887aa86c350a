/*
 * Implements the public server pieces. HTTPHeaders is a copy-on-write list of fields behind a
 * shared pointer, so a set built once is handed to many answers, and only the one that changes it
 * copies. HTTPListener opens, binds and listens, then keeps only the descriptor and the address
 * text. HTTPServer passes that descriptor, its shutdown and its destruction to ServerCore.
 */
#include "web/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/string.hpp>
#include <csignal>

#include "base/endpoint.h"
#include "web/http_endpoint.h"
#include "web/http_server_core.h"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using httpd::endpointText;

// ---- HTTPHeaders ----

const std::vector<HTTPHeaders::Field>& HTTPHeaders::fields() const {
  // A set that was never written has no vector; one static empty vector serves its reads without
  // allocating.
  static const std::vector<Field> kNone;
  return fields_ ? *fields_ : kNone;
}

std::vector<HTTPHeaders::Field>& HTTPHeaders::own() {
  if (!fields_) {
    // Room for the fields of a usual answer or request at once, rather than
    // growing one field at a time.
    fields_ = std::make_shared<std::vector<Field>>();
    fields_->reserve(kUsualFields);
  } else if (fields_.use_count() > 1) {
    fields_ = std::make_shared<std::vector<Field>>(*fields_);
  } else {
    // The last other owner let go on another thread: see its last reads
    // before this change.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *fields_;
}

// Returns the first field of that name, ignoring case; an absent field and an empty value both
// give an empty view, and only `has` tells them apart.
std::string_view HTTPHeaders::get(std::string_view name) const {
  for (const Field& field : fields()) {
    if (beast::iequals(field.name, name)) return field.value;
  }
  return {};
}

std::vector<std::string_view> HTTPHeaders::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Field& field : fields()) {
    if (beast::iequals(field.name, name)) found.push_back(field.value);
  }
  return found;
}

bool HTTPHeaders::has(std::string_view name) const {
  return std::ranges::any_of(fields(),
                             [&](const Field& f) { return beast::iequals(f.name, name); });
}

void HTTPHeaders::add(std::string name, std::string value) {
  own().push_back({std::move(name), std::move(value)});
}

// The first match keeps its place and its written name, and the later matches are removed: A=1, B,
// a=2 after set("A", "3") gives A=3, B.
void HTTPHeaders::set(std::string_view name, std::string value) {
  std::vector<Field>& fields = own();
  auto first =
      std::ranges::find_if(fields, [&](const Field& f) { return beast::iequals(f.name, name); });
  if (first == fields.end()) {
    fields.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  std::erase_if(fields,
                [&](const Field& f) { return &f != &*first && beast::iequals(f.name, name); });
}

void HTTPHeaders::remove(std::string_view name) {
  // Checking first means a set without the name is never copied by `own`.
  if (!has(name)) return;
  std::erase_if(own(), [&](const Field& f) { return beast::iequals(f.name, name); });
}

// ---- HTTPListener ----

Result<HTTPListener> HTTPListener::open(std::string_view host, int port) {
  const std::string shown = joinHostPort(host, std::to_string(port));
  const std::string prefix = "listen tcp " + shown + ": ";
  // Port 0 passes; the system then picks the port, and it is read back from the bound endpoint.
  if (port < 0 || port > 65535) return fail(prefix + "invalid port");
  // "localhost" is the only name accepted; any other host must be an IP literal, and a literal
  // with a "%zone" is refused.
  const std::string literal = host == "localhost" ? "127.0.0.1" : std::string(host);
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (ec || literal.find('%') != std::string::npos) return fail(prefix + "not an IP address");

  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto failed = [&](std::string_view step) {
    return fail(Error::fromErrno(ec.value(), prefix + std::string(step)));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket");
  // Lets a restarted server bind while connections from an earlier run are still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return failed("setsockopt");
  if (address.is_v6() && address.is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // "::" serves IPv4 clients too
    if (ec) return failed("setsockopt");
  }
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return failed("getsockname");
  std::string text = endpointText(bound);
  if (address.is_v6() && address.is_unspecified())
    text = joinHostPort("::", std::to_string(bound.port()));
  // The descriptor leaves the acceptor here, so the local io_context and acceptor can go at return
  // without closing it.
  const int fd = acceptor.release(ec);
  if (ec) return failed("release");
  return HTTPListener(fd, address.is_v6(), std::move(text));
}

HTTPListener::HTTPListener(int fd, bool v6, std::string address)
    : fd_(fd), v6_(v6), address_(std::move(address)) {}

HTTPListener::HTTPListener(HTTPListener&& other) noexcept = default;
HTTPListener& HTTPListener::operator=(HTTPListener&& other) noexcept = default;
HTTPListener::~HTTPListener() = default;

void HTTPListener::close() {
  // Dropping the descriptor makes a later `serve` of this listener fail, since it then finds no
  // descriptor.
  fd_.reset();
}

// ---- HTTPServer ----

struct HTTPServer::Impl : httpd::ServerCore {
  using ServerCore::ServerCore;
};

HTTPServer::HTTPServer(HTTPServerSettings settings, HTTPHandler handler, HTTPErrorLog errorLog,
                       HTTPPlanner plan, HTTPHandler busy)
    : impl_(std::make_unique<Impl>(settings, std::move(handler), std::move(errorLog),
                                   std::move(plan), std::move(busy))) {}

HTTPServer::~HTTPServer() {
  // Stops and waits before the members go, so no request thread still runs the handler afterwards.
  impl_->stopAndWait();
}

Status HTTPServer::serve(HTTPListener listener) {
  // Takes the descriptor out of the listener, so the same listener cannot be served twice.
  const int fd = listener.fd_.release();
  if (fd < 0) return fail("http: serve: the listener is closed");
  // A body sent from its file cannot ask for MSG_NOSIGNAL as other writes
  // do: a client that has gone must fail that send, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return impl_->serve(fd, listener.v6_);
}

Status HTTPServer::shutdown(const ContextPtr& ctx) {
  return impl_->shutdown(ctx);
}

}  // namespace ombrel
