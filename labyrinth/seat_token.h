// Seat tokens: the secret a player's client is given with its seat, and
// shows to take the seat back from a new client.
//
// A token is 32 random bytes from the operating system (getrandom, or
// /dev/urandom where it is missing), written as 64 lowercase hex digits. It
// is a secret: whoever holds it can take the seat, so it goes to no log and
// to nobody but the seat's own client, and it is compared in constant time.
#pragma once

#include <string>
#include <string_view>

namespace labyrinth {

inline constexpr size_t kSeatTokenBytes = 32;

// A fresh token, or "" when the system gives no random bytes.
std::string new_seat_token();

// Whether a and b are the same token, in a time that depends on their
// lengths alone, never on where they differ.
bool same_seat_token(std::string_view a, std::string_view b);

}  // namespace labyrinth
