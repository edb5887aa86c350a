#include "fakes/netns.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace ombrel {
namespace {

// Set in the second run to the name of the test it runs.
constexpr const char* kChildVariable = "OMBREL_PRIVATE_NETWORK_TEST";

std::string currentTestName() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Bind-mounts a file holding `content` over `target`.
bool mountFile(const std::string& content, const char* target) {
  char pattern[] = "/tmp/ombrel-netns-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) {
    ADD_FAILURE() << "private network: temporary file: " << std::strerror(errno);
    return false;
  }
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  bool mounted = written && mount(pattern, target, nullptr, MS_BIND, nullptr) == 0;
  int err = errno;
  unlink(pattern);  // the mount keeps the file's contents
  if (!mounted)
    ADD_FAILURE() << "private network: mount over " << target << ": " << std::strerror(err);
  return mounted;
}

bool runIP(const std::vector<std::string>& args) {
  Status status = runWithStreams(Context::background(), {"ip", args});
  if (!status) ADD_FAILURE() << "private network: ip: " << status.error().text();
  return status.has_value();
}

bool setUp(const PrivateNetwork& network) {
  if (!runIP({"link", "set", "lo", "up"})) return false;
  for (const std::string& address : network.loopbackAddresses) {
    std::vector<std::string> args{"addr", "add", address, "dev", "lo"};
    // An IPv6 address is tentative, and cannot be bound, until the kernel's
    // duplicate check has run, which a loaded machine may put off.
    if (address.find(':') != std::string::npos) args.push_back("nodad");
    if (!runIP(args)) return false;
  }
  return mountFile(network.hosts, "/etc/hosts") &&
         mountFile(network.resolvConf, "/etc/resolv.conf");
}

}  // namespace

bool inPrivateNetwork(const PrivateNetwork& network) {
  const std::string name = currentTestName();
  const char* child = getenv(kChildVariable);
  if (child != nullptr && name == child) return setUp(network);

  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "private network: cannot find the test program: " << ec.message();
    return false;
  }
  setenv(kChildVariable, name.c_str(), 1);
  Status run =
      runWithStreams(Context::background(),
                     {"unshare", {"-m", "-n", "--", self.string(), "--gtest_filter=" + name}});
  unsetenv(kChildVariable);
  if (!run)
    ADD_FAILURE() << "the test failed inside its private network (" << run.error().text() << ")";
  return false;
}

std::optional<std::uint64_t> delayedAcknowledgements() {
  // Two lines per group: the names, then the values in the same order.
  std::ifstream netstat("/proc/net/netstat");
  std::string names;
  std::string values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    std::istringstream n(names);
    std::istringstream v(values);
    std::string name;
    std::string value;
    n >> name;
    v >> value;
    if (name != "TcpExt:") continue;
    while (n >> name && v >> value) {
      if (name == "DelayedACKs") return std::stoull(value);
    }
  }
  return std::nullopt;
}

}  // namespace ombrel
