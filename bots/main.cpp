// Bots that play one labyrinth level together, and the figures of the run.
//
//   pyrolabyrinth-bots --players N --seconds S [--level L] [--host H] [--port P]
//                      [--pace R | --flat-out]
//
// Every bot connects and joins (one after the other, as the server pairs
// connections in the order it accepts them); once all are in, each walks
// towards the nearest exit by the shortest path, with a random step now and
// then so that they meet, for S seconds. Each bot takes its notifications on
// a thread of its own and checks that the moves of every other bot arrive
// all, in order (the "seq" of a move numbers it). While a person (a player
// who is no bot) is on the level, each bot moves at a person's
// pace (--pace, default 4 moves a second); alone, or with --flat-out, as
// fast as the replies come.
//
// It prints one JSON line: moves per second, reply latency p50/p99,
// notification delay p50/p99 (from a bot's sending its move to the arrival of
// that move at another bot), and the errors: failed requests, moves missing
// at the end, moves out of order. Exit status 0 when all three are 0.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bots/open_loop.h"
#include "cmdline/cmdline.h"
#include "gameclient/gameclient.h"
#include "labyrinth/level.h"
#include "labyrinth/messages_client.h"
#include "labyrinth/rules.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
namespace messages = labyrinth::messages;

constexpr auto kReplyWait = 5000ms;
constexpr int kRandomStepPercent = 10;
// Send times kept per bot, by move number modulo this.
constexpr size_t kSendRing = 1 << 14;

// A person's pace, about: the moves a second of each bot while a person
// plays the same level, unless --flat-out.
constexpr double kHumanPace = 4;
// The names bots join with: this and their number.
constexpr std::string_view kBotName = "bot-";
// Each wait between two paced moves is the pace's period, give or take this.
constexpr double kPaceJitter = 0.25;

struct options {
  int players = 0;
  double seconds = 0;
  std::string level;
  std::string host = "127.0.0.1";
  int port = 7777;
  double pace = kHumanPace;  // moves a second per bot while a person plays the level
  bool flat_out = false;     // never wait between moves
};

options parse_options(int argc, char** argv) {
  options o;
  cmdline::parser parser("pyrolabyrinth-bots", bots::kUsage);
  parser.integer("--players", 1, 1024, o.players);
  parser.real("--seconds", 0, 86400, o.seconds);
  parser.text("--level", o.level);
  parser.text("--host", o.host);
  parser.integer("--port", 1, 65534, o.port);
  bool paced = false;
  parser.value("--pace", "a number above 0 and at most 1000", [&](std::string_view v) {
    paced = true;
    return cmdline::parse_real(v, 0, 1000, o.pace);
  });
  parser.flag("--flat-out", o.flat_out);
  // The load tool's own options, named here so that they are told apart from
  // unknown ones.
  std::string load_only;
  parser.text("--threads", load_only);
  parser.text("--drain", load_only);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  if (!words.empty()) parser.fail("unexpected argument: " + words[0]);
  if (!load_only.empty()) parser.fail("--threads and --drain go with --rate");
  if (paced && o.flat_out) parser.fail("give one of --pace and --flat-out");
  if (o.players == 0 || o.seconds == 0) parser.fail("--players and --seconds are needed");
  return o;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
      .count();
}

// The level and, for every cell, the steps to the nearest exit (-1: none).
struct grid {
  labyrinth::level map;
  std::vector<int> to_exit;

  bool open(int x, int y) const { return map.walkable(x, y); }
  int dist(int x, int y) const {
    return open(x, y) ? to_exit[static_cast<size_t>(y) * static_cast<size_t>(map.width) +
                                static_cast<size_t>(x)]
                      : -1;
  }
};

struct step_dir {
  int dx, dy;
  labyrinth::direction dir;
};
constexpr step_dir kDirs[] = {{0, -1, labyrinth::direction::up},
                              {0, 1, labyrinth::direction::down},
                              {-1, 0, labyrinth::direction::left},
                              {1, 0, labyrinth::direction::right}};

struct bot {
  int index = 0;
  int id = -1;
  gameclient::session session;
  std::mutex pos_lock;
  int x = 0, y = 0;
  long seq = 0;  // the number of this bot's last move
  std::unique_ptr<std::atomic<int64_t>[]> sent =
      std::make_unique<std::atomic<int64_t>[]>(kSendRing);
  std::mt19937 random;
  // Filled by the mover.
  std::vector<double> latency_ms;
  long moves = 0, refused = 0, errors = 0, wins = 0;
  // Filled by the receiver.
  std::vector<double> delay_ms;
  std::vector<long> last_seen;  // per bot index, the number of its last move seen
  long notifications = 0, out_of_order = 0, bad = 0;
};

