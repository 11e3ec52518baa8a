// The test ports: the plan moved as a whole by PYRO_TEST_PORT_BASE, a base
// that does not fit refused with its reason before any test runs.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port_plan.h"
#include "test_util.h"

namespace {

std::string self() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// The test that the runs below call: where this process's plan stands.
TEST(PortPlan, Where) {
  port_plan::range fan_out = port_plan::at(port_plan::kFanOut);
  std::printf("plan %d %d-%d\n", port_plan::at(port_plan::kPyrolabyrinthServer).low, fan_out.low,
              fan_out.high);
}

testutil::ProcessResult where(const std::string& base) {
  return testutil::run_process(
      {"/usr/bin/env", "PYRO_TEST_PORT_BASE=" + base, self(), "--gtest_filter=PortPlan.Where"});
}

TEST(PortPlan, BaseMovesEveryRangeTogether) {
  if (std::getenv("PYRO_TEST_PORT_BASE")) GTEST_SKIP() << "the plan is moved for this whole run";
  EXPECT_EQ(port_plan::at(port_plan::kFanOut).low, port_plan::kFanOut.low);
  testutil::ProcessResult moved = where("5000");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("plan 5000 16600-16800\n"), std::string::npos) << moved.out;
  // Empty means the default.
  EXPECT_NE(where("").out.find("plan 20000 31600-31800\n"), std::string::npos);
}

TEST(PortPlan, BaseThatDoesNotFitIsRefusedWithItsReason) {
  int last = port_plan::outgoing_low() - port_plan::kSpan;
  for (const std::string& base :
       std::vector<std::string>{"80", "1023", std::to_string(last + 1), "60000", "20000x", "x"}) {
    testutil::ProcessResult refused = where(base);
    EXPECT_EQ(refused.status, 2) << base;
    EXPECT_NE(refused.err.find("PYRO_TEST_PORT_BASE=" + base + ": the test ports need " +
                               std::to_string(port_plan::kSpan) + " ports from a base of 1024 to " +
                               std::to_string(last)),
              std::string::npos)
        << base << ": " << refused.err;
    EXPECT_EQ(refused.out.find("plan "), std::string::npos) << base;
  }
  EXPECT_EQ(where(std::to_string(last)).status, 0);
  EXPECT_EQ(where("1024").status, 0);
}

}  // namespace
