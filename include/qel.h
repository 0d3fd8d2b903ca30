/*
 * qel — uniform access to a device's configuration values.
 *
 * qel stores nothing itself. For every operation it reads its configuration
 * file "qel.conf" anew, reads the profile that file names, and turns the
 * operation into a shell command (from a template of the profile) or into a
 * call of a method library the profile names.
 *
 * Conventions of this header
 *  - All functions have C linkage and report failures by return value; none
 *    of them aborts, throws or exits the process.
 *  - Every string handed to the caller (a value, a dump, a command's output,
 *    a formatted text) was allocated with malloc() and belongs to the caller,
 *    who releases it with free(). Ownership passes only on success, but
 *    for qelRecover, whose report tells also what a failure left.
 *  - Strings passed in are only read, never kept past the call.
 *  - Statuses are 0 for success and one of the negative QEL_E* codes below
 *    for failure; qelStrerror() gives their texts.
 *  - Unless a function says otherwise it may be called from any thread,
 *    also one with a small stack: every call, qelApply with its recovery and
 *    undo and qelCheck included, runs on a thread of 32 KiB (glibc, 64-bit;
 *    the commands and method libraries a profile names need their own).
 */
#ifndef QEL_H
#define QEL_H

#include <stddef.h>
#include <stdint.h>

/* The library is built with hidden visibility; the declarations of this
 * header are what it exports (src/qel.map gives each its version). */
#if defined(QEL_BUILDING_LIBRARY)
#define QEL_EXPORT __attribute__((visibility("default")))
#else
#define QEL_EXPORT
#endif

#if defined(__GNUC__)
#define QEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QEL_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Statuses
 * ------------------------------------------------------------------------ */

/* Every status with its value and its text, in one list: the enum below,
 * the texts of qelStrerror() and errorList are all made from it. A new
 * status is one line at its end, with the next value. */
#define QEL_STATUSES(X)                                                       \
  X(QEL_ENOMEM, -1, "Out of memory")                                          \
  X(QEL_ENOPROFILEPATH, -2, "Can not get profile path") /* never returned */ \
  X(QEL_ENOCOMMAND, -3, "Command not defined")                                \
  X(QEL_EPROFILE, -4, "Profile corupted") /* spelt so since the first release */ \
  X(QEL_ECONFIG, -5, "Can not read config file")                              \
  X(QEL_ELIBOPEN, -6, "Can not open ext. library path")                       \
  X(QEL_ELIBMETHOD, -7, "Can not find method in ext. library")                \
  X(QEL_ESETOUTPUT, -8, "Empty return from SET was expected")                 \
  X(QEL_EUNSETOUTPUT, -9, "Empty return from UNSET was expected")             \
  X(QEL_ECOMMITOUTPUT, -10, "Empty return from COMMIT was expected")          \
  X(QEL_ERUN, -11, "Can not run command")                                     \
  X(QEL_ETIMEOUT, -12, "Command timed out")                                   \
  X(QEL_ECONFLICT, -13, "Value changed since it was read") /* qelApply */     \
  X(QEL_EUNDO, -14, "Changes could not be undone")                            \
  X(QEL_EMETHOD, -15, "Method reported a failure") /* qelMethodFailed */     \
  /* The lock file, its journal and changed keys; qelGet, qelSet, qelUnset, \
   * qelShow and qelCommit give QEL_ECONFIG for it */                         \
  X(QEL_ELOCK, -16, "Can not use lock file")                                  \
  /* A call made wrongly, such as an empty or null key */                     \
  X(QEL_EARGUMENT, -17, "Invalid argument")                                  \
  /* qelConfirm, qelRevert, qelPending */                                     \
  X(QEL_ENOTPENDING, -18, "No change set awaits confirmation with this token") \
  /* qelApplyConfirmed */                                                     \
  X(QEL_EPENDING, -19, "A change set awaits confirmation")                    \
  /* Refused by the profile's rules or validator (see "Value rules") */      \
  X(QEL_EVALUE, -20, "Value not allowed")

#define QEL_STATUS_ENUMERATOR_(name, value, text) name = value,
enum qelStatus { QEL_OK = 0, QEL_STATUSES(QEL_STATUS_ENUMERATOR_) };
#undef QEL_STATUS_ENUMERATOR_

/* Element k holds the text of status -(k+1), for the first ten statuses;
 * its size is fixed. qelStrerror() knows every status. */
QEL_EXPORT extern const char *const errorList[10];

/* Log levels of printLogQel(); a message is written when its level is at
 * most globalConfig.logLevel, so QEL_LOG_INFO is the most verbose. */
#define QEL_LOG_ERROR 1
#define QEL_LOG_DEBUG 2
#define QEL_LOG_INFO 3

/* ------------------------------------------------------------------------
 * Library configuration record
 * ------------------------------------------------------------------------ */

/* Filled from "qel.conf" at the start of every operation and released at its
 * end: outside an operation the three strings are null and the numbers keep
 * the values of the last load. A program that calls printLogQel() without
 * the operations may place its own log settings here. */
typedef struct qelGlobalConfig {
  char *profileFile;  /* path of the profile, or null */
  char *storageFile;  /* path offered to commands as %STORAGE_FILE%, or null */
  char *logFile;      /* path of the log file, or null */
  uint32_t logSize;   /* bytes past which the log is rotated */
  int32_t logCount;   /* number of rotated generations kept */
  uint32_t logLevel;  /* 0 nothing, 1 ERROR, 2 DEBUG, 3 INFO */
} qelGlobalConfig;

QEL_EXPORT extern qelGlobalConfig globalConfig;

/* ------------------------------------------------------------------------
 * Log writer
 * ------------------------------------------------------------------------ */

/* Appends one line "<time> <pid> <LEVEL>:<file>:<line> <message>" to
 * globalConfig.logFile when level <= globalConfig.logLevel. The message is
 * formatted from format and its arguments and carries its own "\n"; a
 * message without one runs on into the next line. errnum is accepted and
 * not shown. With logFile null and a passing level, a warning goes to
 * standard error instead.
 *
 * Whatever the message holds, it makes one line: every control character
 * of the message and of file, but tab and the message's final "\n", is
 * written as an escape ("\n", "\r", else "\xHH"). Each byte of a C1
 * control (U+0080 to U+009F), of U+2028, U+2029, of the bidirectional
 * controls (U+202A to U+202E, U+2066 to U+2069, U+061C) and of the
 * characters that show as nothing (U+200B to U+200F, U+2060 to U+2064,
 * U+FEFF, U+E0000 to U+E007F, U+115F, U+1160, U+3164, U+FFA0) is written
 * "\xHH", and so
 * is every byte that is not part of valid, shortest-form UTF-8; other
 * bytes, backslashes and the rest of UTF-8 included, are written as they
 * are, so every line of the log begins with the prefix above. A message is
 * written with at most 64 KiB, or logSize where that is smaller but never
 * fewer than 1 KiB (escapes included); a longer one is cut and ends with
 * "...[cut]" and "\n". Keys and values reach the log this way at
 * QEL_LOG_DEBUG and QEL_LOG_INFO.
 *
 * The log is written only when it is a regular file owned by the effective
 * user or root, writable by neither group nor others, with one link (a log
 * the writer creates gets mode 0600), or a character device such as
 * /dev/null or /dev/console, which is written as it is and never rotated.
 * Anything else at the path (a symbolic link, a fifo, a directory, a file of
 * another user or with a second link) is not written and, for a fifo or a
 * link, not even opened: one line "qel: log 'PATH' refused: REASON" goes to
 * standard error once per process and path, and the lines follow it there.
 * When the log cannot be opened at all the line goes to standard error too.
 * In a setuid or setgid program such lines are dropped instead, as their
 * standard error belongs to the user who started it.
 *
 * Each line reaches the log with a single write in append mode. When a
 * non-empty log would pass logSize with the message (also when the message
 * alone is longer), its generations are rotated first (at most 99, whatever
 * logCount says; none when logCount is 0 or less, and the log then grows)
 * and compressed by a background thread; processes sharing the log rotate
 * it under a lock of the live log and lose no line. Reports no failure;
 * errno is not preserved. Safe to call from any thread, also while another
 * thread runs an operation. */
