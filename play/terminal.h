// The terminal of the labyrinth client: raw keys in, the alternate screen
// out, and the terminal put back as it was on every way out, a signal
// included; and the reading of keys into moves.
#pragma once

#include <string>

namespace play {

// Puts standard input in raw mode (no echo, no line editing; Ctrl-C still
// signals) and switches to the alternate screen without a cursor. False when
// standard input is no terminal. Installs handlers for SIGINT, SIGTERM,
// SIGHUP and SIGQUIT that give the terminal back, then die of the signal.
bool take_terminal();

// Gives the terminal back as take_terminal found it; does nothing when it
// was not taken. Async-signal-safe.
void restore_terminal();

// Writes text to standard output whole (the screen).
void write_screen(const std::string& text);

// Arrow keys (ESC [ A..D or ESC O A..D), WASD and hjkl; q for quit.
struct key_reader {
  std::string pending;  // bytes read and not yet taken

  // The next command in pending: "up", "down", "left", "right", "quit", or
  // "" when none is complete yet (an escape sequence may be cut between two
  // reads). Other bytes and sequences are dropped.
  std::string next();
};

}  // namespace play
