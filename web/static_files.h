// The page's files: which file of the page's folder a request path names, and
// its media type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// Decodes %XX escapes of a URL's path or query part; nothing when an escape is
// malformed or decodes to a zero byte. In a query, '+' is a space.
std::optional<std::string> percent_decode(std::string_view text, bool query);
// Escapes every byte but letters, digits and "-._~" as %XX.
std::string percent_encode(std::string_view text);
// The value of name in a query ("a=1&b=2"), decoded; nothing when absent or malformed.
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// The real path of the regular file that path (a request's path, without its
// query, still escaped) names under root, "/" naming "index.html"; nothing when
// it names no such file, has a ".." or "." segment or a backslash, or leads
// (by a symbolic link) outside root.
std::optional<std::string> resolve_static(const std::string& root, std::string_view path);

// The media type for a file's name, by its extension ("application/octet-stream" when unknown).
const char* media_type(std::string_view file_name);

}  // namespace web