QEL_EXPORT void printLogQel(int level, const char *file, int line, int errnum,
                            const char *format, ...) QEL_PRINTF(5, 6);

/* Waits at most millis milliseconds for the compression of rotated log
 * generations that this process started to end. The compression runs on a
 * background thread, which ends with its process: a program that exits soon
 * after a rotation (a command-line tool, a script's helper) leaves the
 * generation plain until a later rotation, unless it calls this before it
 * exits, as the qel tool does. A long-running program need not call it.
 * QEL_OK when no compression of this process runs (any more), at once when
 * none was started; QEL_ETIMEOUT when one still runs after millis (0 or
 * less: only looks). Any thread may call it; it takes no lock. */
QEL_EXPORT int qelWaitForLogCompression(long millis);

/* ------------------------------------------------------------------------
 * Text helpers
 * ------------------------------------------------------------------------ */

/* Returns a new string in which every occurrence of pattern in source,
 * left to right and without overlap, is replaced by replacement. An empty
 * pattern appends replacement once. Returns null with errno EINVAL for a
 * null argument, ENOMEM when memory runs out. */
QEL_EXPORT char *strReplace(const char *source, const char *pattern,
                            const char *replacement);

/* printf into a new block of exactly the needed size. Returns null with
 * errno EINVAL for a null format, ENOMEM when memory runs out, and the
 * formatter's errno (EINVAL when it gives none) when the text cannot be
 * formatted at all (a character the locale cannot encode, a length past
 * INT_MAX). errno is kept on success. */
QEL_EXPORT char *String(const char *format, ...) QEL_PRINTF(1, 2);

/* ------------------------------------------------------------------------
 * Shell command runner
 * ------------------------------------------------------------------------ */

/* Most bytes of a command's standard output that are kept: a command that
 * prints more fails (readFromSystem gives null, an operation QEL_ERUN). */
#define QEL_OUTPUT_MAX 4194304

/* Runs command once through "/bin/sh -c" and returns what it wrote to
 * standard output, byte for byte, or null when it wrote nothing. Also null
 * when it could not be started (no descriptors or processes left, "/bin/sh"
 * not executable, an argument list too long), when memory ran out, when it
 * printed more than QEL_OUTPUT_MAX bytes (its pipe is then closed), and when
 * it timed out: a wait for output that lasts 1000 ms without data counts as
 * one silent second, and after 30 of them in all while the shell still runs
 * the call gives up, leaving the command running. Output that comes later
 * than a second is kept; the command is never started again. Once the shell
 * itself has ended, one silent second ends the reading and what was read is
 * the result, so a background process that keeps the pipes open does not
 * hold the call. Standard error is written to the log (its first 64 KiB;
 * the rest is read and dropped), and so is a non-zero exit status. A null
 * command returns a copy of strerror(EINVAL) without running anything.
 * Children are never signalled and are collected once they end. Safe to
 * call from several threads at once.
 *
 * In a setuid or setgid program (AT_SECURE, or real ids that differ from
 * the effective ones) the shell would drop to the real ids, as dash, bash
 * and busybox sh do, and would take in the environment of the user who
 * started the program. There the command instead runs in a forked child
 * whose real and saved ids are first set to the effective ones, and with an
 * environment of its own: PATH=/usr/sbin:/usr/bin:/sbin:/bin and, of the
 * caller's, only TERM, TZ, LANG and LC_* (no LD_*, ENV, BASH_ENV, IFS,
 * CDPATH, SHELLOPTS or HOME). A TERM, LANG or LC_* holding "/", and a TZ
 * that names a file outside /usr/share/zoneinfo/ (other than
 * /etc/localtime) or holds "..", are left out too. The rest of the state
 * that the user chose is not inherited either: the command gets umask 022,
 * supplementary groups reduced to the effective gid (where the program may
 * set them), nice 0 (where it may lower it), working directory "/",
 * standard input from /dev/null, no descriptor above standard error, every
 * signal at its default with none blocked, a session of its own, and the
 * limits RLIMIT_FSIZE, CPU, AS, DATA, STACK, NOFILE, NPROC and CORE raised
 * to init's where they are lower. A hard limit that cannot be raised (no
 * CAP_SYS_RESOURCE) and is lower than a fresh process starts with (the
 * smaller of init's soft limit and the kernel's start value) keeps the
 * command from running: null, and for an operation QEL_ERUN with a reason
 * naming the limit. The commands of all other callers get the caller's
 * environment and state as they are. */
QEL_EXPORT char *readFromSystem(const char *command);

/* ------------------------------------------------------------------------
 * Key=value files
 * ------------------------------------------------------------------------ */

/* Null-terminated array: key, value, key, value ... in file order. Every
 * string is a block of its own; a list holds at least one whole pair, and a
 * file without entries gives a null list, never an empty one. */
typedef char **ConfigList;

/* Reads the key=value file at path. A line is an entry when, from its first
 * byte, it holds a key of 1 to 256 bytes without "=", the first "=", and a
 * value of at least one byte before the line end; only the first 4096 bytes
 * of a value are taken. A NUL byte ends a line's text. Key and value are
 * trimmed of blanks (space and bytes 9 to 13), so "k= " gives an empty
 * value. A line whose first byte is "#" is a comment; other lines are
 * skipped. Lines may be of any length; the last may lack its "\n".
 * Returns null for a null path, a file that cannot be read, a file without
 * entries, or exhausted memory (never a partial list); errno is not set on
 * purpose. The file is read anew on every call. The caller releases the
 * list with freeConfig(). Any number of threads may read at once. */
QEL_EXPORT ConfigList getConfig(const char *path);

/* Value of the first entry whose key equals key (byte-wise, case-sensitive),
 * else defaultValue unchanged; also defaultValue when config or key is null.
 * The result points into config and lives as long as it; nothing is copied. */
QEL_EXPORT const char *getConfigValue(ConfigList config, const char *key,
                                      const char *defaultValue);

/* Releases a list from getConfig() and all its strings; null does nothing. */
QEL_EXPORT void freeConfig(ConfigList config);

/* ------------------------------------------------------------------------
 * Configuration search and overrides
 * ------------------------------------------------------------------------ */

/* Directories searched for "qel.conf", in order: ".", "/tmp", "/opt/etc",
 * "/etc", "/opt/vandrel/etc", "/sysconfig". The pointers may be changed by
 * the program before operations run; a null entry is skipped. A candidate
 * is used only when it is readable and trusted (see "Trusted files and
 * paths" below); others are passed over, each one that is there named with
 * its reason at ERROR in the log of the configuration finally used. When
 * none is found, qelLastError() names every candidate tried with why it was
 * passed over ("no qel.conf found: ./qel.conf: No such file or directory;
 * /tmp/qel.conf: ..."). The first file used ends the search, also when it
 * holds no entry (the operations then run without a profile and without
 * logging); the configuration dump in the log names it ("Config file:").
 * "log_count" above 99 counts as 99 and a "log_size" past 32 bits (too large
 * or negative) as 4294967295 bytes, each noted at ERROR in the log. An
 * unknown key is ignored; one that resembles a known key is named in the
 * reason of an operation that then fails ("qel.conf: unknown key
 * 'profle_file' is ignored (did you mean 'profile_file'?)"). */
QEL_EXPORT extern const char *confPath[6];
/* Index at which the last search stopped (0 also when extConfigFile was
 * read); 6 when no file was found. */
QEL_EXPORT extern int confPathIndex;

/* Override buffers, written by the setters below; empty means not set.
 * extConfigFile replaces the first candidate of the search, extProfile the
 * "profile_file" entry and extStorageFile the "storage_file" entry; the last
 * two apply only when the file read holds an entry. Byte 4096 stays NUL. */
