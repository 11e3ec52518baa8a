// The JSON reader: scans one object text into an index of its top-level
// members, in the system's own dialect, and looks members up.
//
// Results: 0 or -1 for json_parse; a row, a type or -1 for the searches; the
// absent result of each lookup (null, -1, -1.0, 0) for a missing member or a
// wrong type. Nothing is written anywhere.
//
// Ownership: every char* and json_doc* handed out is a new heap block owned by
// the caller (free; for a json_doc, clean_json_parser then free).
#pragma once

// Value types.
enum { JSON_STRING = 1, JSON_NUMBER = 2, JSON_BOOLEAN = 3, JSON_ARRAY = 4, JSON_OBJECT = 5 };

struct json_doc {
  char* text;        // the doc's own copy of the scanned text
  int member_count;  // rows filled in each table below (a table may hold more)
  char** keys;       // per row, address in text of the key's first character
  char** values;     // per row, address in text of the value text's first character
  int* key_lens;     // per row, characters of the key
  int* value_lens;   // per row, characters of the value text
  int* types;        // per row, JSON_STRING to JSON_OBJECT
};

// Fills doc from source. 0: doc holds one heap block until clean_json_parser,
// at keys: its five tables and, after them, its text.
// -1: refused (or memory exhausted); doc holds nothing.
int json_parse(json_doc* doc, const char* source);
// Number of top-level members the counting pass sees in source.
int key_counter(const char* source);
// Scan steps of json_parse; row must be a row of doc (else -1, nothing stored).
// Advance r, or -1.
int parse_key(json_doc* doc, int row, const char* at);
int parse_val(json_doc* doc, int row, const char* at);
// Offset from at ('{') of the '}' that closes it, or of the NUL.
int skip_object(const char* at);
// Offset from at ('[') of the first ']', or of the NUL.
int skip_array(const char* at);
// Releases the doc's blocks and empties the record; always -1.
int parse_error(json_doc* doc);

// Copy of the key, or of the value text, of row; null for a row outside the doc.
char* key_index(const json_doc* doc, int row);
char* get_index(const json_doc* doc, int row);
// Row of the first member whose key, read in the doc's text, begins with name; -1.
int get_pos(const json_doc* doc, const char* name);
int search_index(const json_doc* doc, const char* name);
// Row of the first member whose key is name exactly, byte for byte and of the
// same length; -1. The lookups by name above and below match a name by its
// beginning: with this row, key_index, get_index and the doc's tables read
// the member that bears the name itself.
int get_pos_exact(const json_doc* doc, const char* name);
// Type of the first matching member, or -1.
int get_type(const json_doc* doc, const char* name);
// Copy of the value text of the first matching member, any type, or null.
char* get_value(const json_doc* doc, const char* name);
// Number (strtod) of the first matching member if JSON_NUMBER, else -1.0.
double get_number(const json_doc* doc, const char* name);
// Integer (strtol, low 32 bits) of the first matching member if JSON_NUMBER, else -1.
int get_integer(const json_doc* doc, const char* name);
// 1 if the first matching member is a boolean starting with 't', else 0.
int get_boolean(const json_doc* doc, const char* name);
// Copy of the array text, brackets included, if JSON_ARRAY, else null.
char* get_array(const json_doc* doc, const char* name);
// New heap doc scanned from the object text if JSON_OBJECT, else null.
json_doc* get_object(const json_doc* doc, const char* name);
// Releases the blocks of a filled doc and empties the record (no rows,
// null blocks); the record stays the caller's.
void clean_json_parser(json_doc* doc);
