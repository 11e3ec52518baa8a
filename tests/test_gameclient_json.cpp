// The game-client library's parsed values on the texts the labyrinth game
// writes (escapes, UTF-8, nesting, every type), on texts that are not one
// standard JSON object, and the documents' copies and reuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gameclient/gameclient.h"

namespace {

using gameclient::json_document;
using gameclient::json_object;
using gameclient::json_value;
using kind = gameclient::json_value::kind;

// A join reply as the game writes it, with a name that needs escapes.
const std::string kJoin =
    R"({"code": 200, "level": "box", "width": 5, "height": 3, "rows": ["#####", "#S E#", "#####"], )"
    R"("id": 4, "x": 1, "y": 1, "players": [{"id": 2, "name": "Zo\u00e9 \"la\" \\ \/ \ud83d\ude00 \t", "x": 3, "y": 1}]})";

TEST(GameClientJson, ReadsAJoinReplyWithItsNestedMembers) {
  json_document doc;
  ASSERT_TRUE(doc.parse(kJoin));
  json_object o = doc.root();
  EXPECT_EQ(o.size(), 9u);
  EXPECT_EQ(o.integer("code"), 200);
  EXPECT_EQ(o.string("level"), "box");
  auto rows = o.array("rows");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(1)->as_string(), "#S E#");
  EXPECT_FALSE(rows->at(3).has_value());
  std::vector<std::string> seen;
  for (json_value r : *rows) seen.emplace_back(r.as_string().value_or("?"));
  EXPECT_EQ(seen, (std::vector<std::string>{"#####", "#S E#", "#####"}));
  auto player = o.array("players")->at(0)->as_object();
  ASSERT_TRUE(player.has_value());
  // Escapes undone, surrogate pair joined, UTF-8 out.
  EXPECT_EQ(player->string("name"), "Zo\xc3\xa9 \"la\" \\ / \xf0\x9f\x98\x80 \t");
  EXPECT_EQ(player->integer("x"), 3);
  // The members in the text's order.
  std::vector<std::string> keys;
  for (json_object::member m : o) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "level", "width", "height", "rows", "id", "x",
                                            "y", "players"}));
}

TEST(GameClientJson, EachMemberHasItsTypeAndNoOther) {
  json_document doc;
  ASSERT_TRUE(
      doc.parse(R"( {"i": -12, "big": 9223372036854775807, "huge": 18446744073709551615, "r": 2.5,
      "e": 1e3, "t": true, "f": false, "n": null, "s": "x", "a": [], "o": {"in": {"deep": [1, [2, [3]]]}},
      "twice": 1, "twice": 2, "raw": "caf)"
                "\xc3\xa9"
                R"("} )"));
  json_object o = doc.root();
  struct row {
    const char* key;
    kind type;
  };
  const row rows[] = {{"i", kind::integer}, {"big", kind::integer}, {"huge", kind::number},
                      {"r", kind::number},  {"e", kind::number},    {"t", kind::boolean},
                      {"f", kind::boolean}, {"n", kind::null},      {"s", kind::string},
                      {"a", kind::array},   {"o", kind::object}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.key);
    ASSERT_TRUE(o.has(r.key));
    EXPECT_EQ(o.get(r.key)->type(), r.type);
  }
  EXPECT_EQ(o.integer("i"), -12);
  EXPECT_EQ(o.integer("big"), INT64_MAX);
  EXPECT_FALSE(o.integer("huge").has_value());  // does not fit
  EXPECT_EQ(o.number("i"), -12.0);
  EXPECT_EQ(o.number("r"), 2.5);
  EXPECT_FALSE(o.integer("r").has_value());
  EXPECT_FALSE(o.integer("e").has_value());  // an exponent makes a real
  EXPECT_EQ(o.boolean("f"), false);
  EXPECT_TRUE(o.get("n")->is_null());
  EXPECT_FALSE(o.string("i").has_value());
  EXPECT_FALSE(o.integer("s").has_value());
  EXPECT_FALSE(o.object("a").has_value());
  EXPECT_FALSE(o.array("o").has_value());
  EXPECT_FALSE(o.get("missing").has_value());
  EXPECT_FALSE(o.get("I").has_value());   // keys are exact
  EXPECT_FALSE(o.get("tw").has_value());  // and whole
  EXPECT_EQ(o.integer("twice"), 1);       // the first of the same key
  EXPECT_EQ(o.string("raw"), "caf\xc3\xa9");
  auto deep = o.object("o")->object("in")->array("deep");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->at(1)->as_array()->at(1)->as_array()->at(0)->as_integer(), 3);
  // A default view finds nothing and iterates over nothing.
  json_object none;
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.get("i").has_value());
  EXPECT_TRUE(none.begin() == none.end());
  EXPECT_TRUE(json_value().is_null());
}

