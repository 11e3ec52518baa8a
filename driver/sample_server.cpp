// A sample game server, written only against the runtime's public API the way
// a game would use it: discovery on UDP P, requests on TCP P, notifications on
// TCP P+1, and a few handlers that show replies and notifications.
//
//   pyrolabyrinth-server [--port P] [--log | --log-file PATH]
//
// Handlers:
//   POST test       the demonstration handler: prints the body's "key", replies ok
//   POST echo       replies with an object holding the body's members: same
//                   keys, order and types, strings and numbers as written
//   POST broadcast  notifies every client with "POST broadcast" and the body's
//                   members, then replies ok
//   POST notify     notifies client 0 with "POST test" {"etat": "ok", "value": 42},
//                   then replies ok
//   GET ping        replies ok
//   GET whoami      replies {"id": N}, N being the caller's client id
// where "ok" is {"code": 200, "etat": "ok"}.
//
// SIGINT or SIGTERM releases every client and ends the process with status 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/server_main.h"
#include "driver/test.h"
#include "game/pyrolabyrinth_server.h"

namespace {

const std::string kUsage =
    std::string("usage: pyrolabyrinth-server [--port P] [--log | --log-file PATH]\n") +
    server_main::kOptionsUsage;

// ---- Replies --------------------------------------------------------------

// Sends {"code": 200, "etat": "ok"}. A failed send has written its own lines;
// the request itself was handled, so the handler still reports success.
int reply_ok(int client_id) {
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return 1;
}

// A key or string value between quotes, as the client wrote it. The reader
// hands texts out as they stand between their quotes, escapes included, so
// they go back unchanged (a client's "C:\\dir" comes back as "C:\\dir", not
// doubled again); only the control characters that the reader lets through
// raw are escaped, so that the reply stays one line.
void append_quoted(std::string& out, const char* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"':  // never met: the reader ends a text at its first quote
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A raw value text (number, array, object) on one line: a reply or a
// notification is one line of JSON, so line breaks become spaces, and the
// ones that merely ended a number are dropped.
std::string one_line(const char* value, bool trim_end) {
  std::string text(value);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (trim_end) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  return text;
}

// Adds "name": value with the value text as it is.
void add_raw(json_builder* out, const char* name, const std::string& value) {
  std::string member;
  append_quoted(member, name);
  member += ": ";
  member += value;
  add_value(out, member.c_str());
}

// Adds every member of body to out, in order, with the same key and type:
// strings as the client wrote them, numbers with their digits unchanged,
// booleans as true or false, arrays and nested objects as their text.
void copy_members(const json_doc* body, json_builder* out) {
  if (!body) return;
  for (int row = 0; row < body->member_count; ++row) {
    char* key = key_index(body, row);
    char* value = get_index(body, row);
    if (key && value) {
      switch (body->types[row]) {
        case JSON_STRING: {
          std::string quoted;
          append_quoted(quoted, value);
          add_raw(out, key, quoted);
          break;
        }
        case JSON_NUMBER:
          add_raw(out, key, one_line(value, true));
          break;
        case JSON_BOOLEAN:
          add_raw(out, key, value[0] == 't' ? "true" : "false");
          break;
        case JSON_ARRAY:
          add_raw(out, key, one_line(value, false));
          break;
        case JSON_OBJECT:
          add_raw(out, key, one_line(value, false));
          break;
        default:
          break;
      }
    }
    std::free(key);
    std::free(value);
  }
}

// ---- Handlers -------------------------------------------------------------
// Each runs on the requesting client's thread; none may let an exception out.

int on_test(int client_id, json_doc* body) {
  return handler(client_id, body);
}

int on_echo(int client_id, json_doc* body) {
  json_builder reply;
  ini_encoder(&reply);
  int result = 1;
  try {
    copy_members(body, &reply);
    send_client(client_id, &reply);
  } catch (...) {
    result = -1;  // out of memory: no reply
  }
  clean_json_encoder(&reply);
  return result;
}

int on_broadcast(int client_id, json_doc* body) {
  json_builder event;
  ini_encoder(&event);
  int result = 1;
  try {
    copy_members(body, &event);
    // A client that cannot be reached is the notifier's business, not the
    // sender's: the sender is told its broadcast went out.
    notify_all("POST", "broadcast", &event);
  } catch (...) {
    result = -1;
  }
  clean_json_encoder(&event);
  return result == 1 ? reply_ok(client_id) : result;
}

int on_notify(int client_id, json_doc*) {
  notify();
  return reply_ok(client_id);
}

int on_ping(int client_id, json_doc*) {
  return reply_ok(client_id);
}

int on_whoami(int client_id, json_doc*) {
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "id", client_id);
  send_client(client_id, &reply);
  clean_json_encoder(&reply);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  server_main::settings settings;
  cmdline::parser parser("pyrolabyrinth-server", kUsage);
  server_main::add_options(parser, settings);
  std::vector<std::string> words = parser.parse_or_exit(argc, argv);
  if (!words.empty()) parser.fail("unexpected argument: " + words[0]);
  server_main::check(parser, settings);

  server_main::hooks hooks;
  hooks.install = [] {
    add_handler("POST", "test", on_test);
    add_handler("POST", "echo", on_echo);
    add_handler("POST", "broadcast", on_broadcast);
    add_handler("POST", "notify", on_notify);
    add_handler("GET", "ping", on_ping);
    add_handler("GET", "whoami", on_whoami);
    return true;
  };
  hooks.stopping = [] { clean_clientlist(); };
  server_main::run("pyrolabyrinth-server", settings, hooks);
}
