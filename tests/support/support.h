// Helpers shared by the tests: private temporary directories, capture of a
// descriptor, a bounded child process, a private /tmp, and allocation failure.
#ifndef QEL_TESTS_SUPPORT_H
#define QEL_TESTS_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::test {

// A fresh directory below $TEST_TMPDIR (set by ctest to a folder of the build
// tree), removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes content to name (mode 0644 unless given) and returns the path.
  std::string write(const std::string &name, const std::string &content, int mode = 0644) const;

 private:
  std::string path_;
};

std::string readWholeFile(const std::string &path);
// The names in dir, sorted, without "." and "..".
std::vector<std::string> entriesOf(const std::string &dir);
// The words of text, separated by blanks (an emulator's command line, say).
std::vector<std::string> wordsOf(const std::string &text);
// Replaces every occurrence of from in text by to.
std::string replaceAll(std::string text, const std::string &from, const std::string &to);
bool fileExists(const std::string &path);
// Whether needle stands anywhere in haystack.
bool contains(const std::string &haystack, const std::string &needle);
// Content of a gzip file, or "<unreadable>" when zlib cannot read it whole.
std::string gunzipFile(const std::string &path);
// Number of descriptors this process holds open (entries of /proc/self/fd).
int openDescriptorCount();

// Redirects a descriptor (standard error by default) into a private file for
// the scope; text() gives what was written so far.
class FdCapture {
 public:
  explicit FdCapture(int fd = 2);
  ~FdCapture();
  FdCapture(const FdCapture &) = delete;
  FdCapture &operator=(const FdCapture &) = delete;
  std::string text() const;

 private:
  TempDir dir_;
  int fd_;
  int saved_;
};

// Runs body in a forked child and returns its exit status (body's result),
// 128 + signal when it died of one, or -1 when it was still running after
// timeoutSeconds (it is then killed). Only async-signal-safe work and the
// library belong in body when the test process has threads.
int runInChild(const std::function<int()> &body, int timeoutSeconds = 60);
// The two halves of runInChild: the child's pid (-1 when none could be
// made), and its status as runInChild gives it.
pid_t startInChild(const std::function<int()> &body);
int waitForChild(pid_t pid, int timeoutSeconds = 60);
// Runs each body in a process of its own, all at once, and gives their
// statuses as waitForChild gives them.
std::vector<int> runTogether(const std::vector<std::function<int()>> &bodies, int timeoutSeconds = 240);

// In a child process: gives it a mount namespace of its own with an empty
// tmpfs on /tmp, so code that insists on /tmp never touches the machine's.
// False when the process may not do that (not root); skip the test then.
bool enterPrivateTmp();

// Whether the tests run under a user-mode emulator (a cross build), where
// the emulator starts every child itself: a failing exec there shows as the
// child's exit status 127 rather than as an error of posix_spawn or execv.
constexpr bool kUnderEmulator =
#ifdef QEL_TEST_EMULATED
    true;
#else
    false;
#endif

// Allocation failure. Counts the malloc, calloc, realloc, strdup and strndup
// calls made by the library objects, by zlib (when the test program links it
// statically) and by the test after arming, together with the libc calls
// that allocate inside libc (pthread_create, posix_spawn and its dup2 file
// action, dlopen), and fails the nth one (1-based): allocators give null with
// ENOMEM, pthread_create EAGAIN, posix_spawn ENOMEM, dlopen null without a
// reason from dlerror. The arming thread and the threads it starts while
// armed (the compression thread, say) count in one sequence; other threads
// are never affected.
void failAllocationAt(long n);
void disarmAllocationFailure();
// Whether the armed failure has fired since failAllocationAt.
bool allocationFailureFired();
// How many of the calls above were counted since failAllocationAt.
long allocationsCounted();
// Blocks allocated since failAllocationAt, by the threads of the arming,
// that no thread has freed yet (also after disarming); -1 when there were
// too many to track.
long liveTrackedBlocks();

// Runs body with the 1st, 2nd, ... allocation failing, until a run completes
// without reaching the armed allocation; returns how many runs failed one.
// body must release what it got, so LeakSanitizer sees every path.
long forEachAllocationFailure(const std::function<void()> &body);

}  // namespace qel::test

#endif  // QEL_TESTS_SUPPORT_H
