#include "support/arraylist.h"

#include <cstdlib>
#include <cstring>

namespace {

// The entry whose name equals name over its whole length, or null.
arraylist_node* find(const arraylist* list, const char* name) {
  for (arraylist_node* node = list->first; node; node = node->next) {
    if (std::strcmp(node->name, name) == 0) return node;
  }
  return nullptr;
}

// Takes node out of the list and releases it with its name copy.
void unlink(arraylist* list, arraylist_node* node) {
  if (node->prev) {
    node->prev->next = node->next;
    if (node->next) {
      node->next->prev = node->prev;
    } else {
      list->last = node->prev;
    }
  } else if (node->next) {
    node->next->prev = nullptr;
    list->first = node->next;
  } else {
    list->first = nullptr;
    list->last = nullptr;
  }
  std::free(node->name);
  std::free(node);
  --list->entry_count;
}

}  // namespace

void arraylist_ini(arraylist* list) {
  list->first = nullptr;
  list->last = nullptr;
  list->entry_count = 0;
}

arraylist_node* arraylist_add(arraylist* list, const char* name, request_handler handler) {
  // Everything is allocated before the list is touched, so exhausted memory
  // leaves an entry of the same name in place.
  size_t length = std::strlen(name);
  char* copy = static_cast<char*>(std::calloc(length + 1, 1));
  arraylist_node* node = static_cast<arraylist_node*>(std::malloc(sizeof(arraylist_node)));
  if (!copy || !node) {
    std::free(copy);
    std::free(node);
    return nullptr;
  }
  std::memcpy(copy, name, length);

  // A replacing entry goes to the end.
  if (arraylist_node* old = find(list, name)) unlink(list, old);

  node->name = copy;
  node->handler_fn = handler;
  node->next = nullptr;
  node->prev = list->last;
  if (list->last) {
    list->last->next = node;
  } else {
    list->first = node;
  }
  list->last = node;
  ++list->entry_count;
  return node;
}

arraylist_node* arraylist_search(const arraylist* list, const char* name) {
  return find(list, name);
}

int arraylist_call(const arraylist* list, const char* name, int client_id, json_doc* body) {
  arraylist_node* node = find(list, name);
  // An entry without a function handles nothing: a request for it fails
  // like one for a name that is not there.
  return node && node->handler_fn ? node->handler_fn(client_id, body) : -1;
}

void arraylist_delete(arraylist* list, arraylist_node* entry) {
  if (list->entry_count == 0 || !entry) return;
  unlink(list, entry);
}

int arraylist_remove(arraylist* list, const char* name) {
  arraylist_node* node = find(list, name);
  if (!node) return 0;
  unlink(list, node);
  return 1;
}

void arraylist_clean(arraylist* list) {
  while (list->first) unlink(list, list->first);
  arraylist_ini(list);
}