QEL_EXPORT extern char extConfigFile[4097];
QEL_EXPORT extern char extProfile[4097];
QEL_EXPORT extern char extStorageFile[4097];
QEL_EXPORT extern char currentProfile[4097];

/* ------------------------------------------------------------------------
 * Trusted files and paths
 *
 * Whoever can change "qel.conf", the profile or a method library decides
 * what qel runs, often as root. qel therefore uses "qel.conf", the profile,
 * a "lib_path" that contains "/", and its lock file only when both the file
 * and the way to it are trusted:
 *  - the file is a regular file, owned by root or by the effective user,
 *    writable by neither group nor others, and not on a pseudo file system
 *    (procfs, sysfs, debugfs, tracefs, cgroup, securityfs, configfs and the
 *    like), so /proc/self/cmdline or /proc/self/environ is never read as
 *    configuration;
 *  - every directory on the way, the start ("/", or the working directory
 *    for a relative path) and each directory named after it, is owned by
 *    root or by the effective user and writable by neither group nor others
 *    unless it is sticky (as /tmp). The working directory's own ancestors
 *    are not looked at: a relative path is resolved from the directory
 *    itself, which they cannot change;
 *  - in a directory others can write (a sticky one), the file, and a
 *    symbolic link there, has exactly one link, so a hard link to a file of
 *    root's planted there is refused; and it is used only where
 *    /proc/sys/fs/protected_hardlinks reads 1: otherwise a user may link a
 *    file of root's there, and once root renames the original away the
 *    link is a file of root's with one link. So /tmp/qel.conf is passed
 *    over on such a device ("in a directory others can write, and hard
 *    links are not protected");
 *  - neither the file nor a directory on the way lies on FUSE (fuse,
 *    fuseblk, virtiofs), whose daemon makes up the owner and mode of each
 *    file it shows;
 *  - the lock file, and the journal and changed keys beside it, are
 *    moreover refused when others may read them (flock works on a
 *    descriptor opened for reading), when a group other than root's may
 *    read them ("readable by group 1002"), or when their directory may be
 *    written by others, sticky or not (anyone there could make or hold the
 *    name first); a missing lock file is created with mode 0600, but not
 *    its directory;
 *  - a symbolic link on the way is followed only when it is owned by root or
 *    by the effective user, whatever the kernel's fs.protected_symlinks says;
 *    its text is then walked by the same rule, from the link's directory or,
 *    when absolute, from "/", at most 40 links in all;
 *  - where the real and effective ids differ (a setuid or setgid program),
 *    the file must also be readable with the real ids.
 * The file's own checks are made on the descriptor that is then read, so
 * nothing can be swapped in between. An untrusted "qel.conf" is passed over,
 * an untrusted profile counts as missing (QEL_ENOCOMMAND) and an untrusted
 * library as unopenable (QEL_ELIBOPEN); the log and qelLastError() name the
 * file and say why, for example "/tmp/qel.conf: a symlink owned by uid
 * 1001". Mode 0644 or 0600 owned by root, in directories such as /etc, is
 * right.
 *
 * A file found trusted through a path of plain names (no link, "." or
 * "..") is known until it changes: while a later call finds at its path the
 * same file, with the same device, inode, mode, link count, owner, group,
 * size, mtime and ctime, to the nanosecond, for the same effective user,
 * the directories on the way are not looked at again (only root or that
 * user can have changed them), and the text of "qel.conf" or of the profile
 * is not read again. Any change to the file makes the next call judge it,
 * and its way, anew; a directory opened up while its file stays as it was
 * is noticed when the file next changes. A file changed less than 3 seconds
 * before it was read, or on a network, FUSE or FAT file system, is judged
 * anew on every call, and so is a file known from before the wall clock
 * was set back by half a second or more.
 *
 * A method library named by a path is opened and checked once and loaded
 * from that descriptor (as /proc/self/fd/N, so /proc must be mounted, and
 * $ORIGIN in the library's own search path names /proc/self/fd rather than
 * its directory), so no rename or link flipped
 * after the check brings in another file. A "lib_path" without "/" is left
 * to the dynamic loader's own search, which then decides what is loaded; it
 * ignores LD_LIBRARY_PATH in setuid and setgid programs. The object the
 * loader hands back for a descriptor's name is checked to be the file that
 * was checked (the loader keeps old names of a library the program loaded
 * itself); otherwise the library is unopenable, with the reason. The
 * loader's texts name the library's path, not /proc/self/fd/N.
 *
 * Every descriptor qel opens (configuration, profile, library, log, lock) is
 * close-on-exec, so none reaches a command of the profile. The caller's own
 * descriptors that are not close-on-exec are inherited by the commands, as
 * by any child: a daemon holding secrets opens them with O_CLOEXEC.
 * ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------
 * Operations
 *
 * A child forked at any time, also while other threads of its parent are
 * inside qel, may call qel: the library's fork handlers (registered by the
 * first operation or query) free the process-wide lock in the child and drop
 * what the parent's calls in flight held (the texts of qel.conf and of the
 * profile kept between calls, the files known, the lock file's descriptor
 * and the descriptor its waits watch it with,
 * the calling thread's reason), so the child's first call starts as a
 * process's first call does. A fork waits, before it forks, while another
 * thread of the library is in the dynamic loader (opening or closing a
 * method library) or between making a command's pipes and closing its own
 * copies of their write ends after the start: microseconds, never a whole
 * command. A child whose forking thread was itself inside qel (a method
 * that forks) goes on with that call. A child that logs rotates and
 * compresses the log on its own; a compression the parent had running is
 * the parent's.
 *
 * Each operation takes one process-wide lock for its whole length, loads
 * "qel.conf" anew (see confPath), logs a request line, carries the operation
 * out through the profile, logs a result line and releases the loaded
 * configuration. Calls from several threads are therefore served one at a
 * time; a call that has waited a millisecond for the lock is given it next,
 * so no thread calling in a loop keeps another out. Calls from several
 * processes are ordered only when "qel.conf" names a lock file,
 * "lock_file=PATH" (an absolute path is best; a relative one is taken from
 * the caller's working directory):
 *  - Every operation then holds an exclusive flock() on PATH from just after
 *    "qel.conf" was read until its command or method has returned, so the
 *    operations of all processes that name the same lock file run one at a time
 *    and a command's read-modify-write of the storage file is never crossed
 *    by another's. GET and SHOW take it exclusively too: a stream of reads
 *    can never keep a writer out, and a profile's get command need not be
 *    safe to run beside others. The lock is advisory (it orders qel's
 *    callers, nothing else) and goes with its descriptor, also when the
 *    process holding it is killed. Commands never get that descriptor (it is
 *    close-on-exec), so a command that outlives its caller (one that puts
 *    itself in the background, or one still running when its caller was
 *    killed) runs on without the lock.
 *  - PATH is opened for reading and writing (for reading only by GET, SHOW,
 *    qelGetMany and the dry runs of GET and SHOW when it exists, so that
 *    reads keep working on a read-only file system) without following a
 *    symbolic link, created with mode 0600 when missing, and used only when
 *    it is a regular file owned by root or by the effective user and
 *    writable by neither group nor others, like "qel.conf". Otherwise, or
 *    when it cannot be opened or locked (a missing directory, say), the
 *    operation runs nothing and returns QEL_ECONFIG: it cannot run safely
 *    as configured.
 *    An ERROR line and qelLastError() name PATH and the reason; no request
 *    or result line is written.
 *  - The wait for the lock ends after 60 s: twice the 30 s a command may
 *    stay silent in all, so a waiter outlasts a whole command that falls
 *    silent, with room for one more queued before it. A command that keeps
 *    printing, or a method that takes long, can hold the lock for longer,
 *    and so can a queue of slow calls; past 60 s the waiting operation runs
 *    nothing and returns QEL_ETIMEOUT (its text says "Command timed out";
 *    the ERROR line and qelLastError() say it was the lock).
 *  - Waiters are served first come, first served: a process that has found
 *    the lock held takes a ticket (an OFD read lock, fcntl(2), on the byte
 *    at 1 plus the CLOCK_MONOTONIC nanoseconds at which it came) until it
 *    has the lock, and takes the lock only while no earlier ticket is held;
 *    a process about to take the lock at once looks whether any ticket is
 *    held. So one that calls back to back (a daemon's threads, say) cannot
 *    keep another process out. A ticket that has stood for a second with
 *    the file closed by nobody (its process stopped, say) no longer holds
 *    the others back. Without OFD locks, and on network file systems (whose
 *    flock is made of byte-range locks), the lock is waited for without
 *    tickets. Every hold ends with an unlock and a close of the file, which
 *    wakes the waiters through inotify(7) (one descriptor per process, made
 *    by its first wait that finds the lock held and kept, close-on-exec;
 *    without one they only look); the next in line also looks again after
 *    a sixteenth of the time since the one ahead moved, the others after a
 *    sixteenth of their wait (10 us at first, 32 ms at most), with the
 *    thread's timer slack made fine while it waits. The lock taken at the
 *    first try costs an open, an fstat, a look at the tickets, a flock, an
 *    unlock and a close per call.
 *  - Without "lock_file" none of this happens, and no system call is added.
 *  - A program whose real user is not root and whose effective user is root
 *    (setuid root) could be stopped by that user while it holds the lock.
 *    Its operations that take the lock (these five, qelApply,
 *    qelChangedKeys, qelPlan) therefore run in a forked child whose ids are
 *    all root's, in a session of its own and in the state its commands get
 *    (see readFromSystem; it keeps the working directory, the descriptors
 *    and the groups): the child takes the lock, runs the operation and its
 *    notice, and hands the status, the reason and the value, dump, plan,
 *    list or failed change back through a pipe; the calling thread only
 *    waits. It costs a fork per operation; a method library runs in the
 *    child, so what it keeps or changes in its process ends with the
 *    operation, and the program's pthread_atfork handlers run. An operation
 *    whose program is stopped or killed meanwhile still ends whole.
 *  - qelPlan takes it as the operation it plans does; qelCheck and the
 *    current-path queries never take it.
 * A command or method that the profile runs must not call back into these
 * operations or the current-path queries: it would wait on the lock its own
 * caller holds. With a lock file the same holds across processes: a command
 * that runs qel (the tool, or any program calling these operations) with
 * the same "qel.conf" waits for the lock its caller holds, so it cannot run
 * before its caller's operation has ended (typically by giving up on the
 * silent command), and fails with QEL_ETIMEOUT after 60 s.
 *
 * Every operation returns QEL_ECONFIG without logging anything and without
 * touching its out-parameter when no trusted, readable "qel.conf" is found
 * (qelLastError() then names the candidates passed over and why), and
 * QEL_ECONFIG (with an ERROR line) or QEL_ETIMEOUT, without touching it
 * either, when its lock file is refused or stays held (see above); the
 * status lists below leave that QEL_ETIMEOUT out.
 * QEL_ENOCOMMAND means the profile has no entry for the operation (also: no
 * profile configured, or the profile unreadable or not trusted); QEL_EPROFILE
 * a template that lacks a required placeholder or places one where it cannot
 * be quoted safely for the shell (or, in sed's script, a key or value that
 * sed could not keep data or read back: see qel.conf(5)), and an entry (or
 * "lib_path") whose line holds more than the 4096 bytes a value can take: a
 * cut line never runs. A null key, a null value of qelSet or a null
 * out-address runs nothing and returns QEL_ENOMEM, like a command that could not be formed for want of
 * memory, and a profile entry that could not be read for want of memory. A
 * command that could not be started, or whose output could not be kept, for
 * want of memory also gives QEL_ENOMEM: an empty answer is never mistaken
 * for success.
 *
 * A command is started once per call (see readFromSystem). It gives
 * QEL_ERUN when it cannot be started (no descriptors or processes left,
 * "/bin/sh" not executable, an argument list too long) or prints more than
 * QEL_OUTPUT_MAX bytes, and QEL_ETIMEOUT when it stays silent for 30 s in
 * all while its shell runs; it is then left running, and qelGet and qelShow
 * hand out no value. For qelSet, qelUnset and qelCommit a shell that ends
 * with status 126 or 127 (the program is not executable or not found) or
 * is ended by a signal gives QEL_ERUN too; any other exit status is only
 * logged, and their output alone tells failure: a command reports that its
 * work failed by printing something (e.g. "cmd || echo failed"). qelLastError()
 * gives the reason of each failure, with the start of the command's output
 * or standard error.
 * ------------------------------------------------------------------------ */

