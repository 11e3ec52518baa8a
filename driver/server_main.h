// The shape every game server program of the project shares: its options
// (--port P, --log, --log-file PATH), its log, the stop signals taken by the
// main thread alone, the launches, the "listening on port P" line, and the end
// with status 0 on SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>

#include "cmdline/cmdline.h"

namespace server_main {

struct settings {
  int port = 7777;       // discovery on UDP port, requests on TCP port, notifications on port + 1
  bool log = false;      // standard error into err-<seconds>.log
  std::string log_file;  // standard error into this file
};

// The usage lines of the three options, for a program's usage text.
extern const char* const kOptionsUsage;

// Adds --port (1 to 65534: notifications take the next port), --log and
// --log-file to p.
void add_options(cmdline::parser& p, settings& s);

// After p parsed: --log and --log-file together end the program with status 2.
void check(const cmdline::parser& p, const settings& s);

struct hooks {
  // After the log and ini_server, before the launches: registers the
  // handlers. False ends the program with status 1 (it has said why).
  std::function<bool()> install;
  // After both launches, before the "listening on port P" line.
  std::function<void()> started;
  // After a stop signal and stop_server, before the end.
  std::function<void()> stopping;
};

// Runs the server until SIGINT or SIGTERM, then ends the process with status
// 0 (1 when the log, a hook or a launch failed), closing the log first.
[[noreturn]] void run(const char* program, const settings& s, const hooks& h);

}  // namespace server_main
