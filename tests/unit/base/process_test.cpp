/*
 * Exercises the child-process runner through three entry points. runCapturing feeds a child's
 * standard output to a sink callback chunk by chunk. runWithStreams runs a child on given
 * descriptors and waits, and startDetached launches one without waiting. Tests start real
 * programs, mostly through sh -c, and check the reported Status: exit codes and signals as
 * distinct error kinds, start failures, deadlines, cancellation and sink refusals. Others inspect,
 * through /proc, what the child inherits: descriptors, ignored signals and the null device on
 * unused streams.
 */
#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "unit/base/held_timer_thread.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Only guards against a test that would hang: a wait that passes ends long before.
constexpr auto kHangGuard = 30s;

struct Captured {
  Status status;
  std::string out;
};

// Runs `sh -c script` and collects its whole output.
Captured shell(const std::string& script,
               ContextPtr ctx = Context::withTimeout(Context::background(), 30s),
               StderrMode mode = StderrMode::kDiscard) {
  // Every chunk is appended in arrival order and accepted, so out holds the child's whole standard
  // output whatever the status.
  Captured c;
  c.status = runCapturing(
      ctx, {"sh", {"-c", script}},
      [&](std::string_view chunk) -> Status {
        c.out.append(chunk);
        return {};
      },
      mode);
  return c;
}

// A sink that refuses the chunk that would take it past `cap` bytes.
struct CappedSink {
  size_t cap;
  std::string held;
  Status write(std::string_view chunk) {
    // A chunk that would overflow is refused whole, never partly stored. With cap 65536, exactly
    // 65536 bytes pass and one byte more fails.
    if (held.size() + chunk.size() > cap) return fail("output over the cap");
    held.append(chunk);
    return {};
  }
};

std::filesystem::path tempDir() {
  // mkdtemp replaces XXXXXX in place with a unique suffix and creates the folder.
  char pattern[] = "/tmp/ombrel-process-test-XXXXXX";
  return mkdtemp(pattern);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool processExists(pid_t pid) {
  // Signal 0 only checks for the process. EPERM means it exists but cannot be signalled, so only
  // ESRCH counts as gone; a zombie still counts as existing.
  return kill(pid, 0) == 0 || errno != ESRCH;
}

// Waits (bounded) until `pid` is no longer in the process table.
bool waitGone(pid_t pid) {
  // Polls at most 2000 times 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && processExists(pid); ++i) std::this_thread::sleep_for(5ms);
  return !processExists(pid);
}

}  // namespace

TEST(Process, CapturesStandardOutputAndFindsProgramOnPath) {
  // sh is named without a folder, so it must be found through PATH.
  auto c = shell("printf 'hello\\nworld'");
  ASSERT_TRUE(c.status) << c.status.error().text();
  EXPECT_EQ(c.out, "hello\nworld");
}

TEST(Process, PassesArgumentsUnchangedWithoutAShell) {
  std::string out;
  // printf reuses %s| for every argument; the final empty argument adds a bare |, giving the
  // trailing ||. The shell-looking arguments come through literally.
  auto status = runCapturing(Context::background(),
                             {"printf", {"%s|", "a b", "$HOME", "*", "'q'", ";true", ""}},
                             [&](std::string_view chunk) -> Status {
                               out.append(chunk);
                               return {};
                             });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(out, "a b|$HOME|*|'q'|;true||");
}

TEST(Process, RunsProgramGivenByPath) {
  auto c = Captured{};
  c.status =
      runCapturing(Context::background(), {"/bin/echo", {"ok"}}, [&](std::string_view s) -> Status {
        c.out.append(s);
        return {};
      });
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, "ok\n");
}

TEST(Process, StandardInputIsTheNullDevice) {
  // cat ends at once because its input is already at end of file.
  auto c = shell("cat; echo end");
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, "end\n");
}

TEST(Process, StandardErrorIsReadAndDiscarded) {
  // Far more than a pipe holds: a child blocked on a full stderr would hang.
  auto c = shell("head -c 300000 /dev/zero >&2; echo out");
  ASSERT_TRUE(c.status) << c.status.error().text();
  EXPECT_EQ(c.out, "out\n");
}

