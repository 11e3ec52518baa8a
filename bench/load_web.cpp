// The web front under players: N players (default 256) move at R moves a
// second each (default 5) for S seconds on levels of K, taking turns straight
// over TCP to the game server and through the web front's WebSockets, in one
// run. Every notification of a move is timed from the mover's send to its
// arrival at each other player of the level; after the load, a drain of D
// seconds lets what is on the way arrive. Prints for each path the
// notifications delivered (a second, and by the end of the drain), the delays
// (p50, p99, their ratio to TCP's), the web front's peak RSS and its RSS
// over time, and the CPU time per message of the web front and of the game
// server.
//
//   load_web [--players N] [--rate R] [--seconds S] [--per-level K] [--drain D]
//            [--turns T] [--client-threads C] [--bin DIR] [--web PROGRAM]
//            [--web-threads N]
//
// Starts pyrolabyrinth-game and pyrolabyrinth-web (from --bin, default the
// folder of this program; --web another web front, e.g. an older build) on
// loopback and stops them by their ids.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Before Asio, whose coroutine header needs std::exchange.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct options {
  int players = 256;
  double rate = 5;
  double seconds = 10;
  int per_level = 16;  // players on one level: each move is told to the others of its level
  double drain = 5;    // seconds after the load for what is on the way
  int turns = 1;       // TCP then the web front, this many times
  int client_threads = 4;
  std::string bin;
  std::string web;      // the web front's program ("": pyrolabyrinth-web of bin)
  int web_threads = 0;  // its --threads (0: its default, one a core)
};

// ---- Processes -----------------------------------------------------------------

struct child {
  pid_t pid = -1;
  std::string out_path;
  ~child() { stop(); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
      pid = -1;
    }
  }
  // Waits (at most 10 s) for text in the program's output.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(out_path);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string output() const {
    std::ifstream in(out_path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

bool launch(child& c, const std::vector<std::string>& argv, const std::string& out_path) {
  c.out_path = out_path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) c.pid = -1;
  return rc == 0;
}

// CPU seconds (user + system) a process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < all.size()) {
    std::size_t space = all.find(' ', at);
    fields.push_back(all.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  // After the name: state is field 3, utime 14 and stime 15 of the whole line.
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The resident memory of a process now, in KiB (VmRSS), 0 when it is gone.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// ---- What every player shares ---------------------------------------------------

struct shared_state {
  int players = 0;
  int max_seq = 0;
  std::vector<int> index_of_id;                  // game id -> player index (-1 unknown)
  std::unique_ptr<std::atomic<int64_t>[]> sent;  // [player][seq] send time, ns since start
  steady::time_point t0 = steady::now();
  std::atomic<bool> measuring{false};
  std::mutex m;
  std::vector<uint32_t> delays_us;    // of moves seen while measuring
  std::atomic<uint64_t> messages{0};  // requests, replies and notifications while measuring
  // The window, by the time a move was sent: its notifications are timed
  // whenever they arrive, in the drain too.
  std::atomic<int64_t> window_from{INT64_MAX}, window_to{INT64_MAX};
  std::atomic<uint64_t> moved_seen{0};       // "moved" notifications that arrived, all told
  std::atomic<uint64_t> moved_owed{0};       // those the moves sent call for
  std::atomic<uint64_t> moved_in_window{0};  // arrived while measuring
  std::vector<int> level_size;               // [player] players on its level

  void init(int n, int seqs) {
    players = n;
    max_seq = seqs;
    sent = std::make_unique<std::atomic<int64_t>[]>(static_cast<std::size_t>(n) * seqs);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) * seqs; ++i) sent[i] = -1;
  }
  int64_t now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - t0).count();
  }
  void record_send(int player, int seq) {
    if (seq < max_seq) sent[static_cast<std::size_t>(player) * max_seq + seq] = now_ns();
    moved_owed += static_cast<uint64_t>(level_size[player] - 1);
  }
  // A "moved" notification's body: who moved, which move; its delay recorded.
  void record_moved(const std::string& body, std::vector<uint32_t>& local) {
    int id = number_after(body, "\"id\": "), seq = number_after(body, "\"seq\": ");
    if (id < 0 || seq < 0 || id >= static_cast<int>(index_of_id.size()) || seq >= max_seq) return;
    int player = index_of_id[id];
    if (player < 0) return;
    ++moved_seen;
    if (measuring) ++moved_in_window;
    int64_t at = sent[static_cast<std::size_t>(player) * max_seq + seq].load();
    if (at < window_from || at >= window_to) return;
    local.push_back(static_cast<uint32_t>(std::max<int64_t>(0, (now_ns() - at) / 1000)));
  }
  void flush(std::vector<uint32_t>& local) {
    std::lock_guard hold(m);
    delays_us.insert(delays_us.end(), local.begin(), local.end());
    local.clear();
  }
  static int number_after(const std::string& text, const char* key) {
    std::size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + std::strlen(key));
  }
};

