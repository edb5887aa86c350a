/*
 * Builds the server's options. The port and poll-interval environment variables are parsed and
 * checked first. Each option is then defined on a FlagSet with its environment-derived default,
 * the command line is parsed over those defaults, and the final values are range-checked. The
 * usage text is a fixed header followed by the FlagSet's defaults listing.
 */
#include "server/options.h"

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/env.h"
#include "base/ip.h"
#include "server/flags.h"
#include "server/version.h"

namespace ombrel {

namespace {

constexpr std::int64_t kDefaultPort = 9999;
constexpr std::int64_t kDefaultPollSeconds = 17;
constexpr std::int64_t kMaxPort = 65535;

void writeUsage(std::ostream& out, const FlagSet& flags) {
  out << fmt::format("Ombrel {} \u2014 a Pi-hole dashboard.\n", appVersion) << "\n"
      << "Open the app to start, or use:\n"
      << "  ombrel --demo\n"
      << "  ombrel --open=false\n"
      << "\n";
  flags.printDefaults();
}

// Only the literal "localhost" is accepted as a name; any other bind value must parse as an IP
// address.
bool validBind(const std::string& bind) {
  return bind == "localhost" || IPAddress::parse(bind).has_value();
}

}  // namespace

bool desktop() {
  return true;
}

Result<options> parseOptions(std::span<const std::string> arguments, std::ostream& output) {
  options o;
  FlagSet flags("ombrel", output);

  // The environment value, or the default as text, goes through the same decimal parse, so an
  // unset variable yields the default.
  auto port = parseDecimalInt(env("TARVOLIN_PORT", std::to_string(kDefaultPort)));
  if (!port) return fail("TARVOLIN_PORT must be a number");

  // A number of seconds whose nanoseconds do not fit the duration type is
  // refused like any other unusable value.
  constexpr std::int64_t kMaxPollSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  auto pollSeconds = parseDecimalInt(env("TARVOLIN_POLL_S", std::to_string(kDefaultPollSeconds)));
  // TARVOLIN_POLL_S=0, or anything above 9223372036 seconds, fails here before any option is
  // defined.
  if (!pollSeconds || *pollSeconds <= 0 || *pollSeconds > kMaxPollSeconds) {
    return fail("TARVOLIN_POLL_S must be a positive number of seconds");
  }

  // Only the exact text "1" turns demo on by default; the flag can still override it either way.
  flags.boolVar(&o.demo, "demo", env("TARVOLIN_DEMO", "") == "1",
                "Use synthetic data; do not contact Pi-holes or routers");
  flags.boolVar(&o.open, "open", desktop(), "Open your browser when the app starts");
  flags.boolVar(&o.showVersion, "version", false, "Show the app version");
  flags.stringVar(&o.bind, "bind", env("TARVOLIN_BIND", "127.0.0.1"),
                  "Listen address (keep loopback for local use)");
  // The environment port is not range-checked until after parsing, so a bad TARVOLIN_PORT fails
  // with the same message as a bad --port.
  flags.intVar(&o.port, "port", *port, "Listen port (0 chooses a free port)");
  flags.stringVar(&o.configDir, "config-dir", "",
                  "Folder for settings (defaults to your user app-data folder)");
  flags.stringVar(&o.hosts, "hosts", env("TARVOLIN_HOSTS", ""),
                  "Optional existing hosts.json path");
  flags.stringVar(&o.traffic, "traffic-file", env("TARVOLIN_TRAFFIC_FILE", ""),
                  "Optional traffic snapshot path");
  flags.durationVar(&o.poll, "poll", std::chrono::seconds(*pollSeconds),
                    "Pi-hole refresh interval");
  flags.setUsage([&] { writeUsage(output, flags); });

  if (auto parsed = flags.parse(arguments); !parsed) return fail(parsed.error());
  if (!flags.args().empty()) return fail("unexpected argument; use --help for options");
  if (o.port < 0 || o.port > kMaxPort) return fail("port must be between 0 and 65535");
  // --poll accepts any duration text, so a value such as 500ms parses and is refused only here.
  if (o.poll < std::chrono::seconds(1)) return fail("poll interval must be at least one second");
  if (!validBind(o.bind)) return fail("bind must be an IP address or localhost");
  return o;
}

}  // namespace ombrel
