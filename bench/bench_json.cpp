// JSON reader and builder against floors run in the same process.
//
// Reader: json_parse (and json_parse with a handler's typical lookups) on
// three request bodies, against the unavoidable work of a scan (find the end,
// copy the text, allocate the five tables).
// Builder: building a reply of N members and json_encode, against composing
// the same text with snprintf into a preallocated buffer and against a
// memcpy of the final text; json_encode alone against the memcpy.
//
// Against other libraries, in the same run: parsing a text and reading one
// string, one integer and one double member (simdjson's on-demand API and a
// RapidJSON DOM), and building a reply into a text (RapidJSON's Writer). The
// other libraries are left out when the build did not find them.
//
// Google Benchmark prints its own table first; the ratios follow.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bodies.h"
#include "json/json_encoder.h"

namespace {

// ---- reader ----

void BM_parse(benchmark::State& state, const bench::body* b) {
  // parse_once does nothing more after a refused parse, so a body that json_parse rejects would
  // show the time of the refusal alone. check_bodies looks for that case before the benchmarks
  // run.
  for (auto _ : state) bench::parse_once(*b, false);
  // The total over the whole run, terminator excluded. The library turns it into the
  // bytes_per_second counter that collecting_reporter picks up for the MB/s column.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strlen(b->text)));
}

void BM_parse_lookups(benchmark::State& state, const bench::body* b) {
  for (auto _ : state) bench::parse_once(*b, true);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strlen(b->text)));
}

void BM_floor_scan(benchmark::State& state, const bench::body* b) {
  // The row count is the body's declared member count, not a parsed one, so the floor's tables
  // have the right size only while that figure is correct. check_bodies compares it with
  // json_parse's count.
  for (auto _ : state) bench::floor_scan(b->text, b->members);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strlen(b->text)));
}

// ---- against other libraries ----

void BM_read_ours(benchmark::State& state, const bench::versus_text* t) {
  for (auto _ : state) bench::parse_read(*t);
}

#if defined(PYRO_HAVE_SIMDJSON)
void BM_read_simdjson(benchmark::State& state, const bench::versus_text* t) {
  // One reader serves the whole run, while rapidjson_read and parse_read start with a new document
  // at each iteration. The columns therefore differ by that setup cost as well.
  bench::simdjson_reader reader(t->text);
  for (auto _ : state) reader.read(*t);
}
#endif

#if defined(PYRO_HAVE_RAPIDJSON)
void BM_read_rapidjson(benchmark::State& state, const bench::versus_text* t) {
  for (auto _ : state) bench::rapidjson_read(*t);
}

void BM_build_rapidjson(benchmark::State& state, int members) {
  for (auto _ : state) bench::build_rapidjson(members);
}
#endif

void BM_build_ours(benchmark::State& state, int members) {
  for (auto _ : state) bench::build_ours(members);
}

// A count of 2 selects the code/etat reply in both builders. Other counts index kReplyNames[i] and
// kReplyStrings[i / 2], which hold 10 and 5 entries, so 10 is the largest count that stays in
// bounds (i = 9 reads string 4).
const int kVersusBuilds[] = {2, 10};

// ---- builder ----

enum member_kind { KIND_INTEGER, KIND_STRING, KIND_BOOLEAN, KIND_NUMBER };

// One row of test data, turned into JSON both by fill_builder and by compose_snprintf. The kind
// decides which value field is read, and the others are ignored.
struct member_def {
  member_kind kind;
  // Names and texts go through a plain %s in compose_snprintf, without escaping, so they must not
  // hold quotes, backslashes or control characters.
  std::string name;
  // Also the source of boolean members, through its lowest bit.
  int integer;
  std::string text;
  double number;  // exact in single precision, so truncation and rounding agree
};

// The reply every handler sends, then generated objects of a game-state shape.
std::vector<member_def> make_members(int n) {
  if (n == 2) return {{KIND_INTEGER, "code", 200, "", 0}, {KIND_STRING, "etat", 0, "ok", 0}};
  std::vector<member_def> out;
  for (int i = 0; i < n; ++i) {
    // The kinds follow each other in the enum's order, so reordering the enum changes the
    // generated objects. For i = 5 the member is a string named "field5" with text "value5"; its
    // integer 85 and number 2.25 are set but not read.
    member_def m{static_cast<member_kind>(i % 4), "field" + std::to_string(i), 0, "", 0};
    // Starts at -100 so that a negative integer is covered. Boolean members fall on i = 2, 6, 10
    // and so on, where this value is even, so the generated ones are false.
    m.integer = i * 37 - 100;
    m.text = "value" + std::to_string(i);
    // Steps of a quarter need at most two decimals: the number members are 1.75 for i = 3, 2.75
    // for i = 7, up to 8.75 for i = 31.
    m.number = 0.25 * i + 1;
    out.push_back(m);
  }
  return out;
}

