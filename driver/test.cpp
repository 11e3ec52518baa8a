// The demonstration program. Its entry lists the regular files of ./map.
#include "driver/test.h"

#include <cstdio>
#include <cstdlib>

#include "support/file.h"

namespace {

constexpr const char* kMapDir = "map";
constexpr const char* kMapPathFormat = "map/%s";
constexpr size_t kPathSize = 500;
constexpr const char* kNameFormat = "Name : %s\n";
constexpr const char* kContentFormat = "Content :\n%s\n";

}  // namespace

int files(void) {
  int count = 0;
  char** names = file_list(kMapDir, &count);
  if (count == -1) return 0;
  for (int i = 0; i < count; ++i) {
    std::printf(kNameFormat, names[i]);
    char path[kPathSize];
    std::snprintf(path, sizeof path, kMapPathFormat, names[i]);
    if (char* content = file_get_content(path)) {
      std::printf(kContentFormat, content);
      std::free(content);
    }
    std::free(names[i]);
  }
  std::free(names);
  return 1;
}

#ifndef PYRO_NO_PROGRAM_MAIN
int main(int, char**) {
  // A completed listing, an empty one included, is a success.
  return files() == 1 ? EXIT_SUCCESS : EXIT_FAILURE;
}
#endif
