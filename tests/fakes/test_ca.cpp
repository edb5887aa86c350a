/*
 * Makes a throwaway certificate authority and the namespace plumbing needed to trust it. `create`
 * builds a `State` (folder, file stem, key, signed CA certificate) and shares it read-only through
 * a `shared_ptr`, so copies of a TestCA share one key. `issue` and `writeBundle` read that state
 * to sign server certificates and to join the system bundle with the CA file. The parent test
 * calls `runInMountNamespace`, which records its own mount namespace in an environment variable
 * before rerunning the program under `unshare`. In the child, `trustTestCA` checks that the
 * namespace differs before bind-mounting the bundle.
 */
#include "fakes/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ip.h"
#include "base/process.h"

namespace ombrel {
namespace {

// Deleters that let `Key` and `Cert` free their OpenSSL objects when they go out of scope.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Error sslError(std::string_view what) {
  return Error("test CA: " + std::string(what) + " failed");
}

// `EVP_EC_gen` returns null on failure, so every caller checks the key before using it.
Key newKey() {
  return Key(EVP_EC_gen("P-256"));
}

// The context names the issuer and the subject, so "hash" can take the subject's public key and
// "keyid" the issuer's key identifier. Returns false when OpenSSL cannot build the extension from
// `value` or cannot add it.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subject` with `key`, its serial random, valid from an
// hour ago for a day; self-signed when `issuer` is null.
Result<Cert> newCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return fail(sslError("X509_new"));
  // The value 2 means X.509 v3, the version that allows the extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit keeps the 128-bit serial positive as a DER integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity runs from 3600 seconds before now to 86400 seconds after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  // A self-signed certificate names its own subject as its issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (!addExtension(cert.get(), signer, NID_subject_key_identifier, "hash"))
    return fail(sslError("subjectKeyIdentifier"));
  // Only an issued certificate gets an authority key identifier, because a self-signed one has no
  // separate issuer.
  if (issuer != nullptr && !addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid"))
    return fail(sslError("authorityKeyIdentifier"));
  // The certificate is still unsigned. Callers add their remaining extensions first and sign last,
  // since any change made after signing would not be covered by the signature.
  return cert;
}

Status writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return fail(Error::fromErrno(errno, "open " + path));
  // A non-null `cert` writes the certificate; otherwise the key is written unencrypted.
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // `fclose` runs even after a failed write, and its result counts toward `ok`.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return fail(Error("test CA: cannot write " + path));
  return {};
}

std::string fileStem(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '-';
  }
  return out;
}

constexpr const char* kParentNamespaceVariable = "OMBREL_TEST_PARENT_MNT_NS";