TEST(Process, StandardErrorOnTheNullDevice) {
  // $$ is the shell's own pid, so this reads where the shell's descriptor 2 points.
  auto c = shell("readlink /proc/$$/fd/2", Context::background(), StderrMode::kNull);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, "/dev/null\n");
}

TEST(Process, ExitStatusIsAnErrorWithTheStatus) {
  struct Case {
    std::string script;
    int code;
    std::string text;
  };
  // 255, the largest exit status, must be reported as-is.
  for (const Case& tc : std::vector<Case>{
           {"exit 1", 1, "exit status 1"},
           {"echo printed; exit 7", 7, "exit status 7"},
           {"exit 255", 255, "exit status 255"},
       }) {
    auto c = shell(tc.script);
    ASSERT_FALSE(c.status) << tc.script;
    // find returns the error of that kind within the status's error, which carries the numeric
    // code; text() is the message alone.
    const Error* e = c.status.error().find(kExitStatusKind);
    ASSERT_NE(e, nullptr) << tc.script;
    EXPECT_EQ(e->code(), tc.code) << tc.script;
    EXPECT_EQ(c.status.error().text(), tc.text) << tc.script;
    EXPECT_FALSE(c.status.error().is(kSignalKind));
  }
}

TEST(Process, DeathBySignalIsDistinguishable) {
  struct Case {
    std::string script;
    int sig;
    std::string text;
  };
  for (const Case& tc : std::vector<Case>{
           {"kill -TERM $$", SIGTERM, "signal: terminated"},
           {"kill -KILL $$", SIGKILL, "signal: killed"},
           {"kill -SEGV $$", SIGSEGV, "signal: segmentation fault"},
       }) {
    auto c = shell(tc.script);
    ASSERT_FALSE(c.status) << tc.script;
    const Error* e = c.status.error().find(kSignalKind);
    ASSERT_NE(e, nullptr) << tc.script;
    EXPECT_EQ(e->code(), tc.sig);
    EXPECT_EQ(c.status.error().text(), tc.text);
    EXPECT_FALSE(c.status.error().is(kExitStatusKind));
    EXPECT_FALSE(c.status.error().isDeadline());
  }
}

TEST(Process, MissingProgramIsAStartErrorNotAnExitStatus) {
  // Both a bare name searched on PATH and an absolute path are covered, and all three entry points
  // must report not-exist.
  for (std::string program : {"ombrel-no-such-program", "/nonexistent/ombrel-no-such-program"}) {
    bool called = false;
    auto status =
        runCapturing(Context::background(), {program, {}}, [&](std::string_view) -> Status {
          called = true;
          return {};
        });
    ASSERT_FALSE(status) << program;
    EXPECT_TRUE(status.error().isNotExist()) << status.error().text();
    EXPECT_FALSE(status.error().is(kExitStatusKind));
    // The message is start followed by the program, and the sink is never called since nothing
    // ran.
    EXPECT_EQ(status.error().text(), "start " + program + ": No such file or directory");
    EXPECT_FALSE(called);

    auto foreground = runWithStreams(Context::background(), {program, {}});
    ASSERT_FALSE(foreground);
    EXPECT_TRUE(foreground.error().isNotExist());
    auto detached = startDetached({program, {}});
    ASSERT_FALSE(detached);
    EXPECT_TRUE(detached.error().isNotExist());
  }
}

TEST(Process, ProgramThatIsNotExecutableIsAStartError) {
  auto dir = tempDir();
  auto path = dir / "plain";
  // std::ofstream creates the file without execute permission, so starting it fails with EACCES.
  std::ofstream(path) << "#!/bin/sh\necho hi\n";
  auto status = runCapturing(Context::background(), {path.string(), {}},
                             [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), EACCES);
  std::filesystem::remove_all(dir);
}

