#include "labyrinth/level.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/file.h"

namespace labyrinth {

bool level::walkable(int x, int y) const {
  return y >= 0 && y < height && x >= 0 && x < width && rows[static_cast<size_t>(y)][static_cast<size_t>(x)] != '#';
}

bool level::is_exit(int x, int y) const {
  return walkable(x, y) && rows[static_cast<size_t>(y)][static_cast<size_t>(x)] == 'E';
}

namespace {

// A byte as it reads in a message: the character itself when printable.
std::string shown(unsigned char c) {
  char buf[16];
  if (c >= 0x20 && c < 0x7f && c != '\'')
    std::snprintf(buf, sizeof buf, "'%c'", c);
  else
    std::snprintf(buf, sizeof buf, "byte 0x%02x", c);
  return buf;
}

}  // namespace

bool parse_level(const std::string& name, const std::string& text, level& out, std::string& why) {
  level result;
  result.name = name;
  if (text.empty()) {
    why = "the file is empty";
    return false;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(at, end - at);
    if (!row.empty() && row.back() == '\r') row.pop_back();
    result.rows.push_back(std::move(row));
    at = end + 1;
    if (result.rows.size() > static_cast<size_t>(kMaxLevelSide)) {
      why = "more than " + std::to_string(kMaxLevelSide) + " rows";
      return false;
    }
  }
  result.height = static_cast<int>(result.rows.size());
  result.width = static_cast<int>(result.rows[0].size());
  if (result.width == 0) {
    why = "row 1 is empty";
    return false;
  }
  if (result.width > kMaxLevelSide) {
    why = "rows wider than " + std::to_string(kMaxLevelSide) + " cells";
    return false;
  }
  for (int y = 0; y < result.height; ++y) {
    const std::string& row = result.rows[static_cast<size_t>(y)];
    if (static_cast<int>(row.size()) != result.width) {
      why = "row " + std::to_string(y + 1) + " is " + std::to_string(row.size()) +
            " cells wide, row 1 is " + std::to_string(result.width);
      return false;
    }
    for (int x = 0; x < result.width; ++x) {
      unsigned char c = static_cast<unsigned char>(row[static_cast<size_t>(x)]);
      if (c == 'S') {
        result.starts.push_back({x, y});
      } else if (c == 'E') {
        result.exits.push_back({x, y});
      } else if (c != '#' && c != ' ') {
        why = "unexpected " + shown(c) + " at row " + std::to_string(y + 1) + ", column " +
              std::to_string(x + 1);
        return false;
      }
    }
  }
  if (result.starts.empty()) {
    why = "no start cell 'S'";
    return false;
  }
  if (result.exits.empty()) {
    why = "no exit cell 'E'";
    return false;
  }
  out = std::move(result);
  return true;
}

std::vector<level> load_levels(const std::string& dir) {
  std::vector<level> levels;
  int count = 0;
  char** names = file_list(dir.c_str(), &count);
  for (int i = 0; i < count; ++i) {
    std::string name = names[i];
    std::free(names[i]);
    std::string path = dir + "/" + name;
    std::string why;
    char* content = file_get_content(path.c_str());
    if (!content) {
      why = "the file cannot be read";
    } else {
      std::string text(content);
      std::free(content);
      // The file module hands the content out as a text: a zero byte would
      // silently cut the level short.
      std::error_code ec;
      auto size = std::filesystem::file_size(path, ec);
      level parsed;
      if (!ec && size != text.size())
        why = "the file holds a zero byte";
      else if (parse_level(name, text, parsed, why))
        levels.push_back(std::move(parsed));
    }
    if (!why.empty())
      std::fprintf(stderr, "pyrolabyrinth-game: skipping level %s: %s\n", name.c_str(), why.c_str());
  }
  std::free(names);
  std::sort(levels.begin(), levels.end(),
            [](const level& a, const level& b) { return a.name < b.name; });
  return levels;
}

}  // namespace labyrinth
