// The game's notifications written with the runtime's JSON builder, members
// in the order the clients and the tests expect, for notify_clients.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "json/json_encoder.h"
#include "labyrinth/messages.h"

namespace labyrinth::messages {

// Adds the members of m to out, which is expected empty.
void build(json_builder* out, const joined& m);
void build(json_builder* out, const moved& m);
void build(json_builder* out, const left& m);
void build(json_builder* out, const won& m);
void build(json_builder* out, const restart& m);
void build(json_builder* out, const away& m);
void build(json_builder* out, const back& m);

// One player's members: "id", "name", "x", "y".
void build(json_builder* out, const player_entry& p);
// The text of an array of players' objects, as add_array takes it.
std::string players_array(const std::vector<player_entry>& players);

// The object text of m, as the server sends it ("" when memory ran out).
template <typename Message>
std::string encode(const Message& m) {
  json_builder b;
  ini_encoder(&b);
  build(&b, m);
  char* t = json_encode(&b);
  std::string out = t ? t : "";
  std::free(t);
  clean_json_encoder(&b);
  return out;
}

}  // namespace labyrinth::messages
