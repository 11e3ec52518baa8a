/*
 * Keeps one player's picture of the game up to date from server replies and notifications, and
 * turns it into a screen string. joined sets the level and its rows; later notifications go
 * through apply to the overload for their type, while moved and refused take the replies to this
 * player's own moves. These methods change only the view's fields, and nothing here writes to the
 * terminal. Server text is stored raw: render and farewell pass it through printable on its way
 * out.
 */
#include "play/view.h"

#include <cstdio>
#include <string_view>
#include <variant>

#include "labyrinth/names.h"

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

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = labyrinth::utf8_length(text, i);
    auto c = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F, in UTF-8 the byte C2 followed by 80 to 9F. So C2 9B
    // becomes one '?', while C2 A9 is kept.
    bool control = (c < 0x20 && c != '\n') || c == 0x7F ||
                   (c == 0xC2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
    if (length == 0 || control) {
      out += '?';
      // A bad byte is skipped alone so that reading resumes at the very next one; a control
      // character is skipped whole.
      i += length == 0 ? 1 : length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

bool looks_on_network(bool asked, bool found_here, bool want_all) {
  return asked && (!found_here || want_all);
}

// A member that really holds -1 cannot be told from a missing one.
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
  // Only a new id takes a letter, so calling this again for a known player just updates name and
  // cell. Letters wrap: the 27th new player gets 'a' again.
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

// An empty result from read_notification changes nothing; otherwise overload resolution picks the
// handler for the type held.
void view::apply(const gameclient::notification& n) {
  if (auto m = messages::read_notification(n))
    std::visit([this](const auto& one) { apply(one); }, *m);
}

void view::apply(const messages::joined& m) {
  add_other(m.id, m.name, m.x, m.y);
  say(m.name + " joined");
}

void view::apply(const messages::moved& m) {
  auto it = others.find(m.id);
  if (it != others.end()) {
    it->second.x = m.x;
    it->second.y = m.y;
  }
}

void view::apply(const messages::left& m) {
  say(m.name + " left");
  others.erase(m.id);
}

void view::apply(const messages::won& m) {
  std::string how = count_of(m.moves, "move", "moves") + ", " + seconds_text(m.seconds) + " s";
  if (m.id == id)
    say("you reached the exit: you won in " + how);
  else
    say(m.name + " won in " + how);
}

void view::apply(const messages::restart& m) {
  for (const messages::player_entry& p : m.players) {
    if (p.id == id) {
      x = p.x;
      y = p.y;
      moves = 0;
    } else {
      // A known player keeps its letter and its away mark here.
      add_other(p.id, p.name, p.x, p.y);
    }
  }
  // What the last key met belongs to the level that is over.
  status.clear();
  say("the level starts over");
}

void view::apply(const messages::away& m) {
  auto it = others.find(m.id);
  if (it != others.end()) it->second.away = true;
  say(m.name + " is away");
}

void view::apply(const messages::back& m) {
  auto it = others.find(m.was);
  if (it != others.end() && m.was != m.id) {
    // The entry is copied before the erase, which would leave it dangling. Stored under the new id
    // before add_other runs, it is no longer fresh there: a player with letter 'c' going from id 3
    // to 7 stays 'c'.
    other o = it->second;
    others.erase(it);
    others[m.id] = o;
  }
  add_other(m.id, m.name, m.x, m.y);
  others[m.id].away = false;
  say(m.name + " is back");
}

void view::resumed(const messages::join_reply& r) {
  id = r.id;
  x = r.x;
  y = r.y;
  moves = r.moves;
  // Those who are still there keep their letters; the rest went meanwhile.
  std::map<int, other> before;
  before.swap(others);
  for (const messages::player_entry& p : r.players) {
    auto it = before.find(p.id);
    // This must precede add_other, which would otherwise hand out a new letter. next_letter is not
    // reset, so newcomers continue the sequence.
    if (it != before.end()) others[p.id] = it->second;
    add_other(p.id, p.name, p.x, p.y);
    others[p.id].away = p.away;
  }
  status.clear();
  say("you are back on " + level);
}

// Uses name in the event line without setting it, so it has to be filled in beforehand.
void view::joined(const messages::join_reply& r) {
  level = r.level;
  rows = r.rows;
  id = r.id;
  x = r.x;
  y = r.y;
  for (const messages::player_entry& p : r.players) {
    add_other(p.id, p.name, p.x, p.y);
    others[p.id].away = p.away;
  }
  say("you joined " + level + " as " + name);
}

std::string view::farewell() const {
  return printable("left " + level + " after " + count_of(moves, "move", "moves"));
}

std::string render(const view& v) {
  std::string s;
  s += "pyrolabyrinth - level " + v.level + " - moves " + std::to_string(v.moves) + "\n\n";
  for (int y = 0; y < static_cast<int>(v.rows.size()); ++y) {
    // A copy, so that the marks drawn below do not stay in rows.
    std::string line = v.rows[static_cast<size_t>(y)];
    for (char& c : line)
      if (c == 'S') c = '.';
    for (const auto& [pid, o] : v.others)
      if (o.y == y && o.x >= 0 && o.x < static_cast<int>(line.size()))
        line[static_cast<size_t>(o.x)] = o.letter;
    // Drawn after the others, so '@' wins on a shared cell. The bounds checks here and above keep
    // a position outside the row from writing past it.
    if (v.y == y && v.x >= 0 && v.x < static_cast<int>(line.size()))
      line[static_cast<size_t>(v.x)] = '@';
    s += "  " + line + "\n";
  }
  s += "\n  @ " + v.name + " (you)\n";
  for (const auto& [pid, o] : v.others)
    s += std::string("  ") + o.letter + " " + o.name + (o.away ? " (away)" : "") + "\n";
  s += "  . a start cell   E an exit: the first player on it wins\n";
  s += "\n";
  for (const std::string& m : v.messages) s += "  " + m + "\n";
  s += "\n  " + (v.status.empty() ? std::string("arrows or WASD: move, q: quit") : v.status) + "\n";
  // The clearing sequence is added after filtering, since printable would turn its ESC bytes into
  // '?'.
  return "\x1b[H\x1b[2J" + printable(s);
}

}  // namespace play
