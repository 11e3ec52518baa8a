// The error log. Everything that moves standard error or ends the process
// runs in a child process whose working directory is a fresh temporary
// directory and whose standard output and error (its "terminal") are files.
#include "support/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file.h"
#include "test_util.h"

namespace {

using testutil::errtext;
using testutil::FdCapture;
using testutil::read_file;
using testutil::TempDir;

// What run_child brings back. When fork fails the defaults stay, pid -1 and status -1 with empty
// texts, so a test that first asserts a status of 0 stops there.
struct Child {
  pid_t pid = -1;
  int status = -1;  // exit status, 128 + signal, or -1 when it did not end in time
  std::string out;  // what it wrote on standard output
  std::string err;  // what it wrote on its standard error
};

// Runs body in a child process with dir as its working directory; the child
// ends with status 0 when body returns. The child is killed by its id when
// it outlives the limit.
Child run_child(const TempDir& dir, const std::function<void()>& body) {
  const std::string out_path = dir / "child.out";
  const std::string err_path = dir / "child.err";
  Child child;
  // Whatever the parent still has buffered would be copied by fork and written a second time by
  // the child's own flush, into child.out, so the buffers are emptied first.
  std::fflush(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a child whose surroundings could not be set up; no test expects it, so it shows up
    // as a wrong status. _exit is used throughout the child so that it does not run the exit
    // handlers and static destructors it shares with the test program.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.path().c_str()) != 0) {
      _exit(126);
    }
    // Descriptors 1 and 2 now hold the files. The first numbers are given back, because several
    // bodies count descriptors or look at the next free one.
    close(out);
    close(err);
    // A fixed mask keeps the modes of files created in the child independent of the shell that
    // started the tests.
    umask(022);
    body();
    // _exit does not flush stdio, so without this the text a returning body printed into a file
    // would be lost.
    std::fflush(nullptr);
    _exit(0);
  }
  if (child.pid < 0) return child;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int st = 0;
  for (;;) {
    // WNOHANG makes this a poll: 0 means the child still runs, and the loop sleeps 2 ms before it
    // asks again, until the 60 seconds are over.
    pid_t r = waitpid(child.pid, &st, WNOHANG);
    if (r == child.pid) {
      if (WIFEXITED(st)) child.status = WEXITSTATUS(st);
      // A child ended by SIGABRT (6) gives 134, one ended by SIGKILL (9) gives 137.
      if (WIFSIGNALED(st)) child.status = 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      // Reaps the killed child so that no zombie stays. st is not decoded here, which leaves
      // status at -1 and keeps a timeout apart from a child killed by some other signal.
      waitpid(child.pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Read after the child has been waited for, so both files hold everything it wrote.
  child.out = read_file(out_path);
  child.err = read_file(err_path);
  return child;
}

// The banners are compared to the character, the final newline included: pid 12 and timestamp 34
// give "----- Log processus 12 (timestamp : 34) -----".
std::string open_banner(pid_t pid, long timestamp) {
  return "----- Log processus " + std::to_string(pid) +
         " (timestamp : " + std::to_string(timestamp) + ") -----\n";
}

std::string close_banner(pid_t pid, long seconds) {
  return "----- Fin log processus " + std::to_string(pid) +
         " (temps en seconde : " + std::to_string(seconds) + ") -----\n";
}

// The text of one diagnostic of the error module. The line number is part of what is compared, so
// a report that prints another number fails the test. Nothing is appended: ending brings its own
// newline.
std::string diag(int line, const std::string& ending) {
  return "Erreur dans le fichier error ligne " + std::to_string(line) + ", " + ending;
}

// Each line gets its newline back, so that lines can be compared whole and their sizes add up to
// the size of a text that ends in a newline. "a\nb\n" gives "a\n" and "b\n"; an empty text gives
// no line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// Checks that log is an opening banner of pid, the text middle and a closing
// banner of pid, and returns the two numbers of the banners.
struct Frame {
  // Both numbers stay -1 when their banner is missing or malformed, a value the patterns cannot
  // produce since they accept digits alone.
  long timestamp = -1;
  long seconds = -1;
};
Frame expect_framed(const std::string& log, pid_t pid, const std::string& middle) {
  static const std::regex opening(R"(----- Log processus (\d+) \(timestamp : (\d+)\) -----\n)");
  static const std::regex closing(
      R"(----- Fin log processus (\d+) \(temps en seconde : (\d+)\) -----\n)");
  Frame frame;
  std::vector<std::string> lines = lines_of(log);
  // With fewer than two lines, front and back would be the same line and the subtraction of sizes
  // below would go under zero.
  if (lines.size() < 2) {
    ADD_FAILURE() << "not a framed log: " << log;
    return frame;
  }
  std::smatch m;
  // regex_match needs the whole line to fit, newline included, so stray text before or after a
  // banner counts as no banner. m points into lines, which outlives it.
  if (std::regex_match(lines.front(), m, opening)) {
    EXPECT_EQ(m[1].str(), std::to_string(pid));
    frame.timestamp = std::stol(m[2].str());
  } else {
    ADD_FAILURE() << "no opening banner: " << lines.front();
  }
  if (std::regex_match(lines.back(), m, closing)) {
    EXPECT_EQ(m[1].str(), std::to_string(pid));
    frame.seconds = std::stol(m[2].str());
  } else {
    ADD_FAILURE() << "no closing banner: " << lines.back();
  }
  // The middle is cut out by sizes, not searched for: with banners of 50 and 60 characters and a
  // log of 121, it is the 11 characters from position 50, which fits "later line\n".
  EXPECT_EQ(
      log.substr(lines.front().size(), log.size() - lines.front().size() - lines.back().size()),
      middle);
  return frame;
}

// Each comparison counts as 0 or 1. The tests expect 8 while a log is active and 0 otherwise; a
// number in between would mean that the slots were filled or cleared in part.
int filled_slots() {
  return (error.end != nullptr) + (error.exit_ok != nullptr) + (error.exit_err != nullptr) +
         (error.exit_status != nullptr) + (error.exit_msg != nullptr) + (error.add != nullptr) +
         (error.printerr != nullptr) + (error.printadd != nullptr);
}

// Descriptors of this process that refer to the file at path.
int descriptors_on(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The links under /proc/self/fd carry absolute, resolved paths, so a relative name such as
  // "app.log" has to be made canonical before the two can be equal.
  fs::path target = fs::canonical(path, ec);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    // A separate error code keeps a link that cannot be read, such as one whose descriptor has
    // gone meanwhile, from throwing.
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == target) ++count;
  }
  return count;
}

// The module's state in one line, printed by a child on its standard output.
void print_state() {
  // A null log_name must not reach %s, hence the replacement text.
  std::printf("active=%d name=%s slots=%d\n", error.active,
              error.log_name ? error.log_name : "(none)", filled_slots());
}

// The number the next descriptor gets: equal before and after a call when
// the call leaves no descriptor open.
int next_descriptor() {
  // open takes the lowest free number and close frees it at once, so the probe changes nothing.
  // With 0 to 4 open it gives 5; had the tested call left a descriptor on 5, the second probe
  // would give 6.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

mode_t mode_of(const std::string& path) {
  // A file that cannot be examined gives 0, which differs from the modes the tests expect. The
  // mask drops the file type and keeps the permission bits.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ErrorLog, FramesWhatStandardErrorReceivesBetweenItsBanners) {
  TempDir dir;
  long before = time(nullptr);
  Child child = run_child(dir, [] {
    error_finit("app.log");
    print_state();
    // One descriptor on the log means that standard error itself is the way to it and that the
    // number the file was opened on has been closed. The saved one is close-on-exec, so a program
    // started by exec would not inherit it.
    std::printf("log descriptors=%d saved close-on-exec=%d\n", descriptors_on("app.log"),
                (fcntl(error.saved_fd, F_GETFD) & FD_CLOEXEC) != 0);
    long start = static_cast<long>(error.start_time);
    error.add("added %d %s", 5, "x");
    error.add("\n");
    // Its report does not pass through the error module's functions, so finding it in the log
    // shows that descriptor 2 itself was moved.
    is_dir("missing");  // a diagnostic line of another module
    // The clock is read on both sides of the end, since the duration in the closing banner may
    // fall on either second: with a start at 100 and an end between 103 and 104, 3 and 4 are both
    // accepted.
    long ending_from = time(nullptr);
    error.end();
    long ending_to = time(nullptr);
    print_state();
    std::printf("%ld %ld %ld\n", start, ending_from - start, ending_to - start);
    std::fprintf(stderr, "back\n");
  });
  long after = time(nullptr);
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "back\n");

  std::vector<std::string> out = lines_of(child.out);
  ASSERT_EQ(out.size(), 4u) << child.out;
  EXPECT_EQ(out[0], "active=1 name=app.log slots=8\n");
  EXPECT_EQ(out[1], "log descriptors=1 saved close-on-exec=1\n");
  EXPECT_EQ(out[2], "active=0 name=(none) slots=0\n");
  long start = -1, min_seconds = -1, max_seconds = -1;
  ASSERT_EQ(std::sscanf(out[3].c_str(), "%ld %ld %ld", &start, &min_seconds, &max_seconds), 3);

  Frame frame = expect_framed(
      read_file(dir / "app.log"), child.pid,
      "added 5 x\nErreur dans le fichier file ligne 25, Impossible d'analyser le fichier " +
          errtext(ENOENT));
  EXPECT_EQ(frame.timestamp, start);
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_GE(frame.seconds, min_seconds);
  EXPECT_LE(frame.seconds, max_seconds);
  EXPECT_EQ(mode_of(dir / "app.log"), 0700u);
}

TEST(ErrorLog, AppendsToAnExistingFileAndKeepsItsMode) {
  TempDir dir;
  testutil::write_file(dir / "app.log", "earlier line\n");
  // 0640 differs from the 0700 a new log gets in the test above, so an opening that changed the
  // mode of an existing file would show.
  ASSERT_EQ(chmod((dir / "app.log").c_str(), 0640), 0);
  Child child = run_child(dir, [] {
    error_finit("app.log");
    error.add("later line\n");
    error.end();
  });
  ASSERT_EQ(child.status, 0) << child.err;
  std::string log = read_file(dir / "app.log");
  const std::string earlier = "earlier line\n";
  ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0) << log;
  // The earlier text is cut off first, because expect_framed wants the opening banner on the first
  // line.
  expect_framed(log.substr(earlier.size()), child.pid, "later line\n");
  EXPECT_EQ(mode_of(dir / "app.log"), 0640u);
}

