/*
 * Builds a malloc'd copy of a text with each match of a pattern replaced, taken left to right
 * without overlap; failure gives null with errno set.
 */
#include <errno.h>
#include <string.h>

#include "qel.h"
#include "util/raii.h"

// The result is sized in a first pass and filled in a second, so the block
// is allocated once and has exactly the size of the text.
extern "C" char *strReplace(const char *source, const char *pattern,
                                       const char *replacement) {
  if (source == nullptr || pattern == nullptr || replacement == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t sourceLen = strlen(source);
  const size_t patternLen = strlen(pattern);
  const size_t replacementLen = strlen(replacement);

  // An empty pattern counts as one match of length 0, which reserves room for the single
  // replacement appended after the source: "ab" with "X" gives "abX".
  size_t matches = 1;
  if (patternLen != 0) {
    matches = 0;
    for (const char *at = strstr(source, pattern); at != nullptr;
         at = strstr(at + patternLen, pattern))
      ++matches;
  }
  size_t grown = 0;
  size_t size = 0;
  // Matches never overlap, so the subtraction cannot wrap. Replacing "-" by "::" in "a-b-c" gives
  // 5 - 2 + 4 + 1 = 8 bytes.
  if (__builtin_mul_overflow(matches, replacementLen, &grown) ||
      __builtin_add_overflow(sourceLen - matches * patternLen, grown, &size) ||
      __builtin_add_overflow(size, 1, &size)) {
    errno = ENOMEM;
    return nullptr;
  }
  char *result = static_cast<char *>(malloc(size));
  if (result == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }

  char *out = result;
  const char *cursor = source;
  if (patternLen != 0) {
    // Must find the same matches as the counting pass, or the copies would overrun the block;
    // inserted text is never searched.
    for (const char *at = strstr(cursor, pattern); at != nullptr; at = strstr(cursor, pattern)) {
      memcpy(out, cursor, static_cast<size_t>(at - cursor));
      out += at - cursor;
      memcpy(out, replacement, replacementLen);
      out += replacementLen;
      cursor = at + patternLen;
    }
  }
  size_t rest = sourceLen - static_cast<size_t>(cursor - source);
  memcpy(out, cursor, rest);
  out += rest;
  if (patternLen == 0) {
    memcpy(out, replacement, replacementLen);
    out += replacementLen;
  }
  *out = '\0';
  return result;
}