void fill_builder(json_builder* builder, const std::vector<member_def>& members) {
  // Must stay in step with compose_snprintf: a kind added or formatted differently in one of them
  // makes check_builder_text report a difference.
  for (const member_def& m : members) {
    switch (m.kind) {
      case KIND_INTEGER:
        add_integer(builder, m.name.c_str(), m.integer);
        break;
      case KIND_STRING:
        add_string(builder, m.name.c_str(), m.text.c_str());
        break;
      case KIND_BOOLEAN:
        add_boolean(builder, m.name.c_str(), m.integer & 1);
        break;
      case KIND_NUMBER:
        // The 2 here and the %.2f in compose_snprintf have to give the same digits.
        add_number(builder, m.name.c_str(), 2, m.number);
        break;
    }
  }
}

// The same object composed with snprintf; the number of characters written.
int compose_snprintf(char* buffer, size_t size, const std::vector<member_def>& members) {
  // The next offset to write. The buffer must hold the whole text: the single characters are
  // stored without a bounds check, and snprintf returns the full length even when it truncates,
  // which would carry pos beyond size.
  size_t pos = 0;
  buffer[pos++] = '{';
  for (size_t i = 0; i < members.size(); ++i) {
    const member_def& m = members[i];
    if (i > 0) {
      // The space after the comma, like the one after each colon, is part of the byte-for-byte
      // comparison with json_encode's text.
      buffer[pos++] = ',';
      buffer[pos++] = ' ';
    }
    int w = 0;
    switch (m.kind) {
      case KIND_INTEGER:
        w = snprintf(buffer + pos, size - pos, "\"%s\": %d", m.name.c_str(), m.integer);
        break;
      case KIND_STRING:
        w = snprintf(buffer + pos, size - pos, "\"%s\": \"%s\"", m.name.c_str(), m.text.c_str());
        break;
      case KIND_BOOLEAN:
        w = snprintf(buffer + pos, size - pos, "\"%s\": %s", m.name.c_str(),
                     (m.integer & 1) ? "true" : "false");
        break;
      case KIND_NUMBER:
        w = snprintf(buffer + pos, size - pos, "\"%s\": %.2f", m.name.c_str(), m.number);
        break;
    }
    // snprintf's count leaves out its terminator, so the next write lands on it. For two members
    // pos goes 1, 12 after "code": 200, 14 after the separator, 26 after "etat": "ok", and 27
    // after the closing brace.
    pos += static_cast<size_t>(w);
  }
  buffer[pos++] = '}';
  // The closing brace has just overwritten the last terminator, so a new one is needed. The
  // returned length does not count it.
  buffer[pos] = '\0';
  return static_cast<int>(pos);
}

// Ample for the largest count in kMemberCounts: a generated member takes at most 22 characters
// with its separator, so 32 of them stay under 1 KB. Raising the counts a lot means raising this
// too.
constexpr size_t kBufferSize = 8192;

void BM_build_encode(benchmark::State& state, int count) {
  // Made before the loop, so that creating the names and texts is not timed.
  std::vector<member_def> members = make_members(count);
  for (auto _ : state) {
    // A new builder at each iteration, so the figure includes its setup and release as well as the
    // filling and the encoding.
    json_builder builder;
    ini_encoder(&builder);
    fill_builder(&builder, members);
    char* text = json_encode(&builder);
    benchmark::DoNotOptimize(text);
    // The encoded text is a separate heap block that the caller frees; clean_json_encoder then
    // releases the builder itself.
    free(text);
    clean_json_encoder(&builder);
  }
}

