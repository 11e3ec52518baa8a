// The ports of the tests: every file that listens takes its ports from a
// range of its own, so that test files running at once never meet, and all
// of them below the ports the system hands out to outgoing connections
// (testutil::kEphemeralPorts). A new file adds its range here; the check
// below refuses two that overlap.
#pragma once

namespace port_plan {

struct range {
  int low;   // first port
  int high;  // past the last
};

inline constexpr range kPyrolabyrinthServer{20000, 25000};
inline constexpr range kGameConcurrency{25000, 28000};
inline constexpr range kGameClientBrowser{28000, 28400};
inline constexpr range kGameClient{28400, 28800};
inline constexpr range kGameClientConcurrency{28800, 29000};
inline constexpr range kRequestStream{29000, 29400};
inline constexpr range kSampleServer{29400, 29600};
inline constexpr range kSpare{29600, 29700};
inline constexpr range kSoak{29700, 29800};
inline constexpr range kServerUdp{29800, 30000};
inline constexpr range kOutputQueue{30000, 30400};
inline constexpr range kLabyrinth{30400, 30800};
inline constexpr range kPairing{30800, 31400};
inline constexpr range kScenarios{31400, 31600};
inline constexpr range kFanOut{31600, 31800};
inline constexpr range kWebBridge{31800, 32400};

inline constexpr range kAll[] = {kPyrolabyrinthServer,
                                 kGameConcurrency,
                                 kGameClientBrowser,
                                 kGameClient,
                                 kGameClientConcurrency,
                                 kRequestStream,
                                 kSampleServer,
                                 kSpare,
                                 kSoak,
                                 kServerUdp,
                                 kOutputQueue,
                                 kLabyrinth,
                                 kPairing,
                                 kScenarios,
                                 kFanOut,
                                 kWebBridge};

constexpr bool disjoint() {
  for (const range& a : kAll)
    for (const range& b : kAll)
      if (&a != &b && a.low < b.high && b.low < a.high) return false;
  return true;
}
static_assert(disjoint(), "two test files share ports");
static_assert(kWebBridge.high <= 32768, "test ports stay below the system's outgoing ports");

}  // namespace port_plan
