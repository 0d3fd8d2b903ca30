#include "methods/extlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "methods/loader_lock.h"
#include "methods/method_failure.h"
#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "qel.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

// The method library named by a path, as last opened: while its path names
// the very same file, unchanged, its directories are not looked at again.
// Used only with apiLock held.
KnownFile knownLibrary;

// How a reason names a library of qel's own.
constexpr const char kOwnModule[] = "checker module";

// The loader's text, which names the file it was given: each occurrence of
// the descriptor's name byFd (when given) stands replaced by the library's
// path, the name the reader knows. On the heap, as long as it needs (the
// caller's thread may have a small stack); without memory for it, the
// loader's text as it stands.
class LoaderText {
 public:
  LoaderText(const char *error, const char *byFd, const char *libPath) : text(error) {
    size_t length = replace(error, byFd, libPath, nullptr);
    shown_.reset(static_cast<char *>(malloc(length + 1)));
    if (!shown_) return;
    replace(error, byFd, libPath, shown_.get());
    text = shown_.get();
  }

  const char *text;

 private:
  // The bytes of the text with the names replaced, written to out when given.
  static size_t replace(const char *error, const char *byFd, const char *libPath, char *out) {
    size_t at = 0;
    size_t n = byFd != nullptr ? strlen(byFd) : 0;
    auto put = [&](const char *from, size_t len) {
      if (out != nullptr) memcpy(out + at, from, len);
      at += len;
    };
    for (const char *p = error; *p != '\0';) {
      const char *found = n > 0 ? strstr(p, byFd) : nullptr;
      // "/proc/self/fd/3" must not match the start of "/proc/self/fd/31".
      while (found != nullptr && found[n] >= '0' && found[n] <= '9') found = strstr(found + 1, byFd);
      if (found == nullptr) {
        put(p, strlen(p));
        break;
      }
      put(p, static_cast<size_t>(found - p));
      put(libPath, strlen(libPath));
      p = found + n;
    }
    if (out != nullptr) out[at] = '\0';
    return at;
  }

  MallocString shown_;
};

// The library at libPath could not be opened, for the reason text (named
// shorter in the reason when given: without the path said before it). The
// log line's words are the ones log readers match.
Failure refuseLibraryAndLog(const char *libPath, const char *text, const char *shortText = nullptr,
                       const char *what = "lib_path", bool quiet = false) {
  if (!quiet) QEL_LOG(QEL_LOG_ERROR, "libqel", "dlopen can not open library by path '%s': '%s'\n", libPath, text);
  return Failure::because(QEL_ELIBOPEN, "%s '%s': %s", what, libPath, shortText != nullptr ? shortText : text);
}

// The method methodName of the library at libPath could not be found, for
// the reason text; the log line as log readers match it.
Failure refuseMethodAndLog(const char *libPath, const char *methodName, const char *text, const char *what,
                           bool quiet) {
  if (!quiet) QEL_LOG(QEL_LOG_ERROR, "libqel", "dlsym can not find method by name '%s': '%s'\n", methodName, text);
  return Failure::because(QEL_ELIBMETHOD, "%s '%s': method '%s': %s", what, libPath, methodName, text);
}

// The library at libPath (a path) opened as a trusted file on a trusted
// path into *fd, as an O_PATH descriptor when it is the library known
// (*known then says so), or refused with the reason. A library of qel's own
// (own) is neither the library known nor remembered as it. A quiet refusal
// is not logged.
Failure openTrustedLibrary(const char *libPath, bool mayBeKnown, UniqueFd *fd, bool *known, bool own = false,
                           bool quiet = false) {
  Distrust why;
  Clocks now = clocksNow();
  TrustedFile seen;
  const TrustedFile *knownFile = mayBeKnown && !own ? knownLibrary.knownAs(libPath, now) : nullptr;
  fd->reset(openTrustedFile(libPath, &why, &seen, knownFile, WhenKnown::open));
  if (own) {
    *known = false;
    return *fd ? Failure() : refuseLibraryAndLog(libPath, why.text, why.reason(), kOwnModule, quiet);
  }
  if (!*fd) {
    knownLibrary.forget();
    return refuseLibraryAndLog(libPath, why.text, why.reason(), "lib_path", quiet);
  }
  knownLibrary.remember(libPath, seen, now);
  *known = knownFile != nullptr;
  return Failure();
}

// Whether the mapping of /proc/self/maps line that holds address is of the
// file st: 1 when it is, 0 when it is another, -1 when the line does not
// hold address.
int mappingIs(const char *line, uintptr_t address, const struct stat &st) {
  unsigned long from, to, inode;
  unsigned major_, minor_;
  if (sscanf(line, "%lx-%lx %*s %*x %x:%x %lu", &from, &to, &major_, &minor_, &inode) != 5) return -1;
  if (address < from || address >= to) return -1;
  return major_ == major(st.st_dev) && minor_ == minor(st.st_dev) && inode == st.st_ino ? 1 : 0;
}

