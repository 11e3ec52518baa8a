// The floor of the game under load: the least work that serves the bots'
// part of the game's wire with the same bytes as the game server, on one
// thread with epoll.
//
//   floor_game --port P --level FILE
//
// Requests on TCP P, notifications on TCP P+1; a connection on P+1 is paired
// with the oldest unpaired one on P from the same address (and the other way
// round), and the pair becomes a client with the next id from 0. It serves
// `GET levels`, `POST join`, `POST move` and `POST leave` on the one level of
// FILE, with the game's replies and its `joined`, `moved` and `left`
// notifications to every other player, byte for byte. It plays no rounds: an
// exit is floor like any other cell (the load tool never steps on one).
//
// Each pass of the loop takes every request that has arrived, adds its reply
// and notifications to the output of the connections they are for, and then
// writes each connection that has output once. Prints "listening on port P"
// once it serves; SIGINT or SIGTERM ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A client whose output grows past this is dropped: the floor holds bounded memory.
constexpr size_t kMaxOutput = 64u << 20;
constexpr size_t kReadSize = 64 * 1024;

struct level {
  std::string name;
  std::vector<std::string> rows;
  int width = 0, height = 0;
  std::vector<std::pair<int, int>> starts;
  size_t next_start = 0;
  bool floor(int x, int y) const {
    return rows[static_cast<size_t>(y)][static_cast<size_t>(x)] != '#';
  }
};

// Output for one connection: what is left to write starts at sent.
struct output {
  std::string data;
  size_t sent = 0;
  bool ready = true;      // the kernel may take more
  bool watching = false;  // EPOLLOUT is asked for
  bool empty() const { return sent == data.size(); }
};

struct peer {
  int id = 0;
  int request_fd = -1, notification_fd = -1;
  std::string in;
  output replies, notifications;
  bool joined = false, dead = false, dirty = false;
  std::string name;  // as the join request wrote it
  int x = 0, y = 0, moves = 0;
  long seq = 0;
};

enum kind : uint64_t {
  request_conn = 0,
  notification_conn = 1,
  request_listener = 2,
  notification_listener = 3,
  signals = 4
};

struct server {
  level map;
  int epoll_fd = -1;
  std::vector<std::unique_ptr<peer>> peers;  // by id
  std::vector<peer*> players;                // in order of joining
  std::vector<peer*> dirty, dead;
  std::map<uint32_t, std::deque<int>> waiting[2];  // unpaired connections by peer address

  void watch(int fd, uint64_t tag, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    epoll_ctl(epoll_fd, op, fd, &ev);
  }
  static uint64_t tag(const peer& p, kind k) { return (static_cast<uint64_t>(p.id) << 3) | k; }

  void mark(peer& p) {
    if (!p.dirty) {
      p.dirty = true;
      dirty.push_back(&p);
    }
  }
  void kill(peer& p) {
    if (!p.dead) {
      p.dead = true;
      dead.push_back(&p);
    }
  }

  void reply(peer& p, const std::string& text) {
    p.replies.data += text;
    p.replies.data += '\n';
    mark(p);
  }
  // "POST what\n" and the event to every player but except.
  void notify_others(const peer* except, const char* what, const std::string& event) {
    std::string text = std::string("POST ") + what + "\n" + event + "\n";
    for (peer* o : players) {
      if (o == except || o->dead) continue;
      o->notifications.data += text;
      if (o->notifications.data.size() - o->notifications.sent > kMaxOutput) kill(*o);
      mark(*o);
    }
  }

