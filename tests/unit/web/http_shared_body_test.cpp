/*
 * Tests that SharedBody always keeps its bytes and, from kFileBytes upward, also offers a sealed,
 * close-on-exec descriptor holding the same bytes. The descriptor closes with the body, and when
 * no descriptor can be opened the body still holds its bytes while file() returns -1. fileBytes
 * reads a descriptor back for comparison.
 */
#include "web/http_shared_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "body_pattern.h"

using namespace ombrel;

namespace {

// Reads the whole file at offset 0 with pread, so the file position does not matter. On failure it
// returns a marker string, which makes the comparison fail visibly.
std::string fileBytes(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return "(no file)";
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
  if (n != info.st_size) return "(short read)";
  return bytes;
}

}  // namespace

TEST(SharedBody, LargeBodiesGetASealedFileOfTheSameBytes) {
  struct Case {
    std::size_t size;
    bool file;
  } cases[] = {
      {0, false},
      {557, false},
      {SharedBody::kFileBytes - 1, false},
      {SharedBody::kFileBytes, true},
      {113007, true},
      {3 << 20, true},
  };
  for (const Case& c : cases) {
    const SharedBody body(bodyPattern(c.size));
    EXPECT_EQ(body.bytes(), bodyPattern(c.size)) << c.size;
    // This is an assert so that a body without a file never reaches the descriptor checks below.
    ASSERT_EQ(body.file() >= 0, c.file) << c.size;
    if (!c.file) continue;
    EXPECT_EQ(fileBytes(body.file()), body.bytes()) << c.size;
    EXPECT_EQ(::fcntl(body.file(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.size;
    const int seals = ::fcntl(body.file(), F_GET_SEALS);
    const int wanted = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    EXPECT_EQ(seals & wanted, wanted) << c.size;
    // The write seal makes the write fail, and the shrink seal makes truncating to one byte fail.
    EXPECT_LT(::pwrite(body.file(), "x", 1, 0), 0) << "the bytes cannot change";
    EXPECT_NE(::ftruncate(body.file(), 1), 0) << "nor their length";
  }
}

TEST(SharedBody, FileClosesWithTheBody) {
  int fd = -1;
  {
    const SharedBody body(bodyPattern(SharedBody::kFileBytes));
    fd = body.file();
    ASSERT_GE(fd, 0);
  }
  // No descriptor is opened between the body's destruction and this check, so the number cannot
  // have been reused.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SharedBody, BodyWithoutAFileWhenNoDescriptorIsLeft) {
  const std::string bytes = bodyPattern(SharedBody::kFileBytes * 2);
  // The limit lowered to just past a descriptor opened now, and every free
  // one below it taken: the body is still made, from its bytes alone.
  std::vector<int> taken{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(taken[0], 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // New descriptors must be below rlim_cur, so taken[0] is the highest number still allowed.
  tight.rlim_cur = static_cast<rlim_t>(taken[0] + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const SharedBody body(bytes);
  const int file = body.file();
  // The limit and the descriptors are restored before the expectations run.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : taken) ::close(fd);
  EXPECT_EQ(file, -1);
  EXPECT_EQ(body.bytes(), bytes);
}
