// Feeds bytes to the request cutter in arbitrary chunks, as a connection
// delivers them, and checks that every complete request comes out exactly
// once, whole and in order, wherever the chunks fall, and that no scan reads
// outside the pending bytes (each scan gets an exact heap copy of them).
//
// The first two bytes of the input choose the chunking and the mode; the rest
// is either the stream itself, or, in the generating mode, the recipe of a
// stream of well-formed requests whose cuts are known in advance.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/request_stream.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A request cut out of the stream: where it began and how long it was.
struct cut {
  size_t start;
  size_t length;
  bool operator==(const cut& other) const { return start == other.start && length == other.length; }
};

// The cuts of the whole stream at once, and where its unfinished tail begins.
std::vector<cut> cut_whole(const std::string& stream, size_t* tail, request_cutter::result* last) {
  std::vector<cut> cuts;
  size_t at = 0;
  *last = request_cutter::result::incomplete;
  while (at < stream.size()) {
    request_cutter cutter;
    request_cutter::result r = cutter.scan(stream.data() + at, stream.size() - at);
    check(cutter.length() <= stream.size() - at);
    if (r != request_cutter::result::complete) {
      *last = r;
      break;
    }
    check(cutter.length() > 0);
    cuts.push_back({at, cutter.length()});
    at += cutter.length();
  }
  *tail = at;
  return cuts;
}

// Chunk sizes from a small generator seeded by the input.
struct chunker {
  uint32_t state;
  size_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Mostly small chunks, sometimes a single byte, sometimes a large one.
    switch (state % 8) {
      case 0:
        return 1;
      case 1:
        return 256 + state % 4096;
      default:
        return 1 + (state >> 8) % 24;
    }
  }
};

// Whether a scan that has just cut the whole of pending would go on over
// bytes that belong to the request (blanks, a newline, zeros after a closed
// object, zeros after a zero): then a byte that can belong to no request's
// end leaves the cut where it is. A request ended by its newline instead
// would take that byte into a next line.
bool resumes(request_cutter cutter, const std::string& pending) {
  std::string probe = pending + '\x01';
  char* exact = static_cast<char*>(std::malloc(probe.size()));
  std::memcpy(exact, probe.data(), probe.size());
  bool same = cutter.scan(exact, probe.size()) == request_cutter::result::complete &&
              cutter.length() == pending.size();
  std::free(exact);
  return same;
}

// The same stream delivered in chunks: the pending bytes scanned after each
// arrival, the scan resumed where it stopped; with skip_overlong, a request longer
// than the longest has its bytes dropped as they come (the scan goes on).
std::vector<cut> cut_chunked(const std::string& stream, chunker chunks, bool skip_overlong,
                             size_t* tail, request_cutter::result* last) {
  std::vector<cut> cuts;
  std::string pending;
  size_t pending_start = 0;  // stream offset of pending[0]
  size_t request_start = 0;  // stream offset of the request being scanned
  request_cutter cutter;
  size_t fed = 0;
  *last = request_cutter::result::incomplete;
  while (fed < stream.size()) {
    size_t n = std::min(chunks.next(), stream.size() - fed);
    pending.append(stream, fed, n);
    fed += n;
    while (!pending.empty()) {
      // An exact copy: any read at or past its size is caught.
      char* exact = static_cast<char*>(std::malloc(pending.size()));
      std::memcpy(exact, pending.data(), pending.size());
      request_cutter::result r = cutter.scan(exact, pending.size());
      std::free(exact);
      size_t length = cutter.length();
      check(length <= pending.size());
      *last = r;
      // A request cut at the very end of the bytes at hand may still take
      // blanks, a newline or zero bytes that arrive next: while more is to
      // come, the scan resumes with it rather than cutting now.
      bool at_end = r == request_cutter::result::complete && length == pending.size() &&
                    fed < stream.size() && resumes(cutter, pending);
      if (r == request_cutter::result::complete && !at_end) {
        check(length > 0 || request_start < pending_start);
        size_t end = pending_start + length;
        if (request_start == pending_start) {
          // Whole in the pending bytes: they must be the stream's own.
          check(pending.compare(0, length, stream, request_start, length) == 0);
        }
        cuts.push_back({request_start, end - request_start});
        pending.erase(0, length);
        pending_start = end;
        request_start = end;
        cutter.reset();
        continue;
      }
      if (skip_overlong && pending_start + length - request_start > kMaxRequestBytes) {
        pending.erase(0, length);
        pending_start += length;
        cutter.forget(length);
      }
      break;
    }
  }
  *tail = request_start;
  return cuts;
}

