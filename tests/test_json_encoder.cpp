// The JSON builder: member texts, escaping, joining, and the running length.
#include "json/json_encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "json/json_encoder_internal.h"

namespace {

// A builder that is cleaned at the end of the scope.
struct Builder {
  // The tests hand this raw struct to add_object as the inner builder, while get() serves the
  // functions that take a pointer.
  json_builder b;
  Builder() { ini_encoder(&b); }
  ~Builder() { clean_json_encoder(&b); }
  // A copy would hold the same member pointers, and both destructors would then release the same
  // list.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  json_builder* operator->() { return &b; }
  json_builder* get() { return &b; }
};

// json_encode's text, released; also checks that a builder whose members
// were all counted has the length of its text.
std::string encode(const json_builder* b, bool counted = true) {
  char* text = json_encode(b);
  // Building a std::string from a null pointer is undefined, so a failed encode becomes a marker
  // text that the caller's comparison reports.
  if (!text) return "<null>";
  std::string out = text;
  std::free(text);
  // Written into a buffer of the caller's, the text is the same, of the
  // announced length, and nothing is written past it.
  std::string into(json_encode_length(b) + 1, '#');
  // The buffer is one byte longer than the announced length, and the returned pointer must stop
  // just before that byte. For an empty builder "###" becomes "{}#". The last '#' also shows that
  // json_encode_to writes no terminating null, unlike json_encode.
  char* end = json_encode_to(b, into.data());
  EXPECT_EQ(end - into.data(), static_cast<long>(into.size()) - 1);
  EXPECT_EQ(into, out + "#");
  // An empty builder is left out because its length is 0 while its text "{}" has two characters.
  // Callers pass counted as false once add_node, delete_node or a text set by hand has made length
  // differ from the members.
  if (counted && b->first) {
    EXPECT_EQ(b->length, static_cast<int>(out.size())) << out;
  }
  return out;
}

// The text of a builder's only member.
std::string member_of(const std::function<void(json_builder*)>& add) {
  Builder b;
  add(b.get());
  std::string text = encode(b.get());
  EXPECT_GE(text.size(), 2u);
  // Drops the outer braces, so {"x": -5} gives "x": -5 and the case tables can list the bare
  // member.
  return text.substr(1, text.size() - 2);
}

// One adder call and the exact member text it must give, without the braces around it. The call
// gets a fresh builder, so cases cannot affect each other.
struct MemberCase {
  const char* what;
  std::function<void(json_builder*)> add;
  std::string member;
};

void run_member_cases(const std::vector<MemberCase>& cases) {
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(member_of(c.add), c.member);
  }
}

TEST(JsonEncoder, EmptyBuilderWritesBraces) {
  Builder b;
  EXPECT_EQ(b->length, 0);
  EXPECT_EQ(encode(b.get()), "{}");
}