/* The signatures of a method library's functions (see lib_path). A method
 * reports a failure with qelMethodFailed(). */
typedef const char *(*qelGetMethod)(const char *key);
typedef void (*qelSetMethod)(const char *key, const char *value);
typedef void (*qelCommitMethod)(void);
typedef void (*qelDiscardMethod)(void);
/* The profile's "validate" method: null when value may be set for key, else
 * the reason it may not (a text the method keeps; qel copies it). */
typedef const char *(*qelValidateMethod)(const char *key, const char *value);

/* Reads the value of key. On success *value receives the first line of the
 * command's output (a new string the caller frees; null when the command
 * printed nothing), or a copy of the text a method returned. On failure, or
 * when a method returned nothing, *value keeps what it held, so set it to
 * null before the call; the one exception is a method's text that could not
 * be copied for want of memory: QEL_ENOMEM with *value set to null. Beside
 * a journal that cannot be finished (see qelApply) it answers when the
 * journal does not name key, with a warning in qelLastError(); for a key
 * it names it fails with the recovery's status (QEL_EUNDO). Statuses: 0,
 * QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_ELIBOPEN,
 * QEL_ELIBMETHOD, QEL_EMETHOD, QEL_ERUN, QEL_ETIMEOUT, QEL_EUNDO. */
QEL_EXPORT int qelGet(const char *key, char **value);

/* Value rules. A profile may judge values before anything runs for them:
 *  - "valid.KEY=RULE" holds for KEY, "valid.PREFIX*=RULE" for every key
 *    that begins with PREFIX ("valid.*" for every key). A key's own entry
 *    holds over any prefix, the longest PREFIX over shorter ones, and of
 *    entries of one name the first. RULE is one of:
 *      int MIN..MAX   a decimal integer: an optional "-" and digits, nothing
 *                     else (no "+", blank or leading "0x"); MIN and MAX are
 *                     decimal and either may be left out ("int 1..",
 *                     "int ..10", "int" alone: any 64-bit integer)
 *      len MIN..MAX   the value's length in bytes, between MIN and MAX
 *      enum A|B|C     exactly one of the texts between the bars ("enum |x"
 *                     allows the empty value)
 *      regex ERE      a POSIX extended regular expression the whole value
 *                     must match (no anchors needed; back-references and
 *                     adjacent repetitions such as "a++" are refused)
 *      ipv4           a dotted-quad address as inet_pton(AF_INET) reads it
 *      ipv6           an IPv6 address as inet_pton(AF_INET6) reads it (no
 *                     zone, no prefix length)
 *  - "validate" names a command, with %KEY% and %VALUE% (which it must
 *    hold), that prints nothing for a value it allows and the reason
 *    otherwise; a shell that cannot run it (126, 127), a signal, or another
 *    exit status with nothing printed gives QEL_ERUN. With "lib_path" it
 *    names a method (qelValidateMethod) returning null or the reason.
 * qelSet and each change of qelApply that sets a value (unsets have none)
 * judge it by the rule that holds for its key, then by "validate" (qelApply:
 * every value by its rule first, then each by the validator, in order),
 * before any get, set or journal: a value refused gives QEL_EVALUE, with a
 * qelLastError() that names the key, the rule or the validator, and the
 * value (its first 64 bytes); qelApply names the change, as in *failed. A
 * rule that cannot be read refuses every value of its keys with
 * QEL_EPROFILE (qelCheck reports it). qelPlan of "set" judges the value
 * the same way, running the validator. */

