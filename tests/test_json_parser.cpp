// The JSON reader: the scan of its dialect, the counting pass, the skips, the
// scan steps called on their own, and the lookups by name and by row.
#include "json/json_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A doc filled from text, released at the end of the scope when filled.
struct Doc {
  // Declared ahead of rc on purpose: members are initialised in declaration order, so d is zeroed
  // first and then filled by the json_parse call that sets rc. Swapped, the zeroing would wipe out
  // a filled record.
  json_doc d{};
  int rc;
  // The text is often a temporary that is gone once the constructor returns, so every later check
  // relies on the doc pointing into its own copy and not into the caller's string.
  explicit Doc(const std::string& text) : rc(json_parse(&d, text.c_str())) {}
  ~Doc() {
    // A failed parse leaves the record empty, so only a result of 0 has something to release.
    if (rc == 0) clean_json_parser(&d);
  }
  // A copy would hold the same pointers, and both destructors would release them.
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  const json_doc* operator->() const { return &d; }
  const json_doc* get() const { return &d; }
};

// Takes a heap text handed out by the reader; "<null>" for none.
std::string take(char* text) {
  // A std::string can't be built from a null pointer. The marker also lets a null result be
  // compared with an expected text in one EXPECT_EQ.
  if (!text) return "<null>";
  std::string out(text);
  std::free(text);
  return out;
}

// One expected member. The value is the raw text of the slice: strings come without their quotes,
// while arrays and objects keep their opening bracket or brace.
struct Row {
  std::string key;
  int type;
  std::string value;
};

// The table entries are slices of the doc's text with no terminator of their own, so the length
// has to come from the matching lens table. In {"a": 1} the key pointer runs on into the quote and
// the colon after the a.
std::string cut(const char* at, int len) {
  return std::string(at, static_cast<size_t>(len));
}

// Checks every row of a filled doc, in the tables and through the row copies.
void expect_rows(const json_doc* doc, const std::vector<Row>& rows) {
  // The count is asserted before the loop because the loop indexes the doc's tables by the size of
  // rows. A mismatch leaves only this helper; the calling test goes on.
  ASSERT_EQ(doc->member_count, static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    int row = static_cast<int>(i);
    EXPECT_EQ(cut(doc->keys[i], doc->key_lens[i]), rows[i].key);
    EXPECT_EQ(doc->types[i], rows[i].type);
    EXPECT_EQ(cut(doc->values[i], doc->value_lens[i]), rows[i].value);
    EXPECT_EQ(take(key_index(doc, row)), rows[i].key);
    EXPECT_EQ(take(get_index(doc, row)), rows[i].value);
  }
  // The row equal to member_count is the first one outside the doc, so a bounds check that is off
  // by one shows here.
  EXPECT_EQ(key_index(doc, doc->member_count), nullptr);
  EXPECT_EQ(get_index(doc, doc->member_count), nullptr);
}

// An input with its expected return code. The rows are compared only when that code is 0, so the
// failing cases leave them empty.
struct ScanCase {
  std::string text;
  int result;
  std::vector<Row> rows;
};

// The fatal checks return from this function alone, so one bad case doesn't keep the later ones of
// a table from running.
void run_scan(const ScanCase& c) {
  SCOPED_TRACE("text: " + c.text);
  Doc doc(c.text);
  ASSERT_EQ(doc.rc, c.result);
  if (c.result == 0) expect_rows(doc.get(), c.rows);
}

// One member of each type, with a space before some colons and before the last brace. The nested
// object repeats the keys name and age, so a scan or count that went into it would give more than
// six rows.
const char kFull[] = R"({"name" : "Jack", "age": 27, "test": true, "tab": [1, 2, 3, 4, 5], )"
                     R"("obj": {"name" : "Jack", "age": 27}, "nb": 27.8 })";

