/*
 * Keeps a list as a null-terminated array of separately allocated strings, read by lookup as key
 * and value in turn; appending, lookup and freeing walk to the null.
 */
#include <stdlib.h>
#include <string.h>

#include "config_file/config_file.h"
#include "util/raii.h"

namespace qel {

int addConfigEntry(ConfigList *list, char *text) {
  if (list == nullptr || text == nullptr) return -1;
  if (trim(text) != 0) return -1;
  MallocString copy(dupString(text));
  if (!copy) return -1;
  // With two strings present n becomes 2: four slots, the new string at 2, the null at 3.
  size_t n = 0;
  if (*list != nullptr) {
    while ((*list)[n] != nullptr) ++n;
  }
  // realloc of a null list allocates it; the old array stays valid on failure.
  void *grown = realloc(*list, (n + 2) * sizeof(char *));
  if (grown == nullptr) return -1;
  *list = static_cast<ConfigList>(grown);
  (*list)[n] = copy.release();
  (*list)[n + 1] = nullptr;
  return static_cast<int>(n);
}

}  // namespace qel

extern "C" {

const char *getConfigValue(ConfigList config, const char *key, const char *defaultValue) {
  if (config == nullptr || key == nullptr) return defaultValue;
  for (size_t i = 0; config[i] != nullptr; i += 2) {
    // An odd count leaves a last key without a value; stepping on by two would skip the null.
    if (config[i + 1] == nullptr) break;
    if (strcmp(config[i], key) == 0) return config[i + 1];
  }
  return defaultValue;
}

void freeConfig(ConfigList config) {
  if (config == nullptr) return;
  for (size_t i = 0; config[i] != nullptr; ++i) {
    free(config[i]);
    config[i] = nullptr;
  }
  free(config);
}

}  // extern "C"