/* Sets key to value. A command must print nothing: any output gives
 * QEL_ESETOUTPUT (the command has run all the same). With "lock_file", key
 * is listed as changed (qelChangedKeys) before the command runs, so that
 * its notice cannot be lost; a list that cannot be written fails the call
 * with QEL_ECONFIG before anything runs. qelUnset likewise. Before all
 * that the value is judged by the profile's rules and validator (see
 * "Value rules" above): a value refused is not listed.
 * Statuses: 0, QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG,
 * QEL_ELIBOPEN, QEL_ELIBMETHOD, QEL_EMETHOD, QEL_ESETOUTPUT, QEL_ERUN,
 * QEL_ETIMEOUT, QEL_EVALUE. */
QEL_EXPORT int qelSet(const char *key, const char *value);

/* Removes key. Output of the command gives QEL_EUNSETOUTPUT. Statuses: 0,
 * QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_EUNSETOUTPUT,
 * QEL_ERUN, QEL_ETIMEOUT. */
QEL_EXPORT int qelUnset(const char *key);

/* Dumps all values: *content receives the whole output of the profile's
 * "show" command (a new string the caller frees; null when it printed
 * nothing). On failure *content keeps what it held. A dump holds every
 * key, so beside a journal that cannot be finished it fails as the writers
 * do (QEL_EUNDO): it never shows a set half undone. Statuses: 0,
 * QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_ERUN,
 * QEL_ETIMEOUT, QEL_EUNDO. */
QEL_EXPORT int qelShow(char **content);

/* Makes changes permanent by running the profile's "commit" entry, with
 * %STORAGE_FILE% filled (no other placeholder), or its method. Output of
 * the command gives QEL_ECOMMITOUTPUT. After a success the profile's
 * "notify" entry, when there is one, runs once the lock file is released:
 * with "lock_file", only when keys are owed a notice, with those keys in
 * place of %KEYS% (words) and in the file %KEYS_FILE% names (each followed
 * by a NUL byte; use it for many or long keys, which do not fit one
 * command line); without, every time, with no keys (%KEYS_FILE% is then
 * /dev/null). A notice that fails is logged at ERROR and named in
 * qelLastError() as a warning, and the status stays 0.
 * The notice is told at least once for every successful commit, with every
 * key, whoever is killed when: before the command runs, the keys changed
 * since the last commit are recorded beside the lock file as owed a notice
 * (a record that cannot be written fails the call with QEL_ECONFIG before
 * the command runs; a commit that fails takes them back), and they leave
 * that record only once a notice that named them has run successfully. A
 * notice its process did not live to run (or to see end) is run by the
 * next call of the same profile and storage file, whatever its operation,
 * once its own work is done and the lock file released, unless a process
 * alive is running a notice of theirs then; so a key may be told twice.
 * The keys of a notice that failed wait for the next successful commit,
 * whose notice names them with its own.
 * Statuses: 0, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_ELIBOPEN,
 * QEL_ELIBMETHOD, QEL_EMETHOD, QEL_ECOMMITOUTPUT, QEL_ENOMEM, QEL_ERUN,
 * QEL_ETIMEOUT. */
QEL_EXPORT int qelCommit(void);

/* The constant text of a status (QEL_STATUSES); "Undefined error" for 0
 * and for every value that is not one of them. Never null; the caller neither modifies nor frees
 * it. Takes no lock. */
QEL_EXPORT const char *qelStrerror(int status);

/* Why the calling thread's last operation (qelGet, qelSet, qelUnset, qelShow,
 * qelCommit, and qelPlan, qelCheck, qelCheckConfigFile below) failed, in one
 * line of text: for example which "qel.conf" candidates were passed over and
 * why, a profile that cannot be read or is not trusted (its path and why),
 * the template that was refused or the placeholder it lacks, a misspelt key
 * of "qel.conf" (after the operation's own reason), the loader's reason for
 * a library, the start of what a SET command printed. May be "" also after a failure, when
 * there is nothing to add to the status's text.
 * After a success it is "" unless the call has a warning to give (the
 * status stays 0): a notice that failed (after the call's commit, or one
 * owed by another process that the call ran), or keys of "qel.conf" that
 * are ignored
 * ("qel.conf: unknown key 'lock_flie' is ignored (did you mean
 * 'lock_file'?)") and a "log_level" that names no level; "" before the
 * thread's first operation.
 * Every failure that an operation returns is written to the log once at
 * ERROR in these words (its first letter a capital, or after the name of
 * the part that failed: "Method 'fileSet' reported a failure: REASON"; the
 * status's text when there are none), beside the fixed lines the
 * operations have always written. Never null;
 * owned by the library (one buffer per thread, never allocated) and valid
 * until the thread's next operation. The log lines are written as before;
 * this text is in addition to them. */
QEL_EXPORT const char *qelLastError(void);

/* ------------------------------------------------------------------------
 * Change sets, methods that fail, and the notice of what changed
 * ------------------------------------------------------------------------ */

/* Conditions of a qelChange. */
enum qelCondition {
  QEL_ANY = 0,    /* no condition */
  QEL_EXPECT = 1, /* the key must hold expected when the set begins */
  QEL_ABSENT = 2  /* the key must have no value when the set begins */
};

/* One change of a set: key gets value, or loses its value when value is
 * null, provided condition holds. A change whose value is what the key
 * already holds changes nothing, so {key, v, QEL_EXPECT, v} only checks
 * that key holds v, and {key, NULL, QEL_ABSENT, NULL} that it has none. */
typedef struct qelChange {
  const char *key;
  const char *value;    /* null: unset key */
  int condition;        /* QEL_ANY, QEL_EXPECT or QEL_ABSENT */
  const char *expected; /* for QEL_EXPECT; ignored otherwise */
} qelChange;

/* Applies changes[0..count) all together or not at all, across processes
 * and crashes. Needs "lock_file" in qel.conf (without it: QEL_ECONFIG, with
 * the reason); holds the lock file and the process-wide lock for the whole
 * set, and in this order:
 *  1. reads each key once with the profile's get; a condition that does not
 *     hold gives QEL_ECONFLICT, and nothing but the reads has run;
 *  2. drops the changes that change nothing (the value the key holds, an
 *     unset of a key without a value); with none left it returns 0 and runs
 *     no set, unset, commit or notice;
 *  3. refuses with QEL_ENOCOMMAND, before any change, when undoing a change
 *     would need an operation the profile does not define (unset, for a key
 *     that had no value; set, for one that had);
 *  4. lists the keys as changed (see qelChangedKeys; a list that cannot be
 *     written gives QEL_ELOCK, and nothing has changed), then writes the
 *     journal, PATH.journal beside the lock file PATH, with the
 *     old values and the qel.conf, profile and storage file of the call
 *     (mode 0600, flushed to the disk with its directory);
 *  5. runs the sets and unsets in order; at the first that fails it undoes
 *     those that ran, in reverse, and returns that change's status;
 *  6. marks the journal applied (flushed), runs the profile's commit once
 *     when it has one; a commit that fails undoes the set and returns its
 *     status;
 *  7. removes the journal; the notice runs as after qelCommit (the keys
 *     are owed it from before the commit runs).
 * When an undo fails too the status is QEL_EUNDO, qelLastError() names the
 * keys left changed, and the journal stays for the next operation. Any
 * operation that takes the lock file and finds a journal (a writer killed,
 * a power cut) finishes it first, through the profile and storage file
 * that wrote it (never in another storage): one not marked applied is
 * undone in reverse and committed, an applied one committed; it logs that
 * at ERROR. A journal cut short while it was written (nothing had changed
 * yet) is removed; one refused by the lock file's trust rule, unreadable,
 * damaged, or whose qel.conf is gone or no longer trusted fails the
 * operation with QEL_ECONFIG and is left alone; a recovery that fails
 * gives QEL_EUNDO and leaves it too. So another process's next get sees
 * all the old values or all the new ones. A journal that was read but
 * cannot be finished (QEL_EUNDO, or QEL_ECONFIG for its qel.conf) holds
 * back every writer (qelSet, qelUnset, qelCommit, qelDiscard, qelApply),
 * qelShow and qelChangedKeys, and every qelGet and qelGetMany of a key it
 * names, with that status and its reason, until an operation finishes it (each one
 * tries; qelRecover tells what it holds); a qelGet or qelGetMany of keys
 * it does not name answers beside it, with a warning in qelLastError(). The commit of a finished journal
 * is notified like any other; when the operation that finished it commits
 * too (a qelCommit, a qelApply), one notice names the keys of both.
 * failed (null allowed) receives the index of the change the status is
 * about, or count when it is about none (such as a commit); qelLastError()
 * names that change as a person counts, from 1: "change 2: key 'b' holds
 * another value" is about changes[1]. Conditions are
 * checked against what get gives: the first line of a command's output. A
 * null changes with count above 0, a null key, a null expected of
 * QEL_EXPECT or an unknown condition give QEL_EARGUMENT and run nothing, as
 * does an empty key (which every operation refuses so).
 * Statuses: 0, QEL_ECONFLICT, QEL_EUNDO, QEL_EMETHOD, QEL_EARGUMENT,
 * QEL_ELOCK (a lock file, journal or changed-keys file that cannot be
 * used), QEL_EVALUE (a value the profile's rules or validator refuse,
 * judged before anything runs: see "Value rules") and those of qelGet,
 * qelSet, qelUnset and qelCommit. */
