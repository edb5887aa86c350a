// fake-pihole: runs one fake Pi-hole (see fake_pihole.h) until SIGINT or
// SIGTERM, for end-to-end tests. Prints its bound address ("127.0.0.2:41234")
// as the first line on standard output once it accepts connections.
//
//   fake-pihole [--config FILE] [--address IP] [--port N] [--password TEXT]
//               [--app-password TEXT] [--totp] [--max-sessions N]
//               [--tls-cert FILE --tls-key FILE] [--tls-name NAME --tls-dir DIR]
//
// FILE is a JSON object as fakePiholeOptionsFromJSON reads it; options given
// after it override its members. --tls-name makes a test CA in DIR, issues a
// certificate for NAME and serves TLS with it; the CA certificate is
// DIR/fake-pihole-ca.pem.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "fakes/fake_pihole.h"
#include "fakes/test_ca.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << "fake-pihole: " << problem << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel;
  FakePiholeOptions options;
  std::string tlsName;
  std::string tlsDir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--totp") {
      options.totp = true;
      continue;
    }
    auto v = value();
    if (!v) return usage(arg + " needs a value");
    if (arg == "--config") {
      std::ifstream in(*v, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) return usage("cannot read " + *v);
      auto config = parseJSON(text.str());
      if (!config) return usage(*v + ": " + config.error().text());
      auto read = fakePiholeOptionsFromJSON(*config);
      if (!read) return usage(read.error().text());
      options = std::move(*read);
    } else if (arg == "--address") {
      options.address = *v;
    } else if (arg == "--port") {
      options.port = std::stoi(*v);
    } else if (arg == "--password") {
      options.password = *v;
    } else if (arg == "--app-password") {
      options.appPassword = *v;
    } else if (arg == "--max-sessions") {
      options.maxSessions = std::stoi(*v);
    } else if (arg == "--tls-cert") {
      options.tlsCertFile = *v;
    } else if (arg == "--tls-key") {
      options.tlsKeyFile = *v;
    } else if (arg == "--tls-name") {
      tlsName = *v;
    } else if (arg == "--tls-dir") {
      tlsDir = *v;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (!tlsName.empty()) {
    if (tlsDir.empty()) return usage("--tls-name needs --tls-dir");
    auto ca = TestCA::create(tlsDir, "fake-pihole");
    if (!ca) return usage(ca.error().text());
    auto cert = ca->issue(tlsName);
    if (!cert) return usage(cert.error().text());
    options.tlsCertFile = cert->certFile;
    options.tlsKeyFile = cert->keyFile;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = FakePihole::start(std::move(options));
  if (!server) return usage(server.error().text());
  std::cout << (*server)->address() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
