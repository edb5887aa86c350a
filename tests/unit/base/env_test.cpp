/*
 * Tests that env gives a variable's value unchanged, surrounding spaces included, and gives the
 * fallback, empty when none is passed, when the variable is unset or set to empty.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include "unit/base/scoped_env.h"

namespace ombrel {
namespace {

TEST(Env, ReturnsValueOrFallbackWhenUnsetOrEmpty) {
  ScopedEnv env{"OMBREL_TEST_ENV"};
  EXPECT_EQ(ombrel::env("OMBREL_TEST_ENV", "fallback"), "fallback");
  env.set("OMBREL_TEST_ENV", "");
  EXPECT_EQ(ombrel::env("OMBREL_TEST_ENV", "fallback"), "fallback");
  env.set("OMBREL_TEST_ENV", " value ");
  EXPECT_EQ(ombrel::env("OMBREL_TEST_ENV", "fallback"), " value ");
}

TEST(Env, FallbackDefaultsToEmpty) {
  ScopedEnv env{"OMBREL_TEST_ENV"};
  EXPECT_EQ(ombrel::env("OMBREL_TEST_ENV"), "");
  env.set("OMBREL_TEST_ENV", "x");
  EXPECT_EQ(ombrel::env("OMBREL_TEST_ENV"), "x");
}

}  // namespace
}  // namespace ombrel
