/*
 * Each option is held as a record whose store function writes straight into a variable of the
 * caller, so those variables must outlive the parser's last parse. Registration comes first; parse
 * then walks argv once from left to right, looks each option up and hands its value to store. It
 * stops at the first problem, and values stored before that stay stored. parse only reports what
 * it found, while parse_or_exit and fail turn help and errors into output and an exit status.
 */
#include "cmdline/cmdline.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace cmdline {

bool parse_integer(std::string_view text, long low, long high, long& out) {
  // The limit counts leading zeros too, so nineteen zeros are refused although their value is 0.
  if (text.empty() || text.size() > 18) return false;  // 18 digits cannot overflow a long
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // out is written only after this check, so a refused text leaves the caller's default in place.
  if (value < low || value > high) return false;
  out = value;
  return true;
}

// ".5" and "5." pass; "." alone has no digit and is refused, as are signs and exponents such as
// "1e3".
bool parse_real(std::string_view text, double low, double high, double& out) {
  if (text.empty() || text.size() > 32) return false;
  bool point = false;
  bool digit = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  // Digits and one point only: strtod reads the whole text.
  double value = std::strtod(std::string(text).c_str(), nullptr);
  // The lower bound is itself excluded: with low 0 and high 10, "0.0" is refused and "10" is
  // taken.
  if (!(value > low) || value > high) return false;
  out = value;
  return true;
}

parser::parser(std::string program, std::string usage)
    : program_(std::move(program)), usage_(std::move(usage)) {}

void parser::flag(std::string name, bool& out) {
  options_.push_back({std::move(name), {}, false, "", [&out](std::string_view) {
                        out = true;
                        return true;
                      }});
}

void parser::text(std::string name, std::string& out) {
  options_.push_back(
      {std::move(name), {}, true, "a text of at least one byte", [&out](std::string_view v) {
         if (v.empty()) return false;
         out = v;
         return true;
       }});
}

void parser::integer(std::string name, long low, long high, long& out) {
  std::string accepts =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  options_.push_back(
      {std::move(name), {}, true, std::move(accepts), [&out, low, high](std::string_view v) {
         return parse_integer(v, low, high, out);
       }});
}

void parser::integer(std::string name, int low, int high, int& out) {
  std::string accepts =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  options_.push_back(
      {std::move(name), {}, true, std::move(accepts), [&out, low, high](std::string_view v) {
         // Parsed as a long, then narrowed; the cast loses nothing because both bounds are ints.
         long value = 0;
         if (!parse_integer(v, low, high, value)) return false;
         out = static_cast<int>(value);
         return true;
       }});
}

void parser::integers(std::string name, int low, int high, std::vector<int>& out) {
  std::string accepts = "whole numbers from " + std::to_string(low) + " to " +
                        std::to_string(high) + ", separated by commas";
  options_.push_back(
      {std::move(name), {}, true, std::move(accepts), [&out, low, high](std::string_view v) {
         // Collected apart from out, so that "1,16,x" fails without touching the caller's list.
         std::vector<int> values;
         for (;;) {
           size_t comma = v.find(',');
           long value = 0;
           // Without a comma, substr takes all that remains. "1,16" gives "1", then "16", then
           // stops; "1," leaves an empty last piece, which parse_integer refuses.
           if (!parse_integer(v.substr(0, comma), low, high, value)) return false;
           values.push_back(static_cast<int>(value));
           if (comma == std::string_view::npos) break;
           v.remove_prefix(comma + 1);
         }
         out = std::move(values);
         return true;
       }});
}

void parser::real(std::string name, double low, double high, double& out) {
  char bounds[96];
  std::snprintf(bounds, sizeof bounds, "a number above %g and at most %g", low, high);
  options_.push_back({std::move(name), {}, true, bounds, [&out, low, high](std::string_view v) {
                        return parse_real(v, low, high, out);
                      }});
}

void parser::value(std::string name, std::string accepts,
                   std::function<bool(std::string_view)> store) {
  options_.push_back({std::move(name), {}, true, std::move(accepts), std::move(store)});
}

// The option must already be added under the name `of`; otherwise nothing is recorded. Only main
// names are compared, so an alias cannot be given for an alias.
void parser::alias(std::string name, std::string_view of) {
  for (option& o : options_) {
    if (o.name == of) {
      o.aliases.push_back(std::move(name));
      return;
    }
  }
}

// The pointer leads into options_, so adding another option may invalidate it. parse is const and
// adds none while it holds such pointers.
const parser::option* parser::find(std::string_view name) const {
  for (const option& o : options_) {
    if (o.name == name) return &o;
    for (const std::string& other : o.aliases)
      if (other == name) return &o;
  }
  return nullptr;
}

parser::result parser::parse(int argc, const char* const* argv) const {
  result r;
  std::vector<const option*> seen;
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An empty argument and a lone "-" count as words. only_words is tested first, so after "--"
    // even "--help" is a word.
    if (only_words || arg.empty() || arg[0] != '-' || arg == "-") {
      r.found.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_words = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      r.what = result::help;
      return r;
    }
    const option* o = find(arg);
    if (!o) {
      r.what = result::error;
      r.problem = "unknown option: " + std::string(arg);
      return r;
    }
    // Records are compared, not spellings, which is how an option and its alias count as the same
    // one.
    for (const option* earlier : seen) {
      if (earlier == o) {
        r.what = result::error;
        r.problem = std::string(arg) + " is given twice";
        return r;
      }
    }
    seen.push_back(o);
    std::string_view value;
    if (o->takes_value) {
      if (i + 1 >= argc) {
        r.what = result::error;
        r.problem = std::string(arg) + " needs a value";
        return r;
      }
      // The next argument is taken whatever it looks like: "--host --help" stores "--help" as the
      // host and prints no usage.
      value = argv[++i];
    }
    // A flag gets an empty value here, which its store ignores.
    if (!o->store(value)) {
      r.what = result::error;
      std::string shown = value.empty() ? std::string("empty") : std::string(value);
      r.problem = "bad value for " + std::string(arg) + ": " + shown + " (" + o->accepts + ")";
      return r;
    }
  }
  return r;
}

std::vector<std::string> parser::parse_or_exit(int argc, const char* const* argv) const {
  result r = parse(argc, argv);
  if (r.what == result::help) {
    std::fputs(usage_.c_str(), stdout);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
  }
  if (r.what == result::error) fail(r.problem);
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(r.found);
}

// No newline is added after the usage, so the usage text has to end with its own.
void parser::fail(const std::string& problem) const {
  std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), problem.c_str(), usage_.c_str());
  std::exit(2);
}

}  // namespace cmdline
