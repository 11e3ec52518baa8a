// The request reader alone, on a scripted byte source: each outcome (a
// request, unfinished, overlong and skipped, closed, a read error, the time
// limit, a removal) from the reads that lead to it, however they are split.
#include "game/request_reader.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using outcome = request_reader::outcome;

// One read's answer: bytes, or a status. A delayed event comes only to a read
// that waits; a read that does not wait finds nothing (timed out) before it.
struct event {
  // A read takes at most its buffer's size from these bytes and leaves the rest for the next read,
  // so one event may answer several reads.
  std::string bytes;
  // With any status other than bytes, the text above is ignored and the read reports the status
  // with nothing got.
  read_status status = read_status::bytes;
  bool delayed = false;
};
// Built for a read with a zero timeout as well: the bytes count as already arrived.
event now(std::string bytes) {
  return {std::move(bytes)};
}
event later(std::string bytes) {
  return {std::move(bytes), read_status::bytes, true};
}
event later(read_status status) {
  // The status reaches only a read that waits, so a look with a zero timeout before it still
  // reports timed out.
  return {"", status, true};
}

// Plays the script front to back without real waiting: the timeout is only recorded and tested for
// zero or a negative value, so a scripted time limit passes at once.
class scripted_source final : public byte_source {
 public:
  explicit scripted_source(std::vector<event> script) : script_(script.begin(), script.end()) {}
  read_status read(char* buffer, size_t size, int timeout_ms, size_t* got) override {
    *got = 0;
    // Recorded before any return, so reads that find nothing count too and the indexes in waits
    // match the order of the calls.
    waits.push_back(timeout_ms);
    // A script played out: nothing more comes, and the peer closes once the
    // reader waits without a limit.
    if (script_.empty()) return timeout_ms < 0 ? read_status::closed : read_status::timed_out;
    event& e = script_.front();
    // The event stays at the front, so the next read that waits gets it; a timeout of -1 counts as
    // waiting.
    if (e.delayed && timeout_ms == 0) return read_status::timed_out;
    if (e.status != read_status::bytes) {
      // Copied out first, because e refers to the element that pop_front destroys.
      read_status s = e.status;
      script_.pop_front();
      return s;
    }
    size_t n = std::min(size, e.bytes.size());
    std::memcpy(buffer, e.bytes.data(), n);
    *got = n;
    // What did not fit stays at the front with the event's delayed flag unchanged. With a 4-byte
    // buffer, "GET a\n" comes as "GET " and then "a\n".
    e.bytes.erase(0, n);
    if (e.bytes.empty()) script_.pop_front();
    return read_status::bytes;
  }
  std::vector<int> waits;  // the timeout of every read, in order

 private:
  std::deque<event> script_;
};

// The defaulted comparison lets a whole sequence of outcomes be checked with one EXPECT_EQ, and
// PrintTo makes a mismatch readable, with newlines escaped.
struct result {
  outcome what;
  std::string text;
  bool operator==(const result&) const = default;
};
void PrintTo(const result& r, std::ostream* os) {
  *os << static_cast<int>(r.what) << ":" << testing::PrintToString(r.text);
}

// The outcomes of the reader on script, until it reports the connection
// closed, removed or failed.
std::vector<result> outcomes(std::vector<event> script, int limit_ms = 2000) {
  scripted_source source(std::move(script));
  // One reader serves the whole script, since bytes read past the end of one request must carry
  // over to the next call.
  request_reader reader;
  std::vector<result> out;
  // The bound ends the loop for a reader that never reaches a final outcome; the test then fails
  // on the comparison instead of hanging.
  for (int k = 0; k < 50; ++k) {
    outcome o = reader.next(source, limit_ms);
    out.push_back({o, std::string(reader.text(), reader.length())});
    // An unfinished request does not end the loop: the connection goes on, and the rows check what
    // is read after it.
    if (o == outcome::closed || o == outcome::removed || o == outcome::read_error) break;
  }
  return out;
}

// A POST of exactly total bytes, with no newline after its object. The head takes 14 bytes and the
// closing quote and brace 2, so post_of(2047) holds 2031 x's. The total must be at least 16, or
// the unsigned subtraction wraps.
std::string post_of(size_t total) {
  std::string head = "POST e\n{\"s\": \"";
  return head + std::string(total - head.size() - 2, 'x') + "\"}";
}

