// Error log: sends the process's standard error into a log file framed by an
// opening and a closing banner, keeps the previous standard error for
// messages that must still reach it, and offers exit functions that close the
// log first. Use the operations through the slots of the global `error`.
#pragma once

#include <ctime>

struct error_state {
  int active;         // 1 while a log is active
  char* log_name;     // heap copy of the log file's name
  int saved_fd;       // the previous standard error; -1 after a failed redirection
  time_t start_time;  // when the log became active
  void (*end)(void);  // closing banner, standard error given back, log closed
  void (*exit_ok)(void);
  void (*exit_err)(void);
  void (*exit_status)(int status);
  void (*exit_msg)(int status, const char* format, ...);
  void (*add)(const char* format, ...);       // to standard error (the log)
  void (*printerr)(const char* format, ...);  // to the previous standard error
  void (*printadd)(const char* format, ...);  // to both, previous first
};

// The module's whole state; all zero (inactive, slots empty) at start.
extern error_state error;

// Makes a log named "err-<seconds>.log" in the working directory active.
void error_init(void);
// Makes a log at path active (created with mode 0700, appended to).
void error_finit(const char* path);

// Makes fd refer to fd2's file and closes fd2 (unless fd2 is fd). A new
// descriptor for fd's former file, or -1.
int redirect_fd(int fd, int fd2);
// The same, keeping fd2 open.
int redirect_fd2(int fd, int fd2);

// The slot operations. While no log is active: end does nothing, add writes
// to standard error, printerr and printadd write once to standard error, and
// the exit functions end the process with their status.
void end(void);
[[noreturn]] void exit_status(int status);
[[noreturn]] void exit_ok(void);
[[noreturn]] void exit_err(void);
[[noreturn]] void exit_msg(int status, const char* format, ...);
void add(const char* format, ...);
void printerr(const char* format, ...);
void printadd(const char* format, ...);
