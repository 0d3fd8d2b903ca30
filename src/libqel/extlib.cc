#include "libqel/extlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "libqel/check.h"
#include "libqel/reason.h"
#include "libqel/trust.h"
#include "log/log.h"
#include "qel.h"

namespace qel {

namespace {

using GetMethod = const char *(*)(const char *);
using SetMethod = void (*)(const char *, const char *);
using CommitMethod = void (*)();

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
    if (strchr(libPath, '/') != nullptr) {
      // A missing file is left to the loader, whose reason says so.
      const char *reason = nullptr;
      if (!isTrustedFile(libPath, &reason) && errno != ENOENT) {
        QEL_LOG(QEL_LOG_ERROR, "libqel", "dlopen can not open library by path '%s': '%s'\n", libPath, reason);
        setReason("%s: not trusted: %s", libPath, reason);
        return QEL_ELIBOPEN;
      }
    }
    dlerror();
    handle_ = dlopen(libPath, RTLD_LAZY);
    if (handle_ == nullptr) {
      const char *error = dlerror();
      if (error == nullptr) return QEL_ENOMEM;
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlopen can not open library by path '%s': '%s'\n", libPath,
              error);
      setReason("%s", error);
      return QEL_ELIBOPEN;
    }
    dlerror();
    *method = dlsym(handle_, methodName);
    const char *error = dlerror();
    if (error != nullptr) {
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlsym can not find method by name '%s': '%s'\n", methodName,
              error);
      setReason("method '%s': %s", methodName, error);
      return QEL_ELIBMETHOD;
    }
    // A symbol may resolve to address 0 without an error; it cannot be called.
    if (*method == nullptr) {
      QEL_LOG(QEL_LOG_ERROR, "libqel", "dlsym can not find method by name '%s': '%s'\n", methodName,
              "the symbol's address is null");
      setReason("method '%s': the symbol's address is null", methodName);
      return QEL_ELIBMETHOD;
    }
    return QEL_OK;
  }

 private:
  void *handle_ = nullptr;
};

}  // namespace

int extLibGet(const char *key, char **value, const char *libPath, const char *methodName) {
  if (planMethod(libPath, methodName)) return QEL_OK;
  Library library;
  void *method = nullptr;
  int status = library.open(libPath, methodName, &method);
  if (status != QEL_OK) return status;
  const char *result = reinterpret_cast<GetMethod>(method)(key);
  if (result == nullptr) return QEL_OK;
  size_t n = strlen(result);
  char *copy = static_cast<char *>(malloc(n + 1));
  *value = copy;
  if (copy == nullptr) return QEL_ENOMEM;
  memcpy(copy, result, n + 1);
  return QEL_OK;
}

int extLibSet(const char *key, const char *value, const char *libPath, const char *methodName) {
  if (planMethod(libPath, methodName)) return QEL_OK;
  Library library;
  void *method = nullptr;
  int status = library.open(libPath, methodName, &method);
  if (status != QEL_OK) return status;
  reinterpret_cast<SetMethod>(method)(key, value);
  return QEL_OK;
}

int extLibCommit(const char *libPath, const char *methodName) {
  if (planMethod(libPath, methodName)) return QEL_OK;
  Library library;
  void *method = nullptr;
  int status = library.open(libPath, methodName, &method);
  if (status != QEL_OK) return status;
  reinterpret_cast<CommitMethod>(method)();
  return QEL_OK;
}

int probeMethod(const char *libPath, const char *methodName) {
  Library library;
  void *method = nullptr;
  return library.open(libPath, methodName, &method);
}

}  // namespace qel
