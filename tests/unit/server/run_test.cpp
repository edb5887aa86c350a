/*
 * Tests three start-up helpers. browserURL turns a listener address into the link shown to the
 * user. existingApp probes the configured port for a running copy. run opens the port, prepares
 * the settings folder and log, and serves until its context is cancelled or the quit request
 * arrives. FakePortHolder stands in for whatever holds a port, answering with scripted text and
 * recording request lines. Run tests start run on a thread with stdout captured, wait for the
 * start-up lines in the log, talk to the server through HTTPClient, and cancel the context as they
 * leave.
 */
#include "server/run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "server/version.h"
#include "unit/base/scoped_env.h"
#include "web/http_server.h"

using namespace ombrel;
using namespace std::chrono_literals;

namespace {

// Whatever holds a port on a loopback address: answers each request with the
// text that `answer` gives for its request line (with `holdAnswers`, only
// once the holder is being destroyed, later than any wait of the program),
// then closes the connection. Records the request lines.
class FakePortHolder {
 public:
  // Chooses IPv6 when the host contains a colon and binds to port 0 with the address otherwise
  // zeroed, so the system picks a free port, which getsockname reads back. If bind or listen
  // fails, it records a test failure and starts no thread.
  FakePortHolder(const std::string& host, std::function<std::string(const std::string&)> answer,
                 bool holdAnswers = false)
      : answer_(std::move(answer)), holdAnswers_(holdAnswers) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      size = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << host;
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    // The jthread hands its stop token to serve, whose waits check it every 20 ms, so a stop
    // request ends the thread promptly.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Assigning an empty jthread requests stop and joins the serving thread, so the socket is closed
  // only after nothing uses it. With holdAnswers, this is when held answers are finally sent.
  ~FakePortHolder() {
    thread_ = {};
    ::close(fd_);
  }

