// Diagnostic lines on standard error, "Erreur dans le fichier <module> ligne
// <line>, " followed by one of three endings. Each line is composed in full and
// written with one stdio call, so lines from different threads never mix.
#pragma once

// Ending as perror(message) writes it: message, ": ", the text of errnum, newline.
void diag_perror(const char* module, int line, const char* message, int errnum);
// Ending: message and a newline.
void diag_line(const char* module, int line, const char* message);
// Ending: message, " : ", detail and a newline.
void diag_detail(const char* module, int line, const char* message, const char* detail);
