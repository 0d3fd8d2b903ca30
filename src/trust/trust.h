// Which files the library lets decide what it runs, and how it reaches them.
//
// The rule itself, which files it covers and what each refusal says, is
// documented for users in qel.conf(5), "Trusted files", and in qel.h; this
// is how it is carried out. The file's own checks are made on the opened
// descriptor, the one the caller then reads, so nothing can be swapped in
// between. A path of plain names without links has its directories looked
// at by name before the file is opened (a name in a directory that passed
// can be changed only by root or the caller), and only the file's own file
// system is looked at: below a FUSE directory a file is on FUSE itself
// unless something else is mounted there, and a user's own mounts are FUSE.
// Any other path is walked one name at a time through directory
// descriptors, each link's text resolved on from the link's directory or
// from "/". A relative path starts at the working directory itself: its
// ancestors cannot change what the path names, so they are not looked at.
// A file known from an earlier open is not walked to again while the path
// names it unchanged (see openTrustedFile below).
#ifndef QEL_TRUST_TRUST_H
#define QEL_TRUST_TRUST_H

#include <stddef.h>
#include <sys/stat.h>

namespace qel {

// Why a file could not be used.
enum class Refusal : unsigned char {
  none,
  missing,     // the path leads nowhere (no such file, a file where a directory should be)
  unreadable,  // it could not be opened or examined (permissions, a path too long)
  untrusted,   // it is there, but the rule above refuses it
};

// Why a file was refused, as one line naming it: "PATH: reason". A path too
// long for the line is shown by its end, after "...".
struct Distrust {
  char text[512];
  Refusal refusal = Refusal::none;
  // Where in text the reason after "PATH: " begins.
  unsigned short reasonAt = 0;
  const char *reason() const { return text + reasonAt; }
};

// Opens path read-only and close-on-exec when the path and the file are
// trusted. Where the real and effective ids differ (a setuid or setgid
// program), the file must also be readable with the real ids. Returns the
// descriptor, or -1 with *why filled in. Never allocates.
int openTrustedFile(const char *path, Distrust *why);

// In the child of a fork, where only the forking thread lives: frees the
// lock of the path walk, which a thread that is gone may have held.
// Async-signal-safe.
void restartWalkAfterFork();

// What openTrustedFile saw of the file it opened.
struct TrustedFile {
  struct stat st;        // the descriptor's
  unsigned long fsType;  // its file system's magic number
  bool plain;            // its path holds plain names only, each directory looked at by name
  bool othersWrite;      // whether others may write its directory (a sticky one)
  uid_t euid;            // the effective user it was judged for
};

// openTrustedFile's answer, instead of a descriptor, for a file known from
// before that the path still names, unchanged.
constexpr int kTrustedUnchanged = -2;

// What openTrustedFile does with a file known from before that the path
// still names, unchanged: answer kTrustedUnchanged, or open it.
enum class WhenKnown : unsigned char { answer, open };

// openTrustedFile, filling *seen (null allowed) when it opens the file.
// known (null allowed) is what *seen held for the same path at an earlier
// open of it as a plain path. When the path still names a file of the same
// device, inode, mode, link count, owner, group, size, mtime and ctime, for
// the same effective user, the directories on the way are not looked at
// again: they passed, and only root or that user can have changed them
// since. Then the answer is kTrustedUnchanged with nothing opened, or, for
// WhenKnown::open, an O_PATH descriptor of that very file (found on the
// descriptor to be the file known), to be opened for reading through its
// /proc/self/fd name.
int openTrustedFile(const char *path, Distrust *why, TrustedFile *seen, const TrustedFile *known,
                    WhenKnown whenKnown = WhenKnown::answer);

// The real and effective ids of the caller.
struct CallerIds {
  uid_t ruid, euid;
  gid_t rgid, egid;
};

// The ids of the innermost CallerIdsScope of this thread, else the
// process's own.
CallerIds currentCallerIds();

// For its length, every look of this thread at a file (openTrustedFile,
// openTrustedLock) judges with the ids taken once when the scope began, so
// that the files of one operation are judged for one caller at the cost of
// one look at the ids; the kernel's link protection is read at most once in
// it, when a file in a directory others can write first needs it.
class CallerIdsScope {
 public:
  CallerIdsScope();
  ~CallerIdsScope();
  CallerIdsScope(const CallerIdsScope &) = delete;
  CallerIdsScope &operator=(const CallerIdsScope &) = delete;

 private:
  CallerIds ids_;
  const CallerIds *outer_;
  signed char outerHardLinks_;
};

// For tests: whether a file on the file system of magic number fsType is
// refused, with the words (reason may be null), and how many times the
// kernel's link protection has been read.
bool untrustedFileSystemForTesting(unsigned long fsType, char *reason, size_t room);
unsigned long hardLinkReadsForTesting();

// Opens (and when missing creates, mode 0600) the lock file path for reading
// and writing, close-on-exec, under the same rule as openTrustedFile, except
// that the file's own name is never a link (directories on the way may be),
// and that it is refused when others may read it, when a group other than
// root's may read it, or when its directory may be written by others
// (sticky or not): whoever can open it can hold it, and whoever can create
// its name first owns it. A missing directory is named. Returns the
// descriptor, or -1 with why->text set. seen and known as for
// openTrustedFile, the file known being opened for reading and writing.
// The files kept beside the lock file are opened by the same rule.
// reading: a file that exists is opened for reading only (a lock works on
// such a descriptor, also on a read-only file system); a missing one is
// still created.
int openTrustedLock(const char *path, Distrust *why, TrustedFile *seen = nullptr,
                    const TrustedFile *known = nullptr, bool reading = false);

// What openTrustedLock would make of path, found by the same walk but
// creating nothing and keeping nothing open: the one judgement of a lock
// file's place and mode, for whoever reports on it without taking it.
enum class LockJudgement : unsigned char {
  usable,     // there, and it passes
  creatable,  // missing, and openTrustedLock would create it
  refused,    // *why says why, in openTrustedLock's words
};
LockJudgement judgeTrustedLock(const char *path, Distrust *why);

// ---- The log file ------------------------------------------------------------
// The log is what qel writes, not what it obeys, so its rule is its own.

// Why a file with status st may not be written as the log, in reason (a
// text for the one-line report), or false when it may as far as st tells: a
// regular file owned by the effective user or root, writable by neither
// group nor others; or a character device owned by one of them. openLog
// also wants a file with more than one link, or one others may read, to be
// an entry of a trusted directory.
bool refusedLog(const struct stat &st, char (&reason)[96]);

// Whether a plain generation or the live log with status st is one qel
// may read, rename into place or lock: a regular file it would write.
bool isOwnLogFile(const struct stat &st);

// Whether the log st, open at path, must be an entry of a trusted directory
// to be written: it has more than one link, or others may read it.
bool logNeedsTrustedDirectory(const struct stat &st);

// Whether the file st is an entry, under the last name of path, of a
// directory owned by the effective user or root and writable by neither
// group nor others.
bool logInTrustedDirectory(const char *path, const struct stat &st);

// The words for a log that needs a trusted directory and is not in one.
void logRefusedOutsideTrust(const struct stat &st, char (&reason)[96]);

}  // namespace qel

#endif  // QEL_TRUST_TRUST_H