TEST(GameClientJson, OnlyOneStandardObjectIsAccepted) {
  const std::string rejected[] = {
      "",
      " ",
      "hello",
      "{this is not json}",
      "{\"a\": 1}{\"b\": 2}",
      "{\"a\": 1} x",
      "{\"a\": 1",
      "{\"a\": }",
      "{\"a\": 1,}",
      "{'a': 1}",
      "{a: 1}",
      "[1, 2]",
      "\"text\"",
      "42",
      "null",
      "{\"a\": \"\xff\"}",               // not UTF-8
      "{\"a\": \"\xc3\"}",               // cut UTF-8
      std::string("{\"a\": \"\x01\"}"),  // a raw control character
      "{\"a\": \"\\ud83d\"}",            // a lone surrogate
      "{\"a\": \"\\x\"}",                // an unknown escape
      "{\"a\": 01}",
      "{\"a\": NaN}",
      std::string("{}\0", 3),
  };
  for (const std::string& text : rejected) {
    SCOPED_TRACE(text);
    json_document doc;
    EXPECT_FALSE(doc.parse(text));
    EXPECT_FALSE(doc.valid());
    EXPECT_EQ(doc.root().size(), 0u);
  }
  json_document doc;
  EXPECT_TRUE(doc.parse("\t\r\n {}\n "));
  EXPECT_TRUE(doc.parse("{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}"));
}

TEST(GameClientJson, DocumentsAreReusedAndCopiedWithTheirOwnValues) {
  json_document doc;
  ASSERT_TRUE(doc.parse("{\"name\": \"" + std::string(3000, 'n') + "\"}"));
  json_document copy = doc;
  // Parsed again, shorter: the same memory, a new value.
  ASSERT_TRUE(doc.parse("{\"name\": \"ann\"}"));
  EXPECT_EQ(doc.root().string("name"), "ann");
  EXPECT_EQ(copy.root().string("name")->size(), 3000u);
  json_document moved = std::move(copy);
  EXPECT_EQ(moved.root().string("name")->size(), 3000u);
  EXPECT_FALSE(copy.valid());  // NOLINT: a moved-from document is empty, and safe to read
  EXPECT_EQ(copy.root().size(), 0u);
  // A failed parse leaves nothing behind.
  EXPECT_FALSE(doc.parse("{"));
  EXPECT_FALSE(doc.root().has("name"));
  json_document assigned;
  assigned = moved;
  EXPECT_EQ(assigned.root().string("name")->size(), 3000u);
  assigned = doc;
  EXPECT_FALSE(assigned.valid());
}

// What the server's JSON reader takes, as body_problem tells it: "" for a
// body it reads as a standard reader does, else the start of the reason.
TEST(GameClientBodies, OnlyBodiesTheServersReaderReadsAsSentPass) {
  struct row {
    const char* what;
    std::string body;
    std::string reason;  // "" when the body passes; else how the reason begins
  };
  const row rows[] = {
      {"the builder's form", R"({"a": 1, "b": "x", "c": [1, 2], "d": {"e": true}, "f": -2.5})", ""},
      {"a join", R"({"level": "level1", "name": "ann"})", ""},
      {"texts hold commas and braces", R"({"name": "a, b}", "level": "{x]"})", ""},
      {"an escape the handler may decode", R"({"name": "Zo\u00e9 \\"})", ""},
      {"blanks around and before the end", "  {\"a\": 1 }\n", ""},
      {"strings packed tight", R"({"a":"x","b":"y"})", ""},
      {"the empty object", "{}", ""},
      {"null in an array", R"({"a": [null, 1]})", ""},
      {"a quote written \\u0022", R"({"name": "a\u0022b"})", ""},
      {"a backslash before a quote", R"({"name": "a\\"})", ""},
      {"a quote in a text", R"({"name": "a\"b"})", "a quote inside a text (member \"name\")"},
      {"a quote in a key", R"({"a\"b": 1})", "a quote inside a key (member \"a\"b\")"},
      {"a nested quote", R"({"o": {"n": "\""}})", "a quote inside a text (member \"o.n\")"},
      {"null", R"({"a": null})", "null (member \"a\") is no value"},
      {"a nested null", R"({"o": {"a": null}})", "null (member \"o.a\") is no value"},
      {"an array in an array", R"({"a": [[1, 2], [3]]})",
       "an array inside an array (member \"a\")"},
      {"an array in an object in an array", R"({"a": [{"b": [1]}]})",
       "an array inside an array (member \"a\")"},
      {"a number without a space after its comma", R"({"a":1,"b":2})",
       "the server's JSON reader refuses it"},
      {"a tab after a colon", "{\"a\":\t1}", "the server's JSON reader refuses it"},
      {"a brace in a nested text", R"({"o": {"n": "}"}, "b": 1})", "the server's JSON reader"},
      {"a bracket in a text in an array", R"({"a": ["]"], "b": 1})",
       "the server's JSON reader does not read member \"a\""},
      {"no object", "[1]", "it is not exactly one JSON object"},
      {"two objects", "{} {}", "it is not exactly one JSON object"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string why = gameclient::body_problem(r.body);
    if (r.reason.empty())
      EXPECT_EQ(why, "");
    else
      EXPECT_EQ(why.substr(0, r.reason.size()), r.reason) << why;
  }
}

}  // namespace
