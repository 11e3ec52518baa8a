// File utilities. Failures write one diagnostic line on standard error.
#pragma once

// 1 when path names a directory (links followed), else 0.
int is_dir(const char* path);
// Names of the regular files of path not beginning with '.', greatest name
// first: a heap array of *count heap texts, all owned by the caller. Null with
// *count -1 when path is no directory or cannot be read, null with *count 0
// when nothing qualifies. count may be null.
char** file_list(const char* path, int* count);
// Whole content of the file, zero-terminated heap text, or null.
char* file_get_content(const char* path);
