// The JSON reader's two byte searches, sixteen bytes at a time and one byte
// at a time, give the same docs; and the reader's own number conversions give
// what strtol and strtod give.
#include <gtest/gtest.h>

#include <cfenv>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/json_parser.h"
#include "json/json_parser_internal.h"
#include "json/json_simd.h"

namespace {

// A doc as offsets into its own text, so that docs of two scans compare.
struct Scan {
  int rc = -1;
  std::string text;
  std::vector<std::vector<long>> rows;  // key offset, key length, value offset, length, type
  bool operator==(const Scan&) const = default;
};

Scan scan(const std::string& source, json_search search) {
  json_doc doc;
  Scan out;
  out.rc = json_parse_using(&doc, source.c_str(), search);
  if (out.rc != 0) return out;
  out.text = doc.text;
  for (int i = 0; i < doc.member_count; ++i) {
    out.rows.push_back({doc.keys[i] - doc.text, doc.key_lens[i], doc.values[i] - doc.text,
                        doc.value_lens[i], doc.types[i]});
  }
  clean_json_parser(&doc);
  return out;
}

std::string describe(const Scan& s) {
  std::string out = "rc " + std::to_string(s.rc);
  for (const auto& row : s.rows) {
    out += " [";
    for (long v : row) out += std::to_string(v) + " ";
    out += "]";
  }
  return out;
}

// Every prefix of text (so the end falls on every offset), through both
// searches, against json_parse too.
void expect_same(const std::string& text) {
  for (size_t n = 0; n <= text.size(); ++n) {
    std::string prefix = text.substr(0, n);
    Scan portable = scan(prefix, json_search::portable);
    Scan sse2 = scan(prefix, json_search::sse2);
    ASSERT_EQ(portable, sse2) << "text: " << prefix << "\n portable: " << describe(portable)
                              << "\n sse2: " << describe(sse2);
    json_doc doc;
    int rc = json_parse(&doc, prefix.c_str());
    ASSERT_EQ(rc, portable.rc) << "text: " << prefix;
    if (rc == 0) {
      EXPECT_EQ(doc.member_count, static_cast<int>(portable.rows.size())) << "text: " << prefix;
      clean_json_parser(&doc);
    }
  }
}

// The SSE2 search is there wherever it is built; a build of the plain paths
// alone runs the portable one for both.
TEST(JsonScanPaths, BothSearchesAreThere) {
  EXPECT_TRUE(json_search_available(json_search::portable));
  EXPECT_EQ(json_search_available(json_search::sse2), PYRO_JSON_SSE2 == 1);
}

// Texts whose quotes, braces, brackets, commas, spaces and ends fall on every
// offset of a sixteen-byte block: a filler of 0 to 40 characters moves them.
TEST(JsonScanPaths, SameDocsWithEveryByteOnEveryOffset) {
  const char* const shapes[] = {
      R"({"@": "@", "b": 1})",
      R"({"a": "@", "@": 2, "c": "x"})",
      R"({"a": {"@": {"x": 1}, "y": "@}"}, "b": [@], "c": 3})",
      R"({"a": [[1, @], [2]], "b": {"c": [@]}})",
      R"({"a": 1@, "b": 2@ , "c": 3@})",
      R"({"a": -@, "b": t@, "c": f@})",
      R"({"a":1,"b":"@","c":@})",
      R"({"a": "x" "b": 1, "@": "}", "d": 1}{"e": 2})",
      R"({"a" "@": 1, :"b", "c": : 1})",
      R"(@{"a": "@,}]{[:"})",
  };
  const char fillers[] = {'x', '0', ' ', ',', '"', '{', '}', '[', ']', ':'};
  for (const char* shape : shapes) {
    for (char filler : fillers) {
      for (size_t k = 0; k <= 40; ++k) {
        std::string text;
        for (const char* c = shape; *c; ++c) {
          if (*c == '@') {
            text.append(k, filler);
          } else {
            text += *c;
          }
        }
        SCOPED_TRACE(text);
        expect_same(text);
      }
    }
  }
}

