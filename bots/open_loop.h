// The bots as a load tool: an open loop in which every bot sends its moves on
// a fixed schedule, whatever the replies do, on a few event-loop threads.
//
//   pyrolabyrinth-bots --rate R --players N --seconds S [--level L] [--host H]
//                      [--port P] [--threads T] [--drain D]
//
// Each bot sends R moves a second (the bots' schedules spread evenly over one
// period), pipelining them when replies lag, for S seconds; then the replies
// and notifications still due are awaited at most D seconds (default 5). It
// prints one JSON line: offered and served moves per second, the reply and
// notification delays (p50, p99, max), the moves unanswered, the `moved`
// notifications missing and out of order (every move of every bot must reach
// every other bot, in the order of the mover's "seq"), and how late the sends
// left against their schedule. Exit status 0 when every move was answered
// with success and nothing is missing or out of order.
#pragma once

namespace bots {

// The bots' usage, both ways of running them: what --help prints and what
// follows a line about a bad option.
extern const char* const kUsage;

// Whether the command line asks for the open loop (it names --rate).
bool wants_open_loop(int argc, char** argv);

// Runs the open loop with the command line; returns the exit status.
int run_open_loop(int argc, char** argv);

}  // namespace bots
