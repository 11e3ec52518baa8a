// The labyrinth game server: every level of the map folder, players who join
// a level by name and walk it, over the runtime.
//
//   pyrolabyrinth-game [--port P] [--maps DIR] [--name NAME] [--seat-grace SECONDS]
//                      [--log | --log-file PATH]
//
// Discovery on UDP P, requests on TCP P, notifications on TCP P+1 (default
// 7777); levels from DIR (default "map" in the working directory, or the
// levels installed beside the program when there is none). Discovery's info probe is answered
// with NAME (default the host's name), the port and the levels with their
// players. A player whose connection drops keeps its seat for SECONDS
// (default 60; 0: it leaves at once). SIGINT or SIGTERM ends it with status 0. See
// labyrinth/game.h for the requests and notifications.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/server_main.h"
#include "labyrinth/game.h"
#include "labyrinth/level.h"
#include "labyrinth/names.h"

namespace {

const std::string kUsage =
    std::string(
        "usage: pyrolabyrinth-game [--port P] [--maps DIR] [--name NAME] [--seat-grace SECONDS]\n"
        "                          [--log | --log-file PATH]\n") +
    server_main::kOptionsUsage +
    "  --maps DIR       the folder of levels, one file each (default map, or the\n"
    "                   installed levels when the working directory has no map)\n"
    "  --name NAME      the name discovery gives for this server, at most 64 bytes\n"
    "                   (default the host's name)\n"
    "  --seat-grace SECONDS  how long a player whose connection drops keeps its seat\n"
    "                   (default 60; 0: it leaves at once)\n";
// Room for the levels in the one datagram of discovery.
constexpr size_t kMaxServerName = 64;

// The levels to play without --maps: map/ of the working directory, or else
// those installed beside the program, <prefix>/share/pyrolabyrinth/map for
// <prefix>/bin/pyrolabyrinth-game (the build tree has the same layout).
std::string default_maps() {
  struct stat here {};
  if (stat("map", &here) == 0 && S_ISDIR(here.st_mode)) return "map";
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "map";
  std::string path(self, static_cast<size_t>(n));
  std::string bin = path.substr(0, path.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/share/pyrolabyrinth/map";
}

}  // namespace

int main(int argc, char** argv) {
  server_main::settings settings;
  std::string maps;
  cmdline::parser parser("pyrolabyrinth-game", kUsage);
  server_main::add_options(parser, settings);
  parser.text("--maps", maps);
  std::string name;
  parser.text("--name", name);
  int seat_grace = 60;
  parser.integer("--seat-grace", 0, 86400, seat_grace);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  if (!words.empty()) parser.fail("unexpected argument: " + words[0]);
  if (name.size() > kMaxServerName) parser.fail("the name must be at most 64 bytes");
  // Discovery's description is standard JSON, which clients read as UTF-8.
  if (!name.empty() && !labyrinth::valid_utf8(name)) parser.fail("the name must be UTF-8 text");
  if (name.empty()) {
    char host[256] = "";
    name = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "pyrolabyrinth";
    if (name.size() > kMaxServerName) name.resize(kMaxServerName);
    // Cut on a character, never inside one.
    while (!name.empty() && !labyrinth::valid_utf8(name)) name.pop_back();
    if (name.empty()) name = "pyrolabyrinth";
  }
  server_main::check(parser, settings);
  if (maps.empty()) maps = default_maps();

  // Client threads may still run handlers while the process ends: the game
  // is never destroyed.
  labyrinth::game* game = nullptr;
  std::string names;

  server_main::hooks hooks;
  hooks.install = [&] {
    std::vector<labyrinth::level> levels = labyrinth::load_levels(maps);
    if (levels.empty()) {
      std::fprintf(stderr, "pyrolabyrinth-game: no playable level in %s\n", maps.c_str());
      return false;
    }
    for (const auto& l : levels) names += " " + l.name;
    game = new labyrinth::game(std::move(levels), std::chrono::seconds(seat_grace));
    game->install();
    return true;
  };
  hooks.started = [&] {
    game->describe(name, settings.port);
    std::printf("levels:%s\n", names.c_str());
  };
  server_main::run("pyrolabyrinth-game", settings, hooks);
}
