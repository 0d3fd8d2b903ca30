#include "libqel/trust.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/raii.h"

namespace qel {

namespace {

// Why the file described by st may not be used, as a constant text, or null
// when it may.
const char *untrustedBecause(const struct stat &st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return nullptr;
}

}  // namespace

bool isTrustedFile(const char *path, const char **reason) {
  struct stat st;
  const char *why;
  if (path == nullptr || stat(path, &st) != 0) {
    if (path == nullptr) errno = EINVAL;
    why = "cannot be examined";
  } else {
    why = untrustedBecause(st);
    errno = 0;
  }
  if (why != nullptr && reason != nullptr) *reason = why;
  return why == nullptr;
}

int openTrustedFile(const char *path, const char **reason) {
  if (reason != nullptr) *reason = nullptr;
  if (path == nullptr) return -1;
  // A fifo or a device must not be opened at all: opening one can block or
  // act on hardware. The check is repeated on the opened file, which is the
  // one that counts.
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    if (reason != nullptr) *reason = untrustedBecause(st);
    return -1;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  UniqueFd file(fd);
  const char *why = fstat(fd, &st) != 0 ? "cannot be examined" : untrustedBecause(st);
  if (why != nullptr) {
    if (reason != nullptr) *reason = why;
    return -1;
  }
  // O_NONBLOCK is the only status flag the open set, so clearing every
  // flag F_SETFL can change clears just that one, without asking first.
  if (fcntl(fd, F_SETFL, 0) != 0) {
    if (reason != nullptr) *reason = "cannot be examined";
    return -1;
  }
  return file.release();
}

int openTrustedLock(const char *path, Distrust *why) {
  why->text[0] = '\0';
  if (path == nullptr) return -1;
  int fd;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    snprintf(why->text, sizeof why->text, "%s: %s", path, strerror(errno));
    return -1;
  }
  UniqueFd file(fd);
  struct stat st;
  const char *reason = fstat(fd, &st) != 0 ? "cannot be examined" : untrustedBecause(st);
  if (reason != nullptr) {
    snprintf(why->text, sizeof why->text, "%s: %s", path, reason);
    return -1;
  }
  return file.release();
}

}  // namespace qel