std::string join_body(int player, int per_level) {
  return "{\"level\": \"open" + std::to_string(player / per_level) + "\", \"name\": \"p" +
         std::to_string(player) + "\"}";
}
const char* move_body(int seq) {
  return seq % 2 ? "{\"dir\": \"right\"}" : "{\"dir\": \"left\"}";
}

// ---- A player straight over TCP ------------------------------------------------

struct tcp_player : std::enable_shared_from_this<tcp_player> {
  tcp::socket requests, notes;
  net::steady_timer timer;
  net::streambuf reply_buf, note_buf;
  std::string head;  // the first line of the notification being read
  std::string out;
  shared_state& s;
  int index, seq = 0;
  steady::duration period;
  std::vector<uint32_t> local;
  bool writing = false;
  steady::time_point end;

  tcp_player(net::io_context& io, shared_state& st, int i, steady::duration p)
      : requests(io), notes(io), timer(io), s(st), index(i), period(p) {}

  void start(steady::time_point first, steady::time_point until) {
    end = until;
    read_reply();
    read_note();
    timer.expires_at(first);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
    });
  }
  void tick() {
    if (steady::now() >= end) return;
    if (!writing) {
      ++seq;
      out = std::string("POST move\n") + move_body(seq);
      s.record_send(index, seq);
      if (s.measuring) ++s.messages;
      writing = true;
      net::async_write(
          requests, net::buffer(out),
          [self = shared_from_this()](beast::error_code, std::size_t) { self->writing = false; });
    }
    timer.expires_at(timer.expiry() + period);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
    });
  }
  void read_reply() {
    net::async_read_until(requests, reply_buf, '\n',
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return;
                            self->reply_buf.consume(n);
                            if (self->s.measuring) ++self->s.messages;
                            self->read_reply();
                          });
  }
  void read_note() {
    net::async_read_until(notes, note_buf, '\n',
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec) return self->s.flush(self->local);
                            std::string line(net::buffers_begin(self->note_buf.data()),
                                             net::buffers_begin(self->note_buf.data()) + n - 1);
                            self->note_buf.consume(n);
                            if (self->head.empty()) {
                              self->head = line;
                            } else {
                              if (self->s.measuring) ++self->s.messages;
                              if (self->head == "POST moved")
                                self->s.record_moved(line, self->local);
                              self->head.clear();
                            }
                            self->read_note();
                          });
  }
};

// ---- A player through the web front ----------------------------------------------

struct ws_player : std::enable_shared_from_this<ws_player> {
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer timer;
  beast::flat_buffer buffer;
  std::deque<std::string> out;
  shared_state& s;
  int index, seq = 0;
  steady::duration period;
  std::vector<uint32_t> local;
  steady::time_point end;

  ws_player(net::io_context& io, shared_state& st, int i, steady::duration p)
      : ws(net::make_strand(io)), timer(ws.get_executor()), s(st), index(i), period(p) {}

  void start(steady::time_point first, steady::time_point until) {
    end = until;
    read();
    timer.expires_at(first);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
    });
  }
  void tick() {
    if (steady::now() >= end) return;
    ++seq;
    s.record_send(index, seq);
    if (s.measuring) ++s.messages;
    send(std::string("POST move\n") + move_body(seq));
    timer.expires_at(timer.expiry() + period);
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->tick();
    });
  }
  void send(std::string text) {
    out.push_back(std::move(text));
    if (out.size() == 1) write_next();
  }
  void write_next() {
    ws.async_write(net::buffer(out.front()),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) return;
                     self->out.pop_front();
                     if (!self->out.empty()) self->write_next();
                   });
  }
  void read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->s.flush(self->local);
      std::string m = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      if (self->s.measuring) ++self->s.messages;
      if (m.rfind("POST moved\n", 0) == 0) self->s.record_moved(m.substr(11), self->local);
      self->read();
    });
  }
};

// ---- A run ------------------------------------------------------------------------

struct result {
  std::size_t samples = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  uint64_t messages = 0;
  double bridge_cpu = 0, game_cpu = 0, window = 0;
  uint64_t moved_seen = 0, moved_owed = 0, moved_in_window = 0;
  long rss_idle_kib = 0;    // the web front before its sessions
  long rss_joined_kib = 0;  // with every session open, before the load
  long rss_peak_kib = 0;
  std::vector<std::pair<double, long>> rss;  // (seconds into the load, KiB)
};

