// What the builder writes, the reader reads back: one row per member, in
// order, with the type and the value of what was added.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "json/json_encoder.h"
#include "json/json_parser.h"

namespace {

// Frees the text after copying it, so each text goes through here exactly once.
std::string take(char* text) {
  if (!text) return "<null>";
  std::string out = text;
  std::free(text);
  return out;
}

// A builder's text, scanned into a doc released at the end of the scope.
struct Scanned {
  json_doc doc{};
  // Stays at -1 when the builder gives no text, so the destructor then releases nothing.
  int result = -1;
  explicit Scanned(const json_builder* b) {
    char* text = json_encode(b);
    // A non-fatal check, since the fatal kind can't be used in a constructor. The test that if
    // guards covers the null case here, and callers assert on result.
    EXPECT_NE(text, nullptr);
    if (text) result = json_parse(&doc, text);
    // Freed before any row is read: the doc keeps its own copy of the text. Freeing null does
    // nothing.
    std::free(text);
  }
  ~Scanned() {
    if (result == 0) clean_json_parser(&doc);
  }
  // Two copies would release the same tables twice.
  Scanned(const Scanned&) = delete;
  Scanned& operator=(const Scanned&) = delete;
};

struct Row {
  std::string key;
  int type;
  std::string value;
};

void expect_rows(const json_doc& doc, const std::vector<Row>& rows) {
  // Has to come first and be fatal, since the loop indexes rows by the doc's own count.
  ASSERT_EQ(doc.member_count, static_cast<int>(rows.size()));
  for (int i = 0; i < doc.member_count; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(take(key_index(&doc, i)), rows[i].key);
    EXPECT_EQ(doc.types[i], rows[i].type);
    EXPECT_EQ(take(get_index(&doc, i)), rows[i].value);
  }
}

// The expected rows show how each adder writes its value: the boolean 5 becomes true, as any
// nonzero flag would, and the object is written out as text with a space after each colon and
// comma, which is the spacing the reader needs after numbers.
TEST(JsonRoundTrip, EveryTypedAdderGivesOneRowOfItsType) {
  json_builder inner;
  ini_encoder(&inner);
  add_integer(&inner, "e", 1);
  add_boolean(&inner, "f", 0);

  json_builder b;
  ini_encoder(&b);
  add_string(&b, "name", "Jack");
  add_number(&b, "nb", 1, 27.8);
  add_integer(&b, "age", -27);
  add_boolean(&b, "test", 5);
  add_object(&b, "obj", inner);
  add_array(&b, "tab", "[1, 2, 3]");
  add_boolean(&b, "last", 0);
  {
    // Scoped in a block so that the scanned doc is released before the builders are cleaned.
    Scanned s(&b);
    ASSERT_EQ(s.result, 0);
    expect_rows(s.doc, {{"name", JSON_STRING, "Jack"},
                        {"nb", JSON_NUMBER, "27.8"},
                        {"age", JSON_NUMBER, "-27"},
                        {"test", JSON_BOOLEAN, "true"},
                        {"obj", JSON_OBJECT, "{\"e\": 1, \"f\": false}"},
                        {"tab", JSON_ARRAY, "[1, 2, 3]"},
                        {"last", JSON_BOOLEAN, "false"}});
    EXPECT_EQ(get_number(&s.doc, "nb"), 27.8);
    EXPECT_EQ(get_integer(&s.doc, "age"), -27);
    EXPECT_EQ(get_boolean(&s.doc, "test"), 1);
    EXPECT_EQ(take(get_array(&s.doc, "tab")), "[1, 2, 3]");
    json_doc* nested = get_object(&s.doc, "obj");
    ASSERT_NE(nested, nullptr);
    expect_rows(*nested, {{"e", JSON_NUMBER, "1"}, {"f", JSON_BOOLEAN, "false"}});
    clean_json_parser(nested);
    std::free(nested);
  }
  clean_json_encoder(&b);
  // Adding inner to b did not hand it over, so it is cleaned on its own.
  clean_json_encoder(&inner);
}

TEST(JsonRoundTrip, NumbersReadBackAsWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  // value and read differ only where the precision drops digits. With two decimals 25.698 is cut
  // to 25.69, not rounded to 25.70.
  const struct {
    const char* key;
    int precision;
    double value;
    double read;  // what get_number gives back
  } numbers[] = {
      {"a", 1, 27.8, 27.8},         {"b", 3, 123456.789, 123456.789},
      {"c", 2, 25.698, 25.69},      {"d", 2, -0.5, -0.5},
      {"e", 0, 1e20, 1e20},         {"f", 9, 1e-7, 1e-7},
      {"g", 2, -1.5e300, -1.5e300}, {"h", 2, inf, inf},
      {"i", 2, -inf, -inf},
  };
  json_builder b;
  ini_encoder(&b);
  for (const auto& n : numbers) add_number(&b, n.key, n.precision, n.value);
  // Kept out of the table because NaN is not equal to itself, so the EXPECT_EQ in the loop would
  // fail even on a right result.
  add_number(&b, "nan", 2, std::numeric_limits<double>::quiet_NaN());
  add_integer(&b, "min", INT_MIN);
  add_integer(&b, "max", INT_MAX);
  {
    Scanned s(&b);
    ASSERT_EQ(s.result, 0);
    // Nine from the table plus nan, min and max.
    ASSERT_EQ(s.doc.member_count, 12);
    for (const auto& n : numbers) {
      SCOPED_TRACE(n.key);
      EXPECT_EQ(get_type(&s.doc, n.key), JSON_NUMBER);
      // Exact equality holds because the written decimals convert to the same double as the
      // literal in the table.
      EXPECT_EQ(get_number(&s.doc, n.key), n.read);
    }
    EXPECT_EQ(get_type(&s.doc, "nan"), JSON_NUMBER);
    EXPECT_TRUE(std::isnan(get_number(&s.doc, "nan")));
    EXPECT_EQ(get_integer(&s.doc, "min"), INT_MIN);
    EXPECT_EQ(get_integer(&s.doc, "max"), INT_MAX);
  }
  clean_json_encoder(&b);
}

TEST(JsonRoundTrip, NestedBuilderScansIntoItsMembers) {
  json_builder a;
  ini_encoder(&a);
  add_string(&a, "name", "robert");
  add_number(&a, "nb", 2, 25.698);
  add_integer(&a, "int", 846);
  add_string(&a, "aze", "rty");
  add_boolean(&a, "bool", 0);
  // Takes a whole member as ready text, key included. The raw newline in the string is written and
  // read back unchanged, as the reader has no escapes.
  add_value(&a, "\"test\": \"aze\nrty\"");
  json_builder b;
  ini_encoder(&b);
  add_integer(&b, "vie", 42);
  add_object(&b, "obj", a);
  {
    Scanned s(&b);
    ASSERT_EQ(s.result, 0);
    ASSERT_EQ(s.doc.member_count, 2);
    EXPECT_EQ(get_integer(&s.doc, "vie"), 42);
    ASSERT_EQ(get_type(&s.doc, "obj"), JSON_OBJECT);
    // The length of the nested object's text with both braces, the newline counting as one
    // character.
    EXPECT_EQ(s.doc.value_lens[1], 91);
    json_doc* nested = get_object(&s.doc, "obj");
    ASSERT_NE(nested, nullptr);
    expect_rows(*nested, {{"name", JSON_STRING, "robert"},
                          {"nb", JSON_NUMBER, "25.69"},
                          {"int", JSON_NUMBER, "846"},
                          {"aze", JSON_STRING, "rty"},
                          {"bool", JSON_BOOLEAN, "false"},
                          {"test", JSON_STRING, "aze\nrty"}});
    clean_json_parser(nested);
    std::free(nested);
  }
  // Each builder is cleaned separately, the nested one included.
  clean_json_encoder(&b);
  clean_json_encoder(&a);
}

}  // namespace
