#include "game/client.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <type_traits>

#include "net/server_tcp.h"

clientlist clist = {0, nullptr};
int32_t id = 0;

namespace {

// A registered client as the registry allocates it. The public record comes
// first, so a client* handed out is the address of its client_record.
struct client_record {
  client pub;
  // One lock per connection, held for each whole send on it, so that
  // messages never interleave and a stalled connection delays only itself.
  std::mutex send_lock[2];  // indexed by CLIENT_REQUEST, CLIENT_NOTIFICATION
  // Guards readers and request_open; closed is written under all three locks.
  std::mutex state_lock;
  bool closed = false;          // removed or cleaned: no send or receive may start
  bool request_open = true;     // the request connection is still to be closed
  int readers = 0;              // receives in progress on the request connection
  std::atomic<int> refs{1};     // the registry's, plus one per holder
  client_slot* slot = nullptr;  // registry lock; null once the registry is cleaned
};
static_assert(std::is_standard_layout_v<client_record>, "client must be at offset 0");

client_record* record_of(client* c) {
  return reinterpret_cast<client_record*>(c);
}

// Guards clist, id, slot_index, index_capacity, tail and every record's slot.
std::mutex registry_lock;
client_slot** slot_index = nullptr;  // slot_index[k] is the slot at position k
int index_capacity = 0;
client_slot* tail = nullptr;  // the last slot, null when the list is empty

void hold(client_record* rec) {
  rec->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(client_record* rec) {
  if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Both connections were closed when the client was removed or cleaned; the
  // copies are plain records now (their listening socket is the acceptor's).
  std::free(rec->pub.request);
  std::free(rec->pub.notification);
  delete rec;
}

// Closes both connections once, after any send in progress on them. A
// receive in progress keeps the request connection open, so that its
// descriptor number cannot be reused under it: the connection is only shut
// down here, which wakes the receive, and the receive closes it on its way out.
void close_record(client_record* rec) {
  std::scoped_lock guard(rec->send_lock[CLIENT_REQUEST], rec->send_lock[CLIENT_NOTIFICATION],
                         rec->state_lock);
  if (rec->closed) return;
  rec->closed = true;
  if (rec->readers > 0) {
    shutdown(rec->pub.request->conn_fd, SHUT_RDWR);
  } else {
    server_close_client(rec->pub.request);
    rec->request_open = false;
  }
  server_close_client(rec->pub.notification);
}

// The slot at position n, or null; registry lock held.
client_slot* slot_at(int n) {
  if (n < 0 || n >= clist.slot_count) return nullptr;
  return slot_index[n];
}

// Makes room for one more slot in the index; registry lock held.
bool reserve_slot() {
  if (clist.slot_count < index_capacity) return true;
  int capacity = index_capacity ? index_capacity * 2 : 16;
  void* grown = std::realloc(slot_index, sizeof(client_slot*) * static_cast<size_t>(capacity));
  if (!grown) return false;
  slot_index = static_cast<client_slot**>(grown);
  index_capacity = capacity;
  return true;
}

}  // namespace

int add_client(server_endpoint* request, server_endpoint* notification) {
  if (!request || !notification) return -1;
  client_record* rec = new (std::nothrow) client_record;
  auto* slot = static_cast<client_slot*>(std::malloc(sizeof(client_slot)));
  if (rec) {
    rec->pub.request = server_clone(request);
    rec->pub.notification = server_clone(notification);
  }
  if (!rec || !slot || !rec->pub.request || !rec->pub.notification) {
    if (rec) {
      std::free(rec->pub.request);
      std::free(rec->pub.notification);
    }
    delete rec;
    std::free(slot);
    return -1;
  }
  std::lock_guard<std::mutex> guard(registry_lock);
  if (!reserve_slot()) {
    std::free(rec->pub.request);
    std::free(rec->pub.notification);
    delete rec;
    std::free(slot);
    return -1;
  }
  // An id is its position: the counter always equals the number of slots.
  int position = clist.slot_count;
  rec->pub.id = position;
  rec->slot = slot;
  slot->removed = 0;
  slot->record = &rec->pub;
  slot->next = nullptr;
  if (tail) {
    tail->next = slot;
  } else {
    clist.first = slot;
  }
  tail = slot;
  slot_index[position] = slot;
  clist.slot_count = position + 1;
  ::id = position + 1;
  return position;
}

client* get_client(int n) {
  std::lock_guard<std::mutex> guard(registry_lock);
  client_slot* slot = slot_at(n);
  return slot && !slot->removed ? slot->record : nullptr;
}

void remove_client(int n) {
  client_record* rec;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    client_slot* slot = slot_at(n);
    if (!slot || slot->removed) return;
    slot->removed = 1;
    rec = record_of(slot->record);
    hold(rec);
  }
  // Closing waits for a send in progress on the client: not under the
  // registry lock, which would stall every other thread meanwhile.
  close_record(rec);
  release(rec);
}