TEST(RequestReader, EachOutcomeFromTheReadsThatLeadToIt) {
  // 14 bytes of head and 2100 x's make 2114, past the 2047 that the overlong row expects to be
  // shown; the object is still open here and closes only in that row's next event.
  const std::string post_overlong = "POST b\n{\"s\": \"" + std::string(2100, 'x');
  struct row {
    const char* label;
    std::vector<event> script;
    std::vector<result> expected;
  };
  // Rows that expect closed without scripting it rely on the source's answer once the script is
  // played out and the reader waits without a limit.
  const row rows[] = {
      {"one request, then the peer closes",
       {now("GET a\n")},
       {{outcome::request, "GET a\n"}, {outcome::closed, ""}}},
      {"a pipelined run in one read",
       {now("GET a\nPOST b\n{\"x\": 1}\nGET c\n")},
       {{outcome::request, "GET a\n"},
        {outcome::request, "POST b\n{\"x\": 1}\n"},
        {outcome::request, "GET c\n"},
        {outcome::closed, ""}}},
      {"a run longer than a first read holds, with a long request in it",
       {now("GET a\n" + post_of(1500) + "\nGET c\n")},
       {{outcome::request, "GET a\n"},
        {outcome::request, post_of(1500) + "\n"},
        {outcome::request, "GET c\n"},
        {outcome::closed, ""}}},
      {"a request split over reads that wait",
       {now("PO"), later("ST b\n{\"x\""), later(": 1}\n")},
       {{outcome::request, "POST b\n{\"x\": 1}\n"}, {outcome::closed, ""}}},
      {"a GET without its newline is served once nothing more has come, and its late newline "
       "belongs to it",
       {now("GET a"), later("\nGET b\n")},
       {{outcome::request, "GET a"}, {outcome::request, "GET b\n"}, {outcome::closed, ""}}},
      {"a POST whose object never closes is unfinished at the time limit",
       {now("POST b\n{\"x\": "), later(read_status::timed_out), now("GET c\n")},
       {{outcome::unfinished, "POST b\n{\"x\": "},
        {outcome::request, "GET c\n"},
        {outcome::closed, ""}}},
      {"a POST whose object never begins is taken as it stands at the time limit",
       {now("POST b\n"), later(read_status::timed_out)},
       {{outcome::request, "POST b\n"}, {outcome::closed, ""}}},
      {"an overlong request is unfinished, shows its first bytes, and its rest is skipped",
       {now(post_overlong), later("xx\"}\n"), later("GET c\n")},
       {{outcome::unfinished, post_overlong.substr(0, 2047)},
        {outcome::request, "GET c\n"},
        {outcome::closed, ""}}},
      {"the peer closes in the middle of a POST's object",
       {now("POST b\n{\"x\""), later(read_status::closed)},
       {{outcome::unfinished, "POST b\n{\"x\""}, {outcome::closed, ""}}},
      {"a read error",
       {now("GET a\n"), later(read_status::failed)},
       {{outcome::request, "GET a\n"}, {outcome::read_error, ""}}},
      {"a removal while a request waits for its rest",
       {now("POST b\n{"), later(read_status::removed)},
       {{outcome::removed, ""}}},
      {"a removal seen by the look at what has come",
       {now("GET a"), {"", read_status::removed}},
       {{outcome::removed, ""}}},
      {"an object closing on the last byte allowed waits for the next byte: a newline makes it "
       "overlong",
       {now(post_of(2047)), later("\n"), now("GET c\n")},
       {{outcome::unfinished, post_of(2047)},
        {outcome::request, "GET c\n"},
        {outcome::closed, ""}}},
      {"... any other byte begins the next request",
       {now(post_of(2047)), later("GET c\n")},
       {{outcome::request, post_of(2047)}, {outcome::request, "GET c\n"}, {outcome::closed, ""}}},
      {"... and nothing more within the limit takes it as it is",
       {now(post_of(2047)), later(read_status::timed_out)},
       {{outcome::request, post_of(2047)}, {outcome::closed, ""}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    // The script is copied into outcomes, so the const row stays intact while the source consumes
    // its own copy.
    EXPECT_EQ(outcomes(r.script), r.expected);
  }
}

// Checks the timeouts the reader passes to its source, which the outcomes alone do not show.
TEST(RequestReader, OnlyARequestThatHasBegunWaitsWithTheLimit) {
  scripted_source source({now("GET a\n"), later("POST b\n{"), later("}\n")});
  request_reader reader;
  ASSERT_EQ(reader.next(source, 2000), outcome::request);
  // The POST is scripted as a later event and has not been read yet, so nothing is left over from
  // the first read.
  EXPECT_FALSE(reader.more_pending());
  ASSERT_EQ(reader.next(source, 2000), outcome::request);
  EXPECT_EQ(std::string(reader.text(), reader.length()), "POST b\n{}\n");
  // Between requests the reader waits without a limit; once a POST has
  // begun, within the limit.
  ASSERT_GE(source.waits.size(), 3u);
  // This read brings the whole "GET a\n". The next entry being -1 as well shows that a GET ended
  // by its newline causes no extra look with a zero timeout.
  EXPECT_EQ(source.waits[0], -1);
  EXPECT_EQ(source.waits[1], -1);
  // By now "POST b\n{" has come and its object is open, so this wait must be limited; a range is
  // checked because the reader may pass less than the full 2000.
  EXPECT_GT(source.waits[2], 0);
  EXPECT_LE(source.waits[2], 2000);
}

}  // namespace
