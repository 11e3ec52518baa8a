// The game's messages: the notifications as the server writes them, read
// back by the clients' side; the request bodies; what the clients refuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "gameclient/gameclient.h"
#include "labyrinth/messages.h"
#include "labyrinth/messages_client.h"
#include "labyrinth/messages_server.h"

namespace {

namespace messages = labyrinth::messages;

// A name that needs every kind of escape, and some UTF-8.
const std::string kOdd = "a\"b\\c\nd\x01\xc3\xa9";
// The raw literal keeps its backslashes as they stand, so the two UTF-8 bytes need an ordinary
// literal, where \x is an escape. The compiler joins the two, and the closing quote of the JSON
// text sits in the second.
const std::string kOddJson = R"("a\"b\\c\nd\u0001)"
                             "\xc3\xa9\"";
// The same in a request body, where the server's reader would end the text at
// a quote written \".
const std::string kOddBody = R"("a\u0022b\\c\nd\u0001)"
                             "\xc3\xa9\"";

// One message in three forms: the value to send, the resource it travels under, and its exact
// encoding. The first and the last are compared in both directions.
struct round_trip_case {
  const char* name;
  messages::notification sent;
  std::string what;
  std::string text;  // the bytes the server writes
};

// Goes full circle: a value is encoded, compared with the expected bytes, parsed as a client would
// parse it, and read back into a value that must equal the first. Comparing the bytes as well
// catches a change that writer and reader make together, which the circle alone would miss.
TEST(LabyrinthMessages, EachNotificationAsTheServerWritesItReadsBackTheSame) {
  // The rows with the odd name put escaping to the test in each place a name appears, also inside
  // the players array of a restart.
  const round_trip_case cases[] = {
      {"joined", messages::joined{"box", 3, "ann", 1, 2}, "joined",
       R"({"level": "box", "id": 3, "name": "ann", "x": 1, "y": 2})"},
      {"joined with an odd name", messages::joined{"box", 3, kOdd, 1, 2}, "joined",
       R"({"level": "box", "id": 3, "name": )" + kOddJson + R"(, "x": 1, "y": 2})"},
      {"moved", messages::moved{"line", 4, 2, 0, 7, 12}, "moved",
       R"({"level": "line", "id": 4, "x": 2, "y": 0, "moves": 7, "seq": 12})"},
      {"left", messages::left{"line", 4, kOdd}, "left",
       R"({"level": "line", "id": 4, "name": )" + kOddJson + "}"},
      {"won", messages::won{"line", 4, "bob", 2, 12.345}, "won",
       R"({"level": "line", "id": 4, "name": "bob", "moves": 2, "seconds": 12.345})"},
      {"restart", messages::restart{"box", {{1, "ann", 1, 1}, {2, kOdd, 1, 2}}}, "restart",
       R"({"level": "box", "players": [{"id": 1, "name": "ann", "x": 1, "y": 1}, {"id": 2, "name": )" +
           kOddJson + R"(, "x": 1, "y": 2}]})"},
      {"restart of an empty level", messages::restart{"box", {}}, "restart",
       R"({"level": "box", "players": []})"},
      {"away", messages::away{"box", 3, kOdd}, "away",
       R"({"level": "box", "id": 3, "name": )" + kOddJson + "}"},
      {"back", messages::back{"box", 9, "ann", 1, 2, 3}, "back",
       R"({"level": "box", "id": 9, "name": "ann", "x": 1, "y": 2, "was": 3})"},
  };
  for (const round_trip_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string what, text;
    // The variant hides which message it holds. The generic lambda is compiled for each
    // alternative, so the matching encode() is chosen by type and the resource name comes from the
    // message itself.
    std::visit(
        [&](const auto& m) {
          what = m.what;
          text = messages::encode(m);
        },
        c.sent);
    EXPECT_EQ(what, c.what);
    EXPECT_EQ(text, c.text);
    // Built by hand in place of a connection. The body is parsed into json separately, since
    // filling in the text does not do it.
    gameclient::notification n;
    n.method = "POST";
    n.resource = what;
    n.body = text;
    ASSERT_TRUE(n.json.parse(text)) << text;
    auto back = messages::read_notification(n);
    ASSERT_TRUE(back.has_value()) << text;
    // Variants of different kinds are unequal anyway. Comparing the index first tells a message
    // read as the wrong kind from one with a wrong field.
    EXPECT_EQ(back->index(), c.sent.index());
    EXPECT_TRUE(*back == c.sent) << text;
  }
}

