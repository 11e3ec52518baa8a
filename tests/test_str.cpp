// Number formatting and trimming: each function's cases as one table.
#include "support/str.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

// One row of the intToStr table. text gives both the expected buffer content and, through its
// length, the expected return value, while width may be zero, negative or smaller than the number
// needs.
struct IntCase {
  int value;
  int width;
  const char* text;
};

// Width is a minimum: zeros fill the gap between sign and digits, and a number that is too long is
// never cut, so 123 in width 2 stays "123". A width of zero or below means no padding.
TEST(IntToStr, WritesPaddedDecimalWithASignForNegatives) {
  const IntCase cases[] = {
      {42, 5, "00042"},
      {123, 2, "123"},
      {0, 0, "0"},
      {0, 3, "000"},
      {7, -4, "7"},
      {INT_MAX, 0, "2147483647"},
      {-5, 0, "-5"},
      {-42, 5, "-0042"},  // the sign counts in the width, as with %05d
      {-42, 2, "-42"},
      {INT_MIN, 0, "-2147483648"},
      {INT_MIN, 12, "-02147483648"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string("value ") + std::to_string(c.value) + " width " +
                 std::to_string(c.width));
    // Exactly the buffer the contract asks for, on the heap so that a write
    // past it is caught under AddressSanitizer.
    size_t size = static_cast<size_t>(std::max(c.width, 11)) + 1;
    // INT_MIN takes 11 characters, hence the floor of 11 plus one for the terminator: widths up to
    // 11 get 12 bytes, and the row with width 12 gets 13.
    std::unique_ptr<char[]> buffer(new char[size]);
    EXPECT_EQ(intToStr(c.value, buffer.get(), c.width), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(buffer.get(), c.text);
  }
}

// Shared by both Ftoa tests. precision is passed on as written, so rows may go outside the 0 to 9
// that ftoa honours.
struct FloatCase {
  float value;
  int precision;
  const char* text;
};

// Digits past the precision are cut, not rounded: 25.698 at 2 gives "25.69". The cut is made on
// the shortest text that identifies the float; cutting the stored binary value of 27.8f would give
// "27.7".
TEST(Ftoa, TruncatesTheShortestDecimalText) {
  const FloatCase cases[] = {
      {25.698f, 2, "25.69"},
      {27.8f, 1, "27.8"},  // single precision holds 27.799999...; its shortest text is 27.8
      {0.5f, 2, "0.50"},
      {0.07f, 2, "0.07"},
      {2.0f, 3, "2.000"},
      {12.7f, 0, "12"},
      {0.0f, 0, "0"},
      {-2.5f, 2, "-2.50"},
      {-0.5f, 2, "-0.50"},
      {-0.5f, 0, "-0"},
      {1.5f, 9, "1.500000000"},
      {0.1f, 9, "0.100000000"},
      {1e-7f, 2, "0.00"},
      {1e-7f, 9, "0.000000100"},
      {-0.0f, 2, "0.00"},     // negative zero has no sign
      {-0.001f, 2, "-0.00"},  // a negative value keeps its sign when its digits are cut
      {std::numeric_limits<float>::denorm_min(), 9, "0.000000000"},
      {1.25f, 12, "1.250000000"},  // precision clamped to 9
      {1.25f, -3, "1"},            // and to 0
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(std::string("value ") + std::to_string(c.value) + " precision " +
                 std::to_string(c.precision));
    char buffer[22];
    ftoa(buffer, c.precision, c.value);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(Ftoa, KeepsLargeAndSpecialValuesInsideTwentyTwoBytes) {
  // Floats are 1024 apart just below 1e10, so this is 9999998976. Negated with 9 decimals it takes
  // 1 + 10 + 1 + 9 = 21 characters, which with the terminator fills the 22 bytes exactly. From
  // 1e10 on the text switches to exponent form, which is shorter.
  const float largest_ten_digits = std::nextafter(1e10f, 0.0f);
  const FloatCase cases[] = {
      {2147483647.0f, 2, "2147483648.00"},  // outside the 32-bit range, still written in full
      {-largest_ten_digits, 9, "-9999998976.000000000"},
      {1e10f, 9, "1e+10"},
      {-1e10f, 0, "-1e+10"},
      {FLT_MAX, 9, "3.4028235e+38"},
      {-FLT_MAX, 9, "-3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), 9, "-nan"},
      {std::numeric_limits<float>::infinity(), 9, "1e999"},
      {-std::numeric_limits<float>::infinity(), 9, "-1e999"},
  };
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<char[]> buffer(new char[22]);
    ftoa(buffer.get(), c.precision, c.value);
    EXPECT_STREQ(buffer.get(), c.text);
    // Read back the way the JSON reader's number lookup does.
    double back = std::strtod(buffer.get(), nullptr);
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      // The comparison is made in single precision because the shortest text of a float, read as a
      // double, is usually not the same double. "1e999" overflows in strtod to infinity, so the
      // infinite rows pass here too.
      EXPECT_EQ(static_cast<float>(back), c.value);
    }
  }
}

// The exact value of the double nearest 1e300, the text a whole number gets.
constexpr char kExact1e300[] =
    "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371"
    "3750804478640437044438328838781769425232353604305756447921847867069828483872009265758037"
    "3783023379478809005936895323497079994508111903896764088007465274278014249457925878882005"
    "6842838115669472196386865459400540160";

// text is an owning string because some rows are built by concatenation, and a pointer into such a
// temporary would dangle.
struct DoubleCase {
  double value;
  int precision;
  std::string text;
};

// Unlike ftoa, dtoa has no exponent form for large finite values: 1e300 is written with all its
// digits. Fractions still come from the shortest text and are cut, so 0.1 + 0.2 gives "0.30", and
// a precision of 20 acts as 9.
TEST(Dtoa, WritesTheDoubleInFull) {
  const DoubleCase cases[] = {
      {123456.789, 3, "123456.789"},
      {25.698, 2, "25.69"},
      {27.8, 1, "27.8"},
      {0.1 + 0.2, 2, "0.30"},
      {-0.001, 2, "-0.00"},
      {-0.0, 1, "0.0"},
      {2251799813685248.5, 1, "2251799813685248.5"},
      {1e300, 0, std::string(kExact1e300)},
      {-1e300, 2, "-" + std::string(kExact1e300) + ".00"},
      {std::numeric_limits<double>::denorm_min(), 9, "0.000000000"},
      {2.5, 20, "2.500000000"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "-nan"},
      {std::numeric_limits<double>::infinity(), 2, "1e999"},
      {-std::numeric_limits<double>::infinity(), 2, "-1e999"},
  };
  for (const DoubleCase& c : cases) {
    // The 1e300 rows run to some 300 characters, so the trace shows only their start.
    SCOPED_TRACE(c.text.substr(0, 40));
    char buffer[DTOA_SIZE];
    EXPECT_EQ(dtoa(buffer, sizeof buffer, c.precision, c.value), static_cast<int>(c.text.size()));
    EXPECT_EQ(std::string(buffer), c.text);
  }
}

// The longest text is -DBL_MAX with 9 decimals: sign, 309 digits, point and 9 decimals, 320
// characters before the terminator.
TEST(Dtoa, NeedsAtMostDtoaSizeAndRefusesLess) {
  std::unique_ptr<char[]> largest(new char[DTOA_SIZE]);
  EXPECT_EQ(dtoa(largest.get(), DTOA_SIZE, 9, -DBL_MAX), DTOA_SIZE - 1);
  EXPECT_EQ(std::strtod(largest.get(), nullptr), -DBL_MAX);

  // The initial text is a marker: a refused call must return -1 without touching the buffer, which
  // is checked after the three refusals and before the call that succeeds.
  char buffer[8] = "keep";
  EXPECT_EQ(dtoa(buffer, 5, 2, 12.5), -1);  // 12.50 needs 6 bytes
  EXPECT_EQ(dtoa(buffer, 4, 0, -1e300), -1);
  EXPECT_EQ(dtoa(buffer, 5, 0, -HUGE_VAL), -1);  // -1e999 needs 7
  EXPECT_STREQ(buffer, "keep");
  // The exact boundary: five characters and the terminator fit in 6 bytes, and the return value
  // leaves the terminator out.
  EXPECT_EQ(dtoa(buffer, 6, 2, 12.5), 5);
  EXPECT_STREQ(buffer, "12.50");
}

TEST(Reverse, ReversesTheFirstCharacters) {
  const struct {
    int length;
    const char* text;
  } cases[] = {{4, "dcba"}, {3, "cbad"}, {1, "abcd"}, {0, "abcd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // reverse works in place, so each row needs a fresh, writable array.
    char text[] = "abcd";
    reverse(text, c.length);
    EXPECT_STREQ(text, c.text);
  }
}

using trim_fn = char* (*)(const char*, char);
// Gives the one-argument trim the signature of trim_fn so that it can share the table; the
// character is ignored.
char* trim_spaces(const char* text, char) {
  return trim(text);
}

// fn_name serves only the failure trace, since a function pointer does not print as a name.
struct TrimCase {
  const char* fn_name;
  trim_fn fn;
  const char* text;
  char c;
  const char* expected;
};

// Only runs at the ends go, so the x in "axb" stays. trim removes spaces alone, which is why a
// leading tab survives.
TEST(Trim, RemovesTheRunsOfOneCharacter) {
  const TrimCase cases[] = {
      {"ltrim", ltrim, "xxabx", 'x', "abx"},
      {"rtrim", rtrim, "xxabx", 'x', "xxab"},
      {"mtrim", mtrim, "xxabx", 'x', "ab"},
      {"ltrim", ltrim, "xxx", 'x', ""},
      {"rtrim", rtrim, "xxx", 'x', ""},
      {"mtrim", mtrim, "xxx", 'x', ""},
      {"ltrim", ltrim, "", 'x', ""},
      {"rtrim", rtrim, "", 'x', ""},
      {"mtrim", mtrim, "", 'x', ""},
      {"ltrim", ltrim, "axb", 'x', "axb"},
      {"rtrim", rtrim, "axb", 'x', "axb"},
      {"mtrim", mtrim, "axb", 'x', "axb"},
      {"mtrim", mtrim, "AaA", 'a', "AaA"},  // compared exactly, no case folding
      {"trim", trim_spaces, "  a b  ", ' ', "a b"},
      {"trim", trim_spaces, "\ta ", ' ', "\ta"},
      {"trim", trim_spaces, "   ", ' ', ""},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(std::string(c.fn_name) + " of \"" + c.text + "\"");
    std::string before = c.text;
    char* first = c.fn(c.text, c.c);
    // The same call again while the first result is still held: different addresses show that each
    // call returns its own block and not a shared static buffer.
    char* second = c.fn(c.text, c.c);
    // Text made up only of the trimmed character, or empty text, must still give an allocated
    // empty string; null is kept for null input.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first, c.expected);
    EXPECT_STREQ(second, c.expected);
    EXPECT_NE(first, second);
    EXPECT_EQ(before, c.text);
    // The caller owns each result and releases it with free, empty ones included.
    std::free(first);
    std::free(second);
  }
}

TEST(Trim, GivesNullForANullText) {
  EXPECT_EQ(ltrim(nullptr, 'x'), nullptr);
  EXPECT_EQ(rtrim(nullptr, 'x'), nullptr);
  EXPECT_EQ(mtrim(nullptr, 'x'), nullptr);
  EXPECT_EQ(trim(nullptr), nullptr);
}

}  // namespace