TEST(JsonEncoder, TypedAdderMemberTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Digits past the precision are cut, not rounded: 25.698 at 2 gives 25.69 and 12.7 at 0 gives
  // 12. A precision of 40 is held to 9 decimals and -1 to none. The sign survives a cut to zero,
  // as in -0.00. JSON has no infinity, so it is written as 1e999, a valid number too large for a
  // double.
  run_member_cases({
      {"integer -5", [](json_builder* b) { add_integer(b, "x", -5); }, "\"x\": -5"},
      {"integer 0", [](json_builder* b) { add_integer(b, "x", 0); }, "\"x\": 0"},
      {"integer min", [](json_builder* b) { add_integer(b, "x", INT_MIN); }, "\"x\": -2147483648"},
      {"boolean 2", [](json_builder* b) { add_boolean(b, "flag", 2); }, "\"flag\": true"},
      {"boolean 0", [](json_builder* b) { add_boolean(b, "flag", 0); }, "\"flag\": false"},
      {"empty string", [](json_builder* b) { add_string(b, "", ""); }, "\"\": \"\""},
      {"array unquoted", [](json_builder* b) { add_array(b, "tab", "[1, 2]"); }, "\"tab\": [1, 2]"},
      {"number 27.8", [](json_builder* b) { add_number(b, "p", 1, 27.8); }, "\"p\": 27.8"},
      {"number 12.7", [](json_builder* b) { add_number(b, "p", 0, 12.7); }, "\"p\": 12"},
      {"number 25.698", [](json_builder* b) { add_number(b, "nb", 2, 25.698); }, "\"nb\": 25.69"},
      {"number in double precision", [](json_builder* b) { add_number(b, "p", 3, 123456.789); },
       "\"p\": 123456.789"},
      {"number clamped", [](json_builder* b) { add_number(b, "p", 40, 0.5); },
       "\"p\": 0.500000000"},
      {"number below 0 precision", [](json_builder* b) { add_number(b, "p", -1, -7.9); },
       "\"p\": -7"},
      {"number cut to zero", [](json_builder* b) { add_number(b, "p", 2, -0.001); },
       "\"p\": -0.00"},
      {"number large", [](json_builder* b) { add_number(b, "p", 1, 1e20); },
       "\"p\": 100000000000000000000.0"},
      {"number NaN", [nan](json_builder* b) { add_number(b, "p", 2, nan); }, "\"p\": -nan"},
      {"number inf", [inf](json_builder* b) { add_number(b, "p", 2, inf); }, "\"p\": 1e999"},
      {"number -inf", [inf](json_builder* b) { add_number(b, "p", 2, -inf); }, "\"p\": -1e999"},
  });
}

TEST(JsonEncoder, AddNumberWritesHugeValuesInFull) {
  std::string text = member_of([](json_builder* b) { add_number(b, "p", 2, -1.5e300); });
  ASSERT_EQ(text.substr(0, 8), "\"p\": -15");
  // The name, colon and space take 5 characters, the minus sign 1, the whole part of 1.5e300 takes
  // 301 digits, and the point with two decimals 3. A fixed buffer sized for ordinary numbers would
  // not hold these 310 characters.
  EXPECT_EQ(text.size(), 5 + 1 + 301 + 3u);
  EXPECT_EQ(text.substr(text.size() - 3), ".00");
  // Reading the digits back must give the identical double, which shows that they are not just
  // padding of the right length.
  EXPECT_EQ(std::strtod(text.c_str() + 5, nullptr), -1.5e300);
}

TEST(JsonEncoder, EscapesNamesAndStringValues) {
  // Names go through the same escaping as string values, whichever adder takes them. Only quotes,
  // backslashes and bytes below 0x20 change; 0x7f, UTF-8 bytes, slashes and apostrophes pass as
  // they are. add_value takes a finished member and copies it unescaped, so its caller answers for
  // the syntax.
  run_member_cases({
      {"quote and backslash", [](json_builder* b) { add_string(b, "k", "a\"b\\c"); },
       "\"k\": \"a\\\"b\\\\c\""},
      {"short escapes", [](json_builder* b) { add_string(b, "k", "\n\r\t\b\f"); },
       "\"k\": \"\\n\\r\\t\\b\\f\""},
      {"other controls", [](json_builder* b) { add_string(b, "k", "\x01-\x1f"); },
       "\"k\": \"\\u0001-\\u001f\""},
      {"not controls", [](json_builder* b) { add_string(b, "k", "\x7f caf\xc3\xa9 / '"); },
       "\"k\": \"\x7f caf\xc3\xa9 / '\""},
      {"a value that would close the object",
       [](json_builder* b) { add_string(b, "k", "x\"}, \"admin\": true"); },
       "\"k\": \"x\\\"}, \\\"admin\\\": true\""},
      {"string name", [](json_builder* b) { add_string(b, "a\"b", "v"); }, "\"a\\\"b\": \"v\""},
      {"number name", [](json_builder* b) { add_number(b, "a\nb", 0, 1); }, "\"a\\nb\": 1"},
      {"integer name", [](json_builder* b) { add_integer(b, "\\", 1); }, "\"\\\\\": 1"},
      {"boolean name", [](json_builder* b) { add_boolean(b, "\"", 1); }, "\"\\\"\": true"},
      {"array name", [](json_builder* b) { add_array(b, "t\t", "[]"); }, "\"t\\t\": []"},
      {"object name",
       [](json_builder* b) {
         json_builder inner;
         ini_encoder(&inner);
         add_object(b, "o\x02", inner);
       },
       "\"o\\u0002\": {}"},
      {"ready-made member", [](json_builder* b) { add_value(b, "\"t\": \"a\nb\"q\""); },
       "\"t\": \"a\nb\"q\""},
  });
}

