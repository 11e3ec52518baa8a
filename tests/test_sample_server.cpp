// The sample game server end to end: started as a process on a port pair of
// this file's own range, driven by the client tool (as processes) and by raw
// sockets on 127.0.0.1, and stopped by its id.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::ProcessResult;

const std::string kServer = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-server";
const std::string kClient = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-client";

// Port pairs of this file: P and P+1 for P = 29400, 29402, ... 29598, below
// the range from which the system hands out ports to outgoing connections.
constexpr int kPortBase = 29400;
constexpr int kPortPairs = 100;

// Bounds on every wait, generous enough for sanitizer builds.
constexpr auto kWait = 30s;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";

// A program running in the background with its standard output and error in
// files. The guard kills it by its id if it is still running.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& cwd = "") {
    out_path_ = files_ / "out";
    err_path_ = files_ / "err";
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return testutil::read_file(out_path_); }
  std::string err() const { return testutil::read_file(err_path_); }

  // True while the process runs; once it has ended, status() holds its exit
  // status (128 + signal when a signal ended it).
  bool running() {
    if (pid_ <= 0) return false;
    if (status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  int status() const { return status_; }

  // Waits until text appears in the standard output (or error) or the
  // process ends; true when it appeared.
  bool wait_for(const std::string& text, bool on_err = false) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::string seen = on_err ? err() : out();
      if (seen.find(text) != std::string::npos) return true;
      if (!running() || std::chrono::steady_clock::now() > deadline) {
        seen = on_err ? err() : out();  // what it wrote just before it ended
        return seen.find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits for the end of the process; its status, or -1 if it outlived the bound.
  int wait_exit() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

  // Sends sig and waits for the end.
  int stop(int sig) {
    if (running()) kill(pid_, sig);
    return wait_exit();
  }

 private:
  testutil::TempDir files_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A socket bound to a port that the system picks on 127.0.0.1.
Fd bound_socket(int type) {
  Fd fd(socket(AF_INET, type, 0));
  sockaddr_in addr = loopback(0);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A game client written with bare sockets: the request connection to P, then
// the notification connection to P+1.
class RawClient {
 public:
  bool connect_to(int port) {
    request_ = open_connection(port);
    notification_ = open_connection(port + 1);
    return request_ >= 0 && notification_ >= 0;
  }
  ~RawClient() {
    if (request_ >= 0) close(request_);
    if (notification_ >= 0) close(notification_);
  }
  bool send_request(const std::string& text) {
    return send(request_, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  }
  // The next reply line, newline included ("" when none came within the bound).
  std::string reply() { return read_lines(request_, request_pending_, 1); }
  // The next notification, its two lines.
  std::string notification() { return read_lines(notification_, notification_pending_, 2); }

 private:
  static int open_connection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static std::string read_lines(int fd, std::string& pending, int lines) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      size_t end = 0;
      int found = 0;
      while (found < lines && (end = pending.find('\n', end)) != std::string::npos) {
        ++end;
        ++found;
      }
      if (found == lines) {
        std::string text = pending.substr(0, end);
        pending.erase(0, end);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  int request_ = -1;
  int notification_ = -1;
  std::string request_pending_;
  std::string notification_pending_;
};

// Runs the client tool against port; options may follow the command.
ProcessResult run_client(std::vector<std::string> args, int port,
                         const std::string& timeout = "20") {
  args.insert(args.begin(), kClient);
  args.insert(args.end(), {"--port", std::to_string(port), "--timeout", timeout});
  return testutil::run_process(args, "", kWait);
}

std::string no_reply(int port) {
  return "pyrolabyrinth-client: no reply from 127.0.0.1:" + std::to_string(port) + " within 1 s\n";
}

class SampleServer : public ::testing::Test {
 protected:
  // Starts a server on the first free pair of the range, from a place that
  // depends on the process id so that parallel runs spread out.
  void start(const std::vector<std::string>& options = {}, const std::string& cwd = "") {
    server_.reset();
    int first = static_cast<int>(getpid() % kPortPairs);
    for (int attempt = 0; attempt < kPortPairs; ++attempt) {
      port_ = kPortBase + 2 * ((first + attempt) % kPortPairs);
      std::vector<std::string> argv = {kServer, "--port", std::to_string(port_)};
      argv.insert(argv.end(), options.begin(), options.end());
      server_ = std::make_unique<Background>(argv, cwd);
      std::string ready = "listening on port " + std::to_string(port_) + "\n";
      if (server_->wait_for(ready)) return;
      // A taken port ends the server with status 1; anything else is a fault.
      ASSERT_EQ(server_->wait_exit(), 1) << server_->err();
    }
    FAIL() << "no free port pair in the range";
  }

  // Starts the client tool's listener and waits until both its connections are up.
  std::unique_ptr<Background> start_listener(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kClient,     "listen", "--port", std::to_string(port_),
                                     "--timeout", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto listener = std::make_unique<Background>(argv);
    EXPECT_TRUE(listener->wait_for("waiting for notifications", true)) << listener->err();
    return listener;
  }

  std::unique_ptr<Background> server_;
  int port_ = 0;
};

TEST_F(SampleServer, AnswersDiscoveryWithItsAddress) {
  ASSERT_NO_FATAL_FAILURE(start());
  ProcessResult found = run_client({"discover"}, port_);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "pyrolabyrinth server at 127.0.0.1:" + std::to_string(port_) + "\n");
  EXPECT_EQ(found.err, "");

  // The answer itself: 26 bytes, no terminator, from the server's port.
  Fd probe = bound_socket(SOCK_DGRAM);
  sockaddr_in to = loopback(port_);
  const std::string text = "looking for pyrolabyrinth servers";
  ASSERT_EQ(
      sendto(probe.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(text.size()));
  pollfd pfd{probe.get(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 30000), 1);
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n =
      recvfrom(probe.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "i'm a pyrolabyrinth server");
  EXPECT_EQ(ntohs(from.sin_port), port_);
}

// Each run of the tool is a new client, so row i is served as client i.
TEST_F(SampleServer, RepliesToEachRequestOfTheTool) {
  struct Row {
    std::vector<std::string> args;
    std::string reply;
  };
  const Row rows[] = {
      {{"get", "whoami"}, "{\"id\": 0}\n"},
      {{"get", "ping"}, kOk},
      {{"post", "test", "{\"key\": \"hello\"}"}, kOk},
      {{"post", "echo", "{\"x\": 1, \"name\": \"ann\"}"}, "{\"x\": 1, \"name\": \"ann\"}\n"},
      {{"post", "notify", "{}"}, kOk},
      {{"post", "broadcast", "{\"msg\": \"hi\"}"}, kOk},
      {{"get", "whoami"}, "{\"id\": 6}\n"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    ProcessResult result = run_client(row.args, port_);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, row.reply);
    EXPECT_EQ(result.err, "");
  }
  // POST test ran the demonstration handler, which printed the body's key.
  ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->err();
  EXPECT_EQ(server_->out(),
            "listening on port " + std::to_string(port_) + "\nHandler : 2 - hello\n");
}

TEST_F(SampleServer, EchoKeepsKeysOrderAndTypes) {
  struct Row {
    const char* name;
    std::string body;
    std::string reply;
  };
  const Row rows[] = {
      {"every type",
       "{\"s\": \"txt\", \"n\": -12.50, \"t\": true, \"f\": false, "
       "\"a\": [1, 2, 3], \"o\": {\"k\": \"v\", \"m\": 2}, \"e\": \"\"}",
       "{\"s\": \"txt\", \"n\": -12.50, \"t\": true, \"f\": false, \"a\": [1, 2, 3], "
       "\"o\": {\"k\": \"v\", \"m\": 2}, \"e\": \"\"}"},
      {"duplicate keys", "{\"a\": 1, \"a\": 2}", "{\"a\": 1, \"a\": 2}"},
      {"number digits", "{\"big\": 12345678901234567890, \"x\": 1e3}",
       "{\"big\": 12345678901234567890, \"x\": 1e3}"},
      {"empty object", "{}", "{}"},
      {"empty body", "", "{}"},
      // A reply is one line: line breaks in the body do not reach it.
      {"line breaks", "{\n\"a\": 1\n, \"o\": {\"k\":\n1}\n}", "{\"a\": 1, \"o\": {\"k\": 1}}"},
      {"control characters", "{\"s\": \"a\tb\nc\"}", "{\"s\": \"a\\tb\\nc\"}"},
      // Escapes written by the client come back as it wrote them.
      {"escapes as sent", "{\"p\": \"C:\\\\dir\", \"u\\u00e9\": \"\\u00e9\\n\"}",
       "{\"p\": \"C:\\\\dir\", \"u\\u00e9\": \"\\u00e9\\n\"}"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  RawClient game;
  ASSERT_TRUE(game.connect_to(port_));
  // One request at a time: the server takes one read as one request.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(game.send_request("POST echo\n" + row.body));
    EXPECT_EQ(game.reply(), row.reply + "\n");
  }
  ASSERT_TRUE(game.send_request("GET whoami"));
  EXPECT_EQ(game.reply(), "{\"id\": 0}\n");
}

TEST_F(SampleServer, BroadcastReachesEveryClient) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto listener = start_listener({"--count", "1"});
  // Connected after the listener, so registered after it and before its own request.
  RawClient sender;
  ASSERT_TRUE(sender.connect_to(port_));
  ASSERT_TRUE(sender.send_request("POST broadcast\n{\"msg\": \"hello\", \"n\": 3, \"ok\": true}"));
  const std::string event = "POST broadcast\n{\"msg\": \"hello\", \"n\": 3, \"ok\": true}\n";
  EXPECT_EQ(sender.reply(), kOk);
  EXPECT_EQ(sender.notification(), event);
  EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
  EXPECT_EQ(listener->out(), event);
}

TEST_F(SampleServer, NotifyReachesClientZero) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto listener = start_listener({"--count", "1"});  // client 0
  ProcessResult result = run_client({"post", "notify", "{}"}, port_);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kOk);
  EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
  EXPECT_EQ(listener->out(), "POST test\n{\"etat\": \"ok\", \"value\": 42}\n");
}

// The server answers nothing to a request it cannot serve; the tool says so.
TEST_F(SampleServer, ToolReportsAMissingReply) {
  const std::vector<std::string> requests[] = {
      {"get", "nosuch"}, {"post", "echo", "{\"a\": null}"},  // a body the reader refuses
  };
  ASSERT_NO_FATAL_FAILURE(start());
  for (const auto& request : requests) {
    SCOPED_TRACE(request[0] + " " + request[1]);
    ProcessResult result = run_client(request, port_, "1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, no_reply(port_));
  }
}

TEST_F(SampleServer, StopsOnSignalsAndReleasesItsClients) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_NO_FATAL_FAILURE(start());
    auto listener = start_listener();
    EXPECT_EQ(server_->stop(sig), 0) << server_->err();
    // The listener sees its connection closed, having received nothing.
    EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
    EXPECT_EQ(listener->out(), "");
    EXPECT_NE(listener->err().find("the server closed the connection after 0 notifications\n"),
              std::string::npos)
        << listener->err();
  }
}

// The file of dir, named err-<seconds>.log, whose log was opened by process pid.
std::string find_log(const std::string& dir, pid_t pid) {
  std::string found;
  std::string banner = "----- Log processus " + std::to_string(pid) + " ";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name.size() > 8 && name.compare(0, 4, "err-") == 0 && name.ends_with(".log") &&
          testutil::read_file(dir + "/" + name).find(banner) != std::string::npos) {
        found = dir + "/" + name;
      }
    }
    closedir(d);
  }
  return found;
}

