#include "game/client.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "game/client_record.h"
#include "game/registry.h"

clientlist clist = {0, nullptr};
int32_t id = 0;

namespace {

// The registered clients at one moment. Readers hold a set while they visit
// it. A set holds the set that replaced it, so that sets go in the order
// they were made; the registry's hold of a client removed when a set was
// replaced is given back when that set goes, once no visit can meet it.
struct live_set {
  client_live pub{0, nullptr};
  std::atomic<int> refs{1};
  live_set* newer = nullptr;
  std::vector<client*> members;
  std::vector<client_record*> retired;
};

void live_set_release(live_set* set) {
  while (set && set->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    for (client_record* rec : set->retired) record_release(rec);
    live_set* newer = set->newer;
    delete set;
    set = newer;
  }
}

// Serialises registrations, removals and cleans: each builds the next set
// outside the registry lock.
std::mutex membership_lock;
// Guards clist, id, slot_index, index_capacity, tail, current and every
// record's slot. Held for constant work only.
std::mutex registry_lock;
client_slot** slot_index = nullptr;  // slot_index[k] is the slot at position k
int index_capacity = 0;
client_slot* tail = nullptr;  // the last slot, null when the list is empty
live_set* current = new live_set;

// Makes current the set fresh, which replaces old; membership lock held.
// gone, if any, are the clients that old has and fresh has not.
void replace_set(live_set* old, live_set* fresh, std::vector<client_record*> gone) {
  fresh->pub.count = static_cast<int>(fresh->members.size());
  fresh->pub.clients = fresh->members.data();
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    current = fresh;
  }
  fresh->refs.fetch_add(1, std::memory_order_relaxed);
  old->newer = fresh;
  old->retired = std::move(gone);
  live_set_release(old);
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

void remove_record(client_record* rec, bool abort) {
  record_hold(rec);
  {
    std::lock_guard<std::mutex> membership(membership_lock);
    bool registered;
    {
      std::lock_guard<std::mutex> guard(registry_lock);
      registered = rec->slot != nullptr;
      if (registered) {
        rec->slot->removed = 1;
        rec->slot->record = nullptr;
        rec->slot = nullptr;
      }
    }
    if (registered) {
      live_set* old = current;
      auto* fresh = new live_set;
      fresh->members.reserve(old->members.size());
      for (client* member : old->members)
        if (member != &rec->pub) fresh->members.push_back(member);
      replace_set(old, fresh, {rec});
    }
  }
  // Closing waits for a send in progress on the client: not under the locks
  // of the registry, which would stall every other thread meanwhile.
  close_record(rec, abort);
  record_release(rec);
}

int add_client(server_endpoint* request, server_endpoint* notification) {
  return add_client_held(request, notification, nullptr);
}

int add_client_held(server_endpoint* request, server_endpoint* notification, client** held) {
  if (held) *held = nullptr;
  if (!request || !notification) return -1;
  client_record* rec = record_make(request, notification);
  auto* slot = static_cast<client_slot*>(std::malloc(sizeof(client_slot)));
  if (!rec || !slot) {
    if (rec) record_free(rec);
    std::free(slot);
    return -1;
  }
  std::lock_guard<std::mutex> membership(membership_lock);
  live_set* old = current;
  auto* fresh = new live_set;
  fresh->members.reserve(old->members.size() + 1);
  fresh->members = old->members;
  fresh->members.push_back(&rec->pub);
  int position;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    if (!reserve_slot()) {
      record_free(rec);
      std::free(slot);
      delete fresh;
      return -1;
    }
    // An id is its position: the counter always equals the number of slots.
    position = clist.slot_count;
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
    // Taken before anyone can remove it, so that the holder sees the
    // removal however soon it comes.
    if (held) {
      record_hold(rec);
      *held = &rec->pub;
    }
  }
  replace_set(old, fresh, {});
  return position;
}

// The client registered in slot, if any and not about to be removed;
// registry lock held.
static client* present(client_slot* slot) {
  if (!slot || slot->removed) return nullptr;
  return record_of(slot->record)->leaving.load(std::memory_order_acquire) ? nullptr : slot->record;
}

client* get_client(int n) {
  std::lock_guard<std::mutex> guard(registry_lock);
  return present(slot_at(n));
}

void remove_client(int n) {
  client_record* rec;
  {
    std::lock_guard<std::mutex> guard(registry_lock);
    client_slot* slot = slot_at(n);
    if (!slot || slot->removed) return;
    rec = record_of(slot->record);
    record_hold(rec);
  }
  remove_record(rec, false);
  record_release(rec);
}

void clean_clientlist(void) {
  client_slot* slot;
  std::vector<client*> members;
  {
    std::lock_guard<std::mutex> membership(membership_lock);
    live_set* old = current;
    members = old->members;
    std::vector<client_record*> gone;
    gone.reserve(members.size());
    {
      std::lock_guard<std::mutex> guard(registry_lock);
      slot = clist.first;
      for (client* member : members) {
        client_record* rec = record_of(member);
        rec->slot = nullptr;
        record_hold(rec);  // for the closing below
        gone.push_back(rec);
      }
      clist.first = nullptr;
      clist.slot_count = 0;
      ::id = 0;
      tail = nullptr;
      std::free(slot_index);
      slot_index = nullptr;
      index_capacity = 0;
    }
    replace_set(old, new live_set, std::move(gone));
  }
  // The detached slots are this call's alone now.
  while (slot) {
    client_slot* next = slot->next;
    std::free(slot);
    slot = next;
  }
  for (client* member : members) {
    close_record(record_of(member), false);
    record_release(record_of(member));
  }
}

int get_number_client(void) {
  std::lock_guard<std::mutex> guard(registry_lock);
  return clist.slot_count;
}

client* client_acquire(int n) {
  std::lock_guard<std::mutex> guard(registry_lock);
  client* c = present(slot_at(n));
  if (c) record_hold(record_of(c));
  return c;
}

void client_release(client* c) {
  if (c) record_release(record_of(c));
}

const client_live* client_live_acquire(void) {
  std::lock_guard<std::mutex> guard(registry_lock);
  current->refs.fetch_add(1, std::memory_order_relaxed);
  return &current->pub;
}

const client_live* client_resolve(const int* ids, int count, client** out, int* unknown) {
  std::lock_guard<std::mutex> guard(registry_lock);
  // Every client registered now is in the current set, which the visit holds.
  current->refs.fetch_add(1, std::memory_order_relaxed);
  int never = 0;
  for (int k = 0; k < count; ++k) {
    client_slot* slot = slot_at(ids[k]);
    out[k] = present(slot);
    if (!slot) ++never;
  }
  if (unknown) *unknown = never;
  return &current->pub;
}

void client_live_hold(const client_live* live) {
  reinterpret_cast<live_set*>(const_cast<client_live*>(live))
      ->refs.fetch_add(1, std::memory_order_relaxed);
}

void client_live_release(const client_live* live) {
  // pub is the first member of its set.
  live_set_release(reinterpret_cast<live_set*>(const_cast<client_live*>(live)));
}

int client_is_removed(client* c) {
  client_record* rec = record_of(c);
  std::lock_guard<std::mutex> guard(rec->state_lock);
  return record_gone(rec) ? 1 : 0;
}

void client_remove(client* c) {
  client_record* rec = record_of(c);
  // One handed over to its writer is reset, as its writer would.
  remove_record(rec, rec->leaving.load(std::memory_order_acquire));
}
