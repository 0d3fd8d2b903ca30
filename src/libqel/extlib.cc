#include "libqel/extlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libqel/method_failure.h"
#include "libqel/reason.h"
#include "libqel/trust.h"
#include "libqel/trusted_text.h"
#include "log/log.h"
#include "qel.h"
#include "util/raii.h"

namespace qel {

namespace {

using GetMethod = const char *(*)(const char *);
using SetMethod = void (*)(const char *, const char *);
using CommitMethod = void (*)();

// The method library named by a path, as last opened: while its path names
// the very same file, unchanged, its directories are not looked at again.
// Used only with apiLock held.
KnownFile knownLibrary;

// Closes the library at the end of the call, whichever way it ends.
class Library {
 public:
  Library() = default;
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }

  // QEL_OK with the method in *method, or the status of the failure.
  int open(const char *libPath, const char *methodName, void **method) {
    int status = strchr(libPath, '/') != nullptr ? openChecked(libPath) : openByName(libPath);
    if (status != QEL_OK) return status;
    dlerror();
    *method = dlsym(handle_, methodName);
    const char *error = dlerror();
    if (error != nullptr) {
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlsym can not find method by name '%s': '%s'\n", methodName,
              error);
      setReason("lib_path '%s': method '%s': %s", libPath, methodName, error);
      return QEL_ELIBMETHOD;
    }
    // A symbol may resolve to address 0 without an error; it cannot be called.
    if (*method == nullptr) {
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlsym can not find method by name '%s': '%s'\n", methodName,
              "the symbol's address is null");
      setReason("lib_path '%s': method '%s': the symbol's address is null", libPath, methodName);
      return QEL_ELIBMETHOD;
    }
    return QEL_OK;
  }

 private:
  // A name without "/": the loader's own search decides.
  int openByName(const char *libPath) {
    dlerror();
    handle_ = dlopen(libPath, RTLD_LAZY);
    if (handle_ != nullptr) return QEL_OK;
    return loaderFailed(libPath, dlerror(), nullptr);
  }

  // A path: the file is opened and checked once, and the loader is given that
  // very file through its descriptor, so no rename or link flipped after the
  // check can bring in another.
  int openChecked(const char *libPath, bool mayBeKnown = true) {
    Distrust why;
    Clocks now = clocksNow();
    TrustedFile seen;
    const TrustedFile *known = mayBeKnown ? knownLibrary.knownAs(libPath, now) : nullptr;
    UniqueFd fd(openTrustedFile(libPath, &why, &seen, known, WhenKnown::open));
    if (!fd) {
      knownLibrary.forget();
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlopen can not open library by path '%s': '%s'\n", libPath, why.text);
      setReason("lib_path '%s': %s", libPath, why.reason());
      return QEL_ELIBOPEN;
    }
    knownLibrary.remember(libPath, seen, now);
    char byFd[32];
    if (!freeName(&fd, byFd, sizeof byFd)) {
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlopen can not open library by path '%s': '%s'\n", libPath,
              "no free descriptor name to load it by");
      setReason("lib_path '%s': no free descriptor name to load it by", libPath);
      return QEL_ELIBOPEN;
    }
    dlerror();
    handle_ = dlopen(byFd, RTLD_LAZY);
    if (handle_ != nullptr) return QEL_OK;
    const char *error = dlerror();
    // The known library came as an O_PATH descriptor: should its /proc name
    // not open for the loader, it is checked and opened once more as a
    // library not known.
    if (known != nullptr && (fcntl(fd.get(), F_GETFL) & O_PATH) != 0) {
      knownLibrary.forget();
      fd.reset();
      return openChecked(libPath, false);
    }
    // Without /proc the checked file cannot be named to the loader; loading
    // the path again could load another file.
    if (error != nullptr && access(byFd, F_OK) != 0)
      error = "/proc is not mounted, so the checked file cannot be loaded";
    return loaderFailed(libPath, error, byFd);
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
  int loaderFailed(const char *libPath, const char *error, const char *byFd) {
    if (error == nullptr) return QEL_ENOMEM;
    size_t n = byFd != nullptr ? strlen(byFd) : 0;
    const char *shown = error;
    const char *after = "";
    if (n > 0 && strncmp(error, byFd, n) == 0) {
      shown = libPath;
      after = error + n;
    }
    QEL_LOG(QEL_LOG_ERROR, "libqel", "dlopen can not open library by path '%s': '%s%s'\n", libPath, shown,
            after);
    setReason("lib_path '%s': %s%s", libPath, shown, after);
    return QEL_ELIBOPEN;
  }

  void *handle_ = nullptr;
};

// call(method) runs with the library open, or the status of opening it is
// returned.
template <typename Method, typename Call>
int withMethod(const char *libPath, const char *methodName, Call call) {
  Library library;
  void *method = nullptr;
  int status = library.open(libPath, methodName, &method);
  if (status != QEL_OK) return status;
  MethodCallScope scope;
  return scope.result(call(reinterpret_cast<Method>(method), scope), methodName);
}

}  // namespace

int extLibGet(const char *key, char **value, const char *libPath, const char *methodName) {
  return withMethod<GetMethod>(libPath, methodName, [&](GetMethod get, const MethodCallScope &scope) {
    const char *result = get(key);
    // A value the method reported as failed is not handed out.
    if (result == nullptr || scope.failed()) return QEL_OK;
    *value = dupString(result);
    return *value != nullptr ? QEL_OK : QEL_ENOMEM;
  });
}

int extLibSet(const char *key, const char *value, const char *libPath, const char *methodName) {
  return withMethod<SetMethod>(libPath, methodName, [&](SetMethod set, const MethodCallScope &) {
    set(key, value);
    return QEL_OK;
  });
}

int extLibCommit(const char *libPath, const char *methodName) {
  return withMethod<CommitMethod>(libPath, methodName, [](CommitMethod commit, const MethodCallScope &) {
    commit();
    return QEL_OK;
  });
}

int probeMethod(const char *libPath, const char *methodName) {
  Library library;
  void *method = nullptr;
  return library.open(libPath, methodName, &method);
}

}  // namespace qel
