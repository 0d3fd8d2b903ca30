// The dynamic loader across fork. glibc's child of a fork made while another
// thread is inside dlopen, dlclose or dl_iterate_phdr finds the loader's
// lists half changed and its locks held by a thread that is gone: its next
// dlopen stops on an assertion or waits for ever. The library's own uses of
// the loader therefore run under a lock that a fork waits for.
#ifndef QEL_LIBQEL_LOADER_LOCK_H
#define QEL_LIBQEL_LOADER_LOCK_H

namespace qel {

// Held while the library calls the loader (opening a method library,
// looking up its method, closing it). A thread already holding it (a
// library constructor that calls qel's loader work again) goes on.
class LoaderGuard {
 public:
  LoaderGuard();
  ~LoaderGuard();
  LoaderGuard(const LoaderGuard &) = delete;
  LoaderGuard &operator=(const LoaderGuard &) = delete;

 private:
  bool took_;
};

// The guard's two halves, for code that reaches them through a table (the
// checker module): true when this call took the lock; give it back with
// what the take answered.
bool takeLoaderLock();
void giveLoaderLock(bool took);

// The fork handlers' part: before a fork the forking thread takes the lock
// (unless it holds it already, being inside the loader work itself), and in
// the parent and in the child it gives it back.
void holdLoaderForFork();
void releaseLoaderAfterFork();

}  // namespace qel

#endif  // QEL_LIBQEL_LOADER_LOCK_H
