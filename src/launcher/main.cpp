// ombrel-launcher: starts the ombrel-server that lies beside the launcher's
// real path with the launcher's own arguments. Without arguments the server
// is started detached and the launcher ends at once; with arguments it runs
// in the foreground and its exit code is passed on.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "launcher/launch.h"

namespace {

int couldNotStart(const ombrel::Error& error) {
  std::fprintf(stderr, "Ombrel could not start: %s\n", error.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = ombrel::currentFolder();
  auto self = ombrel::launcherPath(folder);
  if (!self) return couldNotStart(self.error());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool wait = !args.empty();
  auto launched =
      ombrel::launch(ombrel::serverPathBeside(*self), args, wait,
                     ombrel::ProcessStreams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  if (launched) return 0;
  // A server that ended on its own with a failure has said why itself.
  if (const ombrel::Error* exit = launched.error().find(ombrel::kExitStatusKind)) {
    return exit->code();
  }
  return couldNotStart(launched.error());
}