TEST(ErrorLog, PrinterrReachesThePreviousStandardErrorAndPrintaddBoth) {
  TempDir dir;
  Child child = run_child(dir, [] {
    error_finit("app.log");
    error.printerr("only %s %d", "terminal", 1);
    error.printerr("\n");
    // This line is expected once in each place, between its neighbours: after the printerr text on
    // the terminal and before "log only" in the log.
    error.printadd("both %d %s %.2f\n", 2, "places", 0.5);
    error.add("log only\n");
    error.end();
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "only terminal 1\nboth 2 places 0.50\n");
  expect_framed(read_file(dir / "app.log"), child.pid, "both 2 places 0.50\nlog only\n");
}

// Stand-ins placed in the slots, to show that the operations go through them.
void status_stand_in(int status) {
  std::printf("[status slot %d]", status);
  // The module's function is called directly, so the log still receives its closing banner and the
  // frame check holds for these rows too.
  end();
  std::fflush(nullptr);
  _exit(40 + status);
}
void end_stand_in() {
  std::printf("[end slot]");
  end();
}

TEST(ErrorLog, ExitFunctionsCloseTheLogAndEndWithTheirStatus) {
  struct Row {
    const char* name;
    void (*run)();
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"exit_ok", [] { error.exit_ok(); }, 0, ""},
      {"exit_err", [] { error.exit_err(); }, 1, ""},
      {"exit_status", [] { error.exit_status(7); }, 7, ""},
      {"exit_msg", [] { error.exit_msg(3, "bye\n"); }, 3, "bye\n"},
      {"exit_msg formatted", [] { error.exit_msg(5, "code %d %s", 5, "five"); }, 5, "code 5 five"},
      {"exit_ok through the status slot",
       [] {
         // The slot is replaced inside the child, after error_finit has filled it; the parent and
         // the following rows keep their own state.
         error.exit_status = status_stand_in;
         error.exit_ok();
       },
       40, "[status slot 0]"},
      {"exit_err through the status slot",
       [] {
         error.exit_status = status_stand_in;
         error.exit_err();
       },
       41, "[status slot 1]"},
      {"exit_msg through the status slot",
       [] {
         // The expected text "m [status slot 2]" also fixes the order: the message is printed
         // before the process is ended.
         error.exit_status = status_stand_in;
         error.exit_msg(2, "m ");
       },
       42, "m [status slot 2]"},
      {"exit_status through the end slot",
       [] {
         // Here the end slot alone is replaced, so the process still ends with the plain status 9,
         // not with one of the 40s.
         error.end = end_stand_in;
         error.exit_status(9);
       },
       9, "[end slot]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Child child = run_child(dir, [&row] {
      error_finit("app.log");
      std::printf("pending|");  // still buffered when the process ends
      row.run();
      // Reached if the exit function came back; the word would then spoil the comparison of
      // child.out.
      std::printf("returned");
    });
    EXPECT_EQ(child.status, row.status);
    EXPECT_EQ(child.out, "pending|" + row.out);
    EXPECT_EQ(child.err, "");
    // The empty middle shows that the message of exit_msg goes to standard output and leaves no
    // trace in the log.
    expect_framed(read_file(dir / "app.log"), child.pid, "");
  }
}

