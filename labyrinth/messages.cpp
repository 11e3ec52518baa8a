/*
 * Builds request bodies as plain strings. quoted() escapes one text, body_quoted() runs it over
 * the pieces between quotes, and the body builders set the results between fixed member names.
 * Nothing is shared between calls, so their order is free.
 */
#include "labyrinth/messages.h"

namespace labyrinth::messages {

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and pass the test for
    // control characters below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string body_quoted(std::string_view text) {
  std::string out(1, '"');
  for (size_t from = 0;;) {
    const size_t quote = text.find('"', from);
    // On the last piece quote is npos, and substr cuts the huge length down to what is left. A
    // text that ends in a quote gives an empty last piece.
    const std::string part = quoted(text.substr(from, quote - from));
    out.append(part, 1, part.size() - 2);
    if (quote == std::string_view::npos) break;
    out += "\\u0022";
    from = quote + 1;
  }
  out += '"';
  return out;
}

std::string join_body(std::string_view level, std::string_view name) {
  return "{\"level\": " + body_quoted(level) + ", \"name\": " + body_quoted(name) + "}";
}

std::string move_body(direction dir) {
  return "{\"dir\": " + quoted(direction_name(dir)) + "}";
}

std::string leave_body() {
  return "{}";
}

std::string watch_body(std::string_view level) {
  return "{\"level\": " + body_quoted(level) + "}";
}

std::string resume_body(std::string_view token, std::string_view level) {
  std::string out = "{\"token\": " + quoted(token);
  if (!level.empty()) out += ", \"level\": " + body_quoted(level);
  return out + "}";
}

}  // namespace labyrinth::messages