TEST_F(SampleServer, LogsDiagnosticsIntoTheLogFile) {
  const std::string missing_handler =
      "Erreur dans le fichier pyrolabyrinth_server ligne 237, Impossible d'executer le "
      "callback\n";
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "--log-file" : "--log");
    testutil::TempDir dir;
    std::string path = dir / "server.log";
    if (named)
      ASSERT_NO_FATAL_FAILURE(start({"--log-file", path}));
    else
      ASSERT_NO_FATAL_FAILURE(start({"--log"}, dir.path()));
    if (!named) path = find_log(dir.path(), server_->pid());
    ASSERT_NE(path, "");

    RawClient game;
    ASSERT_TRUE(game.connect_to(port_));
    ASSERT_TRUE(game.send_request("GET nosuch"));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (testutil::read_file(path).find(missing_handler) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->err();

    // The server's own log comes last: a start on a taken port may have
    // written one before it into the same file.
    std::string log = testutil::read_file(path);
    std::string pid = std::to_string(server_->pid());
    size_t opening = log.find("----- Log processus " + pid + " (timestamp : ");
    ASSERT_NE(opening, std::string::npos) << log;
    log.erase(0, opening);
    size_t diagnostic = log.find(missing_handler);
    size_t closing = log.find("----- Fin log processus " + pid + " (temps en seconde : ");
    EXPECT_NE(diagnostic, std::string::npos) << log;
    EXPECT_NE(closing, std::string::npos) << log;
    EXPECT_LT(diagnostic, closing) << log;
    EXPECT_TRUE(log.ends_with(" -----\n")) << log;
    EXPECT_EQ(server_->err().find(missing_handler), std::string::npos);
  }
}

