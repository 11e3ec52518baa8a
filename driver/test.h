// The demonstration program: the map listing that the entry runs, and the
// scenarios that show the library in use.
#pragma once

struct json_doc;

// Lists the regular files of ./map with their contents. 1 when the listing
// ran (also when empty), 0 when "map" is no directory or cannot be read.
int files(void);

// Scenarios; each prints what it observes on standard output.
int parse(void);
int encode(void);
int serv(void);
int serv_udp(void);
int serv_tcp(void);
// A sample request handler: prints the body's member "key", replies
// {"code": 200, "etat": "ok"}. Always 1.
int handler(int client_id, json_doc* body);
// Notifies client 0, if registered, with POST test {"etat": "ok", "value": 42}.
void notify(void);