// ---- Well-formed streams -------------------------------------------------

// Reads the recipe one byte at a time; zeros once it is used up.
struct recipe {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  bool more() const { return at < size; }
};

std::string name_from(recipe& in) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz_-{}[]\" \\\t\r";
  std::string name;
  int n = 1 + in.next() % 12;
  for (int i = 0; i < n; ++i) name += kChars[in.next() % (sizeof kChars - 1)];
  return name;
}

// A JSON string with any byte but a zero; quotes and backslashes escaped.
std::string string_from(recipe& in) {
  std::string s = "\"";
  int n = in.next() % 16;
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(in.next());
    if (c == '\0') c = '{';
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

std::string object_from(recipe& in, int depth) {
  std::string o = "{";
  int members = in.next() % 5;
  for (int i = 0; i < members; ++i) {
    if (i > 0) o += in.next() % 2 ? ", " : ",\n";
    o += string_from(in) + ": ";
    switch (in.next() % 5) {
      case 0:
        o += string_from(in);
        break;
      case 1:
        o += std::to_string(static_cast<int>(in.next()) - 100);
        break;
      case 2:
        o += depth < 4 ? object_from(in, depth + 1) : "{}";
        break;
      case 3:
        o += "[1, " + string_from(in) + ", {\"x\": [2]}]";
        break;
      default:
        o += in.next() % 2 ? "true" : "null";
    }
  }
  return o + "}";
}

// A stream of well-formed requests and the cut of each.
std::string generate(recipe& in, std::vector<cut>* cuts) {
  static const char* kPostLead[] = {"", " ", "\r\n", "\n\n\t"};
  static const char* kPostTrail[] = {"", "\n", " \n", "\r\n", "\n\0", "\t\0\0"};
  static const size_t kPostTrailSize[] = {0, 1, 2, 2, 2, 3};
  static const char* kGetEnd[] = {"\n", "\0", "\0\0\0"};
  static const size_t kGetEndSize[] = {1, 1, 3};
  std::string stream;
  while (in.more() && cuts->size() < 64) {
    size_t start = stream.size();
    uint8_t kind = in.next();
    if (kind % 2 == 0) {
      // A GET, or any request that does not begin with P, up to its end.
      std::string name = name_from(in);
      for (char& c : name)
        if (c == '\r') c = 'r';  // kept simple: a line of printable bytes
      stream += (kind % 4 == 0 ? "GET " : "G ") + name;
      int end = in.next() % 3;
      stream.append(kGetEnd[end], kGetEndSize[end]);
    } else {
      std::string name = name_from(in);
      stream += "POST " + name + "\n" + kPostLead[in.next() % 4] + object_from(in, 0);
      int trail = in.next() % 6;
      stream.append(kPostTrail[trail], kPostTrailSize[trail]);
    }
    cuts->push_back({start, stream.size() - start});
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  chunker chunks{static_cast<uint32_t>(data[0]) * 2654435761u + data[1] + 1};
  bool generating = data[0] & 1;
  const uint8_t* body = data + 2;
  size_t body_size = size - 2;

  std::vector<cut> expected;
  std::string stream;
  if (generating) {
    recipe in{body, body_size};
    stream = generate(in, &expected);
  } else {
    stream.assign(reinterpret_cast<const char*>(body), body_size);
  }

  size_t whole_tail = 0;
  request_cutter::result whole_last;
  std::vector<cut> whole = cut_whole(stream, &whole_tail, &whole_last);
  // The cuts tile the stream up to the unfinished tail, in order.
  size_t at = 0;
  for (const cut& c : whole) {
    check(c.start == at);
    at += c.length;
  }
  check(at == whole_tail);

  if (generating) {
    // Every generated request is cut exactly where it ends.
    check(whole == expected);
    check(whole_tail == stream.size());
  }

  // Chunked, the same cuts and the same tail.
  size_t tail = 0;
  request_cutter::result last;
  std::vector<cut> chunked = cut_chunked(stream, chunks, false, &tail, &last);
  check(chunked == whole);
  check(tail == whole_tail);
  if (tail < stream.size()) check(last == whole_last);

  // Dropping overlong requests as they come changes no cut.
  chunked = cut_chunked(stream, chunks, true, &tail, &last);
  check(chunked == whole);
  check(tail == whole_tail);
  return 0;
}
