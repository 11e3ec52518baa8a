/*
 * Turns parsed JSON objects into typed messages, or into nothing when one does not fit. The get()
 * overloads read one member each, chosen by the type of the field to fill. A reader fills a local
 * struct through a chain of them that stops at the first failure, so a half-filled struct is
 * dropped and never reaches the caller. read_notification() picks the reader by the resource's
 * name and wraps its result in the variant.
 */
#include "labyrinth/messages_client.h"

#include <climits>

namespace labyrinth::messages {

namespace {

using gameclient::json_object;
using gameclient::json_value;

// Member readers: false when the member is missing or of another type.
bool get(const json_object& o, std::string_view key, int& out) {
  auto v = o.integer(key);
  // The range is checked before the cast, since a narrowing cast would quietly turn a larger
  // number into another one: with a 32-bit int, 4294967297 would become 1.
  if (!v || *v < INT_MIN || *v > INT_MAX) return false;
  out = static_cast<int>(*v);
  return true;
}
bool get(const json_object& o, std::string_view key, long& out) {
  auto v = o.integer(key);
  // Long can be as narrow as int on some platforms, so this range needs its check too.
  if (!v || *v < LONG_MIN || *v > LONG_MAX) return false;
  out = static_cast<long>(*v);
  return true;
}
bool get(const json_object& o, std::string_view key, double& out) {
  auto v = o.number(key);
  if (!v) return false;
  out = *v;
  return true;
}
bool get(const json_object& o, std::string_view key, bool& out) {
  auto v = o.boolean(key);
  if (!v) return false;
  out = *v;
  return true;
}
bool get(const json_object& o, std::string_view key, std::string& out) {
  auto v = o.string(key);
  if (!v) return false;
  out.assign(*v);
  return true;
}
// Fills the list element by element. One bad player refuses the whole list, and out then holds
// those read before it, so a caller must not use out after false. An empty array is a success with
// an empty list.
bool get(const json_object& o, std::string_view key, std::vector<player_entry>& out) {
  auto list = o.array(key);
  if (!list) return false;
  out.clear();
  for (json_value item : *list) {
    auto one = item.as_object();
    // An element that is no object becomes an empty optional here, so one test below covers both a
    // wrong type and a bad member.
    auto p = one ? read_player(*one) : std::nullopt;
    if (!p) return false;
    out.push_back(std::move(*p));
  }
  return true;
}
bool get(const json_object& o, std::string_view key, std::vector<std::string>& out) {
  auto list = o.array(key);
  if (!list) return false;
  out.clear();
  for (json_value item : *list) {
    auto text = item.as_string();
    if (!text) return false;
    out.emplace_back(*text);
  }
  return true;
}

// Passes value on only if all_there is true. Callers name the same struct in both arguments, which
// works in either order of evaluation: std::move at the call is only a cast, and the struct is
// really moved in here, after the chain of get() calls has filled it.
template <typename T>
std::optional<T> taken(bool all_there, T&& value) {
  if (!all_there) return std::nullopt;
  return std::move(value);
}

}  // namespace

std::optional<player_entry> read_player(const json_object& o) {
  player_entry p;
  // "away" may be missing, and p.away then keeps its default of false. If it is there it must be a
  // boolean: a wrong type refuses the player instead of counting as absent.
  return taken(get(o, "id", p.id) && get(o, "name", p.name) && get(o, "x", p.x) &&
                   get(o, "y", p.y) && (!o.has("away") || get(o, "away", p.away)),
               std::move(p));
}

std::optional<joined> read_joined(const json_object& o) {
  joined m;
  return taken(get(o, "level", m.level) && get(o, "id", m.id) && get(o, "name", m.name) &&
                   get(o, "x", m.x) && get(o, "y", m.y),
               std::move(m));
}

std::optional<moved> read_moved(const json_object& o) {
  moved m;
  return taken(get(o, "level", m.level) && get(o, "id", m.id) && get(o, "x", m.x) &&
                   get(o, "y", m.y) && get(o, "moves", m.moves) && get(o, "seq", m.seq),
               std::move(m));
}

std::optional<left> read_left(const json_object& o) {
  left m;
  return taken(get(o, "level", m.level) && get(o, "id", m.id) && get(o, "name", m.name),
               std::move(m));
}

std::optional<won> read_won(const json_object& o) {
  won m;
  return taken(get(o, "level", m.level) && get(o, "id", m.id) && get(o, "name", m.name) &&
                   get(o, "moves", m.moves) && get(o, "seconds", m.seconds),
               std::move(m));
}

std::optional<restart> read_restart(const json_object& o) {
  restart m;
  // A single malformed player refuses the whole restart, so a caller never sees a round with
  // players silently left out.
  return taken(get(o, "level", m.level) && get(o, "players", m.players), std::move(m));
}

std::optional<away> read_away(const json_object& o) {
  away m;
  return taken(get(o, "level", m.level) && get(o, "id", m.id) && get(o, "name", m.name),
               std::move(m));
}

std::optional<back> read_back(const json_object& o) {
  back m;
  return taken(get(o, "level", m.level) && get(o, "id", m.id) && get(o, "name", m.name) &&
                   get(o, "x", m.x) && get(o, "y", m.y) && get(o, "was", m.was),
               std::move(m));
}

std::optional<notification> read_notification(std::string_view what, const json_object& o) {
  // The readers return optionals of different types. This generic lambda takes any of them and
  // moves the message into the variant, keeping an empty one empty.
  auto as = [](auto m) -> std::optional<notification> {
    if (!m) return std::nullopt;
    return notification(std::move(*m));
  };
  if (what == resource::joined) return as(read_joined(o));
  if (what == resource::moved) return as(read_moved(o));
  if (what == resource::left) return as(read_left(o));
  if (what == resource::won) return as(read_won(o));
  if (what == resource::restart) return as(read_restart(o));
  if (what == resource::away) return as(read_away(o));
  if (what == resource::back) return as(read_back(o));
  // An unknown resource gives the same empty result as a malformed body, so callers cannot tell
  // the two apart.
  return std::nullopt;
}

std::optional<notification> read_notification(const gameclient::notification& n) {
  // The body's validity is tested before object() is asked for, so the readers only get members of
  // JSON that parsed.
  if (n.method != "POST" || !n.json.valid()) return std::nullopt;
  return read_notification(n.resource, n.object());
}

std::optional<status_reply> read_status(const json_object& o) {
  status_reply r;
  if (!get(o, "code", r.code)) return std::nullopt;
  // A success returns before "error" is looked at, so r.error stays empty. Any other code must
  // bring an "error" string, or the reply is refused.
  if (r.ok()) return r;
  return taken(get(o, "error", r.error), std::move(r));
}

std::optional<join_reply> read_join_reply(const json_object& o) {
  join_reply r;
  // The level, its rows, the position and the players are required. "token", "moves", "seq" and
  // "grace" may each be missing, and the struct's defaults ("" and 0) then stand; one that is
  // present with the wrong type still refuses the reply.
  return taken(
      get(o, "level", r.level) && get(o, "width", r.width) && get(o, "height", r.height) &&
          get(o, "rows", r.rows) && get(o, "id", r.id) && get(o, "x", r.x) && get(o, "y", r.y) &&
          get(o, "players", r.players) && (!o.has("token") || get(o, "token", r.token)) &&
          (!o.has("moves") || get(o, "moves", r.moves)) &&
          (!o.has("seq") || get(o, "seq", r.seq)) && (!o.has("grace") || get(o, "grace", r.grace)),
      std::move(r));
}

std::optional<move_reply> read_move_reply(const json_object& o) {
  move_reply r;
  return taken(get(o, "x", r.x) && get(o, "y", r.y) && get(o, "moves", r.moves) &&
                   get(o, "seq", r.seq) && get(o, "won", r.won),
               std::move(r));
}

std::optional<std::vector<level_entry>> read_levels(const json_object& o) {
  auto list = o.array("levels");
  if (!list) return std::nullopt;
  std::vector<level_entry> out;
  for (json_value item : *list) {
    auto one = item.as_object();
    level_entry l;
    // The test of one comes first, as the get() calls after it dereference it. One bad entry
    // refuses the whole listing.
    if (!one || !get(*one, "name", l.name) || !get(*one, "width", l.width) ||
        !get(*one, "height", l.height) || !get(*one, "players", l.players))
      return std::nullopt;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace labyrinth::messages
