#include "labyrinth/level.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "labyrinth/names.h"
#include "labyrinth/rules.h"

namespace labyrinth {

bool level::walkable(int x, int y) const {
  return y >= 0 && y < height && x >= 0 && x < width &&
         rows[static_cast<size_t>(y)][static_cast<size_t>(x)] != '#';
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
  // Editors often end a file with an empty line or two: those are no rows.
  // Empty lines are counted, and become rows only when a row follows them.
  size_t at = 0;
  size_t empty_lines = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string row = text.substr(at, end - at);
    if (!row.empty() && row.back() == '\r') row.pop_back();
    at = end + 1;
    if (row.empty()) {
      ++empty_lines;
      continue;
    }
    if (result.rows.size() + empty_lines >= static_cast<size_t>(kMaxLevelSide)) {
      why = "more than " + std::to_string(kMaxLevelSide) + " rows";
      return false;
    }
    result.rows.resize(result.rows.size() + empty_lines);
    empty_lines = 0;
    result.rows.push_back(std::move(row));
  }
  if (result.rows.empty()) {
    why = "the file holds only empty lines";
    return false;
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

namespace {

// A file name as it reads in a line: bytes that are not printable text
// (control bytes, bytes of no valid UTF-8 sequence) as \xHH.
std::string shown_name(const std::string& name) {
  std::string out;
  size_t at = 0;
  while (at < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[at]);
    size_t n = c < 0x80 ? 1 : utf8_length(name, at);
    if (n == 0 || c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++at;
    } else {
      out.append(name, at, n);
      at += n;
    }
  }
  return out;
}

// What a directory entry that is not a regular file is, for its line.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Reads the level file at path into text, or says why not. Only a regular
// file (or a link to one) no larger than kMaxLevelFileBytes is read, and it
// is opened without blocking, so a FIFO put in its place is refused too.
bool read_level_file(const std::string& path, std::string& text, std::string& why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int failure = errno;
    struct stat link;
    if (failure == ENOENT && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      why = "a link to nothing";
    else
      why = std::string("cannot be read: ") + std::strerror(failure);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode) + ", not a level file";
    return false;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    why = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = kind_of(st.st_mode) + ", not a level file";
  } else if (st.st_size > static_cast<off_t>(kMaxLevelFileBytes)) {
    why = "the file has " + std::to_string(st.st_size) + " bytes, more than a level can have (" +
          std::to_string(kMaxLevelFileBytes) + ")";
  } else {
    // One byte more than allowed tells a file that grew since fstat.
    char buf[kMaxLevelFileBytes + 1];
    size_t got = 0;
    ok = true;
    while (got < sizeof buf) {
      ssize_t n = read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (ok && got > kMaxLevelFileBytes) {
      why = "the file has more than " + std::to_string(kMaxLevelFileBytes) +
            " bytes, more than a level can have";
      ok = false;
    }
    if (ok) text.assign(buf, got);
  }
  close(fd);
  return ok;
}

// The line for a start cell from which no exit can be reached: the level's
// name, the start's row and column, counted from 1.
constexpr char kStuckStartLine[] =
    "pyrolabyrinth-game: level %s: no exit can be reached from the start at row %d, column %d\n";

// Whether a player can win the level: false, with why, when no start cell
// leads to an exit; a start that leads nowhere on a level others can win is
// told by a line of its own, and the level loads.
bool reaches_an_exit(const level& map, const std::string& name, std::string& why) {
  const std::vector<int> steps = steps_to_exit(map);
  std::vector<cell> stuck;
  for (const cell& s : map.starts) {
    if (steps[static_cast<size_t>(s.y) * static_cast<size_t>(map.width) +
              static_cast<size_t>(s.x)] < 0)
      stuck.push_back(s);
  }
  if (stuck.size() == map.starts.size()) {
    why = "no exit can be reached from any start";
    return false;
  }
  for (const cell& s : stuck)
    std::fprintf(stderr, kStuckStartLine, shown_name(name).c_str(), s.y + 1, s.x + 1);
  return true;
}

}  // namespace

std::vector<level> load_levels(const std::string& dir) {
  std::vector<level> levels;
  DIR* folder = opendir(dir.c_str());
  if (!folder) {
    std::fprintf(stderr, "pyrolabyrinth-game: cannot list the levels of %s: %s\n", dir.c_str(),
                 std::strerror(errno));
    return levels;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string why;
    std::string text;
    level parsed;
    // A level's name is what players send to join it and what every listing
    // and notification carries: it must be text.
    if (!valid_utf8(name))
      why = "the name is not UTF-8 text";
    else if (!read_level_file(dir + "/" + name, text, why))
      ;
    else if (text.find('\0') != std::string::npos)
      why = "the file holds a zero byte";
    else if (parse_level(name, text, parsed, why) && reaches_an_exit(parsed, name, why))
      levels.push_back(std::move(parsed));
    if (!why.empty())
      std::fprintf(stderr, "pyrolabyrinth-game: skipping level %s: %s\n", shown_name(name).c_str(),
                   why.c_str());
  }
  return levels;
}

}  // namespace labyrinth
