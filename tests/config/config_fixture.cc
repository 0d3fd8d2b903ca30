/*
 * Gives each test its own search list and clears up the globals a load writes. The loaded value
 * sits in one file-wide slot, and tests see it through globalConfig.
 */
#include "config_fixture.h"

#include <string.h>
#include <sys/stat.h>

#include <optional>

#include "config/config.h"

namespace qel::test {

void ConfigSearch::SetUp() {
  for (int i = 0; i < 6; ++i) {
    savedPath_[i] = confPath[i];
    dirs_[i] = root_.file("d" + std::to_string(i));
    mkdir(dirs_[i].c_str(), 0755);
    // confPath holds a bare pointer, so dirs_ must not change until TearDown restores the saved
    // ones.
    confPath[i] = dirs_[i].c_str();
  }
}

namespace {
std::optional<Config> loaded;
}  // namespace

Failure load() {
  // The old value is destroyed before the next one loads, so the two never overlap.
  loaded.reset();
  loaded.emplace();
  return loadConfig(&*loaded);
}

void unload() { loaded.reset(); }

void ConfigSearch::TearDown() {
  // Goes first, so that nothing the value's destruction does to globalConfig outlasts the reset
  // below.
  unload();
  globalConfig = qelGlobalConfig{};
  for (int i = 0; i < 6; ++i) confPath[i] = savedPath_[i];
  confPathIndex = 0;
  memset(extConfigFile, 0, sizeof extConfigFile);
  memset(extProfile, 0, sizeof extProfile);
  memset(extStorageFile, 0, sizeof extStorageFile);
}

std::string ConfigSearch::writeConf(int i, const std::string &content, int mode) const {
  return root_.write("d" + std::to_string(i) + "/qel.conf", content, mode);
}

void setOverride(char *buffer, const std::string &text) {
  // The buffer must hold 4097 bytes: up to 4096 of text and a zero that strncpy leaves in place.
  memset(buffer, 0, 4097);
  strncpy(buffer, text.c_str(), 4096);
}

}  // namespace qel::test
