/*
 * Runs the labyrinth game behind the runtime's request handlers: plain functions pass each request
 * through guarded to the installed game's on_ methods. Each level is a slot whose lock covers its
 * players, seats and watchers, and a change and the events that tell of it share one hold of that
 * lock. A lost client goes through depart and gone, which can keep its seat until a resume with
 * its token or until the reaper thread drops it. Locks nest in one order: publishing, then a
 * level, then the timer or the spent tokens. Player counts are published once the level's lock is
 * released.
 */
#include "labyrinth/game.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "game/protocol.h"
#include "game/pyrolabyrinth_server.h"
#include "labyrinth/messages.h"
#include "labyrinth/messages_server.h"
#include "labyrinth/names.h"
#include "labyrinth/seat_token.h"

namespace labyrinth {

namespace {

// The game whose handlers are installed.
std::atomic<game*> installed{nullptr};

// A builder released at the end of its scope.
struct builder {
  json_builder b;
  // The builder is set up here and cleaned up in the destructor, so an early return or an
  // exception between the two leaks nothing. Copying is deleted because two copies would clean up
  // the same blocks.
  builder() { ini_encoder(&b); }
  ~builder() { clean_json_encoder(&b); }
  builder(const builder&) = delete;
  builder& operator=(const builder&) = delete;
  json_builder* operator->() { return &b; }
  json_builder* get() { return &b; }
  // The object's text ("" when memory ran out).
  std::string text() const {
    char* t = json_encode(&b);
    std::string out = t ? t : "";
    std::free(t);
    return out;
  }
};

// The raw text of the body's string member named exactly key (the reader's
// other lookups match a key by its beginning), or nothing.
std::optional<std::string_view> string_member(const json_doc* body, const char* key) {
  if (!body) return std::nullopt;
  int row = get_pos_exact(body, key);
  if (row < 0 || body->types[row] != JSON_STRING) return std::nullopt;
  return std::string_view(body->values[row], static_cast<size_t>(body->value_lens[row]));
}

// A reply; a failed send has written its own lines, and the request was
// handled all the same.
int reply(int client_id, builder& out) {
  send_client(client_id, out.get());
  return 1;
}

// With where given, the refusal also carries the player's position, so that a client whose move
// was turned down can put its player back where the server has it.
int refuse(int client_id, int code, const char* why, const player* where = nullptr) {
  builder out;
  add_integer(out.get(), "code", code);
  add_string(out.get(), "error", why);
  if (where) {
    add_integer(out.get(), "x", where->pos.x);
    add_integer(out.get(), "y", where->pos.y);
  }
  return reply(client_id, out);
}

// Two rows "#S#" and "#E#" become ["#S#", "#E#"], and a map without rows becomes [].
std::string rows_array(const level& map) {
  std::string out = "[";
  for (size_t y = 0; y < map.rows.size(); ++y) {
    if (y) out += ", ";
    // Rows hold only '#', ' ', 'S' and 'E': nothing to escape.
    out += '"' + map.rows[y] + '"';
  }
  return out + "]";
}

// The start of a reply that shows a level: its code, name, size and rows.
void add_layout(json_builder* out, const level& map) {
  add_integer(out, "code", messages::kOk);
  add_string(out, "level", map.name.c_str());
  add_integer(out, "width", map.width);
  add_integer(out, "height", map.height);
  add_array(out, "rows", rows_array(map).c_str());
}

// Leaves the entry's away mark at its default; players_of sets it from the seat.
messages::player_entry entry(const player& p) {
  return {p.id, p.name, p.pos.x, p.pos.y};
}

// Called only for moves that neither moved nor won, so the default stands for a client that has no
// player on the level.
const char* refusal(move_result r) {
  switch (r) {
    case move_result::wall:
      return "wall";
    case move_result::edge:
      return "edge";
    default:
      return "not joined";
  }
}

// The runtime's handlers are plain functions; none lets an exception out.
template <typename F>
int guarded(F&& f) {
  game* g = installed.load();
  if (!g) return -1;
  try {
    return f(*g);
  } catch (...) {
    return -1;  // out of memory: no reply
  }
}

int levels_handler(int id, json_doc*) {
  return guarded([&](game& g) { return g.on_levels(id); });
}
int join_handler(int id, json_doc* body) {
  return guarded([&](game& g) { return g.on_join(id, body); });
}
int move_handler(int id, json_doc* body) {
  return guarded([&](game& g) { return g.on_move(id, body); });
}
int leave_handler(int id, json_doc*) {
  return guarded([&](game& g) { return g.on_leave(id); });
}
int state_handler(int id, json_doc*) {
  return guarded([&](game& g) { return g.on_state(id); });
}
int watch_handler(int id, json_doc* body) {
  return guarded([&](game& g) { return g.on_watch(id, body); });
}
int resume_handler(int id, json_doc* body) {
  return guarded([&](game& g) { return g.on_resume(id, body); });
}
// The runtime expects no result here; the 0 is there only because guarded returns an int. An
// exception that depart passes on ends in guarded.
void removed_handler(int id) {
  guarded([&](game& g) {
    g.depart(id);
    return 0;
  });
}

}  // namespace

// Each level lives in its own heap slot, so the slot pointers that find_level hands out do not
// depend on where the vector keeps its elements.
game::game(std::vector<level> levels, std::chrono::milliseconds seat_grace)
    : seat_grace_(seat_grace) {
  for (level& l : levels) levels_.push_back(std::make_unique<slot>(std::move(l)));
}

game::~game() {
  // The handlers no longer reach a game that is gone.
  game* self = this;
  // Clears the pointer only if it still names this game, so destroying an older game leaves a
  // newer installed one in place.
  installed.compare_exchange_strong(self, nullptr);
  {
    // The flag is set under the timer's lock so that the reaper cannot test it, miss the change
    // and then go to sleep past the wake-up. The join comes last because the thread uses this
    // object's members until it returns.
    std::lock_guard<std::mutex> hold(timer_lock_);
    stopping_ = true;
  }
  timer_wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

void game::install() {
  installed = this;
  // The reaper is needed only when seats are held for a while. The joinable test keeps a second
  // install from assigning over a running thread, which would end the program.
  if (seat_grace_.count() > 0 && !reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  namespace r = messages::resource;
  add_handler("GET", std::string(r::levels).c_str(), levels_handler);
  add_handler("POST", std::string(r::join).c_str(), join_handler);
  add_handler("POST", std::string(r::move).c_str(), move_handler);
  add_handler("POST", std::string(r::leave).c_str(), leave_handler);
  add_handler("GET", std::string(r::state).c_str(), state_handler);
  add_handler("POST", std::string(r::watch).c_str(), watch_handler);
  add_handler("POST", std::string(r::resume).c_str(), resume_handler);
  set_removal_handler(removed_handler);
}

// The map's name is read without the level's lock, as on_levels and on_resume also do, so a map
// must not change once the game serves requests.
game::slot* game::find_level(const std::string& name) {
  for (auto& s : levels_)
    if (s->state.map().name == name) return s.get();
  return nullptr;
}

game::seat* game::slot::seat_of(int id) {
  for (seat& one : seats)
    if (one.id == id) return &one;
  return nullptr;
}

game::seat* game::slot::seat_by_token(const std::string& token) {
  // Every seat is compared, each in constant time.
  seat* found = nullptr;
  // The comparison stands before the !found test on purpose: the other way round, a match would
  // skip the remaining comparisons and the time taken would show where the seat is.
  for (seat& one : seats)
    if (same_seat_token(one.token, token) && !found) found = &one;
  return found;
}

// The level's lock must be held. The away count lets the usual case, with nobody away, skip the
// seat search for each player.
std::string game::players_of(const slot& s, int except) {
  std::vector<messages::player_entry> listed;
  listed.reserve(s.state.players().size());
  for (const player& p : s.state.players()) {
    if (p.id == except) continue;
    listed.push_back(entry(p));
    if (s.away)
      for (const seat& one : s.seats)
        if (one.id == p.id) listed.back().away = one.away;
  }
  return messages::players_array(listed);
}

// Sends event to every player of s but except and the away ones, and to the
// level's watchers, with one text queued for all of them (the level's lock is
// held: everyone sees the level's events in one order). A client that
// watches and plays is told once, as a watcher: except included. A client
// that cannot be reached has been removed by the runtime, whose removal
// handler takes it out of the level.
template <typename Message>
void game::notify(const slot& s, const Message& event, int except) {
  // The lists keep their capacity from call to call on each thread. Example: with players 1, 2 and
  // 3, watchers 2 and 9 and except 1, player 1 is skipped as except and 2 as a watcher, so ids
  // becomes 3, 2, 9. If 1 also watched, it would be told through the watchers' list.
  thread_local std::vector<int> ids, watching;
  ids.clear();
  watching.assign(s.watchers.begin(), s.watchers.end());
  std::sort(watching.begin(), watching.end());
  for (const player& p : s.state.players()) {
    if (p.id == except || std::binary_search(watching.begin(), watching.end(), p.id)) continue;
    if (s.away) {
      auto seat = std::find_if(s.seats.begin(), s.seats.end(),
                               [&](const game::seat& one) { return one.id == p.id; });
      if (seat != s.seats.end() && seat->away) continue;
    }
    ids.push_back(p.id);
  }
  ids.insert(ids.end(), s.watchers.begin(), s.watchers.end());
  if (ids.empty()) return;
  builder body;
  messages::build(body.get(), event);
  // One string for each message type, since each instantiation of the template has its own static.
  static const std::string what(Message::what);
  notify_clients(ids.data(), static_cast<int>(ids.size()), "POST", what.c_str(), body.get());
}

// Needs the level's lock. The seat is settled first: the away count goes down, the token is
// remembered with the reason, and only then is the seat erased. The event is built while p still
// points at the player, and sent after leave, so it goes to those who remain. Callers publish the
// new count after releasing the lock, because description_locked takes the level locks itself.
void game::drop(slot& s, int id, spent why) {
  const player* p = s.state.find(id);
  if (!p) return;
  counts_changed_ = true;
  if (seat* one = s.seat_of(id)) {
    if (one->away) --s.away;
    if (!one->token.empty()) remember_spent(one->token, why);
    std::erase_if(s.seats, [id](const seat& x) { return x.id == id; });
  }
  messages::left event{s.state.map().name, id, p->name};
  s.state.leave(id);
  notify(s, event, -1);
}

void game::leave_everywhere(int client_id) {
  for (auto& s : levels_) {
    std::lock_guard hold(s->lock);
    if (s->state.find(client_id)) drop(*s, client_id, spent::left);
  }
  publish_if_changed();
}

// One call at a time does the work; the others only queue their id and return. If clients 7 and 8
// go while a call is dropping 5, its next round takes both and visits each level once for the two.
void game::depart(int client_id) {
  {
    std::lock_guard<std::mutex> hold(departures_lock_);
    departures_.push_back(client_id);
    if (departing_) return;
    departing_ = true;
  }
  std::vector<int> batch;
  try {
    for (;;) {
      batch.clear();
      {
        std::lock_guard<std::mutex> hold(departures_lock_);
        batch.swap(departures_);
        // The empty test and the clearing of departing_ share one hold of the lock. An id queued
        // before it is in the batch, and one queued after it finds departing_ false and starts its
        // own round.
        if (batch.empty()) {
          departing_ = false;
          return;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& s : levels_) {
        std::lock_guard hold(s->lock);
        for (int id : batch) {
          std::erase(s->watchers, id);
          if (s->state.find(id)) gone(*s, id, now);
        }
      }
      publish_if_changed();
    }
  } catch (...) {
    // Out of memory: the next departure drops what is left.
    std::lock_guard<std::mutex> hold(departures_lock_);
    // The whole batch goes back, including ids already dealt with. Repeating those does no harm: a
    // dropped player is no longer found, and gone returns at once for a seat already away.
    departures_.insert(departures_.end(), batch.begin(), batch.end());
    departing_ = false;
    throw;
  }
}

// Needs the level's lock. The seat is held only if there is a grace period and a token to reclaim
// it with; otherwise the player is dropped now. A seat already away keeps its first deadline.
void game::gone(slot& s, int id, std::chrono::steady_clock::time_point now) {
  const player* p = s.state.find(id);
  if (!p) return;
  seat* one = s.seat_of(id);
  if (seat_grace_.count() <= 0 || !one || one->token.empty()) return drop(s, id, spent::expired);
  if (one->away) return;
  one->away = true;
  one->until = now + seat_grace_;
  ++s.away;
  {
    std::lock_guard<std::mutex> timer(timer_lock_);
    // The reaper is woken only for an earlier deadline. With next_expiry_ at 150 s, a seat ending
    // at 130 s lowers it and wakes the thread, while one ending at 170 s is found by the sweep at
    // 150 s.
    if (one->until < next_expiry_) {
      next_expiry_ = one->until;
      timer_wake_.notify_one();
    }
  }
  notify(s, messages::away{s.state.map().name, id, p->name}, id);
}

void game::reap() {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> timer(timer_lock_);
  for (;;) {
    // wait_until takes the deadline by reference and reads it again after each wake, so a value
    // lowered by gone takes effect without leaving the wait. A deadline of max means that no seat
    // is waiting.
    timer_wake_.wait_until(timer, next_expiry_,
                           [&] { return stopping_ || clock::now() >= next_expiry_; });
    if (stopping_) return;
    // Seats that go away during the sweep lower next_expiry_ themselves.
    next_expiry_ = clock::time_point::max();
    // gone takes the timer's lock while holding a level's lock, so the sweep must release the
    // timer before it locks a level; holding both in the opposite order could deadlock.
    timer.unlock();
    clock::time_point soonest = clock::time_point::max();
    const auto now = clock::now();
    for (auto& sp : levels_) {
      slot& s = *sp;
      std::lock_guard hold(s.lock);
      if (!s.away) continue;
      // The ids are collected first because drop erases from s.seats, which would break the loop
      // running over it.
      std::vector<int> over;
      for (const seat& one : s.seats) {
        if (!one.away) continue;
        if (one.until <= now)
          over.push_back(one.id);
        else
          soonest = std::min(soonest, one.until);
      }
      for (int id : over) drop(s, id, spent::expired);
    }
    publish_if_changed();
    timer.lock();
    // gone may have lowered next_expiry_ during the sweep, so the earlier of the two is kept: 120
    // s from gone wins over 130 s from the sweep.
    next_expiry_ = std::min(next_expiry_, soonest);
  }
}

// Entries are appended with the same lifetime, so the oldest stand in front and trimming looks
// only there. Making room before the push keeps the list at kSpentTokensKept entries at most.
void game::remember_spent(const std::string& token, spent why) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(spent_lock_);
  while (!spent_.empty() && (spent_.size() >= kSpentTokensKept || spent_.front().forget <= now))
    spent_.pop_front();
  spent_.push_back({token, why, now + kSpentTokenMemory});
}

// Tells a client why its token no longer works: 410 with the reason while the token is remembered,
// 404 otherwise. The forget time is tested here too, as old entries are removed only when another
// token is added. The lock is released before the reply is sent.
int game::refuse_dead_token(int client_id, const std::string& token) {
  std::optional<spent> why;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(spent_lock_);
    for (const spent_token& one : spent_)
      if (same_seat_token(one.token, token) && one.forget > now && !why) why = one.why;
  }
  if (!why) return refuse(client_id, 404, "unknown token");
  switch (*why) {
    case spent::used:
      return refuse(client_id, 410, "token already used");
    case spent::expired:
      return refuse(client_id, 410, "seat expired");
    default:
      return refuse(client_id, 410, "seat left");
  }
}

// Marks the counts as changed though none did, so that publish_if_changed sends the first
// description. The inner block must end first, since that call tries the same lock.
void game::describe(std::string server_name, int port) {
  {
    std::lock_guard<std::mutex> hold(publish_lock_);
    server_name_ = std::move(server_name);
    port_ = port;
    described_ = true;
  }
  counts_changed_ = true;
  publish_if_changed();
}

std::string game::description() {
  std::lock_guard<std::mutex> hold(publish_lock_);
  return description_locked();
}

// publish_lock_ must be held. Levels are locked one after another, so the counts need not all
// belong to the same instant.
std::string game::description_locked() {
  std::vector<std::string> entries;
  for (auto& sp : levels_) {
    size_t count;
    {
      std::lock_guard hold(sp->lock);
      count = sp->state.players().size();
    }
    builder one;
    add_string(one.get(), "name", sp->state.map().name.c_str());
    add_integer(one.get(), "players", static_cast<int>(count));
    entries.push_back(one.text());
  }
  // As many levels as fit in one datagram, in their order.
  for (size_t shown = entries.size();; --shown) {
    std::string list = "[";
    for (size_t i = 0; i < shown; ++i) list += (i ? ", " : "") + entries[i];
    list += "]";
    builder out;
    add_string(out.get(), "name", server_name_.c_str());
    add_integer(out.get(), "port", port_);
    add_string(out.get(), "game", "labyrinth");
    add_array(out.get(), "levels", list.c_str());
    if (shown < entries.size())
      add_integer(out.get(), "more", static_cast<int>(entries.size() - shown));
    std::string text = out.text();
    if (text.size() <= pyrolabyrinth::protocol::max_info_answer || shown == 0) return text;
  }
}

void game::publish_if_changed() {
  // Built and set under one lock, so that the last text set is the latest.
  // One thread publishes at a time and the others go on at once: the one
  // publishing looks again once it is done, so it publishes what changed
  // meanwhile too (a crowd leaving at once never queues for this lock).
  while (counts_changed_.load()) {
    std::unique_lock<std::mutex> hold(publish_lock_, std::try_to_lock);
    // The flag is cleared before the counts are read, so a change made during the build sets it
    // again. The lock is released at the end of each round, before the loop reads the flag, so a
    // thread that failed to get the lock has its change picked up.
    if (!hold.owns_lock() || !counts_changed_.exchange(false)) return;
    if (described_) set_discovery_info(description_locked().c_str());
  }
}

int game::on_levels(int client_id) {
  std::string list = "[";
  for (size_t i = 0; i < levels_.size(); ++i) {
    slot& s = *levels_[i];
    builder one;
    size_t count;
    {
      std::lock_guard hold(s.lock);
      count = s.state.players().size();
    }
    const level& map = s.state.map();
    add_string(one.get(), "name", map.name.c_str());
    add_integer(one.get(), "width", map.width);
    add_integer(one.get(), "height", map.height);
    add_integer(one.get(), "players", static_cast<int>(count));
    if (i) list += ", ";
    list += one.text();
  }
  list += "]";
  builder out;
  add_integer(out.get(), "code", messages::kOk);
  add_array(out.get(), "levels", list.c_str());
  return reply(client_id, out);
}

int game::on_join(int client_id, const json_doc* body) {
  auto level_raw = string_member(body, "level");
  auto name_raw = string_member(body, "name");
  if (!level_raw || !name_raw) return refuse(client_id, 400, "bad request");
  std::string level_name, name;
  slot* s = decode_json_string(*level_raw, level_name) ? find_level(level_name) : nullptr;
  if (!s) return refuse(client_id, 404, "unknown level");
  if (!decode_json_string(*name_raw, name)) return refuse(client_id, 400, "bad name");
  std::string problem = name_problem(name);
  if (!problem.empty()) return refuse(client_id, 400, problem.c_str());

  // A player is on one level at a time; joining again starts afresh.
  leave_everywhere(client_id);
  builder out;
  {
    std::lock_guard hold(s->lock);
    const player& p = s->state.join(client_id, name, game_clock::now());
    const level& map = s->state.map();
    s->seats.push_back({client_id, new_seat_token()});
    add_layout(out.get(), map);
    add_integer(out.get(), "id", p.id);
    add_integer(out.get(), "x", p.pos.x);
    add_integer(out.get(), "y", p.pos.y);
    add_array(out.get(), "players", players_of(*s, client_id).c_str());
    // Without a token the member is left out, and gone will drop this player at once instead of
    // holding a seat that nobody could reclaim.
    if (!s->seats.back().token.empty())
      add_string(out.get(), "token", s->seats.back().token.c_str());
    add_integer(out.get(), "grace", grace_seconds());
    notify(*s, messages::joined{map.name, p.id, p.name, p.pos.x, p.pos.y}, client_id);
  }
  counts_changed_ = true;
  publish_if_changed();
  return reply(client_id, out);
}

int game::on_move(int client_id, const json_doc* body) {
  auto dir_raw = string_member(body, "dir");
  std::string dir_text;
  std::optional<direction> dir;
  if (dir_raw && decode_json_string(*dir_raw, dir_text)) dir = parse_direction(dir_text);
  if (!dir) return refuse(client_id, 400, "bad direction");

  for (auto& sp : levels_) {
    slot& s = *sp;
    builder out;
    {
      std::lock_guard hold(s.lock);
      // A level without this client is passed over; continue releases its lock before the next one
      // is taken.
      if (!s.state.find(client_id)) continue;
      move_outcome m = s.state.move(client_id, *dir, game_clock::now());
      if (m.result != move_result::moved && m.result != move_result::won)
        return refuse(client_id, 409, refusal(m.result), &m.mover);
      const std::string& level_name = s.state.map().name;
      const bool won = m.result == move_result::won;
      // On a win the event takes the cell from m.reached and the count from m.winner, while the
      // reply below reads m.mover. The events moved, won and restart follow one another under the
      // same lock; the last two go to the mover as well.
      notify(s,
             messages::moved{level_name, client_id, m.reached.x, m.reached.y,
                             won ? m.winner.moves : m.mover.moves, m.mover.seq},
             client_id);
      if (won) {
        notify(
            s,
            messages::won{level_name, m.winner.id, m.winner.name, m.winner.moves, m.winner.seconds},
            -1);
        messages::restart restart{level_name, {}};
        for (const player& p : s.state.players()) restart.players.push_back(entry(p));
        notify(s, restart, -1);
      }
      add_integer(out.get(), "code", messages::kOk);
      add_integer(out.get(), "x", m.mover.pos.x);
      add_integer(out.get(), "y", m.mover.pos.y);
      add_integer(out.get(), "moves", m.mover.moves);
      add_integer(out.get(), "seq", static_cast<int>(m.mover.seq));
      add_boolean(out.get(), "won", won);
    }
    // The mover's reply first: a move changes no count.
    reply(client_id, out);
    publish_if_changed();
    return 1;
  }
  return refuse(client_id, 403, "not joined");
}

int game::on_leave(int client_id) {
  bool left = false;
  for (auto& s : levels_) {
    std::lock_guard hold(s->lock);
    if (s->state.find(client_id)) {
      drop(*s, client_id, spent::left);
      left = true;
      // A player is on one level at a time, so the search can stop here.
      break;
    }
  }
  if (!left) return refuse(client_id, 403, "not joined");
  publish_if_changed();
  builder out;
  add_integer(out.get(), "code", messages::kOk);
  return reply(client_id, out);
}

int game::on_state(int client_id) {
  for (auto& s : levels_) {
    builder out;
    {
      std::lock_guard hold(s->lock);
      const player* p = s->state.find(client_id);
      if (!p) continue;
      add_integer(out.get(), "code", messages::kOk);
      add_string(out.get(), "level", s->state.map().name.c_str());
      add_integer(out.get(), "id", p->id);
      add_integer(out.get(), "x", p->pos.x);
      add_integer(out.get(), "y", p->pos.y);
      add_integer(out.get(), "moves", p->moves);
      add_integer(out.get(), "seq", static_cast<int>(p->seq));
      add_array(out.get(), "players", players_of(*s).c_str());
    }
    return reply(client_id, out);
  }
  return refuse(client_id, 403, "not joined");
}

void game::unwatch_everywhere(int client_id) {
  for (auto& s : levels_) {
    std::lock_guard hold(s->lock);
    std::erase(s->watchers, client_id);
  }
}

int game::on_watch(int client_id, const json_doc* body) {
  auto level_raw = string_member(body, "level");
  if (!level_raw) return refuse(client_id, 400, "bad request");
  std::string level_name;
  slot* s = decode_json_string(*level_raw, level_name) ? find_level(level_name) : nullptr;
  if (!s) return refuse(client_id, 404, "unknown level");

  // An unknown level was refused above, so a bad request keeps the old watch. Removing the id
  // first also keeps a client that watches the same level again from being listed twice and told
  // everything twice.
  unwatch_everywhere(client_id);
  builder out;
  {
    // The state and the watcher's place in the audience are taken together,
    // so it misses no event after the state it was given.
    std::lock_guard hold(s->lock);
    const level& map = s->state.map();
    add_layout(out.get(), map);
    add_array(out.get(), "players", players_of(*s).c_str());
    s->watchers.push_back(client_id);
  }
  return reply(client_id, out);
}

int game::on_resume(int client_id, const json_doc* body) {
  auto token_raw = string_member(body, "token");
  auto level_raw = string_member(body, "level");
  std::string token, level_name;
  if (!token_raw || !decode_json_string(*token_raw, token) ||
      (level_raw && !decode_json_string(*level_raw, level_name)))
    return refuse(client_id, 400, "bad request");

  // Which level holds the seat; the client's own player, if it has another,
  // leaves before it takes this one (one level lock at a time).
  slot* where = nullptr;
  int holder = -1;
  for (auto& sp : levels_) {
    std::lock_guard hold(sp->lock);
    if (seat* one = sp->seat_by_token(token)) {
      where = sp.get();
      holder = one->id;
    }
  }
  if (!where) return refuse_dead_token(client_id, token);
  if (level_raw && where->state.map().name != level_name)
    return refuse(client_id, 409, "token of another level");
  if (holder != client_id) leave_everywhere(client_id);

  // Drawn before the seat is touched: if none can be made, the seat keeps its old token and the
  // client can try again.
  std::string fresh = new_seat_token();
  if (fresh.empty()) return refuse(client_id, 503, "no token");
  slot& s = *where;
  builder out;
  {
    std::lock_guard hold(s.lock);
    // Looked up again because the level was unlocked in between. If another resume won, the seat
    // now bears a new token and the old one is remembered as used, so this client gets 410 "token
    // already used".
    seat* one = s.seat_by_token(token);
    // Taken meanwhile by another resume.
    if (!one) return refuse_dead_token(client_id, token);
    const int was = one->id;
    if (was != client_id && !s.state.rekey(was, client_id))
      return refuse_dead_token(client_id, token);
    remember_spent(one->token, spent::used);
    one->token = std::move(fresh);
    // Seat and player must carry the same id, since seat_of, drop and notify match them by it;
    // rekey has already moved the player.
    one->id = client_id;
    if (one->away) --s.away;
    one->away = false;
    const player& p = *s.state.find(client_id);
    const level& map = s.state.map();
    add_layout(out.get(), map);
    add_integer(out.get(), "id", p.id);
    add_integer(out.get(), "x", p.pos.x);
    add_integer(out.get(), "y", p.pos.y);
    add_array(out.get(), "players", players_of(s, client_id).c_str());
    add_string(out.get(), "token", one->token.c_str());
    add_integer(out.get(), "moves", p.moves);
    add_integer(out.get(), "seq", static_cast<int>(p.seq));
    add_integer(out.get(), "grace", grace_seconds());
    // With the id unchanged the others have nothing to update. Otherwise the event carries the old
    // id too, so that they can match the returning player to the one they knew.
    if (was != client_id)
      notify(s, messages::back{map.name, p.id, p.name, p.pos.x, p.pos.y, was}, client_id);
  }
  publish_if_changed();
  return reply(client_id, out);
}

}  // namespace labyrinth
