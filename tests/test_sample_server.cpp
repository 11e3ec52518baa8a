// The sample game server end to end: started as a process on a port pair of
// this file's own range, driven by the client tool (as processes) and by raw
// sockets on 127.0.0.1, and stopped by its id.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port_plan.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using testutil::Background;
using testutil::DatagramPeer;
using testutil::Fd;
using testutil::GameClient;
using testutil::ProcessResult;

const std::string kServer = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-server";
const std::string kClient = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-client";

// Port pairs of this file: P and P+1 for P = 29400, 29402, ... 29598 (where
// the plan stands by default), below
// the range from which the system hands out ports to outgoing connections.
const int kPortLow = port_plan::at(port_plan::kSampleServer).low;
const int kPortHigh = port_plan::at(port_plan::kSampleServer).high;
const int kPortPairs = (kPortHigh - kPortLow) / 2;

// Bounds on every wait, generous enough for sanitizer builds.
constexpr auto kWait = 30s;

const std::string kOk = "{\"code\": 200, \"etat\": \"ok\"}\n";

int port_of(const Fd& fd) {
  return testutil::bound_port(fd.get());
}

// A socket bound to a port that the system picks on 127.0.0.1.
Fd bound_socket(int type) {
  Fd fd = testutil::bound_socket(type);
  EXPECT_GE(fd.get(), 0);
  return fd;
}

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
  // Starts a server on a free pair of the range; a pair taken between the
  // choice and the start makes it try another.
  void start(const std::vector<std::string>& options = {}, const std::string& cwd = "") {
    server_.reset();
    for (int attempt = 0; attempt < kPortPairs; ++attempt) {
      port_ = testutil::free_ports(SOCK_STREAM, 2, kPortLow, kPortHigh);
      if (port_ < 0) break;
      std::vector<std::string> argv = {kServer, "--port", std::to_string(port_)};
      argv.insert(argv.end(), options.begin(), options.end());
      server_ = std::make_unique<Background>(argv, cwd, kWait);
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
    auto listener = std::make_unique<Background>(argv, "", kWait);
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
  DatagramPeer probe(kWait);
  ASSERT_TRUE(probe.send_to(port_, "looking for pyrolabyrinth servers"));
  ssize_t n = -1;
  sockaddr_in from{};
  std::string answer = probe.receive(&n, &from);
  ASSERT_GE(n, 0);
  EXPECT_EQ(answer, "i'm a pyrolabyrinth server");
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
      // Keys come back as sent whatever the type of their value.
      {"escaped keys of every type",
       "{\"s\\\\1\": \"x\", \"b\\\\2\": true, \"a\\\\3\": [1], \"n\\\\4\": 5, \"o\\\\5\": {}}",
       "{\"s\\\\1\": \"x\", \"b\\\\2\": true, \"a\\\\3\": [1], \"n\\\\4\": 5, \"o\\\\5\": {}}"},
  };
  ASSERT_NO_FATAL_FAILURE(start());
  GameClient game(kWait);
  ASSERT_TRUE(game.connect(port_));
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
  GameClient sender(kWait);
  ASSERT_TRUE(sender.connect(port_));
  ASSERT_TRUE(sender.send_request("POST broadcast\n{\"msg\": \"hello\", \"n\": 3, \"ok\": true}"));
  const std::string event = "POST broadcast\n{\"msg\": \"hello\", \"n\": 3, \"ok\": true}\n";
  EXPECT_EQ(sender.reply(), kOk);
  EXPECT_EQ(sender.next_notification(), event);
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
  ASSERT_NO_FATAL_FAILURE(start());
  ProcessResult result = run_client({"get", "nosuch"}, port_, "1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, no_reply(port_));
}

// A body the server's reader would refuse, so that no handler would run and
// nothing would be answered, is refused with its reason before it is sent.
TEST_F(SampleServer, ToolRefusesABodyTheServerCannotReadWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(start());
  ProcessResult result = run_client({"post", "echo", "{\"a\": null}"}, port_, "1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "pyrolabyrinth-client: the body cannot be sent: null (member \"a\") is no value the "
            "server's JSON reader takes\n");
}

// What the tool cannot write out is lost: each command then ends with status 1.
TEST_F(SampleServer, ToolFailsWhenItsOutputCannotBeWritten) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> rows[] = {{"discover"}, {"get", "ping"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    std::vector<std::string> argv = {kClient};
    argv.insert(argv.end(), row.begin(), row.end());
    argv.insert(argv.end(), {"--port", std::to_string(port_), "--timeout", "20"});
    Background tool(argv, "", kWait, true);
    EXPECT_EQ(tool.wait_exit(), 1) << tool.err();
  }
  Background listener(
      {kClient, "listen", "--count", "1", "--port", std::to_string(port_), "--timeout", "20"}, "",
      kWait, true);
  ASSERT_TRUE(listener.wait_for("waiting for notifications", true)) << listener.err();
  GameClient sender(kWait);
  ASSERT_TRUE(sender.connect(port_));
  ASSERT_TRUE(sender.send_request("POST broadcast\n{\"n\": 1}"));
  EXPECT_EQ(sender.reply(), kOk);
  EXPECT_EQ(listener.wait_exit(), 1) << listener.err();
}

// A notification that is not standard JSON (the broadcast of a body that the
// server's reader takes as it stands) is reported, and the listener goes on.
TEST_F(SampleServer, ToolListensOnPastANotificationThatIsNoJson) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto listener = start_listener({"--count", "1"});
  GameClient sender(kWait);
  ASSERT_TRUE(sender.connect(port_));
  for (const char* body : {"{\"n\": 1x}", "{\"n\": 1}"}) {
    ASSERT_TRUE(sender.send_request(std::string("POST broadcast\n") + body));
    EXPECT_EQ(sender.reply(), kOk);
  }
  EXPECT_EQ(listener->wait_exit(), 0) << listener->err();
  EXPECT_EQ(listener->out(), "POST broadcast\n{\"n\": 1}\n");
  EXPECT_NE(listener->err().find("pyrolabyrinth-client: notification from 127.0.0.1:"),
            std::string::npos)
      << listener->err();
}

// The tool counts a request as it goes on the wire: its newlines, and the
// body without the blanks around it.
TEST_F(SampleServer, ToolSendsABodyWhoseBlanksAloneWouldPassTheLimit) {
  ASSERT_NO_FATAL_FAILURE(start());
  ProcessResult result = run_client({"post", "echo", "{}" + std::string(2100, ' ')}, port_);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{}\n");
}

TEST_F(SampleServer, StopsOnSignalsAndReleasesItsClients) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_NO_FATAL_FAILURE(start());
    auto listener = start_listener();
    // A later client's reply shows that the listener's pair has been accepted:
    // a connection still waiting in the listening queue would be reset instead.
    GameClient later(kWait);
    ASSERT_TRUE(later.connect(port_));
    ASSERT_TRUE(later.send_request("GET whoami"));
    EXPECT_EQ(later.reply(), "{\"id\": 1}\n");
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

    GameClient game(kWait);
    ASSERT_TRUE(game.connect(port_));
    ASSERT_TRUE(game.send_request("GET nosuch"));
    // Bounded; the log's content is checked below.
    testutil::eventually(
        [&] { return testutil::read_file(path).find(missing_handler) != std::string::npos; },
        kWait);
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
  int port = port_of(taken);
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

// Runs program with each row of arguments; each run ends with status 2, no
// output, and usage in its standard error.
void expect_usage(const std::string& program, const std::vector<std::vector<std::string>>& rows,
                  const std::string& usage) {
  for (const auto& row : rows) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), row.begin(), row.end());
    SCOPED_TRACE(testing::PrintToString(row));
    ProcessResult result = testutil::run_process(argv, "", kWait);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(usage), std::string::npos) << result.err;
  }
}