void clean_clientlist(void) {
  client_slot* slot;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    slot = clist.first;
    for (client_slot* s = slot; s; s = s->next) record_of(s->record)->slot = nullptr;
    clist.first = nullptr;
    clist.slot_count = 0;
    ::id = 0;
    tail = nullptr;
    std::free(slot_index);
    slot_index = nullptr;
    index_capacity = 0;
  }
  // The detached list is this call's alone now.
  while (slot) {
    client_slot* next = slot->next;
    client_record* rec = record_of(slot->record);
    close_record(rec);  // nothing to do for a removed client
    release(rec);
    std::free(slot);
    slot = next;
  }
}

int get_number_client(void) {
  std::lock_guard<std::mutex> guard(registry_lock);
  return clist.slot_count;
}

client* client_acquire(int n) {
  std::lock_guard<std::mutex> guard(registry_lock);
  client_slot* slot = slot_at(n);
  if (!slot || slot->removed) return nullptr;
  hold(record_of(slot->record));
  return slot->record;
}

void client_release(client* c) {
  if (c) release(record_of(c));
}

client** client_snapshot(int* count) {
  *count = 0;
  std::lock_guard<std::mutex> guard(registry_lock);
  if (clist.slot_count == 0) return nullptr;
  auto* clients =
      static_cast<client**>(std::malloc(sizeof(client*) * static_cast<size_t>(clist.slot_count)));
  if (!clients) {
    *count = -1;
    return nullptr;
  }
  int n = 0;
  for (int k = 0; k < clist.slot_count; ++k) {
    client_slot* slot = slot_index[k];
    if (slot->removed) continue;
    hold(record_of(slot->record));
    clients[n++] = slot->record;
  }
  if (n == 0) {
    std::free(clients);
    return nullptr;
  }
  *count = n;
  return clients;
}

void client_release_all(client** clients, int count) {
  for (int k = 0; k < count; ++k) release(record_of(clients[k]));
  std::free(clients);
}

int client_send(client* c, int connection, const char* text) {
  client_record* rec = record_of(c);
  int which = connection == CLIENT_NOTIFICATION ? CLIENT_NOTIFICATION : CLIENT_REQUEST;
  std::lock_guard<std::mutex> guard(rec->send_lock[which]);
  if (rec->closed) return -1;
  server_endpoint* ep = which == CLIENT_NOTIFICATION ? c->notification : c->request;
  return ep->send_fn(ep, text) == 1 ? 1 : 0;
}

int64_t client_receive(client* c, char* buffer, size_t size) {
  client_record* rec = record_of(c);
  {
    std::lock_guard<std::mutex> guard(rec->state_lock);
    if (rec->closed) return -2;
    ++rec->readers;
  }
  int64_t n = c->request->receive_fn(c->request, buffer, size);
  std::lock_guard<std::mutex> guard(rec->state_lock);
  --rec->readers;
  if (!rec->closed) return n;
  // Removed meanwhile: the last receive out closes what the removal left
  // open. No send can be in progress on it any more.
  if (rec->readers == 0 && rec->request_open) {
    server_close_client(c->request);
    rec->request_open = false;
  }
  return -2;
}

int client_is_removed(client* c) {
  client_record* rec = record_of(c);
  std::lock_guard<std::mutex> guard(rec->state_lock);
  return rec->closed ? 1 : 0;
}

void client_remove(client* c) {
  client_record* rec = record_of(c);
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    if (rec->slot) rec->slot->removed = 1;
  }
  close_record(rec);
}
