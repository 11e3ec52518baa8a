// A named handler list: a doubly linked list of (name, handler) entries with
// unique names, in order of addition. Names match as whole texts, byte for
// byte. The list owns its entries and their name copies.
#pragma once

struct json_doc;

// A request handler: (client id, request body or null for GET). -1 means failure.
typedef int (*request_handler)(int client_id, json_doc* body);

struct arraylist_node {
  char* name;                  // the entry's own copy of its name
  request_handler handler_fn;  // called for this name
  arraylist_node* prev;        // null for the first entry
  arraylist_node* next;        // null for the last entry
};

struct arraylist {
  arraylist_node* first;  // null when empty
  arraylist_node* last;   // null when empty
  int entry_count;        // number of entries
};

// Makes the list empty; releases nothing.
void arraylist_ini(arraylist* list);
// Adds (a copy of) name with handler; an entry of the same name is replaced
// and the new one goes to the end. The new entry, or null if memory is exhausted.
arraylist_node* arraylist_add(arraylist* list, const char* name, request_handler handler);
// The entry named name, or null.
arraylist_node* arraylist_search(const arraylist* list, const char* name);
// The result of the handler registered under name, called with (client_id,
// body); -1 when there is none.
int arraylist_call(const arraylist* list, const char* name, int client_id, json_doc* body);
// Unlinks and releases entry, which must belong to list.
void arraylist_delete(arraylist* list, arraylist_node* entry);
// 1 when an entry named name was removed, else 0.
int arraylist_remove(arraylist* list, const char* name);
// Removes and releases every entry.
void arraylist_clean(arraylist* list);
