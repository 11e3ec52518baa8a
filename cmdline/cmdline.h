// Command-line options of the project's programs, read one way for all of
// them: "--name value" options, "--name" flags, and the remaining words.
//
//   cmdline::parser p("pyrolabyrinth-bots", kUsage);
//   p.integer("--players", 1, 1024, players);
//   p.text("--host", host);
//   p.flag("--broadcast", broadcast);
//   std::vector<std::string> words = p.parse_or_exit(argc, argv);
//
// "--help" (or "-h") prints the usage on standard output and ends the
// program with status 0. An unknown option, an option without its value or
// a value that is not accepted prints one line naming it, then the usage, on
// standard error and ends the program with status 2:
//
//   pyrolabyrinth-bots: unknown option: --bogus
//   pyrolabyrinth-bots: --port needs a value
//   pyrolabyrinth-bots: bad value for --port: abc (a whole number from 1 to 65534)
//   pyrolabyrinth-bots: --port is given twice
//
// Numbers are whole texts: no sign, blank, junk or overflow is taken. A word
// that begins with "-" is an option; after "--" every word is a word.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// A whole decimal number from low to high, digits only, or false.
bool parse_integer(std::string_view text, long low, long high, long& out);
// A decimal number (digits, at most one point) above low and at most high, or false.
bool parse_real(std::string_view text, double low, double high, double& out);

class parser {
 public:
  parser(std::string program, std::string usage);

  // Each option is named in full ("--port") and may be given once; the
  // target keeps its value when the option is absent.
  void flag(std::string name, bool& out);
  // A value of at least one byte.
  void text(std::string name, std::string& out);
  void integer(std::string name, long low, long high, long& out);
  void integer(std::string name, int low, int high, int& out);
  // Whole numbers from low to high separated by commas ("1,16,256"), at
  // least one; they replace what out held.
  void integers(std::string name, int low, int high, std::vector<int>& out);
  // Seconds and the like: above low, at most high.
  void real(std::string name, double low, double high, double& out);
  // A value that store reads itself (true when it takes it); accepts says
  // what it takes, for the error line ("HOST:PORT, the port from 1 to 65534").
  void value(std::string name, std::string accepts, std::function<bool(std::string_view)> store);
  // Another name for the option added as `of`, kept for the scripts that
  // use an older spelling; giving both is giving it twice.
  void alias(std::string name, std::string_view of);

  // What parse found: the words, or the line to print before the usage.
  struct result {
    enum outcome { words, help, error } what = words;
    std::vector<std::string> found;  // the words, in order, when what is words
    std::string problem;             // when what is error: "unknown option: --bogus"
  };
  result parse(int argc, const char* const* argv) const;

  // parse, then --help and errors end the program as described above.
  std::vector<std::string> parse_or_exit(int argc, const char* const* argv) const;

  // Ends the program with status 2 for a problem found after parse (a
  // missing word, two options that do not go together).
  [[noreturn]] void fail(const std::string& problem) const;

  const std::string& usage() const { return usage_; }

 private:
  struct option {
    std::string name;
    std::vector<std::string> aliases;  // the other names it answers to
    bool takes_value = false;
    std::string accepts;  // "a whole number from 1 to 65534", for the error line
    // Stores a value (or, for a flag, true); false when the value is refused.
    std::function<bool(std::string_view)> store;
  };
  const option* find(std::string_view name) const;

  std::string program_;
  std::string usage_;
  std::vector<option> options_;
};

}  // namespace cmdline
