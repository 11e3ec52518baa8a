// Request bodies and the typical lookups a handler makes on them, shared by
// the JSON benchmarks and the instruction counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "json/json_encoder.h"
#include "json/json_parser.h"

#if defined(PYRO_HAVE_SIMDJSON)
#include <simdjson.h>
#endif
#if defined(PYRO_HAVE_RAPIDJSON)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace bench {

struct body {
  const char* name;  // short label in the reports
  const char* text;  // the JSON object text as a client sends it
  int members;       // top-level members
  // The lookups a handler of this request makes on the parsed body.
  void (*lookups)(const json_doc* doc);
};

inline void lookups_move(const json_doc* doc) {
  benchmark::DoNotOptimize(get_integer(doc, "player"));
  char* direction = get_value(doc, "direction");
  benchmark::DoNotOptimize(direction);
  free(direction);
  benchmark::DoNotOptimize(get_integer(doc, "steps"));
}

inline void lookups_state(const json_doc* doc) {
  benchmark::DoNotOptimize(get_integer(doc, "id"));
  benchmark::DoNotOptimize(get_integer(doc, "x"));
  benchmark::DoNotOptimize(get_integer(doc, "y"));
  benchmark::DoNotOptimize(get_boolean(doc, "ready"));  // the last member
  char* room = get_value(doc, "room");
  benchmark::DoNotOptimize(room);
  free(room);
}

inline void lookups_nested(const json_doc* doc) {
  json_doc* pos = get_object(doc, "pos");
  if (pos != nullptr) {
    benchmark::DoNotOptimize(get_integer(pos, "x"));
    benchmark::DoNotOptimize(get_integer(pos, "y"));
    clean_json_parser(pos);
    free(pos);
  }
  char* path = get_array(doc, "path");
  benchmark::DoNotOptimize(path);
  free(path);
  benchmark::DoNotOptimize(get_integer(doc, "turn"));
}

inline const body kBodies[] = {
    {"move", R"({"player": 3, "direction": "up", "steps": 2})", 3, lookups_move},
    {"state",
     R"({"id": 7, "name": "ann", "x": 12, "y": 7, "hp": 100, "mana": 35, "alive": true, )"
     R"("team": "red", "score": 1250, "level": 4, "speed": 1.5, "bombs": 3, "range": 2, )"
     R"("shield": false, "kills": 9, "deaths": 2, "room": "b12", "dir": "up", "ping": 23, )"
     R"("ready": true})",
     20, lookups_state},
    {"nested",
     R"({"player": 3, "pos": {"x": 12, "y": 7}, "path": [1, 2, 3, 4, 5, 6, 7, 8], )"
     R"("stats": {"hp": 100, "mana": 35, "alive": true}, "tags": ["a", "b"], "turn": 41})",
     6, lookups_nested},
};

// The texts set against other libraries: the object of the parse scenario,
// and a 40-member game state, read twice: members from here and there, and
// members among its last ones, in the order of the text. On each, a handler
// reads one string, one integer and one double member.
struct versus_text {
  const char* name;
  const char* text;
  const char* string_member;
  const char* integer_member;
  const char* double_member;
};

inline constexpr char kScenarioText[] =
    R"({"name" : "Jack", "age": 27, "test": true, "tab": [1, 2, 3, 4, 5], )"
    R"("obj": {"name" : "Jack", "age": 27}, "nb": 27.8 })";
static_assert(sizeof kScenarioText - 1 == 116);

inline constexpr char kState40Text[] =
    R"({"id": 7, "name": "ann", "team": "red", "x": 12, "y": 7, "hp": 100, )"
    R"("max_hp": 120, "mana": 35, "alive": true, "level": 4, "xp": 18250, )"
    R"("score": 1250, "speed": 1.5, "bombs": 3, "range": 2, "shield": false, )"
    R"("kills": 9, "deaths": 2, "room": "b12", "dir": "up", "ping": 23, )"
    R"("pos": {"x": 12, "y": 7, "z": 0}, "path": [1, 2, 3, 4, 5, 6, 7, 8], )"
    R"("inventory": ["key", "torch", "rope", "map"], "gold": 341, "armor": 0.75, )"
    R"("stamina": 88.25, "hunger": 12, "thirst": 9, "luck": 0.125, "skin": "lava-knight", )"
    R"("chat": "meet me at the north gate of the lava maze after this round, bring the )"
    R"(torch and the rope, and watch out for the traps near the second bridge, they )"
    R"(moved since the last game, and the bots got faster since the update: stay close )"
    R"(to walls", "turn": 41, "moves_left": 3, "last_move": "north-east", )"
    R"("stunned": false, "invisible": false, "trap_count": 2, "guild": "pyromancers", )"
    R"("ready": true})";
static_assert(sizeof kState40Text - 1 == 892);

inline const versus_text kVersusTexts[] = {
    {"scenario", kScenarioText, "name", "age", "nb"},
    {"state40", kState40Text, "guild", "score", "stamina"},
    {"state40_end", kState40Text, "skin", "turn", "trap_count"},
};