QEL_EXPORT int qelApply(const qelChange *changes, size_t count, size_t *failed);

/* Reads the values of keys[0..count) as qelGet reads each, all under one
 * hold of the lock file when "lock_file" is set: no change set applied in
 * between, so they are all old or all new values of any qelApply. On
 * success values[i] receives key i's value (a new string the caller frees)
 * or null when the key has none. On failure values is left as it was and
 * nothing is handed out. count 0 succeeds at once (after the frame's
 * configuration and lock). Null keys with count above 0, a null key, an
 * empty key or null values: QEL_EARGUMENT. A lock file, journal or changed
 * keys file that cannot be used: QEL_ELOCK. Beside a journal that cannot
 * be finished it answers as qelGet does when the journal names none of the
 * keys, and fails when it names one. Statuses: 0, QEL_EARGUMENT,
 * QEL_ELOCK and those of qelGet. */
QEL_EXPORT int qelGetMany(const char *const *keys, size_t count, char **values);

/* Drops what was set since the last commit: runs the profile's "discard"
 * entry, with %STORAGE_FILE% filled (no other placeholder), or its method
 * (a qelDiscardMethod), which puts back the state the last commit made
 * permanent. It runs under the lock file, as every operation does. After a
 * success the list of changed keys is emptied and the profile's "notify"
 * entry runs as after qelCommit, with the keys discarded in place of
 * %KEYS% (with "lock_file": only when there were any), told at least once
 * as a commit's is (the keys are owed it from before the command runs; a
 * record that cannot be written fails the call before it). Without a "discard"
 * entry: QEL_ENOCOMMAND, and nothing runs. A command must print nothing:
 * what it prints is its reason for failing, and gives QEL_ERUN; the changed
 * keys are then kept. Statuses: 0, QEL_ENOCOMMAND, QEL_EPROFILE,
 * QEL_ECONFIG, QEL_ELOCK, QEL_ELIBOPEN, QEL_ELIBMETHOD, QEL_EMETHOD,
 * QEL_ENOMEM, QEL_ERUN, QEL_ETIMEOUT, QEL_EUNDO. */
QEL_EXPORT int qelDiscard(void);

/* ------------------------------------------------------------------------
 * Confirmed change sets
 *
 * A change set applied from afar can cut off the one who applied it (a new
 * address, a firewall rule). qelApplyConfirmed applies a set as qelApply
 * does and arms its revert: unless qelConfirm(token) comes first, the set
 * is put back at its deadline, whatever else runs or does not.
 *  - The pending set is recorded in PATH.pending beside the lock file PATH
 *    (judged and made as the journal: mode 0600, never through a link,
 *    flushed to the disk with its directory before the call returns), with
 *    the qel.conf, profile and storage file of the call, the keys with the
 *    values before and after the set, its token, its deadline and the boot
 *    it was armed in (/proc/sys/kernel/random/boot_id). One set at a time
 *    may be pending per lock file; other operations and qelApply go on as
 *    usual meanwhile.
 *  - The revert is made by a waiter, a program of the package
 *    (LIBEXECDIR/qel/qel-waiter, found relative to the library's own file),
 *    opened by the rule of trusted files and started from that descriptor,
 *    detached, with the caller's effective ids as all its ids, a clean
 *    environment, standard input and output on /dev/null, no other
 *    descriptor, its own session and every signal at its default. It
 *    sleeps until the deadline and calls qelRevert(token) with the
 *    qel.conf, profile and storage file of the set, so the set is put back
 *    within a second of its deadline with no other call made. Should the
 *    waiter be gone (killed, or the device restarted), the first operation
 *    that takes the lock file after the deadline reverts the set before
 *    anything else, as does the first one after a restart whatever the
 *    deadline (a boot id other than the record's), and so does
 *    "qel recover" run at boot.
 *  - The deadline is kept on the clock that counts from the boot,
 *    suspension included (CLOCK_BOOTTIME): setting the wall clock, as a
 *    device without a battery-backed clock does once it has the time from
 *    the network, neither brings a revert forward nor puts it off.
 *  - The revert is conditional and is a change set of its own (journal, undo
 *    on failure, one commit, the notice naming the keys put back): a key is
 *    put back only where it still holds the value the set gave it. A key
 *    changed since by anyone else keeps that change; the log (at ERROR) and
 *    qelLastError() of the call that reverted name the keys put back and
 *    those left. The revert runs only through the profile and storage file
 *    that made the set, as a journal does. A revert that fails is logged
 *    and tried again by the next operation; one that cannot be undone
 *    leaves its journal (QEL_EUNDO).
 *  - A process killed between the commit of the set and the record's
 *    flush leaves the set applied and unarmed; one killed during the revert
 *    leaves the revert's journal, which the next operation finishes, and
 *    the record, whose revert then finds the keys put back. A confirmation
 *    is on the disk before qelConfirm returns: a confirmed set is never
 *    reverted.
 * ------------------------------------------------------------------------ */

/* Bytes of a token, its NUL included: 32 hexadecimal digits (128 bits from
 * getrandom). */
#define QEL_TOKEN_BYTES 33

/* Applies changes[0..count) exactly as qelApply does (same statuses, same
 * journal and recovery; failed as there), then arms their revert at now +
 * seconds (1 to 86400; otherwise QEL_EARGUMENT, as for a null token, and
 * nothing runs). On success *token receives the new token (a malloc'd
 * string of QEL_TOKEN_BYTES - 1 hexadecimal digits, the caller frees it).
 * A set that fails arms nothing and leaves *token as it was. A waiter that
 * cannot be found beside the library, or is not trusted or not executable,
 * fails the call with QEL_ERUN before anything runs. A waiter that cannot
 * be started (QEL_ERUN) or a record that cannot be written (QEL_ELOCK)
 * after the commit has the set put back at once, and the call fails with
 * that status; should putting it back fail too, the status is QEL_EUNDO
 * and the set stays, unarmed. A set that changes nothing is armed all the
 * same, with no keys. QEL_EPENDING while another set awaits confirmation at
 * the same lock file (qelPending shows it); without "lock_file",
 * QEL_ECONFIG. A confirmation or a revert also ends the set's waiter.
 * Statuses: those of qelApply, QEL_EPENDING. */
