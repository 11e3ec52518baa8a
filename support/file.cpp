#include "support/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/diag.h"

namespace {

constexpr const char* kModule = "file";

// Fixed diagnostic lines of the module.
constexpr diag_entry kStatFailed = {25, "Impossible d'analyser le fichier "};
constexpr diag_entry kNotADirectory = {41, "Le chemin n'est pas un dossier"};
constexpr diag_entry kScanFailed = {46, "Impossible de lire le dossier "};
constexpr diag_entry kOpenFailed = {95, "Impossible d'ouvrir le fichier "};
constexpr diag_entry kSizeFailed = {101, "Impossible de récupèrer la taille du fichier "};
constexpr diag_entry kNoMemory = {105, "Impossible d'allouer le contenu du fichier "};
constexpr diag_entry kRewindFailed = {109, "Impossible de revenir au debut du fichier "};
constexpr diag_entry kReadFailed = {114, "Impossible de lire le contenu du fichier "};

void report(const diag_entry& d, int errnum) {
  diag_perror(kModule, d, errnum);
}

// Owns a descriptor for the scope of a call.
class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Owns the listing that scandir hands out.
class dir_listing {
 public:
  dir_listing(dirent** entries, int n) : entries_(entries), n_(n) {}
  ~dir_listing() {
    for (int i = 0; i < n_; ++i) std::free(entries_[i]);
    std::free(entries_);
  }
  dir_listing(const dir_listing&) = delete;
  dir_listing& operator=(const dir_listing&) = delete;
  const dirent* operator[](int i) const { return entries_[i]; }
  int size() const { return n_; }

 private:
  dirent** entries_;
  int n_;
};

// A symbolic link has a type of its own, so it is left out even when it points to a regular file.
bool qualifies(const dirent* entry) {
  return entry->d_type == DT_REG && entry->d_name[0] != '.';
}

void set_count(int* count, int value) {
  if (count) *count = value;
}

}  // namespace

int is_dir(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    report(kStatFailed, errno);
    return 0;
  }
  return (st.st_mode & S_IFMT) == S_IFDIR ? 1 : 0;
}

char** file_list(const char* path, int* count) {
  if (!is_dir(path)) {
    diag_line(kModule, kNotADirectory);
    set_count(count, -1);
    return nullptr;
  }
  dirent** entries = nullptr;
  int n = scandir(path, &entries, nullptr, alphasort);
  if (n < 0) {
    // A directory whose entries cannot be read gives no listing at all.
    report(kScanFailed, errno);
    set_count(count, -1);
    return nullptr;
  }
  // Built only after the error check, so the destructor never sees a negative count or an unset
  // array.
  dir_listing listing(entries, n);

  int found = 0;
  for (int i = 0; i < n; ++i) found += qualifies(listing[i]) ? 1 : 0;
  // Returning here also keeps the allocation below from being asked for zero bytes.
  if (found == 0) {
    set_count(count, 0);
    return nullptr;
  }

  char** names = static_cast<char**>(std::malloc(sizeof(char*) * static_cast<size_t>(found)));
  if (!names) {
    set_count(count, -1);
    return nullptr;
  }
  // Greatest name first: walk the ascending listing backwards.
  int slot = 0;
  // With a, b and c in the listing, slots 0 to 2 receive c, b and a. Names are duplicated because
  // the listing frees its entries on return.
  for (int i = n - 1; i >= 0; --i) {
    if (!qualifies(listing[i])) continue;
    names[slot] = strdup(listing[i]->d_name);
    if (!names[slot]) {
      // Only the slots below the failed one hold names; the rest of the array is uninitialised.
      for (int j = 0; j < slot; ++j) std::free(names[j]);
      std::free(names);
      set_count(count, -1);
      return nullptr;
    }
    ++slot;
  }
  set_count(count, found);
  return names;
}

char* file_get_content(const char* path) {
  // Without blocking: a FIFO would otherwise wait for a writer for good. It
  // opens at once and is then refused by the seek; files read as before.
  fd_guard fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    report(kOpenFailed, errno);
    return nullptr;
  }
  off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size < 0) {
    report(kSizeFailed, errno);
    return nullptr;
  }
  char* content = static_cast<char*>(std::calloc(static_cast<size_t>(size) + 1, 1));
  if (!content) {
    report(kNoMemory, ENOMEM);
    return nullptr;
  }
  if (lseek(fd.get(), 0, SEEK_SET) < 0) {
    report(kRewindFailed, errno);
    std::free(content);
    return nullptr;
  }
  // One read; a short read leaves the rest of the buffer zero.
  if (read(fd.get(), content, static_cast<size_t>(size)) < 0) {
    report(kReadFailed, errno);
    std::free(content);
    return nullptr;
  }
  return content;
}