  int port() const { return port_; }
  // Returns a copy under the lock, since the serving thread may still be appending.
  std::vector<std::string> requestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Polls in 20 ms steps until fd is readable; it returns false once stop is requested, which is
  // how serve and its reads end.
  static bool readable(int fd, std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Reads each connection until the blank line ending the request head, until the client closes,
  // or until stop is requested. It then records the first line, even an empty one, and answers.
  void serve(std::stop_token stop) {
    while (readable(fd_, stop)) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos && readable(client, stop)) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // When no CRLF arrived, find gives npos and substr keeps the whole text.
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      // The predicate never becomes true, so only the stop request ends this wait, holding the
      // answer until the holder is destroyed.
      if (holdAnswers_) {
        std::mutex mu;
        std::condition_variable_any ended;
        std::unique_lock lock(mu);
        ended.wait(lock, stop, [] { return false; });
      }
      std::string text = answer_(line);
      ::send(client, text.data(), text.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::function<std::string(const std::string&)> answer_;
  bool holdAnswers_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::jthread thread_;
};

// Builds a 200 answer with a two-byte body; a non-empty `headers` must end with CRLF.
std::string answerWith(std::string headers) {
  return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
}

// Sets just the two fields these probes vary.
options probeOptions(std::string bind, int port) {
  options o;
  o.bind = std::move(bind);
  o.port = port;
  return o;
}

// A folder of its own under the build tree's temporary folder, removed after.
struct TempDir {
  // The process id and a per-process counter keep names apart across test programs and across
  // folders in one program; a leftover folder of the same name is removed first.
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("ombrel-run-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
  static inline int counter = 0;
};

// A file that cannot be opened reads as empty, so waitForLines can poll before the log exists.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on newlines; a final newline adds no empty line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard output sent to a file while it lives.
class CapturedStdout {
 public:
  // Flushes stdio first so earlier output stays on the real stdout, then points descriptor 1 at
  // the file. The destructor flushes again and restores the saved descriptor.
  explicit CapturedStdout(const std::filesystem::path& file) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST(BrowserURL, ShowsWildcardsAsTheLoopbackAddress) {
  struct Case {
    const char* listener;
    const char* url;
  } cases[] = {
      {"127.0.0.1:9999", "http://127.0.0.1:9999/"},
      {"0.0.0.0:9999", "http://127.0.0.1:9999/"},
      {"[::]:9999", "http://127.0.0.1:9999/"},
      {":9999", "http://127.0.0.1:9999/"},
      {"[::1]:9999", "http://[::1]:9999/"},
      {"192.168.1.20:41234", "http://192.168.1.20:41234/"},
      {"[fd00::5]:80", "http://[fd00::5]:80/"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserURL(c.listener), c.url) << c.listener;
}

// A copy is recognized by a 200 answer to the health request carrying a non-empty X-Ombrel header,
// and existingApp then returns its base URL.
TEST(ExistingApp, NamesACopyThatAnswersHealthWithItsVersionHeader) {
  FakePortHolder copy("127.0.0.1", [](const std::string&) {
    return answerWith("X-Ombrel: " + std::string(appVersion) + "\r\n");
  });
  std::string base = "http://127.0.0.1:" + std::to_string(copy.port()) + "/";
  EXPECT_EQ(existingApp(probeOptions("127.0.0.1", copy.port())), base);
  // A wildcard bind address is probed at the loopback address.
  EXPECT_EQ(existingApp(probeOptions("0.0.0.0", copy.port())), base);
  EXPECT_EQ(existingApp(probeOptions("::", copy.port())), base);
  // Every probe sent the same health request line.
  for (const auto& line : copy.requestLines()) EXPECT_EQ(line, "GET /healthz HTTP/1.1");
}

// The version header here is 1, not appVersion, and the copy is still recognized; the IPv6 address
// is bracketed in the URL.
TEST(ExistingApp, ProbesAnIPv6BindAddressInBrackets) {
  FakePortHolder copy("::1", [](const std::string&) { return answerWith("X-Ombrel: 1\r\n"); });
  EXPECT_EQ(existingApp(probeOptions("::1", copy.port())),
            "http://[::1]:" + std::to_string(copy.port()) + "/");
}

// No header, an empty header, a status other than 200 and a non-HTTP reply each give the empty
// string. Each case gets its own holder, destroyed at the end of its iteration.
TEST(ExistingApp, IgnoresWhatIsNotARunningCopy) {
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"no version header", answerWith("")},
      {"an empty version header", answerWith("X-Ombrel: \r\n")},
      {"another status",
       "HTTP/1.1 404 Not Found\r\nX-Ombrel: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n"},
  };
  for (const auto& c : cases) {
    FakePortHolder other("127.0.0.1", [&](const std::string&) { return c.answer; });
    EXPECT_EQ(existingApp(probeOptions("127.0.0.1", other.port())), "") << c.what;
  }
}

// A 302 from /healthz does not count as a copy, and the single recorded request shows the redirect
// is not followed.
TEST(ExistingApp, TakesARedirectAsTheAnswer) {
  FakePortHolder other("127.0.0.1", [](const std::string& line) {
    if (line.starts_with("GET /healthz ")) {
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: /ok\r\nX-Ombrel: 1\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
    }
    return answerWith("X-Ombrel: 1\r\n");
  });
  EXPECT_EQ(existingApp(probeOptions("127.0.0.1", other.port())), "");
  EXPECT_EQ(other.requestLines().size(), 1u);
}

// holdAnswers delays the reply until the holder is destroyed, after existingApp returns, so the
// probe must give up on its own time limit.
TEST(ExistingApp, GivesUpOnACopyThatAnswersAfterOneSecond) {
  FakePortHolder slow(
      "127.0.0.1", [](const std::string&) { return answerWith("X-Ombrel: 1\r\n"); },
      /*holdAnswers=*/true);
  EXPECT_EQ(existingApp(probeOptions("127.0.0.1", slow.port())), "");
}

// Opening on port 0 and closing again yields a port with no listener, and existingApp returns
// empty for it.
TEST(ExistingApp, FindsNothingWhereNothingListens) {
  auto listener = HTTPListener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  int port = std::stoi(listener->address().substr(listener->address().rfind(':') + 1));
  listener->close();
  EXPECT_EQ(existingApp(probeOptions("127.0.0.1", port)), "");
}

namespace {

// Settings and hosts paths point into a fresh TempDir. Port 0 lets the system choose, and open is
// false, so no browser is started.
struct RunFixture : ::testing::Test {
  RunFixture() {
    opts.bind = "127.0.0.1";
    opts.port = 0;
    opts.open = false;
    opts.configDir = (dir.path / "settings").string();
    opts.hosts = (dir.path / "hosts.json").string();
    opts.poll = 17s;
  }
  ScopedEnv env{"TARVOLIN_ALLOWED_HOSTS", "TARVOLIN_SCAN_SKIP"};
  TempDir dir;
  options opts;
};

// Cancels a context when it goes, so that a failed assertion does not leave
// the run going while the test waits for it.
struct CancelOnExit {
  ContextPtr ctx;
  // Cancelling the context passed to run is what makes run return, so the thread running it can be
  // joined.
  ~CancelOnExit() { ctx->cancel(); }
};

// Waits until the log file holds `count` lines; false after 10 seconds.
bool waitForLines(const std::filesystem::path& log, std::size_t count) {
  // 1000 tries 10 ms apart make the 10-second limit.
  for (int i = 0; i < 1000; ++i) {
    if (lines(readFile(log)).size() >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string readyURL(const std::string& readyLine) {
  return readyLine.substr(readyLine.rfind(' ') + 1);
}

}  // namespace

// The port is checked first. A port held by a listener that does not answer as a copy fails with
// the same message whether open is set or not, and no settings folder is made.
TEST_F(RunFixture, RefusesATakenPortWhenNoCopyAnswers) {
  auto taken = HTTPListener::open("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  opts.port = std::stoi(taken->address().substr(taken->address().rfind(':') + 1));
  for (bool open : {false, true}) {
    opts.open = open;
    auto ran = run(Context::background(), opts);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "cannot open port " + std::to_string(opts.port) +
                                      "; another app may be using it. Try --port 9998");
  }
  EXPECT_FALSE(std::filesystem::exists(opts.configDir)) << "nothing made before the port";
}

// A file at configDir makes folder creation fail; the error names the mkdir call, the path and the
// system's message.
TEST_F(RunFixture, ReportsASettingsFolderThatIsAFile) {
  std::ofstream(opts.configDir) << "not a folder";
  auto ran = run(Context::background(), opts);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(),
            "create settings folder: mkdir " + opts.configDir + ": Not a directory");
}

// A folder at the hosts path cannot be loaded, and the error is prefixed with the load step.
TEST_F(RunFixture, ReportsAnUnreadableHostsFile) {
  std::filesystem::create_directories(opts.hosts);
  auto ran = run(Context::background(), opts);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().text().starts_with("load Pi-hole settings: ")) << ran.error().text();
}

// Starts run with an earlier log in the settings folder and TARVOLIN_ALLOWED_HOSTS set, checks
// /healthz, then sends POST /api/quit with the X-Tarvolin header. Afterwards run must have
// succeeded, and the log must hold only this run's four lines, keep its mode and match standard
// output.
TEST_F(RunFixture, ServesLogsAndEndsOnTheQuitRequest) {
  auto log = std::filesystem::path(opts.configDir) / "ombrel.log";
  std::filesystem::create_directories(opts.configDir);
  std::ofstream(log) << "a line of an earlier run\n";
  ::chmod(log.c_str(), 0640);
  env.set("TARVOLIN_ALLOWED_HOSTS", "dash.lan");

  ContextPtr signals = Context::withCancel(Context::background());
  std::optional<Status> ran;
  {
    CapturedStdout captured(dir.path / "stdout.txt");
    std::jthread running([&] { ran = run(signals, opts); });
    // Declared after running, so it is destroyed first: the context is cancelled before the
    // jthread's destructor joins the thread.
    CancelOnExit stop{signals};
    // The four start-up lines are ready, settings, setup link and open-file limit, in that order.
    ASSERT_TRUE(waitForLines(log, 4));
    std::string url = readyURL(lines(readFile(log))[0]);

    HTTPClient client(HTTPClientSettings{});
    HTTPRequest health;
    health.url = url + "healthz";
    // The Host header differs from dash.lan in case and carries a port, yet the request is
    // answered with 200.
    health.headers = {{"Host", "DASH.lan:1"}};
    auto answer = client.send(Context::withTimeout(Context::background(), 5s), health);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("X-Ombrel"), std::string(appVersion));

    HTTPRequest quit;
    quit.method = "POST";
    quit.url = url + "api/quit";
    quit.headers = {{"X-Tarvolin", "1"}};
    quit.body = "";
    answer = client.send(Context::withTimeout(Context::background(), 5s), quit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // Leaving the scope cancelled signals and joined the thread, so ran is set by now.
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran) << ran->error().text();

  // Each log line begins with a year/month/day hour:minute:second stamp and a space.
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  auto file = lines(readFile(log));
  ASSERT_EQ(file.size(), 4u) << readFile(log);
  EXPECT_TRUE(std::regex_match(
      file[0],
      std::regex(stamp + R"(Ombrel 0\.2\.0-preview\.3 is ready at http://127\.0\.0\.1:\d+/)")))
      << file[0];
  EXPECT_TRUE(std::regex_match(file[1], std::regex(stamp + "Settings: " + opts.configDir)))
      << file[1];
  struct stat info {};
  ::stat(log.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "an existing log keeps its mode";

  // Standard output holds the same lines, the setup link included.
  auto out = lines(readFile(dir.path / "stdout.txt"));
  EXPECT_EQ(out, file);
  // The setup link is the ready URL followed by a #setup= fragment of 32 letters, digits, _ or -.
  EXPECT_TRUE(std::regex_match(file[2], std::regex(stamp + "Setup link for your other devices: " +
                                                   readyURL(file[0]) + "#setup=[A-Za-z0-9_-]{32}")))
      << file[2];
  // The soft limit of open files was raised to the hard limit.
  rlimit openFiles{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &openFiles), 0);
  EXPECT_EQ(openFiles.rlim_cur, openFiles.rlim_max);
  EXPECT_TRUE(std::regex_match(
      file[3], std::regex(stamp + "Open-file limit: " + std::to_string(openFiles.rlim_cur))))
      << file[3];
}

// Demo mode ended by cancelling signals: run still succeeds. A log made fresh gets mode 0600 and
// the new settings folder 0700, and only three lines are written, the third being the open-file
// limit.
TEST_F(RunFixture, EndsCleanlyOnASignalAndMakesTheLogPrivate) {
  opts.demo = true;
  auto log = std::filesystem::path(opts.configDir) / "ombrel.log";
  ContextPtr signals = Context::withCancel(Context::background());
  std::optional<Status> ran;
  {
    CapturedStdout captured(dir.path / "stdout.txt");
    std::jthread running([&] { ran = run(signals, opts); });
    CancelOnExit stop{signals};
    // Demo mode writes three lines, since no setup link is written.
    ASSERT_TRUE(waitForLines(log, 3));
  }
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran) << ran->error().text();
  struct stat info {};
  ::stat(log.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::stat(opts.configDir.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // No setup link in demo mode, not even on standard output.
  auto out = lines(readFile(dir.path / "stdout.txt"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[2].find("Open-file limit: "), std::string::npos) << out[2];
}
