// The demonstration scenarios: the printing ones and the network ones run as
// processes with real peers on their fixed ports; the handler and the
// notification against a server started in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "driver/test.h"
#include "game/pyrolabyrinth_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

const std::string kScenario = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-scenario";

// A scenario running as a child process; killed by its id if still running.
class ScenarioProcess {
 public:
  explicit ScenarioProcess(const char* name) {
    char out_name[] = "/tmp/pyro-scenario-XXXXXX";
    out_fd_ = mkstemp(out_name);
    unlink(out_name);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out_fd_, 1);
      execl(kScenario.c_str(), kScenario.c_str(), name, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ScenarioProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
  }
  // Waits (bounded) for the process to end; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return running() ? -1 : status_;
  }
  // Reaps the process once it has ended.
  bool running() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return pid_ > 0;
  }
  std::string output() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    lseek(out_fd_, 0, SEEK_SET);
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int out_fd_ = -1;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Connects to 127.0.0.1:port, retrying while the peer is not listening yet.
int connect_retry(int port, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Reads until the peer closes or limit passes.
std::string read_to_end(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one line (through its newline) or what came before limit passed.
std::string read_line(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.empty() || out.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

TEST(Scenario, ParsePrintsTheMembersAndLookups) {
  auto r = testutil::run_process({kScenario, "parse"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Parse : 0\n"
            "name : Jack\n"
            "age : 27\n"
            "test : true\n"
            "tab : [1, 2, 3, 4, 5]\n"
            "obj : {\"name\" : \"Jack\", \"age\": 27}\n"
            "nb : 27.8\n"
            "Double : 27.000000 27.80 | Int : 27 27\n"
            "Bool : 1 0\n"
            "JSON : name Jack, age 27\n");
}

TEST(Scenario, EncodePrintsBothObjectsAndReadsThemBack) {
  const std::string a =
      "{\"name\": \"robert\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, "
      "\"test\": \"aze\nrty\"}";
  auto r = testutil::run_process({kScenario, "encode"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Json\n" + a + "\n\nJson 2\n{\"vie\": 42, \"obj\": " + a +
                       "}\n\nParser\nvie : 42\nobj : " + a +
                       "\n\nParser 2\nname : robert\nnb : 25.69\nint : 846\naze : rty\nbool : "
                       "false\ntest : aze\nrty\n");
}

TEST(Scenario, UnknownNameGivesUsage) {
  for (auto argv :
       {std::vector<std::string>{kScenario}, {kScenario, "handler"}, {kScenario, "x", "y"}}) {
    auto r = testutil::run_process(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: pyrolabyrinth-scenario NAME"), std::string::npos);
  }
}

TEST(Scenario, ServPrintsOneTcpMessageThenOneDatagram) {
  ScenarioProcess p("serv");
  int fd = connect_retry(8080);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(read_to_end(fd), "");  // the scenario closes the connection
  close(fd);
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(8080);
  // The UDP endpoint may not be bound yet: repeat the datagram until the scenario ends.
  for (int i = 0; i < 200 && p.running(); ++i) {
    sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::this_thread::sleep_for(20ms);
  }
  close(u);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.output(), "hello\nping\n");
}

TEST(Scenario, ServUdpAnswersTheSender) {
  ScenarioProcess p("serv_udp");
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(18624);
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    sendto(u, "xyz", 3, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd pf{u, POLLIN, 0};
    if (poll(&pf, 1, 25) == 1) {
      char buf[64];
      ssize_t n = recv(u, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
  }
  close(u);
  EXPECT_EQ(answer, "i'm a pyrolabyrinth server");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.output(), "xyz\n");
}

TEST(Scenario, ServTcpAnswersHelloAndCloses) {
  ScenarioProcess p("serv_tcp");
  int fd = connect_retry(18642);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "hi", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(read_to_end(fd), "Hello");
  close(fd);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.output(), "hi\n");
}

// A server of this process on a free port pair of the tests' own range.
int launch_on_free_pair() {
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 50; ++attempt) {
    int port = 31000 + static_cast<int>(rng() % 500) * 2;
    testutil::FdCapture quiet(2);  // a busy port reports itself
    if (launch_tcp_server(port)) return port;
  }
  return -1;
}

// The handler registered under POST test, and client 0's notification.
TEST(Scenario, HandlerAndNotifyThroughARunningServer) {
  ini_server();
  add_handler("POST", "test", handler);
  {
    testutil::FdCapture err(2);
    notify();  // no client 0 yet: nothing is sent, nothing reported
    EXPECT_EQ(err.release(), "");
  }
  int port = launch_on_free_pair();
  ASSERT_GT(port, 0);
  int req = connect_retry(port);
  ASSERT_GE(req, 0);
  int note = connect_retry(port + 1);
  ASSERT_GE(note, 0);

  testutil::FdCapture out(1);
  const std::string with_key = "POST test\n{\"key\": \"test\"}";
  ASSERT_EQ(send(req, with_key.data(), with_key.size(), MSG_NOSIGNAL), (ssize_t)with_key.size());
  EXPECT_EQ(read_line(req), "{\"code\": 200, \"etat\": \"ok\"}\n");
  const std::string without_key = "POST test\n{\"other\": 1}";
  ASSERT_EQ(send(req, without_key.data(), without_key.size(), MSG_NOSIGNAL),
            (ssize_t)without_key.size());
  EXPECT_EQ(read_line(req), "{\"code\": 200, \"etat\": \"ok\"}\n");
  EXPECT_EQ(out.release(), "Handler : 0 - test\nHandler : 0 - (null)\n");

  notify();
  std::string first = read_line(note);
  EXPECT_EQ(first + read_line(note), "POST test\n{\"etat\": \"ok\", \"value\": 42}\n");
  close(req);
  close(note);
}

}  // namespace
