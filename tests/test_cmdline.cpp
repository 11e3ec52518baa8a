// The options of every program, read by one helper: --help on standard
// output with status 0; a bad option or value named on one line, then the
// usage, on standard error with status 2. And the helper's numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "test_util.h"

namespace {

// PYRO_BIN_DIR must be set by the build to the directory that holds the programs. The path is
// absolute or relative just as that macro is, so "load_server" becomes PYRO_BIN_DIR followed by
// "/load_server".
std::string bin(const std::string& program) {
  return std::string(PYRO_BIN_DIR) + "/" + program;
}

// Both bounds belong to the range: with a high of 65534 the text "65534" is accepted and "65535"
// is not. The value of a refused row is a filler that the test does not compare.
struct number_case {
  const char* text;
  long low, high;
  bool ok;
  long value;
};

// The rows hold that digits alone count, before the range is looked at: "-1" is refused although
// -5 to 5 contains it, and "+1" and " 1" although 1 would fit. Leading zeros stay decimal, so
// "007" is 7. The twenty-digit text is too large for a 64-bit long and must be refused, not
// wrapped into the range.
TEST(Cmdline, WholeNumbersAreDigitsWithinTheirRange) {
  const number_case cases[] = {
      {"7777", 1, 65534, true, 7777},
      {"1", 1, 65534, true, 1},
      {"65534", 1, 65534, true, 65534},
      {"65535", 1, 65534, false, 0},
      {"0", 1, 65534, false, 0},
      {"007", 1, 10, true, 7},
      {"", 1, 10, false, 0},
      {"abc", 1, 10, false, 0},
      {"12x", 1, 100, false, 0},
      {"-1", -5, 5, false, 0},
      {"+1", 1, 5, false, 0},
      {" 1", 1, 5, false, 0},
      {"1 ", 1, 5, false, 0},
      {"1.0", 1, 5, false, 0},
      {"0x10", 1, 100, false, 0},
      {"99999999999999999999", 1, 1000, false, 0},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted row yields -42, so finding it afterwards shows that a refused text left the
    // caller's variable alone. Defaults set before parsing depend on that.
    long value = -42;
    EXPECT_EQ(cmdline::parse_integer(c.text, c.low, c.high, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : -42);
  }
}

// The floor is excluded and the ceiling included: "0" and "0.0" fail against a floor of 0, "86400"
// passes and "86401" fails. Digits may be missing on one side of the point, as in ".5" and "3.",
// but not on both. Exponents, "nan" and "inf" are refused although the C library's own conversion
// would take them.
TEST(Cmdline, RealNumbersAreDigitsAndOnePointAboveTheirFloor) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"2", true, 2},      {"0.5", true, 0.5}, {".5", true, 0.5},   {"3.", true, 3},
      {"0", false, 0},     {"0.0", false, 0},  {"-1", false, 0},    {"1e3", false, 0},
      {"soon", false, 0},  {".", false, 0},    {"1.2.3", false, 0}, {"86400", true, 86400},
      {"86401", false, 0}, {"", false, 0},     {"nan", false, 0},   {"inf", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -42;
    EXPECT_EQ(cmdline::parse_real(c.text, 0, 86400, value), c.ok);
    // Exact comparison works here because the accepted values, such as 0.5 and 86400, have exact
    // binary forms. A row with 0.1 would depend on how the parser rounds.
    EXPECT_EQ(value, c.ok ? c.value : -42);
  }
}