TEST(ErrorLog, CallsWithoutALogUseStandardErrorOrJustEnd) {
  struct Row {
    const char* name;
    void (*run)();
    bool ends;  // the process is to end inside run
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {"messages and end",
       [] {
         // The functions are called by name because the slots are null without a log. All three
         // messages land on standard error, and printadd's appears once although it has two
         // destinations while a log is active.
         add("a %d\n", 1);
         printerr("b %d\n", 2);
         printadd("c %d\n", 3);
         end();
         print_state();
       },
       false, 0, "active=0 name=(none) slots=0\n", "a 1\nb 2\nc 3\n"},
      {"exit_status", [] { exit_status(6); }, true, 6, "", ""},
      {"exit_ok", [] { exit_ok(); }, true, 0, "", ""},
      {"exit_err", [] { exit_err(); }, true, 1, "", ""},
      {"exit_msg", [] { exit_msg(4, "x %d\n", 1); }, true, 4, "x 1\n", ""},
      {"exit_err after a log ended",
       [] {
         // An ended log must leave the module as if none had been opened: exit_err gives its
         // status and writes nothing on the terminal.
         error_finit("app.log");
         error.end();
         exit_err();
       },
       true, 1, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    Child child = run_child(dir, [&row] {
      row.run();
      // Rows that are not to end return here, and the child then ends with 0 through run_child.
      if (row.ends) std::printf("returned");
    });
    EXPECT_EQ(child.status, row.status);
    EXPECT_EQ(child.out, row.out);
    EXPECT_EQ(child.err, row.err);
  }
}

TEST(ErrorLog, OpeningInAMissingDirectoryEndsTheCurrentLogAndLeavesNoneActive) {
  TempDir dir;
  Child child = run_child(dir, [] {
    error_finit("first.log");
    error.add("in the first log\n");
    // The first log is ended before the new file is opened, so the diagnostic of the failed
    // opening reaches the terminal and first.log closes with nothing but its own line.
    error_finit("missing/dir/second.log");
    print_state();
    std::fprintf(stderr, "back\n");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(
      child.err,
      diag(167, "Erreur lors de l'ouverture du fichier de log " + errtext(ENOENT)) + "back\n");
  EXPECT_EQ(child.out, "active=0 name=(none) slots=0\n");
  expect_framed(read_file(dir / "first.log"), child.pid, "in the first log\n");
}

TEST(ErrorLog, FailedSetupsReportOnTheTerminalAndLeaveNoDescriptor) {
  TempDir dir;
  // A FIFO can be opened but has no position, so the set-up gets past the opening and fails at the
  // seek with ESPIPE.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A file that cannot be sought in.
  Child seek = run_child(dir, [] {
    int next = next_descriptor();
    error_finit("pipe");
    print_state();
    std::printf("same next descriptor=%d\n", next_descriptor() == next);
  });
  ASSERT_EQ(seek.status, 0) << seek.err;
  EXPECT_EQ(seek.err, diag(172, "Erreur lors du deplacement dans le fichier " + errtext(ESPIPE)));
  EXPECT_EQ(seek.out, "active=0 name=(none) slots=0\nsame next descriptor=1\n");

  // No descriptor left for the duplicate of standard error: the log file
  // takes the last one the limit allows.
  Child dup = run_child(dir, [] {
    int next = next_descriptor();
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    // The limit is one more than the highest number allowed. With next at 3 it becomes 4: the log
    // file gets 3, and the duplicate of standard error finds no number left and fails with EMFILE.
    tight.rlim_cur = static_cast<rlim_t>(next) + 1;
    setrlimit(RLIMIT_NOFILE, &tight);
    error_finit("app.log");
    // The old limit comes back before the probe below, which needs to be able to open a descriptor
    // whatever the set-up left behind.
    setrlimit(RLIMIT_NOFILE, &old);
    print_state();
    std::printf("saved_fd=%d same next descriptor=%d\n", error.saved_fd, next_descriptor() == next);
  });
  ASSERT_EQ(dup.status, 0) << dup.err;
  // Two reports for one failure: the redirection names the step that failed, then the opening of
  // the log names what it could not do.
  EXPECT_EQ(dup.err, diag(115, "Erreur pendant la duplication " + errtext(EMFILE)) +
                         diag(178, "Impossible de rediriger la sortie d'erreur standard\n"));
  EXPECT_EQ(dup.out, "active=0 name=(none) slots=0\nsaved_fd=-1 same next descriptor=1\n");
  // The file was created before the failure, but no opening banner may be in it, since the log did
  // not become active.
  EXPECT_EQ(read_file(dir / "app.log"), "");
}

TEST(ErrorLog, FailedGiveBackKeepsTheLogActive) {
  TempDir dir;
  Child child = run_child(dir, [] {
    error_finit("app.log");
    close(error.saved_fd);
    // With -1 as the saved descriptor the step that gives standard error back fails with EBADF,
    // and descriptor 2 stays on the log.
    error.saved_fd = -1;  // the previous standard error is lost
    error.end();
    print_state();
    // A new log is not opened over one that could not be ended.
    error_finit("second.log");
    // The state is still that of app.log: opening another log first tries to end the current one,
    // and that second try fails as the first did.
    print_state();
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.out, "active=1 name=app.log slots=8\nactive=1 name=app.log slots=8\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "second.log"));

  std::vector<std::string> log = lines_of(read_file(dir / "app.log"));
  // One opening banner, then for each of the two tries a closing banner and two diagnostics: 1 + 2
  // * 3 = 7.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].rfind("----- Log processus " + std::to_string(child.pid) + " ", 0), 0u);
  const std::string failed_steps[] = {
      diag(120, "Erreur pendant le changement de fd " + errtext(EBADF)),
      diag(43, "Impossible de rediriger la sortie d'erreur standard\n")};
  for (size_t attempt : {1u, 4u}) {
    EXPECT_EQ(log[attempt].rfind("----- Fin log processus " + std::to_string(child.pid) + " ", 0),
              0u);
    EXPECT_EQ(log[attempt + 1], failed_steps[0]);
    EXPECT_EQ(log[attempt + 2], failed_steps[1]);
  }
}

// A process that runs with one of its standard descriptors closed. The log
// file then gets the lowest free number; with standard error closed there is
// no previous standard error to keep, so no log can be made active and
// nothing may claim otherwise.
TEST(ErrorLog, OpeningWithAStandardDescriptorClosed) {
  struct Row {
    const char* name;
    int closed;
    bool active;
  };
  const Row rows[] = {
      {"standard input closed", 0, true},
      {"standard output closed", 1, true},
      {"standard error closed", 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // The results go to a file of their own, because standard output or standard error may be the
    // closed descriptor.
    const std::string report = dir / "report.txt";
    Child child = run_child(dir, [&row, &report] {
      close(row.closed);
      int next = next_descriptor();
      error_finit("app.log");
      bool active = error.active == 1;
      // Taken while the log is active: descriptor 2 must be open and be the one descriptor on the
      // file, even when the log was first opened on 0 or 1.
      bool err_on_log = fcntl(2, F_GETFD) != -1 && descriptors_on("app.log") == 1;
      if (active) {
        error.add("in the log\n");
        error.end();
      }
      // Both probes come before fopen, which takes the lowest free number and could itself fill
      // the descriptor being examined.
      bool err_closed_again = fcntl(2, F_GETFD) == -1;
      bool same_next = next_descriptor() == next;
      FILE* out = std::fopen(report.c_str(), "w");
      if (!out) _exit(125);
      std::fprintf(out, "active=%d on log=%d inactive after=%d same next descriptor=%d\n", active,
                   err_on_log, error.active == 0, same_next);
      if (row.closed == 2) std::fprintf(out, "standard error closed again=%d\n", err_closed_again);
      std::fclose(out);
    });
    ASSERT_EQ(child.status, 0) << child.err;
    std::string expected = std::string("active=") + (row.active ? "1 on log=1" : "0 on log=0") +
                           " inactive after=1 same next descriptor=1\n";
    if (row.closed == 2) expected += "standard error closed again=1\n";
    EXPECT_EQ(read_file(report), expected);
    if (row.active) {
      expect_framed(read_file(dir / "app.log"), child.pid, "in the log\n");
    } else {
      EXPECT_EQ(read_file(dir / "app.log"), "");
    }
  }
}

TEST(ErrorLog, TwoDefaultLogsWithinOneSecondShareTheirFile) {
  TempDir dir;
  Child child = run_child(dir, [] {
    // Retried until both calls fall within one second of the clock.
    for (int attempt = 0; attempt < 20; ++attempt) {
      long from = time(nullptr);
      // The second error_init finds a log active, ends it and opens one named after the same
      // second, so the file holds two complete frames.
      error_init();
      std::string first = error.log_name ? error.log_name : "";
      error_init();
      std::string second = error.log_name ? error.log_name : "";
      error.end();
      long to = time(nullptr);
      // Equal readings on both sides fix the second of both names and all four banners, and so
      // make both durations 0.
      if (from == to) {
        std::printf("%ld %s %s\n", from, first.c_str(), second.c_str());
        return;
      }
    }
    std::printf("never within one second\n");
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  if (child.out == "never within one second\n") GTEST_SKIP() << child.out;
  long second_of_clock = -1;
  // %63s leaves room for the terminating zero in 64 characters.
  char first[64] = {}, second[64] = {};
  ASSERT_EQ(std::sscanf(child.out.c_str(), "%ld %63s %63s", &second_of_clock, first, second), 3);
  const std::string name = "err-" + std::to_string(second_of_clock) + ".log";
  EXPECT_EQ(first, name);
  EXPECT_EQ(second, name);
  EXPECT_EQ(read_file(dir / name),
            open_banner(child.pid, second_of_clock) + close_banner(child.pid, 0) +
                open_banner(child.pid, second_of_clock) + close_banner(child.pid, 0));
}

TEST(RedirectFd, MovesADescriptorAndGivesBackTheWayToItsFormerFile) {
  TempDir dir;
  Child child = run_child(dir, [] {
    // The text is still in stdio's buffer when the descriptor moves, so redirect_fd has to flush
    // before it switches; otherwise "before" would end up in moved.txt.
    std::printf("before\n");  // buffered, still for the former file
    int file = open("moved.txt", O_RDWR | O_CREAT, 0600);
    int former = redirect_fd(1, file);
    std::printf("into the file\n");
    // The test's own switch back by dup2 flushes nothing, so the text must leave the buffer while
    // descriptor 1 is still on the file.
    std::fflush(stdout);
    bool file_closed = fcntl(file, F_GETFD) == -1 && errno == EBADF;
    dup2(former, 1);
    close(former);
    std::printf("back, fd2 closed=%d\n", file_closed);

    int kept = open("kept.txt", O_RDWR | O_CREAT, 0600);
    former = redirect_fd2(1, kept);
    std::printf("into the second file\n");
    std::fflush(stdout);
    // kept and descriptor 1 share one open file and its position, so these 12 bytes follow the
    // text printed above instead of overwriting it.
    bool kept_usable = write(kept, "through fd2\n", 12) == 12;
    dup2(former, 1);
    close(former);
    close(kept);
    std::printf("back, fd2 usable=%d\n", kept_usable);
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.out, "before\nback, fd2 closed=1\nback, fd2 usable=1\n");
  EXPECT_EQ(read_file(dir / "moved.txt"), "into the file\n");
  EXPECT_EQ(read_file(dir / "kept.txt"), "into the second file\nthrough fd2\n");
}

// A descriptor moved onto its own file stays where it is: closing "fd2"
// would close fd itself.
TEST(RedirectFd, OntoItselfKeepsTheDescriptor) {
  TempDir dir;
  const std::string path = dir / "self.txt";
  const struct {
    const char* name;
    int (*fn)(int, int);
  } rows[] = {{"redirect_fd", redirect_fd}, {"redirect_fd2", redirect_fd2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // O_TRUNC empties the file between the two rows, which use the same path.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    FdCapture err(2);
    int former = row.fn(fd, fd);
    EXPECT_EQ(err.release(), "");
    ASSERT_GE(former, 0);
    // The returned descriptor is a second number for the same open file. Both writes share its
    // position, so "former" follows "fd" in the file.
    EXPECT_NE(former, fd);
    EXPECT_EQ(write(fd, "fd\n", 3), 3);
    EXPECT_EQ(write(former, "former\n", 7), 7);
    EXPECT_EQ(read_file(path), "fd\nformer\n");
    close(former);
    close(fd);
  }
}

TEST(RedirectFd, ReportsEachFailedStepAndLeavesNoDescriptor) {
  constexpr int kClosed = 1000;
  // The rows rely on this number not being open; if it were, the test would stop here instead of
  // moving a descriptor in use.
  ASSERT_EQ(fcntl(kClosed, F_GETFD), -1);
  struct Row {
    const char* name;
    int (*fn)(int, int);
    int fd;
    int fd2;
    std::string err;
  };
  // The two failures differ in what is already done. With fd closed the duplication fails at once;
  // with fd2 closed a duplicate of fd exists by then and has to be closed before -1 is returned.
  const Row rows[] = {
      {"redirect_fd, fd closed", redirect_fd, kClosed, 1,
       diag(115, "Erreur pendant la duplication " + errtext(EBADF))},
      {"redirect_fd, fd2 closed", redirect_fd, 1, kClosed,
       diag(120, "Erreur pendant le changement de fd " + errtext(EBADF))},
      {"redirect_fd2, fd closed", redirect_fd2, kClosed, 1,
       diag(137, "Erreur pendant la duplication " + errtext(EBADF))},
      {"redirect_fd2, fd2 closed", redirect_fd2, 1, kClosed,
       diag(142, "Erreur pendant le changement de fd " + errtext(EBADF))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int next = next_descriptor();
    FdCapture err(2);
    EXPECT_EQ(row.fn(row.fd, row.fd2), -1);
    EXPECT_EQ(err.release(), row.err);
    // Compared after the capture has been released, so that the capture's own descriptors do not
    // count.
    EXPECT_EQ(next_descriptor(), next);
    // Descriptor 1 is the valid one in each row, and a failed call must leave it open.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
  }
}

}  // namespace
