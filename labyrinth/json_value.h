// A standard JSON reader for the game's clients (the terminal client, the
// bots, the tests): the server's replies and notifications are standard JSON
// text, which the runtime's own reader, made for request bodies, does not
// read (escapes, nested arrays). Nesting is bounded, so no text can exhaust
// the stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace labyrinth::json {

struct value {
  enum class kind { null, boolean, number, string, array, object };
  kind type = kind::null;
  bool boolean = false;
  double number = 0.0;
  std::string text;                                    // a string, decoded
  std::vector<value> items;                            // an array
  std::vector<std::pair<std::string, value>> members;  // an object, in order

  // The first member named key of an object, or null.
  const value* get(std::string_view key) const;
  // A member's number as an int, string or boolean, or fallback when it is
  // missing or of another type.
  int integer(std::string_view key, int fallback = -1) const;
  double real(std::string_view key, double fallback = -1.0) const;
  std::string string(std::string_view key, const std::string& fallback = "") const;
  bool flag(std::string_view key, bool fallback = false) const;
};

inline constexpr int kMaxDepth = 32;

// The value of the whole text (spaces around it allowed), or nothing when the
// text is no JSON or nests deeper than kMaxDepth.
std::optional<value> parse(std::string_view text);

}  // namespace labyrinth::json