TEST(JsonEncoder, NullNameOrValueAddsNothing) {
  Builder b;
  add_string(b.get(), nullptr, "v");
  add_string(b.get(), "k", nullptr);
  add_number(b.get(), nullptr, 2, 1.0);
  add_integer(b.get(), nullptr, 1);
  add_boolean(b.get(), nullptr, 1);
  add_array(b.get(), "k", nullptr);
  // The builder is given as its own inner object here, but the null name alone must stop the call.
  add_object(b.get(), nullptr, b.b);
  add_value(b.get(), nullptr);
  add_node(b.get(), nullptr);
  EXPECT_EQ(b->first, nullptr);
  EXPECT_EQ(b->length, 0);
  EXPECT_EQ(encode(b.get()), "{}");
}

TEST(JsonEncoder, JoinsMembersInOrderWithTheirLength) {
  Builder b;
  add_integer(b.get(), "code", 200);
  add_string(b.get(), "etat", "ok");
  // The two braces take 2, the first member 11, the separator 2 and the second member 12, which
  // makes 27.
  EXPECT_EQ(b->length, 27);
  EXPECT_EQ(encode(b.get()), "{\"code\": 200, \"etat\": \"ok\"}");
  // Members form a doubly linked list with null at both ends, and the text follows its order.
  EXPECT_EQ(b->first->prev, nullptr);
  EXPECT_EQ(b->first->next, b->last);
  EXPECT_EQ(b->last->prev, b->first);
  EXPECT_EQ(b->last->next, nullptr);
}

TEST(JsonEncoder, NestsOneBuilderInAnother) {
  Builder a;
  add_string(a.get(), "name", "robert");
  add_number(a.get(), "nb", 2, 25.698);
  add_integer(a.get(), "int", 846);
  add_string(a.get(), "aze", "rty");
  add_boolean(a.get(), "bool", 0);
  add_value(a.get(), "\"test\": \"aze\nrty\"");
  const std::string a_text =
      "{\"name\": \"robert\", \"nb\": 25.69, \"int\": 846, \"aze\": \"rty\", \"bool\": false, "
      "\"test\": \"aze\nrty\"}";
  ASSERT_EQ(a_text.size(), 91u);
  EXPECT_EQ(encode(a.get()), a_text);

  Builder b;
  add_integer(b.get(), "vie", 42);
  add_object(b.get(), "obj", a.b);
  // The braces take 2, the first member 9, the separator 2, the name part "obj": with its space 7,
  // and the inner text 91, which makes 111.
  EXPECT_EQ(b->length, 111);
  EXPECT_EQ(encode(b.get()), "{\"vie\": 42, \"obj\": " + a_text + "}");
  // The inner builder is only read.
  EXPECT_EQ(encode(a.get()), a_text);
}

TEST(JsonEncoder, EmptyInnerBuilderStaysUsable) {
  Builder inner;
  Builder b;
  add_object(b.get(), "o", inner.b);
  EXPECT_EQ(encode(b.get()), "{\"o\": {}}");
  // add_object takes the inner text as it stands at the call, so a member added to the inner
  // builder later must not show up in the outer one.
  add_integer(inner.get(), "i", 1);
  EXPECT_EQ(encode(inner.get()), "{\"i\": 1}");
  EXPECT_EQ(encode(b.get()), "{\"o\": {}}");
}

