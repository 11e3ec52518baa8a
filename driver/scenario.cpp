// Runs one demonstration scenario by name.
#include <cstdio>
#include <cstring>

#include "driver/test.h"

namespace {

struct Scenario {
  const char* name;
  int (*run)(void);
};

constexpr Scenario kScenarios[] = {
    {"parse", parse},       {"encode", encode},     {"serv", serv},
    {"serv_udp", serv_udp}, {"serv_tcp", serv_tcp},
};

constexpr const char* kUsage =
    "usage: pyrolabyrinth-scenario NAME\n"
    "NAME is one of: parse, encode, serv (TCP then UDP on port 8080),\n"
    "serv_udp (UDP port 18624), serv_tcp (TCP port 18642)\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    for (const auto& s : kScenarios) {
      if (std::strcmp(argv[1], s.name) == 0) {
        s.run();
        return 0;
      }
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}
