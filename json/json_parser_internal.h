// Inside the JSON reader: the scan with a chosen byte search, so that the
// tests and a fuzz target can run the same texts through the SSE2 search and
// the plain one in one program and compare the docs. Not installed, not part
// of the runtime's interface.
#pragma once

#include "json/json_parser.h"

enum class json_search {
  portable,  // one byte at a time; always built
  sse2,      // sixteen bytes at a time; built where the compiler targets
             // SSE2 and the build keeps the SSE2 paths
};

// Whether json_parse_using runs search itself in this build.
bool json_search_available(json_search search);
// json_parse with the given search (the portable one where search is not
// available). Same results, rows and ownership as json_parse.
int json_parse_using(json_doc* doc, const char* source, json_search search);
