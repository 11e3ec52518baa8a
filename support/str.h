// Small text functions: number formatting into caller buffers, and trimming
// into fresh heap copies (owned by the caller, released with free; null if
// memory is exhausted or text is null).
//
// Numbers are written from the shortest decimal text that reads back as the
// same value, with the fraction truncated (never rounded) to the precision,
// clamped to 0..9. NaN is written -nan and the infinities 1e999 and -1e999:
// texts that begin like a number and that strtod reads back as those values.
#pragma once

// Bytes that always suffice for dtoa: a sign, 309 integer digits, a point, 9
// fraction digits and the terminator.
enum { DTOA_SIZE = 321 };

// Decimal digits of value, left-padded with zeros to width; a negative value
// gets a leading '-'. Buffer: max(width, 11) + 1 bytes. Characters written.
int intToStr(int value, char* buffer, int width);
// value with precision (clamped to 0..9) fraction digits, truncated, into a
// buffer of at least 22 bytes. A value of 1e10 or more in magnitude is written
// in the shortest exponent form (e.g. 1e+10), precision aside.
void ftoa(char* buffer, int precision, float value);
// value with precision (clamped to 0..9) fraction digits, truncated, written in
// full into buffer of size bytes. Characters written, or -1 (nothing written)
// when size is too small; DTOA_SIZE always suffices.
int dtoa(char* buffer, int size, int precision, double value);
// Reverses the first length characters of text in place.
void reverse(char* text, int length);
char* ltrim(const char* text, char c);
char* rtrim(const char* text, char c);
char* mtrim(const char* text, char c);
// mtrim with the space character.
char* trim(const char* text);