void BM_encode_only(benchmark::State& state, int count) {
  std::vector<member_def> members = make_members(count);
  json_builder builder;
  ini_encoder(&builder);
  fill_builder(&builder, members);
  // The builder is filled once and encoded again and again, so this relies on json_encode leaving
  // the members in place.
  for (auto _ : state) {
    char* text = json_encode(&builder);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  clean_json_encoder(&builder);
}

void BM_floor_snprintf(benchmark::State& state, int count) {
  std::vector<member_def> members = make_members(count);
  static char buffer[kBufferSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(compose_snprintf(buffer, sizeof buffer, members));
    // DoNotOptimize above keeps the returned length alone; this makes the compiler treat the bytes
    // in the buffer as used too.
    benchmark::ClobberMemory();
  }
}

void BM_floor_memcpy(benchmark::State& state, int count) {
  std::vector<member_def> members = make_members(count);
  static char final_text[kBufferSize];
  static char buffer[kBufferSize];
  // One more than the length, to copy the terminator as well: 28 bytes for the two-member reply.
  // The text is composed once, outside the timing.
  size_t n = static_cast<size_t>(compose_snprintf(final_text, sizeof final_text, members)) + 1;
  for (auto _ : state) {
    // Makes the source look modifiable to the compiler, so the copy cannot be moved out of the
    // loop as a constant one.
    benchmark::DoNotOptimize(final_text);
    memcpy(buffer, final_text, n);
    benchmark::ClobberMemory();
  }
}

// 2 gives the fixed reply; 8 and 32 give two and eight full rounds of the four kinds.
// Registration, the text check and the report share this table, so a new count needs no other list
// changed.
const int kMemberCounts[] = {2, 8, 32};

// ---- reporting ----

// Keeps each run's CPU time per iteration, in nanoseconds, by name.
class collecting_reporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the registered name, such as "parse/move". The print functions rebuild these keys, so
  // a benchmark renamed in main must be renamed there too.
  std::map<std::string, double> ns;
  // Filled just for benchmarks that call SetBytesProcessed.
  std::map<std::string, double> bytes_per_second;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median (reported after the repetitions) stands
      // for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // run_name carries no aggregate suffix, so a median is stored under the same key as its
      // repetitions and replaces their figure.
      std::string name = run.run_name.str();
      // Already divided by the iterations, but expressed in the run's own unit; the switch brings
      // it to nanoseconds, so 1.5 microseconds becomes 1500.
      double t = run.GetAdjustedCPUTime();
      switch (run.time_unit) {
        case benchmark::kSecond:
          t *= 1e9;
          break;
        case benchmark::kMillisecond:
          t *= 1e6;
          break;
        case benchmark::kMicrosecond:
          t *= 1e3;
          break;
        case benchmark::kNanosecond:
          break;
      }
      ns[name] = t;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) bytes_per_second[name] = it->second.value;
    }
  }
};

double get(const std::map<std::string, double>& m, const std::string& name) {
  auto it = m.find(name);
  // Zero stands for "not run", and the print functions test for it to skip rows. Looking up with
  // find also leaves the map unchanged.
  return it == m.end() ? 0.0 : it->second;
}

double ratio(double a, double b) {
  // A missing divisor gives 0.00 in the table instead of an infinity. For example, 300 ns against
  // a floor of 120 ns gives 2.50.
  return b > 0 ? a / b : 0.0;
}

void print_reader(const collecting_reporter& r) {
  printf("\nJSON reader: ns/op and ratio to the floor (strlen + copy + five tables)\n");
  printf("%-8s %6s %10s %10s %8s %14s %8s %12s\n", "body", "bytes", "floor", "parse", "x floor",
         "parse+lookups", "x floor", "parse MB/s");
  for (const bench::body& b : bench::kBodies) {
    std::string n = b.name;
    double floor = get(r.ns, "floor_scan/" + n);
    double parse = get(r.ns, "parse/" + n);
    double lookups = get(r.ns, "parse_lookups/" + n);
    // A row is dropped when none of its benchmarks ran; if just some did, it is printed with zeros
    // for the others.
    if (floor == 0 && parse == 0 && lookups == 0) continue;  // filtered out
    printf("%-8s %6zu %10.1f %10.1f %8.2f %14.1f %8.2f %12.1f\n", b.name, strlen(b.text), floor,
           parse, ratio(parse, floor), lookups, ratio(lookups, floor),
           get(r.bytes_per_second, "parse/" + n) / 1e6);
  }
}

void print_builder(const collecting_reporter& r) {
  printf(
      "\nJSON builder: ns/op and ratio to the floors (snprintf into a buffer, memcpy of the "
      "text)\n");
  printf("%-8s %10s %10s %10s %10s %12s %10s %12s\n", "members", "memcpy", "snprintf", "build+enc",
         "x snprintf", "x memcpy", "encode", "enc x memcpy");
  for (int m : kMemberCounts) {
    std::string n = std::to_string(m);
    double mem = get(r.ns, "floor_memcpy/" + n);
    double snp = get(r.ns, "floor_snprintf/" + n);
    double build = get(r.ns, "build_encode/" + n);
    double enc = get(r.ns, "encode_only/" + n);
    if (mem == 0 && snp == 0 && build == 0 && enc == 0) continue;
    printf("%-8d %10.1f %10.1f %10.1f %10.2f %12.2f %10.1f %12.2f\n", m, mem, snp, build,
           ratio(build, snp), ratio(build, mem), enc, ratio(enc, mem));
  }
}

