// The demonstration scenarios: the printing ones and the network ones run as
// processes with real peers on their fixed ports; the handler and the
// notification against a server started in this process.
//
// Test labels: concurrency
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "driver/test.h"
#include "game/pyrolabyrinth_server.h"
#include "port_plan.h"
#include "runtime_fixture.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

const std::string kScenario = std::string(PYRO_BIN_DIR) + "/pyrolabyrinth-scenario";

using testutil::Background;
using testutil::connect_to;
using testutil::DatagramPeer;
using testutil::read_to_end;

// How long a peer waits for a scenario to listen.
constexpr std::chrono::milliseconds kListenWait = 5s;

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

// A scenario whose output cannot be written out has shown nothing: status 1.
TEST(Scenario, OutputThatCannotBeWrittenIsAFailure) {
  for (const char* name : {"parse", "encode"}) {
    SCOPED_TRACE(name);
    Background p({kScenario, name}, "", std::chrono::seconds(30), true);
    EXPECT_EQ(p.wait_exit(), 1) << p.err();
  }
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
  Background p({kScenario, "serv"});
  int fd = connect_to(8080, kListenWait);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  EXPECT_EQ(read_to_end(fd), "");  // the scenario closes the connection
  close(fd);
  DatagramPeer u;
  // The UDP endpoint may not be bound yet: repeat the datagram until the scenario ends.
  for (int i = 0; i < 200 && p.running(); ++i) {
    u.send_to(8080, "ping");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(), "hello\nping\n");
}

TEST(Scenario, ServUdpAnswersTheSender) {
  Background p({kScenario, "serv_udp"});
  // Each probe waits a little for the answer: the endpoint may not be bound yet.
  DatagramPeer u(25ms);
  std::string answer;
  for (int i = 0; i < 200 && answer.empty(); ++i) {
    u.send_to(18624, "xyz");
    answer = u.receive();
  }
  EXPECT_EQ(answer, "i'm a pyrolabyrinth server");
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(), "xyz\n");
}

TEST(Scenario, ServTcpAnswersHelloAndCloses) {
  Background p({kScenario, "serv_tcp"});
  int fd = connect_to(18642, kListenWait);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "hi", 2, MSG_NOSIGNAL), 2);
  EXPECT_EQ(read_to_end(fd), "Hello");
  close(fd);
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(p.out(), "hi\n");
}

// A server of this process with the demonstration's handler under POST test.
class ScenarioServer : public testutil::RuntimeTest {
 protected:
  ScenarioServer() : RuntimeTest(port_plan::at(port_plan::kScenarios)) {}
  void install() override { add_handler("POST", "test", handler); }
};

// The handler registered under POST test, and client 0's notification.
TEST_F(ScenarioServer, HandlerAndNotifyThroughARunningServer) {
  {
    testutil::FdCapture err(2);
    notify();  // no client 0 yet: nothing is sent, nothing reported
    EXPECT_EQ(err.release(), "");
  }
  testutil::GameClient& client = connect_client();
  ASSERT_GE(client.request, 0);
  ASSERT_GE(client.notification, 0);

  testutil::FdCapture out(1);
  ASSERT_TRUE(client.send_request("POST test\n{\"key\": \"test\"}"));
  EXPECT_EQ(client.reply(), "{\"code\": 200, \"etat\": \"ok\"}\n");
  ASSERT_TRUE(client.send_request("POST test\n{\"other\": 1}"));
  EXPECT_EQ(client.reply(), "{\"code\": 200, \"etat\": \"ok\"}\n");
  EXPECT_EQ(out.release(), "Handler : 0 - test\nHandler : 0 - (null)\n");

  notify();
  EXPECT_EQ(client.next_notification(), "POST test\n{\"etat\": \"ok\", \"value\": 42}\n");
}

}  // namespace