struct shared {
  std::vector<std::unique_ptr<bot>> bots;
  std::unordered_map<int, int> by_id;  // client id -> bot index, fixed before the walk
  std::atomic<bool> stop_receiving{false};
  std::atomic<long> moves_seen{0};
  // The players of the level who are no bots, kept by bot 0's
  // receiver from the join reply and the notifications.
  std::set<int> people;
  std::atomic<int> people_count{0};
  std::atomic<int> most_people{0};
};

// Whether a player's name is a bot's, of this run or of another: "bot-" and
// digits, the names bots join with.
bool bot_name(std::string_view name) {
  if (!name.starts_with(kBotName) || name.size() == kBotName.size()) return false;
  return name.substr(kBotName.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// Bot 0's receiver: the people on the level after a notification.
void count_people(shared& all, const gameclient::notification& n) {
  if (n.resource == messages::resource::joined) {
    if (auto m = messages::read_joined(n.object()); m && !bot_name(m->name))
      all.people.insert(m->id);
  } else if (n.resource == messages::resource::left) {
    if (auto m = messages::read_left(n.object())) all.people.erase(m->id);
  } else if (n.resource == messages::resource::restart) {
    if (auto m = messages::read_restart(n.object())) {
      all.people.clear();
      for (const messages::player_entry& p : m->players)
        if (!bot_name(p.name)) all.people.insert(p.id);
    }
  } else {
    return;
  }
  const int count = static_cast<int>(all.people.size());
  all.people_count.store(count);
  if (count > all.most_people.load()) all.most_people.store(count);
}

void receive(shared& all, bot& b) {
  gameclient::notification n;
  while (!all.stop_receiving.load()) {
    gameclient::error e = b.session.next_notification(n, 100ms);
    if (e.code == gameclient::status::timed_out) continue;
    int64_t arrived = now_ns();
    if (e.code == gameclient::status::bad_reply) {
      // Not the protocol; the stream goes on after it.
      ++b.notifications;
      ++b.bad;
      continue;
    }
    if (e) {
      ++b.bad;
      break;
    }
    ++b.notifications;
    if (b.index == 0) count_people(all, n);
    if (n.resource == messages::resource::moved) {
      auto m = messages::read_moved(n.object());
      if (!m) {
        ++b.bad;
        continue;
      }
      auto it = all.by_id.find(m->id);
      if (it == all.by_id.end()) continue;  // a player who is no bot of ours
      long seq = m->seq;
      long& last = b.last_seen[static_cast<size_t>(it->second)];
      if (seq != last + 1) ++b.out_of_order;
      last = seq;
      int64_t sent = all.bots[static_cast<size_t>(it->second)]
                         ->sent[static_cast<size_t>(seq) % kSendRing]
                         .load();
      if (sent > 0) b.delay_ms.push_back(static_cast<double>(arrived - sent) / 1e6);
      all.moves_seen.fetch_add(1);
    } else if (n.resource == messages::resource::restart) {
      auto m = messages::read_restart(n.object());
      if (!m) {
        ++b.bad;
        continue;
      }
      for (const messages::player_entry& p : m->players) {
        if (p.id != b.id) continue;
        std::lock_guard<std::mutex> hold(b.pos_lock);
        b.x = p.x;
        b.y = p.y;
      }
    }
  }
}

void walk(shared& all, bot& b, const grid& g, const options& opts, steady::time_point until) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_real_distribution<double> jitter(1 - kPaceJitter, 1 + kPaceJitter);
  const double period = 1 / opts.pace;
  gameclient::reply reply;  // reused: its memory is kept from one move to the next
  const std::string move_resource(messages::resource::move);
  while (steady::now() < until) {
    // Beside people, a person's pace, so that their screens are not flooded.
    if (!opts.flat_out && all.people_count.load() > 0) {
      auto next = steady::now() + std::chrono::duration_cast<steady::duration>(
                                      std::chrono::duration<double>(period * jitter(b.random)));
      std::this_thread::sleep_until(std::min(next, until));
      if (steady::now() >= until) break;
    }
    int x, y;
    {
      std::lock_guard<std::mutex> hold(b.pos_lock);
      x = b.x;
      y = b.y;
    }
    std::vector<const step_dir*> open, closer;
    for (const step_dir& d : kDirs) {
      if (!g.open(x + d.dx, y + d.dy)) continue;
      open.push_back(&d);
      int here = g.dist(x, y), there = g.dist(x + d.dx, y + d.dy);
      if (here > 0 && there == here - 1) closer.push_back(&d);
    }
    if (open.empty()) break;  // walled in: nothing to do
    const auto& choices = closer.empty() || percent(b.random) < kRandomStepPercent ? open : closer;
    const step_dir* d =
        choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(b.random)];

    int64_t start = now_ns();
    b.sent[static_cast<size_t>(b.seq + 1) % kSendRing].store(start);
    gameclient::error e =
        b.session.post(move_resource, messages::move_body(d->dir), reply, kReplyWait);
    int64_t end = now_ns();
    if (e) {
      ++b.errors;
      if (e.code == gameclient::status::closed) break;
      continue;
    }
    b.latency_ms.push_back(static_cast<double>(end - start) / 1e6);
    auto status = messages::read_status(reply.object());
    if (!status) {
      ++b.errors;
      continue;
    }
    std::lock_guard<std::mutex> hold(b.pos_lock);
    if (status->ok()) {
      auto m = messages::read_move_reply(reply.object());
      if (!m) {
        ++b.errors;
        continue;
      }
      ++b.moves;
      b.seq = m->seq;
      if (m->won) ++b.wins;
      b.x = m->x;
      b.y = m->y;
    } else {
      ++b.refused;  // a restart moved the bot meanwhile
      // A refusal tells where the bot stands.
      gameclient::json_object r = reply.object();
      if (auto x = r.integer("x"), y = r.integer("y"); x && y) {
        b.x = static_cast<int>(*x);
        b.y = static_cast<int>(*y);
      }
    }
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "pyrolabyrinth-bots: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

namespace bots {

const char* const kUsage =
    "usage: pyrolabyrinth-bots --players N --seconds S [--level L] [--host H] [--port P]\n"
    "                          [--pace R | --flat-out]\n"
    "       pyrolabyrinth-bots --rate R --players N --seconds S [--level L] [--host H] [--port P]\n"
    "                          [--threads T] [--drain D]\n"
    "Bots walk a level to its exits and check that each move reaches the others, in order;\n"
    "with --rate they are a load tool that sends on schedule.\n"
    "  --players N   bots to run, 1 to 1024\n"
    "  --seconds S   how long they walk, up to 86400\n"
    "  --level L     the level they join (default: the first the server lists)\n"
    "  --host H      the game server (default 127.0.0.1)\n"
    "  --port P      its port (default 7777)\n"
    "  --pace R      moves a second per bot while a person plays the level too (default 4);\n"
    "                alone among bots they move as fast as the replies come\n"
    "  --flat-out    as fast as the replies come, people or not\n"
    "with --rate (the load tool):\n"
    "  --rate R      moves a second per bot, sent on schedule whatever the replies do\n"
    "  --threads T   event-loop threads, 1 to 64 (default 4)\n"
    "  --drain D     seconds to wait for late replies and notifications (default 5)\n";

}  // namespace bots

int main(int argc, char** argv) {
  // With --rate the bots are a load tool (bots/open_loop.h).
  if (bots::wants_open_loop(argc, argv)) return bots::run_open_loop(argc, argv);
  options opts = parse_options(argc, argv);
  shared all;
  std::string level = opts.level;
  grid g;

  // Connect and join one bot after the other.
  for (int i = 0; i < opts.players; ++i) {
    auto b = std::make_unique<bot>();
    b->index = i;
    b->random.seed(static_cast<unsigned>(i * 7919 + now_ns()));
    if (gameclient::error e = b->session.connect(opts.host, opts.port, 5000ms))
      fail("bot " + std::to_string(i) + ": " + e.detail);
    gameclient::reply reply;
    if (level.empty()) {
      if (gameclient::error e =
              b->session.get(std::string(messages::resource::levels), reply, kReplyWait))
        fail("levels: " + e.detail);
      auto list = messages::read_levels(reply.object());
      if (!list || list->empty()) fail("the server lists no level");
      level = list->front().name;
    }
    std::string body = messages::join_body(level, std::string(kBotName) + std::to_string(i));
    if (gameclient::error e =
            b->session.post(std::string(messages::resource::join), body, reply, kReplyWait))
      fail("join: " + e.detail);
    auto status = messages::read_status(reply.object());
    auto j = status && status->ok() ? messages::read_join_reply(reply.object()) : std::nullopt;
    if (!j) fail("join " + level + ": " + reply.text);
    b->id = j->id;
    b->x = j->x;
    b->y = j->y;
    // Whoever is there before the first bot and is no bot is a person; those
    // who come later are told by the notifications.
    if (i == 0)
      for (const messages::player_entry& p : j->players)
        if (!bot_name(p.name)) all.people.insert(p.id);
    if (g.map.rows.empty()) {
      std::string text, why;
      for (const std::string& row : j->rows) text += row + "\n";
      if (!labyrinth::parse_level(j->level, text, g.map, why))
        fail("join " + level + ": the level is no level: " + why);
      g.to_exit = labyrinth::steps_to_exit(g.map);
    }
    all.by_id[b->id] = i;
    all.bots.push_back(std::move(b));
  }
  for (auto& b : all.bots) b->last_seen.assign(all.bots.size(), 0);
  all.people_count.store(static_cast<int>(all.people.size()));
  all.most_people.store(static_cast<int>(all.people.size()));

  std::vector<std::thread> receivers, movers;
  for (auto& b : all.bots) receivers.emplace_back(receive, std::ref(all), std::ref(*b));
  auto start = steady::now();
  auto until = start + std::chrono::duration_cast<steady::duration>(
                           std::chrono::duration<double>(opts.seconds));
  for (auto& b : all.bots)
    movers.emplace_back(walk, std::ref(all), std::ref(*b), std::cref(g), std::cref(opts), until);
  for (auto& t : movers) t.join();
  double elapsed = std::chrono::duration<double>(steady::now() - start).count();

  // Every move is due at every other bot: give the last ones time to arrive.
  long total_moves = 0;
  for (auto& b : all.bots) total_moves += b->seq;
  const long expected = total_moves * static_cast<long>(all.bots.size() - 1);
  auto patience = steady::now() + 10s;
  while (all.moves_seen.load() < expected && steady::now() < patience)
    std::this_thread::sleep_for(5ms);
  all.stop_receiving.store(true);
  for (auto& t : receivers) t.join();

  std::vector<double> latency, delay;
  long moves = 0, refused = 0, errors = 0, wins = 0, notifications = 0, out_of_order = 0,
       missing = 0;
  for (auto& b : all.bots) {
    latency.insert(latency.end(), b->latency_ms.begin(), b->latency_ms.end());
    delay.insert(delay.end(), b->delay_ms.begin(), b->delay_ms.end());
    moves += b->moves;
    refused += b->refused;
    errors += b->errors + b->bad;
    wins += b->wins;
    notifications += b->notifications;
    out_of_order += b->out_of_order;
    for (auto& other : all.bots)
      if (other.get() != b.get())
        missing += std::max(0L, other->seq - b->last_seen[static_cast<size_t>(other->index)]);
  }
  for (auto& b : all.bots) b->session.close();

  std::printf(
      "{\"players\": %d, \"level\": %s, \"seconds\": %s, \"moves\": %ld, \"moves_per_second\": %s, "
      "\"refused\": %ld, \"wins\": %ld, \"latency_ms\": {\"p50\": %s, \"p99\": %s}, "
      "\"notification_delay_ms\": {\"p50\": %s, \"p99\": %s}, \"notifications\": %ld, "
      "\"errors\": %ld, \"missing\": %ld, \"out_of_order\": %ld, \"people\": %d, \"pace\": %s}\n",
      opts.players, messages::quoted(level).c_str(), fixed(elapsed, 2).c_str(), moves,
      fixed(moves / elapsed, 1).c_str(), refused, wins, fixed(percentile(latency, 0.5), 3).c_str(),
      fixed(percentile(latency, 0.99), 3).c_str(), fixed(percentile(delay, 0.5), 3).c_str(),
      fixed(percentile(delay, 0.99), 3).c_str(), notifications, errors, missing, out_of_order,
      all.most_people.load(), opts.flat_out ? "\"flat-out\"" : fixed(opts.pace, 2).c_str());
  return errors || missing || out_of_order ? 1 : 0;
}
