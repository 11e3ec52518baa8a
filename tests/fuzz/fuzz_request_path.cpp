// Arbitrary bytes as what arrives on one client's request connection, served
// the way a client thread serves them: cut into requests, dispatched to
// handlers that read the body with every lookup and reply through the
// builder, until the stream ends or three requests in a row fail. Checks that
// every request served got exactly one whole reply line, that a handler
// sees its own client and a body exactly for a POST, and (through the
// sanitizers) that nothing is read out of bounds or leaked.
//
// The connections are socket pairs: the whole input is written, the sending
// side shut, and the client's requests then served on this thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "game/connection.h"
#include "game/pyrolabyrinth_server.h"
#include "game/registry.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The client being served, and what its handlers did.
int current_id = -1;
long handled = 0;  // handler calls that replied

// A text for a reply member: the builder writes it as it stands, so the line
// breaks a client may have put in a key are replaced.
std::string one_line(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  return out;
}

// Every lookup on name; a summary of what they found goes into the reply.
void look_up(const json_doc* body, const char* name, json_builder* reply, int depth) {
  int row = get_pos(body, name);
  check(row >= -1 && row < body->member_count);
  check(search_index(body, name) == row);
  int type = get_type(body, name);
  char* value = get_value(body, name);
  check((row < 0) == (value == nullptr));
  double number = get_number(body, name);
  int integer = get_integer(body, name);
  int boolean = get_boolean(body, name);
  char* array = get_array(body, name);
  json_doc* inner = get_object(body, name);
  if (depth < 3 && inner) {
    for (int r = 0; r < inner->member_count && r < 4; ++r) {
      char* key = key_index(inner, r);
      if (key) look_up(inner, key, reply, depth + 1);
      std::free(key);
    }
  }
  if (depth == 0) {
    add_integer(reply, "type", type);
    add_integer(reply, "integer", integer);
    add_boolean(reply, "boolean", boolean == 1);
    if (number == number && number < 1e15 && number > -1e15) add_number(reply, "number", 3, number);
    add_integer(reply, "length", value ? static_cast<int>(std::strlen(value)) : -1);
    add_integer(reply, "array", array ? static_cast<int>(std::strlen(array)) : -1);
  }
  std::free(value);
  std::free(array);
  if (inner) {
    clean_json_parser(inner);
    std::free(inner);
  }
}

int reply_with(int client_id, json_builder* reply) {
  check(client_id == current_id);
  int sent = send_client(client_id, reply);
  clean_json_encoder(reply);
  check(sent == 1);
  ++handled;
  return 1;
}

// POST look: every lookup on every key (the first few, and the last), and a
// reply describing them, a nested object among its members.
int on_look(int client_id, json_doc* body) {
  check(body != nullptr);
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "members", body->member_count);
  for (int row = 0; row < body->member_count; ++row) {
    if (row >= 6 && row != body->member_count - 1) continue;
    char* key = key_index(body, row);
    char* value = get_index(body, row);
    check(key && value);
    json_builder member;
    ini_encoder(&member);
    add_string(&member, "key", one_line(key).c_str());
    look_up(body, key, &member, 0);
    add_object(&reply, "member", member);
    clean_json_encoder(&member);  // add_object copies; the inner builder stays ours
    std::free(key);
    std::free(value);
  }
  for (const char* name : {"", "a", "\"", "name"}) {
    json_builder none;
    ini_encoder(&none);
    look_up(body, name, &none, 0);
    clean_json_encoder(&none);
  }
  return reply_with(client_id, &reply);
}

// POST tell: notifies this client and every client, then replies.
int on_tell(int client_id, json_doc* body) {
  check(body != nullptr);
  json_builder event;
  ini_encoder(&event);
  add_integer(&event, "members", body->member_count);
  client* self = get_client(client_id);
  check(self != nullptr);
  notify_client(self, "POST", "told", &event);
  notify_all("POST", "all", &event);
  return reply_with(client_id, &event);
}

int on_ping(int client_id, json_doc* body) {
  check(body == nullptr);
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  return reply_with(client_id, &reply);
}

int on_fail(int client_id, json_doc*) {
  check(client_id == current_id);
  return -1;
}

// Everything readable on fd now, appended to out; true once fd has ended.
bool drain(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    return n == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The endpoints the client copies, made once; only their connection changes.
server_endpoint* request_endpoint = nullptr;
server_endpoint* notification_endpoint = nullptr;

void set_up() {
  ini_server();
  add_handler("POST", "look", on_look);
  add_handler("POST", "tell", on_tell);
  add_handler("GET", "ping", on_ping);
  add_handler("GET", "fail", on_fail);
  request_endpoint = server_create_tcp();
  notification_endpoint = server_create_tcp();
  check(request_endpoint && notification_endpoint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (set_up(), true);
  (void)ready;

  int request[2], notification[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, request) == 0);
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, notification) == 0);
  // The peer's side: everything it sends, then its end.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(request[1], data + sent, size - sent, MSG_NOSIGNAL);
    check(n > 0);
    sent += static_cast<size_t>(n);
  }
  shutdown(request[1], SHUT_WR);

  request_endpoint->conn_fd = request[0];
  notification_endpoint->conn_fd = notification[0];
  current_id = add_client(request_endpoint, notification_endpoint);
  request_endpoint->conn_fd = -1;
  notification_endpoint->conn_fd = -1;
  check(current_id >= 0);
  client* c = client_acquire(current_id);
  check(c != nullptr);

  // As the client's thread: served until three requests in a row fail.
  handled = 0;
  long served = 0;
  std::string replies, notifications;
  for (int failures = 0; failures < 3;) {
    if (receive_client(c) == 1) {
      ++served;
      failures = 0;
    } else {
      check(!client_is_removed(c));
      ++failures;
    }
    // Read as they come, so that no message has to wait in a queue but the
    // replies of a pipelined run, held back until its last request.
    drain(request[1], replies);
    drain(notification[1], notifications);
    check(client_queued(c, CLIENT_NOTIFICATION) == 0);
  }
  // As the client's thread does before it removes its client.
  client_uncork(c);
  check(client_queued(c, CLIENT_REQUEST) == 0);
  client_remove(c);
  check(client_is_removed(c));
  client_release(c);
  while (!drain(request[1], replies)) {
  }
  while (!drain(notification[1], notifications)) {
  }

  // One whole line per request served, nothing else; two lines for each of
  // the notifications, which come in pairs (this client and every client).
  check(served == handled);
  check(lines(replies) == static_cast<size_t>(served));
  check(replies.empty() || replies.back() == '\n');
  check(lines(notifications) % 4 == 0);
  check(notifications.empty() || notifications.back() == '\n');

  close(request[1]);
  close(notification[1]);
  clean_clientlist();
  return 0;
}
