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
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/test.h"
#include "game/pyrolabyrinth_server.h"
#include "support/error.h"

namespace {

constexpr int kDefaultPort = 7777;
constexpr const char* kUsage =
    "usage: pyrolabyrinth-server [--port P] [--log | --log-file PATH]\n"
    "  --port P         discovery on UDP P, requests on TCP P, notifications on TCP P+1\n"
    "                   (1 to 65534, default 7777)\n"
    "  --log            send standard error into err-<seconds>.log in the working directory\n"
    "  --log-file PATH  send standard error into PATH\n";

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

// ---- Program --------------------------------------------------------------

struct options {
  int port = kDefaultPort;
  bool log = false;
  const char* log_file = nullptr;
};

[[noreturn]] void usage_error(const char* problem) {
  if (problem) std::fprintf(stderr, "pyrolabyrinth-server: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// A port number P such that P and P+1 are both ports, or -1.
int parse_port(const char* text) {
  if (!text || *text < '0' || *text > '9') return -1;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 65534) return -1;
  return static_cast<int>(value);
}

options parse_options(int argc, char** argv) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (std::strcmp(arg, "--port") == 0) {
      if (i + 1 >= argc) usage_error("--port needs a value");
      opts.port = parse_port(argv[++i]);
      if (opts.port < 0) usage_error("the port must be a number from 1 to 65534");
    } else if (std::strcmp(arg, "--log") == 0) {
      if (opts.log || opts.log_file) usage_error("give one of --log and --log-file, once");
      opts.log = true;
    } else if (std::strcmp(arg, "--log-file") == 0) {
      if (opts.log || opts.log_file) usage_error("give one of --log and --log-file, once");
      if (i + 1 >= argc || argv[i + 1][0] == '\0') usage_error("--log-file needs a path");
      opts.log_file = argv[++i];
    } else {
      std::string problem = std::string("unknown argument: ") + arg;
      usage_error(problem.c_str());
    }
  }
  return opts;
}

// Ends the process, closing the log first when one is active.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  if (error.active && error.exit_status) error.exit_status(status);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);
  // Handlers print from client threads: keep their lines in order and visible.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (opts.log || opts.log_file) {
    if (opts.log)
      error_init();
    else
      error_finit(opts.log_file);
    if (!error.active) return 1;  // its diagnostic is already written
  }

  // The signals that stop the server are taken by this thread alone, with
  // sigwait; every runtime thread started below inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::perror("pyrolabyrinth-server: pthread_sigmask");
    finish(1);
  }

  ini_server();
  add_handler("POST", "test", on_test);
  add_handler("POST", "echo", on_echo);
  add_handler("POST", "broadcast", on_broadcast);
  add_handler("POST", "notify", on_notify);
  add_handler("GET", "ping", on_ping);
  add_handler("GET", "whoami", on_whoami);

  // Each launch writes its own diagnostics when it fails.
  if (!launch_udp_server(opts.port) || !launch_tcp_server(opts.port)) finish(1);
  std::printf("listening on port %d\n", opts.port);
  std::fflush(stdout);

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0 ||
         (signal_number != SIGINT && signal_number != SIGTERM)) {
  }
  clean_clientlist();
  finish(0);
}
