#include "support/str.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

int clamp_precision(int precision) {
  return precision < 0 ? 0 : (precision > 9 ? 9 : precision);
}

// Texts for the values that have no decimal form. Each begins with a digit or
// '-', so the JSON reader takes it as a number, and strtod reads it back as
// the same value (1e999 overflows to infinity).
constexpr char kNan[] = "-nan";
constexpr char kPlusInf[] = "1e999";
constexpr char kMinusInf[] = "-1e999";

// Writes the special text of a NaN or an infinity into out (room for 7 bytes)
// and returns its length, or returns -1 for a finite value.
int write_special(char* out, bool nan, bool inf, bool negative) {
  const char* text = nan ? kNan : (inf ? (negative ? kMinusInf : kPlusInf) : nullptr);
  if (!text) return -1;
  size_t n = std::strlen(text);
  std::memcpy(out, text, n + 1);
  return static_cast<int>(n);
}

// Writes value in fixed notation from its shortest round-trip text (as
// std::to_chars writes it without a precision: 27.8f gives 27.8, and a large
// whole value its exact digits), with exactly precision fraction digits:
// digits beyond it are cut, missing ones are zeros, and precision 0 drops the
// point. The sign is written for a value below zero, so negative zero has
// none. Returns the characters written, or -1 with nothing written when more
// than size bytes (terminator included) would be needed.
template <typename T>
int write_fixed(char* out, int size, int precision, T value) {
  // At most a sign and 309 integer digits, or "0." and 324 fraction digits
  // for the smallest double.
  char text[400];
  auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return -1;
  const char* digits = text[0] == '-' ? text + 1 : text;
  const char* point = static_cast<const char*>(std::memchr(digits, '.', r.ptr - digits));
  const char* int_end = point ? point : r.ptr;
  bool negative = value < 0;
  int int_len = static_cast<int>(int_end - digits);
  int need = (negative ? 1 : 0) + int_len + (precision > 0 ? 1 + precision : 0) + 1;
  if (need > size) return -1;

  char* o = out;
  if (negative) *o++ = '-';
  std::memcpy(o, digits, int_len);
  o += int_len;
  if (precision > 0) {
    *o++ = '.';
    const char* frac = point ? point + 1 : r.ptr;
    int have = static_cast<int>(r.ptr - frac);
    int take = have < precision ? have : precision;
    std::memcpy(o, frac, take);
    o += take;
    for (int i = take; i < precision; ++i) *o++ = '0';
  }
  *o = '\0';
  return static_cast<int>(o - out);
}

// Copy of text[from, to) with its terminator; null if memory is exhausted.
char* copy_range(const char* text, size_t from, size_t to) {
  size_t n = to - from;
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, text + from, n);
  out[n] = '\0';
  return out;
}

size_t leading_run(const char* text, size_t len, char c) {
  size_t k = 0;
  while (k < len && text[k] == c) ++k;
  return k;
}

// End of text once its trailing run of c is removed, never before from.
size_t trailing_end(const char* text, size_t from, size_t len, char c) {
  size_t e = len;
  while (e > from && text[e - 1] == c) --e;
  return e;
}

}  // namespace

int intToStr(int value, char* buffer, int width) {
  // The magnitude as unsigned, so that INT_MIN has one too.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign counts in the width, as with printf's "%0*d".
  int digits_width = value < 0 ? width - 1 : width;
  while (n < digits_width) buffer[n++] = '0';
  if (value < 0) buffer[n++] = '-';
  reverse(buffer, n);
  buffer[n] = '\0';
  return n;
}

void ftoa(char* buffer, int precision, float value) {
  precision = clamp_precision(precision);
  if (write_special(buffer, std::isnan(value), std::isinf(value), value < 0) >= 0) return;
  // Ten integer digits, a sign, a point and nine fraction digits fill the 22
  // bytes; larger values (which hold no fraction in single precision) are
  // written in the shortest exponent form instead, at most 15 characters.
  if (std::fabs(value) >= 1e10f) {
    auto r = std::to_chars(buffer, buffer + 21, value, std::chars_format::scientific);
    *r.ptr = '\0';
    return;
  }
  write_fixed(buffer, 22, precision, value);
}

int dtoa(char* buffer, int size, int precision, double value) {
  precision = clamp_precision(precision);
  char special[8];
  int n = write_special(special, std::isnan(value), std::isinf(value), value < 0);
  if (n < 0) return write_fixed(buffer, size, precision, value);
  if (n + 1 > size) return -1;
  std::memcpy(buffer, special, n + 1);
  return n;
}

void reverse(char* text, int length) {
  for (int i = 0, j = length - 1; i < j; ++i, --j) {
    char t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
}

char* ltrim(const char* text, char c) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  return copy_range(text, leading_run(text, len, c), len);
}

char* rtrim(const char* text, char c) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  return copy_range(text, 0, trailing_end(text, 0, len, c));
}

char* mtrim(const char* text, char c) {
  if (!text) return nullptr;
  size_t len = std::strlen(text);
  size_t from = leading_run(text, len, c);
  return copy_range(text, from, trailing_end(text, from, len, c));
}

char* trim(const char* text) {
  return mtrim(text, ' ');
}
