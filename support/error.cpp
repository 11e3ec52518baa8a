#include "support/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/diag.h"

error_state error = {};

namespace {

constexpr const char* kModule = "error";

// Fixed diagnostic lines of the module.
constexpr diag_entry kGiveBackFailed = {43, "Impossible de rediriger la sortie d'erreur standard"};
constexpr diag_entry kCloseLogFailed = {48, "Erreur pendant la fermeture du fichier de log "};
constexpr diag_entry kDupFailed = {115, "Erreur pendant la duplication "};
constexpr diag_entry kDup2Failed = {120, "Erreur pendant le changement de fd "};
constexpr diag_entry kCloseFd2Failed = {125, "Erreur pendant la fermeture de fd2 "};
constexpr diag_entry kDupFailedKeep = {137, "Erreur pendant la duplication "};
constexpr diag_entry kDup2FailedKeep = {142, "Erreur pendant le changement de fd "};
constexpr diag_entry kOpenFailed = {167, "Erreur lors de l'ouverture du fichier de log "};
constexpr diag_entry kSeekFailed = {172, "Erreur lors du deplacement dans le fichier "};
constexpr diag_entry kRedirectFailed = {178, "Impossible de rediriger la sortie d'erreur standard"};

constexpr char kOpenBanner[] = "----- Log processus %d (timestamp : %ld) -----\n";
constexpr char kCloseBanner[] = "----- Fin log processus %d (temps en seconde : %ld) -----\n";

// "err-", any 64-bit value in decimal with its sign, ".log" and the terminator.
constexpr size_t kDefaultNameSize = 32;
static_assert(kDefaultNameSize >= 4 + 20 + 4 + 1);

void report(const diag_entry& d, int errnum) {
  diag_perror(kModule, d, errnum);
}
void report_line(const diag_entry& d) {
  diag_line(kModule, d);
}

// Whether a redirection left fd2 open.
enum class Fd2 { kOpen, kClosed };

// Makes fd refer to fd2's file and returns a close-on-exec duplicate of fd's
// former file, or -1. With close_fd2 it also closes fd2, unless fd2 is fd
// itself, which is then already where it is asked to be; when that close
// fails, fd is pointed back at its former file so that a failure changes
// nothing, and fd2 is gone all the same.
int redirect(int fd, int fd2, bool close_fd2, const diag_entry& dup_line,
             const diag_entry& dup2_line, Fd2* fd2_state) {
  *fd2_state = Fd2::kOpen;
  if (fd2 == fd) close_fd2 = false;
  // Text still buffered for fd belongs to its former file.
  std::fflush(nullptr);
  int saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    report(dup_line, errno);
    return -1;
  }
  if (dup2(fd2, fd) < 0) {
    int e = errno;
    close(saved);
    report(dup2_line, e);
    return -1;
  }
  if (close_fd2 && close(fd2) < 0) {
    int e = errno;
    *fd2_state = Fd2::kClosed;  // released even when close reports an error
    dup2(saved, fd);
    close(saved);
    report(kCloseFd2Failed, e);
    return -1;
  }
  if (close_fd2) *fd2_state = Fd2::kClosed;
  return saved;
}

void fill_slots(error_state& state) {
  state.end = end;
  state.exit_ok = exit_ok;
  state.exit_err = exit_err;
  state.exit_status = exit_status;
  state.exit_msg = exit_msg;
  state.add = add;
  state.printerr = printerr;
  state.printadd = printadd;
}

// Ends the process through the exit_status slot, or directly while it is empty.
[[noreturn]] void reach_exit_status(int status) {
  if (auto slot = error.exit_status) {
    slot(status);
  } else {
    exit_status(status);
  }
  // A slot that returned: the process still ends.
  std::exit(status);
}

}  // namespace

int redirect_fd(int fd, int fd2) {
  Fd2 state;
  return redirect(fd, fd2, true, kDupFailed, kDup2Failed, &state);
}

int redirect_fd2(int fd, int fd2) {
  Fd2 state;
  return redirect(fd, fd2, false, kDupFailedKeep, kDup2FailedKeep, &state);
}

void error_finit(const char* path) {
  if (error.active) {
    if (auto slot = error.end) slot();
    // The current log could not be ended: it stays, with the way back to the
    // previous standard error.
    if (error.active) return;
  }

  int log = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0700);
  if (log < 0) {
    report(kOpenFailed, errno);
    return;
  }
  // open hands out 2 itself when standard error is closed. The log is moved
  // off it: the redirection then finds no standard error to keep and fails,
  // where it would otherwise close the log and report success.
  if (log == 2) {
    int moved = fcntl(log, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(log);
    if (moved < 0) {
      report(kOpenFailed, e);
      return;
    }
    log = moved;
  }
  if (lseek(log, 0, SEEK_END) < 0) {
    int e = errno;
    close(log);
    report(kSeekFailed, e);
    return;
  }
  Fd2 log_state;
  int saved = redirect(2, log, true, kDupFailed, kDup2Failed, &log_state);
  if (saved < 0) {
    if (log_state == Fd2::kOpen) close(log);
    error.saved_fd = -1;
    report_line(kRedirectFailed);
    return;
  }

  error.saved_fd = saved;
  error.log_name = strdup(path);  // may be null when memory is exhausted
  error.start_time = time(nullptr);
  fill_slots(error);
  std::fprintf(stderr, kOpenBanner, static_cast<int>(getpid()),
               static_cast<long>(error.start_time));
  error.active = 1;
}

void error_init(void) {
  char name[kDefaultNameSize];
  std::snprintf(name, sizeof name, "err-%ld.log", static_cast<long>(time(nullptr)));
  error_finit(name);
}

void end(void) {
  if (!error.active) return;
  std::fprintf(stderr, kCloseBanner, static_cast<int>(getpid()),
               static_cast<long>(time(nullptr) - error.start_time));
  Fd2 saved_state;
  int log = redirect(2, error.saved_fd, true, kDupFailed, kDup2Failed, &saved_state);
  if (log < 0) {
    // The log stays; a descriptor that is gone must not be written to later.
    if (saved_state == Fd2::kClosed) error.saved_fd = -1;
    report_line(kGiveBackFailed);
    return;
  }
  if (close(log) < 0) {
    report(kCloseLogFailed, errno);
    return;
  }
  std::free(error.log_name);
  // Back to the initial state: all zero, slots empty.
  error = error_state{};
}

void exit_status(int status) {
  if (auto slot = error.end) slot();
  std::exit(status);
}

void exit_ok(void) {
  reach_exit_status(0);
}

void exit_err(void) {
  reach_exit_status(1);
}

void exit_msg(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  reach_exit_status(status);
}

void add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

namespace {

// Writes to the previous standard error while a log is active, else to
// standard error itself.
void vprint_terminal(const char* format, va_list args) {
  if (error.active) {
    vdprintf(error.saved_fd, format, args);
  } else {
    std::vfprintf(stderr, format, args);
  }
}

}  // namespace

void printerr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint_terminal(format, args);
  va_end(args);
}

void printadd(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Without a log the terminal is standard error: one copy is enough.
  if (error.active) {
    va_list again;
    va_copy(again, args);
    vprint_terminal(format, again);
    va_end(again);
  }
  std::vfprintf(stderr, format, args);
  va_end(args);
}
