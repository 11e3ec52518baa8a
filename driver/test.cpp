// The demonstration program. Its entry lists the regular files of ./map.
#include "driver/test.h"

#include <cstdio>
#include <cstdlib>

#include "game/pyrolabyrinth_server.h"
#include "json/json_encoder.h"
#include "json/json_parser.h"
#include "net/server_tcp.h"
#include "support/file.h"

namespace {

constexpr const char* kMapDir = "map";
constexpr const char* kMapPathFormat = "map/%s";
constexpr size_t kPathSize = 500;
constexpr const char* kNameFormat = "Name : %s\n";
constexpr const char* kContentFormat = "Content :\n%s\n";

}  // namespace

int files(void) {
  int count = 0;
  char** names = file_list(kMapDir, &count);
  if (count == -1) return 0;
  for (int i = 0; i < count; ++i) {
    std::printf(kNameFormat, names[i]);
    char path[kPathSize];
    std::snprintf(path, sizeof path, kMapPathFormat, names[i]);
    if (char* content = file_get_content(path)) {
      std::printf(kContentFormat, content);
      std::free(content);
    }
    std::free(names[i]);
  }
  std::free(names);
  return 1;
}

namespace {

// Ports and texts of the network scenarios.
constexpr int kServPort = 8080;
constexpr int kServUdpPort = 18624;
constexpr int kServTcpPort = 18642;
constexpr size_t kReceiveSize = 2048;
constexpr const char* kDiscoveryAnswer = "i'm a pyrolabyrinth server";
constexpr const char* kHello = "Hello";

constexpr const char* kParseText =
    "{\"name\" : \"Jack\", \"age\": 27, \"test\": true, \"tab\": [1, 2, 3, 4, 5], \"obj\": "
    "{\"name\" : \"Jack\", \"age\": 27}, \"nb\": 27.8 }";

// Prints "key : value" for every member of doc.
void print_members(const json_doc* doc) {
  for (int i = 0; i < doc->member_count; ++i) {
    char* key = key_index(doc, i);
    char* value = get_index(doc, i);
    std::printf("%s : %s\n", key ? key : "", value ? value : "");
    std::free(key);
    std::free(value);
  }
}

// Prints the text of builder, then a newline.
void print_encoded(const json_builder* builder) {
  char* text = json_encode(builder);
  std::printf("%s\n", text ? text : "");
  std::free(text);
}

// Creates an endpoint with create and binds it to port; null when either
// failed (the endpoint has already reported it, and a failed bind released it).
server_endpoint* open_endpoint(server_endpoint* (*create)(void), int port) {
  server_endpoint* endpoint = create();
  if (endpoint && !endpoint->bind_fn(endpoint, port)) return nullptr;
  return endpoint;
}

// Receives once on endpoint and prints the text; a failed receive prints an empty line.
void receive_and_print(server_endpoint* endpoint, char (&buffer)[kReceiveSize]) {
  endpoint->receive_fn(endpoint, buffer, sizeof buffer);
  std::printf("%s\n", buffer);
}

}  // namespace

int parse(void) {
  json_doc doc;
  int result = json_parse(&doc, kParseText);
  std::printf("Parse : %d\n", result);
  if (result != 0) return 0;
  print_members(&doc);
  std::printf("Double : %f %.2f | Int : %d %d\n", get_number(&doc, "age"), get_number(&doc, "nb"),
              get_integer(&doc, "age"), get_integer(&doc, "nb"));
  std::printf("Bool : %d %d\n", get_boolean(&doc, "test"), get_boolean(&doc, "tab"));
  if (json_doc* obj = get_object(&doc, "obj")) {
    int pos = get_pos(obj, "name");
    int age = get_integer(obj, "age");
    char* name = get_value(obj, "name");
    char* key = key_index(obj, pos);
    std::printf("JSON : %s %s, age %d\n", key ? key : "", name ? name : "", age);
    std::free(key);
    std::free(name);
    clean_json_parser(obj);
    std::free(obj);
  } else {
    std::printf("JSON : Error");
  }
  clean_json_parser(&doc);
  return 0;
}

int encode(void) {
  json_builder a;
  ini_encoder(&a);
  add_string(&a, "name", "robert");
  add_number(&a, "nb", 2, 25.698);
  add_integer(&a, "int", 846);
  add_string(&a, "aze", "rty");
  add_boolean(&a, "bool", 0);
  add_value(&a, "\"test\": \"aze\nrty\"");
  std::printf("Json\n");
  print_encoded(&a);

  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "vie", 42);
  add_object(&b, "obj", a);
  std::printf("\nJson 2\n");
  print_encoded(&b);

  char* text = json_encode(&b);
  json_doc doc;
  if (text && json_parse(&doc, text) == 0) {
    std::printf("\nParser\n");
    print_members(&doc);
    if (json_doc* obj = get_object(&doc, "obj")) {
      std::printf("\nParser 2\n");
      print_members(obj);
      clean_json_parser(obj);
      std::free(obj);
    }
    clean_json_parser(&doc);
  }
  std::free(text);
  clean_json_encoder(&a);
  clean_json_encoder(&b);
  return 0;
}

int serv(void) {
  char buffer[kReceiveSize];
  // A failed creation or bind has been reported; the scenario goes on with its next half.
  if (server_endpoint* tcp = open_endpoint(server_create_tcp, kServPort)) {
    tcp->accept_fn(tcp);
    receive_and_print(tcp, buffer);
    server_close_client(tcp);
    server_close(tcp);
  }
  if (server_endpoint* udp = open_endpoint(server_create_udp, kServPort)) {
    receive_and_print(udp, buffer);
    server_close(udp);
  }
  return 0;
}

int serv_udp(void) {
  char buffer[kReceiveSize];
  if (server_endpoint* udp = open_endpoint(server_create_udp, kServUdpPort)) {
    udp->receive_fn(udp, buffer, sizeof buffer);
    udp->send_fn(udp, kDiscoveryAnswer);
    std::printf("%s\n", buffer);
    server_close(udp);
  }
  return 0;
}

int serv_tcp(void) {
  char buffer[kReceiveSize];
  if (server_endpoint* tcp = open_endpoint(server_create_tcp, kServTcpPort)) {
    tcp->accept_fn(tcp);
    receive_and_print(tcp, buffer);
    tcp->send_fn(tcp, kHello);
    server_close_client(tcp);
    server_close(tcp);
  }
  return 0;
}

int handler(int client_id, json_doc* body) {
  char* value = body ? get_value(body, "key") : nullptr;
  std::printf("Handler : %d - %s\n", client_id, value ? value : "(null)");
  // The handler runs on a client thread: let its line out now.
  std::fflush(stdout);
  json_builder reply;
  ini_encoder(&reply);
  add_integer(&reply, "code", 200);
  add_string(&reply, "etat", "ok");
  send_client(client_id, &reply);
  std::free(value);
  clean_json_encoder(&reply);
  return 1;
}

void notify(void) {
  client* c = get_client(0);
  json_builder event;
  ini_encoder(&event);
  add_string(&event, "etat", "ok");
  add_integer(&event, "value", 42);
  if (c) notify_client(c, "POST", "test", &event);
  clean_json_encoder(&event);
}

#ifndef PYRO_NO_PROGRAM_MAIN
int main(int, char**) {
  // A completed listing, an empty one included, is a success; a listing
  // that could not be written out is not.
  int listed = files();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return EXIT_FAILURE;
  return listed == 1 ? EXIT_SUCCESS : EXIT_FAILURE;
}
#endif
