#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/env.h"

extern char** environ;

namespace ombrel {
namespace {

constexpr size_t kReadChunk = 32 * 1024;

// The file to run for `program`: the program itself when it holds a slash,
// else the first executable file of that name in an absolute folder of PATH.
// Empty and relative entries of PATH are passed over, so that a program is
// never taken from the working folder by accident.
Result<std::string> programPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const std::string path = env("PATH");
  std::string_view folders = path;
  for (;;) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = std::string(folder) + "/" + program;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return fail(Error::fromErrno(ENOENT, "start " + program));
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> openNull(int mode) {
  int fd = ::open("/dev/null", mode | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open /dev/null"));
  return UniqueFd(fd);
}

Error signalError(int sig) {
  const char* description = sigdescr_np(sig);
  std::string name = description != nullptr ? description : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
  return Error(kSignalKind, sig, "signal: " + name);
}

Status statusFromWait(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return fail(Error(kExitStatusKind, code, "exit status " + std::to_string(code)));
  }
  if (WIFSIGNALED(status)) return fail(signalError(WTERMSIG(status)));
  return fail(Error("unexpected wait status " + std::to_string(status)));
}

// The spawn attributes and file actions of one start, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Starts `command` with `in`, `out` and `err` as its descriptors 0, 1 and 2.
Result<pid_t> spawn(const ProcessCommand& command, int in, int out, int err) {
  // The given descriptors may themselves be 0 to 2 in another order; copies
  // above 2 keep one dup2 from overwriting the source of the next.
  UniqueFd sources[3];
  const int given[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    int fd = fcntl(given[i], F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(Error::fromErrno(errno, "start " + command.program));
    sources[i] = UniqueFd(fd);
  }

  SpawnSetup setup;
  for (int i = 0; i < 3; ++i)
    posix_spawn_file_actions_adddup2(&setup.actions_, sources[i].get(), i);
  // Sockets and files of this process that lack close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);

  // The child starts with no signal blocked. SIGPIPE, which this process
  // may ignore for its sockets, is back at its default; any other signal that
  // this process ignores stays ignored, as the user asked (nohup's SIGHUP).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setsigmask(&setup.attr_, &mask);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto path = programPath(command.program);
  if (!path) return fail(path.error());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) return fail(Error::fromErrno(rc, "start " + command.program));
  return pid;
}

// A started child that may be killed from another thread until it is reaped.
// The zombie is only reaped after `ended_` is set under the lock, so the pid
// cannot belong to another process while kill() may still use it.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  // Sends SIGKILL unless the child has ended.
  void kill() {
    std::lock_guard lock(mu_);
    if (!ended_ && ::kill(pid_, SIGKILL) == 0) killed_ = true;
  }

  // Waits for the child to end, reaps it and returns its outcome. A kill()
  // that ended it has said so before this sees the end, since both hold the
  // lock: `killed()` is then true.
  Status wait() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
    }
    return statusFromWait(status);
  }

  // Whether kill() sent its signal; read once wait() has returned.
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool ended_ = false;
  bool killed_ = false;
};

// The outcome of a child that the context may have killed: the signal error
// then carries the context's reason as its cause.
Status childOutcome(Child& child, const ContextPtr& ctx) {
  Status outcome = child.wait();
  if (!outcome && child.killed() && outcome.error().is(kSignalKind)) {
    if (auto reason = ctx->err()) return fail(Error::withCause(outcome.error(), *reason));
  }
  return outcome;
}

// Reads the child's output until both pipes are at their end, the sink
// refuses a chunk (stdout is then closed), or `ended` says the context
// ended. Returns the first error met while reading.
std::optional<Error> pumpOutput(UniqueFd& out, UniqueFd& err, const ContextWakeFd& ended,
                                const OutputSink& sink, const ContextPtr& ctx) {
  std::optional<Error> problem;
  std::string buffer(kReadChunk, '\0');
  while (out.valid() || err.valid()) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {ended.fd(), POLLIN, 0};
    int outIndex = -1, errIndex = -1;
    if (out.valid()) {
      outIndex = static_cast<int>(count);
      fds[count++] = {out.get(), POLLIN, 0};
    }
    if (err.valid()) {
      errIndex = static_cast<int>(count);
      fds[count++] = {err.get(), POLLIN, 0};
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      problem = Error::fromErrno(errno, "poll");
      break;
    }
    if (fds[0].revents != 0) {
      problem = ctx->err().value_or(Error(kCanceledKind, 0, "context canceled"));
      break;
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      ssize_t n = read(out.get(), buffer.data(), buffer.size());
      if (n > 0) {
        if (Status accepted = sink(std::string_view(buffer.data(), static_cast<size_t>(n)));
            !accepted) {
          problem = accepted.error();
          out.close();
        }
      } else if (n == 0) {
        out.close();
      } else if (errno != EINTR && errno != EAGAIN) {
        problem = Error::fromErrno(errno, "read output");
        out.close();
      }
      if (problem) break;
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0) {
      ssize_t n = read(err.get(), buffer.data(), buffer.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) err.close();
    }
  }
  // Whatever is left unread: closing lets a writer fail instead of blocking.
  out.close();
  err.close();
  return problem;
}

}  // namespace

Status runCapturing(const ContextPtr& ctx, const ProcessCommand& command,
                    const OutputSink& stdoutSink, StderrMode stderrMode) {
  if (auto reason = ctx->err()) return fail(*reason);

  auto in = openNull(O_RDONLY);
  if (!in) return fail(in.error());
  auto out = makePipe();
  if (!out) return fail(out.error());
  Pipe errPipe;
  UniqueFd errNull;
  int errTarget = STDERR_FILENO;
  if (stderrMode == StderrMode::kDiscard) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    errPipe = std::move(*p);
    errTarget = errPipe.write.get();
  } else if (stderrMode == StderrMode::kNull) {
    auto n = openNull(O_WRONLY);
    if (!n) return fail(n.error());
    errNull = std::move(*n);
    errTarget = errNull.get();
  }
  ContextWakeFd ended(ctx);
  if (!ended.valid()) return fail(Error::fromErrno(ended.error(), "eventfd"));

  auto pid = spawn(command, in->get(), out->write.get(), errTarget);
  if (!pid) return fail(pid.error());
  out->write.close();
  errPipe.write.close();

  Child child(*pid);
  std::optional<Error> readProblem;
  {
    Context::Subscription onEnd(ctx, [&child] { child.kill(); });
    readProblem = pumpOutput(out->read, errPipe.read, ended, stdoutSink, ctx);
    Status outcome = childOutcome(child, ctx);
    if (!outcome) return outcome;
  }
  if (readProblem) return fail(*readProblem);
  return {};
}

Status runWithStreams(const ContextPtr& ctx, const ProcessCommand& command,
                      ProcessStreams streams) {
  if (auto reason = ctx->err()) return fail(*reason);
  auto pid = spawn(command, streams.in, streams.out, streams.err);
  if (!pid) return fail(pid.error());
  Child child(*pid);
  Context::Subscription onEnd(ctx, [&child] { child.kill(); });
  return childOutcome(child, ctx);
}

Status startDetached(const ProcessCommand& command) {
  auto null = openNull(O_RDWR);
  if (!null) return fail(null.error());
  auto pid = spawn(command, null->get(), null->get(), null->get());
  if (!pid) return fail(pid.error());
  std::thread([child = *pid] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ombrel
