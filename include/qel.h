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
 *    who releases it with free(). Ownership passes only on success.
 *  - Strings passed in are only read, never kept past the call.
 *  - Statuses are 0 for success and one of the negative QEL_E* codes below
 *    for failure; qelStrerror() gives their texts.
 *  - Unless a function says otherwise it may be called from any thread.
 */
#ifndef QEL_H
#define QEL_H

#include <stdint.h>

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

enum qelStatus {
  QEL_OK = 0,
  QEL_ENOMEM = -1,          /* "Out of memory" */
  QEL_ENOPROFILEPATH = -2,  /* "Can not get profile path" (never returned) */
  QEL_ENOCOMMAND = -3,      /* "Command not defined" */
  QEL_EPROFILE = -4,        /* "Profile corupted" */
  QEL_ECONFIG = -5,         /* "Can not read config file" */
  QEL_ELIBOPEN = -6,        /* "Can not open ext. library path" */
  QEL_ELIBMETHOD = -7,      /* "Can not find method in ext. library" */
  QEL_ESETOUTPUT = -8,      /* "Empty return from SET was expected" */
  QEL_EUNSETOUTPUT = -9,    /* "Empty return from UNSET was expected" */
  QEL_ECOMMITOUTPUT = -10,  /* "Empty return from COMMIT was expected" */
  QEL_ERUN = -11,           /* "Can not run command" */
  QEL_ETIMEOUT = -12        /* "Command timed out" */
};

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
 * formatted from format and its arguments and carries its own "\n". errnum
 * is accepted and not shown. With logFile null and a passing level, a
 * warning goes to standard error instead. When the message would take the
 * log past logSize, the log's generations are rotated first and compressed
 * by a background thread. The log is never opened through a symbolic link,
 * a log the writer creates gets mode 0600, and each line reaches it with a
 * single write in append mode. When the log cannot be opened the line goes
 * to standard error. Reports no failure; errno is not preserved.
 * Safe to call from any thread, also while another thread runs an
 * operation. */
QEL_EXPORT void printLogQel(int level, const char *file, int line, int errnum,
                            const char *format, ...) QEL_PRINTF(5, 6);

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
 * call from several threads at once. */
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
 * is used only when it is readable and a regular file owned by root or by
 * the effective user and writable by neither group nor others; others are
 * passed over. The first such file ends the search, also when it holds no
 * entry (the operations then run without a profile and without logging). */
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
 * Operations
 *
 * Each operation takes one process-wide lock for its whole length, loads
 * "qel.conf" anew (see confPath), logs a request line, carries the operation
 * out through the profile, logs a result line and releases the loaded
 * configuration. Calls from several threads are therefore served one at a
 * time; calls from several processes are not ordered against each other.
 * A command or method that the profile runs must not call back into these
 * operations or the current-path queries: it would wait on the lock its own
 * caller holds.
 *
 * Every operation returns QEL_ECONFIG without logging anything and without
 * touching its out-parameter when no trusted, readable "qel.conf" is found.
 * QEL_ENOCOMMAND means the profile has no entry for the operation (also: no
 * profile configured, or the profile unreadable or not trusted); QEL_EPROFILE
 * a template that lacks a required placeholder or places one where it cannot
 * be quoted safely for the shell. A null key, a null value of qelSet or a
 * null out-address runs nothing and returns QEL_ENOMEM, like a command that
 * could not be formed for want of memory. A command that could not be
 * started, or whose output could not be kept, for want of memory also gives
 * QEL_ENOMEM: an empty answer is never mistaken for success.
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

/* The signatures of a method library's functions (see lib_path). */
typedef const char *(*qelGetMethod)(const char *key);
typedef void (*qelSetMethod)(const char *key, const char *value);
typedef void (*qelCommitMethod)(void);

/* Reads the value of key. On success *value receives the first line of the
 * command's output (a new string the caller frees; null when the command
 * printed nothing), or a copy of the text a method returned. On failure, or
 * when a method returned nothing, *value keeps what it held, so set it to
 * null before the call. Statuses: 0, QEL_ENOMEM, QEL_ENOCOMMAND,
 * QEL_EPROFILE, QEL_ECONFIG, QEL_ELIBOPEN, QEL_ELIBMETHOD, QEL_ERUN,
 * QEL_ETIMEOUT. */
QEL_EXPORT int qelGet(const char *key, char **value);

/* Sets key to value. A command must print nothing: any output gives
 * QEL_ESETOUTPUT (the command has run all the same). Statuses: 0,
 * QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_ELIBOPEN,
 * QEL_ELIBMETHOD, QEL_ESETOUTPUT, QEL_ERUN, QEL_ETIMEOUT. */
QEL_EXPORT int qelSet(const char *key, const char *value);

/* Removes key. Output of the command gives QEL_EUNSETOUTPUT. Statuses: 0,
 * QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_EUNSETOUTPUT,
 * QEL_ERUN, QEL_ETIMEOUT. */
QEL_EXPORT int qelUnset(const char *key);

/* Dumps all values: *content receives the whole output of the profile's
 * "show" command (a new string the caller frees; null when it printed
 * nothing). On failure *content keeps what it held. Statuses: 0,
 * QEL_ENOMEM, QEL_ENOCOMMAND, QEL_EPROFILE, QEL_ECONFIG, QEL_ERUN,
 * QEL_ETIMEOUT. */
QEL_EXPORT int qelShow(char **content);

/* Makes changes permanent by running the profile's "commit" entry as it
 * stands, or its method. Output of the command gives QEL_ECOMMITOUTPUT.
 * Statuses: 0, QEL_ENOCOMMAND, QEL_ECONFIG, QEL_ELIBOPEN, QEL_ELIBMETHOD,
 * QEL_ECOMMITOUTPUT, QEL_ENOMEM, QEL_ERUN, QEL_ETIMEOUT. */
QEL_EXPORT int qelCommit(void);

/* The constant text of a status; "Undefined error" for 0 and for every
 * value outside -12..-1. Never null; the caller neither modifies nor frees
 * it. Takes no lock. */
QEL_EXPORT const char *qelStrerror(int status);

/* Why the calling thread's last operation (qelGet, qelSet, qelUnset, qelShow,
 * qelCommit) failed, in one line of text: for example which "qel.conf"
 * candidates were passed over and why, the template that was refused, the
 * loader's reason for a library, the start of what a SET command printed.
 * "" after a success, and before the thread's first operation. Never null;
 * owned by the library (one buffer per thread, never allocated) and valid
 * until the thread's next operation. The log lines are written as before;
 * this text is in addition to them. */
QEL_EXPORT const char *qelLastError(void);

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
 * otherwise the configuration is loaded under the operations' lock and the
 * answer copied into currentProfile: the configured profile path, "" when
 * the configuration names none, or "can not open config" when none could be
 * read. Never null; owned by the library and overwritten by the next call,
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
