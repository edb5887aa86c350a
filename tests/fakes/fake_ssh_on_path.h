// Puts tests/fakes/fake-ssh first on PATH as `ssh` for the life of the
// object, logging its arguments in a folder of its own. The fake's settings
// (the FAKE_SSH_* variables) start unset and are unset again at the end, and
// PATH is given back as it was. Needs OMBREL_SOURCE_DIR, as the unit tests have.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/temp_folder.h"

namespace ombrel {

class FakeSSHOnPath {
 public:
  FakeSSHOnPath() {
    std::filesystem::create_directory(folder_ / "bin");
    std::filesystem::create_symlink(
        std::filesystem::path(OMBREL_SOURCE_DIR) / "tests/fakes/fake-ssh", folder_ / "bin/ssh");
    const char* path = ::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", ((folder_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    unsetSettings();
    ::setenv("FAKE_SSH_LOG", logPath().c_str(), 1);
  }
  ~FakeSSHOnPath() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    unsetSettings();
  }
  FakeSSHOnPath(const FakeSSHOnPath&) = delete;
  FakeSSHOnPath& operator=(const FakeSSHOnPath&) = delete;

  // The folder of its own, for the test's other files.
  const std::filesystem::path& folder() const { return folder_; }
  // The fake's argument log: each argument on a line of its own, each start
  // ended by a line "--".
  std::filesystem::path logPath() const { return folder_ / "log"; }
  std::string log() const {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What the next starts write to standard output and exit with.
  void answer(const std::string& out, int exitStatus = 0) {
    ::setenv("FAKE_SSH_STDOUT", out.c_str(), 1);
    ::setenv("FAKE_SSH_EXIT", std::to_string(exitStatus).c_str(), 1);
  }

 private:
  static void unsetSettings() {
    for (const char* name :
         {"FAKE_SSH_LOG", "FAKE_SSH_PID_FILE", "FAKE_SSH_STDOUT", "FAKE_SSH_STDERR",
          "FAKE_SSH_STDOUT_BYTES", "FAKE_SSH_SLEEP", "FAKE_SSH_EXIT"}) {
      ::unsetenv(name);
    }
  }

  TempFolder temp_{"ombrel-fake-ssh"};
  const std::filesystem::path folder_ = temp_.path();
  std::string savedPath_;
};

}  // namespace ombrel
