// The one way this program starts other programs: posix_spawn, no shell, the
// arguments passed as given, a program without a slash found on PATH (its
// absolute folders only), the environment inherited and every descriptor
// above 2 closed in the child. The child starts with no signal blocked and
// SIGPIPE at its default action; a signal that this process ignores stays
// ignored (nohup's SIGHUP), and a caught one is at its default, as after any
// exec.
//
// Three forms:
//   runCapturing   waits for the child under a context; stdin on /dev/null,
//                  stdout through a pipe into a sink that may refuse a chunk
//                  (the byte caps of the callers), stderr read and thrown away
//                  (or null / inherited). The child is killed (SIGKILL, that
//                  child only) and reaped when the context ends first.
//   runWithStreams waits for the child, which gets the given three descriptors
//                  unchanged (a foreground run with the caller's own streams).
//   startDetached  starts the child with all three streams on /dev/null and
//                  returns once it runs; a thread of its own reaps it later.
//
// Errors: a start failure is the system error of posix_spawnp (kSystemKind,
// ENOENT for a missing program, text "start <program>: <strerror>"); an exit
// with status N > 0 is kExitStatusKind with code N, text "exit status N"; a
// death by signal S is kSignalKind with code S, text "signal: killed" (the
// lower-cased strsignal). A child killed because the context ended gives
// "signal: killed" with the context's error as its cause (isDeadline() works).
// Every function may run on any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ombrel {

inline constexpr ErrorKind kExitStatusKind{"exit status"};  // code: the exit status (> 0)
inline constexpr ErrorKind kSignalKind{"signal"};           // code: the signal number

// A program and its arguments (argv[1...]); argv[0] is `program` as given.
struct ProcessCommand {
  std::string program;  // a path, or a name looked up on PATH when it holds no slash
  std::vector<std::string> args;
};

// Receives the child's standard output chunk by chunk, on the calling thread
// of runCapturing. Returning an error refuses the chunk: reading stops, the
// pipe's read end is closed, and the child is still waited for.
using OutputSink = std::function<Status(std::string_view chunk)>;

// Where a captured run's standard error goes.
enum class StderrMode {
  kDiscard,  // through a pipe, read and thrown away
  kNull,     // /dev/null
  kInherit,  // the caller's own standard error
};

// Runs `command` and waits until it has ended and its output has been read
// (or refused). Returns, in this order of precedence: the start error; the
// child's own failure (exit status, signal, killed at the context's end); the
// sink's error when it refused a chunk (returned as the sink made it); the
// context's error when it ended while output was still being read; else
// success.
Status runCapturing(const ContextPtr& ctx, const ProcessCommand& command,
                    const OutputSink& stdoutSink, StderrMode stderrMode = StderrMode::kDiscard);

// The three descriptors a child of runWithStreams gets as its 0, 1 and 2.
struct ProcessStreams {
  int in = 0;
  int out = 1;
  int err = 2;
};

// Runs `command` with `streams` as its standard streams and waits for it.
// Returns success for exit status 0, else the start, exit-status or signal
// error. When `ctx` ends first, the child is killed and reaped.
Status runWithStreams(const ContextPtr& ctx, const ProcessCommand& command,
                      ProcessStreams streams = {});

// Starts `command` with stdin, stdout and stderr on /dev/null and returns once
// it has started, or the start error. The child is not waited for by the
// caller; a detached thread reaps it when it ends, so no zombie stays behind.
Status startDetached(const ProcessCommand& command);

}  // namespace ombrel
