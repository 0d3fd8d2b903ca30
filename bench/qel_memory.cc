// What a caller pays in memory for the library: for each shipped profile, a
// fresh process of this program (started again by itself) reads
// /proc/self/smaps after the library is loaded and again after one qelGet
// through that profile, and prints, summed over the mappings of libqel.so,
// the mapped, resident and private dirty kilobytes; then the pages of .bss
// past the file's last page (an anonymous mapping) and how many of them the
// process wrote (/proc/self/pagemap); and the sum of the private ones. Last, the heap
// blocks the call left allocated (mallinfo2), the value it returned freed.
//   qel_memory
// The qel.conf is the shipped example's, its files in a scratch directory,
// found by the search of confPath as on a device (qelSetConfigFile would
// write its buffer, one page more).
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "qel.h"

extern char **environ;

namespace {

struct Usage {
  long sizeKb = 0, rssKb = 0, dirtyKb = 0;  // the mappings of the file
  long bssKb = 0, bssResidentKb = 0;        // the pages of .bss past the file's, and those written
};

// The pages of the library's writable segment past its file bytes: the
// part of .bss that the loader maps anonymously.
struct Range {
  uintptr_t start = 0, end = 0;
};

int findBss(struct dl_phdr_info *info, size_t, void *data) {
  const char *name = strrchr(info->dlpi_name, '/');
  if (name == nullptr || strncmp(name + 1, "libqel.so", 9) != 0) return 0;
  uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
    Range *r = static_cast<Range *>(data);
    r->start = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz + page - 1) & ~(page - 1);
    r->end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
  }
  return 1;
}

Usage libraryUsage() {
  Usage u;
  FILE *f = fopen("/proc/self/smaps", "re");
  if (f == nullptr) return u;
  char line[4096];
  bool inLibrary = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned long start, end;
    int nameAt = 0;
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &nameAt) == 2 && nameAt > 0) {
      const char *slash = strrchr(line + nameAt, '/');
      inLibrary = slash != nullptr && strncmp(slash + 1, "libqel.so", 9) == 0;
      continue;
    }
    long kb;
    if (inLibrary && sscanf(line, "Size: %ld kB", &kb) == 1) u.sizeKb += kb;
    if (inLibrary && sscanf(line, "Rss: %ld kB", &kb) == 1) u.rssKb += kb;
    if (inLibrary && sscanf(line, "Private_Dirty: %ld kB", &kb) == 1) u.dirtyKb += kb;
  }
  fclose(f);
  // The anonymous mapping that holds .bss may go on past it (the kernel
  // merges a neighbour into it), so its pages are counted here, not from
  // smaps: a page counts when it is present and mapped by this process
  // alone (bit 56 of /proc/self/pagemap), a page it wrote; a page only
  // read is the shared zero page and does not count.
  Range bss;
  dl_iterate_phdr(findBss, &bss);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  int pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  for (uintptr_t at = bss.start; pagemap >= 0 && at < bss.end; at += page) {
    uint64_t entry = 0;
    if (pread(pagemap, &entry, sizeof entry, static_cast<off_t>(at / page * sizeof entry)) != sizeof entry) break;
    u.bssKb += static_cast<long>(page / 1024);
    if ((entry >> 63 & 1) != 0 && (entry >> 56 & 1) != 0) u.bssResidentKb += static_cast<long>(page / 1024);
  }
  if (pagemap >= 0) close(pagemap);
  return u;
}

void print(const char *profile, const char *when, const Usage &u, long heapBytes) {
  printf("%-13s %-10s %9ld %8ld %14ld %9ld %13ld %11ld", profile, when, u.sizeKb, u.rssKb, u.dirtyKb, u.bssKb,
         u.bssResidentKb, u.dirtyKb + u.bssResidentKb);
  if (heapBytes >= 0) printf(" %9ld", heapBytes);
  printf("\n");
}

// In the process of one profile: the figures after loading, then after one
// GET, qel.conf found in confDir.
int measure(const char *name, const char *confDir) {
  Usage loaded = libraryUsage();
  for (const char *&dir : confPath) dir = confDir;
  size_t heapBefore = mallinfo2().uordblks;
  char *value = nullptr;
  int status = qelGet("k", &value);
  std::string got = value != nullptr ? value : "";
  free(value);
  long heapKept = static_cast<long>(mallinfo2().uordblks) - static_cast<long>(heapBefore);
  Usage after = libraryUsage();
  if (status != QEL_OK || got != "v") {
    fprintf(stderr, "%s: qelGet gave %d (%s)\n", name, status, status == QEL_OK ? got.c_str() : qelLastError());
    return 1;
  }
  print(name, "loaded", loaded, -1);
  print(name, "after GET", after, heapKept);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && strcmp(argv[1], "--measure") == 0) return measure(argv[2], argv[3]);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  qelbench::ScratchDir dir;
  if (!dir.ok()) return 1;
  std::string values = dir.write("values", "k=v\n", 0644);
  struct Profile {
    const char *name, *path;
  } profiles[] = {{"storage-file", QEL_MEMORY_STORAGE_PROFILE}, {"methods", QEL_MEMORY_METHODS_PROFILE}};
  printf("%-13s %-10s %9s %8s %14s %9s %13s %11s %9s\n", "profile", "", "mapped kB", "rss kB", "private dirty",
         ".bss kB", ".bss written", "private kB", "heap kept");
  int failed = 0;
  for (const Profile &p : profiles) {
    // The shipped qel.conf, with its files here.
    std::string confDir = dir.file(p.name);
    if (mkdir(confDir.c_str(), 0755) != 0) return 1;
    dir.write((std::string(p.name) + "/qel.conf").c_str(),
                                 std::string("profile_file=") + p.path + "\nstorage_file=" + values +
                                     "\nlock_file=" + dir.file("qel.lock") + "\nlog_file=" + dir.file("qel.log") +
                                     "\nlog_size=512k\nlog_count=5\nlog_level=ERROR\n",
                                 0644);
    char *args[] = {argv[0], const_cast<char *>("--measure"), const_cast<char *>(p.name),
                    const_cast<char *>(confDir.c_str()), nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed = 1;
  }
  return failed;
}