QEL_EXPORT int qelApplyConfirmed(const qelChange *changes, size_t count, unsigned seconds, char **token,
                                 size_t *failed);

/* Disarms the pending set of token: it stays as it is, for good, once this
 * returns 0 (the record's removal is flushed to the disk). A token that no
 * set awaits, null included, and the token of a set whose deadline has
 * passed (which is then reverted first): QEL_ENOTPENDING. Statuses: 0,
 * QEL_ENOTPENDING, QEL_ECONFIG, QEL_ELOCK, QEL_ETIMEOUT, QEL_EUNDO. */
QEL_EXPORT int qelConfirm(const char *token);

/* Reverts the pending set of token at once, conditionally, as its deadline
 * would, and removes its record: 0, with qelLastError() naming the keys put
 * back and those left as others changed them. QEL_ENOTPENDING as for
 * qelConfirm; a revert that fails gives its status and stays pending.
 * Statuses: 0, QEL_ENOTPENDING and those of qelApply. */
QEL_EXPORT int qelRevert(const char *token);

/* The set that awaits confirmation, as qelPending describes it. */
typedef struct qelPendingSet {
  char token[QEL_TOKEN_BYTES];
  long long deadline; /* wall-clock time of the deadline, seconds since 1970 */
  char *keys;         /* the set's keys, each followed by a NUL (malloc'd; null when none) */
  size_t keysLength;  /* bytes of keys */
  char *changed;      /* of those, the keys that no longer hold the value the set gave them, likewise */
  size_t changedLength;
} qelPendingSet;

/* Describes the pending set into *set, after the frame's recovery (which may
 * revert a set past its deadline: qelLastError() then says so): its token,
 * deadline and keys, read through its own profile, and which keys others
 * changed since (a revert would leave them). The caller frees set->keys and
 * set->changed. No pending set: QEL_ENOTPENDING, *set untouched. Statuses:
 * 0, QEL_ENOTPENDING, QEL_ENOMEM, QEL_EARGUMENT (null set), QEL_ECONFIG,
 * QEL_ELOCK, QEL_ETIMEOUT, QEL_EUNDO and those of qelGet. */
QEL_EXPORT int qelPending(qelPendingSet *set);

/* The keys changed by qelSet, qelUnset and qelApply since the last
 * successful commit or discard (each is listed before its change runs, so
 * one whose change failed or was undone may be among them), in the order
 * of their first change, each once and each followed by a NUL byte: *keys
 * receives a new block (the caller frees it; null when there are none) and
 * *length its size in bytes. Kept beside
 * the lock file, one list for each profile and storage file (those of this
 * call are read), so it needs "lock_file" (without it:
 * QEL_ECONFIG, with the reason). Statuses: 0, QEL_ENOMEM, QEL_ECONFIG, QEL_ELOCK,
 * QEL_ETIMEOUT, QEL_EUNDO. */
QEL_EXPORT int qelChangedKeys(char **keys, size_t *length);

/* Finishes a journal a writer left at the lock file, as any operation does
 * before its own work (see qelApply), and tells what it found: with
 * qelPending after it (which puts back a pending set past its deadline),
 * the boot hook of a device, run before the services that read the
 * configuration ("qel recover" makes both calls). On every
 * return but QEL_EARGUMENT (a null report) *report is set: null, or a new
 * block the caller frees whatever the status, which is a sequence of
 * NUL-ended fields ended by an empty field (so "" for nothing found). The
 * fields form records: a field without "=" names the kind of record, and
 * the "NAME=VALUE" fields after it, up to the next record or the end,
 * belong to it; a reader skips kinds and names it does not know. A journal
 * found gives a record "journal" with
 *   path=PATH         the journal, beside the lock file;
 *   state=STATE       finished (undone and committed, or committed when it
 *                     was applied), removed (cut short while it was
 *                     written, before any change), left (read, but it could
 *                     not be finished) or refused (not trusted, unreadable
 *                     or damaged: it is left alone, and what it holds is not
 *                     told);
 *   reason=TEXT       for left and refused, as qelLastError() gives it;
 *   mark=MARK         "applied" (every change ran; finishing commits) or
 *                     "not applied" (finishing undoes the changes), for a
 *                     journal read;
 *   config=PATH, profile=PATH, storage=PATH
 *                     the qel.conf, profile and storage file of the set that
 *                     wrote it (storage "" when it had none), through which
 *                     it is finished; missing for a journal of qel's first
 *                     format, which is finished through this call's;
 *   key=KEY           each change, in the order they ran, followed by
 *   old=VALUE         the value KEY held before it, missing when it had
 *                     none.
 * Keys and values are C strings, so no field holds a NUL of its own.
 * A journal left is tried again by every later operation, so once the
 * storage is fixed the next call (or qelRecover) finishes it. Without
 * "lock_file" there is nothing to finish: 0 and "". Statuses: 0 (nothing
 * found, or it was finished or removed), QEL_EUNDO, QEL_ECONFIG (also the
 * journal's qel.conf no longer trusted), QEL_ELOCK (the journal refused or
 * unreadable), QEL_ENOMEM, QEL_ETIMEOUT (the lock file held by another
 * process past the bound), QEL_EARGUMENT. */
QEL_EXPORT int qelRecover(char **report);

/* The profile's value rules (see "Value rules" above) as lines
 * "valid.NAME=RULE\n", in the profile's order, the first entry of each name
 * only: with a key, the one rule that holds for it (nothing when none
 * does); with a null key, every rule. *rules receives a new string (the
 * caller frees it; "" when there is nothing to list); on failure it keeps
 * what it held. A rule is listed as written, also one that cannot be read
 * (qelCheck reports those). Runs no command; takes the lock file as the
 * operations do, and finishes no journal. Statuses: 0, QEL_ENOMEM,
 * QEL_ECONFIG, QEL_ELOCK, QEL_ETIMEOUT, QEL_EARGUMENT (a null rules). */
QEL_EXPORT int qelRules(const char *key, char **rules);

/* Called by a method of a method library during its call: the operation
 * then fails with QEL_EMETHOD and reason (null allowed) as qelLastError().
 * A get method's text is then not handed out. A later call in the same
 * method replaces the reason; a call outside a method's call, or from
 * another thread than the one that called the method, does nothing. */
QEL_EXPORT void qelMethodFailed(const char *reason);

/* ------------------------------------------------------------------------
 * Checks and dry runs
 *
 * These look at what the operations would do, without doing it: they run no
 * command, call no method (but the validator of a dry run of set), and write
 * neither the storage nor qel's log.
 * ------------------------------------------------------------------------ */

/* Whether the configuration search would read path as its first candidate,
 * as it would after qelSetConfigFile(path): QEL_OK when path names a
 * readable, trusted file (see confPath); otherwise QEL_ECONFIG, with the
 * reason in qelLastError(), for example "./qel.conf: missing" or
 * "/tmp/qel.conf: not trusted: writable by group or others". A null or empty
 * path, and one longer than 4096 bytes (the setter would cut it), give
 * QEL_ECONFIG too. The file is opened to be examined and closed again; none
 * of it is read. Takes no lock and logs nothing.
 * The search does not depend on this call: an override that is passed over
 * lets the operations go on with the other directories. A program that wants
 * that file or none asks first (the qel tool does so for its -c). */
QEL_EXPORT int qelCheckConfigFile(const char *path);

/* The kinds of finding of qelCheck. */
enum qelFindingKind {
  QEL_FINDING_INFO = 0,     /* what is used, e.g. "config: /etc/qel.conf" */
  QEL_FINDING_WARNING = 1,  /* runs, but probably not as meant */
  QEL_FINDING_ERROR = 2     /* an operation the profile defines cannot run */
};

/* Receives one finding of qelCheck: its kind and one line of text, without a
 * line end (control bytes are shown as "?"). text is valid during the call
 * only. */
