// The ports of the tests: every file that listens takes its ports from a
// range of its own, so that test files running at once never meet, and all
// of them below the ports the system hands out to outgoing connections
// (testutil::outgoing_ports_low). A new file adds its range here; the check
// below refuses two that overlap.
//
// PYRO_TEST_PORT_BASE moves the whole plan so that it begins at that port
// (20000 by default), for running the tests beside something else that holds
// some of these ports, or beside a second checkout's tests. A base that would
// take the plan below port 1024 or into the system's outgoing ports is
// refused before any test runs. The ranges below are the plan at its default
// base; a test takes its own through at().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>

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
inline constexpr range kLabyrinthSeats{29600, 29625};
inline constexpr range kSpare{29625, 29650};
inline constexpr range kStopServer{29650, 29700};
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
                                 kLabyrinthSeats,
                                 kSpare,
                                 kStopServer,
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

inline constexpr int kDefaultBase = kPyrolabyrinthServer.low;
inline constexpr int kSpan = kWebBridge.high - kDefaultBase;

// The first of the system's outgoing ports (32768 when it cannot be read).
inline int outgoing_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (range >> low && low > 0) return low;
  return 32768;
}

// How far PYRO_TEST_PORT_BASE moves the plan; a bad base ends the process
// with a line that says why.
inline int shift() {
  static const int moved = [] {
    const char* text = std::getenv("PYRO_TEST_PORT_BASE");
    if (!text || !*text) return 0;
    char* end = nullptr;
    long base = std::strtol(text, &end, 10);
    int outgoing = outgoing_low();
    int last = outgoing - kSpan;
    if (*end != '\0' || base < 1024 || base > last) {
      std::fprintf(stderr,
                   "PYRO_TEST_PORT_BASE=%s: the test ports need %d ports from a base of 1024 to %d "
                   "(below the system's outgoing ports, from %d)\n",
                   text, kSpan, last, outgoing);
      std::exit(2);
    }
    return static_cast<int>(base) - kDefaultBase;
  }();
  return moved;
}

// A file's range where the plan stands in this run.
inline range at(range r) {
  return {r.low + shift(), r.high + shift()};
}

}  // namespace port_plan
