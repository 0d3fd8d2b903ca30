#include "trust/trust.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "qel.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
// Room for a path, terminator included.
constexpr size_t kPathRoom = 4096;
// Room for one component, terminator included.
constexpr size_t kNameRoom = 256;
constexpr size_t kReasonRoom = 320;

// File systems whose files are made up by the kernel as they are read: what
// such a file says is nobody's configuration.
// The name in the row rather than behind a pointer: read-only data that the
// loader need not relocate.
struct PseudoFs {
  uint32_t magic;
  char name[12];
};
const PseudoFs kPseudoFs[] = {
    {0x9fa0, "procfs"},          {0x62656572, "sysfs"},      {0x64626720, "debugfs"},
    {0x74726163, "tracefs"},     {0x27e0eb, "cgroupfs"},     {0x63677270, "cgroup2fs"},
    {0x73636673, "securityfs"},  {0xcafe4a11, "bpffs"},      {0x62656570, "configfs"},
    {0x6165676c, "pstorefs"},    {0xde5e81e4, "efivarfs"},   {0xf97cff8c, "selinuxfs"},
    {0x43415d53, "smackfs"},     {0x1cd1, "devpts"},         {0x65735543, "fusectl"},
    {0x42494e4d, "binfmt_misc"}, {0x6e736673, "nsfs"},
};

// FUSE, fuseblk and virtiofs alike: a file system whose daemon answers
// every stat, so its files and directories show whatever owner and mode it
// likes. fusermount lets any user mount one.
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr char kOnFuse[] = "on FUSE, whose files may claim any owner";

constexpr char kUnprotected[] = "in a directory others can write, and hard links are not protected";
constexpr char kLockPlace[] = "in a directory others can write";

// Kernel knob 1 keeps users from linking files they do not own.
constexpr char kProtectedHardlinks[] = "/proc/sys/fs/protected_hardlinks";

// How many reads of the knob; for the tests.
std::atomic<unsigned long> hardLinkReads{0};

