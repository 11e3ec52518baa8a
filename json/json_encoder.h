// The JSON builder: collects rendered members and joins them into one object
// text, members separated by a comma and a space.
//
// Names and string values are escaped (\" \\ \n \r \t \b \f, \u00XX for the
// other control characters); add_value writes its ready-made member as is.
//
// Ownership: the builder record is the caller's; its members belong to it
// until clean_json_encoder. json_encode returns a new heap text the caller frees.
//
// Failures are silent: an adder given a null name or value, or that cannot get
// memory, adds nothing and leaves the builder as it was.
#pragma once

struct json_member {
  json_member* prev;  // member added just before, null for the first
  json_member* next;  // member added just after, null for the last
  char* text;         // the member's own rendered text
};

struct json_builder {
  json_member* first;  // null when empty
  json_member* last;   // null when empty
  int length;          // sum of (member text length + 2): the encoded length when not empty
};

void ini_encoder(json_builder* builder);
// Appends a ready-made member text, unchanged, and counts it in length.
void add_value(json_builder* builder, const char* member);
void add_string(json_builder* builder, const char* name, const char* value);
// The double's shortest round-trip text, truncated to precision fraction digits
// (clamped to 0..9) and written in full, however large; NaN is -nan and the
// infinities 1e999 and -1e999.
void add_number(json_builder* builder, const char* name, int precision, double value);
void add_integer(json_builder* builder, const char* name, int value);
void add_boolean(json_builder* builder, const char* name, int value);
// The array text, written unquoted as the array it is.
void add_array(json_builder* builder, const char* name, const char* text);
// The inner builder's object text as the value; inner stays the caller's.
void add_object(json_builder* builder, const char* name, json_builder inner);
// Appends a copy of member without counting it in length (json_encode still
// writes it in full).
void add_node(json_builder* builder, const char* member);
// Releases a member's text (only) and sets it to null; json_encode then skips
// the member, and clean_json_encoder still releases the member itself.
void delete_node(json_member* member);
// New heap text of the object; the builder is unchanged. Null if memory is exhausted.
char* json_encode(const json_builder* builder);
// Releases every member; the builder is empty again.
void clean_json_encoder(json_builder* builder);
