// Runs one demonstration scenario by name.
#include <cstdio>
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "driver/test.h"

namespace {

struct scenario_entry {
  const char* name;
  int (*run)(void);
};

// The names main accepts; a new scenario needs a row here and its name added by hand to kUsage.
constexpr scenario_entry kScenarios[] = {
    {"parse", parse},       {"encode", encode},     {"serv", serv},
    {"serv_udp", serv_udp}, {"serv_tcp", serv_tcp},
};

constexpr const char* kUsage =
    "usage: pyrolabyrinth-scenario NAME\n"
    "Runs one demonstration scenario.\n"
    "NAME is one of: parse, encode, serv (TCP then UDP on port 8080),\n"
    "serv_udp (UDP port 18624), serv_tcp (TCP port 18642)\n";

}  // namespace

int main(int argc, char** argv) {
  cmdline::parser parser("pyrolabyrinth-scenario", kUsage);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  // fail ends the program, so words[0] exists from here on.
  if (words.empty()) parser.fail("no scenario named");
  if (words.size() > 1) parser.fail("unexpected argument: " + words[1]);
  for (const auto& s : kScenarios) {
    // Compares the whole text, case included: "serv" does not select "serv_udp".
    if (words[0] == s.name) {
      // The int it returns is not used: the exit status depends on standard output alone.
      s.run();
      // What the scenario observed and could not write out is lost: no success.
      return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
  }
  // Reached when no row matched; exits with status 2.
  parser.fail("unknown scenario: " + words[0]);
}