// Whether the memory at address is mapped from the file st, by the kernel's
// list of this process's mappings, read in a buffer of fixed size: the start
// of a line, up to its inode, says all.
bool mappedFrom(uintptr_t address, const struct stat &st) {
  UniqueFd maps(openRetrying(AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!maps) return false;
  char buf[512];
  size_t have = 0;
  bool inLongLine = false;  // the rest of a line whose start was looked at
  for (;;) {
    ssize_t n = readRetrying(maps.get(), buf + have, sizeof buf - 1 - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    size_t start = 0;
    while (char *end = static_cast<char *>(memchr(buf + start, '\n', have - start))) {
      *end = '\0';
      int is = inLongLine ? -1 : mappingIs(buf + start, address, st);
      if (is >= 0) return is == 1;
      inLongLine = false;
      start = static_cast<size_t>(end - buf) + 1;
    }
    memmove(buf, buf + start, have - start);
    have -= start;
    if (have == sizeof buf - 1) {
      // A line longer than the buffer (a long path): its start says all.
      buf[have] = '\0';
      int is = inLongLine ? -1 : mappingIs(buf, address, st);
      if (is >= 0) return is == 1;
      inLongLine = true;
      have = 0;
    }
  }
}

// How many objects the loader has unloaded so far: while the count stays,
// every object it had then is still loaded where it was.
unsigned long long loaderRemovals() {
  unsigned long long removals = 0;
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        *static_cast<unsigned long long *>(data) = info->dlpi_subs;
        return 1;
      },
      &removals);
  return removals;
}

// The object last found mapped from a checked file by the kernel's list of
// mappings, and the loader's removal count at that moment. While the count
// stays, the same link_map is the same object with the same mappings, so
// the loader handing it back for the same file again needs no second
// reading of the list. Used only with apiLock and the loader lock held.
struct MappedIdentity {
  const struct link_map *map = nullptr;
  ElfW(Addr) base = 0;
  const void *dynamic = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  unsigned long long removals = 0;
  bool kept = false;

  bool matches(const struct link_map *m, const struct stat &st, unsigned long long removed) const {
    return kept && map == m && base == m->l_addr && dynamic == m->l_ld && dev == st.st_dev && ino == st.st_ino &&
           removals == removed;
  }
};
MappedIdentity mappedIdentity;
std::atomic<unsigned long> mappingReads{0};

