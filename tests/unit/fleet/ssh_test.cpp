/*
 * Tests of fleetSSH, which runs one command on a remote host through the `ssh` program found on
 * PATH, and of fleetLimitedOutput, which caps how much standard output is kept. Each fixture test
 * puts a fake `ssh` first on PATH. The fake is steered by FAKE_SSH_* environment variables and
 * writes each argument it receives to a log file. The tests check that bad targets are refused
 * before any process starts, that the arguments are passed exactly, and how exit status, output
 * size, time-out and cancellation each become an error.
 */
#include "fleet/ssh.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "fakes/fake_ssh_on_path.h"
#include "fakes/netns.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Copies the whole file into a string. If the file does not exist, nothing is copied and the
// result is empty; the canceller in CallerGivingUpKillsTheCommand relies on this while it waits
// for the pid file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits text at line feeds. The fake's log holds one argument per line, so comparing the result
// with a vector checks both the order and the count of arguments.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True when this process has no child left, running or not yet reaped.
bool noChildLeft() {
  // WNOWAIT only looks and leaves any exited child unreaped, so the check itself changes nothing.
  // ECHILD means there is no child at all, whether running or a zombie.
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Each test runs with tests/fakes/fake-ssh first on PATH as `ssh`.
class FleetSSH : public testing::Test {
 protected:
  std::filesystem::path log() const { return fake_.logPath(); }
  // fake_ must be declared before dir_, because dir_ is initialised from it and members are built
  // in declaration order.
  FakeSSHOnPath fake_;
  const std::filesystem::path dir_ = fake_.folder();
};

// The defaults are a valid target, a harmless command, a 15 s time-out and a background context,
// so most tests only vary the environment.
Result<std::string> run(std::string_view target = "pi@192.168.1.5",
                        std::string_view command = "true", Clock::duration timeout = 15s,
                        ContextPtr ctx = Context::background()) {
  return fleetSSH(ctx, target, command, timeout);
}

}  // namespace

// Write accepts a chunk only if it fits whole in the remaining room, and returns its length. Here
// 5 + 0 + 5 bytes fill the limit of 10 exactly, and the next byte is refused with the buffer left
// as it was.
TEST(FleetLimitedOutput, TakesWholeChunksUpToTheLimitAndNothingBeyond) {
  fleetLimitedOutput out{.buffer = {}, .limit = 10};
  EXPECT_EQ(out.Write("12345").value(), 5u);
  EXPECT_EQ(out.Write("").value(), 0u);
  EXPECT_EQ(out.Write("67890").value(), 5u) << "exactly the limit is accepted";
  auto over = out.Write("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "SSH output exceeds limit");
  EXPECT_EQ(out.buffer, "1234567890");

  fleetLimitedOutput big{.buffer = {}, .limit = 4};
  ASSERT_FALSE(big.Write("12345")) << "a chunk larger than the rest is refused whole";
  EXPECT_EQ(big.buffer, "");
}

// Each target must fail with "invalid SSH host". The 254-character target is one past the 253
// characters accepted in the next test.
TEST_F(FleetSSH, RefusesUnsafeTargetsWithoutStartingAProcess) {
  for (std::string target : {
           std::string("-oProxyCommand=touch /tmp/x"),  // would be read as an option
           std::string(""),                             // empty
           std::string("pi@host name"),                 // blank
           std::string("pi@host;reboot"),               // shell character
           std::string("pi@host|cat"),                  // shell character
           std::string("$(reboot)"),                    // shell character
           std::string("pi@host\n"),                    // trailing line feed
           std::string(254, 'a'),                       // too long
       }) {
    auto out = run(target);
    ASSERT_FALSE(out) << target;
    EXPECT_EQ(out.error().text(), "invalid SSH host") << target;
  }
  // The fake creates the log on every run, so a missing log proves that it never ran.
  EXPECT_FALSE(std::filesystem::exists(log())) << "no process was started";
}

TEST_F(FleetSSH, PassesExactlyTheNineArguments) {
  const std::string command =
      "apt list --upgradable 2>/dev/null | grep -c upgradable; stat -c %Y /var/lib/apt/lists";
  for (std::string target : std::vector<std::string>{"pi@192.168.1.5", "pi@[fd00::5]",
                                                     "_admin@pihole.lan", std::string(253, 'a')}) {
    // Removing the log first makes each round read only its own run's arguments.
    std::filesystem::remove(log());
    ASSERT_TRUE(run(target, command)) << target;
    // The `--` before the target ends ssh's options, so the target can never be read as an option.
    // The command reaches the fake as a single argument, with its pipes and redirections
    // unexpanded.
    EXPECT_EQ(lines(readFile(log())),
              (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o",
                                        "StrictHostKeyChecking=yes", "--", target, command, "--"}));
  }
}