bool readHardLinksProtected() {
  hardLinkReads.fetch_add(1, std::memory_order_relaxed);
  UniqueFd fd(openRetrying(AT_FDCWD, kProtectedHardlinks, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  char value[2] = {0, 0};
  ssize_t got = fd ? readRetrying(fd.get(), value, sizeof value) : -1;
  // Unreadable counts as unprotected.
  return got >= 1 && value[0] == '1' && (got == 1 || value[1] == '\n');
}

thread_local const CallerIds *scopeIds;
// Within a CallerIdsScope the knob is read once, at the first file that
// needs it: -1 until then.
thread_local signed char scopeHardLinks = -1;

bool hardLinksProtected() {
  if (scopeIds == nullptr) return readHardLinksProtected();
  if (scopeHardLinks < 0) scopeHardLinks = readHardLinksProtected() ? 1 : 0;
  return scopeHardLinks == 1;
}

// The words for a file on a file system whose files are not trusted.
bool untrustedFs(unsigned long fsType, char *reason, size_t room) {
  if (fsType == kFuseMagic) {
    snprintf(reason, room, "%s", kOnFuse);
    return true;
  }
  for (const PseudoFs &p : kPseudoFs) {
    if (fsType == p.magic) {
      snprintf(reason, room, "on %s, a pseudo file system", p.name);
      return true;
    }
  }
  return false;
}

// Copies text into out (room bytes, terminator included); a text too long
// keeps its end, after "...".
void copyTail(const char *text, char *out, size_t room) {
  size_t len = strlen(text);
  if (len < room) {
    memcpy(out, text, len + 1);
    return;
  }
  size_t keep = room - 4;
  memcpy(out, "...", 3);
  memcpy(out + 3, text + len - keep, keep);
  out[room - 1] = '\0';
}

void vrefuse(Distrust *why, Refusal refusal, const char *path, const char *format, va_list ap) {
  char reason[kReasonRoom];
  vsnprintf(reason, sizeof reason, format, ap);
  size_t reasonLen = strlen(reason);
  copyTail(path != nullptr ? path : "(null)", why->text, sizeof why->text - 2 - reasonLen);
  size_t at = strlen(why->text);
  memcpy(why->text + at, ": ", 2);
  memcpy(why->text + at + 2, reason, reasonLen + 1);
  why->refusal = refusal;
  why->reasonAt = static_cast<unsigned short>(at + 2);
}

QEL_PRINTF(4, 5)
int refuse(Distrust *why, Refusal refusal, const char *path, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vrefuse(why, refusal, path, format, ap);
  va_end(ap);
  return -1;
}

// A lookup that failed with error: nothing there, or not reachable.
int lookupFailed(Distrust *why, const char *path, int error) {
  Refusal refusal = error == ENOENT || error == ENOTDIR ? Refusal::missing : Refusal::unreadable;
  refuse(why, refusal, path, "%s", strerror(error));
  errno = error;
  return -1;
}

// The rule for a directory on the way and for the file, without the words.
enum class DirFault { none, owner, open };
enum class FileFault { none, kind, owner, mode, links, unprotected, lockReadable, lockGroupReadable, lockPlace };

bool ownedWell(uid_t uid, uid_t euid) { return uid == 0 || uid == euid; }

bool othersMayWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

DirFault dirFault(const struct stat &st, uid_t euid) {
  if (!ownedWell(st.st_uid, euid)) return DirFault::owner;
  if (othersMayWrite(st) && (st.st_mode & S_ISVTX) == 0) return DirFault::open;
  return DirFault::none;
}

// othersWrite: whether others may write the file's directory (a sticky one).
FileFault fileFault(const struct stat &st, uid_t euid, bool othersWrite) {
  if (!S_ISREG(st.st_mode)) return FileFault::kind;
  if (!ownedWell(st.st_uid, euid)) return FileFault::owner;
  if (othersMayWrite(st)) return FileFault::mode;
  // In /tmp anyone may link a file of root's under a name of their choice.
  if (othersWrite && st.st_nlink > 1) return FileFault::links;
  return FileFault::none;
}

// What the lock file adds to fileFault: anyone who can open it, for reading
// too, can hold it; so can each member of a group that may read it, unless
// the group is root's.
FileFault lockFault(const struct stat &st) {
  if ((st.st_mode & S_IROTH) != 0) return FileFault::lockReadable;
  if ((st.st_mode & S_IRGRP) != 0 && st.st_gid != 0) return FileFault::lockGroupReadable;
  return FileFault::none;
}

// fileFault and, for a lock file, lockFault; fullFault adds, for an entry of a
// directory others can write, the kernel's link protection: without it a
// hard link planted there stays a file of root's with one link once root
// renames the original away.
FileFault ownFault(const struct stat &st, uid_t euid, bool othersWrite, bool lock) {
  // A lock file in a directory others can write is refused whoever made
  // it: anyone there may create its name first, and hold it.
  if (lock && othersWrite) return FileFault::lockPlace;
  FileFault fault = fileFault(st, euid, othersWrite);
  return fault == FileFault::none && lock ? lockFault(st) : fault;
}

FileFault fullFault(const struct stat &st, uid_t euid, bool othersWrite, bool lock) {
  FileFault fault = ownFault(st, euid, othersWrite, lock);
  if (fault == FileFault::none && othersWrite && !hardLinksProtected()) fault = FileFault::unprotected;
  return fault;
}


// A lock file's walk that only judges: the answer where the missing name
// would be created.
constexpr int kLockCreatable = -5;

// One walk from the start of a path to its file. Each directory is entered
// through the descriptor of the one before, so what was checked is what the
// next name is looked up in.
// The two paths of a walk: 8 KiB, too much for the stack of a caller's
// thread, which may be small, and never allocated (the trust rule must work
// where memory has run out). One walk at a time in a process takes them.
struct WalkRoom {
  char rest[kPathRoom];
  char where[kPathRoom];
};
WalkRoom walkRoom;
pthread_mutex_t walkLock = PTHREAD_MUTEX_INITIALIZER;

class Walk {
 public:
  Walk(WalkRoom &room, const char *path, Distrust *why, bool lock, uid_t euid, TrustedFile *seen = nullptr)
      : path_(path), why_(why), lock_(lock), euid_(euid), seen_(seen), rest_(room.rest), where_(room.where) {
    where_[0] = '\0';
  }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  // A missing lock file is then not created: the walk answers kLockCreatable.
  void judgeOnly() { create_ = false; }
  // A lock file that exists is then opened for reading only.
  void readOnly() { reading_ = true; }

  int open() {
    size_t len = strlen(path_);
    if (len == 0) return lookupFailed(why_, path_, ENOENT);
    if (len >= kPathRoom) return refuse(why_, Refusal::unreadable, path_, "path too long");
    memcpy(rest_, path_, len + 1);
    if (!start(rest_[0] == '/')) return -1;
    int creations = 0;
    for (;;) {
      while (rest_[at_] == '/') ++at_;
      size_t n = strcspn(rest_ + at_, "/");
      // "/", ".", or a path that ends in "/": a directory.
      if (n == 0) return refuseFile("not a regular file");
      if (n >= kNameRoom) return lookupFailed(why_, path_, ENAMETOOLONG);
      char name[kNameRoom];
      memcpy(name, rest_ + at_, n);
      name[n] = '\0';
      at_ += n;
      if (strcmp(name, ".") == 0) continue;
      if (rest_[at_] != '\0') {
        if (!passDirectory(name)) return -1;
        continue;
      }
      int fd = openLast(name, n, &creations);
      if (fd != kWalkOn) return fd;
    }
  }

 private:
  // openLast's answer when the walk goes on from rest_ and at_.
  static constexpr int kWalkOn = -4;
  static_assert(kWalkOn != kLockCreatable, "the walk's answers are apart");

  bool lookupRefused(int error) {
    lookupFailed(why_, path_, error);
    return false;
  }

  // A name before the last: the directory entered, or the link followed;
  // false with *why_ filled in.
  bool passDirectory(const char *name) {
    struct stat st;
    UniqueFd next(openRetrying(dir_.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      if (fstat(next.get(), &st) != 0) return lookupRefused(errno);
      appendWhere(name);
      if (!checkDir(st, next.get())) return false;
      dir_ = std::move(next);
      return true;
    }
    int error = errno;
    if (error == ENOENT && lock_) {
      appendWhere(name);
      refuse(why_, Refusal::missing, path_, "its directory does not exist (%s is missing)", where());
      return false;
    }
    if (error != ENOTDIR && error != ELOOP) return lookupRefused(error);
    // A link, or something else where a directory should be.
    if (fstatat(dir_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return lookupRefused(ENOTDIR);
    return follow(name, st);
  }

  // The last name, n bytes of rest_: the file opened and checked, a missing
  // lock file created, or kWalkOn once a link was followed.
  int openLast(const char *name, size_t n, int *creations) {
    struct stat st;
    if (fstatat(dir_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      if (error == ENOENT && lock_) return createLock(name, n, creations);
      return lookupFailed(why_, path_, error);
    }
    if (S_ISLNK(st.st_mode)) {
      // The lock file itself is never reached through a link: a link there
      // could make two configurations that name different paths share, or
      // miss, one lock.
      if (lock_) {
        appendWhere(name);
        return refuseFile("a symbolic link");
      }
      return follow(name, st) ? kWalkOn : -1;
    }
    appendWhere(name);
    // A fifo or a device is never opened: opening one can block or act on
    // hardware. The same checks are made again on the opened file.
    if (!checkFile(st, true)) return -1;
    int fd = openRetrying(dir_.get(), name, (lock_ && !reading_ ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return lookupFailed(why_, path_, errno);
    return checkOpened(UniqueFd(fd));
  }

  // The missing lock file name created, mode 0600; kWalkOn to look again
  // when someone else created it in between.
  int createLock(const char *name, size_t n, int *creations) {
    // Not even created where others could have made it first.
    if (othersWrite_) {
      appendWhere(name);
      return refuseFile("%s", kLockPlace);
    }
    if (!create_) return kLockCreatable;
    int fd = openRetrying(dir_.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0 && errno == EEXIST && ++*creations < 3) {
      at_ -= n;
      return kWalkOn;
    }
    if (fd < 0) return lookupFailed(why_, path_, errno);
    appendWhere(name);
    return checkOpened(UniqueFd(fd));
  }

  // Enters "/" or the working directory.
  bool start(bool absolute) {
    const char *origin = absolute ? "/" : ".";
    UniqueFd fd(openRetrying(AT_FDCWD, origin, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
      lookupFailed(why_, path_, errno);
      return false;
    }
    whereLen_ = 0;
    if (!absolute) appendWhere(".");
    if (!checkDir(st, fd.get())) return false;
    dir_ = std::move(fd);
    return true;
  }

  bool trustedOwner(uid_t uid) const { return ownedWell(uid, euid_); }

  // The path reached so far, for the reasons: "/" joined with each
  // directory entered, "." first for a relative start.
  void appendWhere(const char *name) {
    size_t n = strlen(name);
    bool slash = !(whereLen_ == 0 && strcmp(name, ".") == 0);
    if (whereLen_ + (slash ? 1 : 0) + n >= sizeof where_) return;
    if (slash) where_[whereLen_++] = '/';
    memcpy(where_ + whereLen_, name, n + 1);
    whereLen_ += n;
  }
  const char *where() const { return whereLen_ == 0 ? "/" : where_; }

  // fd: the directory's descriptor, for its file system.
  bool checkDir(const struct stat &st, int fd) {
    switch (dirFault(st, euid_)) {
      case DirFault::owner:
        refuse(why_, Refusal::untrusted, path_, "directory %s is owned by uid %u", where(),
               static_cast<unsigned>(st.st_uid));
        return false;
      case DirFault::open:
        refuse(why_, Refusal::untrusted, path_, "directory %s is writable by group or others", where());
        return false;
      case DirFault::none:
        break;
    }
    // What a FUSE directory says of itself, and which names it holds, is its
    // daemon's to choose.
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) {
      lookupFailed(why_, path_, errno);
      return false;
    }
    if (static_cast<unsigned long>(fs.f_type) == kFuseMagic) {
      refuse(why_, Refusal::untrusted, path_, "directory %s is %s", where(), kOnFuse);
      return false;
    }
    othersWrite_ = othersMayWrite(st);
    return true;
  }

  // A file reached through a link is named in the reason.
  int refuseFile(const char *format, ...) QEL_PRINTF(2, 3) {
    char reason[kReasonRoom];
    va_list ap;
    va_start(ap, format);
    vsnprintf(reason, sizeof reason, format, ap);
    va_end(ap);
    if (links_ > 0) return refuse(why_, Refusal::untrusted, path_, "target %s: %s", where(), reason);
    return refuse(why_, Refusal::untrusted, path_, "%s", reason);
  }

  // kernel: whether a file in a directory others can write also needs the
  // kernel's link protection (asked once, before the file is opened).
  bool checkFile(const struct stat &st, bool kernel) {
    FileFault fault = kernel ? fullFault(st, euid_, othersWrite_, lock_) : ownFault(st, euid_, othersWrite_, lock_);
    switch (fault) {
      case FileFault::kind:
        refuseFile("not a regular file");
        return false;
      case FileFault::owner:
        refuseFile("owned by uid %u", static_cast<unsigned>(st.st_uid));
        return false;
      case FileFault::mode:
        refuseFile("writable by group or others");
        return false;
      case FileFault::links:
        refuseFile("%lu links to it in a directory others can write", static_cast<unsigned long>(st.st_nlink));
        return false;
      case FileFault::unprotected:
        refuseFile("%s", kUnprotected);
        return false;
      case FileFault::lockReadable:
        refuseFile("readable by others");
        return false;
      case FileFault::lockGroupReadable:
        refuseFile("readable by group %u", static_cast<unsigned>(st.st_gid));
        return false;
      case FileFault::lockPlace:
        refuseFile("%s", kLockPlace);
        return false;
      case FileFault::none:
        break;
    }
    return true;
  }

  int checkOpened(UniqueFd fd) {
    struct stat st;
    struct statfs fs;
    if (fstat(fd.get(), &st) != 0 || fstatfs(fd.get(), &fs) != 0) return lookupFailed(why_, path_, errno);
    if (!checkFile(st, false)) return -1;
    char reason[kReasonRoom];
    if (untrustedFs(static_cast<unsigned long>(fs.f_type), reason, sizeof reason)) return refuseFile("%s", reason);
    if (seen_ != nullptr) *seen_ = TrustedFile{st, static_cast<unsigned long>(fs.f_type), false, othersWrite_, euid_};
    return fd.release();
  }

  // Replaces the link name (just taken from rest_) by the link's text, to be
  // walked from the link's directory or, for an absolute text, from "/".
  bool follow(const char *name, const struct stat &st) {
    // The link as reached, for the reasons.
    char link[kReasonRoom / 2];
    size_t dirLen = whereLen_;
    appendWhere(name);
    copyTail(where(), link, sizeof link);
    whereLen_ = dirLen;
    where_[whereLen_] = '\0';
    bool isThePath = links_ == 0 && rest_[at_] == '\0' && samePath(link);
    if (++links_ > kMaxLinks) {
      refuse(why_, Refusal::unreadable, path_, "too many levels of symbolic links");
      return false;
    }
    if (!trustedOwner(st.st_uid)) {
      if (isThePath)
        refuse(why_, Refusal::untrusted, path_, "a symlink owned by uid %u", static_cast<unsigned>(st.st_uid));
      else
        refuse(why_, Refusal::untrusted, path_, "symlink %s is owned by uid %u", link,
               static_cast<unsigned>(st.st_uid));
      return false;
    }
    // A link of root's is as easily linked again in /tmp as a file is.
    if (othersWrite_ && st.st_nlink > 1) {
      refuse(why_, Refusal::untrusted, path_, "symlink %s has %lu links in a directory others can write", link,
             static_cast<unsigned long>(st.st_nlink));
      return false;
    }
    if (othersWrite_ && !hardLinksProtected()) {
      refuse(why_, Refusal::untrusted, path_, "symlink %s: %s", link, kUnprotected);
      return false;
    }
    // The rest still to walk goes to the end of the buffer, the link's text
    // in front of it.
    size_t tailLen = strlen(rest_ + at_);
    size_t room = kPathRoom - tailLen - 1;
    memmove(rest_ + room, rest_ + at_, tailLen + 1);
    ssize_t got = readlinkat(dir_.get(), name, rest_, room);
    if (got < 0) {
      lookupFailed(why_, path_, errno);
      return false;
    }
    if (static_cast<size_t>(got) >= room) {
      refuse(why_, Refusal::unreadable, path_, "path too long");
      return false;
    }
    if (got == 0) {
      lookupFailed(why_, path_, ENOENT);
      return false;
    }
    memmove(rest_ + got, rest_ + room, tailLen + 1);
    at_ = 0;
    if (rest_[0] == '/') return start(true);
    return true;
  }

  // Whether the link, as shown, is the path as given.
  bool samePath(const char *link) const {
    if (strncmp(link, "./", 2) == 0 && path_[0] != '/')
      return strcmp(strncmp(path_, "./", 2) == 0 ? path_ + 2 : path_, link + 2) == 0;
    return strcmp(path_, link) == 0;
  }

  const char *path_;
  Distrust *why_;
  bool lock_;
  bool create_ = true;
  bool reading_ = false;
  uid_t euid_;
  TrustedFile *seen_;
  UniqueFd dir_;
  // Whether the current directory may be written by group or others (it is
  // then sticky).
  bool othersWrite_ = false;
  int links_ = 0;
  // The text still to walk, from at_.
  char (&rest_)[kPathRoom];
  size_t at_ = 0;
  char (&where_)[kPathRoom];
  size_t whereLen_ = 0;
};

// A walk of path with the room of the process, in a frame of its own.
__attribute__((noinline)) int walkOpen(const char *path, Distrust *why, bool lock, uid_t euid, TrustedFile *seen,
                                       bool judgeOnly = false, bool reading = false) {
  MutexGuard guard(walkLock);
  Walk walk(walkRoom, path, why, lock, euid, seen);
  if (judgeOnly) walk.judgeOnly();
  if (reading) walk.readOnly();
  return walk.open();
}

// The fast path's answer when it cannot tell: the walk decides, and words
// every refusal.
constexpr int kWalk = -3;
static_assert(kWalk != kTrustedUnchanged && kWalk != -1, "the fast path's answers are apart");

// The common case, a path of plain names without links, without the walk's
// descriptor per directory: each directory on it is looked at by its path.
// That is enough because a name in a directory that passed can be pointed
// elsewhere only by root or the caller (in a sticky directory no one else
// may rename or remove an entry of theirs), so the directories looked at are
// the ones an open of the path then goes through. True when the path is
// plain and every directory on it passes, with *othersWrite telling whether
// others may write the last one; false leaves the path to the walk.
bool plainWayPasses(const char *path, uid_t euid, bool *othersWrite) {
  size_t len = strlen(path);
  if (len >= kPathRoom || len == 0 || path[len - 1] == '/') return false;
  MutexGuard guard(walkLock);
  char *prefix = walkRoom.rest;
  memcpy(prefix, path, len + 1);
  bool absolute = prefix[0] == '/';
  size_t begin = absolute ? 1 : strncmp(prefix, "./", 2) == 0 ? 2 : 0;
  // Plain names only: no empty name, no "." or "..".
  for (size_t i = begin; i < len;) {
    size_t n = strcspn(prefix + i, "/");
    if (n == 0 || (n == 1 && prefix[i] == '.') || (n == 2 && prefix[i] == '.' && prefix[i + 1] == '.')) return false;
    i += n + 1;
  }
  struct stat st;
  if (stat(absolute ? "/" : ".", &st) != 0 || dirFault(st, euid) != DirFault::none) return false;
  bool others = othersMayWrite(st);
  for (size_t i = begin; i < len; ++i) {
    if (prefix[i] != '/') continue;
    prefix[i] = '\0';
    bool passes = fstatat(AT_FDCWD, prefix, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                  dirFault(st, euid) == DirFault::none;
    prefix[i] = '/';
    if (!passes) return false;
    others = othersMayWrite(st);
  }
  *othersWrite = others;
  return true;
}

// A plain path whose directories pass: the file is opened and found on the
// descriptor to be the file looked at. first: the file as lstat saw it.
int openPlain(const char *path, const struct stat &first, bool lock, uid_t euid, TrustedFile *seen,
              bool reading = false) {
  bool othersWrite = false;
  if (!plainWayPasses(path, euid, &othersWrite)) return kWalk;
  // Nothing but a regular file that passes is opened.
  if (fullFault(first, euid, othersWrite, lock) != FileFault::none) return kWalk;
  UniqueFd fd(openRetrying(AT_FDCWD, path, (lock && !reading ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  struct statfs fs;
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_dev != first.st_dev || st.st_ino != first.st_ino ||
      ownFault(st, euid, othersWrite, lock) != FileFault::none || fstatfs(fd.get(), &fs) != 0 ||
      untrustedFs(static_cast<unsigned long>(fs.f_type), nullptr, 0))
    return kWalk;
  if (seen != nullptr) *seen = TrustedFile{st, static_cast<unsigned long>(fs.f_type), true, othersWrite, euid};
  return fd.release();
}

bool sameTime(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether two looks at a path saw one file, unchanged as far as its inode
// tells: every write, truncation, chmod, chown or link moves its ctime.
bool sameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

void clear(Distrust *why) {
  why->text[0] = '\0';
  why->refusal = Refusal::none;
  why->reasonAt = 0;
}

CallerIds callerIds() {
  if (scopeIds != nullptr) return *scopeIds;
  CallerIds ids;
  uid_t suid;
  gid_t sgid;
  getresuid(&ids.ruid, &ids.euid, &suid);
  getresgid(&ids.rgid, &ids.egid, &sgid);
  return ids;
}

// Whether the caller's user may read path. access() checks with the real
// ids; a child that works for the caller has its real ids set to the
// effective ones, so it checks with the caller's real ids as its
// file-system ids for the one look (it keeps the user's groups for it).
bool readableByUser(const char *path, const CallerIds &ids) {
  if (getuid() == ids.ruid && getgid() == ids.rgid) return access(path, R_OK) == 0;
  setfsgid(ids.rgid);
  setfsuid(ids.ruid);
  // Each call answers with the id before it: an id refused is left as it was.
  bool took = static_cast<uid_t>(setfsuid(ids.ruid)) == ids.ruid && static_cast<gid_t>(setfsgid(ids.rgid)) == ids.rgid;
  int error = EACCES;
  if (took) {
    long r = -1;
    errno = ENOSYS;
#ifdef SYS_faccessat2
    r = syscall(SYS_faccessat2, AT_FDCWD, path, R_OK, AT_EACCESS);
#endif
    if (r != 0 && errno == ENOSYS) {
      // Kernels before 5.8: opening it is the check.
      int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      r = fd >= 0 ? 0 : -1;
      if (fd >= 0) close(fd);
    }
    error = r == 0 ? 0 : errno;
  }
  setfsuid(ids.euid);
  setfsgid(ids.egid);
  errno = error;
  return error == 0;
}

bool knownStill(const struct stat &st, const TrustedFile &known, uid_t euid) {
  return known.euid == euid && known.plain && sameFile(st, known.st) &&
         fileFault(st, euid, known.othersWrite) == FileFault::none;
}

// The descriptor of the file known from before, opened with flags, when the
// path still names it unchanged, or -1 when the file must be judged anew.
int openKnown(const char *path, int flags, const TrustedFile &known, uid_t euid, TrustedFile *seen) {
  UniqueFd fd(openRetrying(AT_FDCWD, path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !knownStill(st, known, euid)) return -1;
  if (seen != nullptr) *seen = known;
  return fd.release();
}

}  // namespace

CallerIds currentCallerIds() { return callerIds(); }

CallerIdsScope::CallerIdsScope() : outer_(scopeIds), outerHardLinks_(scopeHardLinks) {
  scopeIds = nullptr;
  ids_ = callerIds();
  scopeIds = &ids_;
  scopeHardLinks = -1;
}

CallerIdsScope::~CallerIdsScope() {
  scopeIds = outer_;
  scopeHardLinks = outerHardLinks_;
}

bool untrustedFileSystemForTesting(unsigned long fsType, char *reason, size_t room) {
  return untrustedFs(fsType, reason, room);
}

void restartWalkAfterFork() { pthread_mutex_init(&walkLock, nullptr); }

unsigned long hardLinkReadsForTesting() { return hardLinkReads.load(std::memory_order_relaxed); }

int openTrustedFile(const char *path, Distrust *why) { return openTrustedFile(path, why, nullptr, nullptr); }

int openTrustedFile(const char *path, Distrust *why, TrustedFile *seen, const TrustedFile *known,
                    WhenKnown whenKnown) {
  clear(why);
  if (path == nullptr) return lookupFailed(why, path, EINVAL);
  const CallerIds ids = callerIds();
  // access() checks with the real ids: a setuid program must not read what
  // its user cannot.
  const bool setid = ids.ruid != ids.euid || ids.rgid != ids.egid;
  // Opening it O_PATH reaches no driver and no fifo, whatever the path names
  // now; the descriptor is opened for reading through its /proc name only
  // once it is found to be the file known.
  if (known != nullptr && whenKnown == WhenKnown::open && !setid) {
    int fd = openKnown(path, O_PATH, *known, ids.euid, seen);
    if (fd != -1) return fd;
  }
  // Most candidates are missing: one look settles that.
  struct stat st;
  if (lstat(path, &st) != 0) return lookupFailed(why, path, errno);
  if (setid && !readableByUser(path, ids)) return lookupFailed(why, path, errno);
  if (known != nullptr && knownStill(st, *known, ids.euid)) {
    if (whenKnown == WhenKnown::answer) return kTrustedUnchanged;
    int fd = openKnown(path, O_PATH, *known, ids.euid, seen);
    if (fd != -1) return fd;
  }
  int fd = openPlain(path, st, false, ids.euid, seen);
  if (fd != kWalk) return fd;
  return walkOpen(path, why, false, ids.euid, seen);
}

namespace {

// openTrustedLock, or with create false its judgement, which creates nothing.
int openLock(const char *path, Distrust *why, TrustedFile *seen, const TrustedFile *known, bool create,
             bool reading = false) {
  clear(why);
  if (path == nullptr) return lookupFailed(why, path, EINVAL);
  uid_t euid = callerIds().euid;
  struct stat st;
  if (lstat(path, &st) == 0) {
    // Nothing but the regular file known is opened.
    if (known != nullptr && knownStill(st, *known, euid)) {
      int fd = openKnown(path, reading ? O_RDONLY : O_RDWR, *known, euid, seen);
      if (fd != -1) return fd;
    }
    int fd = openPlain(path, st, true, euid, seen, reading);
    if (fd != kWalk) return fd;
  }
  // Missing (to be created), or not plain.
  return walkOpen(path, why, true, euid, seen, !create, reading);
}

}  // namespace

int openTrustedLock(const char *path, Distrust *why, TrustedFile *seen, const TrustedFile *known, bool reading) {
  return openLock(path, why, seen, known, true, reading);
}

LockJudgement judgeTrustedLock(const char *path, Distrust *why) {
  int fd = openLock(path, why, nullptr, nullptr, false);
  if (fd == kLockCreatable) return LockJudgement::creatable;
  if (fd < 0) return LockJudgement::refused;
  close(fd);
  return LockJudgement::usable;
}

}  // namespace qel