// Whether the object the loader handed back for byFd is the file open on
// fd. The loader hands out an object it already has under a name without
// looking at the file: a library the program loaded itself has every
// /proc/self/fd name it was once opened by as another name. An object whose
// own name is byFd was loaded from the descriptor now (freeName saw none
// before); any other must be mapped from the very file, as found once for
// the object while it stays loaded.
bool isCheckedFile(void *handle, int fd, const char *byFd) {
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  if (map->l_name != nullptr && strcmp(map->l_name, byFd) == 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Read before the mappings: an unload after it makes the next call look again.
  unsigned long long removals = loaderRemovals();
  if (mappedIdentity.matches(map, st, removals)) return true;
  mappingReads.fetch_add(1, std::memory_order_relaxed);
  if (!mappedFrom(reinterpret_cast<uintptr_t>(map->l_ld), st)) return false;
  mappedIdentity = {map, map->l_addr, map->l_ld, st.st_dev, st.st_ino, removals, true};
  return true;
}

// Closes the library at the end of the call, whichever way it ends. A
// quiet one logs no refusal: the method's own call says why.
class Library {
 public:
  explicit Library(bool own = false, bool quiet = false) : own_(own), quiet_(quiet) {}
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  ~Library() {
    LoaderGuard loader;
    if (handle_ != nullptr && !borrowed_) dlclose(handle_);
  }

  // The library, closed by its next owner.
  void *release() {
    void *handle = handle_;
    handle_ = nullptr;
    return handle;
  }

  // Success with the method in *method, or the failure. The library
  // loaded ahead for libPath, when there is one, is the one looked in.
  Failure open(const char *libPath, const char *methodName, void **method, const LibraryAhead *ahead = nullptr) {
    LoaderGuard loader;
    handle_ = ahead != nullptr ? ahead->handleFor(libPath) : nullptr;
    borrowed_ = handle_ != nullptr;
    if (borrowed_) {
      memcpy(byFd_, ahead->loadedAs(), sizeof byFd_);
    } else {
      Failure opened = load(libPath);
      if (!opened.ok()) return opened;
    }
    if (methodName == nullptr) return Failure();
    dlerror();
    *method = dlsym(handle_, methodName);
    const char *error = dlerror();
    if (error != nullptr) {
      LoaderText shown(error, byFd_, libPath);
      return refuseMethodAndLog(libPath, methodName, shown.text, what(), quiet_);
    }
    // A symbol may resolve to address 0 without an error; it cannot be called.
    if (*method == nullptr)
      return refuseMethodAndLog(libPath, methodName, "the symbol's address is null", what(), quiet_);
    return Failure();
  }

  Failure load(const char *libPath) {
    return strchr(libPath, '/') != nullptr ? openChecked(libPath) : openByName(libPath);
  }

  // The name the loader was given, which its texts say instead of the path.
  const char *loadedAs() const { return byFd_; }

 private:
  // A name without "/": the loader's own search decides.
  Failure openByName(const char *libPath) {
    dlerror();
    handle_ = dlopen(libPath, RTLD_LAZY);
    if (handle_ != nullptr) return Failure();
    return loaderFailed(libPath, dlerror(), nullptr);
  }

  // A path: the file is opened and checked once, and the loader is given that
  // very file through its descriptor, so no rename or link flipped after the
  // check can bring in another.
  Failure openChecked(const char *libPath, bool mayBeKnown = true) {
    UniqueFd fd;
    bool known = false;
    if (Failure opened = openTrustedLibrary(libPath, mayBeKnown, &fd, &known, own_, quiet_); !opened.ok())
      return opened;
    if (!freeName(&fd, byFd_, sizeof byFd_))
      return refuseLibraryAndLog(libPath, "no free descriptor name to load it by", nullptr, what(), quiet_);
    dlerror();
    handle_ = dlopen(byFd_, RTLD_LAZY);
    if (handle_ != nullptr) return keepIfChecked(libPath, &fd);
    const char *error = dlerror();
    // The known library came as an O_PATH descriptor: should its /proc name
    // not open for the loader, it is checked and opened once more as a
    // library not known.
    if (known && (fcntl(fd.get(), F_GETFL) & O_PATH) != 0) {
      knownLibrary.forget();
      fd.reset();
      return openChecked(libPath, false);
    }
    // Without /proc the checked file cannot be named to the loader; loading
    // the path again could load another file.
    if (error != nullptr && access(byFd_, F_OK) != 0)
      error = "/proc is not mounted, so the checked file cannot be loaded";
    return loaderFailed(libPath, error, byFd_);
  }

  // handle_ came for byFd_: kept when it is the file on *fd; otherwise given
  // back, and the descriptor moves to another number, whose name the old
  // object does not have, up to a few times.
  Failure keepIfChecked(const char *libPath, UniqueFd *fd) {
    for (int tries = 0;; ++tries) {
      if (isCheckedFile(handle_, fd->get(), byFd_)) return Failure();
      dlclose(handle_);
      handle_ = nullptr;
      int moved = tries < 4 ? fcntl(fd->get(), F_DUPFD_CLOEXEC, fd->get() + 1) : -1;
      if (moved < 0) break;
      fd->reset(moved);
      if (!freeName(fd, byFd_, sizeof byFd_)) break;
      dlerror();
      handle_ = dlopen(byFd_, RTLD_LAZY);
      if (handle_ == nullptr) return loaderFailed(libPath, dlerror(), byFd_);
    }
    return refuseLibraryAndLog(libPath, "the loader answers with another library it loaded before", nullptr, what(),
                               quiet_);
  }

  // Names *fd to the loader as /proc/self/fd/N in byFd. The loader hands out
  // an object already loaded under the name it is given without looking at
  // the file, and a library loaded earlier through a descriptor of the same
  // number may have stayed (one that cannot be unloaded, or one the program
  // holds): the descriptor moves to another number until its name is free.
  static bool freeName(UniqueFd *fd, char *byFd, size_t room) {
    for (int tries = 0; tries < 16; ++tries) {
      snprintf(byFd, room, "/proc/self/fd/%d", fd->get());
      if (!nameLoaded(byFd)) return true;
      int moved = fcntl(fd->get(), F_DUPFD_CLOEXEC, fd->get() + 1);
      if (moved < 0) return false;
      fd->reset(moved);
    }
    return false;
  }

  static bool nameLoaded(const char *name) {
    struct Search {
      const char *name;
      bool found;
    } search{name, false};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
          auto *s = static_cast<Search *>(data);
          s->found = info->dlpi_name != nullptr && strcmp(info->dlpi_name, s->name) == 0;
          return s->found ? 1 : 0;
        },
        &search);
    return search.found;
  }

  // The loader's reason names the file it was given: for a descriptor's name
  // the path stands in its place.
  Failure loaderFailed(const char *libPath, const char *error, const char *byFd) {
    // Without a text the loader ran out of memory; it is not logged.
    if (error == nullptr)
      return Failure::because(QEL_ENOMEM, "%s '%s': the loader failed without a reason (out of memory)", what(),
                              libPath);
    LoaderText shown(error, byFd, libPath);
    return refuseLibraryAndLog(libPath, shown.text, nullptr, what(), quiet_);
  }

  const char *what() const { return own_ ? kOwnModule : "lib_path"; }

  bool own_;
  bool quiet_;
  void *handle_ = nullptr;
  // handle_ is the library loaded ahead's, which closes it.
  bool borrowed_ = false;
  // The descriptor's name the loader was given, empty for a bare name.
  char byFd_[32] = "";
};