void print_versus(const collecting_reporter& r) {
  printf("\nAgainst other libraries: ns/op, and ours divided by theirs\n");
  printf("%-22s %10s %10s %10s %12s %12s\n", "read (parse + 3 reads)", "simdjson", "RapidJSON",
         "ours", "x simdjson", "x RapidJSON");
  for (const bench::versus_text& t : bench::kVersusTexts) {
    std::string n = t.name;
    double ours = get(r.ns, "read_ours/" + n);
    // Stays 0 when the library was not built in, and its ratio then prints as 0.00.
    double simd = get(r.ns, "read_simdjson/" + n);
    double rapid = get(r.ns, "read_rapidjson/" + n);
    if (ours == 0 && simd == 0 && rapid == 0) continue;
    // The label is a temporary string that lives until printf returns, so its c_str() stays valid.
    // It reads "scenario (116 B)" for the first text.
    printf("%-22s %10.1f %10.1f %10.1f %12.2f %12.2f\n",
           (n + " (" + std::to_string(strlen(t.text)) + " B)").c_str(), simd, rapid, ours,
           ratio(ours, simd), ratio(ours, rapid));
  }
  printf("%-22s %10s %10s %10s %12s\n", "build + encode", "", "Writer", "ours", "x Writer");
  for (int m : kVersusBuilds) {
    std::string n = std::to_string(m);
    double ours = get(r.ns, "build_ours/" + n);
    double rapid = get(r.ns, "build_rapidjson/" + n);
    if (ours == 0 && rapid == 0) continue;
    // The empty string fills the simdjson column, so that the Writer's times line up under
    // RapidJSON.
    printf("%-22s %10s %10.1f %10.1f %12.2f\n", (n + " members").c_str(), "", rapid, ours,
           ratio(ours, rapid));
  }
}