TEST(SampleServerProgram, ExitsWithStatusOneWhenItsPortIsTaken) {
  Fd taken = bound_socket(SOCK_STREAM);
  ASSERT_EQ(listen(taken.get(), 1), 0);
  int port = port_of(taken.get());
  ASSERT_LT(port, 65535);
  ProcessResult result =
      testutil::run_process({kServer, "--port", std::to_string(port)}, "", kWait);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Erreur dans le fichier pyrolabyrinth_server ligne 170, "
                            "Impossible de bind les serveurs TCP : "),
            std::string::npos)
      << result.err;
}

TEST(SampleServerProgram, RejectsBadOptionsWithItsUsage) {
  const std::vector<std::string> rows[] = {
      {"--port"},
      {"--port", "abc"},
      {"--port", "0"},
      {"--port", "65535"},
      {"--port", "-1"},
      {"--port", "12x"},
      {"--bogus"},
      {"extra"},
      {"--log-file"},
      {"--log", "--log"},
      {"--log", "--log-file", "x.log"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {kServer};
    argv.insert(argv.end(), row.begin(), row.end());
    SCOPED_TRACE(testing::PrintToString(row));
    ProcessResult result = testutil::run_process(argv, "", kWait);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("usage: pyrolabyrinth-server [--port P] [--log | --log-file PATH]\n"),
              std::string::npos)
        << result.err;
  }
}

