// The game-client library's checks of a request before it is sent: its resource, its
// size and whether the server's JSON reader takes its body as a standard reader does.
#include "gameclient/request_body.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gameclient/wire_io.h"

namespace gameclient {

using namespace detail;

namespace {

// ---- What the server's JSON reader takes ----
//
// The runtime reads a request body in a dialect of its own: no escapes (a
// text ends at its first quote), no null, an array ends at its first ']', an
// object at the '}' that closes its braces counted whatever stands in texts,
// only spaces after a ':', and after a number, boolean, array or object the
// two characters that follow are passed over unread (", " in its own texts).
// A body is sent only when the reader finds in it what a standard reader
// finds: the same members, in order, with the same keys and values.

// One member as the server's reader finds it.
struct reader_member {
  std::string_view key;    // as it stands between its quotes
  std::string_view value;  // a string's characters without its quotes, else the value's text
  char first = 0;          // the value's first character: its type
};

// The offset in s of the '}' that closes the object whose '{' is s[at],
// braces counted whatever stands in texts, or s.size() when it never closes.
std::size_t object_close(std::string_view s, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && --depth == 0) return i;
  }
  return s.size();
}

// The members of the object text s as the server's reader takes them, or
// nothing when it refuses the text.
std::optional<std::vector<reader_member>> read_as_server(std::string_view s) {
  std::vector<reader_member> rows;
  const std::size_t len = s.size();
  if (len == 0 || s[0] == '}') return rows;
  std::size_t p = 0;
  bool complete = true;  // no key waits for its value
  std::string_view key;
  while (p < len && s[p] != '}') {
    if (s[p] == '"') {
      std::size_t q = s.find('"', p + 1);
      if (q == std::string_view::npos) return std::nullopt;
      key = s.substr(p + 1, q - p - 1);
      complete = false;
      p = q + 1;
      continue;
    }
    if (s[p] != ':') {
      ++p;
      continue;
    }
    if (complete) return std::nullopt;
    std::size_t v = p + 1;
    while (v < len && s[v] == ' ') ++v;
    const char first = v < len ? s[v] : '\0';
    reader_member m{key, {}, first};
    if (first == '"') {
      std::size_t q = s.find('"', v + 1);
      if (q == std::string_view::npos) return std::nullopt;
      m.value = s.substr(v + 1, q - v - 1);
      p = q + 1;
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      std::size_t e = s.find_first_of(", }", v + 1);
      if (e == std::string_view::npos) return std::nullopt;
      m.value = s.substr(v, e - v);
      p = e + 2;
    } else if (first == 't' || first == 'f') {
      std::size_t letters = first == 't' ? 4 : 5;
      m.value = s.substr(v, letters);
      p = v + letters + 2;
    } else if (first == '[' || first == '{') {
      std::size_t k = first == '[' ? s.find(']', v + 1) : object_close(s, v);
      if (k == std::string_view::npos) k = len;
      m.value = s.substr(v, k - v + 1);
      p = k + 3;
    } else {
      return std::nullopt;
    }
    rows.push_back(m);
    complete = true;
  }
  if (!complete) return std::nullopt;
  return rows;
}

// A parser for the checks, apart from the one that holds the body's tree.
simdjson::dom::parser& check_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The parts of an element of the kind its type says (empty views otherwise).
std::string_view string_of(simdjson::dom::element e) {
  std::string_view text;
  return e.get_string().get(text) ? std::string_view{} : text;
}
simdjson::dom::array array_of(simdjson::dom::element e) {
  simdjson::dom::array a;
  return e.get_array().get(a) ? simdjson::dom::array{} : a;
}
simdjson::dom::object object_of(simdjson::dom::element e) {
  simdjson::dom::object o;
  return e.get_object().get(o) ? simdjson::dom::object{} : o;
}

// What a standard reader finds in text: a string's decoded characters when
// quoted, else the value minified; nothing when it finds no value.
std::optional<std::string> standard_reading(std::string_view text, bool quoted) {
  std::string whole;
  whole.reserve(text.size() + 2);
  if (quoted) whole.push_back('"');
  whole.append(text);
  if (quoted) whole.push_back('"');
  simdjson::padded_string padded(whole);
  simdjson::dom::element e;
  if (check_parser().parse(padded).get(e)) return std::nullopt;
  if (quoted) return std::string(string_of(e));
  return simdjson::minify(e);
}

// What standard_reading gives for a value a standard reader found.
std::string standard_text(simdjson::dom::element value) {
  if (value.type() == simdjson::dom::element_type::STRING) return std::string(string_of(value));
  return simdjson::minify(value);
}

// How a reason for a quote written \" ends.
constexpr std::string_view kQuoteReason =
    ": the server's JSON reader ends a text at its first quote, escaped or not; write a quote "
    "\\u0022";

// Whether JSON text writes a quote as \" (a backslash stands only in texts).
bool writes_escaped_quote(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i + 2)) {
    if (text[i + 1] == '"') return true;
  }
  return false;
}