// Three rules explain most rows. Spaces before a value are skipped, but a tab or a newline there
// fails the parse. An array ends at the first ']', so [[1, 2], [3]] is stored as [[1, 2], while an
// object ends at its matching brace. A number needs a character after it: {"a": 1 is refused,
// though {"a": tr is accepted as a boolean.
TEST(JsonScan, ReadsTheDialect) {
  const ScanCase cases[] = {
      {R"({"a": 1, "b": "x"})", 0, {{"a", JSON_NUMBER, "1"}, {"b", JSON_STRING, "x"}}},
      {kFull,
       0,
       {{"name", JSON_STRING, "Jack"},
        {"age", JSON_NUMBER, "27"},
        {"test", JSON_BOOLEAN, "true"},
        {"tab", JSON_ARRAY, "[1, 2, 3, 4, 5]"},
        {"obj", JSON_OBJECT, R"({"name" : "Jack", "age": 27})"},
        {"nb", JSON_NUMBER, "27.8"}}},
      {R"({"a": 1, "b": "x", "c": [1, 2], "d": {"e": true}})",
       0,
       {{"a", JSON_NUMBER, "1"},
        {"b", JSON_STRING, "x"},
        {"c", JSON_ARRAY, "[1, 2]"},
        {"d", JSON_OBJECT, R"({"e": true})"}}},
      // After a number the scan passes over two characters: with a bare ','
      // it lands inside the next key.
      {R"({"a":1,"b":2})", -1, {}},
      {R"({"a":"x","b":"y"})", 0, {{"a", JSON_STRING, "x"}, {"b", JSON_STRING, "y"}}},
      {R"({"a": 1 , "b": 2})", 0, {{"a", JSON_NUMBER, "1"}, {"b", JSON_NUMBER, "2"}}},
      {"{}", 0, {}},
      {"}", 0, {}},
      {"", 0, {}},
      {"no quote, no colon", 0, {}},
      {R"({"a": null})", -1, {}},
      {"{\"a\":\t1}", -1, {}},
      {"{\"a\":\n1}", -1, {}},
      {R"({"a":    "b"})", 0, {{"a", JSON_STRING, "b"}}},
      {R"({"a"})", -1, {}},
      {R"({"a": })", -1, {}},
      {R"({"a" "b": 1})", 0, {{"b", JSON_NUMBER, "1"}}},
      {R"({"a": 1, "a": 2})", 0, {{"a", JSON_NUMBER, "1"}, {"a", JSON_NUMBER, "2"}}},
      {R"({"": 1})", 0, {{"", JSON_NUMBER, "1"}}},
      {R"({"a": 12abc, "b": 1})", 0, {{"a", JSON_NUMBER, "12abc"}, {"b", JSON_NUMBER, "1"}}},
      {R"({"a": 1: 2})", 0, {{"a", JSON_NUMBER, "1:"}}},
      {R"({"a": tXyz, "b": fals!})",
       0,
       {{"a", JSON_BOOLEAN, "tXyz"}, {"b", JSON_BOOLEAN, "fals!"}}},
      {R"({"d": {"e": {"f": 1}, "g": 2}, "h": 3})",
       0,
       {{"d", JSON_OBJECT, R"({"e": {"f": 1}, "g": 2})"}, {"h", JSON_NUMBER, "3"}}},
      {R"({"a": [[1, 2], [3]], "b": 4})",
       0,
       {{"a", JSON_ARRAY, "[[1, 2]"}, {"b", JSON_NUMBER, "4"}}},
      // A value cut off by the end of the text runs up to it.
      {R"({"a": [1, 2)", 0, {{"a", JSON_ARRAY, "[1, 2"}}},
      {R"({"a": {"b": [1)", 0, {{"a", JSON_OBJECT, R"({"b": [1)"}}},
      {R"({"a": tr)", 0, {{"a", JSON_BOOLEAN, "tr"}}},
      {R"({"a": true)", 0, {{"a", JSON_BOOLEAN, "true"}}},
      {R"({"a": 1)", -1, {}},
      {R"({"a": "x)", -1, {}},
      {R"({"ab)", -1, {}},
      {R"({"a": 1})", 0, {{"a", JSON_NUMBER, "1"}}},
      {"{\"a\": 1}\n", 0, {{"a", JSON_NUMBER, "1"}}},
      {R"({"a": [1]})", 0, {{"a", JSON_ARRAY, "[1]"}}},
      {R"({"a": {}})", 0, {{"a", JSON_OBJECT, "{}"}}},
      // No escapes: a string ends at the first quote after its opening one.
      {R"({"a": "x\"})", 0, {{"a", JSON_STRING, "x\\"}}},
      {R"({:})", -1, {}},
      {":", -1, {}},
      {R"({"a": "x": 1})", -1, {}},
      {R"({"a": :1})", -1, {}},
      // Bytes 128 to 255 are ordinary in keys and strings, and no value's start.
      {"{\"\xc3\xa9t\xc3\xa9\": \"\xff\xfe\"}",
       0,
       {{"\xc3\xa9t\xc3\xa9", JSON_STRING, "\xff\xfe"}}},
      {"{\"a\": \xff}", -1, {}},
      // Builder output, nested.
      {R"({"vie": 42, "obj": {"name": "robert", "nb": 25.69}})",
       0,
       {{"vie", JSON_NUMBER, "42"}, {"obj", JSON_OBJECT, R"({"name": "robert", "nb": 25.69})"}}},
  };
  for (const ScanCase& c : cases) run_scan(c);
}

