// The named handler list: order, whole-name matching, replacement, removal
// and the links that each of them leaves behind.
#include "support/arraylist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The return values 1, 2 and -1 tell the tests which handler ran, since arraylist_call hands them
// back. A missing name also gives -1, so a failing handler cannot be told from an absent one by
// the result alone.
int handler_one(int, json_doc*) {
  return 1;
}
int handler_two(int, json_doc*) {
  return 2;
}
int handler_failing(int, json_doc*) {
  return -1;
}

// Overwritten by each call of handler_recording and never reset, so a test has to make its own
// call before reading them.
int seen_client = 0;
json_doc* seen_body = nullptr;
int handler_recording(int client_id, json_doc* body) {
  seen_client = client_id;
  seen_body = body;
  return 1;
}

// The names from first to last, after checking that the backward links, the
// ends and the count agree with the forward walk.
std::vector<std::string> walk(const arraylist& list) {
  std::vector<std::string> names;
  std::vector<const arraylist_node*> nodes;
  // Starts null because the first entry must have no predecessor.
  const arraylist_node* prev = nullptr;
  for (const arraylist_node* n = list.first; n; n = n->next) {
    // A non-fatal check, so a broken backward link is reported and the walk still returns the
    // names for the caller to compare.
    EXPECT_EQ(n->prev, prev) << "at " << n->name;
    names.emplace_back(n->name);
    nodes.push_back(n);
    prev = n;
  }
  // After the loop prev is the entry visited last, or null for an empty list, so one comparison
  // covers both cases.
  EXPECT_EQ(list.last, prev);
  EXPECT_EQ(list.entry_count, static_cast<int>(names.size()));
  EXPECT_EQ(list.first == nullptr, list.last == nullptr);
  return names;
}

// A list filled with names in order, released at the end of the scope.
struct List {
  arraylist l;
  explicit List(const std::vector<std::string>& names = {}) {
    arraylist_ini(&l);
    // EXPECT rather than ASSERT: a fatal assertion returns from the function with a void
    // expression, which a constructor does not allow. Names should be distinct, because adding one
    // again moves its entry to the end.
    for (const auto& n : names) EXPECT_NE(arraylist_add(&l, n.c_str(), handler_one), nullptr);
  }
  ~List() { arraylist_clean(&l); }
  // A copied struct would point at the same entries, and both destructors would then clean them.
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

TEST(Arraylist, EmptyListFindsNothingAndChangesNothing) {
  List list;
  List other({"x"});
  EXPECT_EQ(arraylist_search(&list.l, "x"), nullptr);
  EXPECT_EQ(arraylist_search(&list.l, ""), nullptr);
  EXPECT_EQ(arraylist_call(&list.l, "x", 0, nullptr), -1);
  EXPECT_EQ(arraylist_remove(&list.l, "x"), 0);
  // The entry belongs to the other list. The two walks below check that neither list changed: this
  // one stays empty, and the other still holds x with a count of 1.
  arraylist_delete(&list.l, other.l.first);
  arraylist_clean(&list.l);
  EXPECT_EQ(walk(list.l), std::vector<std::string>{});
  EXPECT_EQ(walk(other.l), std::vector<std::string>{"x"});
}

TEST(Arraylist, MatchesWholeNamesOnly) {
  struct Row {
    std::vector<std::string> entries;
    const char* wanted;
    const char* found;  // name of the entry found, or null
  };
  const std::vector<std::string> game = {"game", "game/list"};
  const std::vector<std::string> with_empty = {"game", "", "game/list"};
  // The near misses are one character short, one too long, another case and a trailing slash. The
  // empty name is found only where an entry was registered under it, so the same lookup fails in
  // game and succeeds in with_empty.
  const Row rows[] = {
      {game, "game/list", "game/list"}, {game, "game", "game"},     {game, "game/lis", nullptr},
      {game, "game/listx", nullptr},    {game, "Game", nullptr},    {game, "game/", nullptr},
      {game, "gam", nullptr},           {game, "", nullptr},        {with_empty, "", ""},
      {with_empty, "game", "game"},     {with_empty, " ", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("looking up \"") + row.wanted + "\" among " +
                 std::to_string(row.entries.size()) + " entries");
    List list(row.entries);
    arraylist_node* node = arraylist_search(&list.l, row.wanted);
    if (!row.found) {
      EXPECT_EQ(node, nullptr);
      EXPECT_EQ(arraylist_call(&list.l, row.wanted, 0, nullptr), -1);
      EXPECT_EQ(arraylist_remove(&list.l, row.wanted), 0);
      EXPECT_EQ(walk(list.l), row.entries);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node->name, row.found);
      // 1 is the result of handler_one, which List gives to its entries, so the call did reach a
      // handler.
      EXPECT_EQ(arraylist_call(&list.l, row.wanted, 0, nullptr), 1);
    }
  }
}