// Why the server's reader does not find in a member's value what a standard
// reader finds, or "" when it does, for the kinds a reason can name.
// quote_escaped tells whether the text writes a quote as \", which the
// reader cannot take (\u0022 it hands to the game as it stands).
std::string value_problem(simdjson::dom::element value, const std::string& where,
                          bool quote_escaped) {
  using simdjson::dom::element_type;
  switch (value.type()) {
    case element_type::NULL_VALUE:
      return "null (" + where + ") is no value the server's JSON reader takes";
    case element_type::STRING: {
      std::string_view text = string_of(value);
      if (quote_escaped && text.find('"') != std::string_view::npos)
        return "a quote inside a text (" + where + ")" + std::string(kQuoteReason);
      return {};
    }
    case element_type::ARRAY:
      for (simdjson::dom::element item : array_of(value)) {
        if (item.type() == element_type::ARRAY)
          return "an array inside an array (" + where +
                 "): the server's JSON reader ends an array at its first ']'";
        if (item.type() == element_type::OBJECT)
          for (auto member : object_of(item))
            if (member.value.type() == element_type::ARRAY)
              return "an array inside an array (" + where +
                     "): the server's JSON reader ends an array at its first ']'";
      }
      return {};
    default:
      return {};
  }
}

// Why the server's reader does not find in the object text s what a standard
// reader finds in object, or "" when it does.
std::string object_problem(std::string_view s, simdjson::dom::object object,
                           const std::string& path) {
  // Reasons that name what the reader lacks come first.
  const bool quote_escaped = writes_escaped_quote(s);
  for (auto member : object) {
    std::string where = "member \"" + path + std::string(member.key) + "\"";
    if (quote_escaped && std::string_view(member.key).find('"') != std::string_view::npos)
      return "a quote inside a key (" + where + ")" + std::string(kQuoteReason);
    std::string why = value_problem(member.value, where, quote_escaped);
    if (!why.empty()) return why;
  }
  auto rows = read_as_server(s);
  if (!rows) return "the server's JSON reader refuses it";
  std::size_t i = 0;
  for (auto member : object) {
    std::string name = path + std::string(member.key);
    std::string where = "member \"" + name + "\"";
    std::string differs = "the server's JSON reader does not read " + where +
                          " as sent (it wants \", \" between members, only spaces after a ':', "
                          "and no brace or bracket inside a text within an object or array)";
    if (i >= rows->size()) return differs;
    const reader_member& row = (*rows)[i++];
    // The key, as a standard reader reads the reader's characters of it.
    if (standard_reading(row.key, true) != std::string(member.key)) return differs;
    if (row.first == '{') {
      if (member.value.type() != simdjson::dom::element_type::OBJECT) return differs;
      std::string why = object_problem(row.value, object_of(member.value), name + ".");
      if (!why.empty()) return why;
      continue;
    }
    if ((row.first == '"') != (member.value.type() == simdjson::dom::element_type::STRING) ||
        standard_reading(row.value, row.first == '"') != standard_text(member.value))
      return differs;
  }
  if (i != rows->size())
    return "the server's JSON reader finds more members in it than are sent (it wants \", \" "
           "between members, and no brace inside a text within an object)";
  return {};
}

// JSON's blanks.
std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

namespace detail {

// Appends a request's bytes to out once its parts are checked; out is left as it was when
// they are not.
error format_request(std::string_view method, const std::string& resource, const std::string* body,
                     std::string& out) {
  if (resource.empty() ||
      resource.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
    return fail(status::bad_argument,
                "the resource name must be one line of at least one byte, without a zero byte");
  }
  std::string_view object;
  if (body) {
    // One object and nothing else, or the server would take what follows as another request.
    object = trim_blanks(*body);
    if (object.empty() || object.front() != '{' || !is_one_object(object)) {
      return fail(status::bad_argument, "the body must be exactly one JSON object");
    }
    std::string why = body_problem(object);
    if (!why.empty()) return fail(status::bad_argument, "the body cannot be sent: " + why);
  }
  std::size_t size = method.size() + resource.size() + 2 + (body ? object.size() + 1 : 0);
  if (size > max_request) {
    return fail(status::bad_argument, "the request has " + std::to_string(size) +
                                          " bytes; the server reads at most " +
                                          std::to_string(max_request));
  }
  out.reserve(out.size() + size);
  out.append(method)
      .append(1, protocol::separator)
      .append(resource)
      .append(1, protocol::end_of_line);
  if (body) out.append(object).append(1, protocol::end_of_line);
  return {};
}

}  // namespace detail

std::string body_problem(std::string_view json_body) {
  std::string_view object = trim_blanks(json_body);
  simdjson::padded_string padded(object);
  simdjson::dom::element root;
  if (object.empty() || object.front() != '{' || local_parser().parse(padded).get(root) ||
      !root.is_object())
    return "it is not exactly one JSON object";
  return object_problem(object, object_of(root), "");
}

}  // namespace gameclient
