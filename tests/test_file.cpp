// The file utilities' own edge cases; the listing order and filters are
// covered through the program in test_map_listing.
#include "support/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using testutil::FdCapture;
using testutil::TempDir;
using testutil::write_file;

// Runs is_dir, file_list and file_get_content on scratch directories, checking both the returned
// value and the exact text written to descriptor 2. Each error check captures that descriptor just
// before the calls and compares the released text in full, numbers included. A listing belongs to
// the caller: take_names copies the names out, freeing each string and then the array, so the
// pointer is dead afterwards. The FIFO case runs in a forked child, which reports through its exit
// status and an error file.
std::vector<std::string> take_names(char** names, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(names[i]);
    std::free(names[i]);
  }
  std::free(names);
  return out;
}

TEST(IsDir, TellsDirectoriesAndReportsWhatCannotBeExamined) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  FdCapture err(2);
  EXPECT_EQ(is_dir(dir.path().c_str()), 1);
  EXPECT_EQ(is_dir((dir / "link").c_str()), 1);
  EXPECT_EQ(is_dir((dir / "f").c_str()), 0);
  EXPECT_EQ(err.release(), "");

  FdCapture err2(2);
  EXPECT_EQ(is_dir((dir / "missing").c_str()), 0);
  EXPECT_EQ(err2.release(),
            "Erreur dans le fichier file ligne 25, Impossible d'analyser le fichier " +
                testutil::errtext(ENOENT));
}

TEST(FileList, SortsDescendingThroughALinkAndWithoutACountPointer) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  // Written as b, a, c, so neither creation order nor ascending order can pass for the expected c,
  // b, a.
  for (const char* n : {"b", "a", "c"}) write_file(dir / "real/" + n, n);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);

  // No expected result is negative five, so reading 3 afterwards shows that the call stored the
  // count.
  int count = -5;
  char** names = file_list((dir / "link").c_str(), &count);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(take_names(names, count), (std::vector<std::string>{"c", "b", "a"}));

  // Without a count pointer the length is not reported; the 3 given to take_names comes from the
  // files written above.
  names = file_list((dir / "real").c_str(), nullptr);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(take_names(names, 3), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(FileList, EmptyDirectoryAndNoDirectory) {
  TempDir dir;
  // Null is returned both for an empty directory and for a failure; only the count tells them
  // apart, 0 against -1.
  int count = 7;
  EXPECT_EQ(file_list(dir.path().c_str(), &count), nullptr);
  EXPECT_EQ(count, 0);

  write_file(dir / "f", "x");
  FdCapture err(2);
  EXPECT_EQ(file_list((dir / "f").c_str(), &count), nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(file_list((dir / "f").c_str(), nullptr), nullptr);
  const std::string line = "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n";
  // Two failing calls, one of them without a count pointer, must each print the line once.
  EXPECT_EQ(err.release(), line + line);
}

TEST(FileList, UnreadableDirectoryGivesNoListing) {
  TempDir dir;
  write_file(dir / "a", "x");
  FdCapture err(2);
  // With no descriptor left to open, the directory cannot be read.
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit none = saved;
  // Only the soft limit drops, so it can be raised again without privileges. Descriptors already
  // open keep working, which lets the error still reach the capture.
  none.rlim_cur = 0;
  setrlimit(RLIMIT_NOFILE, &none);
  int count = 0;
  char** names = file_list(dir.path().c_str(), &count);
  // The limit covers the whole process, so it is restored before any check runs.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(err.release(), "Erreur dans le fichier file ligne 46, Impossible de lire le dossier " +
                               testutil::errtext(EMFILE));
}

TEST(FileGetContent, ReadsWholeFilesZeroTerminated) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  // The explicit length keeps the bytes after the embedded zero; without it the string would be
  // just "a".
  write_file(dir / "nul", std::string("a\0b", 3));

  char* empty = file_get_content((dir / "empty").c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  std::free(empty);

  char* abc = file_get_content((dir / "abc").c_str());
  ASSERT_NE(abc, nullptr);
  // Four bytes are compared for three of content, so the terminator is checked too.
  EXPECT_EQ(std::memcmp(abc, "abc", 4), 0);
  std::free(abc);

  char* nul = file_get_content((dir / "nul").c_str());
  ASSERT_NE(nul, nullptr);
  EXPECT_EQ(std::memcmp(nul, "a\0b\0", 4), 0);
  std::free(nul);
}

TEST(FileGetContent, ReportsAFileThatCannotBeOpened) {
  TempDir dir;
  FdCapture err(2);
  EXPECT_EQ(file_get_content((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(err.release(), "Erreur dans le fichier file ligne 95, Impossible d'ouvrir le fichier " +
                               testutil::errtext(ENOENT));
}

// A FIFO holds no content to take: it is refused as a file that cannot be
// sought in, at once, instead of waiting for a writer that may never come.
// Run in a child process, killed by its id if it is still waiting.
TEST(FileGetContent, RefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const std::string fifo = dir / "pipe";
  const std::string err_path = dir / "child.err";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Empties the stdio buffers so that the child does not inherit pending output that could appear
  // twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 marks a failed setup, distinct from 0 for a refusal and 1 for returned content.
    if (err < 0 || dup2(err, 2) < 0) _exit(126);
    char* content = file_get_content(fifo.c_str());
    // _exit runs no destructors, so the child's copy of dir is never destroyed while the parent
    // still uses the directory.
    _exit(content == nullptr ? 0 : 1);
  }
  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child runs, so the loop polls every 5 ms for up to 10 s.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    // Reaps the killed child, so no zombie is left behind.
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "file_get_content was still waiting on the FIFO";
  // The exit code only has meaning if the child exited by itself rather than by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::read_file(err_path),
            "Erreur dans le fichier file ligne 101, Impossible de récupèrer la taille du fichier " +
                testutil::errtext(ESPIPE));
}

}  // namespace
