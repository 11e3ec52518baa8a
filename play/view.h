// The game as this player sees it: the level, where everyone is, the last
// events in the order they happened and a status line, and the screen drawn
// from them.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gameclient/gameclient.h"
#include "labyrinth/messages_client.h"

namespace play {

namespace messages = labyrinth::messages;

inline constexpr size_t kMessages = 6;  // events kept on screen

// A member as the view keeps it: -1 or fallback when it is missing or of
// another type.
int int_of(const gameclient::json_object& o, std::string_view key);
std::string text_of(const gameclient::json_object& o, std::string_view key,
                    std::string_view fallback = "");
// The objects of an array member, in order (what is not an object is passed over).
std::vector<gameclient::json_object> objects_of(const gameclient::json_object& o,
                                                std::string_view key);

// text as it may be written to the terminal: every control character (but
// the line ends), DEL, the C1 controls and whatever is not UTF-8 shown as
// '?'. What a server sends (names, levels, reasons) reaches the screen
// through it, so that no server can move the cursor, retitle the window or
// write to the clipboard.
std::string printable(const std::string& text);

// Whether discovery looks on the local network too: only when asked to, and
// then when nothing answered on this machine or every server is wanted.
bool looks_on_network(bool asked, bool found_here, bool want_all);

struct other {
  std::string name;
  int x = 0, y = 0;
  char letter = '?';  // a to z, in the order players were first seen
  bool away = false;  // its connection dropped; its seat is kept
};

struct view {
  std::string level;
  std::vector<std::string> rows;
  std::string name;
  int id = -1;
  int x = 0, y = 0;
  int moves = 0;
  std::map<int, other> others;
  std::deque<std::string> messages;  // oldest first
  std::string status;                // what became of the last key; "" shows the keys
  int next_letter = 0;

  // Adds an event line, dropping the oldest beyond kMessages.
  void say(const std::string& line);
  void add_other(int pid, const std::string& who, int px, int py);

  // The reply to one of our moves: accepted to (nx, ny) after total moves,
  // or refused with the server's reason ("wall", "edge"...). A win is told by
  // the "won" notification that follows the reply, so that the screen says
  // it before the level starts over.
  void moved(int nx, int ny, int total);
  void refused(const std::string& why);

  // The reply to our join: the level and the players already there.
  void joined(const labyrinth::messages::join_reply& r);
  // The reply to our resume: our new id, where we are, and who is there now.
  void resumed(const labyrinth::messages::join_reply& r);

  // Applies one notification; one that is not the game's, or malformed, is
  // passed over.
  void apply(const gameclient::notification& n);
  void apply(const labyrinth::messages::joined& m);
  void apply(const labyrinth::messages::moved& m);
  void apply(const labyrinth::messages::left& m);
  void apply(const labyrinth::messages::won& m);
  void apply(const labyrinth::messages::restart& m);
  // A player whose connection dropped keeps its letter and cell; back, it
  // keeps them under its new id.
  void apply(const labyrinth::messages::away& m);
  void apply(const labyrinth::messages::back& m);

  // The line printed once the player has left: "left room after 1 move".
  std::string farewell() const;
};

// The whole screen: clear, title, grid (start cells nobody stands on as '.',
// players as '@' and letters), legend, events, status.
std::string render(const view& v);

}  // namespace play
