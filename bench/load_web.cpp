// The web front under players: N players (default 256) move at R moves a
// second each (default 5) for S seconds, once straight over TCP to the game
// server and once through the web front's WebSockets, and every notification
// of a move is timed from the mover's send to its arrival at each other
// player of the level. Prints the delays side by side (p50, p99 and their
// ratio) and the web front's CPU time per message it passed.
//
//   load_web [--players N] [--rate R] [--seconds S] [--per-level K] [--bin DIR]
//
// Starts pyrolabyrinth-game and pyrolabyrinth-web (from --bin, default the
// folder of this program) on loopback and stops them by their ids.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <utility>  // before Asio, whose coroutine header needs it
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
  std::string bin;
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
  }
  // A "moved" notification's body: who moved, which move; its delay recorded.
  void record_moved(const std::string& body, std::vector<uint32_t>& local) {
    int id = number_after(body, "\"id\": "), seq = number_after(body, "\"seq\": ");
    if (id < 0 || seq < 0 || id >= static_cast<int>(index_of_id.size()) || seq >= max_seq) return;
    int player = index_of_id[id];
    if (player < 0) return;
    int64_t at = sent[static_cast<std::size_t>(player) * max_seq + seq].load();
    if (at < 0 || !measuring) return;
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
  net::io_context io;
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
  unsigned threads = 4;
  std::vector<std::thread> pool;
  auto bound = std::chrono::milliseconds(static_cast<int64_t>((o.seconds + 4) * 1000));
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { io.run_for(bound); });

  std::this_thread::sleep_until(begin + 1s);
  double bridge0 = web ? cpu_seconds(web->pid) : 0, game0 = cpu_seconds(game.pid);
  steady::time_point w0 = steady::now();
  s.measuring = true;
  std::this_thread::sleep_until(until);
  s.measuring = false;
  steady::time_point w1 = steady::now();
  double bridge1 = web ? cpu_seconds(web->pid) : 0, game1 = cpu_seconds(game.pid);
  // What is still on the way arrives; then the players go.
  std::this_thread::sleep_for(500ms);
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

  result r;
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
    else if (a == "--bin")
      o.bin = v;
    else {
      std::fprintf(
          stderr,
          "usage: load_web [--players N] [--rate R] [--seconds S] [--per-level K] [--bin DIR]\n");
      return 2;
    }
  }
  if (o.players < 2 || o.rate <= 0 || o.seconds <= 0 || o.per_level < 2) {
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
  launch(web,
         {o.bin + "/pyrolabyrinth-web", "--host", "127.0.0.1", "--port", std::to_string(game_port),
          "--http", "0", "--bind", "127.0.0.1", "--www", (dir / "www").string(), "--per-address",
          std::to_string(o.players + 16),
          // These players send no keep-alives between their moves, as the page does.
          "--idle-timeout", "3600"},
         (dir / "web.out").string());
  if (!web.wait_for("listening on http://127.0.0.1:")) {
    std::fprintf(stderr, "load_web: the web front did not start: %s\n", web.output().c_str());
    return 1;
  }
  std::string out = web.output();
  int web_port = std::atoi(out.c_str() + out.find("127.0.0.1:") + 10);

  result direct = run(o, false, game_port, game, nullptr, 0);
  std::this_thread::sleep_for(1s);  // the direct players have left
  result bridged = run(o, true, game_port, game, &web, web_port);
  web.stop();
  game.stop();
  std::filesystem::remove_all(dir);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%d players, %.0f moves/s each, %d a level, %.0f s measured\n", o.players, o.rate,
              o.per_level, o.seconds);
  std::printf("%-22s %10s %10s %10s %10s %12s\n", "", "moves seen", "p50 ms", "p99 ms", "max ms",
              "game CPU %");
  std::printf("%-22s %10zu %10.3f %10.3f %10.3f %12.1f\n", "straight over TCP", direct.samples,
              direct.p50_ms, direct.p99_ms, direct.max_ms, 100 * direct.game_cpu / direct.window);
  std::printf("%-22s %10zu %10.3f %10.3f %10.3f %12.1f\n", "through the web front", bridged.samples,
              bridged.p50_ms, bridged.p99_ms, bridged.max_ms,
              100 * bridged.game_cpu / bridged.window);
  std::printf("ratio web/TCP: p50 %.2f, p99 %.2f\n", ratio(bridged.p50_ms, direct.p50_ms),
              ratio(bridged.p99_ms, direct.p99_ms));
  std::printf("web front: %.1f%% of a core, %llu messages in %.1f s, %.2f us of CPU per message\n",
              100 * bridged.bridge_cpu / bridged.window,
              static_cast<unsigned long long>(bridged.messages), bridged.window,
              ratio(bridged.bridge_cpu * 1e6, static_cast<double>(bridged.messages)));
  return 0;
}
