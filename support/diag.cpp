#include "support/diag.h"

#include <cstdio>
#include <cstring>

namespace {

// The common prefix, then the message, a separator and a detail.
constexpr char kLineFormat[] = "Erreur dans le fichier %s ligne %d, %s%s%s\n";

void write_line(const char* module, int line, const char* a, const char* sep, const char* b) {
  // One fprintf: stderr is locked for the whole call.
  std::fprintf(stderr, kLineFormat, module, line, a, sep, b);
}

}  // namespace

void diag_perror(const char* module, const diag_entry& d, int errnum) {
  char text[256];
  // GNU strerror_r returns the text, not always in the buffer.
  const char* reason = strerror_r(errnum, text, sizeof text);
  write_line(module, d.line, d.message, ": ", reason);
}

void diag_line(const char* module, const diag_entry& d) {
  write_line(module, d.line, d.message, "", "");
}

void diag_detail(const char* module, const diag_entry& d, const char* detail) {
  write_line(module, d.line, d.message, " : ", detail);
}