// The counting pass gives only an estimate of the rows, and it can be wrong both ways.
// member_count has to follow what the scan stored, and the tables have to grow when the estimate
// was too low.
TEST(JsonScan, KeepsEveryMemberWhenTheCountingPassDisagrees) {
  const ScanCase cases[] = {
      // Counted 2, stored 1: no lookup may see the second row.
      {R"({"a": "x, y"})", 0, {{"a", JSON_STRING, "x, y"}}},
      // Counted 1, met 2: the tables grow.
      {R"({"a": "}", "b": 1})", 0, {{"a", JSON_STRING, "}"}, {"b", JSON_NUMBER, "1"}}},
      {R"({"a": "x" "b": 1})", 0, {{"a", JSON_STRING, "x"}, {"b", JSON_NUMBER, "1"}}},
      {R"({"a": 1}{"b": 2})", 0, {{"a", JSON_NUMBER, "1"}, {"b", JSON_NUMBER, "2"}}},
  };
  for (const ScanCase& c : cases) run_scan(c);

  // Counted 1, met 300: the tables grow several times.
  std::string text = R"({"k0": "}")";
  std::vector<Row> rows = {{"k0", JSON_STRING, "}"}};
  // Starts at 1 because k0 is already in the text, so 299 more members make 300 rows.
  for (int i = 1; i < 300; ++i) {
    std::string n = std::to_string(i);
    text += ", \"k" + n + "\": " + n;
    rows.push_back({"k" + n, JSON_NUMBER, n});
  }
  text += "}";
  // The brace inside the first string value ends the count, so the 299 keys after it are not
  // included.
  EXPECT_EQ(key_counter(text.c_str()), 1);
  run_scan({text, 0, rows});
  Doc doc(text);
  // The last row is the one furthest past the counted size, so finding its value shows that rows
  // stored after the growth can be looked up.
  EXPECT_EQ(get_integer(doc.get(), "k299"), 299);
}

// One record goes through failure, fill, release and a second fill. The emptied state matters
// because callers may keep using the record: lookups rely on a member_count of 0 to report
// absence.
TEST(JsonScan, FailedAndReleasedDocsHoldNothingAndCanBeFilledAgain) {
  json_doc doc;
  ASSERT_EQ(json_parse(&doc, R"({"a": null})"), -1);
  EXPECT_EQ(doc.text, nullptr);
  EXPECT_EQ(doc.member_count, 0);
  ASSERT_EQ(json_parse(&doc, R"({"a": 1})"), 0);
  EXPECT_EQ(get_integer(&doc, "a"), 1);
  clean_json_parser(&doc);
  // The record is emptied, so a lookup after the release finds nothing.
  EXPECT_EQ(doc.text, nullptr);
  EXPECT_EQ(doc.member_count, 0);
  EXPECT_EQ(get_type(&doc, ""), -1);
  EXPECT_EQ(key_index(&doc, 0), nullptr);
  ASSERT_EQ(json_parse(&doc, R"({"b": "x"})"), 0);
  EXPECT_EQ(take(get_value(&doc, "b")), "x");
  clean_json_parser(&doc);

  EXPECT_EQ(json_parse(nullptr, "{}"), -1);
  EXPECT_EQ(json_parse(&doc, nullptr), -1);
  // The record was emptied by the release above, so parse_error also has to cope with a doc that
  // holds nothing, and still gives -1.
  EXPECT_EQ(parse_error(&doc), -1);
}

