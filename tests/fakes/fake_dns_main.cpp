// fake-dns: the fake Pi-hole DNS service as a program for the end-to-end tests.
//
//   fake-dns --listen 127.0.0.2 [--port 53] [NAME=OUTCOME ...]
//
// OUTCOME is a comma-separated list of IPv4 addresses, or one of nxdomain,
// empty, servfail, refused, silent; a suffix "+tc" makes the UDP answer
// truncated so that the client asks again over TCP. Names without an outcome
// get NXDOMAIN. Prints "listening <address>:<port>" once it serves, then
// serves until it gets SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "fake_dns.h"

using namespace ombrel;

namespace {

int usage() {
  std::cerr << "usage: fake-dns --listen ADDRESS [--port PORT] "
               "[NAME=ADDRESS,...|nxdomain|empty|servfail|refused|silent[+tc] ...]\n";
  return 2;
}

std::optional<FakeDNSAnswer> parseOutcome(std::string text) {
  bool truncate = text.ends_with("+tc");
  if (truncate) text.resize(text.size() - 3);
  FakeDNSAnswer answer;
  if (text == "nxdomain") {
    answer = FakeDNSAnswer::of(FakeDNSAnswer::Kind::kNXDomain);
  } else if (text == "empty") {
    answer = FakeDNSAnswer::empty();
  } else if (text == "servfail") {
    answer = FakeDNSAnswer::of(FakeDNSAnswer::Kind::kServFail);
  } else if (text == "refused") {
    answer = FakeDNSAnswer::of(FakeDNSAnswer::Kind::kRefused);
  } else if (text == "silent") {
    answer = FakeDNSAnswer::of(FakeDNSAnswer::Kind::kSilent);
  } else if (!text.empty()) {
    std::vector<std::string> addresses;
    for (size_t start = 0; start <= text.size();) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      addresses.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    answer = FakeDNSAnswer::withAddresses(std::move(addresses));
  } else {
    return std::nullopt;
  }
  answer.truncateUDP = truncate;
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  int port = 53;
  std::vector<std::pair<std::string, FakeDNSAnswer>> rules;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--port") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--listen") {
        listen = value;
        continue;
      }
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
        return usage();
      }
      continue;
    }
    size_t equals = arg.find('=');
    if (equals == std::string::npos || equals == 0) return usage();
    auto outcome = parseOutcome(arg.substr(equals + 1));
    if (!outcome) return usage();
    rules.emplace_back(arg.substr(0, equals), std::move(*outcome));
  }
  if (listen.empty()) return usage();

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = FakeDNSServer::start(listen, static_cast<std::uint16_t>(port));
  if (!server) {
    std::cerr << "fake-dns: " << server.error().text() << "\n";
    return 1;
  }
  for (auto& [name, answer] : rules) (*server)->set(name, std::move(answer));
  bool v6 = listen.find(':') != std::string::npos;
  std::cout << "listening " << (v6 ? "[" + listen + "]" : listen) << ":" << port << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
