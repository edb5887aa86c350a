// Runs one shell command on a Pi-hole's host through the system's OpenSSH
// client, non-interactively and within a time-out, and returns what the
// command printed on its standard output, at most 64 KiB of it.
//
// `fleetSSH` keeps no state: any number of calls may run at once, each with
// its own process, pipe and capture buffer. It logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ombrel {

// The most standard output one SSH run may print.
inline constexpr std::int64_t kSSHOutputLimit = 65536;

// The capture buffer of one SSH run: `Write` takes a chunk whole when the
// bytes held plus the chunk stay within `limit`, and otherwise takes nothing
// and fails with "SSH output exceeds limit". So `buffer` never holds more
// than `limit` bytes.
struct fleetLimitedOutput {
  std::string buffer;
  std::int64_t limit = 0;

  // Appends `chunk` and returns its length, or the error.
  Result<std::size_t> Write(std::string_view chunk);
};

// Runs `command` (one argument, read by the remote login shell) on `target`
// ([user@]host, checked with `fleetSafeSSH`; "invalid SSH host" without
// starting anything when refused) with `ssh -o BatchMode=yes -o
// ConnectTimeout=5 -o StrictHostKeyChecking=yes -- target command`, found on
// PATH, within `timeout` and `ctx`. Returns the whole standard output
// unchanged when ssh exits with status 0; otherwise the error: the process's
// own (cannot start, "exit status N", "signal: killed" at the time-out), or
// "SSH output exceeds limit" when it printed more than kSSHOutputLimit bytes
// and did not itself fail. Standard error is read and thrown away.
Result<std::string> fleetSSH(const ContextPtr& ctx, std::string_view target,
                             std::string_view command, Clock::duration timeout);

}  // namespace ombrel
