// A certificate authority made afresh for one test run, with OpenSSL: an EC
// P-256 key and a self-signed CA certificate, and server certificates that it
// signs for a given name (a DNS name, or an IP literal, in subjectAltName).
// Every key and certificate is written as PEM into the test's own folder;
// nothing is installed anywhere. `writeBundle` makes a CA bundle of the
// system's bundle plus this CA, for a test that mounts it over the system
// bundle inside a mount namespace of its own.
//
// Trusting a test CA changes the system bundle, so it happens only in a
// mount namespace of the test's own: `runInMountNamespace` runs chosen tests
// of the current test program again under `unshare -m -n`, and there
// `trustTestCA` bind-mounts the bundle over the system's (refusing to do so
// outside such a run). Nothing outside that child process sees the change.
//
// A TestCA is immutable after `create`; any number of threads may use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ombrel {

inline constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

struct TestCertificate {
  std::string certFile;  // PEM certificate of the server
  std::string keyFile;   // PEM private key
};

class TestCA {
 public:
  // Makes a CA named `name` whose certificate lies in `folder` (created when
  // missing) as "<prefix>-ca.pem", `prefix` made from the name.
  static Result<TestCA> create(const std::string& folder,
                               const std::string& name = "Ombrel Test CA");

  // The CA certificate file.
  const std::string& certFile() const;

  // Issues a server certificate valid for `serverName` (a DNS name or an IP
  // literal) for one day, written next to the CA certificate.
  Result<TestCertificate> issue(const std::string& serverName) const;

  // Writes `systemBundle` followed by this CA's certificate to `path`.
  Status writeBundle(const std::string& path,
                     const std::string& systemBundle = kSystemCABundle) const;

 private:
  struct State;
  explicit TestCA(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Runs this test program again as `unshare -m -n <self> --gtest_filter=<filter>`
// (in a mount namespace and a network namespace of its own, with only `lo`
// up) and waits for it. Returns its standard output; on a failing exit the error
// text holds that output.
Result<std::string> runInMountNamespace(const std::string& gtestFilter);

// True inside a run of runInMountNamespace: the mount namespace differs from
// the one the parent test ran in.
bool inTestMountNamespace();

// Makes `ca` trusted by the system store of this process: writes a bundle of
// the system's bundle plus `ca` into `folder` and bind-mounts it over
// kSystemCABundle. Fails without mounting outside inTestMountNamespace().
Status trustTestCA(const TestCA& ca, const std::string& folder);

// A new empty folder under $TMPDIR (else /tmp) named `prefix` and a random
// suffix, for a test's files.
Result<std::string> makeTestFolder(std::string_view prefix);

}  // namespace ombrel