// Every prefix of a text is scanned without reading outside it (the sanitizer
// builds check the reads); the rows of an accepted prefix all lie in its text.
TEST(JsonScan, EveryPrefixStaysInsideItsText) {
  // The second text adds what kFull lacks: objects two levels deep, an array in an array, a brace
  // inside a string and a boolean that isn't spelled out. Cutting it at each length ends the text
  // inside each of these.
  const std::string texts[] = {
      kFull,
      R"({"d": {"e": {"f": 1}, "g": 2}, "h": [3, [4]], "i": "}", "j": false, "k": tru})",
  };
  for (const std::string& full : texts) {
    // Runs from the empty prefix up to and including the whole text.
    for (size_t n = 0; n <= full.size(); ++n) {
      std::string prefix = full.substr(0, n);
      SCOPED_TRACE("prefix: " + prefix);
      Doc doc(prefix);
      // A refused prefix, such as one that ends inside a key, has no rows to check.
      if (doc.rc != 0) continue;
      const char* begin = doc->text;
      // One past the last character. The checks use <= because a slice may reach the end, as the
      // value of {"a": tr does.
      const char* end = begin + prefix.size();
      for (int i = 0; i < doc->member_count; ++i) {
        EXPECT_TRUE(doc->keys[i] >= begin && doc->keys[i] + doc->key_lens[i] <= end);
        EXPECT_TRUE(doc->values[i] >= begin && doc->values[i] + doc->value_lens[i] <= end);
        EXPECT_TRUE(doc->types[i] >= JSON_STRING && doc->types[i] <= JSON_OBJECT);
        // The copy is dropped; the call is there to make the reader read the whole slice.
        take(get_index(doc.get(), i));
      }
      // Only the second text has a key that begins with d. The result is also null while the
      // prefix is too short, or when the cut object fails its own scan.
      json_doc* inner = get_object(doc.get(), "d");
      if (inner) {
        clean_json_parser(inner);
        std::free(inner);
      }
    }
  }
}

// Members of nested objects and items of arrays are not counted, so {"a": {"b": 1, "c": {"d": 2}},
// "e": [1, 2], "f": 3} gives 3. Strings are not stepped over, however: the comma in "x, y" makes
// the next quote count as a key, giving 2 for one member.
TEST(JsonCount, CountsTheQuotesThatOpenKeys) {
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {"}", 0},
      {"{}", 0},
      {R"({"a": 1, "b": "x"})", 2},
      {kFull, 6},
      {R"({"a": {"b": 1, "c": {"d": 2}}, "e": [1, 2], "f": 3})", 3},
      {R"({"a": "x, y"})", 2},
      {R"({"a": "}", "b": 1})", 1},
      {R"({"a": 1}{"b": 2})", 1},
      {R"({"a": {"b": 1)", 1},
      {R"({"a": [1, 2)", 1},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE("text: " + text);
    EXPECT_EQ(key_counter(text.c_str()), count);
  }
  EXPECT_EQ(key_counter(nullptr), 0);
}

// The result is the offset of the closing character or, when the text ends first, of its
// terminator. Both "{}" and "{" therefore give 1, and a caller must look at the character there to
// tell them apart. skip_object counts braces only and skip_array stops at the first ']', so
// "{[}]}" and "[{]}" both give 2.
TEST(JsonSkip, FindsTheCloseOrTheEnd) {
  const std::pair<std::string, int> objects[] = {
      {"{}", 1},
      {"{{}}", 3},
      {R"({"a": {"b": {}}, "c": 1} tail)", 23},
      {R"({"x": "}"})", 7},  // braces inside strings count like any other
      {"{", 1},
      {"{{}", 3},
      {"{[}]}", 2},
  };
  for (const auto& [text, offset] : objects) {
    SCOPED_TRACE("object: " + text);
    EXPECT_EQ(skip_object(text.c_str()), offset);
  }
  const std::pair<std::string, int> arrays[] = {
      {"[]", 1}, {"[[1, 2], [3]]", 6}, {"[1, 2", 5}, {"[", 1}, {"[{]}", 2}};
  for (const auto& [text, offset] : arrays) {
    SCOPED_TRACE("array: " + text);
    EXPECT_EQ(skip_array(text.c_str()), offset);
  }
}

// Nesting that any client can send costs no stack: a million levels would
// overflow it if the skip recursed.
TEST(JsonSkip, DeepNestingIsCountedNotRecursed) {
  // Braces that never close: the skip runs to the terminator, at offset 2047.
  std::string body(2047, '{');
  EXPECT_EQ(skip_object(body.c_str()), 2047);
  // Two million characters, so the matching brace is the last one, at offset 1999999. As a
  // member's value below, the same text has a length of 2000000, because the length includes both
  // outer braces.
  std::string deep = std::string(1000000, '{') + std::string(1000000, '}');
  EXPECT_EQ(skip_object(deep.c_str()), 1999999);

  std::string text = R"({"a": )" + deep + R"(, "b": 1})";
  // The count has to get past the deep value as well to reach the second key.
  EXPECT_EQ(key_counter(text.c_str()), 2);
  Doc doc(text);
  ASSERT_EQ(doc.rc, 0);
  EXPECT_EQ(get_type(doc.get(), "a"), JSON_OBJECT);
  EXPECT_EQ(doc->value_lens[0], 2000000);
  EXPECT_EQ(get_integer(doc.get(), "b"), 1);

  Doc open("{\"a\": " + body);
  ASSERT_EQ(open.rc, 0);
  // With no closing brace to include, the length is exactly the 2047 characters up to the end of
  // the text.
  EXPECT_EQ(open->value_lens[0], 2047);
  json_doc* inner = get_object(open.get(), "a");
  ASSERT_NE(inner, nullptr);
  // The inner text is nothing but opening braces. With no quote and no colon in it, its scan
  // succeeds and finds no members.
  EXPECT_EQ(inner->member_count, 0);
  clean_json_parser(inner);
  std::free(inner);
}