TEST(JsonEncoder, EncodeLeavesTheBuilderUnchanged) {
  Builder b;
  add_integer(b.get(), "a", 1);
  char* first = json_encode(b.get());
  char* second = json_encode(b.get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each call returns its own block, which the caller must free, and later additions to the
  // builder leave earlier texts alone.
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, second);
  add_integer(b.get(), "b", 2);
  char* third = json_encode(b.get());
  EXPECT_STREQ(first, "{\"a\": 1}");
  EXPECT_STREQ(third, "{\"a\": 1, \"b\": 2}");
  std::free(first);
  std::free(second);
  std::free(third);
}

TEST(JsonEncoder, CleanEmptiesForReuse) {
  Builder b;
  add_string(b.get(), "x", "y");
  add_boolean(b.get(), "t", 1);
  // Cleaning brings back the state ini_encoder sets up. The Builder destructor cleans once more at
  // the end of the scope, so the members added afterwards are released too.
  clean_json_encoder(b.get());
  EXPECT_EQ(b->first, nullptr);
  EXPECT_EQ(b->last, nullptr);
  EXPECT_EQ(b->length, 0);
  EXPECT_EQ(encode(b.get()), "{}");
  add_integer(b.get(), "code", 200);
  EXPECT_EQ(encode(b.get()), "{\"code\": 200}");
}

TEST(JsonEncoder, UncountedAndReleasedMembersStayInsideTheResult) {
  // add_node members are not in length, and a member released by delete_node
  // writes nothing; json_encode sizes its block from the members themselves
  // (AddressSanitizer catches a write past it), and cleaning frees each
  // member once.
  Builder b;
  add_node(b.get(), "\"uncounted\": \"a long member text that length does not know of\"");
  EXPECT_EQ(b->length, 0);
  // The list already has a member although length is still 0, so the separator before this one
  // cannot be decided from length.
  add_integer(b.get(), "a", 1);
  add_node(b.get(), "\"z\": 0");
  EXPECT_EQ(encode(b.get(), false),
            "{\"uncounted\": \"a long member text that length does not know of\", \"a\": 1, "
            "\"z\": 0}");

  // The node stays linked with a null text, which is why b->first still reaches it below. The
  // encoder must skip it together with its separator, or the result would start with a comma.
  delete_node(b->first);
  EXPECT_EQ(b->first->text, nullptr);
  delete_node(b->first);  // a second release of the same member does nothing
  EXPECT_EQ(encode(b.get(), false), "{\"a\": 1, \"z\": 0}");
  delete_node(b->last);
  EXPECT_EQ(encode(b.get(), false), "{\"a\": 1}");
  // The member "a" is still second in the list, because the released nodes around it were never
  // unlinked. With no text left anywhere the result is a plain pair of braces.
  delete_node(b->first->next);
  EXPECT_EQ(encode(b.get(), false), "{}");

  // A released member inside an inner builder writes nothing there either.
  Builder inner;
  add_integer(inner.get(), "i", 1);
  add_integer(inner.get(), "j", 2);
  delete_node(inner->first);
  Builder outer;
  add_object(outer.get(), "o", inner.b);
  // The length check stays on here: the outer length must count the inner text really written, 8
  // characters for {"j": 2}, and not the inner builder's running length, which was built up with
  // both members.
  EXPECT_EQ(encode(outer.get()), "{\"o\": {\"j\": 2}}");
}

TEST(JsonEncoder, DeleteNodeReleasesATextSetByHand) {
  Builder b;
  add_integer(b.get(), "a", 1);
  // The node takes over the strdup block. Both texts have six characters, so only following the
  // text pointer, not comparing sizes, shows the encoder that the member has changed.
  b->first->text = strdup("\"b\": 2");
  EXPECT_EQ(encode(b.get(), false), "{\"b\": 2}");
  // Released by clean_json_encoder through delete_node; a leak would fail
  // under LeakSanitizer.
}

}  // namespace
