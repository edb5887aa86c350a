// The entry of ombrel-server: the import-nlbwmon command, or the options, the
// version, the interrupt and terminate signals and the server run.
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/patterns.h"
#include "server/flags.h"
#include "server/import_command.h"
#include "server/options.h"
#include "server/run.h"
#include "server/startup_page.h"
#include "server/version.h"

namespace {

using namespace ombrel;

// Blocks SIGINT and SIGTERM in every thread and takes them on a thread of its
// own: the first cancels the returned context, later ones are ignored, and
// neither ends the process while the run goes on.
ContextPtr catchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ContextPtr ctx = Context::withCancel(Context::background());
  std::thread([set, ctx] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) ctx->cancel();
    }
  }).detach();
  return ctx;
}

int serverMain(const std::vector<std::string>& args) {
  auto opts = parseOptions(args, std::cout);
  if (!opts) {
    if (opts.error().is(kHelpRequestedKind)) return 0;
    startupError(opts.error());
    return 1;
  }
  if (opts->showVersion) {
    std::cout << "Ombrel " << appVersion << '\n';
    return 0;
  }
  ContextPtr signals = catchSignals();
  if (auto ran = run(signals, *opts); !ran) {
    startupError(ran.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  patterns();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args.front() == "import-nlbwmon") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto imported = importNLBW(rest, std::cout, std::cerr);
    std::cout.flush();
    if (!imported && !imported.error().is(kHelpRequestedKind)) {
      std::cerr << "Ombrel: " << imported.error().text() << '\n';
      return 2;
    }
    return 0;
  }
  return serverMain(args);
}
