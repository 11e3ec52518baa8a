// Player names as they arrive in a request body. The runtime's reader hands
// a string out as it stands between its quotes, escapes included; a name is
// decoded once, checked, and kept as plain text, and the JSON builder escapes
// it again on the way out, so no name can change the structure of a reply.
#pragma once

#include <string>
#include <string_view>

namespace labyrinth {

inline constexpr size_t kMaxNameBytes = 32;

// Decodes the JSON escapes of a string text (\\ \/ \" \b \f \n \r \t and
// \uXXXX, surrogate pairs included, into UTF-8). False on a malformed escape
// (a lone backslash, an unknown letter, bad hex digits, a lone surrogate).
bool decode_json_string(std::string_view raw, std::string& out);

// Whether text is valid UTF-8 (no overlong form, surrogate or code point
// beyond U+10FFFF).
bool valid_utf8(const std::string& text);

// Length of the valid UTF-8 sequence at text[at], or 0.
size_t utf8_length(const std::string& text, size_t at);

// Why a decoded name is refused, or "" when it is fine: it must be 1 to
// kMaxNameBytes bytes of valid UTF-8 without control characters.
std::string name_problem(const std::string& name);

}  // namespace labyrinth
