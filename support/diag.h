// Diagnostic lines on standard error, "Erreur dans le fichier <module> ligne
// <line>, " followed by one of three endings. Each line is composed in full and
// written with one stdio call, so lines from different threads never mix.
#pragma once

// One fixed diagnostic line of a module. The endpoint modules also give the
// transport failure code that goes with the line (0 elsewhere).
struct diag_entry {
  int line;             // the line number the diagnostic names
  const char* message;  // the message, byte for byte
  int code = 0;         // transport failure code, for the endpoint modules
};

// Ending as perror(message) writes it: message, ": ", the text of errnum, newline.
void diag_perror(const char* module, const diag_entry& d, int errnum);
// Ending: message and a newline.
void diag_line(const char* module, const diag_entry& d);
// Ending: message, " : ", detail and a newline.
void diag_detail(const char* module, const diag_entry& d, const char* detail);
