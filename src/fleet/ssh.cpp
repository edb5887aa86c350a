#include "fleet/ssh.h"

#include "base/process.h"
#include "fleet/address.h"

namespace ombrel {

Result<std::size_t> fleetLimitedOutput::Write(std::string_view chunk) {
  if (static_cast<std::int64_t>(buffer.size() + chunk.size()) > limit) {
    return fail("SSH output exceeds limit");
  }
  buffer.append(chunk);
  return chunk.size();
}

Result<std::string> fleetSSH(const ContextPtr& ctx, std::string_view target,
                             std::string_view command, Clock::duration timeout) {
  if (!fleetSafeSSH(target)) return fail("invalid SSH host");
  auto runCtx = Context::withTimeout(ctx, timeout);
  // The options: never prompt, connect within 5 seconds, and never accept a
  // host key that is unknown or changed; "--" keeps the target from being
  // read as an option.
  ProcessCommand ssh{
      "ssh",
      {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "StrictHostKeyChecking=yes", "--",
       std::string(target), std::string(command)}};
  fleetLimitedOutput output{.buffer = {}, .limit = kSSHOutputLimit};
  Status run = runCapturing(
      runCtx, ssh,
      [&output](std::string_view chunk) -> Status {
        if (auto written = output.Write(chunk); !written) return fail(written.error());
        return {};
      },
      StderrMode::kDiscard);
  if (!run) return fail(run.error());
  return std::move(output.buffer);
}

}  // namespace ombrel