// json_parse of the text and the three reads, released.
inline void parse_read(const versus_text& t) {
  json_doc doc;
  if (json_parse(&doc, t.text) == 0) {
    char* s = get_value(&doc, t.string_member);
    benchmark::DoNotOptimize(s);
    free(s);
    benchmark::DoNotOptimize(get_integer(&doc, t.integer_member));
    benchmark::DoNotOptimize(get_number(&doc, t.double_member));
    clean_json_parser(&doc);
  }
}

#if defined(PYRO_HAVE_SIMDJSON)
// The same reads with simdjson's on-demand API. Its input must be padded:
// the padded copy is made once, outside the measured loop, and the parser is
// reused, as a server would keep one per thread.
struct simdjson_reader {
  simdjson::ondemand::parser parser;
  simdjson::padded_string text;
  explicit simdjson_reader(const char* source) : text(std::string_view(source)) {}
  void read(const versus_text& t) {
    simdjson::ondemand::document doc = parser.iterate(text);
    std::string_view s = doc[t.string_member].get_string();
    benchmark::DoNotOptimize(s);
    int64_t i = doc[t.integer_member].get_int64();
    benchmark::DoNotOptimize(i);
    double d = doc[t.double_member].get_double();
    benchmark::DoNotOptimize(d);
  }
};
#endif

#if defined(PYRO_HAVE_RAPIDJSON)
// The same reads on a RapidJSON DOM, one document per text.
inline void rapidjson_read(const versus_text& t) {
  rapidjson::Document doc;
  doc.Parse(t.text);
  if (doc.HasParseError()) return;
  const char* s = doc[t.string_member].GetString();
  benchmark::DoNotOptimize(s);
  benchmark::DoNotOptimize(doc[t.integer_member].GetInt());
  benchmark::DoNotOptimize(doc[t.double_member].GetDouble());
}
#endif

// The replies set against other libraries: the one every handler sends, and
// ten members, strings and integers in turn.
inline const char* const kReplyNames[] = {"player", "room",  "score", "team", "turn",
                                          "skin",   "lives", "guild", "x",    "dir"};
inline const char* const kReplyStrings[] = {"b12", "red", "lava-knight", "pyromancers", "north"};

// Built with our builder and encoded to a heap text, released.
inline void build_ours(int members) {
  json_builder b;
  ini_encoder(&b);
  if (members == 2) {
    add_integer(&b, "code", 200);
    add_string(&b, "etat", "ok");
  } else {
    for (int i = 0; i < members; ++i) {
      if (i % 2 == 0) {
        add_integer(&b, kReplyNames[i], 1000 + 37 * i);
      } else {
        add_string(&b, kReplyNames[i], kReplyStrings[i / 2]);
      }
    }
  }
  char* text = json_encode(&b);
  benchmark::DoNotOptimize(text);
  free(text);
  clean_json_encoder(&b);
}

#if defined(PYRO_HAVE_RAPIDJSON)
// The same members written with RapidJSON's Writer into a StringBuffer.
inline void build_rapidjson(int members) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  if (members == 2) {
    w.Key("code");
    w.Int(200);
    w.Key("etat");
    w.String("ok");
  } else {
    for (int i = 0; i < members; ++i) {
      w.Key(kReplyNames[i]);
      if (i % 2 == 0) {
        w.Int(1000 + 37 * i);
      } else {
        w.String(kReplyStrings[i / 2]);
      }
    }
  }
  w.EndObject();
  const char* text = buffer.GetString();
  benchmark::DoNotOptimize(text);
}
#endif

inline const body* find_body(const char* name) {
  for (const body& b : kBodies) {
    if (strcmp(b.name, name) == 0) return &b;
  }
  return nullptr;
}

// The work no scan of a text into a member index can avoid: one pass to find
// the end, a private copy of the text and the five tables of rows.
inline void floor_scan(const char* source, int rows) {
  size_t n = strlen(source);
  char* text = static_cast<char*>(malloc(n + 1));
  memcpy(text, source, n + 1);
  size_t r = rows > 0 ? static_cast<size_t>(rows) : 1;
  auto** keys = static_cast<char**>(malloc(r * sizeof(char*)));
  auto** values = static_cast<char**>(malloc(r * sizeof(char*)));
  auto* key_lens = static_cast<int*>(malloc(r * sizeof(int)));
  auto* value_lens = static_cast<int*>(malloc(r * sizeof(int)));
  auto* types = static_cast<int*>(malloc(r * sizeof(int)));
  benchmark::DoNotOptimize(text);
  benchmark::DoNotOptimize(keys);
  benchmark::DoNotOptimize(values);
  benchmark::DoNotOptimize(key_lens);
  benchmark::DoNotOptimize(value_lens);
  benchmark::DoNotOptimize(types);
  benchmark::ClobberMemory();
  free(keys);
  free(key_lens);
  free(values);
  free(value_lens);
  free(types);
  free(text);
}

// One parse of the body, optionally with the handler's lookups, released.
inline void parse_once(const body& b, bool with_lookups) {
  json_doc doc;
  if (json_parse(&doc, b.text) == 0) {
    if (with_lookups) b.lookups(&doc);
    benchmark::DoNotOptimize(doc.member_count);
    clean_json_parser(&doc);
  }
}

}  // namespace bench
