#include "libqel/check.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_file/config_file.h"
#include "libqel/extlib.h"
#include "libqel/profile.h"
#include "libqel/reason.h"
#include "libqel/shell_fill.h"
#include "libqel/trust.h"
#include "util/raii.h"

namespace qel {

namespace {

// ---------------------------------------------------------------------------
// Adapters: the only places where the check reaches into the parts of the
// library that carry out the operations. Each does what the operations do,
// by calling the code they call; when that code changes, only these follow.
// ---------------------------------------------------------------------------

// The profile, opened as getProfileValue opens it: the trusted open.
int openProfileAsOperationsDo(const char *path, Distrust *why) { return openTrustedFile(path, why); }

// A command template, filled by the operations' own filler.
int fillAsOperationsDo(const char *entry, const Placeholder *placeholders, size_t count,
                       MallocString *command, const char **reason, size_t *offset) {
  char *out = nullptr;
  int status = fillTemplate(entry, placeholders, count, &out, reason, offset);
  if (status == QEL_OK) command->reset(out);
  return status;
}

// A method's library opened, the method looked up and the library closed
// again, as the operations do it before the call; nothing is called.
int probeMethodAsOperationsDo(const char *libPath, const char *methodName) {
  clearReason();
  return probeMethod(libPath, methodName);
}

// The lock file, opened as the operations open it. Called only for a lock
// file that is there: the opener creates a missing one, and the check writes
// nothing. -1 with why->text set on failure.
int openLockAsOperationsDo(const char *path, Distrust *why) { return openTrustedLock(path, why); }

// Whether the operations would refuse entryName of the profile at path as
// a line cut at the value field's end. The reason it sets is not the check's.
bool entryCutAsOperationsSee(const char *path, const char *entryName) {
  ProfileValue v = getProfileValue(path, entryName);
  clearReason();
  return v.failure == ProfileFailure::cut;
}

// ---------------------------------------------------------------------------

// The value field of a key=value line.
constexpr int kCutValueBytes = 4096;

const char kKey[] = "%KEY%";
const char kValue[] = "%VALUE%";
const char kStorageFile[] = "%STORAGE_FILE%";
const char *const kPlaceholders[] = {kKey, kValue, kStorageFile};

// The stand-in texts of the filling. Neither holds a "%", so a placeholder
// found in the filled command is one the filler left as written.
const char kStandInKey[] = "key";
const char kStandInValue[] = "value";

// What each operation does with its entry (the profile format, README).
struct Form {
  const char *name;
  const char *upper;
  bool method;        // a method when the profile names a lib_path
  bool required[3];   // placeholders the entry must hold, in kPlaceholders order
  bool filled[3];     // placeholders the operation fills
};

const Form kForms[] = {
    {"get", "GET", true, {true, false, false}, {true, false, true}},
    {"set", "SET", true, {true, true, false}, {true, true, true}},
    {"unset", "UNSET", false, {true, false, false}, {true, false, true}},
    {"show", "SHOW", false, {false, false, false}, {false, false, true}},
    {"commit", "COMMIT", true, {false, false, false}, {false, false, true}},
};

const char *const kConfigKeys[] = {"profile_file", "storage_file", "log_file", "log_size",
                                   "log_count",    "log_level",    "lock_file"};
const char *const kProfileKeys[] = {"get", "set", "unset", "show", "commit", "lib_path", "notify"};

size_t occurrences(const char *text, const char *name) {
  size_t n = 0;
  size_t len = strlen(name);
  for (const char *at = strstr(text, name); at != nullptr; at = strstr(at + len, name)) ++n;
  return n;
}

// Edit distance of a and b when at most 2, else 3: enough to say which known
// key a misspelt one was meant to be.
int nearness(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  if (la > lb + 2 || lb > la + 2 || lb > 32) return 3;
  int row[34];
  for (size_t j = 0; j <= lb; ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= la; ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= lb; ++j) {
      int above = row[j];
      int best = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      if (above + 1 < best) best = above + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diagonal = above;
    }
  }
  return row[lb] < 3 ? row[lb] : 3;
}

// Copies text into a buffer of size bytes; false when it does not fit.
bool keep(char *buffer, size_t size, const char *text) {
  size_t len = strnlen(text, size);
  if (len == size) {
    buffer[0] = '\0';
    return false;
  }
  memcpy(buffer, text, len + 1);
  return true;
}

// The known key that key is most likely a misspelling of, or null.
template <size_t N>
const char *resembled(const char *key, const char *const (&known)[N]) {
  const char *best = nullptr;
  int bestDistance = 3;
  for (const char *k : known) {
    // A short key is near every other short key.
    int limit = strlen(k) > 4 ? 2 : 1;
    int d = nearness(key, k);
    if (d <= limit && d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  return best;
}

bool allDigits(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

// The byte count a size written as digits and one unit letter means; false
// for any other text, and for a count that does not fit 32 bits.
bool meantSize(const char *text, uint64_t *bytes) {
  size_t len = strlen(text);
  if (len < 2) return false;
  char unit = text[len - 1];
  uint64_t factor = (unit == 'k' || unit == 'K') ? 1024u : (unit == 'm' || unit == 'M') ? 1048576u : 0u;
  if (factor == 0) return false;
  uint64_t n = 0;
  for (size_t i = 0; i + 1 < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    if (n > UINT32_MAX) return false;
  }
  *bytes = n * factor;
  return *bytes <= UINT32_MAX;
}

const char *levelName(uint32_t level) {
  switch (level) {
    case QEL_LOG_ERROR: return "ERROR";
    case QEL_LOG_DEBUG: return "DEBUG";
    case QEL_LOG_INFO: return "INFO";
    default: return "?";
  }
}

const char *configuredStorageFile() {
  const char *s = globalConfig.storageFile;
  return s != nullptr && s[0] != '\0' ? s : nullptr;
}

}  // namespace

Check::Check(qelFindingCallback report, void *context)
    : report_(report), context_(context), hook_{&Check::seen, this} {}

void Check::say(int kind, const char *format, ...) {
  char text[4608];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // One finding, one line, whatever bytes a path or an entry holds.
  for (char *c = text; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
  if (report_ != nullptr) report_(context_, kind, text);
}

void Check::unknownKey(const char *file, const char *key, const char *like) {
  if (like != nullptr)
    say(QEL_FINDING_WARNING, "%s: unknown key '%s' is ignored (did you mean '%s'?)", file, key, like);
  else
    say(QEL_FINDING_WARNING, "%s: unknown key '%s' is ignored", file, key);
}

void Check::seen(void *context, const ConfigCandidate &candidate) {
  Check *self = static_cast<Check *>(context);
  if (candidate.outOfMemory) self->outOfMemory_ = true;
  if (candidate.path == nullptr) return;
  if (candidate.passedOver != nullptr) {
    struct stat st;
    bool missing = lstat(candidate.path, &st) != 0 && errno == ENOENT;
    bool override = strcmp(candidate.path, extConfigFile) == 0;
    self->say(missing && !override ? QEL_FINDING_INFO : QEL_FINDING_WARNING, "passed over%s: %s",
              override ? " (override)" : "", candidate.passedOver);
    return;
  }
  self->found_ = true;
  self->noEntries_ = candidate.entries == nullptr && !candidate.outOfMemory;
  keep(self->path_, sizeof self->path_, candidate.path);
  self->say(QEL_FINDING_INFO, "config: %s%s", candidate.path,
            strcmp(candidate.path, extConfigFile) == 0 ? " (override)" : "");
  if (candidate.entries != nullptr) self->configEntries(candidate.entries);
}

// The keys of the file read; the values that need the loaded configuration
// beside them are kept for configValues.
void Check::configEntries(ConfigList entries) {
  size_t counts[sizeof kConfigKeys / sizeof kConfigKeys[0]] = {};
  for (size_t i = 0; entries[i] != nullptr; i += 2) {
    const char *key = entries[i];
    const char *value = entries[i + 1];
    size_t k = 0;
    while (k < sizeof kConfigKeys / sizeof kConfigKeys[0] && strcmp(key, kConfigKeys[k]) != 0) ++k;
    if (k == sizeof kConfigKeys / sizeof kConfigKeys[0]) {
      unknownKey("qel.conf", key, resembled(key, kConfigKeys));
      continue;
    }
    if (++counts[k] == 2)
      say(QEL_FINDING_WARNING, "qel.conf: '%s' is given more than once: the first one counts", key);
    if (counts[k] > 1) continue;
    // A number too long for its buffer is kept empty: read as written, it
    // would not be what the configuration makes of it either.
    if (strcmp(key, "log_size") == 0) {
      hasLogSize_ = true;
      keep(logSize_, sizeof logSize_, value);
    } else if (strcmp(key, "log_count") == 0) {
      hasLogCount_ = true;
      keep(logCount_, sizeof logCount_, value);
    } else if (strcmp(key, "log_level") == 0) {
      hasLogLevel_ = true;
      keep(logLevel_, sizeof logLevel_, value);
    } else if (strcmp(key, "lock_file") == 0) {
      hasLockFile_ = keep(lockFile_, sizeof lockFile_, value);
    }
  }
}

// What the numbers of qel.conf say beside what the configuration made of
// them: globalConfig holds the values every operation uses.
void Check::configValues() {
  if (hasLogSize_) {
    uint64_t meant = 0;
    if (!meantSize(logSize_, &meant) || meant != globalConfig.logSize)
      say(QEL_FINDING_WARNING, "qel.conf: log_size '%s' is read as %lu bytes%s", logSize_,
          static_cast<unsigned long>(globalConfig.logSize),
          allDigits(logSize_) ? " (a size needs its unit: 512k, 1M)" : "");
  }
  if (hasLogCount_) {
    bool meant = allDigits(logCount_) && strlen(logCount_) <= 10 &&
                 strtoull(logCount_, nullptr, 10) == static_cast<unsigned long long>(globalConfig.logCount);
    if (!meant)
      say(QEL_FINDING_WARNING, "qel.conf: log_count '%s' is read as %d", logCount_,
          static_cast<int>(globalConfig.logCount));
  }
  if (hasLogLevel_ && globalConfig.logLevel == 0)
    say(QEL_FINDING_WARNING,
        "qel.conf: log_level '%s' turns logging off (the levels are ERROR, DEBUG and INFO, in capitals)",
        logLevel_);
  if (globalConfig.logLevel == 0)
    say(QEL_FINDING_INFO, "log: off");
  else
    say(QEL_FINDING_INFO, "log: %s at %s, rotated past %lu bytes, %d generations kept",
        globalConfig.logFile != nullptr ? globalConfig.logFile : "(none)", levelName(globalConfig.logLevel),
        static_cast<unsigned long>(globalConfig.logSize), static_cast<int>(globalConfig.logCount));
  const char *storage = configuredStorageFile();
  if (storage != nullptr)
    say(QEL_FINDING_INFO, "storage: %s%s", storage, extStorageFile[0] != '\0' ? " (override)" : "");
  else
    say(QEL_FINDING_INFO, "storage: none");
}

void Check::lockFile() {
  if (!hasLockFile_) return;
  struct stat st;
  if (lstat(lockFile_, &st) != 0 && errno == ENOENT) {
    // The operations create it; whether they can depends on its directory.
    char dir[kPathBytes];
    memcpy(dir, lockFile_, sizeof dir);
    char *slash = strrchr(dir, '/');
    if (slash == dir) slash[1] = '\0';
    else if (slash != nullptr) *slash = '\0';
    else memcpy(dir, ".", 2);
    if (stat(dir, &st) != 0) {
      say(QEL_FINDING_ERROR, "lock_file: %s cannot be created: %s: %s", lockFile_, dir, strerror(errno));
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      say(QEL_FINDING_ERROR, "lock_file: %s cannot be created: %s is no directory", lockFile_, dir);
      return;
    }
    say(QEL_FINDING_INFO, "lock_file: %s (missing; the first operation creates it)", lockFile_);
    return;
  }
  Distrust why;
  UniqueFd fd(openLockAsOperationsDo(lockFile_, &why));
  if (!fd) {
    say(QEL_FINDING_ERROR, "lock_file: %s", why.text);
    return;
  }
  say(QEL_FINDING_INFO, "lock_file: %s", lockFile_);
}

void Check::profile() {
  const char *path = globalConfig.profileFile;
  if (path == nullptr) {
    say(QEL_FINDING_ERROR, "profile: none configured (profile_file): every operation fails with status %d",
        QEL_ENOCOMMAND);
    return;
  }
  const char *override = extProfile[0] != '\0' ? " (override)" : "";
  Distrust why;
  UniqueFd fd(openProfileAsOperationsDo(path, &why));
  if (!fd) {
    say(QEL_FINDING_ERROR, "profile%s: %s: every operation fails with status %d", override, why.text,
        QEL_ENOCOMMAND);
    return;
  }
  ConfigRead read = getConfigFd(fd.get());
  ConfigList list = read.list;
  if (list == nullptr) {
    if (read.status == ReadStatus::noMemory)
      outOfMemory_ = true;
    else
      say(QEL_FINDING_ERROR, "profile%s: %s holds no entries: every operation fails with status %d",
          override, path, QEL_ENOCOMMAND);
    return;
  }
  auto release = onScopeExit([list] { freeConfig(list); });
  say(QEL_FINDING_INFO, "profile: %s%s", path, override);

  size_t counts[sizeof kProfileKeys / sizeof kProfileKeys[0]] = {};
  for (size_t i = 0; list[i] != nullptr; i += 2) {
    const char *key = list[i];
    size_t k = 0;
    while (k < sizeof kProfileKeys / sizeof kProfileKeys[0] && strcmp(key, kProfileKeys[k]) != 0) ++k;
    if (k < sizeof kProfileKeys / sizeof kProfileKeys[0]) {
      if (++counts[k] == 2)
        say(QEL_FINDING_WARNING, "profile: '%s' is given more than once: the first one counts", key);
      continue;
    }
    unknownKey("profile", key, resembled(key, kProfileKeys));
  }

  const char *libPath = getConfigValue(list, "lib_path", nullptr);
  if (libPath != nullptr)
    say(QEL_FINDING_INFO, "lib_path: %s%s", libPath,
        strchr(libPath, '/') == nullptr ? " (a bare name: the loader's search finds it)" : "");
  if (libPath != nullptr && entryCutAsOperationsSee(path, "lib_path"))
    say(QEL_FINDING_ERROR, "lib_path: its line is longer than a value can be (%d bytes): get, set and commit fail "
        "with status %d", kCutValueBytes, QEL_EPROFILE);
  size_t defined = 0, methods = 0;
  for (size_t i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) {
    if (getConfigValue(list, kForms[i].name, nullptr) == nullptr) continue;
    ++defined;
    if (kForms[i].method) ++methods;
  }
  for (size_t i = 0; i < sizeof kForms / sizeof kForms[0]; ++i) operation(list, libPath, static_cast<int>(i));
  notify(getConfigValue(list, "notify", nullptr));
  if (defined == 0)
    say(QEL_FINDING_ERROR, "profile: defines none of get, set, unset, show and commit");
  else if (libPath != nullptr && methods == 0)
    say(QEL_FINDING_WARNING, "profile: lib_path is given, but none of get, set and commit: it is never used");
}

void Check::operation(ConfigList profile, const char *libPath, int index) {
  const Form &form = kForms[index];
  const char *entry = getConfigValue(profile, form.name, nullptr);
  if (entry == nullptr) {
    say(QEL_FINDING_INFO, "%s: not defined (fails with status %d)", form.name, QEL_ENOCOMMAND);
    return;
  }
  if (entryCutAsOperationsSee(globalConfig.profileFile, form.name)) {
    say(QEL_FINDING_ERROR, "%s: its line is longer than a value can be (%d bytes): nothing runs (fails with status %d)",
        form.name, kCutValueBytes, QEL_EPROFILE);
    return;
  }
  if (libPath != nullptr && form.method) {
    int status = probeMethodAsOperationsDo(libPath, entry);
    if (status == QEL_OK)
      say(QEL_FINDING_INFO, "%s: method %s in %s", form.name, entry, libPath);
    else if (status == QEL_ENOMEM)
      outOfMemory_ = true;
    else
      say(QEL_FINDING_ERROR, "%s: method %s in %s: %s (fails with status %d)", form.name, entry, libPath,
          reasonIsEmpty() ? qelStrerror(status) : currentReason(), status);
    clearReason();
    return;
  }
  say(QEL_FINDING_INFO, "%s: command %s", form.name, entry);

  bool complete = true;
  for (size_t p = 0; p < 3; ++p) {
    if (form.required[p] && strstr(entry, kPlaceholders[p]) == nullptr) {
      say(QEL_FINDING_ERROR, "%s: the command lacks %s (fails with status %d)", form.name, kPlaceholders[p],
          QEL_EPROFILE);
      complete = false;
    }
  }
  const char *storage = configuredStorageFile();
  for (size_t p = 0; p < 3; ++p) {
    if (form.filled[p] || strstr(entry, kPlaceholders[p]) == nullptr) continue;
    say(QEL_FINDING_WARNING, "%s: %s stays as written: %s does not fill it", form.name, kPlaceholders[p],
        form.upper);
  }
  if (form.filled[2] && storage == nullptr && strstr(entry, kStorageFile) != nullptr)
    say(QEL_FINDING_WARNING, "%s: %s stays as written: no storage file is configured", form.name,
        kStorageFile);
  // Upper-case words between percent signs look like placeholders but are
  // none: a misspelt one stays in the command as written.
  for (const char *at = strchr(entry, '%'); at != nullptr; at = strchr(at + 1, '%')) {
    size_t n = 1;
    while ((at[n] >= 'A' && at[n] <= 'Z') || at[n] == '_') ++n;
    if (at[n] != '%' || n < 3) continue;
    bool known = false;
    for (const char *name : kPlaceholders) known = known || (strncmp(at, name, n + 1) == 0 && name[n + 1] == '\0');
    if (!known)
      say(QEL_FINDING_WARNING, "%s: %.*s is no placeholder and stays as written", form.name,
          static_cast<int>(n + 1), at);
    at += n;
  }
  // An entry that lacks a placeholder is refused before it is filled.
  if (!complete) return;

  Placeholder placeholders[3];
  size_t count = 0;
  const char *texts[3] = {kStandInKey, kStandInValue, storage};
  for (size_t p = 0; p < 3; ++p)
    if (form.filled[p]) placeholders[count++] = {kPlaceholders[p], texts[p]};
  MallocString command;
  const char *reason = nullptr;
  size_t offset = 0;
  int status = fillAsOperationsDo(entry, placeholders, count, &command, &reason, &offset);
  if (status == QEL_ENOMEM) {
    outOfMemory_ = true;
    return;
  }
  if (status != QEL_OK) {
    if (offset < strlen(entry))
      say(QEL_FINDING_ERROR, "%s: the command cannot be filled safely: %s, at byte %zu (fails with status %d)",
          form.name, reason, offset, status);
    else
      say(QEL_FINDING_ERROR, "%s: the command cannot be filled safely: %s (fails with status %d)", form.name,
          reason, status);
    return;
  }
  for (size_t p = 0; p < count; ++p) {
    if (placeholders[p].text == nullptr) continue;
    size_t left = occurrences(command.get(), placeholders[p].name);
    if (left == 0) continue;
    if (left == occurrences(entry, placeholders[p].name) && form.required[p])
      say(QEL_FINDING_WARNING, "%s: %s stands only in a comment: it never reaches the command", form.name,
          placeholders[p].name);
    else
      say(QEL_FINDING_WARNING, "%s: %s in a comment stays as written", form.name, placeholders[p].name);
  }
}

// The notice after a COMMIT: filled with stand-in keys by the filler the
// notice uses.
void Check::notify(const char *entry) {
  if (entry == nullptr) return;
  say(QEL_FINDING_INFO, "notify: command %s", entry);
  if (!hasLockFile_)
    say(QEL_FINDING_WARNING, "notify: without lock_file the changed keys are not kept: it runs after every "
        "COMMIT with %%KEYS%% empty");
  const char *const keys[] = {kStandInKey, kStandInKey};
  Placeholder placeholder{"%KEYS%", "", true, keys, 2};
  MallocString command;
  const char *reason = nullptr;
  size_t offset = 0;
  int status = fillAsOperationsDo(entry, &placeholder, 1, &command, &reason, &offset);
  if (status == QEL_ENOMEM) outOfMemory_ = true;
  else if (status != QEL_OK)
    say(QEL_FINDING_ERROR, "notify: the command cannot be filled safely: %s, at byte %zu (it never runs)", reason,
        offset);
}

int Check::run(bool loaded) {
  if (outOfMemory_) return QEL_ENOMEM;
  if (!loaded) {
    // A file was read, so what failed was a copy of its paths.
    if (found_) return QEL_ENOMEM;
    say(QEL_FINDING_ERROR, "config: no trusted, readable qel.conf: every operation fails with status %d",
        QEL_ECONFIG);
    return QEL_ECONFIG;
  }
  if (noEntries_) {
    say(QEL_FINDING_WARNING, "qel.conf: %s holds no entries: the operations run without a profile and a log",
        path_);
    if (extProfile[0] != '\0' || extStorageFile[0] != '\0')
      say(QEL_FINDING_WARNING, "qel.conf: the overrides apply only to a qel.conf with entries");
  }
  configValues();
  lockFile();
  profile();
  return outOfMemory_ ? QEL_ENOMEM : QEL_OK;
}

int checkConfigFile(const char *path) {
  clearReason();
  if (path == nullptr || path[0] == '\0') {
    setReason("no configuration file named");
    return QEL_ECONFIG;
  }
  if (strnlen(path, 4097) > 4096) {
    setReason("the path of the configuration file is longer than 4096 bytes");
    return QEL_ECONFIG;
  }
  Distrust why;
  UniqueFd fd(openConfigCandidate(path, &why));
  if (!fd) {
    setReason("%s", why.text);
    return QEL_ECONFIG;
  }
  return QEL_OK;
}

// ---------------------------------------------------------------------------
// Dry runs
// ---------------------------------------------------------------------------

namespace {

struct Plan {
  MallocString text;
  bool recorded = false;
};

// The record of the thread's dry run, null while it runs for real. A plain
// pointer: no constructor runs for a new thread.
thread_local Plan *threadPlan;

}  // namespace

bool planCommand(const char *command) {
  Plan *plan = threadPlan;
  if (plan == nullptr) return false;
  plan->recorded = true;
  plan->text.reset(dupString(command));
  return true;
}

bool planMethod(const char *libPath, const char *methodName) {
  Plan *plan = threadPlan;
  if (plan == nullptr) return false;
  plan->recorded = true;
  plan->text.reset(String("method %s in %s", methodName, libPath));
  return true;
}

int planOperation(const char *operation, const char *key, const char *value, char **plan) {
  if (plan == nullptr) return QEL_ENOMEM;
  if (operation == nullptr) return QEL_ENOCOMMAND;
  Plan record;
  threadPlan = &record;
  auto stop = onScopeExit([] { threadPlan = nullptr; });
  int status;
  char *output = nullptr;
  if (strcmp(operation, "get") == 0)
    status = doGet(key, &output);
  else if (strcmp(operation, "set") == 0)
    status = doSet(key, value);
  else if (strcmp(operation, "unset") == 0)
    status = doUnset(key);
  else if (strcmp(operation, "show") == 0)
    status = doShow(&output);
  else if (strcmp(operation, "commit") == 0)
    status = doCommit();
  else
    return QEL_ENOCOMMAND;
  // Nothing ran, so nothing was printed; a planned operation hands out null.
  free(output);
  if (status != QEL_OK) return status;
  // The operation went its whole way without reaching a command or a method.
  if (!record.recorded) return QEL_ENOCOMMAND;
  if (!record.text) return QEL_ENOMEM;
  *plan = record.text.release();
  return QEL_OK;
}

}  // namespace qel