TEST(JsonScanPaths, SameDocsOnLongTextsAndDeepNesting) {
  std::string members = "{";
  for (int i = 0; i < 200; ++i) {
    if (i) members += ", ";
    std::string n = std::to_string(i);
    members += "\"key" + n + "\": " +
               (i % 3 == 0   ? "\"" + std::string(static_cast<size_t>(i % 37), 's') + "\""
                : i % 3 == 1 ? n
                             : "[" + n + ", {\"in\": " + n + "}]");
  }
  members += "}";
  EXPECT_EQ(scan(members, json_search::portable), scan(members, json_search::sse2));
  EXPECT_EQ(scan(members, json_search::portable).rows.size(), 200u);

  std::string deep = "{\"a\": " + std::string(1000, '{') + std::string(999, '}') + ", \"b\": 1}";
  EXPECT_EQ(scan(deep, json_search::portable), scan(deep, json_search::sse2));
}

// Random texts over the bytes that matter, through both searches.
TEST(JsonScanPaths, SameDocsOnRandomTexts) {
  const char alphabet[] = "\"\"\"::,, {}[]ab1-tf\xc3\xa9";
  std::mt19937 rng(14);
  for (int round = 0; round < 20000; ++round) {
    std::string text = "{";
    size_t len = rng() % 70;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
    Scan portable = scan(text, json_search::portable);
    Scan sse2 = scan(text, json_search::sse2);
    ASSERT_EQ(portable, sse2) << "text: " << text;
  }
}

// A doc of one number member, whose value text is text.
struct NumberDoc {
  json_doc doc{};
  int rc;
  explicit NumberDoc(const std::string& text)
      : rc(json_parse(&doc, ("{\"n\": " + text + ", \"s\": \"x\"}").c_str())) {}
  ~NumberDoc() {
    if (rc == 0) clean_json_parser(&doc);
  }
};

int expected_integer(const std::string& text) {
  return static_cast<int>(static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10)));
}

void expect_conversions(const std::string& text) {
  SCOPED_TRACE("number: " + text);
  NumberDoc d(text);
  ASSERT_EQ(d.rc, 0);
  ASSERT_EQ(get_type(&d.doc, "n"), JSON_NUMBER);
  EXPECT_EQ(get_integer(&d.doc, "n"), expected_integer(text));
  double want = std::strtod(text.c_str(), nullptr);
  double got = get_number(&d.doc, "n");
  // Bit for bit: the sign of a zero counts.
  EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << want << " " << got;
}

TEST(JsonNumbers, ConvertLikeStrtolAndStrtod) {
  const char* const texts[] = {
      "0",
      "-0",
      "7",
      "-7",
      "27.8",
      "0.1",
      "-0.1",
      "0.3",
      "1.",
      "-1.",
      "-",
      "-.5",
      "00012.5000",
      "3.14159265358979",
      "123456789012345",
      "1234567890123456",
      "9007199254740993",
      "0.1234567890123456789012",
      "0.12345678901234567890123",
      "1e3",
      "1E-2",
      "12abc",
      "1.5e3",
      "1.2.3",
      "0x10",
      "-0x1p3",
      "-inf",
      "-nan",
      "2147483647",
      "2147483648",
      "-2147483649",
      "4294967297",
      "999999999999999999",
      "9999999999999999999",
      "-9223372036854775808",
      "99999999999999999999999",
      "0.000000000000000000001",
      "100000000000000000000000",
      "1:",
      "5}",
      "25.69",
      "-273.15",
      "0.0000000000000000000000000001",
  };
  for (const char* text : texts) expect_conversions(text);
}

TEST(JsonNumbers, RandomDecimalsConvertLikeStrtod) {
  std::mt19937_64 rng(14);
  for (int round = 0; round < 20000; ++round) {
    std::string text = rng() % 2 ? "-" : "";
    size_t whole = 1 + rng() % 12;
    for (size_t i = 0; i < whole; ++i) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 4) {
      text += '.';
      size_t fraction = rng() % 12;
      for (size_t i = 0; i < fraction; ++i) text += static_cast<char>('0' + rng() % 10);
    }
    expect_conversions(text);
    if (testing::Test::HasFailure()) return;
  }
}

// strtod rounds in the current rounding mode; so does the reader's own
// conversion.
TEST(JsonNumbers, FollowTheRoundingMode) {
  const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST};
  for (int mode : modes) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ASSERT_EQ(std::fesetround(mode), 0);
    for (const char* text : {"0.1", "-0.1", "27.8", "-27.8", "0.3333333", "-1234.5678"}) {
      expect_conversions(text);
    }
  }
  std::fesetround(FE_TONEAREST);
}

}  // namespace