TEST(Process, SinkGetsEveryByteUpToItsCap) {
  // Exactly the cap: every chunk fits, none is refused and all 65536 bytes arrive.
  CappedSink sink{65536, {}};
  auto status = runCapturing(Context::background(), {"head", {"-c", "65536", "/dev/zero"}},
                             [&](std::string_view s) { return sink.write(s); });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(sink.held.size(), 65536u);
}

TEST(Process, RefusedChunkIsReportedWhenTheChildSucceeds) {
  // The shell ignores SIGPIPE, so its own status stays 0 when the read end closes.
  CappedSink sink{65536, {}};
  auto status = runCapturing(Context::background(),
                             {"sh", {"-c", "trap '' PIPE; head -c 65537 /dev/zero; exit 0"}},
                             [&](std::string_view s) { return sink.write(s); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "output over the cap");
  EXPECT_LE(sink.held.size(), 65536u);
}

TEST(Process, ChildFailureWinsOverRefusedChunk) {
  CappedSink sink{100, {}};
  auto status = runCapturing(Context::background(),
                             {"sh", {"-c", "trap '' PIPE; head -c 100000 /dev/zero; exit 3"}},
                             [&](std::string_view s) { return sink.write(s); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "exit status 3");
  EXPECT_LE(sink.held.size(), 100u);
}

TEST(Process, RefusedChunkClosesThePipeSoAnEndlessWriterEnds) {
  // `yes` never stops by itself: only a closed read end (EPIPE) ends it.
  CappedSink sink{1000, {}};
  auto ctx = Context::withTimeout(Context::background(), 60s);
  // The 60 s deadline is only a guard: ctx->done() staying false shows the run ended through the
  // refused chunk, not the deadline.
  auto status = runCapturing(ctx, {"sh", {"-c", "trap '' PIPE; yes; exit 0"}},
                             [&](std::string_view s) { return sink.write(s); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "output over the cap");
  EXPECT_FALSE(ctx->done());
}

TEST(Process, ChildStillRunningAtTheDeadlineIsKilledAndReaped) {
  // The deadline takes effect only once the child has printed its pid and
  // the pid has been read: output still unread at the deadline is dropped.
  HeldTimerThread timer;
  ASSERT_TRUE(timer.holding());
  std::promise<void> pidRead;
  auto running = pidRead.get_future();
  std::string out;
  Status status;
  // runCapturing runs on its own thread so the test can wait for the pid while the child sleeps.
  std::jthread run([&] {
    status = runCapturing(Context::withTimeout(Context::background(), 300ms),
                          {"sh", {"-c", "echo $$; exec sleep 60"}},
                          [&](std::string_view chunk) -> Status {
                            // Fires when a chunk completes the first line, the echoed pid; sleep
                            // prints nothing after it.
                            const bool lineEnds = !out.ends_with('\n') && chunk.ends_with('\n');
                            out.append(chunk);
                            if (lineEnds) pidRead.set_value();
                            return {};
                          });
  });
  // If the pid does not arrive within kHangGuard the test fails here but still releases the timer,
  // so the run thread can end.
  EXPECT_EQ(running.wait_for(kHangGuard), std::future_status::ready);
  timer.release();
  run.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "signal: killed");
  EXPECT_TRUE(status.error().is(kSignalKind));
  EXPECT_TRUE(status.error().isDeadline());
  ASSERT_TRUE(out.ends_with('\n')) << out;
  // stoi reads the leading digits and stops at the newline.
  pid_t pid = std::stoi(out);
  // This is checked after runCapturing returned, so the killed child must already have been waited
  // for.
  EXPECT_FALSE(processExists(pid)) << "the child is neither running nor a zombie";
}

TEST(Process, CancelKillsOnlyThatChild) {
  auto ctx = Context::withCancel(Context::background());
  auto dir = tempDir();
  const auto started = dir / "started";
  const auto siblingStarted = dir / "sibling-started";
  const auto cancelled = dir / "cancelled";
  // The sibling runs until the cancel is over, so that the cancel could reach it.
  auto other = Context::withTimeout(Context::background(), 30s);
  std::jthread sibling([&] {
    // The sibling marks its start and waits for the cancelled marker, which the test writes only
    // after the cancelled run returns. It then records that it survived.
    shell(fmt::format("touch {}; until [ -e {} ]; do sleep 0.01; done; echo survived > {}",
                      siblingStarted.string(), cancelled.string(), (dir / "sibling").string()),
          other);
  });
  // Cancels once both children run: a cancel before the start would start nothing.
  std::jthread canceller([&] {
    // Polls up to 3000 times 10 ms, about 30 seconds, and cancels even if a marker never appears.
    for (int i = 0;
         i < 3000 && !(std::filesystem::exists(started) && std::filesystem::exists(siblingStarted));
         ++i)
      std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  // exec replaces the shell with sleep, so the killed process is the sleeping one itself.
  auto c = shell("touch " + started.string() + " && exec sleep 60", ctx);
  // Lets the sibling finish; without this marker it would wait until its 30 s timeout.
  std::ofstream(cancelled).close();
  ASSERT_FALSE(c.status);
  // The error carries both the cancellation kind and the SIGKILL, telling why and how the child
  // ended.
  EXPECT_TRUE(c.status.error().is(kCanceledKind));
  EXPECT_EQ(c.status.error().text(), "signal: killed");
  sibling.join();
  EXPECT_EQ(readFile(dir / "sibling"), "survived\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, EndedContextStartsNothing) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  auto dir = tempDir();
  // Nothing starts, so no file appears and the error is the context's own message.
  auto c = shell("touch " + (dir / "started").string(), ctx);
  ASSERT_FALSE(c.status);
  EXPECT_EQ(c.status.error().text(), "context canceled");
  // runWithStreams also refuses a context that has already ended.
  auto fg = runWithStreams(ctx, {"touch", {(dir / "started").string()}});
  ASSERT_FALSE(fg);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  std::filesystem::remove_all(dir);
}

TEST(Process, DescriptorsAboveTwoAreNotInherited) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // $$ is the shell, so ls's own descriptor on the /proc folder is not listed. Only 0, 1 and 2
  // remain, although the test holds an inheritable descriptor open.
  auto c = shell("ls /proc/$$/fd");
  close(leaked);
  ASSERT_TRUE(c.status);
  EXPECT_EQ(c.out, "0\n1\n2\n");
}

TEST(Process, IgnoredSigpipeIsResetAndOtherIgnoredSignalsPassOn) {
  // Both signals are ignored in the test process only for this run and restored right after, so
  // later tests see the usual handling.
  auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
  auto previousHup = std::signal(SIGHUP, SIG_IGN);
  auto c = shell("sed -n 's/^SigIgn:\\t//p' /proc/$$/status");
  std::signal(SIGPIPE, previousPipe);
  std::signal(SIGHUP, previousHup);
  ASSERT_TRUE(c.status);
  // SigIgn is a hex mask where signal n is bit n-1: SIGPIPE, 13 on Linux, is bit 12, and SIGHUP,
  // 1, is bit 0.
  unsigned long long ignored = std::stoull(c.out, nullptr, 16);
  // The child must see SIGPIPE back at its default while SIGHUP stays ignored.
  EXPECT_EQ((ignored >> (SIGPIPE - 1)) & 1, 0u) << c.out;
  EXPECT_EQ((ignored >> (SIGHUP - 1)) & 1, 1u) << c.out;
}

TEST(Process, ProgramsAreNeverTakenFromRelativeFoldersOfPath) {
  auto dir = tempDir();
  std::filesystem::path script = dir / "ombrel-probe-program";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  // owner_all gives read, write and execute to the owner only (0700), making the script runnable.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto cwd = std::filesystem::current_path();
  // With the script's folder as the working folder, a lookup through any relative PATH entry would
  // find it.
  std::filesystem::current_path(dir);
  struct Case {
    std::string path;
    bool found;
  } cases[] = {{".", false},         {"", false},
               {"::", false},        {"relative", false},
               {dir.string(), true}, {fmt::format(".:{}", dir.string()), true}};
  // To a shell, empty entries and . mean the working folder. Here they, and "relative", must find
  // nothing, while the absolute folder finds the script even when . comes first.
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto status = runCapturing(Context::background(), {"ombrel-probe-program", {}},
                               [](std::string_view) -> Status { return {}; });
    EXPECT_EQ(status.has_value(), c.found) << "PATH=" << c.path;
    if (!c.found) {
      EXPECT_TRUE(status.error().isNotExist()) << status.error().text();
    }
  }
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

TEST(Process, ForegroundRunGetsTheGivenStreamsAndReportsTheStatus) {
  auto dir = tempDir();
  std::ofstream(dir / "in") << "from stdin\n";
  // These descriptors are close-on-exec, so the child sees them only on the streams runWithStreams
  // puts them on.
  int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto status = runWithStreams(Context::background(),
                               {"sh", {"-c", "cat; echo to-stderr >&2; exit 4"}}, {in, out, err});
  close(in);
  close(out);
  close(err);
  ASSERT_FALSE(status);
  // Exit status 4 is reported after cat copied the input and the shell wrote to its stderr.
  EXPECT_EQ(status.error().find(kExitStatusKind)->code(), 4);
  EXPECT_EQ(readFile(dir / "out"), "from stdin\n");
  EXPECT_EQ(readFile(dir / "err"), "to-stderr\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, ForegroundRunWithStreamsSwapped) {
  // The child's stdout is our stderr's file and the other way round.
  auto dir = tempDir();
  int a = open((dir / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int b = open((dir / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Our stdout and stderr are saved, pointed at files a and b for the run, then restored.
  int saved1 = dup(1), saved2 = dup(2);
  dup2(a, 1);
  dup2(b, 2);
  auto status =
      runWithStreams(Context::background(), {"sh", {"-c", "echo out; echo err >&2"}}, {0, 2, 1});
  dup2(saved1, 1);
  dup2(saved2, 2);
  close(saved1);
  close(saved2);
  close(a);
  close(b);
  ASSERT_TRUE(status);
  EXPECT_EQ(readFile(dir / "a"), "err\n");
  EXPECT_EQ(readFile(dir / "b"), "out\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, ForegroundRunKilledWhenTheContextEnds) {
  // The deadline takes effect only once the child runs. The timer thread is
  // started and held first, so that its own start, which a busy machine can
  // make slower than the deadline, falls before the context is made.
  HeldTimerThread timer;
  ASSERT_TRUE(timer.holding());
  auto dir = tempDir();
  const auto started = dir / "started";
  Status status;
  std::jthread run([&] {
    status = runWithStreams(Context::withTimeout(Context::background(), 200ms),
                            {"sh", {"-c", "touch " + started.string() + " && exec sleep 60"}});
  });
  // Polls up to 3000 times 10 ms, about 30 seconds, for the child's marker file.
  for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(started)) << "the child started";
  timer.release();
  run.join();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(status);
  const Error* killed = status.error().find(kSignalKind);
  ASSERT_NE(killed, nullptr) << status.error().text();
  // The timeout kills with SIGKILL, and the error carries both the signal and the deadline.
  EXPECT_EQ(killed->code(), SIGKILL);
  EXPECT_TRUE(status.error().isDeadline());
}

TEST(Process, DetachedStartPutsStreamsOnNullAndLeavesNoZombie) {
  auto dir = tempDir();
  auto report = dir / "report";
  // The command substitutions run in subshells; /proc/$$ is the shell started here.
  std::string script = "r=" + report.string() +
                       "; s=\"$$ $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\"; "
                       "echo $s > $r.tmp; mv $r.tmp $r";
  ASSERT_TRUE(startDetached({"sh", {"-c", script}}));
  // Polls up to 2000 times 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !std::filesystem::exists(report); ++i)
    std::this_thread::sleep_for(5ms);
  std::istringstream lines(readFile(report));
  pid_t pid = 0;
  lines >> pid;
  std::string in, out, err;
  lines >> in >> out >> err;
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  ASSERT_GT(pid, 0);
  // The detached child exits right after writing; its pid leaving the table shows it was reaped.
  EXPECT_TRUE(waitGone(pid)) << "the detached child stays as a zombie";
  std::filesystem::remove_all(dir);
}
