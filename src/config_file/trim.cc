/*
 * Finds both ends of the kept text, then shifts it to the front.
 */
#include <string.h>

#include "config_file/config_file.h"

namespace qel {

bool isBlank(int c) { return c == ' ' || (c >= 9 && c <= 13); }

int trim(char *text) {
  if (text == nullptr) return -1;
  size_t len = strlen(text);
  size_t begin = 0;
  while (begin < len && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  size_t end = len;
  while (end > begin && isBlank(static_cast<unsigned char>(text[end - 1]))) --end;
  // The ranges can overlap: for " abc " three bytes move from 1 to 0.
  memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
  return 0;
}

}  // namespace qel