// call(method) runs with the library open, or the status of opening it is
// returned.
template <typename Method, typename Call>
Failure withMethod(const char *libPath, const char *methodName, const LibraryAhead *ahead, Call call) {
  Library library;
  void *method = nullptr;
  Failure opened = library.open(libPath, methodName, &method, ahead);
  if (!opened.ok()) return opened;
  MethodCallScope scope;
  return scope.result(call(reinterpret_cast<Method>(method), scope), methodName);
}

}  // namespace

Failure extLibGet(const char *key, char **value, const char *libPath, const char *methodName,
                  const LibraryAhead *ahead) {
  return withMethod<qelGetMethod>(libPath, methodName, ahead, [&](qelGetMethod get, const MethodCallScope &scope) {
    const char *result = get(key);
    // A value the method reported as failed is not handed out.
    if (result == nullptr || scope.failed()) return Failure();
    *value = dupString(result);
    if (*value != nullptr) return Failure();
    return Failure::because(QEL_ENOMEM, "out of memory while copying what method '%s' gave", methodName);
  });
}

Failure extLibSet(const char *key, const char *value, const char *libPath, const char *methodName,
                  const LibraryAhead *ahead) {
  return withMethod<qelSetMethod>(libPath, methodName, ahead, [&](qelSetMethod set, const MethodCallScope &) {
    set(key, value);
    return Failure();
  });
}

Failure extLibCommit(const char *libPath, const char *methodName, const LibraryAhead *ahead) {
  return withMethod<qelCommitMethod>(libPath, methodName, ahead, [](qelCommitMethod commit, const MethodCallScope &) {
    commit();
    return Failure();
  });
}

Failure extLibValidate(const char *key, const char *value, char **reason, const char *libPath,
                       const char *methodName, const LibraryAhead *ahead) {
  return withMethod<qelValidateMethod>(libPath, methodName, ahead, [&](qelValidateMethod validate, const MethodCallScope &scope) {
    const char *why = validate(key, value);
    if (why == nullptr || scope.failed()) return Failure();
    *reason = dupString(why);
    if (*reason != nullptr) return Failure();
    return Failure::because(QEL_ENOMEM, "out of memory while copying what method '%s' gave", methodName);
  });
}

void LibraryAhead::load(MallocString libPath) {
  Library library(false, true);
  void *none = nullptr;
  if (!library.open(libPath.get(), nullptr, &none).ok()) return;
  memcpy(loadedAs_, library.loadedAs(), sizeof loadedAs_);
  handle_ = library.release();
  path_ = std::move(libPath);
}

void LibraryAhead::unload() {
  if (handle_ == nullptr) return;
  LoaderGuard loader;
  dlclose(handle_);
  handle_ = nullptr;
  path_.reset();
}

void *LibraryAhead::handleFor(const char *libPath) const {
  return handle_ != nullptr && strcmp(path_.get(), libPath) == 0 ? handle_ : nullptr;
}

void forgetKnownLibrary() {
  knownLibrary.forget();
  mappedIdentity.kept = false;
}

unsigned long mappingReadsForTesting() { return mappingReads.load(std::memory_order_relaxed); }

Failure judgeLibrary(const char *libPath) {
  // A bare name is found by the loader's own search, which only loading does.
  if (strchr(libPath, '/') == nullptr) return Failure();
  UniqueFd fd;
  bool known = false;
  return openTrustedLibrary(libPath, true, &fd, &known);
}

Failure loadOwnModule(const char *path, const char *symbol, void **handle, void **address) {
  Library library(true);
  Failure loaded = library.open(path, symbol, address);
  if (loaded.ok()) *handle = library.release();
  return loaded;
}

void unloadOwnModule(void *handle) {
  LoaderGuard loader;
  dlclose(handle);
}

Failure probeMethod(const char *libPath, const char *methodName) {
  Library library;
  void *method = nullptr;
  return library.open(libPath, methodName, &method);
}

}  // namespace qel