TEST(SampleServerProgram, RejectsBadOptionsWithItsUsage) {
  const std::vector<std::vector<std::string>> rows = {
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
  expect_usage(kServer, rows, "usage: pyrolabyrinth-server [--port P] [--log | --log-file PATH]\n");
}

TEST(ClientTool, RejectsBadArgumentsWithItsUsage) {
  const std::vector<std::vector<std::string>> rows = {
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
  expect_usage(kClient, rows, "usage: pyrolabyrinth-client ");
}

// A request over 2047 bytes with its newlines is refused with its size and
// status 2, before any connection (the port here refuses them).
TEST(ClientTool, RefusesARequestOverTheLimitAsItWouldGoOnTheWire) {
  Fd closed = bound_socket(SOCK_STREAM);
  const std::string body_2040 = "{\"a\": \"" + std::string(2031, 'x') + "\"}";
  ASSERT_EQ(body_2040.size(), 2040u);
  struct Row {
    std::vector<std::string> args;
    size_t bytes;  // "GET name\n", "POST name\nbody\n"
  };
  const Row rows[] = {
      {{"get", std::string(2043, 'a')}, 2048},
      {{"get", std::string(2044, 'a')}, 2049},
      {{"post", "echo", body_2040}, 2051},
      {{"post", "echo", " " + body_2040 + "\n"}, 2051},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    ProcessResult result = run_client(row.args, port_of(closed));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "pyrolabyrinth-client: the request has " + std::to_string(row.bytes) +
                              " bytes; the server reads at most 2047 at once\n");
  }
}

TEST(ClientTool, ReportsAServerThatIsNotThere) {
  // A bound TCP port that does not listen refuses connections; a bound UDP
  // port that nobody reads answers no probe.
  Fd closed = bound_socket(SOCK_STREAM);
  Fd silent = bound_socket(SOCK_DGRAM);
  std::string closed_port = std::to_string(port_of(closed));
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
    ProcessResult result = run_client(row.args, port_of(closed));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, row.err);
  }
  int silent_port = port_of(silent);
  ProcessResult result = run_client({"discover"}, silent_port, "1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "pyrolabyrinth-client: no pyrolabyrinth server answered on 127.0.0.1:" +
                            std::to_string(silent_port) + " within 1 s\n");
}

}  // namespace
