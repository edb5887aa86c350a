/*
 * Turns a socket endpoint into host:port text. IPv4 is written directly; IPv6 is first unmapped,
 * so a v4-mapped address reads as IPv4, and a nonzero scope adds a "%zone" suffix before
 * joinHostPort brackets it.
 */
#include "web/http_endpoint.h"

#include <net/if.h>

#include "base/endpoint.h"
#include "base/ip.h"

namespace ombrel::httpd {

namespace {

std::string zoneName(unsigned long scope) {
  char name[IF_NAMESIZE] = {};
  // Uses the interface's name for the scope index, or the number itself, such as "%3", when no
  // interface has that index.
  if (if_indextoname(static_cast<unsigned>(scope), name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  const boost::asio::ip::address address = endpoint.address();
  if (address.is_v4())
    return joinHostPort(IPAddress::v4(address.to_v4().to_uint()).toString(), port);
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  const IPAddress ip = IPAddress::v6(v6.to_bytes()).unmap();
  std::string host = ip.toString();
  // Checked after unmapping, so an address that became IPv4 gets no zone.
  if (ip.is6() && v6.scope_id() != 0) {
    host += '%';
    host += zoneName(v6.scope_id());
  }
  return joinHostPort(host, port);
}

}  // namespace ombrel::httpd