// Leading blanks and empty trailing lines must come back untrimmed.
TEST_F(FleetSSH, ReturnsStandardOutputUnchanged) {
  setenv("FAKE_SSH_STDOUT", "  3\n1700000000\n\n", 1);
  auto out = run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "  3\n1700000000\n\n");
}

// 65536 bytes is the largest output accepted; FailsOnOutputOverTheLimit shows that 65537 already
// fails.
TEST_F(FleetSSH, ReturnsExactlyTheLimitWhole) {
  setenv("FAKE_SSH_STDOUT_BYTES", "65536", 1);
  auto out = run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, std::string(65536, 'x'));
}

TEST_F(FleetSSH, FailsOnOutputOverTheLimit) {
  for (const char* bytes : {"65537", "1000000"}) {
    setenv("FAKE_SSH_STDOUT_BYTES", bytes, 1);
    auto out = run();
    ASSERT_FALSE(out) << bytes;
    EXPECT_EQ(out.error().text(), "SSH output exceeds limit") << bytes;
  }
}

// When both errors happen, the non-zero exit status is reported rather than the size error.
TEST_F(FleetSSH, OwnFailureWinsOverOutputOverTheLimit) {
  setenv("FAKE_SSH_STDOUT_BYTES", "70000", 1);
  setenv("FAKE_SSH_EXIT", "1", 1);
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "exit status 1");
}

// Standard error is neither returned nor treated as a failure.
TEST_F(FleetSSH, OutputOnlyOnStandardErrorGivesEmptyTextAndNoError) {
  setenv("FAKE_SSH_STDERR", "Warning: Permanently added the host key.\n", 1);
  auto out = run();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "");
}

TEST_F(FleetSSH, NonZeroExitStatusFailsWhateverWasPrinted) {
  struct Case {
    const char* status;
    const char* text;
  };
  // Both 1 and 255 must give "exit status N" of kExitStatusKind, even though the command printed
  // output.
  for (const Case& tc : {Case{"1", "exit status 1"}, Case{"255", "exit status 255"}}) {
    setenv("FAKE_SSH_STDOUT", "12\n", 1);
    setenv("FAKE_SSH_EXIT", tc.status, 1);
    auto out = run();
    ASSERT_FALSE(out) << tc.status;
    EXPECT_EQ(out.error().text(), tc.text);
    EXPECT_TRUE(out.error().is(kExitStatusKind));
  }
}

TEST_F(FleetSSH, CommandStillRunningAtTheTimeOutIsKilled) {
  // A process of its own, whose only child is the one run here: the time-out
  // may come before the fake has even started, and the test still sees that
  // it left nothing behind.
  if (!inPrivateNetwork()) return;
  // Checking first that there is no child means the final check can only be about the ssh process.
  ASSERT_TRUE(noChildLeft()) << "nothing else runs in this process";
  setenv("FAKE_SSH_SLEEP", "60", 1);
  // A 1 s time-out against a 60 s sleep. The error must count as a deadline while its text reports
  // the kill.
  auto out = run("pi@192.168.1.5", "sleep 60", 1s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().isDeadline()) << out.error().text();
  EXPECT_EQ(out.error().text(), "signal: killed");
  EXPECT_TRUE(noChildLeft()) << "the ssh process is gone, not even a zombie";
}

TEST_F(FleetSSH, CallerGivingUpKillsTheCommand) {
  auto pidFile = dir_ / "pid";
  setenv("FAKE_SSH_PID_FILE", pidFile.c_str(), 1);
  setenv("FAKE_SSH_SLEEP", "60", 1);
  auto ctx = Context::withCancel(Context::background());
  bool started = false;
  // Polls for the pid file at most 2000 times, 10 ms apart, and then cancels whether or not the
  // file appeared.
  std::jthread canceller([&] {
    // The caller gives up once the command runs.
    for (int i = 0; i < 2000 && !started; ++i) {
      started = !readFile(pidFile).empty();
      if (!started) std::this_thread::sleep_for(10ms);
    }
    ctx->cancel();
  });
  // The one-hour time-out means only cancellation can end this run.
  auto out = run("pi@192.168.1.5", "sleep 60", 1h, ctx);
  // The thread is joined before `started` is read, so the assertion sees the thread's last value.
  canceller.join();
  ASSERT_TRUE(started) << "the fake wrote its process id";
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(kCanceledKind)) << out.error().text();
  EXPECT_EQ(out.error().text(), "signal: killed");
  pid_t pid = std::stoi(readFile(pidFile));
  // Signal 0 only probes whether the process exists. ESRCH means it is gone entirely, so it was
  // reaped as well as killed.
  EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "the ssh process is gone, not even a zombie";
}

TEST_F(FleetSSH, MissingSSHProgramIsAnError) {
  // PATH names only a folder in the fake's directory where no ssh is found, so the error must be
  // of the not-exist kind.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().isNotExist()) << out.error().text();
}