std::string read_line(tcp::socket& sock) {
  std::string line;
  char c;
  while (line.size() < 65536) {
    beast::error_code ec;
    std::size_t n = sock.read_some(net::buffer(&c, 1), ec);
    if (ec || n == 0) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

int id_in(const std::string& reply) {
  return shared_state::number_after(reply, "\"id\": ");
}

result run(const options& o, bool through_web, int game_port, child& game, child* web,
           int web_port) {
  shared_state s;
  int seqs = static_cast<int>(o.rate * (o.seconds + 3)) + 16;
  s.init(o.players, seqs);
  s.level_size.resize(o.players);
  for (int i = 0; i < o.players; ++i)
    s.level_size[i] = std::min(o.per_level, o.players - i / o.per_level * o.per_level);
  net::io_context io;
  long rss_idle = web ? rss_kib(web->pid) : 0;
  auto period =
      std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / o.rate));
  std::vector<std::shared_ptr<tcp_player>> tcp_players;
  std::vector<std::shared_ptr<ws_player>> ws_players;
  std::vector<int> ids(o.players, -1);
  tcp::endpoint game_req(net::ip::make_address_v4("127.0.0.1"),
                         static_cast<unsigned short>(game_port));
  tcp::endpoint game_notes(net::ip::make_address_v4("127.0.0.1"),
                           static_cast<unsigned short>(game_port + 1));
  tcp::endpoint web_ep(net::ip::make_address_v4("127.0.0.1"),
                       static_cast<unsigned short>(web_port));

  // Everyone joins, one after the other (blocking, before the clock starts).
  for (int i = 0; i < o.players; ++i) {
    std::string join = "POST join\n" + join_body(i, o.per_level);
    if (!through_web) {
      auto p = std::make_shared<tcp_player>(io, s, i, period);
      p->requests.connect(game_req);
      p->notes.connect(game_notes);
      p->requests.set_option(tcp::no_delay(true));
      net::write(p->requests, net::buffer(join));
      ids[i] = id_in(read_line(p->requests));
      tcp_players.push_back(p);
    } else {
      auto p = std::make_shared<ws_player>(io, s, i, period);
      beast::get_lowest_layer(p->ws).connect(web_ep);
      beast::get_lowest_layer(p->ws).socket().set_option(tcp::no_delay(true));
      std::string host = "127.0.0.1:" + std::to_string(web_port);
      p->ws.set_option(websocket::stream_base::decorator([host](websocket::request_type& req) {
        req.set(beast::http::field::origin, "http://" + host);
      }));
      p->ws.handshake(host, "/ws");
      p->ws.write(net::buffer(join));
      // The join's reply is the first message that is no notification.
      for (int k = 0; k < o.players + 2; ++k) {
        beast::flat_buffer b;
        p->ws.read(b);
        std::string m = beast::buffers_to_string(b.data());
        if (!m.empty() && m[0] == '{') {
          ids[i] = id_in(m);
          break;
        }
      }
      ws_players.push_back(p);
    }
    if (ids[i] < 0) {
      std::fprintf(stderr, "load_web: player %d could not join\n", i);
      std::exit(1);
    }
  }
  long rss_joined = web ? rss_kib(web->pid) : 0;
  s.index_of_id.assign(*std::max_element(ids.begin(), ids.end()) + 1, -1);
  for (int i = 0; i < o.players; ++i) s.index_of_id[ids[i]] = i;

  // Moves spread over the period; the first second warms up, then the window.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int64_t> offset(
      0, std::chrono::duration_cast<std::chrono::microseconds>(period).count());
  steady::time_point begin = steady::now() + 100ms;
  steady::time_point until = begin + std::chrono::duration_cast<steady::duration>(
                                         std::chrono::duration<double>(o.seconds + 1));
  for (int i = 0; i < o.players; ++i) {
    auto first = begin + std::chrono::microseconds(offset(rng));
    if (through_web)
      ws_players[i]->start(first, until);
    else
      tcp_players[i]->start(first, until);
  }
  std::vector<std::thread> pool;
  auto bound = std::chrono::milliseconds(static_cast<int64_t>((o.seconds + o.drain + 4) * 1000));
  for (int t = 0; t < o.client_threads; ++t) pool.emplace_back([&] { io.run_for(bound); });

  // The web front's memory, every 200 ms from the start of the load to the end of the drain.
  result r;
  std::atomic<bool> sampling{web != nullptr};
  std::thread sampler([&] {
    while (sampling) {
      long kib = rss_kib(web->pid);
      r.rss_peak_kib = std::max(r.rss_peak_kib, kib);
      r.rss.emplace_back(std::chrono::duration<double>(steady::now() - begin).count(), kib);
      std::this_thread::sleep_for(200ms);
    }
  });
  if (!web) sampler.join();

  std::this_thread::sleep_until(begin + 1s);
  double bridge0 = web ? cpu_seconds(web->pid) : 0, game0 = cpu_seconds(game.pid);
  steady::time_point w0 = steady::now();
  s.window_from = s.now_ns();
  s.measuring = true;
  std::this_thread::sleep_until(until);
  s.measuring = false;
  s.window_to = s.now_ns();
  steady::time_point w1 = steady::now();
  double bridge1 = web ? cpu_seconds(web->pid) : 0, game1 = cpu_seconds(game.pid);
  // What is still on the way arrives; then the players go.
  std::this_thread::sleep_for(std::chrono::duration<double>(o.drain));
  sampling = false;
  if (sampler.joinable()) sampler.join();
  r.moved_seen = s.moved_seen;
  r.moved_owed = s.moved_owed;
  r.moved_in_window = s.moved_in_window;
  for (auto& p : tcp_players) {
    net::post(io, [p] {
      beast::error_code ignored;
      p->requests.close(ignored);
      p->notes.close(ignored);
    });
  }
  for (auto& p : ws_players) {
    net::post(p->ws.get_executor(), [p] {
      beast::error_code ignored;
      beast::get_lowest_layer(p->ws).socket().close(ignored);
    });
  }
  for (auto& t : pool) t.join();
  for (auto& p : tcp_players) s.flush(p->local);
  for (auto& p : ws_players) s.flush(p->local);

  r.rss_idle_kib = rss_idle;
  r.rss_joined_kib = rss_joined;
  std::vector<uint32_t>& d = s.delays_us;
  std::sort(d.begin(), d.end());
  r.samples = d.size();
  if (!d.empty()) {
    r.p50_ms = d[d.size() / 2] / 1000.0;
    r.p99_ms = d[std::min(d.size() - 1, d.size() * 99 / 100)] / 1000.0;
    r.max_ms = d.back() / 1000.0;
  }
  r.messages = s.messages;
  r.window = std::chrono::duration<double>(w1 - w0).count();
  r.bridge_cpu = bridge1 - bridge0;
  r.game_cpu = game1 - game0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  o.bin = n > 0 ? std::filesystem::path(std::string(self, n)).parent_path().string() : "build/bin";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--players")
      o.players = std::atoi(v.c_str());
    else if (a == "--rate")
      o.rate = std::atof(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--per-level")
      o.per_level = std::atoi(v.c_str());
    else if (a == "--drain")
      o.drain = std::atof(v.c_str());
    else if (a == "--turns")
      o.turns = std::atoi(v.c_str());
    else if (a == "--client-threads")
      o.client_threads = std::atoi(v.c_str());
    else if (a == "--bin")
      o.bin = v;
    else if (a == "--web")
      o.web = v;
    else if (a == "--web-threads")
      o.web_threads = std::atoi(v.c_str());
    else {
      std::fprintf(
          stderr,
          "usage: load_web [--players N] [--rate R] [--seconds S] [--per-level K] [--drain D]\n"
          "                [--turns T] [--client-threads C] [--bin DIR] [--web PROGRAM]\n"
          "                [--web-threads N]\n");
      return 2;
    }
  }
  if (o.players < 2 || o.rate <= 0 || o.seconds <= 0 || o.per_level < 2 || o.drain < 0 ||
      o.turns < 1 || o.client_threads < 1) {
    std::fprintf(stderr,
                 "load_web: needs at least 2 players, 2 a level, and a positive rate and time\n");
    return 2;
  }
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  signal(SIGPIPE, SIG_IGN);

  auto dir = std::filesystem::temp_directory_path() / ("load-web-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "maps");
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "index.html") << "<!doctype html>\n";
  // Open rooms: players step right and left beside the start and never win.
  int levels = (o.players + o.per_level - 1) / o.per_level;
  for (int l = 0; l < levels; ++l) {
    std::ofstream map(dir / "maps" / ("open" + std::to_string(l)));
    map << "##########\n#S       #\n#       E#\n##########\n";
  }

  child game, web;
  int game_port = 0;
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (int tries = 0; tries < 20 && game_port == 0; ++tries) {
    int p = 32000 + static_cast<int>(rng() % 350) * 2;
    launch(game,
           {o.bin + "/pyrolabyrinth-game", "--port", std::to_string(p), "--maps",
            (dir / "maps").string()},
           (dir / "game.out").string());
    if (game.wait_for("listening on port " + std::to_string(p)))
      game_port = p;
    else
      game.stop();
  }
  if (game_port == 0) {
    std::fprintf(stderr, "load_web: the game server did not start\n");
    return 1;
  }
  std::vector<std::string> web_argv{o.web.empty() ? o.bin + "/pyrolabyrinth-web" : o.web,
                                    "--game",
                                    "127.0.0.1:" + std::to_string(game_port),
                                    "--http",
                                    "0",
                                    "--bind",
                                    "127.0.0.1",
                                    "--www",
                                    (dir / "www").string(),
                                    "--per-address",
                                    std::to_string(o.players + 16)};
  // These players send no keep-alives between their moves, as the page does;
  // a build given by --web may be older than the idle timeout.
  if (o.web.empty()) {
    web_argv.push_back("--idle-timeout");
    web_argv.push_back("3600");
  }
  if (o.web_threads > 0) {
    web_argv.push_back("--threads");
    web_argv.push_back(std::to_string(o.web_threads));
  }
  launch(web, web_argv, (dir / "web.out").string());
  if (!web.wait_for("listening on http://127.0.0.1:")) {
    std::fprintf(stderr, "load_web: the web front did not start: %s\n", web.output().c_str());
    return 1;
  }
  std::string out = web.output();
  int web_port = std::atoi(out.c_str() + out.find("127.0.0.1:") + 10);

  std::vector<result> direct, bridged;
  for (int t = 0; t < o.turns; ++t) {
    direct.push_back(run(o, false, game_port, game, nullptr, 0));
    std::this_thread::sleep_for(1s);  // the direct players have left
    bridged.push_back(run(o, true, game_port, game, &web, web_port));
    std::this_thread::sleep_for(1s);
  }
  web.stop();
  game.stop();
  std::filesystem::remove_all(dir);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%d players, %.0f moves/s each, %d a level, %.0f s measured, %.0f s of drain\n",
              o.players, o.rate, o.per_level, o.seconds, o.drain);
  std::printf("%-22s %12s %10s %9s %9s %9s %11s %13s\n", "", "notes/s", "delivered", "p50 ms",
              "p99 ms", "max ms", "game CPU %", "game us/msg");
  auto line = [&](const char* name, const result& r) {
    std::printf("%-22s %12.0f %9.2f%% %9.3f %9.3f %9.1f %11.1f %13.2f\n", name,
                r.moved_in_window / r.window, 100.0 * ratio(r.moved_seen, r.moved_owed), r.p50_ms,
                r.p99_ms, r.max_ms, 100 * r.game_cpu / r.window,
                ratio(r.game_cpu * 1e6, static_cast<double>(r.messages)));
  };
  for (int t = 0; t < o.turns; ++t) {
    const result& d = direct[t];
    const result& b = bridged[t];
    line("straight over TCP", d);
    line("through the web front", b);
    std::printf("web/TCP: delivered a second %.3f, by the end %.3f, p50 %.2f, p99 %.2f\n",
                ratio(b.moved_in_window / b.window, d.moved_in_window / d.window),
                ratio(ratio(b.moved_seen, b.moved_owed), ratio(d.moved_seen, d.moved_owed)),
                ratio(b.p50_ms, d.p50_ms), ratio(b.p99_ms, d.p99_ms));
    std::printf(
        "web front: %.1f%% of a core, %llu messages in %.1f s, %.2f us of CPU per message\n",
        100 * b.bridge_cpu / b.window, static_cast<unsigned long long>(b.messages), b.window,
        ratio(b.bridge_cpu * 1e6, static_cast<double>(b.messages)));
    std::printf(
        "web front RSS: %.1f MiB idle, %.1f MiB with the sessions (%.1f KiB a session), "
        "peak %.1f MiB\n",
        b.rss_idle_kib / 1024.0, b.rss_joined_kib / 1024.0,
        ratio(b.rss_joined_kib - b.rss_idle_kib, o.players), b.rss_peak_kib / 1024.0);
    // Its course: a sample a tenth of the way, so growth shows.
    std::printf("web front RSS over time (s: MiB):");
    std::size_t step = std::max<std::size_t>(1, b.rss.size() / 10);
    for (std::size_t i = 0; i < b.rss.size(); i += step)
      std::printf(" %.0f: %.1f", b.rss[i].first, b.rss[i].second / 1024.0);
    if (!b.rss.empty())
      std::printf(" %.0f: %.1f", b.rss.back().first, b.rss.back().second / 1024.0);
    std::printf("\n");
  }
  return 0;
}
