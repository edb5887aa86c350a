/*
 * Checks that UniqueFd closes the descriptor it owns when destroyed, reset, closed or assigned
 * over, and leaves it open after release or a move out.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace ombrel {
namespace {

bool isOpen(int fd) {
  // F_GETFD fails with -1 on a number that is not an open descriptor, so this reports whether the
  // descriptor is still open.
  return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndOnlyThat) {
  int raw = openNull();
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(fd.get(), raw);
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd none(-1);
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(none.close());  // nothing to close is no failure
}

TEST(UniqueFd, MoveHandsTheDescriptorOverAndAssignmentClosesTheOldOne) {
  int first = openNull();
  int second = openNull();
  UniqueFd a(first);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), first);
  UniqueFd c(second);
  // Move assignment must close c's old descriptor and take first over without closing it.
  c = std::move(b);
  EXPECT_FALSE(isOpen(second));
  EXPECT_TRUE(isOpen(first));
  EXPECT_EQ(c.get(), first);
  c.reset();
  EXPECT_FALSE(isOpen(first));
}

TEST(UniqueFd, ReleaseGivesUpAndCloseReportsSuccess) {
  int raw = openNull();
  UniqueFd fd(raw);
  // release hands the number back and owns nothing, so destroying fd later must not close raw; the
  // next lines check it stays open.
  EXPECT_EQ(fd.release(), raw);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(isOpen(raw));
  UniqueFd again(raw);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(again.valid());
  EXPECT_FALSE(isOpen(raw));
}

}  // namespace
}  // namespace ombrel
