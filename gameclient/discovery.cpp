// The game-client library's discovery of game servers over UDP.
#include "gameclient/gameclient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "gameclient/wire_io.h"

namespace gameclient {

using namespace detail;

// ---- Discovery ---------------------------------------------------------------

error discover(const std::string& address, int port, milliseconds wait,
               std::vector<server_info>& out) {
  return discover(address, port, wait, out, 0);
}

error discover(const std::string& address, int port, milliseconds wait,
               std::vector<server_info>& out, std::size_t enough) {
  if (port < 1 || port > 65535)
    return fail(status::bad_argument, "discover: the port must be from 1 to 65535");
  in_addr host{};
  if (error e = resolve(address, host)) return e;
  std::string what = "discover on " + where(address, port);
  fd_guard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail_errno("open a socket", errno);
  // Needed only for a broadcast address, harmless for any other.
  int on = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return fail_errno(what + ": enable broadcast", errno);
  }
  sockaddr_in dest = address_of(host, port);
  // The info probe first: a server answers in order, so its description comes before its
  // plain answer, and a call that stops at the first answer still has it.
  for (std::string_view probe : {protocol::info_probe, protocol::probe}) {
    ssize_t sent;
    do {
      sent = sendto(sock.get(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                    sizeof dest);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(probe.size()))
      return fail_errno(what + ": send the probe", errno);
  }

  // A broadcast may reach several servers: collect until the time is up.
  std::vector<server_info> found;
  clock::time_point deadline = deadline_after(wait);
  // Each pass starts with the time check, so that a flood of datagrams cannot hold the call past
  // it.
  while (clock::now() < deadline) {
    int ready = wait_for(sock.get(), POLLIN, deadline);
    if (ready < 0) return fail_errno(what, errno);
    if (ready == 0) break;
    char buffer[protocol::max_info_answer + 1];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n < 0) {
      // A port that nobody reads may answer with an ICMP error; it is no server.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return fail_errno(what, errno);
    }
    std::string_view text(buffer, static_cast<std::size_t>(n));
    server_info answer;
    bool plain = text == protocol::answer;
    // A description is one JSON object that fits the limit; anything else is someone else's
    // datagram.
    if (!plain && (text.size() > protocol::max_info_answer || !answer.details.parse(text)))
      continue;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    server_info* known = nullptr;
    for (server_info& s : found) {
      if (s.address == address) known = &s;
    }
    if (!known) {
      found.push_back(server_info{address, port, "", {}, "", 0});
      known = &found.back();
    }
    if (!plain && known->info.empty()) {
      json_object o = answer.details.root();
      known->info = std::string(text);
      known->name = std::string(o.string("name").value_or(""));
      std::int64_t game_port = o.integer("port").value_or(0);
      known->game_port =
          game_port >= protocol::min_request_port && game_port <= protocol::max_request_port
              ? static_cast<int>(game_port)
              : 0;
      known->details = std::move(answer.details);
    }
    if (enough > 0 && found.size() >= enough) break;
  }
  out.insert(out.end(), std::make_move_iterator(found.begin()),
             std::make_move_iterator(found.end()));
  return {};
}

std::string broadcast_address() {
  std::string result = "255.255.255.255";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = it->ifa_flags;
    if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || !(flags & IFF_BROADCAST) ||
        !it->ifa_broadaddr)
      continue;
    char text[INET_ADDRSTRLEN] = "";
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_broadaddr)->sin_addr, text,
                  sizeof text)) {
      result = text;
      break;
    }
  }
  freeifaddrs(list);
  return result;
}

}  // namespace gameclient
