// strReplace on arbitrary texts against a direct model: every occurrence of
// the pattern, left to right and never overlapping, is replaced; the
// replacement is never searched again; an empty pattern appends the
// replacement once. Input: source, pattern and replacement separated by
// NUL bytes.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_input.h"
#include "qel.h"

namespace {

std::string model(const std::string &source, const std::string &pattern, const std::string &replacement) {
  if (pattern.empty()) return source + replacement;
  std::string out;
  size_t pos = 0;
  for (size_t at = source.find(pattern); at != std::string::npos; at = source.find(pattern, pos)) {
    out.append(source, pos, at - pos);
    out += replacement;
    pos = at + pattern.size();
  }
  out.append(source, pos, std::string::npos);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string fields[3];
  int last = splitAtNul(data, size, fields, 3);
  char *got = strReplace(fields[0].c_str(), fields[1].c_str(), fields[2].c_str());
  if (got == nullptr) abort();
  if (model(fields[0], fields[1], fields[2]) != got) abort();
  free(got);
  const char *some = fields[last].c_str();
  for (int missing = 0; missing < 3; ++missing) {
    const char *a[3] = {some, some, some};
    a[missing] = nullptr;
    errno = 0;
    if (strReplace(a[0], a[1], a[2]) != nullptr || errno != EINVAL) abort();
  }
  return 0;
}
