/*
 * Checks that a ScopeGuard runs its callback once on every return from leave, and never after
 * dismiss.
 */
#include "base/scope_guard.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

int leave(bool early, bool dismiss, int& ran) {
  ScopeGuard guard([&ran] { ++ran; });
  if (dismiss) guard.dismiss();
  if (early) return 1;
  return 2;
}

TEST(ScopeGuard, RunsOnceOnEveryWayOutUnlessDismissed) {
  const struct {
    bool early, dismiss;
    int runs;
  } cases[] = {{false, false, 1}, {true, false, 1}, {false, true, 0}, {true, true, 0}};
  for (const auto& c : cases) {
    int ran = 0;
    leave(c.early, c.dismiss, ran);
    EXPECT_EQ(ran, c.runs) << c.early << c.dismiss;
  }
}

}  // namespace
}  // namespace ombrel
