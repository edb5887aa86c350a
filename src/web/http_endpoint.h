// The text of a socket's address as the server hands it to handlers and
// reports its listener: "127.0.0.1:80", "[::1]:80", "[fe80::1%eth0]:80", an
// IPv4-mapped address as IPv4. Pure and thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace ombrel::httpd {

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace ombrel::httpd