// The scan steps called on their own store only into a row of the doc.
TEST(JsonSteps, StoreIntoARowOfTheDocOnly) {
  Doc doc(R"({"a": 1})");
  ASSERT_EQ(doc.rc, 0);
  // Taken from the member itself because the accessors of Doc give a const pointer, and the steps
  // write to the record.
  json_doc* d = &doc.d;
  const char* key = R"("bc": 2)";
  // The doc has one member, so row 0 is the only valid row; 1 and -1 are the nearest ones on
  // either side.
  EXPECT_EQ(parse_key(d, 1, key), -1);
  EXPECT_EQ(parse_key(d, -1, key), -1);
  EXPECT_EQ(parse_val(d, 1, "2, "), -1);
  EXPECT_EQ(parse_val(d, -1, "2, "), -1);
  EXPECT_EQ(parse_key(d, 0, "no quote"), -1);
  EXPECT_EQ(parse_key(d, 0, "\"open"), -1);
  // The refused calls, including the two bad keys aimed at row 0 itself, must have left that row
  // as it was.
  expect_rows(d, {{"a", JSON_NUMBER, "1"}});

  // The result is the offset of the key's closing quote: in "bc": 2 the opening quote is at 0 and
  // the closing one at 3.
  EXPECT_EQ(parse_key(d, 0, key), 3);
  EXPECT_EQ(take(key_index(d, 0)), "bc");

  // A value text with the expected offset. The type and value are read only when r is positive, so
  // the failing cases fill them with 0 and an empty text.
  struct ValCase {
    const char* at;
    int r;
    int type;
    std::string value;
  };
  // A string returns the offset of its closing quote, so "ab" gives 3. The other types return two
  // past their last character: -12 ends at 2 and gives 4, and {"x": {}} ends at 8 and gives 10. In
  // [1, [2]] the value ends at the first ']', at 6, which gives 8.
  const ValCase vals[] = {
      {R"("ab", )", 3, JSON_STRING, "ab"},
      {"-12, ", 4, JSON_NUMBER, "-12"},
      {"7}", 2, JSON_NUMBER, "7"},
      {"true, ", 5, JSON_BOOLEAN, "true"},
      {"false}", 6, JSON_BOOLEAN, "false"},
      {"[1, [2]], ", 8, JSON_ARRAY, "[1, [2]"},
      {"{\"x\": {}}, ", 10, JSON_OBJECT, "{\"x\": {}}"},
      {"x", -1, 0, ""},
      {"\"ab", -1, 0, ""},
      {"12", -1, 0, ""},
      {"", -1, 0, ""},
  };
  for (const ValCase& v : vals) {
    SCOPED_TRACE(std::string("value: ") + v.at);
    ASSERT_EQ(parse_val(d, 0, v.at), v.r);
    if (v.r > 0) {
      EXPECT_EQ(d->types[0], v.type);
      EXPECT_EQ(take(get_index(d, 0)), v.value);
    }
  }
}

class JsonLookup : public ::testing::Test {
 protected:
  Doc doc{kFull};
  // The check sits here because a fatal assertion needs a function returning void, which a
  // constructor isn't. When it fails, the test body is not run.
  void SetUp() override { ASSERT_EQ(doc.rc, 0); }
};

