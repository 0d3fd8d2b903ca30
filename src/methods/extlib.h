// GET, SET and COMMIT through a method of a library that the profile names
// under "lib_path". The library is opened for the one call and closed again
// on every path before the function returns.
#ifndef QEL_LIBQEL_EXTLIB_H
#define QEL_LIBQEL_EXTLIB_H

#include "failure/failure.h"
#include "util/raii.h"

namespace qel {

// A libPath holding "/" is opened once, checked as a trusted file on a
// trusted path (trust.h), and that descriptor is what the loader loads, as
// /proc/self/fd/N (without /proc it is refused); a bare name goes through the
// dynamic loader's own search. Statuses: 0, QEL_ENOMEM (the loader gave no
// reason, or the GET result could not be copied), QEL_ELIBOPEN,
// QEL_ELIBMETHOD, and QEL_EMETHOD when the method called qelMethodFailed
// (method_failure.h), each failure with its reason. None of
// them releases an argument.

// A method library loaded ahead of a call's hold on the lock file and
// unloaded once it is released. Loading runs the loader and the library's
// constructors, tens of microseconds that every other process would wait
// through; the methods of the call in between look in the library loaded
// here (the functions below, given it), and one that finds none loads its
// own as without it. A library that cannot be loaded is left to the method
// that needs it, which says why: nothing is logged here.
class LibraryAhead {
 public:
  LibraryAhead() = default;
  ~LibraryAhead() { unload(); }
  LibraryAhead(const LibraryAhead &) = delete;
  LibraryAhead &operator=(const LibraryAhead &) = delete;

  // Loads libPath (not null) as a method's call would; once for each
  // LibraryAhead.
  void load(MallocString libPath);
  void unload();
  // The handle loaded for libPath, or null.
  void *handleFor(const char *libPath) const;
  // The name it was loaded by, which the loader's texts say.
  const char *loadedAs() const { return loadedAs_; }

 private:
  MallocString path_;
  void *handle_ = nullptr;
  char loadedAs_[32] = "";
};

// Calls `const char *method(const char *key)` and stores a malloc'd copy of a
// non-null result in *value; a null result, or one the method reported as
// failed, leaves *value untouched.
// Each looks in ahead's library when it holds libPath's (null allowed).
Failure extLibGet(const char *key, char **value, const char *libPath, const char *methodName,
                  const LibraryAhead *ahead = nullptr);
// Calls `method(key, value)`; 0 once it returned, unless it reported a failure.
Failure extLibSet(const char *key, const char *value, const char *libPath, const char *methodName,
                  const LibraryAhead *ahead = nullptr);
// Calls `method()`; 0 once it returned, unless it reported a failure.
Failure extLibCommit(const char *libPath, const char *methodName, const LibraryAhead *ahead = nullptr);
// Calls `const char *method(const char *key, const char *value)` and stores
// a malloc'd copy of a non-null result, the reason the value is refused, in
// *reason; a null result leaves *reason untouched.
Failure extLibValidate(const char *key, const char *value, char **reason, const char *libPath,
                       const char *methodName, const LibraryAhead *ahead = nullptr);

// Opens the library and looks the method up exactly as the three above do,
// then closes it again without calling anything. The status they would
// give before the call, with its reason.
Failure probeMethod(const char *libPath, const char *methodName);

// The library at libPath judged under the trust rule as the three above
// judge it, opened and closed again without being loaded: loading runs its
// constructors. The status they would give for it, with its reason; 0 for
// a bare name, which only the loader's search can find.
Failure judgeLibrary(const char *libPath);

// A library of qel's own at path (the checker module), judged under the
// trust rule and loaded from the checked descriptor as a method library named
// by a path is, but never the library known: *handle, for unloadOwnModule,
// and the address of symbol in it.
Failure loadOwnModule(const char *path, const char *symbol, void **handle, void **address);
void unloadOwnModule(void *handle);

// Forgets the library known, so the next open checks its path anew: for the
// child of a fork, whose known file another thread may have been writing.
void forgetKnownLibrary();

// How often an object the loader already had was looked for in the kernel's
// list of mappings.
unsigned long mappingReadsForTesting();

}  // namespace qel

#endif  // QEL_LIBQEL_EXTLIB_H
