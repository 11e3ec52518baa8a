// The builder's fast paths: the scans that measure names and string values
// (SSE2 and portable, which read whole aligned blocks around the text), the
// adders' short-text path (which reads 16 bytes from the text's start), and
// json_encode's copy of an arena's members in one run. Each must give the
// bytes of the plain member-by-member path: every start alignment, a byte to
// escape at every offset, texts that end or start at a page bound, and runs
// broken by members released or set by hand.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json/json_encoder.h"
#include "json/json_encoder_internal.h"

namespace {

// The text escaped as the builder escapes names and string values.
std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Bytes to put in texts: those escaped, and plain ones near them in value or
// differing only in the high bit (which a word-wise test could confuse).
const unsigned char kBytes[] = {0x01, 0x1f, '\n', '"',  '\\', 0x20, '!',  '#',  '[',
                                ']',  0x5d, 0x7f, 0x80, 0x9f, 0xa2, 0xdc, 0xe9, 0xff};

std::string take(char* text) {
  std::string out = text ? text : "<null>";
  std::free(text);
  return out;
}

// json_encode's text, checked against json_encode_length and json_encode_to.
std::string encode(const json_builder* b) {
  std::string out = take(json_encode(b));
  std::string into(json_encode_length(b) + 1, '#');
  char* end = json_encode_to(b, into.data());
  EXPECT_EQ(end - into.data(), static_cast<long>(into.size()) - 1);
  EXPECT_EQ(into, out + "#");
  return out;
}

// Both scans of the text at s against the reference; false (with a failure
// reported) on the first disagreement.
bool measures_agree(const char* s, const std::string& where) {
  size_t want_len = std::strlen(s);
  size_t want_esc = escaped(s).size();
  size_t len = 0;
  size_t esc = json_encoder_internal::measure_sse2(s, &len);
  if (esc != want_esc || len != want_len) {
    ADD_FAILURE() << "SSE2 path, " << where << ": " << esc << "/" << len << " for " << want_esc
                  << "/" << want_len;
    return false;
  }
  esc = json_encoder_internal::measure_portable(s, &len);
  if (esc != want_esc || len != want_len) {
    ADD_FAILURE() << "portable path, " << where << ": " << esc << "/" << len << " for " << want_esc
                  << "/" << want_len;
    return false;
  }
  return true;
}

TEST(JsonEncoderPaths, ScansAgreeAtEveryAlignmentAndOffset) {
  // The bytes around the text in its blocks are all to be escaped: the scans
  // must leave them out.
  alignas(16) char buffer[112];
  for (size_t start = 0; start < 16; ++start) {
    for (size_t len = 0; len <= 48; ++len) {
      for (size_t at = 0; at <= len; ++at) {  // at == len: no byte to escape
        for (unsigned char byte : kBytes) {
          std::memset(buffer, '"', sizeof buffer);
          char* s = buffer + start;
          for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
          if (at < len) s[at] = static_cast<char>(byte);
          // A second byte to escape further on must be counted too.
          if (at + 3 < len) s[at + 3] = '\x02';
          s[len] = '\0';
          std::string where = "start " + std::to_string(start) + ", length " + std::to_string(len) +
                              ", byte " + std::to_string(byte) + " at " + std::to_string(at);
          if (!measures_agree(s, where)) return;
          if (at == len) break;
        }
      }
    }
  }
}

// A read-write page between two pages that cannot be read: a read past
// either end of it faults.
struct GuardedPage {
  size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  char* base = nullptr;
  char* page = nullptr;
  GuardedPage() {
    void* p = mmap(nullptr, 3 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<char*>(p);
    if (mprotect(base + size, size, PROT_READ | PROT_WRITE) != 0) return;
    page = base + size;
  }
  ~GuardedPage() {
    if (base) munmap(base, 3 * size);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;
};

// The member texts of add_string and add_integer with the text as name (and
// value), in a builder that has a member already and in an empty one.
void expect_members_of(const char* text) {
  const std::string e = escaped(text);
  const std::string string_member = "\"" + e + "\": \"" + e + "\"";
  const std::string integer_member = "\"" + e + "\": -42";
  for (bool first : {true, false}) {
    json_builder b;
    ini_encoder(&b);
    std::string expected = "{";
    if (!first) {
      add_boolean(&b, "on", 1);
      expected += "\"on\": true, ";
    }
    add_string(&b, text, text);
    add_integer(&b, text, -42);
    expected += string_member + ", " + integer_member + "}";
    EXPECT_EQ(encode(&b), expected);
    EXPECT_EQ(b.length, static_cast<int>(expected.size()));
    clean_json_encoder(&b);
  }
}

TEST(JsonEncoderPaths, TextsAtAPageBoundStayInsideTheirPage) {
  GuardedPage g;
  ASSERT_NE(g.page, nullptr);
  for (size_t len = 0; len <= 40; ++len) {
    for (bool plain : {true, false}) {
      SCOPED_TRACE("length " + std::to_string(len) + (plain ? ", plain" : ", escaped"));
      // Ending on the page's last byte, then starting on its first.
      char* end_text = g.page + g.size - 1 - len;
      char* start_text = g.page;
      for (char* s : {end_text, start_text}) {
        std::memset(g.page, '"', g.size);
        for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>('k' + i % 7);
        if (!plain && len > 0) s[len / 2] = '\t';
        s[len] = '\0';
        ASSERT_TRUE(measures_agree(s, "at a page bound"));
        expect_members_of(s);
      }
    }
  }
}

TEST(JsonEncoderPaths, AddersGiveTheEscapedTextAtEveryAlignmentAndOffset) {
  alignas(16) char name_buffer[64];
  alignas(16) char value_buffer[64];
  const unsigned char bytes[] = {'"', '\\', 0x01, '\n', 0x1f, 0x7f, 0xe9, 0xa2};
  for (size_t start = 0; start < 16; ++start) {
    for (size_t len = 0; len <= 20; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        for (unsigned char byte : bytes) {
          // The name has the byte at the offset; the value, of the other
          // alignments, has it at the mirrored offset.
          std::memset(name_buffer, '\\', sizeof name_buffer);
          std::memset(value_buffer, '\\', sizeof value_buffer);
          char* name = name_buffer + start;
          char* value = value_buffer + 15 - start;
          for (size_t i = 0; i < len; ++i) {
            name[i] = static_cast<char>('A' + i);
            value[i] = static_cast<char>('z' - i);
          }
          if (at < len) {
            name[at] = static_cast<char>(byte);
            value[len - 1 - at] = static_cast<char>(byte);
          }
          name[len] = '\0';
          value[len] = '\0';
          json_builder b;
          ini_encoder(&b);
          add_integer(&b, "n", 1);
          add_string(&b, name, value);
          add_number(&b, name, 1, 2.5);
          add_boolean(&b, name, 0);
          add_array(&b, value, "[1, 2]");
          const std::string n = escaped(name);
          const std::string v = escaped(value);
          const std::string expected = "{\"n\": 1, \"" + n + "\": \"" + v + "\", \"" + n +
                                       "\": 2.5, \"" + n + "\": false, \"" + v + "\": [1, 2]}";
          std::string text = encode(&b);
          bool counted = b.length == static_cast<int>(expected.size());
          clean_json_encoder(&b);
          if (text != expected || !counted) {
            ADD_FAILURE() << "start " << start << ", length " << len << ", byte " << int(byte)
                          << " at " << at << ": " << text << " for " << expected;
            return;
          }
          if (at == len) break;
        }
      }
    }
  }
}

TEST(JsonEncoderPaths, RunsBrokenInTheMiddleAreWrittenMemberByMember) {
  struct Case {
    const char* what;
    void (*change)(json_builder*);  // applied to a builder of a, b, c, d
    const char* expected;
  };
  const Case cases[] = {
      {"untouched", [](json_builder*) {}, "{\"a\": 1, \"b\": \"two\", \"c\": true, \"d\": 4}"},
      {"second released", [](json_builder* b) { delete_node(b->first->next); },
       "{\"a\": 1, \"c\": true, \"d\": 4}"},
      {"third released", [](json_builder* b) { delete_node(b->last->prev); },
       "{\"a\": 1, \"b\": \"two\", \"d\": 4}"},
      {"second set by hand, longer",
       [](json_builder* b) { b->first->next->text = strdup("\"bb\": \"a longer text\""); },
       "{\"a\": 1, \"bb\": \"a longer text\", \"c\": true, \"d\": 4}"},
      {"second set by hand, same text",
       [](json_builder* b) { b->first->next->text = strdup("\"b\": \"two\""); },
       "{\"a\": 1, \"b\": \"two\", \"c\": true, \"d\": 4}"},
      {"third set by hand, empty", [](json_builder* b) { b->last->prev->text = strdup(""); },
       "{\"a\": 1, \"b\": \"two\", , \"d\": 4}"},
      {"uncounted member at the end", [](json_builder* b) { add_node(b, "\"e\": 5"); },
       "{\"a\": 1, \"b\": \"two\", \"c\": true, \"d\": 4, \"e\": 5}"},
      {"into a new arena",
       [](json_builder* b) { add_string(b, "e", std::string(3000, 'x').c_str()); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json_builder b;
    ini_encoder(&b);
    add_integer(&b, "a", 1);
    add_string(&b, "b", "two");
    add_boolean(&b, "c", 1);
    add_integer(&b, "d", 4);
    c.change(&b);
    std::string expected = c.expected ? c.expected
                                      : "{\"a\": 1, \"b\": \"two\", \"c\": true, \"d\": 4, "
                                        "\"e\": \"" +
                                            std::string(3000, 'x') + "\"}";
    EXPECT_EQ(encode(&b), expected);
    // The same text as the value of another builder's member.
    json_builder outer;
    ini_encoder(&outer);
    add_object(&outer, "o", b);
    EXPECT_EQ(encode(&outer), "{\"o\": " + expected + "}");
    clean_json_encoder(&outer);
    clean_json_encoder(&b);
  }
}

}  // namespace
