/*
 * Turns the path of a request into a file that may be served, and handles the escapes of URLs. A
 * path is decoded first, then checked segment by segment as text, then resolved on disk and
 * compared with the resolved root. Both checks are needed: the first sees what the path says, the
 * second where links lead. The functions share no state.
 */
#include "web/static_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace web {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The canonical absolute path of path, symbolic links followed; "" when it does not exist.
std::string real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool query) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two digits must follow: "%41" passes with i + 2 = 2 and size 3, "%4" does not.
      if (i + 2 >= text.size()) return std::nullopt;
      int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    } else if (c == '+' && query) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte such as 0xE9 shifts to 14 and gives "%E9", not a negative index.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    // A key that cannot be decoded is passed over. The first match decides, even when its value is
    // malformed; a name without "=" gives an empty value.
    if (key && *key == name) {
      if (eq == std::string_view::npos) return std::string();
      return percent_decode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_static(const std::string& root, std::string_view path) {
  // Decoded once, before the checks, so "%2e%2e" is refused as "..".
  auto decoded = percent_decode(path, false);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string relative = decoded->substr(1);
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  if (relative.find('\\') != std::string::npos) return std::nullopt;
  // No segment may climb or stay: "..", "." and empty segments are refused.
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    // On the last segment slash is npos, and substr cuts the huge count to what is left.
    std::string_view segment = std::string_view(relative).substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string real_root = real_path(root);
  if (real_root.empty()) return std::nullopt;
  std::string real = real_path(real_root + "/" + relative);
  // What the path leads to, links followed, must still lie in the folder.
  if (real.empty() || real.size() <= real_root.size() ||
      real.compare(0, real_root.size(), real_root) != 0 || real[real_root.size()] != '/') {
    // The slash test keeps out siblings: with root "/srv/www", "/srv/www-old/a" shares the prefix
    // but has "-" where "/" must be.
    return std::nullopt;
  }
  struct stat st {};
  // Directories, pipes and devices are refused here.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

const char* media_type(std::string_view file_name) {
  struct row {
    std::string_view extension;
    const char* type;
  };
  static constexpr row types[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const row& r : types) {
    // The comparison is case-sensitive: "A.PNG" gets the fallback type.
    if (file_name.size() >= r.extension.size() &&
        file_name.substr(file_name.size() - r.extension.size()) == r.extension) {
      return r.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace web
