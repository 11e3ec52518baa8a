// What a game client pays to read one notification or reply of the labyrinth
// game: parse the JSON text and read its members, with each standard JSON
// library that Debian ships (simdjson's DOM into a reused document,
// RapidJSON's DOM, nlohmann's json), on the texts the game writes.
//
// Google Benchmark prints its own table; the ratios to simdjson follow.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <rapidjson/document.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace {

// The labyrinth's "moved" notification (the one bots see most), a "joined"
// with an escaped UTF-8 name, and a "restart" with its players.
const std::string kMoved =
    R"({"level": "level1", "id": 3, "x": 14, "y": 7, "moves": 121, "seq": 121})";
const std::string kJoined =
    R"({"level": "level2", "id": 12, "name": "Ma\u00eftre \"Zo\u00e9\"", "x": 1, "y": 1})";
const std::string kRestart =
    R"({"level": "level1", "players": [{"id": 0, "name": "ann", "x": 1, "y": 1}, )"
    R"({"id": 1, "name": "bob", "x": 1, "y": 1}, {"id": 2, "name": "eve", "x": 1, "y": 1}]})";

struct texts {
  const char* name;
  const std::string* text;
};
const texts kTexts[] = {{"moved", &kMoved}, {"joined", &kJoined}, {"restart", &kRestart}};

// Reads what a client reads of each text: every number and string member,
// and for arrays of players their ids and positions.
int64_t read_simdjson(simdjson::dom::parser& parser, simdjson::dom::document& doc,
                      const std::string& text) {
  if (parser.parse_into_document(doc, reinterpret_cast<const uint8_t*>(text.data()), text.size())
          .error())
    return -1;
  simdjson::dom::object o;
  if (doc.root().get_object().get(o)) return -1;
  int64_t sum = 0;
  for (auto field : o) {
    simdjson::dom::element v = field.value;
    if (v.is_int64()) {
      sum += v.get_int64().value_unsafe();
    } else if (v.is_string()) {
      sum += static_cast<int64_t>(v.get_string().value_unsafe().size());
    } else if (v.is_array()) {
      simdjson::dom::array players = v.get_array().value_unsafe();
      for (simdjson::dom::element p : players) {
        for (const char* k : {"id", "x", "y"}) {
          int64_t n = 0;
          if (!p[k].get(n)) sum += n;
        }
      }
    }
  }
  return sum;
}

int64_t read_rapidjson(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  if (d.HasParseError() || !d.IsObject()) return -1;
  int64_t sum = 0;
  for (auto& m : d.GetObject()) {
    if (m.value.IsInt64()) {
      sum += m.value.GetInt64();
    } else if (m.value.IsString()) {
      sum += m.value.GetStringLength();
    } else if (m.value.IsArray()) {
      for (auto& p : m.value.GetArray()) {
        if (!p.IsObject()) continue;
        for (const char* k : {"id", "x", "y"}) {
          auto it = p.FindMember(k);
          if (it != p.MemberEnd() && it->value.IsInt64()) sum += it->value.GetInt64();
        }
      }
    }
  }
  return sum;
}

int64_t read_nlohmann(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  int64_t sum = 0;
  for (auto& [key, v] : j.items()) {
    if (v.is_number_integer()) {
      sum += v.get<int64_t>();
    } else if (v.is_string()) {
      sum += static_cast<int64_t>(v.get_ref<const std::string&>().size());
    } else if (v.is_array()) {
      for (auto& p : v) {
        for (const char* k : {"id", "x", "y"}) {
          auto it = p.find(k);
          if (it != p.end() && it->is_number_integer()) sum += it->get<int64_t>();
        }
      }
    }
  }
  return sum;
}

void BM_simdjson(benchmark::State& state, const std::string* text) {
  simdjson::dom::parser parser;
  simdjson::dom::document doc;
  // Padded as the library reads the server's text: room after the bytes.
  std::string padded = *text;
  padded.reserve(padded.size() + simdjson::SIMDJSON_PADDING);
  for (auto _ : state) benchmark::DoNotOptimize(read_simdjson(parser, doc, padded));
}
void BM_rapidjson(benchmark::State& state, const std::string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(read_rapidjson(*text));
}
void BM_nlohmann(benchmark::State& state, const std::string* text) {
  for (auto _ : state) benchmark::DoNotOptimize(read_nlohmann(*text));
}

class collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  std::set<std::string> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the median of its repetitions, or its one run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns[r.run_name.str()] = r.GetAdjustedRealTime();
        medians.insert(r.run_name.str());
      } else if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.str())) {
        ns[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const texts& t : kTexts) {
    benchmark::RegisterBenchmark((std::string("simdjson/") + t.name).c_str(), BM_simdjson, t.text);
    benchmark::RegisterBenchmark((std::string("rapidjson/") + t.name).c_str(), BM_rapidjson,
                                 t.text);
    benchmark::RegisterBenchmark((std::string("nlohmann/") + t.name).c_str(), BM_nlohmann, t.text);
  }
  benchmark::Initialize(&argc, argv);
  collector report;
  benchmark::RunSpecifiedBenchmarks(&report);
  std::printf("\n%-10s %12s %12s %12s\n", "text", "simdjson ns", "x RapidJSON", "x nlohmann");
  for (const texts& t : kTexts) {
    double s = report.ns["simdjson/" + std::string(t.name)];
    double r = report.ns["rapidjson/" + std::string(t.name)];
    double n = report.ns["nlohmann/" + std::string(t.name)];
    if (s > 0) std::printf("%-10s %12.1f %12.2f %12.2f\n", t.name, s, r / s, n / s);
  }
  return 0;
}
