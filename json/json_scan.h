// Inside the JSON reader: the scan with a chosen byte search, so that tests and
// the fuzz target can run the same texts through the vectorised search and the
// portable one and compare. Not part of the runtime's interface.
#pragma once

#include "json/json_parser.h"

enum class json_search {
  portable,  // one byte at a time; always there
  sse2,      // sixteen bytes at a time; only where the compiler targets SSE2
};

// Whether json_parse_using can run search on this build.
bool json_search_available(json_search search);
// json_parse with the given search (the portable one where search is not
// available). Same results, rows and ownership as json_parse.
int json_parse_using(json_doc* doc, const char* source, json_search search);