typedef void (*qelFindingCallback)(void *context, int kind, const char *text);

/* Checks the configuration as an operation would use it at this moment: the
 * same search for "qel.conf", the same overrides, the same profile, the same
 * trust rules, the same template filler. Calls report(context, kind, text)
 * for every finding, in this order:
 *  - the search: each candidate passed over, "passed over: PATH: why" (as
 *    information when it is missing, as a warning when it is there but not
 *    readable or not trusted), then "config: PATH" for the file used, or an
 *    error when there is none;
 *  - qel.conf: unknown keys (with the known key they resemble), keys given
 *    more than once, values that are read as something other than they say
 *    ("log_size=10x", "log_count=abc", "log_level=info", which turns the log
 *    off), the log and the storage file in use, and, when "lock_file" is
 *    given, whether the operations can open it, judged as they judge it,
 *    and the journal and changed keys beside it where there (nothing is
 *    created);
 *  - the profile: used, or why not (an error: every operation would fail with
 *    QEL_ENOCOMMAND), its unknown keys, then for each of get, set, unset,
 *    show and commit whether it is defined, and as what:
 *     - a command: it must hold the placeholders its operation requires
 *       (%KEY% for get and unset, %KEY% and %VALUE% for set) and must pass
 *       the filler, filled with stand-in texts; an error gives the filler's
 *       reason and the byte of the entry where it stopped. Warnings: a
 *       placeholder in a comment (it stays as written), a placeholder the
 *       operation never fills (%VALUE% outside set, %KEY% and %VALUE% in
 *       commit), %STORAGE_FILE% without a storage file, a placeholder in
 *       sed's script (escaped for sed, or refused), and upper-case
 *       words between percent signs that are no placeholder (%STORAGEFILE%);
 *     - a method (get, set and commit with "lib_path"): the library is
 *       checked for trust, opened with dlopen(), the method looked up and the
 *       library closed again, exactly as the operation does it; an error
 *       gives the loader's reason. No method is called, but opening a library
 *       runs its constructors, as every operation that uses it does;
 *    and "notify", filled with stand-in keys (an error when %KEYS% does not
 *    stand as a word of its own; a warning without "lock_file", and when
 *    no "--" comes before %KEYS%, where a key could be an option);
 *    "validate", when given, judged as an operation is (a command with its
 *    %VALUE%, filled with stand-in texts, or a method probed); and each
 *    "valid." rule, read as the operations read it (an error for one that
 *    cannot be read, with the reason: an unknown kind, an empty range, a
 *    regex that does not compile), and rule names given more than once.
 * The texts are for people; their wording may change. report may be null;
 * only the status is then learnt.
 * Returns QEL_OK when the check ran to its end, whatever it found (count the
 * QEL_FINDING_ERROR findings to know whether all is well); QEL_ECONFIG when
 * no "qel.conf" is used (the findings say why); QEL_ENOMEM when memory ran
 * out (the findings given may be incomplete); QEL_ELIBOPEN, with no finding,
 * when the checker module that libqel.so.1 loads for the call (qel-check.so
 * in the library's own directory, judged under the same trust rule as a
 * method library) is missing, not trusted or of another build, with the
 * reason in qelLastError(). Runs under the operations'
 * lock: report is called in the calling thread while it is held and must not
 * call the operations, the current-path queries, qelCheck or qelPlan. Runs no
 * command, calls no method, writes nothing, not even qel's log. */
QEL_EXPORT int qelCheck(qelFindingCallback report, void *context);

/* A dry run of operation, "get", "set", "unset", "show", "commit" or
 * "discard": runs qelGet, qelSet, qelUnset, qelShow, qelCommit or qelDiscard
 * as it stands, with the same configuration, lock file, profile, checks and
 * template filling, up to the point where the command would run or the
 * method be called, and stops there. On success
 * *plan receives a new string (the caller frees it): the command line exactly
 * as "/bin/sh -c" would receive it, or "method NAME in LIBRARY" for a method.
 * A method's library named by a path is opened and judged under the trust
 * rule as the operation judges it, then closed without being loaded
 * (loading would run its code): a library the operation would refuse fails
 * the same way. Whether the library loads and holds the method is found
 * only by loading it, so a dry run does not tell (qelCheck does); nor does it
 * look for a library named without "/". key is used by get, set and unset,
 * value by set; the others ignore them. Statuses: 0, and those the operation
 * gives before it runs anything, with the same qelLastError(): QEL_ECONFIG
 * (also for a lock file that cannot be used), QEL_ETIMEOUT (the lock file
 * held past the bound by another process), QEL_ENOCOMMAND (also for a null
 * or unknown operation), QEL_EPROFILE, QEL_ELIBOPEN (the library refused),
 * QEL_ENOMEM (also for a null plan, or a null key or value where the
 * operation needs one). On failure *plan keeps
 * what it held. For "set" the value is judged first as qelSet judges it
 * (QEL_EVALUE), and the profile's "validate", when there is one, is the
 * one thing that runs: it must change nothing. Otherwise runs nothing and
 * writes nothing, not even qel's log, except
 * that a missing lock file is created as the operations create it; holds the
 * lock file while it prepares, and is serialised with the operations. */
QEL_EXPORT int qelPlan(const char *operation, const char *key, const char *value,
                       char **plan);

/* What qelPlanAction answers: the action a dry run found, taken apart. For
 * a command, command holds the line "/bin/sh -c" would receive and method
 * and library are null; for a method, method and library hold the
 * operation's entry and "lib_path" as the profile gives them, and command
 * is null. The record and its texts are one block from malloc: the caller
 * releases them all with one free() of the record. */
typedef struct qelAction {
  const char *command;
  const char *method;
  const char *library;
} qelAction;

/* qelPlan's dry run, with the same rules, statuses and qelLastError(), that
 * answers with a record instead of a text: on success *action receives a new
 * qelAction (see there); a null action gives QEL_ENOMEM. On failure *action
 * keeps what it held. A program that needs to know whether an operation
 * would call a method, and which, asks this rather than reading qelPlan's
 * text or the profile. */
QEL_EXPORT int qelPlanAction(const char *operation, const char *key, const char *value,
                             qelAction **action);

/* ------------------------------------------------------------------------
 * Path overrides and current-path queries
 *
 * The setters copy at most 4096 bytes of path into extConfigFile,
 * extProfile or extStorageFile (a longer path is cut); the empty string
 * clears the override and a null path does nothing. They take no lock and
 * check nothing: set overrides before other threads start operations.
 *  - qelSetConfigFile: the file read in place of ./qel.conf, the first
 *    candidate of the search (the other directories are still searched when
 *    it is not readable).
 *  - qelSetProfile: used in place of the "profile_file" entry.
 *  - qelSetStorageFile: used in place of the "storage_file" entry.
 * Overrides apply only when a "qel.conf" with at least one entry is read.
 * ------------------------------------------------------------------------ */

QEL_EXPORT void qelSetConfigFile(const char *path);
QEL_EXPORT void qelSetProfile(const char *path);
QEL_EXPORT void qelSetStorageFile(const char *path);

/* The profile in use: extProfile when set (no lock, nothing loaded);
 * otherwise the configuration is loaded under the operations' process-wide
 * lock (never the lock file of "lock_file") and the answer copied into
 * currentProfile: the configured profile path, "" when the configuration
 * names none, or "can not open config" when none could be read. Never null; owned by the library and overwritten by the next call,
 * so callers in several threads copy it under a lock of their own. */
QEL_EXPORT const char *qelGetCurrentProfile(void);

/* The configuration in use: extConfigFile when set (no lock, nothing
 * loaded), else the directory of confPath in which "qel.conf" was found
 * (for example "/etc"; not the file's path), or "can not open config".
 * Never null; owned by the library. */
QEL_EXPORT const char *qelGetCurrentConfig(void);

#ifdef __cplusplus
}
#endif

#endif /* QEL_H */
