// The program's map listing, run as a process in a scratch working directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using testutil::TempDir;
using testutil::write_file;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
const std::string kProgram = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth";
// Compared byte for byte with the program's output, the number after "ligne" included, so a change
// that alters it there needs the same change here. A missing map gives this line with the system's
// error text and then the next one; a regular file named map gives only the next one.
const std::string kStatLine =
    "Erreur dans le fichier file ligne 25, Impossible d'analyser le fichier ";
const std::string kNotDirLine =
    "Erreur dans le fichier file ligne 41, Le chemin n'est pas un dossier\n";

struct ListingCase {
  const char* name;
  std::function<void(const TempDir&)> setup;  // prepares the working directory
  std::string out;
  std::string err;
  int status;
};

void make_map(const TempDir& dir) {
  // A failed ASSERT returns from this function only; the calling setup and the test go on, with
  // the failure recorded.
  ASSERT_EQ(mkdir((dir / "map").c_str(), 0755), 0);
}

TEST(MapListing, PrintsNamesAndContentsWithItsExitStatus) {
  const ListingCase cases[] = {
      {"descending byte order",
       [](const TempDir& d) {
         // Bytes are compared, not numbers: '2' is above '1', so level2 comes first, and level10
         // sorts above its own beginning, level1.
         make_map(d);
         write_file(d / "map/level1", "one");
         write_file(d / "map/level10", "ten");
         write_file(d / "map/level2", "two");
       },
       "Name : level2\nContent :\ntwo\nName : level10\nContent :\nten\nName : level1\nContent "
       ":\none\n",
       "", 0},
      {"only regular files not beginning with a dot",
       [](const TempDir& d) {
         make_map(d);
         write_file(d / "map/.hidden", "h");
         write_file(d / "map/a.txt", "a");
         mkdir((d / "map/maps").c_str(), 0755);
         write_file(d / "target", "t");
         // A link to a regular file and one to a directory: the listing must judge the link
         // itself, since following the first would print z.
         symlink((d / "target").c_str(), (d / "map/z").c_str());
         symlink((d / "map/maps").c_str(), (d / "map/zdir").c_str());
         // A FIFO with no writer would block a plain open for reading, so the program must pass it
         // over without opening it.
         mkfifo((d / "map/pipe").c_str(), 0644);
       },
       "Name : a.txt\nContent :\na\n", "", 0},
      {"nothing qualifies",
       [](const TempDir& d) {
         make_map(d);
         mkdir((d / "map/sub").c_str(), 0755);
         write_file(d / "map/.only", "x");
       },
       "", "", 0},
      {"empty map", [](const TempDir& d) { make_map(d); }, "", "", 0},
      {"empty file",
       [](const TempDir& d) {
         make_map(d);
         // The program ends each content with a newline of its own, so an empty file leaves an
         // empty line and "ab\n" in the next case is followed by one.
         write_file(d / "map/e", "");
       },
       "Name : e\nContent :\n\n", "", 0},
      {"content ending in a newline",
       [](const TempDir& d) {
         make_map(d);
         write_file(d / "map/f", "ab\n");
       },
       "Name : f\nContent :\nab\n\n", "", 0},
      {"content printed up to a zero byte",
       [](const TempDir& d) {
         make_map(d);
         // The length is given because a string built from the literal alone would stop at the
         // zero byte.
         write_file(d / "map/z", std::string("a\0b", 3));
       },
       "Name : z\nContent :\na\n", "", 0},
      {"missing map", [](const TempDir&) {}, "",
       kStatLine + testutil::errtext(ENOENT) + kNotDirLine, 1},
      {"map is a regular file", [](const TempDir& d) { write_file(d / "map", "x"); }, "",
       kNotDirLine, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    auto r = testutil::run_process({kProgram}, dir.path());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(MapListing, UnreadableFileIsReportedAndTheListingGoesOn) {
  TempDir dir;
  make_map(dir);
  write_file(dir / "map/a", "A");
  // Names are listed in descending order, so b fails before a is reached, and the output of a
  // proves that the listing went on.
  write_file(dir / "map/b", "B");
  chmod((dir / "map/b").c_str(), 0);
  std::vector<std::string> argv = {kProgram};
  if (geteuid() == 0) {
    // Permissions do not bind root: run the program as an unprivileged user.
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no way to drop privileges";
    // Lets the unprivileged user enter the scratch directory, which belongs to root in this
    // branch.
    chmod(dir.path().c_str(), 0755);
    argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kProgram};
  }
  auto r = testutil::run_process(argv, dir.path());
  // The name is printed before the file is opened, so b has its name line but no content heading.
  EXPECT_EQ(r.out, "Name : b\nName : a\nContent :\nA\n");
  EXPECT_EQ(r.err, "Erreur dans le fichier file ligne 95, Impossible d'ouvrir le fichier " +
                       testutil::errtext(EACCES));
  EXPECT_EQ(r.status, 0);
}

TEST(MapListing, ListingThatCannotBeWrittenOutFails) {
  TempDir dir;
  make_map(dir);
  write_file(dir / "map/a", "A");
  // Opening /dev/full succeeds but writes to it fail with ENOSPC, as on a full disk.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Spawned directly because the test must choose the descriptor used for standard output.
  pid_t pid = testutil::spawn({kProgram}, dir.path(), full, err);
  close(full);
  close(err);
  ASSERT_GT(pid, 0);
  int status = 0;
  // WNOHANG keeps the wait bounded: a program that hangs is killed and reaped below, before the
  // assertion can end the test and leave it behind.
  bool ended = testutil::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(MapListing, ListsTheSampleMapOfTheRepository) {
  auto r = testutil::run_process({kProgram}, PYRO_SOURCE_DIR);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The newline is part of the search text, so that looking for level1 cannot find level10.
  auto p2 = r.out.find("Name : level2\n");
  auto p10 = r.out.find("Name : level10\n");
  auto p1 = r.out.find("Name : level1\n");
  ASSERT_NE(p2, std::string::npos);
  ASSERT_NE(p10, std::string::npos);
  ASSERT_NE(p1, std::string::npos);
  EXPECT_LT(p2, p10);
  EXPECT_LT(p10, p1);
}

}  // namespace