// One bad element refuses the whole list, and an empty element counts as bad, whether first, last
// or in the middle. Accepted values keep the order given: "1024,1" stays 1024 then 1.
TEST(Cmdline, ListsAreWholeNumbersBetweenCommas) {
  const struct {
    const char* text;
    bool ok;
    std::vector<int> values;
  } cases[] = {
      {"1,16,256", true, {1, 16, 256}},
      {"7", true, {7}},
      {"1024,1", true, {1024, 1}},
      {"", false, {}},
      {"1,,2", false, {}},
      {"1,", false, {}},
      {",1", false, {}},
      {"1,abc", false, {}},
      {"0,5", false, {}},
      {"1025", false, {}},
      {"1, 2", false, {}},
      {"1;2", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The two nines check both outcomes. An accepted list must replace them, not be appended to
    // them, and a refused one must leave them in place, even for "1,abc", where the first element
    // was good.
    std::vector<int> values{9, 9};
    cmdline::parser p("prog", "usage: prog\n");
    p.integers("--clients", 1, 1024, values);
    const char* argv[] = {"prog", "--clients", c.text};
    auto r = p.parse(3, argv);
    EXPECT_EQ(r.what, c.ok ? cmdline::parser::result::words : cmdline::parser::result::error);
    EXPECT_EQ(values, c.ok ? c.values : (std::vector<int>{9, 9}));
    if (!c.ok) {
      // An empty argument would be invisible in the message, so the parser prints the word empty
      // in its place. The test builds the same text by looking at the first character, which is
      // the terminator for "".
      std::string shown = *c.text ? c.text : "empty";
      EXPECT_EQ(r.problem, "bad value for --clients: " + shown +
                               " (whole numbers from 1 to 1024, separated by commas)");
    }
  }
}

// Words and options may be mixed until "--", which makes everything after it a word. So "--host"
// and "-" land in found next to "one", the text option never gets a value, and host keeps its
// default "h".
TEST(Cmdline, ParsesOptionsFlagsAndWords) {
  int port = 7777;
  bool loud = false;
  std::string host = "h";
  cmdline::parser p("prog", "usage: prog\n");
  p.integer("--port", 1, 65534, port);
  p.flag("--loud", loud);
  p.text("--host", host);
  const char* argv[] = {"prog", "one", "--port", "80", "--loud", "--", "--host", "-"};
  // The count includes the program name in argv[0], which is not returned among the words.
  auto r = p.parse(8, argv);
  EXPECT_EQ(r.what, cmdline::parser::result::words);
  EXPECT_EQ(r.found, (std::vector<std::string>{"one", "--host", "-"}));
  EXPECT_EQ(port, 80);
  EXPECT_TRUE(loud);
  EXPECT_EQ(host, "h");
}

// An alias is a second spelling of one option, not an option of its own: it writes to the same
// variable, and using both spellings counts as a repeat. The message names the spelling that came
// second.
TEST(Cmdline, AnOlderNameAndAValueReadByItsOwnRule) {
  int port = 0;
  std::string pair;
  cmdline::parser p("prog", "usage: prog\n");
  p.integer("--port", 1, 65534, port);
  p.alias("--old-port", "--port");
  // The rule's return value decides between acceptance and the "bad value" message, which shows
  // "A:B" as the expected form. It stores only after the check, so a refused text leaves pair as
  // it was. Assigning the view copies its bytes into the string.
  p.value("--pair", "A:B", [&pair](std::string_view v) {
    if (v.find(':') == std::string_view::npos) return false;
    pair = v;
    return true;
  });
  const char* good[] = {"prog", "--old-port", "80", "--pair", "a:b"};
  auto r = p.parse(5, good);
  EXPECT_EQ(r.what, cmdline::parser::result::words);
  EXPECT_EQ(port, 80);
  EXPECT_EQ(pair, "a:b");
  const char* twice[] = {"prog", "--port", "1", "--old-port", "2"};
  // The same parser is used again, so what counts as given starts afresh with each parse. Were it
  // carried over from the first call, the complaint would come at "--port" and name that instead.
  r = p.parse(5, twice);
  EXPECT_EQ(r.problem, "--old-port is given twice");
  const char* bad[] = {"prog", "--pair", "ab"};
  r = p.parse(3, bad);
  EXPECT_EQ(r.problem, "bad value for --pair: ab (A:B)");
}

// One row per program and case: what it prints where, and its status. The
// usage in an error is the same text --help prints.
struct program_case {
  // The name serves three times: to find the binary, to start the usage text and to prefix the
  // error line. It must therefore match what the program calls itself.
  const char* program;
  // The arguments without the program path, which the test puts in front.
  std::vector<std::string> args;
  int status;        // 0: help on standard output; 2: the line, then the usage, on standard error
  const char* line;  // the error line after "PROGRAM: ", for status 2
};

// Each row must make its program end by itself, before it starts serving or playing, because the
// test waits ten seconds at most. A limit in a message is part of the expected text, so changing
// an option's range means changing its row. The load programs are listed only when the build has
// them, as their binaries would not exist otherwise.
const program_case kPrograms[] = {
    {"pyrolabyrinth-scenario", {"--help"}, 0, nullptr},
    {"pyrolabyrinth-scenario", {"-h"}, 0, nullptr},
    {"pyrolabyrinth-scenario", {"--bogus"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-scenario", {"--bogus", "x"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-scenario", {"nothing"}, 2, "unknown scenario: nothing"},
    {"pyrolabyrinth-scenario", {}, 2, "no scenario named"},
    {"pyrolabyrinth-server", {"--help"}, 0, nullptr},
    {"pyrolabyrinth-server", {"--bogus"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-server", {"--port"}, 2, "--port needs a value"},
    {"pyrolabyrinth-server",
     {"--port", "abc"},
     2,
     "bad value for --port: abc (a whole number from 1 to 65534)"},
    {"pyrolabyrinth-server",
     {"--port", "65535"},
     2,
     "bad value for --port: 65535 (a whole number from 1 to 65534)"},
    {"pyrolabyrinth-server", {"--log", "--log"}, 2, "--log is given twice"},
    {"pyrolabyrinth-server", {"--log", "--log-file", "x"}, 2, "give one of --log and --log-file"},
    {"pyrolabyrinth-server", {"extra"}, 2, "unexpected argument: extra"},
    {"pyrolabyrinth-client", {"--help"}, 0, nullptr},
    {"pyrolabyrinth-client", {"--bogus", "get", "ping"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-client",
     {"--timeout", "soon", "discover"},
     2,
     "bad value for --timeout: soon (a number above 0 and at most 86400)"},
    {"pyrolabyrinth-client",
     {"listen", "--count", "abc"},
     2,
     "bad value for --count: abc (a whole number from 1 to 1000000000)"},
    {"pyrolabyrinth-client",
     {"get", "ping", "--port", "65535"},
     2,
     "the port must be from 1 to 65534: notifications use the next one"},
    {"pyrolabyrinth-game", {"--help"}, 0, nullptr},
    {"pyrolabyrinth-game", {"--bogus"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-game",
     {"--port", "0"},
     2,
     "bad value for --port: 0 (a whole number from 1 to 65534)"},
    {"pyrolabyrinth-game",
     {"--maps", ""},
     2,
     "bad value for --maps: empty (a text of at least one byte)"},
    {"pyrolabyrinth-game", {"map"}, 2, "unexpected argument: map"},
    {"pyrolabyrinth-play", {"--help"}, 0, nullptr},
    {"pyrolabyrinth-play", {"--bogus"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-play",
     {"--port", "12x"},
     2,
     "bad value for --port: 12x (a whole number from 1 to 65534)"},
    {"pyrolabyrinth-play", {"--name"}, 2, "--name needs a value"},
    {"pyrolabyrinth-play", {"a", "b"}, 2, "one level at a time: b"},
    {"pyrolabyrinth-bots", {"--help"}, 0, nullptr},
    {"pyrolabyrinth-bots", {"--bogus"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-bots", {"--bogus", "x"}, 2, "unknown option: --bogus"},
    {"pyrolabyrinth-bots",
     {"--players", "abc", "--seconds", "1"},
     2,
     "bad value for --players: abc (a whole number from 1 to 1024)"},
    {"pyrolabyrinth-bots",
     {"--players", "2", "--seconds", "1x"},
     2,
     "bad value for --seconds: 1x (a number above 0 and at most 86400)"},
    {"pyrolabyrinth-bots", {"--seconds", "1"}, 2, "--players and --seconds are needed"},
#ifdef PYRO_HAVE_LOAD_PROGRAMS
    // The load programs, in a build with the benchmarks.
    {"load_server", {"--help"}, 0, nullptr},
    {"load_server", {"--bogus"}, 2, "unknown option: --bogus"},
    {"load_server",
     {"--clients", "1,abc"},
     2,
     "bad value for --clients: 1,abc (whole numbers from 1 to 1024, separated by commas)"},
    {"load_server",
     {"--seconds", "0"},
     2,
     "bad value for --seconds: 0 (a number above 0 and at most 60)"},
    {"load_server", {"--rounds"}, 2, "--rounds needs a value"},
    {"load_pairing", {"--help"}, 0, nullptr},
    {"load_pairing",
     {"--clients", "abc"},
     2,
     "bad value for --clients: abc (whole numbers from 1 to 20000, separated by commas)"},
    {"load_pairing",
     {"--port-base", "80"},
     2,
     "bad value for --port-base: 80 (a whole number from 1024 to 65000)"},
    {"load_queues", {"--help"}, 0, nullptr},
    {"load_queues",
     {"--rounds", "5"},
     2,
     "bad value for --rounds: 5 (a whole number from 100 to 1000000)"},
    {"load_queues", {"--memory-child"}, 2, "unknown option: --memory-child"},
    {"load_pipeline", {"--help"}, 0, nullptr},
    {"load_pipeline",
     {"--depth", "65"},
     2,
     "bad value for --depth: 65 (a whole number from 1 to 64)"},
    {"load_pipeline", {"--repeat", "2", "--repeat", "3"}, 2, "--repeat is given twice"},
    {"load_registry", {"--help"}, 0, nullptr},
    {"load_registry", {"extra"}, 2, "unexpected argument: extra"},
    {"load_registry",
     {"--departed", "-1"},
     2,
     "bad value for --departed: -1 (a whole number from 0 to 10000000)"},
#endif
};

TEST(Cmdline, EveryProgramAnswersHelpAndBadOptionsAlike) {
  for (const program_case& c : kPrograms) {
    std::vector<std::string> argv = {bin(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    // The help text is taken from the program itself and serves as the reference for both kinds of
    // row, so rewording a usage text needs no change here.
    auto help = testutil::run_process({bin(c.program), "--help"}, "", std::chrono::seconds(10));
    ASSERT_EQ(help.status, 0);
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. It is an assertion because the comparisons below mean nothing without a proper usage
    // text.
    ASSERT_EQ(help.out.rfind(std::string("usage: ") + c.program, 0), 0u) << help.out;
    auto r = testutil::run_process(argv, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, help.out);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // For "--log --log" the server must write "pyrolabyrinth-server: --log is given twice", a
      // newline and then its help text, with nothing before, between or after.
      EXPECT_EQ(r.err, std::string(c.program) + ": " + c.line + "\n" + help.out);
    }
  }
}

}  // namespace