// One quoting for every text: the clients' bodies escape as the server's
// builder does, byte for byte.
TEST(LabyrinthMessages, QuotingMatchesTheServersBuilderForEveryByte) {
  std::vector<std::string> texts = {"", "plain", kOdd, "caf\xc3\xa9 \xf0\x9f\x99\x82", "/ \x7f"};
  // Starts at 1 because add_string() below takes a C string, which would end at a zero byte. From
  // 128 up these are lone bytes that are not valid UTF-8, and the two sides must still agree on
  // them. The angle brackets show that the text on either side of the byte survives.
  for (int c = 1; c < 256; ++c) texts.push_back(std::string("<") + static_cast<char>(c) + ">");
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    json_builder b;
    ini_encoder(&b);
    add_string(&b, "v", t.c_str());
    // The encoded text is a separate allocation that the caller frees, apart from the builder's
    // own cleaning.
    char* built = json_encode(&b);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ("{\"v\": " + messages::quoted(t) + "}", built);
    std::free(built);
    clean_json_encoder(&b);
  }
}

// Bodies are made in two ways, by the named helpers and by body() on a request struct, and both
// must give the exact expected text. A resume without a level leaves the key out instead of
// sending it empty.
TEST(LabyrinthMessages, RequestBodiesAreTheTextsTheServerReads) {
  using labyrinth::direction;
  const struct {
    std::string body, expected;
  } cases[] = {
      {messages::join_body("box", "ann"), R"({"level": "box", "name": "ann"})"},
      {messages::body(messages::join_request{"b\"x", kOdd}),
       R"({"level": "b\u0022x", "name": )" + kOddBody + "}"},
      {messages::move_body(direction::up), R"({"dir": "up"})"},
      {messages::body(messages::move_request{direction::right}), R"({"dir": "right"})"},
      {messages::leave_body(), "{}"},
      {messages::watch_body("line"), R"({"level": "line"})"},
      {messages::resume_body("ab12"), R"({"token": "ab12"})"},
      {messages::resume_body("ab12", "line"), R"({"token": "ab12", "level": "line"})"},
      {messages::body(messages::watch_request{kOdd}), R"({"level": )" + kOddBody + "}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body, c.expected);
    gameclient::json_document doc;
    EXPECT_TRUE(doc.parse(c.body)) << c.body;
    // The client's own check of a body answers with a text saying what is wrong, so an empty one
    // means it has no objection.
    EXPECT_EQ(gameclient::body_problem(c.body), "") << c.body;
  }
  // A standard reader gets the very texts back.
  gameclient::json_document doc;
  ASSERT_TRUE(doc.parse(messages::join_body(kOdd, kOdd)));
  EXPECT_EQ(doc.root().string("level"), kOdd);
  EXPECT_EQ(doc.root().string("name"), kOdd);
}

// Most rows are a good message spoilt in one place, so that a refusal points to one rule. The id
// 4294967296 is 2 to the power of 32: cut down to 32 bits it would become 0 and look like a proper
// id, so it has to be refused for its range.
TEST(LabyrinthMessages, TheClientSideRefusesWhatIsNotTheGamesNotification) {
  const struct {
    const char* what;
    const char* body;
  } cases[] = {
      {"joined", R"({"id": 3, "name": "ann", "x": 1, "y": 2})"},                    // no level
      {"joined", R"({"level": "box", "id": "3", "name": "ann", "x": 1, "y": 2})"},  // id as a text
      {"joined", R"({"level": "box", "id": 3, "name": null, "x": 1, "y": 2})"},     // name null
      {"moved",
       R"({"level": "l", "id": 4, "x": 1.5, "y": 0, "moves": 1, "seq": 1})"},  // a fraction
      {"moved",
       R"({"level": "l", "id": 4294967296, "x": 1, "y": 0, "moves": 1, "seq": 1})"},  // beyond an
                                                                                      // int
      {"moved", R"({"level": "l", "id": 4, "x": 1, "y": 0, "moves": 1})"},            // no seq
      {"left", R"({"level": "l", "id": 4})"},                                         // no name
      {"won",
       R"({"level": "l", "id": 4, "name": "bob", "moves": 2, "seconds": "1"})"},  // seconds as a
                                                                                  // text
      {"restart", R"({"level": "box", "players": {}})"},   // players no array
      {"restart", R"({"level": "box", "players": [3]})"},  // a player no object
      {"restart",
       R"({"level": "box", "players": [{"id": 1, "x": 1, "y": 1}]})"},  // a player unnamed
      {"jumped", R"({"level": "box", "id": 3})"},                       // no such notification
      {"Moved",
       R"({"level": "l", "id": 4, "x": 1, "y": 0, "moves": 1, "seq": 1})"},  // resources are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.body);
    gameclient::json_document doc;
    // Every body must be valid JSON. Otherwise the refusal below could come from the syntax and
    // not from the reader's rules.
    ASSERT_TRUE(doc.parse(c.body));
    EXPECT_FALSE(messages::read_notification(c.what, doc.root()).has_value());
  }
  // Only POST carries the game's notifications.
  gameclient::notification n;
  // The same notification is read twice with only the method changed. That it is accepted as a
  // POST proves the body good, so the first refusal was due to GET.
  n.method = "GET";
  n.resource = "left";
  n.body = R"({"level": "l", "id": 4, "name": "bob"})";
  ASSERT_TRUE(n.json.parse(n.body));
  EXPECT_FALSE(messages::read_notification(n).has_value());
  n.method = "POST";
  EXPECT_TRUE(messages::read_notification(n).has_value());
}

TEST(LabyrinthMessages, RepliesAreReadWhole) {
  // Hands back a shared pointer so that the document outlives the lambda; the callers keep it
  // while they read from its root.
  auto parsed = [](const char* text) {
    auto doc = std::make_shared<gameclient::json_document>();
    EXPECT_TRUE(doc->parse(text)) << text;
    return doc;
  };
  // This reply has no token, moves, seq or grace. It is still accepted, and those fields come out
  // as an empty text and zeros; the next reply carries all four.
  auto join = parsed(
      R"({"code": 200, "level": "box", "width": 3, "height": 1, "rows": ["S E"], "id": 5, "x": 0,
                         "y": 0, "players": [{"id": 1, "name": "ann", "x": 2, "y": 0}]})");
  EXPECT_EQ(messages::read_join_reply(join->root()),
            (messages::join_reply{"box", 3, 1, {"S E"}, 5, 0, 0, {{1, "ann", 2, 0}}, "", 0, 0, 0}));
  auto resume = parsed(
      R"({"code": 200, "level": "box", "width": 3, "height": 1, "rows": ["S E"], "id": 6, "x": 1,
                         "y": 0, "players": [], "token": "t0k", "moves": 1, "seq": 4, "grace": 60})");
  EXPECT_EQ(messages::read_join_reply(resume->root()),
            (messages::join_reply{"box", 3, 1, {"S E"}, 6, 1, 0, {}, "t0k", 1, 4, 60}));
  auto move = parsed(R"({"code": 200, "x": 1, "y": 0, "moves": 1, "seq": 1, "won": false})");
  EXPECT_EQ(messages::read_move_reply(move->root()), (messages::move_reply{1, 0, 1, 1, false}));
  // A refusal is itself a well-formed status: read_status() gives a value, ok() is false, and the
  // reason is in error. No value at all means the reply could not be understood.
  auto refusal = parsed(R"({"code": 409, "error": "wall", "x": 1, "y": 1})");
  auto s = messages::read_status(refusal->root());
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->ok());
  EXPECT_EQ(s->error, "wall");
  auto levels = parsed(
      R"({"code": 200, "levels": [{"name": "box", "width": 5, "height": 4, "players": 2}]})");
  EXPECT_EQ(messages::read_levels(levels->root()),
            (std::vector<messages::level_entry>{{"box", 5, 4, 2}}));

  // Here what names the reader to try, not a field of the reply. The token row shows that an
  // optional field may be absent but not of the wrong type.
  const struct {
    const char* what;
    const char* text;
  } bad[] = {
      {"join",
       R"({"code": 200, "level": "box", "width": 3, "height": 1, "rows": [3], "id": 5, "x": 0, "y": 0,
                   "players": []})"},  // a row no text
      {"join",
       R"({"code": 200, "level": "box", "width": 3, "height": 1, "rows": ["S E"], "id": 5, "x": 0,
                   "y": 0})"},  // no players
      {"join",
       R"({"code": 200, "level": "box", "width": 3, "height": 1, "rows": ["S E"], "id": 5, "x": 0,
                   "y": 0, "players": [], "token": 7})"},  // a token no text
      {"move",
       R"({"code": 200, "x": 1, "y": 0, "moves": 1, "seq": 1, "won": 0})"},  // won no boolean
      {"status", R"({"error": "wall"})"},                                    // no code
      {"status", R"({"code": "200"})"},                                      // code as a text
      {"status", R"({"code": 409})"},                               // a refusal without why
      {"levels", R"({"code": 200, "levels": [{"name": "box"}]})"},  // a level without sizes
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    auto doc = parsed(c.text);
    const std::string what = c.what;
    // Picks the reader by name. The last branch takes whatever is not join, move or status, so a
    // new kind of row needs its own branch or it will be read as a list of levels.
    bool read = what == "join"     ? messages::read_join_reply(doc->root()).has_value()
                : what == "move"   ? messages::read_move_reply(doc->root()).has_value()
                : what == "status" ? messages::read_status(doc->root()).has_value()
                                   : messages::read_levels(doc->root()).has_value();
    EXPECT_FALSE(read);
  }
}

}  // namespace
