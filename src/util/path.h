// A path taken apart at its last '/'.
#ifndef QEL_UTIL_PATH_H
#define QEL_UTIL_PATH_H

#include <stddef.h>
#include <string.h>

namespace qel {

// The directory of path into dir (size bytes, at least 2): "." for a bare
// name, "/" for a name in the root. Returns what follows the directory (the
// file's name, "" when path ends in '/'), or null when the directory does
// not fit.
inline const char *splitPath(const char *path, char *dir, size_t size) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
    return path;
  }
  size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (n >= size) return nullptr;
  memcpy(dir, path, n);
  dir[n] = '\0';
  return slash + 1;
}

}  // namespace qel

#endif  // QEL_UTIL_PATH_H
