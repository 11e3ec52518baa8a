// Small text functions: number formatting into caller buffers, and trimming
// into fresh heap copies (owned by the caller, released with free; null if
// memory is exhausted).
#pragma once

// Decimal digits of value, left-padded with zeros to width; a negative value
// gets a leading '-'. Buffer: max(width, 11) + 1 bytes. Characters written.
int intToStr(int value, char* buffer, int width);
// value with precision (clamped to 0..9) fraction digits, truncated, into a
// buffer of at least 22 bytes.
void ftoa(char* buffer, int precision, float value);
// Reverses the first length characters of text in place.
void reverse(char* text, int length);
char* ltrim(const char* text, char c);
char* rtrim(const char* text, char c);
char* mtrim(const char* text, char c);
// mtrim with the space character.
char* trim(const char* text);
