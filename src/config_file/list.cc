// The list of getConfig, read and freed by its callers.
#include <stdlib.h>
#include <string.h>

#include "config_file/config_file.h"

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
