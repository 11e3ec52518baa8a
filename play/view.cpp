#include "play/view.h"

#include <cstdio>
#include <string_view>

namespace play {

namespace {

using gameclient::json_object;
using gameclient::json_value;

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

std::string count_of(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int int_of(const json_object& o, std::string_view key) {
  return static_cast<int>(o.integer(key).value_or(-1));
}

std::string text_of(const json_object& o, std::string_view key, std::string_view fallback) {
  return std::string(o.string(key).value_or(fallback));
}

std::vector<json_object> objects_of(const json_object& o, std::string_view key) {
  std::vector<json_object> out;
  if (auto list = o.array(key))
    for (json_value item : *list)
      if (auto one = item.as_object()) out.push_back(*one);
  return out;
}

void view::say(const std::string& line) {
  messages.push_back(line);
  while (messages.size() > kMessages) messages.pop_front();
}

void view::add_other(int pid, const std::string& who, int px, int py) {
  auto [it, fresh] = others.try_emplace(pid);
  it->second.name = who;
  it->second.x = px;
  it->second.y = py;
  if (fresh) it->second.letter = static_cast<char>('a' + next_letter++ % 26);
}

void view::moved(int nx, int ny, int total) {
  x = nx;
  y = ny;
  moves = total;
  status.clear();
}

void view::refused(const std::string& why) {
  status = "blocked: " + why;
}

void view::apply(const gameclient::notification& n) {
  json_object body = n.object();
  int pid = int_of(body, "id");
  if (n.resource == "joined") {
    add_other(pid, text_of(body, "name"), int_of(body, "x"), int_of(body, "y"));
    say(text_of(body, "name") + " joined");
  } else if (n.resource == "moved") {
    auto it = others.find(pid);
    if (it != others.end()) {
      it->second.x = int_of(body, "x");
      it->second.y = int_of(body, "y");
    }
  } else if (n.resource == "left") {
    say(text_of(body, "name") + " left");
    others.erase(pid);
  } else if (n.resource == "won") {
    std::string how = count_of(int_of(body, "moves"), "move", "moves") + ", " +
                      seconds_text(body.number("seconds").value_or(-1.0)) + " s";
    if (pid == id)
      say("you reached the exit: you won in " + how);
    else
      say(text_of(body, "name") + " won in " + how);
  } else if (n.resource == "restart") {
    for (const json_object& p : objects_of(body, "players")) {
      if (int_of(p, "id") == id) {
        x = int_of(p, "x");
        y = int_of(p, "y");
        moves = 0;
      } else {
        add_other(int_of(p, "id"), text_of(p, "name"), int_of(p, "x"), int_of(p, "y"));
      }
    }
    // What the last key met belongs to the level that is over.
    status.clear();
    say("the level starts over");
  }
}

std::string view::farewell() const {
  return "left " + level + " after " + count_of(moves, "move", "moves");
}

std::string render(const view& v) {
  std::string s = "\x1b[H\x1b[2J";
  s += "pyrolabyrinth - level " + v.level + " - moves " + std::to_string(v.moves) + "\n\n";
  for (int y = 0; y < static_cast<int>(v.rows.size()); ++y) {
    std::string line = v.rows[static_cast<size_t>(y)];
    for (char& c : line)
      if (c == 'S') c = '.';
    for (const auto& [pid, o] : v.others)
      if (o.y == y && o.x >= 0 && o.x < static_cast<int>(line.size()))
        line[static_cast<size_t>(o.x)] = o.letter;
    if (v.y == y && v.x >= 0 && v.x < static_cast<int>(line.size()))
      line[static_cast<size_t>(v.x)] = '@';
    s += "  " + line + "\n";
  }
  s += "\n  @ " + v.name + " (you)\n";
  for (const auto& [pid, o] : v.others) s += std::string("  ") + o.letter + " " + o.name + "\n";
  s += "  . a start cell   E an exit: the first player on it wins\n";
  s += "\n";
  for (const std::string& m : v.messages) s += "  " + m + "\n";
  s += "\n  " + (v.status.empty() ? std::string("arrows or WASD: move, q: quit") : v.status) + "\n";
  return s;
}

}  // namespace play
