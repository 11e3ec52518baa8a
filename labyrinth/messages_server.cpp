/*
 * Adds each message's members to a JSON builder in a fixed order. Messages that carry a whole
 * player reuse the player's build(), and a list of players is first encoded to text, one builder
 * per player through encode(), then added as an array. The order of the add calls is the order
 * promised to readers, so moving a line changes the message.
 */
#include "labyrinth/messages_server.h"

namespace labyrinth::messages {

void build(json_builder* out, const player_entry& p) {
  add_integer(out, "id", p.id);
  add_string(out, "name", p.name.c_str());
  add_integer(out, "x", p.x);
  add_integer(out, "y", p.y);
  // Written only when true; a reader takes a missing "away" as false.
  if (p.away) add_boolean(out, "away", 1);
}

// No players gives "[]", and the separator goes before every element but the first.
std::string players_array(const std::vector<player_entry>& players) {
  std::string out = "[";
  for (size_t i = 0; i < players.size(); ++i) {
    if (i) out += ", ";
    out += encode(players[i]);
  }
  return out + "]";
}

void build(json_builder* out, const joined& m) {
  add_string(out, "level", m.level.c_str());
  // Gives "id", "name", "x" and "y" after the level. The entry's away keeps its default of false,
  // so no "away" member appears.
  build(out, player_entry{m.id, m.name, m.x, m.y});
}

void build(json_builder* out, const moved& m) {
  add_string(out, "level", m.level.c_str());
  add_integer(out, "id", m.id);
  add_integer(out, "x", m.x);
  add_integer(out, "y", m.y);
  add_integer(out, "moves", m.moves);
  add_integer(out, "seq", static_cast<int>(m.seq));
}

void build(json_builder* out, const left& m) {
  add_string(out, "level", m.level.c_str());
  add_integer(out, "id", m.id);
  add_string(out, "name", m.name.c_str());
}

void build(json_builder* out, const won& m) {
  add_string(out, "level", m.level.c_str());
  add_integer(out, "id", m.id);
  add_string(out, "name", m.name.c_str());
  add_integer(out, "moves", m.moves);
  add_number(out, "seconds", 3, m.seconds);
}

void build(json_builder* out, const restart& m) {
  add_string(out, "level", m.level.c_str());
  add_array(out, "players", players_array(m.players).c_str());
}

void build(json_builder* out, const away& m) {
  add_string(out, "level", m.level.c_str());
  add_integer(out, "id", m.id);
  add_string(out, "name", m.name.c_str());
}

void build(json_builder* out, const back& m) {
  add_string(out, "level", m.level.c_str());
  build(out, player_entry{m.id, m.name, m.x, m.y});
  add_integer(out, "was", m.was);
}

}  // namespace labyrinth::messages
