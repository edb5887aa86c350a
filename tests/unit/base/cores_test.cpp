/*
 * Checks that usableCores counts the CPUs of the calling thread's affinity mask: first the whole
 * mask read by sched_getaffinity, then masks narrowed to its first one and first two CPUs.
 */
#include "base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

using namespace ombrel;

// On a thread of its own, so that the test's own affinity stays as it was.
TEST(UsableCores, CountsTheCPUsOfTheAffinityMaskNotTheMachine) {
  std::thread([] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    }
    EXPECT_EQ(usableCores(), cpus.size()) << "the whole mask";
    // With a single usable CPU, the two-CPU case is skipped rather than failed.
    for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
      if (cpus.size() < count) continue;
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &some);
      // Pid 0 binds only the calling thread, the one started for this test.
      ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
      EXPECT_EQ(usableCores(), count) << "bound to " << count << " of " << cpus.size();
    }
  }).join();
}