void print_ratios(const collecting_reporter& r) {
  auto ran = [&r](const char* prefix) {
    for (const auto& [name, ns] : r.ns) {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix test. "parse" therefore covers "parse_lookups/" too, and "read_" covers the three
      // readers.
      if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  if (ran("parse") || ran("floor_scan")) print_reader(r);
  if (ran("build_encode") || ran("encode_only") || ran("floor_memcpy") || ran("floor_snprintf"))
    print_builder(r);
  if (ran("read_") || ran("build_ours") || ran("build_rapidjson")) print_versus(r);
}

// The builder's text and the snprintf floor must be the same bytes, or the
// comparison means nothing.
bool check_builder_text() {
  bool same = true;
  for (int m : kMemberCounts) {
    std::vector<member_def> members = make_members(m);
    json_builder builder;
    ini_encoder(&builder);
    fill_builder(&builder, members);
    char* text = json_encode(&builder);
    static char expected[kBufferSize];
    compose_snprintf(expected, sizeof expected, members);
    // The null test comes first because strcmp cannot take a null pointer. The loop goes on after
    // a difference, so each failing count is reported.
    if (text == nullptr || strcmp(text, expected) != 0) {
      fprintf(stderr, "builder text differs from the floor's for %d members:\n  %s\n  %s\n", m,
              text ? text : "(null)", expected);
      same = false;
    }
    free(text);
    clean_json_encoder(&builder);
  }
  return same;
}

bool check_bodies() {
  bool ok = true;
  for (const bench::body& b : bench::kBodies) {
    json_doc doc;
    if (json_parse(&doc, b.text) != 0) {
      fprintf(stderr, "body %s is refused by json_parse\n", b.name);
      ok = false;
      // A refused document is not passed to clean_json_parser, as in parse_once.
      continue;
    }
    if (doc.member_count != b.members) {
      fprintf(stderr, "body %s: %d members, expected %d\n", b.name, doc.member_count, b.members);
      ok = false;
    }
    clean_json_parser(&doc);
  }
  // The texts set against other libraries parse, and give every library the
  // same three values.
  for (const bench::versus_text& t : bench::kVersusTexts) {
    json_doc doc;
    if (json_parse(&doc, t.text) != 0) {
      fprintf(stderr, "text %s is refused by json_parse\n", t.name);
      ok = false;
      continue;
    }
    char* s = get_value(&doc, t.string_member);
    // Copied so that the heap string can be freed at once; a null result is compared as an empty
    // string.
    std::string ours_string = s ? s : "";
    free(s);
    int ours_integer = get_integer(&doc, t.integer_member);
    // Compared with == below, so the parsers must round alike: 27.8 has no exact binary form, and
    // they have to choose the same double.
    double ours_double = get_number(&doc, t.double_member);
    clean_json_parser(&doc);
#if defined(PYRO_HAVE_RAPIDJSON)
    rapidjson::Document d;
    d.Parse(t.text);
    // The parse error is tested first, and the short circuit keeps the member accesses away from a
    // document that failed to parse.
    if (d.HasParseError() || ours_string != d[t.string_member].GetString() ||
        ours_integer != d[t.integer_member].GetInt() ||
        ours_double != d[t.double_member].GetDouble()) {
      fprintf(stderr, "text %s: RapidJSON reads other values\n", t.name);
      ok = false;
    }
#endif
#if defined(PYRO_HAVE_SIMDJSON)
    simdjson::ondemand::parser parser;
    // The document and the string view below point into this buffer, so it has to outlive them.
    simdjson::padded_string padded{std::string_view(t.text)};
    simdjson::ondemand::document sd = parser.iterate(padded);
    std::string_view simd_string;
    int64_t simd_integer = 0;
    double simd_double = 0;
    // Each get() returns an error code, zero on success, and fills its variable; testing it before
    // the comparison means a failed read counts as a difference.
    if (sd[t.string_member].get_string().get(simd_string) || ours_string != simd_string ||
        sd[t.integer_member].get_int64().get(simd_integer) || ours_integer != simd_integer ||
        sd[t.double_member].get_double().get(simd_double) || ours_double != simd_double) {
      fprintf(stderr, "text %s: simdjson reads other values\n", t.name);
      ok = false;
    }
#endif
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A failed check does not stop the run or change the exit status: details go to stderr at once,
  // and a note follows the ratios.
  bool bodies_ok = check_bodies();
  bool builder_ok = check_builder_text();

  for (const bench::body& b : bench::kBodies) {
    std::string n = b.name;
    // The address of the table's element is kept until the benchmarks run, which works because
    // kBodies has static storage.
    benchmark::RegisterBenchmark(("floor_scan/" + n).c_str(), BM_floor_scan, &b);
    benchmark::RegisterBenchmark(("parse/" + n).c_str(), BM_parse, &b);
    benchmark::RegisterBenchmark(("parse_lookups/" + n).c_str(), BM_parse_lookups, &b);
  }
  for (int m : kMemberCounts) {
    std::string n = std::to_string(m);
    benchmark::RegisterBenchmark(("floor_memcpy/" + n).c_str(), BM_floor_memcpy, m);
    benchmark::RegisterBenchmark(("floor_snprintf/" + n).c_str(), BM_floor_snprintf, m);
    benchmark::RegisterBenchmark(("build_encode/" + n).c_str(), BM_build_encode, m);
    benchmark::RegisterBenchmark(("encode_only/" + n).c_str(), BM_encode_only, m);
  }

  for (const bench::versus_text& t : bench::kVersusTexts) {
    std::string n = t.name;
#if defined(PYRO_HAVE_SIMDJSON)
    benchmark::RegisterBenchmark(("read_simdjson/" + n).c_str(), BM_read_simdjson, &t);
#endif
#if defined(PYRO_HAVE_RAPIDJSON)
    benchmark::RegisterBenchmark(("read_rapidjson/" + n).c_str(), BM_read_rapidjson, &t);
#endif
    benchmark::RegisterBenchmark(("read_ours/" + n).c_str(), BM_read_ours, &t);
  }
  for (int m : kVersusBuilds) {
    std::string n = std::to_string(m);
#if defined(PYRO_HAVE_RAPIDJSON)
    benchmark::RegisterBenchmark(("build_rapidjson/" + n).c_str(), BM_build_rapidjson, m);
#endif
    benchmark::RegisterBenchmark(("build_ours/" + n).c_str(), BM_build_ours, m);
  }

  // Removes the library's own flags from argv, so what the next line finds left over is an unknown
  // argument and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter);
  if (!bodies_ok)
    printf("\nnote: a body did not parse as expected; its figures are not comparable\n");
  if (!builder_ok) printf("\nnote: the builder's text differs from the floor's; see stderr\n");
  return 0;
}
