// Shared by the fuzz targets: how an input is cut into texts.
#ifndef QEL_FUZZ_FUZZ_INPUT_H
#define QEL_FUZZ_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

// Cuts data into up to count texts at its NUL bytes; the last text ends at
// the next NUL or the end of the input, missing texts stay empty. Returns
// the index of the last text the input reached.
inline int splitAtNul(const uint8_t *data, size_t size, std::string *fields, int count) {
  int f = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      if (f == count - 1) break;
      ++f;
    } else {
      fields[f] += static_cast<char>(data[i]);
    }
  }
  return f;
}

#endif  // QEL_FUZZ_FUZZ_INPUT_H
