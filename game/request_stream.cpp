/*
 * Finds request ends byte by byte with a small state machine that keeps its phase, string state,
 * brace depth and position between calls, so a request split over several reads is scanned once.
 * scan drives the phases, hands bytes inside a POST's object to object_byte, and falls back on
 * so_far when the bytes run out. tail_bytes then continues for a request already cut, counting
 * late bytes that still belong to it.
 */
#include "game/request_stream.h"

#include <cstdlib>
#include <cstring>

inline void request_cutter::object_byte(unsigned char c) {
  // Tested before the string state, so a zero byte ends the request even inside a string or with
  // braces still open.
  if (c == '\0') {
    phase_ = phase::nul_trail;
  } else if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
  } else if (c == '"') {
    in_string_ = true;
  } else if (c == '{') {
    ++depth_;
  } else if (c == '}' && --depth_ == 0) {
    // Depth starts at 1 for the brace seen in body_blank, so {"a":"}"} ends at its last brace: the
    // quoted one is skipped as string content.
    phase_ = phase::trail;
  }
}

request_cutter::result request_cutter::scan(const char* data, size_t size) {
  while (pos_ < size) {
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    switch (phase_) {
      case phase::start:
        // The first byte is scanned again by the phase it chooses.
        phase_ = c == pyrolabyrinth::protocol::post[0] ? phase::post_head : phase::line;
        break;
      case phase::line:
      case phase::post_head:
      case phase::body_line:
        ++pos_;
        if (c == '\0') {
          phase_ = phase::nul_trail;
        } else if (c == '\n') {
          if (phase_ != phase::post_head) return result::complete;
          phase_ = phase::body_blank;
        }
        break;
      case phase::body_blank:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          ++pos_;
        } else if (c == '{') {
          ++pos_;
          depth_ = 1;
          phase_ = phase::object;
        } else if (c == '\0') {
          ++pos_;
          phase_ = phase::nul_trail;
        } else {
          phase_ = phase::body_line;
        }
        break;
      case phase::object:
        ++pos_;
        object_byte(c);
        break;
      case phase::trail:
        if (c == ' ' || c == '\t' || c == '\r') {
          ++pos_;
        } else if (c == '\n' || c == '\0') {
          ++pos_;
          phase_ = phase::nul_trail;
        } else {
          // The byte is left out of pos_, since it begins the next request.
          return result::complete;
        }
        break;
      case phase::nul_trail:
        if (c != '\0') return result::complete;
        ++pos_;
        break;
    }
  }
  return so_far();
}

request_cutter::result request_cutter::so_far() const {
  switch (phase_) {
    case phase::trail:
    case phase::nul_trail:
      return result::complete;
    case phase::object:
    case phase::start:
      return result::incomplete;
    case phase::post_head:
    case phase::body_blank:
      return result::expecting;
    // Only line and body_line get here: both would end at a newline but can be served without one.
    default:
      return result::open;
  }
}

size_t tail_bytes(const char* data, size_t size, request_cutter::tail* tail) {
  using tail_kind = request_cutter::tail;
  size_t k = 0;
  while (k < size && *tail != tail_kind::none) {
    char c = data[k];
    bool blank = c == ' ' || c == '\t' || c == '\r';
    switch (*tail) {
      case tail_kind::blank_line:
        if (c == '\n') {
          *tail = tail_kind::zeros;
        } else if (!blank && c != '\0') {
          *tail = tail_kind::none;
          // Leaves k where it is; the loop then stops on none, so this byte is not counted. With
          // blank_line, a space, newline, zero byte and G give 3.
          continue;
        }
        break;
      case tail_kind::newline:
        // Only the newline itself: what follows it begins the next request.
        if (c == '\n') ++k;
        *tail = tail_kind::none;
        continue;
      default:  // zeros
        if (c != '\0') {
          *tail = tail_kind::none;
          continue;
        }
        break;
    }
    ++k;
  }
  return k;
}