TEST(ClientTool, RejectsBadArgumentsWithItsUsage) {
  const std::vector<std::string> rows[] = {
      {},
      {"frobnicate"},
      {"get"},
      {"get", "a", "b"},
      {"get", ""},
      {"post", "echo"},
      {"get", "ping", "--port"},
      {"get", "ping", "--port", "0"},
      {"get", "ping", "--port", "65535"},  // notifications would need 65536
      {"discover", "--port", "65536"},
      {"discover", "--timeout", "0"},
      {"discover", "--timeout", "soon"},
      {"get", "ping", "--broadcast"},
      {"get", "ping", "--count", "1"},
      {"listen", "--count", "0"},
      {"discover", "--bogus"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), row.begin(), row.end());
    SCOPED_TRACE(testing::PrintToString(row));
    ProcessResult result = testutil::run_process(argv, "", kWait);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("usage: pyrolabyrinth-client "), std::string::npos) << result.err;
  }
}

TEST(ClientTool, ReportsAServerThatIsNotThere) {
  // A bound TCP port that does not listen refuses connections; a bound UDP
  // port that nobody reads answers no probe.
  Fd closed = bound_socket(SOCK_STREAM);
  Fd silent = bound_socket(SOCK_DGRAM);
  std::string closed_port = std::to_string(port_of(closed.get()));
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {{"get", "ping"},
       "pyrolabyrinth-client: cannot connect to 127.0.0.1:" + closed_port +
           testutil::errtext(ECONNREFUSED)},
      {{"listen"},
       "pyrolabyrinth-client: cannot connect to 127.0.0.1:" + closed_port +
           testutil::errtext(ECONNREFUSED)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    ProcessResult result = run_client(row.args, port_of(closed.get()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
  }
  int silent_port = port_of(silent.get());
  ProcessResult result = run_client({"discover"}, silent_port, "1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "pyrolabyrinth-client: no pyrolabyrinth server answered on 127.0.0.1:" +
                            std::to_string(silent_port) + " within 1 s\n");
}

}  // namespace