  void accept_all(int listener, int side) {
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      int fd =
          accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::deque<int>& partners = waiting[1 - side][from.sin_addr.s_addr];
      if (partners.empty()) {
        waiting[side][from.sin_addr.s_addr].push_back(fd);
        continue;
      }
      auto p = std::make_unique<peer>();
      p->id = static_cast<int>(peers.size());
      p->request_fd = side == 0 ? fd : partners.front();
      p->notification_fd = side == 0 ? partners.front() : fd;
      partners.pop_front();
      watch(p->request_fd, tag(*p, request_conn), EPOLLIN);
      watch(p->notification_fd, tag(*p, notification_conn), EPOLLIN);
      peers.push_back(std::move(p));
    }
  }

  void leave(peer& p) {
    if (!p.joined) return;
    p.joined = false;
    for (size_t i = 0; i < players.size(); ++i)
      if (players[i] == &p) {
        players.erase(players.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    notify_others(&p, "left",
                  "{\"level\": \"" + map.name + "\", \"id\": " + std::to_string(p.id) +
                      ", \"name\": \"" + p.name + "\"}");
  }

  // The raw text of the string member key of a request body ("" when none).
  static std::string_view member(std::string_view body, std::string_view key) {
    std::string quoted(1, '"');
    quoted.append(key);
    quoted += '"';
    size_t at = body.find(quoted);
    if (at == std::string_view::npos) return {};
    at += quoted.size();
    while (at < body.size() && (body[at] == ' ' || body[at] == ':')) ++at;
    if (at >= body.size() || body[at] != '"') return {};
    size_t end = ++at;
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    return end < body.size() ? body.substr(at, end - at) : std::string_view{};
  }

  static std::string player_object(const peer& p) {
    return "{\"id\": " + std::to_string(p.id) + ", \"name\": \"" + p.name +
           "\", \"x\": " + std::to_string(p.x) + ", \"y\": " + std::to_string(p.y) + "}";
  }

  void on_join(peer& p, std::string_view body) {
    std::string_view level_name = member(body, "level"), name = member(body, "name");
    if (level_name.empty() || name.empty())
      return reply(p, "{\"code\": 400, \"error\": \"bad request\"}");
    if (level_name != map.name) return reply(p, "{\"code\": 404, \"error\": \"unknown level\"}");
    leave(p);
    p.name = std::string(name);
    auto [x, y] = map.starts[map.next_start];
    map.next_start = (map.next_start + 1) % map.starts.size();
    p.x = x;
    p.y = y;
    p.moves = 0;
    p.seq = 0;
    std::string text = "{\"code\": 200, \"level\": \"" + map.name +
                       "\", \"width\": " + std::to_string(map.width) +
                       ", \"height\": " + std::to_string(map.height) + ", \"rows\": [";
    for (size_t i = 0; i < map.rows.size(); ++i) {
      text += i ? ", \"" : "\"";
      text += map.rows[i];
      text += '"';
    }
    text += "], \"id\": " + std::to_string(p.id) + ", \"x\": " + std::to_string(x) +
            ", \"y\": " + std::to_string(y) + ", \"players\": [";
    for (size_t i = 0; i < players.size(); ++i) {
      if (i) text += ", ";
      text += player_object(*players[i]);
    }
    text += "]}";
    reply(p, text);
    notify_others(&p, "joined",
                  "{\"level\": \"" + map.name + "\", \"id\": " + std::to_string(p.id) +
                      ", \"name\": \"" + p.name + "\", \"x\": " + std::to_string(x) +
                      ", \"y\": " + std::to_string(y) + "}");
    p.joined = true;
    players.push_back(&p);
  }

  void on_move(peer& p, std::string_view body) {
    std::string_view dir = member(body, "dir");
    int dx = 0, dy = 0;
    if (dir == "up")
      dy = -1;
    else if (dir == "down")
      dy = 1;
    else if (dir == "left")
      dx = -1;
    else if (dir == "right")
      dx = 1;
    else
      return reply(p, "{\"code\": 400, \"error\": \"bad direction\"}");
    if (!p.joined) return reply(p, "{\"code\": 403, \"error\": \"not joined\"}");
    int x = p.x + dx, y = p.y + dy;
    const char* refusal = nullptr;
    if (x < 0 || y < 0 || x >= map.width || y >= map.height)
      refusal = "edge";
    else if (!map.floor(x, y))
      refusal = "wall";
    if (refusal)
      return reply(p, std::string("{\"code\": 409, \"error\": \"") + refusal + "\", \"x\": " +
                          std::to_string(p.x) + ", \"y\": " + std::to_string(p.y) + "}");
    p.x = x;
    p.y = y;
    ++p.moves;
    ++p.seq;
    std::string xy = "\"x\": " + std::to_string(x) + ", \"y\": " + std::to_string(y) +
                     ", \"moves\": " + std::to_string(p.moves) +
                     ", \"seq\": " + std::to_string(p.seq);
    reply(p, "{\"code\": 200, " + xy + ", \"won\": false}");
    notify_others(
        &p, "moved",
        "{\"level\": \"" + map.name + "\", \"id\": " + std::to_string(p.id) + ", " + xy + "}");
  }

  void dispatch(peer& p, std::string_view method, std::string_view resource,
                std::string_view body) {
    if (method == "GET" && resource == "levels")
      return reply(p, "{\"code\": 200, \"levels\": [{\"name\": \"" + map.name +
                          "\", \"width\": " + std::to_string(map.width) +
                          ", \"height\": " + std::to_string(map.height) +
                          ", \"players\": " + std::to_string(players.size()) + "}]}");
    if (method != "POST") return;
    if (resource == "join") return on_join(p, body);
    if (resource == "move") return on_move(p, body);
    if (resource == "leave") {
      if (!p.joined) return reply(p, "{\"code\": 403, \"error\": \"not joined\"}");
      leave(p);
      return reply(p, "{\"code\": 200}");
    }
  }

  // Serves every whole request in p's input: a GET ends at its newline, a
  // POST where its JSON object closes (and a newline after it).
  void serve(peer& p) {
    std::string_view in = p.in;
    size_t at = 0;
    while (at < in.size() && !p.dead) {
      size_t nl = in.find('\n', at);
      if (nl == std::string_view::npos) break;
      std::string_view head = in.substr(at, nl - at);
      size_t space = head.find(' ');
      std::string_view method = head.substr(0, space),
                       resource = space == std::string_view::npos ? "" : head.substr(space + 1);
      if (method != "POST") {
        dispatch(p, method, resource, {});
        at = nl + 1;
        continue;
      }
      size_t open = nl + 1;
      while (open < in.size() && (in[open] == ' ' || in[open] == '\r' || in[open] == '\n')) ++open;
      if (open >= in.size()) break;
      if (in[open] != '{') {  // no body: skip the line
        at = open;
        continue;
      }
      int depth = 0;
      bool text = false;
      size_t end = open;
      for (; end < in.size(); ++end) {
        char c = in[end];
        if (text) {
          if (c == '\\')
            ++end;
          else if (c == '"')
            text = false;
        } else if (c == '"') {
          text = true;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}' && --depth == 0) {
          break;
        }
      }
      if (end >= in.size()) break;  // the body is not whole yet
      dispatch(p, method, resource, in.substr(open, end + 1 - open));
      at = end + 1;
      if (at < in.size() && in[at] == '\n') ++at;
    }
    p.in.erase(0, at);
  }

  void read_requests(peer& p) {
    char buf[kReadSize];
    ssize_t n = ::recv(p.request_fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return kill(p);
    p.in.append(buf, static_cast<size_t>(n));
    serve(p);
  }

  // One write of what is pending; false when the connection failed.
  bool write_once(int fd, output& out, uint64_t t, uint32_t events) {
    if (out.empty()) return true;
    ssize_t n = ::send(fd, out.data.data() + out.sent, out.data.size() - out.sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) out.sent += static_cast<size_t>(n);
    if (out.empty()) {
      out.data.clear();
      out.sent = 0;
    } else if (out.sent > out.data.size() / 2) {
      out.data.erase(0, out.sent);
      out.sent = 0;
    }
    out.ready = out.empty();
    if (out.ready == out.watching) {  // watch for room exactly while output waits
      out.watching = !out.ready;
      watch(fd, t, events | (out.watching ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
    }
    return true;
  }

  void flush() {
    for (size_t i = 0; i < dirty.size(); ++i) {
      peer& p = *dirty[i];
      p.dirty = false;
      if (p.dead) continue;
      if (p.replies.ready && !write_once(p.request_fd, p.replies, tag(p, request_conn), EPOLLIN))
        kill(p);
      if (p.notifications.ready &&
          !write_once(p.notification_fd, p.notifications, tag(p, notification_conn), EPOLLIN))
        kill(p);
    }
    dirty.clear();
  }

  void bury() {
    for (size_t i = 0; i < dead.size(); ++i) {  // a leave may kill more
      peer& p = *dead[i];
      leave(p);
      ::close(p.request_fd);
      ::close(p.notification_fd);
    }
    dead.clear();
  }

  // Returns when a stop signal comes.
  void loop(int request_listener_fd, int notification_listener_fd) {
    epoll_event events[512];
    for (;;) {
      int n = epoll_wait(epoll_fd, events, 512, -1);
      for (int i = 0; i < n; ++i) {
        uint64_t t = events[i].data.u64;
        kind k = static_cast<kind>(t & 7);
        if (k == signals) return;
        if (k == request_listener) {
          accept_all(request_listener_fd, 0);
          continue;
        }
        if (k == notification_listener) {
          accept_all(notification_listener_fd, 1);
          continue;
        }
        peer& p = *peers[static_cast<size_t>(t >> 3)];
        if (p.dead) continue;
        output& out = k == request_conn ? p.replies : p.notifications;
        if (events[i].events & EPOLLOUT) {
          // Its next write comes with this pass's others.
          out.ready = true;
          mark(p);
        }
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          if (k == request_conn) {
            read_requests(p);
          } else {
            char buf[256];  // nothing is expected here but the close
            ssize_t got = ::recv(p.notification_fd, buf, sizeof buf, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) kill(p);
          }
        }
      }
      bury();
      flush();
      if (!dead.empty()) {  // a write failed: the others hear of it now
        bury();
        flush();
      }
    }
  }
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "floor_game: %s\n", why.c_str());
  std::exit(1);
}

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 1024) < 0)
    fail("port " + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

level load_level(const std::string& path) {
  std::ifstream f(path);
  if (!f) fail("cannot read " + path);
  level l;
  size_t slash = path.rfind('/');
  l.name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string row;
  while (std::getline(f, row)) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    for (size_t x = 0; x < row.size(); ++x)
      if (row[x] == 'S') l.starts.push_back({static_cast<int>(x), static_cast<int>(l.rows.size())});
    l.rows.push_back(row);
  }
  l.height = static_cast<int>(l.rows.size());
  l.width = l.height ? static_cast<int>(l.rows[0].size()) : 0;
  for (const std::string& r : l.rows)
    if (static_cast<int>(r.size()) != l.width) fail(path + " is not rectangular");
  if (l.starts.empty()) fail(path + " has no start");
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string level_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port")
      port = std::atoi(argv[i + 1]);
    else if (a == "--level")
      level_file = argv[i + 1];
    else
      fail("unknown option " + a);
  }
  if (port < 1 || port > 65534 || level_file.empty())
    fail("usage: floor_game --port P --level FILE");

  server s;
  s.map = load_level(level_file);
  s.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  int request_listener_fd = listen_on(port), notification_listener_fd = listen_on(port + 1);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  s.watch(request_listener_fd, request_listener, EPOLLIN);
  s.watch(notification_listener_fd, notification_listener, EPOLLIN);
  s.watch(signal_fd, signals, EPOLLIN);
  std::printf("listening on port %d\n", port);
  std::fflush(stdout);
  s.loop(request_listener_fd, notification_listener_fd);
  return 0;
}
