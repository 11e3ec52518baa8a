// The game server: discovery responder, connection acceptor, client threads,
// request dispatch, replies and notifications.
//
// Call ini_server, then add_handler for each handler, then launch_udp_server
// and launch_tcp_server. Results are 1 for success and 0 for failure, each
// failure with its diagnostic line on standard error.
//
// The functions are implemented in game/pyrolabyrinth_server.cpp (handler
// tables, client threads, request dispatch), game/discovery.cpp,
// game/acceptor.cpp and game/replies.cpp.
//
// Threads: each launch leaves one detached thread running until
// stop_server; every client is served on a detached thread of its own, which
// reads one request at a time and ends, removing its client, after three
// failed requests in a row, or quietly once its client has been removed from
// elsewhere or the registry cleaned. Handlers run on the thread of the client
// whose request they serve.
//
// Connections are paired by peer address, whichever of the two arrives
// first; one that finds no partner within kPairingLimitMs is closed (line
// 121). Requests are cut from each request connection's byte stream, so they
// may arrive joined, split or pipelined (see game/request_stream.h). Sends
// never wait for a peer: what the kernel does not take is queued on the
// connection, within the limits of game/client.h.
#pragma once

#include "../json/json_encoder.h"
#include "../json/json_parser.h"
#include "../net/server_tcp.h"
#include "../support/arraylist.h"
#include "client.h"

// Handler tables by method; filled before the launches, only read afterwards.
extern arraylist get;
extern arraylist post;

// The two listening endpoints of a TCP launch, owned by its acceptor thread.
struct tcp_servers {
  server_endpoint* request;       // listens on port p
  server_endpoint* notification;  // listens on port p + 1
};

// Empties the handler tables.
void ini_server(void);
// Registers handler under resource in post ("POST") or get ("GET"); any other
// method registers nothing.
void add_handler(const char* method, const char* resource, request_handler handler);

// Answers discovery probes on UDP port from a thread of its own.
int launch_udp_server(int port);
// Body of the discovery thread; its argument is the bound UDP endpoint.
void* udp_thread(void* endpoint);
// Sets the game server's description that every discovery thread answers the
// info probe with (see game/protocol.h): text, a JSON object of at most
// max_info_answer bytes, is copied under a lock, so it may change at any time
// from any thread, and each answer is one whole text. 1, or 0 for a null text
// or one too long for one datagram, which leaves the description as it was.
// An empty text stops answering the info probe; so it is before the first call.
int set_discovery_info(const char* text);

// Listens on TCP port (requests) and port + 1 (notifications) and accepts
// clients in pairs from a thread of its own. port must be 1 to 65534 so that
// both are ports; a failed launch leaves nothing open.
int launch_tcp_server(int port);
// Body of the acceptor thread; its argument is a heap tcp_servers.
void* tcp_thread(void* servers);
// Body of a client thread; its argument is the client's id, by value
// (intptr_t cast to a pointer).
void* client_thread(void* id);

// Stops what the launches started, and returns once it has all ended:
// discovery and the acceptors close their sockets and end; then every
// client leaves as a removed client does (its connections closed, the
// removal handler called once for it on its own thread) and its thread
// ends; then the writer threads end. The process's threads and descriptors
// are then those it had before the first launch, and the launches may be
// called again (ini_server is not needed: the handlers stay). Call it from
// a thread of the game's own, once its other threads have stopped sending;
// from a handler or the removal handler it would wait for itself, and
// returns 0 with line 301. 1 otherwise, also when nothing was launched.
int stop_server(void);
// The usual end of a game server's main, after the launches: waits until
// SIGINT or SIGTERM reaches the process (whichever thread it reaches), then
// puts back what those signals did before and calls stop_server. The
// signal's number, or 0 with line 307 when the signals could not be caught
// (or 301, as for stop_server).
int serve_until_signal(void);

// Serves the next request of c's byte stream, reading as much as it needs,
// and dispatches it. 1 when a handler was found and did not return -1, else 0
// with its line (also for a request that timed out or was too long); 0
// without a line when c has been removed. One thread at a time per client.
int receive_client(client* c);

// Called once for each client that leaves the registry (three failed
// requests, its connection failed, a queue past its limits, remove_client or
// clean_clientlist), with its id, on that client's own thread right after the
// removal, with no lock of the runtime held: a game's departures, as they
// happen. Null (the default) calls nothing. Set it before the launches.
typedef void (*removal_handler)(int id);
void set_removal_handler(removal_handler handler);

// Sends the builder's JSON text and a newline on client id's request connection.
int send_client(int id, const json_builder* builder);
// Sends "method resource\n<json>\n" on c's notification connection. c is a
// record from get_client; a null or removed client fails with line 286.
int notify_client(client* c, const char* method, const char* resource, const json_builder* builder);
// Notifies every registered client, rendering the builder once; a failed
// notification does not stop the others. 1 when every attempt succeeded (or
// there was none), 0 with one line 286 for each failure.
int notify_all(const char* method, const char* resource, const json_builder* builder);
// Notifies the clients ids[0, count) with one text, rendering the builder
// once: the players of a level told of one event. The text is queued for
// each client and written by the runtime's writer threads, many messages to a
// system call, so that a caller may hold its own lock meanwhile and the
// clients it notifies in one order see their notifications in that order.
// A client that is gone or leaving (removed, or removed now for a queue past
// its limits) is passed over without a line: the removal handler tells the
// game, and a crowd leaving at once costs the others nothing. 1 when every
// id named a client once (or count is 0); else 0 with one line 286 for the
// fan-out, its detail the count ("3 clients") of ids that never named one,
// the others notified all the same.
int notify_clients(const int* ids, int count, const char* method, const char* resource,
                   const json_builder* builder);