// get_pos compares only as many characters as the name has and takes the first row that agrees. So
// "n" finds name at row 0, not nb at row 5, and an empty name finds row 0 of any doc with members.
// "names" fails because a quote follows name in the text.
TEST_F(JsonLookup, FindsByNameWithTheFirstKeyThatBeginsWithIt) {
  const json_doc* d = doc.get();
  EXPECT_EQ(get_pos(d, "nb"), 5);
  EXPECT_EQ(get_pos(d, "n"), 0);
  EXPECT_EQ(get_pos(d, ""), 0);
  EXPECT_EQ(get_pos(d, "missing"), -1);
  EXPECT_EQ(get_pos(d, "names"), -1);
  EXPECT_EQ(search_index(d, "tab"), 3);
  EXPECT_EQ(search_index(d, "missing"), -1);
  EXPECT_EQ(get_type(d, "obj"), JSON_OBJECT);
  EXPECT_EQ(get_type(d, "missing"), -1);
  EXPECT_EQ(get_type(d, ""), JSON_STRING);

  // The comparison runs on in the text past the key.
  Doc quoted(R"({"a": 1})");
  EXPECT_EQ(get_pos(quoted.get(), "a\""), 0);
  EXPECT_EQ(get_pos(quoted.get(), "a\":"), 0);
  EXPECT_EQ(get_pos(quoted.get(), "a\";"), -1);

  Doc shadow(R"({"name": "Jack", "na": 5})");
  EXPECT_EQ(get_pos(shadow.get(), "na"), 0);
  // The lookup stops at name, which holds a string, so the integer 5 stored under na can't be
  // reached this way. get_pos_exact is the way to such a key.
  EXPECT_EQ(get_integer(shadow.get(), "na"), -1);
  EXPECT_EQ(take(get_value(shadow.get(), "na")), "Jack");

  Doc twice(R"({"a": 1, "a": 2})");
  EXPECT_EQ(get_integer(twice.get(), "a"), 1);
}