// Returns the text of the namespace link, or "" when it cannot be read; one byte is kept spare in
// the buffer.
std::string mountNamespace() {
  char link[256];
  ssize_t n = ::readlink("/proc/self/ns/mnt", link, sizeof(link) - 1);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

struct TestCA::State {
  std::string folder;
  std::string stem;
  std::string certFile;
  Key key;
  Cert cert;
};

Result<TestCA> TestCA::create(const std::string& folder, const std::string& name) {
  // An existing folder is accepted (EEXIST); any other mkdir error fails.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::fromErrno(errno, "mkdir " + folder));
  auto state = std::make_shared<State>();
  state->folder = folder;
  state->stem = fileStem(name);
  state->key = newKey();
  if (!state->key) return fail(sslError("EC key generation"));
  auto cert = newCertificate(name, state->key.get(), nullptr);
  if (!cert) return fail(cert.error());
  state->cert = std::move(*cert);
  X509* c = state->cert.get();
  // The CA extensions are added after `newCertificate` and before `X509_sign`, so the signature
  // covers them.
  if (!addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign"))
    return fail(sslError("CA extensions"));
  if (X509_sign(c, state->key.get(), EVP_sha256()) == 0) return fail(sslError("CA signature"));
  // With the default name, this is "<folder>/Ombrel-Test-CA-ca.pem".
  state->certFile = folder + "/" + state->stem + "-ca.pem";
  if (auto ok = writePEM(state->certFile, c, nullptr); !ok) return fail(ok.error());
  return TestCA(std::move(state));
}

const std::string& TestCA::certFile() const {
  return state_->certFile;
}

Result<TestCertificate> TestCA::issue(const std::string& serverName) const {
  // One counter is shared by every CA, so issuing "kitchen.lan" twice writes "...-kitchen-lan-1"
  // and then "...-kitchen-lan-2" instead of overwriting the first.
  static std::atomic<int> counter{0};
  Key key = newKey();
  if (!key) return fail(sslError("EC key generation"));
  auto cert = newCertificate(serverName, key.get(), state_->cert.get());
  if (!cert) return fail(cert.error());
  X509* c = cert->get();
  std::string altName = (IPAddress::parse(serverName) ? "IP:" : "DNS:") + serverName;
  if (!addExtension(c, state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(c, state_->cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(c, state_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(c, state_->cert.get(), NID_subject_alt_name, altName.c_str()))
    return fail(sslError("server extensions"));
  // The server certificate is signed with the CA's key, which chains it to the CA certificate
  // written by `create`.
  if (X509_sign(c, state_->key.get(), EVP_sha256()) == 0) return fail(sslError("server signature"));
  std::string base = state_->folder + "/" + state_->stem + "-" + fileStem(serverName) + "-" +
                     std::to_string(++counter);
  TestCertificate out{base + ".pem", base + ".key"};
  if (auto ok = writePEM(out.certFile, c, nullptr); !ok) return fail(ok.error());
  if (auto ok = writePEM(out.keyFile, nullptr, key.get()); !ok) return fail(ok.error());
  return out;
}

Status TestCA::writeBundle(const std::string& path, const std::string& systemBundle) const {
  std::ifstream system(systemBundle, std::ios::binary);
  std::ifstream own(state_->certFile, std::ios::binary);
  if (!system || !own) return fail(Error("test CA: cannot read " + systemBundle));
  std::ostringstream text;
  // The newline keeps the system bundle's last END line apart from the CA's BEGIN line when the
  // system file lacks a final newline.
  text << system.rdbuf() << "\n" << own.rdbuf();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text.str();
  out.close();
  // Closing first flushes the stream, so a failed write shows in the stream state checked here.
  if (!out) return fail(Error("test CA: cannot write " + path));
  return {};
}

Result<std::string> runInMountNamespace(const std::string& gtestFilter) {
  char self[4096];
  // `readlink` does not terminate the path, so only the first `n` bytes are used below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  std::string parent = mountNamespace();
  if (parent.empty()) return fail("cannot read this process's mount namespace");
  ::setenv(kParentNamespaceVariable, parent.c_str(), 1);
  std::string output;
  ProcessCommand command{
      "unshare",
      {"-m", "-n", "--propagation", "private", "sh", "-c",
       "ip link set lo up && exec \"$0\" \"$@\"", std::string(self, static_cast<std::size_t>(n)),
       "--gtest_filter=" + gtestFilter}};
  Status run = runCapturing(
      Context::background(), command,
      [&](std::string_view chunk) -> Status {
        output.append(chunk);
        return {};
      },
      StderrMode::kInherit);
  ::unsetenv(kParentNamespaceVariable);
  // On failure, the child's captured standard output is put in front of the error text.
  if (!run) return fail(Error::wrap(output + "\n", run.error()));
  return output;
}

bool inTestMountNamespace() {
  const char* parent = std::getenv(kParentNamespaceVariable);
  // When the variable is unset or empty, this is not a child run.
  if (parent == nullptr || *parent == '\0') return false;
  std::string own = mountNamespace();
  // Inside the child, its own namespace differs from the one recorded by the parent; an unreadable
  // namespace counts as outside.
  return !own.empty() && own != parent;
}

Status trustTestCA(const TestCA& ca, const std::string& folder) {
  if (!inTestMountNamespace())
    return fail("refusing to change the CA bundle outside a test namespace");
  std::string bundle = folder + "/ca-bundle.crt";
  if (auto ok = ca.writeBundle(bundle); !ok) return ok;
  // The bind mount covers `kSystemCABundle` only in this process's mount namespace.
  if (::mount(bundle.c_str(), kSystemCABundle, nullptr, MS_BIND, nullptr) != 0)
    return fail(Error::fromErrno(errno, "bind-mount the test CA bundle"));
  return {};
}

Result<std::string> makeTestFolder(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. For example, prefix "ombrel-ca" gives
  // "/tmp/ombrel-ca-XXXXXX", and mkdtemp replaces the X's.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                        std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::fromErrno(errno, "mkdtemp"));
  return pattern;
}

}  // namespace ombrel