TEST(Arraylist, ReplacingEntryTakesTheNewHandlerAndMovesToTheEnd) {
  List list;
  // A writable array, so that the caller's text can be changed after the entry is added.
  char name[] = "a";
  ASSERT_NE(arraylist_add(&list.l, name, handler_one), nullptr);
  ASSERT_NE(arraylist_add(&list.l, "b", handler_one), nullptr);
  arraylist_node* again = arraylist_add(&list.l, "a", handler_two);
  ASSERT_NE(again, nullptr);
  // The list held a, b before. An old entry left in place would show up as a third name here.
  EXPECT_EQ(walk(list.l), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(list.l.last, again);
  EXPECT_EQ(again->handler_fn, handler_two);
  EXPECT_EQ(arraylist_call(&list.l, "a", 0, nullptr), 2);

  // The entry keeps its own copy of the name.
  name[0] = 'z';
  EXPECT_EQ(arraylist_search(&list.l, "a"), again);
  // Compares the two addresses, not the text.
  EXPECT_NE(again->name, name);

  // Replacing the last entry keeps it last.
  ASSERT_NE(arraylist_add(&list.l, "a", handler_one), nullptr);
  EXPECT_EQ(walk(list.l), (std::vector<std::string>{"b", "a"}));
}

TEST(Arraylist, CallPassesClientAndBodyThroughAndReturnsTheHandlersResult) {
  List list;
  ASSERT_NE(arraylist_add(&list.l, "record", handler_recording), nullptr);
  ASSERT_NE(arraylist_add(&list.l, "fail", handler_failing), nullptr);
  int marker = 0;
  // The address of an int stands in for a document. This works only because the handlers here
  // never dereference the body.
  json_doc* body = reinterpret_cast<json_doc*>(&marker);
  EXPECT_EQ(arraylist_call(&list.l, "record", 42, body), 1);
  EXPECT_EQ(seen_client, 42);
  EXPECT_EQ(seen_body, body);
  // Different arguments from the first call, so values left over from it cannot satisfy the
  // checks. The negative id must arrive unchanged too.
  EXPECT_EQ(arraylist_call(&list.l, "record", -3, nullptr), 1);
  EXPECT_EQ(seen_client, -3);
  EXPECT_EQ(seen_body, nullptr);
  EXPECT_EQ(arraylist_call(&list.l, "fail", 1, body), -1);
  // An entry registered without a function fails the call instead of crashing.
  ASSERT_NE(arraylist_add(&list.l, "off", nullptr), nullptr);
  EXPECT_EQ(arraylist_call(&list.l, "off", 1, body), -1);
}

TEST(Arraylist, RemovingRelinksTheNeighbours) {
  struct Row {
    const char* removed;
    int result;
    std::vector<std::string> left;
  };
  // The first, middle and last entry, then an absent name. Removing b, for instance, must join a
  // and c in both directions, which walk checks.
  const Row rows[] = {
      {"a", 1, {"b", "c"}},
      {"b", 1, {"a", "c"}},
      {"c", 1, {"a", "b"}},
      {"d", 0, {"a", "b", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("removing ") + row.removed);
    List list({"a", "b", "c"});
    EXPECT_EQ(arraylist_remove(&list.l, row.removed), row.result);
    EXPECT_EQ(walk(list.l), row.left);
    EXPECT_EQ(arraylist_search(&list.l, row.removed), nullptr);

    // The same through the entry itself.
    List by_entry({"a", "b", "c"});
    // For d the search gives null, nothing is deleted and all three names must remain.
    if (arraylist_node* node = arraylist_search(&by_entry.l, row.removed)) {
      arraylist_delete(&by_entry.l, node);
    }
    EXPECT_EQ(walk(by_entry.l), row.left);
  }
}

TEST(Arraylist, EmptiedListsFillAgainWithoutReinitialising) {
  List list({"only"});
  EXPECT_EQ(arraylist_remove(&list.l, "only"), 1);
  EXPECT_EQ(list.l.first, nullptr);
  EXPECT_EQ(list.l.last, nullptr);
  EXPECT_EQ(list.l.entry_count, 0);
  arraylist_node* node = arraylist_add(&list.l, "next", handler_two);
  ASSERT_NE(node, nullptr);
  // A sole entry is both ends of the list, and its null links show that nothing of the removed
  // entry is still attached.
  EXPECT_EQ(list.l.first, node);
  EXPECT_EQ(list.l.last, node);
  EXPECT_EQ(node->prev, nullptr);
  EXPECT_EQ(node->next, nullptr);

  for (const char* n : {"x", "y", "z"}) ASSERT_NE(arraylist_add(&list.l, n, handler_one), nullptr);
  arraylist_clean(&list.l);
  EXPECT_EQ(walk(list.l), std::vector<std::string>{});
  // Added straight after arraylist_clean with no arraylist_ini between, so cleaning must leave the
  // list ready for use.
  for (const char* n : {"p", "q"}) ASSERT_NE(arraylist_add(&list.l, n, handler_one), nullptr);
  EXPECT_EQ(walk(list.l), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(arraylist_call(&list.l, "q", 0, nullptr), 1);
}

}  // namespace
