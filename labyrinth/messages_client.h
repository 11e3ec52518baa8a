// The game's notifications and replies read from the game-client library's
// parsed values into their typed form.
//
// A reader takes a body only when every member it names is there with its
// type (integers that fit an int, "seconds" any number); anything else is
// refused with nothing, and the caller passes the message over. Members it
// does not name are ignored, so a server may add some.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "../gameclient/gameclient.h"
#include "messages.h"

namespace labyrinth::messages {

std::optional<joined> read_joined(const gameclient::json_object& o);
std::optional<moved> read_moved(const gameclient::json_object& o);
std::optional<left> read_left(const gameclient::json_object& o);
std::optional<won> read_won(const gameclient::json_object& o);
std::optional<restart> read_restart(const gameclient::json_object& o);
std::optional<away> read_away(const gameclient::json_object& o);
std::optional<back> read_back(const gameclient::json_object& o);

// Any notification of the game, by its resource.
using notification = std::variant<joined, moved, left, won, restart, away, back>;
// Nothing for a resource the game does not send or a malformed body.
std::optional<notification> read_notification(const gameclient::notification& n);
std::optional<notification> read_notification(std::string_view resource,
                                              const gameclient::json_object& o);

std::optional<player_entry> read_player(const gameclient::json_object& o);
// Every reply has its code; a refusal has its "error" too.
std::optional<status_reply> read_status(const gameclient::json_object& o);
// A join's reply, or a resume's (with "moves" and "seq"); "token" may be missing.
std::optional<join_reply> read_join_reply(const gameclient::json_object& o);
std::optional<move_reply> read_move_reply(const gameclient::json_object& o);
// The listing of GET levels, in its order.
std::optional<std::vector<level_entry>> read_levels(const gameclient::json_object& o);

}  // namespace labyrinth::messages