// Each case runs both lookups on the same doc, to show where they part. The exact one needs the
// key's length to agree too, so an empty name matches only an empty key, and a name with a quote
// in it can't match by running on past the key.
TEST(JsonLookupExact, FindsTheFirstKeyThatIsTheNameItself) {
  struct ExactCase {
    std::string text;
    std::string name;
    int row;  // get_pos_exact
    int pos;  // get_pos, which takes the first key that begins with name
  };
  const ExactCase cases[] = {
      {R"({"name": "Jack", "na": 5})", "na", 1, 0},
      {R"({"name": "Jack", "na": 5})", "name", 0, 0},
      {R"({"name": "Jack", "na": 5})", "n", -1, 0},
      {R"({"name": "Jack", "na": 5})", "names", -1, -1},
      {R"({"name": "Jack", "na": 5})", "", -1, 0},
      {R"({"a": 1, "": 2})", "", 1, 0},
      {R"({"a": 1, "a": 2})", "a", 0, 0},
      // The text after the key is not the key.
      {R"({"a": 1})", "a\"", -1, 0},
      {R"({"a": 1})", "a\":", -1, 0},
      {R"({"ab": 1, "a": 2})", "a", 1, 0},
      // Byte for byte: case and bytes 128 to 255 count.
      {R"({"Name": 1, "name": 2})", "name", 1, 1},
      {"{\"\xc3\xa9t\xc3\xa9\": 1, \"\xc3\xa9\": 2}", "\xc3\xa9", 1, 0},
      {kFull, "nb", 5, 5},
      {kFull, "obj", 4, 4},
      {kFull, "ob", -1, 4},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE("text: " + c.text + ", name: " + c.name);
    Doc doc(c.text);
    ASSERT_EQ(doc.rc, 0);
    EXPECT_EQ(get_pos_exact(doc.get(), c.name.c_str()), c.row);
    EXPECT_EQ(get_pos(doc.get(), c.name.c_str()), c.pos);
    // The row is checked by reading its key back, so a right number with a wrong key would still
    // be noticed.
    if (c.row >= 0) {
      EXPECT_EQ(take(key_index(doc.get(), c.row)), c.name);
    }
  }

  // The row reads the member that bears the name, whatever its type.
  Doc shadow(R"({"name": "Jack", "na": 5})");
  int row = get_pos_exact(shadow.get(), "na");
  ASSERT_EQ(row, 1);
  EXPECT_EQ(shadow->types[row], JSON_NUMBER);
  EXPECT_EQ(take(get_index(shadow.get(), row)), "5");

  // Past the rows on the scan's stack, and where every key before begins
  // with the name.
  std::string text = "{";
  // Rows 0 to 119 hold k0 to k119, and the bare k comes last at row 120. The prefix lookup stops
  // at row 0, while the exact one has to pass over all 120 longer keys.
  for (int i = 0; i < 120; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k": 7})";
  Doc many(text);
  ASSERT_EQ(many.rc, 0);
  EXPECT_EQ(get_pos_exact(many.get(), "k119"), 119);
  EXPECT_EQ(get_pos_exact(many.get(), "k"), 120);
  EXPECT_EQ(get_pos(many.get(), "k"), 0);
}

// A missing member and one of the wrong type give the same result: -1 for numbers, 0 for booleans,
// null for arrays. Since -1 and false are also ordinary values, get_type is what tells them apart.
// get_value does no type check and hands out the raw text of any member.
TEST_F(JsonLookup, ConvertsAndChecksTypes) {
  const json_doc* d = doc.get();
  EXPECT_EQ(get_integer(d, "nb"), 27);
  EXPECT_EQ(get_integer(d, "age"), 27);
  EXPECT_EQ(get_number(d, "nb"), 27.8);
  EXPECT_EQ(get_number(d, "age"), 27.0);
  EXPECT_EQ(get_number(d, "name"), -1.0);
  EXPECT_EQ(get_integer(d, "tab"), -1);
  EXPECT_EQ(get_boolean(d, "test"), 1);
  EXPECT_EQ(get_boolean(d, "tab"), 0);
  EXPECT_EQ(get_boolean(d, "missing"), 0);
  EXPECT_EQ(take(get_value(d, "name")), "Jack");
  EXPECT_EQ(take(get_value(d, "tab")), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(take(get_value(d, "test")), "true");
  EXPECT_EQ(take(get_value(d, "obj")), R"({"name" : "Jack", "age": 27})");
  EXPECT_EQ(take(get_value(d, "missing")), "<null>");
  EXPECT_EQ(take(get_array(d, "tab")), "[1, 2, 3, 4, 5]");
  EXPECT_EQ(take(get_array(d, "name")), "<null>");
  EXPECT_EQ(take(key_index(d, 3)), "tab");
  EXPECT_EQ(take(get_index(d, 5)), "27.8");
  EXPECT_EQ(key_index(d, 6), nullptr);
  EXPECT_EQ(key_index(d, -1), nullptr);
  EXPECT_EQ(get_index(d, -1), nullptr);

  struct NumberCase {
    std::string value;
    int integer;
    double number;
  };
  // get_integer reads decimal digits up to the first other character, so 1e3 gives 1 and 0x10
  // gives 0, where get_number reads the whole form. Values too big for an int keep their low 32
  // bits: 4294967297 is 2^32 + 1 and gives 1. The 71-digit value is first capped at the largest
  // 64-bit integer, whose low 32 bits are all ones, hence -1.
  const NumberCase numbers[] = {
      {"-1", -1, -1.0},
      {"12abc", 12, 12.0},
      {"-", 0, 0.0},
      {"1e3", 1, 1000.0},
      {"0x10", 0, 16.0},
      {"2147483648", -2147483648, 2147483648.0},
      {"4294967297", 1, 4294967297.0},
      // Longer than any short copy.
      {"1" + std::string(70, '0'), -1, 1e70},
  };
  for (const NumberCase& n : numbers) {
    SCOPED_TRACE("number: " + n.value);
    // The comma and space after the value matter: they are the two characters the scan passes over
    // after a number.
    Doc one(R"({"a": )" + n.value + R"(, "b": "x"})");
    ASSERT_EQ(one.rc, 0);
    ASSERT_EQ(get_type(one.get(), "a"), JSON_NUMBER);
    EXPECT_EQ(get_integer(one.get(), "a"), n.integer);
    EXPECT_EQ(get_number(one.get(), "a"), n.number);
    EXPECT_EQ(get_integer(one.get(), "c"), -1);
    EXPECT_EQ(get_number(one.get(), "c"), -1.0);
  }

  Doc text(R"({"a": "12", "t": tXyz, "f": false})");
  // Digits inside quotes are a string, and the getter doesn't convert across types.
  EXPECT_EQ(get_integer(text.get(), "a"), -1);
  EXPECT_EQ(take(get_value(text.get(), "a")), "12");
  // A boolean is true when it begins with t; the rest of the word isn't checked.
  EXPECT_EQ(get_boolean(text.get(), "t"), 1);
  EXPECT_EQ(get_boolean(text.get(), "f"), 0);
}

// get_object returns a record on the heap, so the caller releases it in two steps:
// clean_json_parser for what it holds, then free for the record. The other order would read freed
// memory.
TEST_F(JsonLookup, ScansNestedObjectsIntoDocsOfTheirOwn) {
  json_doc* inner = get_object(doc.get(), "obj");
  ASSERT_NE(inner, nullptr);
  expect_rows(inner, {{"name", JSON_STRING, "Jack"}, {"age", JSON_NUMBER, "27"}});
  EXPECT_EQ(get_pos(inner, "name"), 0);
  clean_json_parser(inner);
  std::free(inner);
  EXPECT_EQ(get_object(doc.get(), "age"), nullptr);
  EXPECT_EQ(get_object(doc.get(), "missing"), nullptr);

  Doc empty(R"({"a": {}})");
  inner = get_object(empty.get(), "a");
  // An empty object is a doc without members, not a null result, so callers can tell {} from a
  // missing key.
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->member_count, 0);
  clean_json_parser(inner);
  std::free(inner);

  // An object cut off by the end of the text: its last number runs into it.
  Doc cut_off(R"({"a": {"b": 1)");
  ASSERT_EQ(cut_off.rc, 0);
  // The outer scan accepts the cut object as a value, but the inner text {"b": 1 ends right after
  // its number, which the scan refuses.
  EXPECT_EQ(get_object(cut_off.get(), "a"), nullptr);

  // The builder's nesting example read back, two levels down.
  const std::string a =
      R"({"name": "robert", "nb": 25.69, "int": 846, "aze": "rty", "bool": false, )"
      "\"test\": \"aze\nrty\"}";
  // Guards the example itself: a slip in the literal shows here before the nested checks.
  ASSERT_EQ(a.size(), 91u);
  Doc b(R"({"vie": 42, "obj": )" + a + "}");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(get_integer(b.get(), "vie"), 42);
  inner = get_object(b.get(), "obj");
  ASSERT_NE(inner, nullptr);
  expect_rows(inner, {{"name", JSON_STRING, "robert"},
                      {"nb", JSON_NUMBER, "25.69"},
                      {"int", JSON_NUMBER, "846"},
                      {"aze", JSON_STRING, "rty"},
                      {"bool", JSON_BOOLEAN, "false"},
                      {"test", JSON_STRING, "aze\nrty"}});
  clean_json_parser(inner);
  std::free(inner);
}

// The same calls run on a doc with no rows and on no doc at all, and both must give the absent
// result. An empty name is used because it would match the first row if there were one.
TEST(JsonLookupAbsent, EmptyDocsAndMissingArgumentsGiveAbsentResults) {
  Doc empty("{}");
  ASSERT_EQ(empty.rc, 0);
  // The cast gives both items one type, which the braced list needs in a range for loop.
  for (const json_doc* d : {empty.get(), static_cast<const json_doc*>(nullptr)}) {
    SCOPED_TRACE(d ? "empty doc" : "null doc");
    EXPECT_EQ(get_pos(d, ""), -1);
    EXPECT_EQ(get_pos_exact(d, ""), -1);
    EXPECT_EQ(search_index(d, "a"), -1);
    EXPECT_EQ(get_type(d, ""), -1);
    EXPECT_EQ(get_value(d, ""), nullptr);
    EXPECT_EQ(get_number(d, ""), -1.0);
    EXPECT_EQ(get_integer(d, ""), -1);
    EXPECT_EQ(get_boolean(d, ""), 0);
    EXPECT_EQ(get_array(d, ""), nullptr);
    EXPECT_EQ(get_object(d, ""), nullptr);
    EXPECT_EQ(key_index(d, 0), nullptr);
    EXPECT_EQ(get_index(d, 0), nullptr);
  }
  Doc one(R"({"a": 1})");
  EXPECT_EQ(get_pos(one.get(), nullptr), -1);
  EXPECT_EQ(get_pos_exact(one.get(), nullptr), -1);
  EXPECT_EQ(get_integer(one.get(), nullptr), -1);
}

// The order is the test: the text and the nested doc are taken first, then the outer doc is
// released, and only then are they read. Either one would dangle if it pointed into the outer
// doc's text.
TEST(JsonLookupLifetime, HandedOutTextsAndDocsOutliveTheirDoc) {
  json_doc outer;
  ASSERT_EQ(json_parse(&outer, kFull), 0);
  char* name = get_value(&outer, "name");
  json_doc* inner = get_object(&outer, "obj");
  ASSERT_NE(inner, nullptr);
  clean_json_parser(&outer);
  EXPECT_EQ(take(name), "Jack");
  EXPECT_EQ(get_integer(inner, "age"), 27);
  EXPECT_EQ(take(key_index(inner, 0)), "name");
  clean_json_parser(inner);
  std::free(inner);
}

}  // namespace
