// fake-router: the fake home router as a program for the end-to-end tests.
//
//   fake-router --listen 127.0.0.2:80 --kind google|openwrt|unifi|opnsense|plain|silent
//               [--model GJ2CQ]
//
// Prints "listening <address>:<port>" once it accepts connections, then serves
// until it gets SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <iostream>
#include <string>

#include "fake_router.h"

using namespace ombrel;

namespace {

int usage() {
  std::cerr << "usage: fake-router --listen ADDRESS:PORT --kind "
               "google|openwrt|unifi|opnsense|plain|silent [--model CODE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string kind = "plain";
  std::string model = "GJ2CQ";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen") {
      listen = argv[i + 1];
    } else if (flag == "--kind") {
      kind = argv[i + 1];
    } else if (flag == "--model") {
      model = argv[i + 1];
    } else {
      return usage();
    }
  }
  // The program name plus whole pairs makes argc odd. An even argc means a flag was left without a
  // value, which the loop never reached.
  if (argc % 2 == 0) return usage();
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  int port = 0;
  std::string_view portText = std::string_view(listen).substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole port text must parse, so "80x" or an empty port fails.
  if (ec != std::errc() || end != portText.data() + portText.size()) return usage();

  FakeRouterAnswers answers;
  if (kind == "google") {
    answers = fakeGoogleWifiAnswers(model);
  } else if (kind == "openwrt") {
    answers = fakeOpenWrtAnswers();
  } else if (kind == "unifi") {
    answers = fakeRouterPageAnswers("UniFi OS");
  } else if (kind == "opnsense") {
    answers = fakeRouterPageAnswers("OPNsense");
  } else if (kind == "plain" || kind == "silent") {
    answers = fakeRouterPageAnswers("Router");
  } else {
    return usage();
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // The stop signals are blocked before the router's threads exist, so those threads inherit the
  // mask. The signals then stay pending for `sigwait` instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto router = FakeRouter::start(listen.substr(0, colon), port, std::move(answers));
  if (!router) {
    std::cerr << "fake-router: " << router.error().text() << "\n";
    return 1;
  }
  (*router)->setSilent(kind == "silent");
  // `endl` flushes at once, so a test reading standard output sees the line as soon as it is
  // written. `port()` gives the real port when 0 was asked.
  std::cout << "listening " << listen.substr(0, colon) << ":" << (*router)->port() << std::endl;

  int signal = 0;
  // Returning after the signal destroys the router, which stops its threads.
  sigwait(&stopSignals, &signal);
  return 0;
}
