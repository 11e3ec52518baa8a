// The JSON builder with many members and large ones: several members share a
// heap block, and a builder's members then span many blocks of several sizes.
// The texts must come out whole and in order, and nothing may leak or be
// released twice (the sanitizer builds check both).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "json/json_encoder.h"

namespace {

std::string take(char* text) {
  std::string out = text ? text : "<null>";
  std::free(text);
  return out;
}

TEST(JsonBuilderMany, MembersOfEverySizeComeOutWholeAndInOrder) {
  json_builder b;
  ini_encoder(&b);
  std::string expected = "{";
  // Sizes from nothing to past the largest shared block.
  const size_t sizes[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 500, 1000, 1024, 5000, 9000, 20000};
  for (int round = 0; round < 40; ++round) {
    for (size_t size : sizes) {
      std::string name = "k" + std::to_string(round) + "_" + std::to_string(size);
      std::string value(size, static_cast<char>('a' + round % 26));
      add_string(&b, name.c_str(), value.c_str());
      add_integer(&b, name.c_str(), -round * 1000003);
      if (expected.size() > 1) expected += ", ";
      expected += "\"" + name + "\": \"" + value + "\", \"" + name +
                  "\": " + std::to_string(-round * 1000003);
    }
  }
  expected += "}";
  std::string text = take(json_encode(&b));
  EXPECT_EQ(text, expected);
  EXPECT_EQ(b.length, static_cast<int>(expected.size()));

  // A builder holding itself as a member: the inner text is the one before.
  add_object(&b, "self", b);
  std::string twice = take(json_encode(&b));
  EXPECT_EQ(twice, expected.substr(0, expected.size() - 1) + ", \"self\": " + expected + "}");
  clean_json_encoder(&b);
  EXPECT_EQ(take(json_encode(&b)), "{}");

  // Filled again after the release, released members aside.
  add_integer(&b, "a", 1);
  add_node(&b, "\"u\": 2");
  add_integer(&b, "c", 3);
  delete_node(b.first);
  EXPECT_EQ(take(json_encode(&b)), "{\"u\": 2, \"c\": 3}");
  clean_json_encoder(&b);
}

}  // namespace
