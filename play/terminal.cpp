/*
 * Switches the terminal to raw mode and the alternate screen and back, writes text to it, and
 * turns typed bytes into move names. take_terminal saves the old mode that restore_terminal puts
 * back, also from the signal handler. key_reader shares none of that state and works on its own
 * pending bytes.
 */
#include "play/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace play {

namespace {

termios saved_mode;
volatile sig_atomic_t terminal_taken = 0;

constexpr char kEnter[] = "\x1b[?1049h\x1b[?25l";  // alternate screen, no cursor
constexpr char kLeave[] = "\x1b[?25h\x1b[?1049l";  // cursor back, main screen back

void on_signal(int sig) {
  restore_terminal();
  // With the default action back in place, the raised signal ends the process, so its parent still
  // sees a death by signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void restore_terminal() {
  if (!terminal_taken) return;
  terminal_taken = 0;
  ssize_t ignored = write(STDOUT_FILENO, kLeave, sizeof kLeave - 1);
  (void)ignored;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
}

bool take_terminal() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_mode) != 0) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, on_signal);
  termios raw = saved_mode;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // signals stay: Ctrl-C quits too
  // read then blocks until one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return false;
  terminal_taken = 1;
  ssize_t ignored = write(STDOUT_FILENO, kEnter, sizeof kEnter - 1);
  (void)ignored;
  return true;
}

void write_screen(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // write may take only a part: if 4096 of 5000 bytes go out, the next turn sends the other 904.
    ssize_t n = write(STDOUT_FILENO, text.data() + at, text.size() - at);
    if (n <= 0) return;  // the terminal is gone: nothing to show it on
    at += static_cast<size_t>(n);
  }
}

std::string key_reader::next() {
  while (!pending.empty()) {
    char c = pending[0];
    if (c == '\x1b') {
      if (pending.size() < 3) {
        // ESC then w drops just the ESC and reads w as up; ESC then [ stays in pending until a
        // third byte comes.
        if (pending.size() == 2 && pending[1] != '[' && pending[1] != 'O') {
          pending.erase(0, 1);
          continue;
        }
        return "";
      }
      char k = pending[2];
      // Erased before the letter is tested, so ESC [ H is used up too and the loop moves on.
      pending.erase(0, 3);
      if (k == 'A') return "up";
      if (k == 'B') return "down";
      if (k == 'C') return "right";
      if (k == 'D') return "left";
      continue;
    }
    pending.erase(0, 1);
    switch (c) {
      case 'w':
      case 'W':
      case 'k':
        return "up";
      case 's':
      case 'S':
      case 'j':
        return "down";
      case 'a':
      case 'A':
      case 'h':
        return "left";
      case 'd':
      case 'D':
      case 'l':
        return "right";
      case 'q':
      case 'Q':
        return "quit";
      default:
        break;
    }
  }
  return "";
}

}  // namespace play
