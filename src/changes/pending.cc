/*
 * Keeps an applied change set revocable until it is confirmed or its deadline passes. Before the
 * changes a token is drawn and the waiter opened; the net changes are formed into one hashed
 * buffer, which after the commit is stamped with the deadlines and the waiter's process id and
 * written beside the lock file. Later calls read it back and either drop it on a timely confirm or
 * put the old values back through the stored origin. The file carries the state from call to call,
 * so a revert removes it only after the values are back.
 */
#include "changes/pending.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <type_traits>

#include "changes/change_set.h"
#include "config/config.h"
#include "log/log.h"
#include "ops/operations.h"
#include "trust/trust.h"
#include "util/clock.h"
#include "util/io.h"
#include "util/path.h"

namespace qel {

const char kPendingSuffix[] = ".pending";

static_assert(std::is_standard_layout<qelPendingSet>::value && std::is_trivial<qelPendingSet>::value,
              "exported record must be plain data");

namespace {

const char kMagic[8] = {'q', 'e', 'l', 'p', 'e', 'n', 'd', '1'};
// The deadlines and the waiter, at a fixed place so that arming only
// stamps them.
constexpr size_t kStampAt = sizeof kMagic;
// With the 8 bytes of magic before it, the stamp puts the boot deadline at byte 8, the wall
// deadline at 16 and the waiter at 24; the texts start at 28. stamp() and parse() both rely on
// these places.
constexpr size_t kStampBytes = 8 + 8 + 4;
constexpr unsigned kMostSeconds = 86400;

const char *bootIdPath = "/proc/sys/kernel/random/boot_id";

// A value as the record keeps it: 'S' and the text, or 'U' for none.
void putValue(Put *put, const char *s) {
  // The kind byte keeps "no value" apart from an empty one: null is the single byte 'U', while ""
  // is 'S', a zero length and a NUL, 6 bytes in all.
  char kind = s != nullptr ? 'S' : 'U';
  put->bytes(&kind, 1);
  if (s != nullptr) put->text(s);
}

// Takes from data[*at..end); each gives false when the data ends first.
struct Take {
  const char *data;
  size_t end, at;
  bool bytes(void *p, size_t n) {
    // at never passes end, so the subtraction cannot wrap, whereas at + n could for a large n.
    if (end - at < n) return false;
    memcpy(p, data + at, n);
    at += n;
    return true;
  }
  bool text(const char **s) {
    uint32_t n;
    // The NUL must stand right after the n bytes, because the pointer given out is used as a C
    // string in place, without a copy.
    if (!bytes(&n, sizeof n) || end - at < static_cast<size_t>(n) + 1 || data[at + n] != '\0') return false;
    *s = data + at;
    at += static_cast<size_t>(n) + 1;
    return true;
  }
  bool value(const char **s) {
    char kind;
    *s = nullptr;
    if (!bytes(&kind, 1)) return false;
    return kind == 'U' || (kind == 'S' && text(s));
  }
};

// Null equals only null: a key without a value differs from one holding an empty text.
bool same(const char *a, const char *b) { return a == nullptr ? b == nullptr : b != nullptr && strcmp(a, b) == 0; }

// form() runs this twice, first to count and then to write, so both runs must put out the same
// bytes. The stamp goes out as zeros for stamp() to fill in, and the hash is left to the caller.
void putRecord(Put *put, const PendingRecord &r, const NetChange *keys, size_t count) {
  put->bytes(kMagic, sizeof kMagic);
  char stamp[kStampBytes] = {};
  put->bytes(stamp, sizeof stamp);
  put->text(r.origin.config);
  put->text(r.origin.profile);
  put->text(r.origin.storage);
  put->text(r.token);
  put->text(r.bootId);
  uint32_t n = static_cast<uint32_t>(count);
  put->bytes(&n, sizeof n);
  for (size_t i = 0; i < count; ++i) {
    put->text(keys[i].key);
    putValue(put, keys[i].before);
    putValue(put, keys[i].after);
  }
}

// CLOCK_BOOTTIME goes on counting while the device is suspended and does not jump when the wall
// clock is set, so neither can stretch a deadline.
int64_t bootNanos() {
  struct timespec t;
  clock_gettime(CLOCK_BOOTTIME, &t);
  return nanosOf(t);
}

// The boot id into id (40 bytes), "" where it cannot be read.
void readBootId(char *id) {
  id[0] = '\0';
  UniqueFd fd(openRetrying(AT_FDCWD, bootIdPath, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  // 39 bytes leave room for the NUL in the 40 of id. The line end is cut off below so that ids can
  // be compared as plain strings.
  ssize_t n = readRetrying(fd.get(), id, 39);
  size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  while (got > 0 && (id[got - 1] == '\n' || id[got - 1] == ' ')) --got;
  id[got] = '\0';
}

Failure recordFailed(const char *path, const char *what) {
  return failAndLog(QEL_ELOCK, "pending set '%s': %s: %s", path, what, strerror(errno));
}

// Creates path (nothing may be there), mode 0600, with the record's bytes,
// flushed with its directory; on failure nothing is left.
Failure writeRecord(const char *path, const PendingRecord &record) {
  MallocString dir = directoryOf(path);
  if (!dir) return Failure::because(QEL_ENOMEM, "out of memory while writing the pending set");
  UniqueFd fd(openRetrying(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return recordFailed(path, "cannot be created");
  // The mode is set again because the umask may have taken bits from the one given to open. The
  // file's bytes are flushed before the directory, so a flushed name does not lead to unflushed
  // contents.
  if (fchmod(fd.get(), 0600) != 0 || !writeFully(fd.get(), record.bytes(), record.size()) || fsync(fd.get()) != 0 ||
      !syncDirectory(dir.get())) {
    // The failure is made before unlink, which could overwrite the errno it reports.
    Failure failure = recordFailed(path, "cannot be written");
    unlink(path);
    return failure;
  }
  return Failure();
}

// The removal of the record, on the disk when this returns.
Failure removeRecord(const char *path) {
  MallocString dir = directoryOf(path);
  if (!dir) return Failure::because(QEL_ENOMEM, "out of memory while removing the pending set");
  // A record already gone counts as removed, but the directory is still flushed: an earlier try
  // may have unlinked it and then failed to flush.
  if (unlink(path) != 0 && errno != ENOENT) return recordFailed(path, "cannot be removed");
  if (!syncDirectory(dir.get())) return recordFailed(path, "its removal cannot be flushed");
  return Failure();
}

// cutShort means the bytes were read but do not check; refused means no judgement was possible,
// and the reason is in *why.
enum class Found { none, cutShort, record, refused };

// Reads the record at path, judged by the lock file's rule.
Found readRecord(const char *path, PendingRecord *record, Failure *why) {
  MallocString data;
  size_t got = 0;
  bool missing = false;
  *why = readBesideLock(path, "pending set", &data, &got, &missing);
  if (!why->ok()) return Found::refused;
  if (missing) return Found::none;
  bool noMemory = false;
  // parse() gives false for two reasons that must stay apart: settlePending deletes a record that
  // was cut short, and a mere lack of memory must not cost a good record.
  if (!record->parse(std::move(data), got, &noMemory)) {
    if (!noMemory) return Found::cutShort;
    *why = Failure::because(QEL_ENOMEM, "out of memory while reading the pending set");
    return Found::refused;
  }
  return Found::record;
}

Failure needsLockFile() {
  return Failure::because(QEL_ECONFIG, "a confirmed change set needs \"lock_file\" in qel.conf: its record lies "
                                       "beside the lock file");
}

// Compares all 32 digits whatever they hold.
bool sameToken(const char *mine, const char *given) {
  // strnlen stops after QEL_TOKEN_BYTES bytes, so an overlong token is not read to its end. With
  // both lengths settled here, the loop below stays inside both texts.
  if (given == nullptr || strnlen(given, QEL_TOKEN_BYTES) != QEL_TOKEN_BYTES - 1 ||
      strlen(mine) != QEL_TOKEN_BYTES - 1)
    return false;
  unsigned char differ = 0;
  for (size_t i = 0; i + 1 < QEL_TOKEN_BYTES; ++i) differ |= static_cast<unsigned char>(mine[i] ^ given[i]);
  return differ == 0;
}

// Appends "'key'" to list (size bytes), after ", " when it holds one.
void name(char *list, size_t size, size_t *at, const char *key) {
  // snprintf returns the length it wanted, so *at may pass size, and from then on names are
  // dropped. With size 10, 'ab' brings *at to 4 and 'cdef' to 12; the list then holds "'ab', 'cd"
  // and takes no more.
  if (*at >= size) return;
  int n = snprintf(list + *at, size - *at, "%s'%s'", *at > 0 ? ", " : "", key);
  *at += n > 0 ? static_cast<size_t>(n) : 0;
}

// The values the keys of record hold now, through its origin.
struct Reading {
  const PendingRecord *record;
  char **now;
};

// Stops at the first failure with the earlier slots already filled. The caller owns the values and
// frees them on every path, which is why its array starts out zeroed.
Failure readNow(Call &call, void *context) {
  Reading *r = static_cast<Reading *>(context);
  for (size_t i = 0; i < r->record->count; ++i)
    if (Failure read = runOperation(call, Op::get, r->record->keys[i].key, nullptr, &r->now[i]); !read.ok()) return read;
  return Failure();
}

// The revert of a record: each key that still holds what the set gave it
// gets its value before back; one that holds that already counts as put
// back (a revert cut short before the record's removal); the others are
// left, and named.
struct Revert {
  const PendingRecord *record;
  Notice *notice;
  char back[kReasonBytes / 3];
  char left[kReasonBytes / 3];
};

Failure revertNow(Call &call, void *context) {
  Revert *r = static_cast<Revert *>(context);
  const PendingRecord &record = *r->record;
  // A record may hold no keys, and an allocation of 0 bytes may return null, which would pass for
  // a lack of memory.
  size_t slots = record.count > 0 ? record.count : 1;
  MallocPtr<char *> now(static_cast<char **>(calloc(slots, sizeof(char *))));
  MallocPtr<qelChange> changes(static_cast<qelChange *>(malloc(slots * sizeof(qelChange))));
  if (!now || !changes) return Failure::because(QEL_ENOMEM, "out of memory while reverting the pending set");
  // Declared after now, so it runs first on the way out and frees the values while the array
  // holding them still exists.
  auto release = onScopeExit([&] {
    for (size_t i = 0; i < record.count; ++i) free(now[i]);
  });
  Reading reading{&record, now.get()};
  if (Failure read = readNow(call, &reading); !read.ok()) return read;
  size_t n = 0, backAt = 0, leftAt = 0;
  // If the set took a key from 1 to 2, a key now at 2 gets a change back to 1, one at 1 is only
  // named as put back, and one at 3 is left. The changes are gathered first and applied in one
  // call.
  for (size_t i = 0; i < record.count; ++i) {
    const NetChange &k = record.keys[i];
    if (same(now[i], k.after)) {
      // The change carries the value the set gave as its expectation, or QEL_ABSENT where the set
      // removed the key. A null before asks for the key's removal.
      changes[n++] = {k.key, k.before, k.after != nullptr ? QEL_EXPECT : QEL_ABSENT, k.after};
      name(r->back, sizeof r->back, &backAt, k.key);
    } else if (same(now[i], k.before)) {
      name(r->back, sizeof r->back, &backAt, k.key);
    } else {
      name(r->left, sizeof r->left, &leftAt, k.key);
    }
  }
  size_t failed;
  // What the keys held before is put back whatever the rules say now.
  return applyChangesUnjudged(call, changes.get(), n, &failed, r->notice);
}

// Puts record's set back through its origin; *r receives what it did.
Failure putBack(Call &call, const char *path, const PendingRecord &record, Notice *notice, MallocPtr<Revert> *r) {
  // The Revert lives on the heap and goes to the caller, because its two lists are read after the
  // call through the origin has returned. It borrows record, which must outlive it.
  r->reset(static_cast<Revert *>(malloc(sizeof(Revert))));
  if (!*r) return Failure::because(QEL_ENOMEM, "out of memory while reverting the pending set");
  Revert *revert = r->get();
  revert->record = &record;
  revert->notice = notice;
  revert->back[0] = revert->left[0] = '\0';
  return throughOrigin(call, record.origin, path, revertNow, r->get());
}

// Reverts record (at path), then removes it; why says what made it due.
// Its success carries the note of what was put back and what left.
Failure revertRecord(Call &call, const char *path, const PendingRecord &record, const char *why, Notice *notice) {
  // One failure all the way, returned as it is: the stack may be small.
  MallocPtr<Revert> r;
  Failure done = putBack(call, path, record, notice, &r);
  if (!done.ok()) {
    done.add("the pending set %s (%s) was not reverted and stays pending", record.token, why);
    return done;
  }
  // The record goes only after the values are back. If the process ends in between, the next
  // settle finds the keys at their old values, counts them as put back and removes the record. The
  // waiter is ended last, so a failed removal leaves it running.
  done = removeRecord(path);
  if (!done.ok()) return done;
  stopWaiter(record.waiter, record.token);
  const Revert &reverted = *r.get();
  const char *back = reverted.back[0] != '\0' ? reverted.back : "none";
  const char *left = reverted.left[0] != '\0' ? reverted.left : "none";
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Pending set %s reverted (%s): put back: %s; left as changed since by others: %s\n",
          record.token, why, back, left);
  done.add("pending set %s reverted (%s): put back: %s; left as changed since by others: %s", record.token, why,
           back, left);
  return done;
}

// The revert of a due record, as settlePending gives it.
Failure revertDue(Call &call, const char *path, const PendingRecord &record, const char *why, bool requested,
                  Notice *notice, Settled *settled) {
  Failure done = revertRecord(call, path, record, why, notice);
  if (done.ok()) {
    // Only a revert asked for with the token is reported as such. One forced by the deadline
    // leaves *settled as settlePending set it, so a late confirm gets notPending.
    if (requested) *settled = Settled::reverted;
    return done;
  }
  // The operation goes on beside a revert that failed whole: the next one
  // tries again. Only a revert left half done stops it, as its journal does.
  if (done.status() == QEL_EUNDO || requested) return done;
  // Logged while it still has its failing status; after that the status becomes QEL_OK so that the
  // caller's operation can go on.
  logUnlogged(&done);
  done.withStatus(QEL_OK);
  return done;
}

// Why record is due now, or null while it waits.
const char *dueBecause(const PendingRecord &record, const char *bootId) {
  // The boot clock restarts with each boot, so a deadline from an earlier one means nothing: armed
  // at 5000 s of uptime for 60 s, it would still be 5040 s away at 20 s after a restart. If either
  // id is empty, the deadline alone decides.
  if (record.bootId[0] != '\0' && bootId[0] != '\0' && strcmp(record.bootId, bootId) != 0)
    return "armed before this boot";
  if (static_cast<uint64_t>(bootNanos()) >= record.bootDeadline) return "its deadline passed";
  return nullptr;
}

}  // namespace

Failure PendingRecord::form(const JournalOrigin &from, const qelChange *changes, const JournalEntry *entries,
                            const size_t *index, size_t n) {
  MallocPtr<NetChange> net(static_cast<NetChange *>(malloc((n > 0 ? n : 1) * sizeof(NetChange))));
  if (!net) return Failure::because(QEL_ENOMEM, "out of memory while forming the pending set");
  size_t kept = 0;
  // Folds repeated changes of a key into one: x from 1 to 2 and then to 3 becomes x, 1, 3. The old
  // value of a later entry is ignored, since it is only a step within the set.
  for (size_t j = 0; j < n; ++j) {
    const char *after = changes[index[j]].value;
    size_t k = 0;
    while (k < kept && strcmp(net[k].key, entries[j].key) != 0) ++k;
    if (k == kept) net[kept++] = {entries[j].key, entries[j].old, after};
    else net[k].after = after;
  }
  // Drops keys that end where they began, such as y from 5 to 6 and back. left never passes k, so
  // packing in place overwrites no entry still to be looked at.
  size_t left = 0;
  for (size_t k = 0; k < kept; ++k)
    if (!same(net[k].before, net[k].after)) net[left++] = net[k];
  origin = from;
  // Without an output this Put only counts, which gives the exact size; the 8 bytes of the hash
  // are added to it.
  Put counter;
  putRecord(&counter, *this, net.get(), left);
  size_t size = counter.at + sizeof(uint64_t);
  MallocString bytes(static_cast<char *>(malloc(size)));
  if (!bytes) return Failure::because(QEL_ENOMEM, "out of memory while forming the pending set");
  Put put;
  put.out = bytes.get();
  putRecord(&put, *this, net.get(), left);
  uint64_t hash = hashOf(bytes.get(), put.at);
  put.bytes(&hash, sizeof hash);
  // Parsing the fresh bytes turns token, bootId, origin and the keys from the caller's texts into
  // pointers within the record's own buffer, so the arrays passed in are no longer needed.
  if (!parse(std::move(bytes), size)) return Failure::because(QEL_ENOMEM, "out of memory while forming the pending set");
  return Failure();
}

// Needs a formed record. It changes the fields and the bytes alike and allocates nothing. The hash
// covers the stamp, so it is made anew and replaces the last 8 bytes.
void PendingRecord::stamp(uint64_t boot, int64_t wall, uint32_t pid) {
  bootDeadline = boot;
  wallDeadline = wall;
  waiter = pid;
  char *at = data_.get() + kStampAt;
  memcpy(at, &boot, 8);
  memcpy(at + 8, &wall, 8);
  memcpy(at + 16, &pid, 4);
  uint64_t hash = hashOf(data_.get(), size_ - sizeof hash);
  memcpy(data_.get() + size_ - sizeof hash, &hash, sizeof hash);
}

bool PendingRecord::parse(MallocString data, size_t size, bool *noMemory) {
  if (noMemory != nullptr) *noMemory = false;
  data_ = std::move(data);
  size_ = size;
  // The old keys point into the buffer just replaced, so they are dropped before any check can
  // return.
  keys.reset();
  count = 0;
  const char *d = data_.get();
  uint64_t stored;
  // The smallest size is 8 + 20 + 8 = 36 bytes. It is tested first because the compare and the
  // hash below read those bytes.
  if (size < sizeof kMagic + kStampBytes + sizeof stored || memcmp(d, kMagic, sizeof kMagic) != 0) return false;
  memcpy(&stored, d + size - sizeof stored, sizeof stored);
  if (stored != hashOf(d, size - sizeof stored)) return false;
  Take take{d, size - sizeof stored, sizeof kMagic};
  // The count is held against the bytes left before it sizes an allocation. The smallest entry
  // takes 7 bytes, 5 for an empty key and one 'U' for each value, so 70 bytes left admit at most
  // 10 entries.
  uint32_t n;
  if (!take.bytes(&bootDeadline, 8) || !take.bytes(&wallDeadline, 8) || !take.bytes(&waiter, 4) ||
      !take.text(&origin.config) || !take.text(&origin.profile) || !take.text(&origin.storage) ||
      !take.text(&token) || !take.text(&bootId) || !take.bytes(&n, sizeof n) || n > (take.end - take.at) / 7)
    return false;
  // Filled aside and moved into keys only once everything has checked, so a failed parse leaves
  // keys empty and count 0.
  MallocPtr<NetChange> net(static_cast<NetChange *>(malloc((n > 0 ? n : 1) * sizeof(NetChange))));
  if (!net) {
    if (noMemory != nullptr) *noMemory = true;
    return false;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!take.text(&net[i].key) || !take.value(&net[i].before) || !take.value(&net[i].after)) return false;
  // Bytes left over refuse the record even though its hash matches.
  if (take.at != take.end) return false;
  keys = std::move(net);
  count = n;
  return true;
}

Failure Arming::prepare(Call &call, unsigned seconds) {
  if (call.config.lockFile() == nullptr) return needsLockFile();
  if (seconds < 1 || seconds > kMostSeconds)
    return Failure::because(QEL_EARGUMENT, "a confirmed change set waits 1 to %u seconds, not %u", kMostSeconds,
                            seconds);
  seconds_ = seconds;
  MallocString name;
  if (Failure beside = pathBesideLock(call.config, kPendingSuffix, &name); !beside.ok()) return beside;
  const char *path = name.get();
  struct stat st;
  // lstat also finds a symbolic link that leads nowhere. Only ENOENT counts as free; a path that
  // cannot be looked at is refused like one that is taken.
  if (lstat(path, &st) == 0 || errno != ENOENT)
    return Failure::because(QEL_EPENDING, "'%s': a change set awaits confirmation (see qel pending)", path);
  unsigned char random[16];
  ssize_t got;
  do got = getrandom(random, sizeof random, 0);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof random))
    return failAndLog(QEL_ERUN, "no random token for the pending set: %s", strerror(errno));
  static const char kDigits[] = "0123456789abcdef";
  // Each byte gives two digits, the high half first: 0xa7 becomes "a7". The 16 bytes fill
  // token_[0] to token_[31].
  for (size_t i = 0; i < sizeof random; ++i) {
    token_[2 * i] = kDigits[random[i] >> 4];
    token_[2 * i + 1] = kDigits[random[i] & 15];
  }
  token_[32] = '\0';
  readBootId(bootId_);
  // The record borrows these two buffers until form() copies them into its bytes, so both must be
  // filled before the changes are applied.
  record_.token = token_;
  record_.bootId = bootId_;
  // Opened now, so that a waiter that cannot be used is reported while nothing has changed yet.
  return openWaiter(&waiter_);
}

Failure Arming::arm(Call &call, Notice *notice) {
  // Where applying formed no record, an empty one is made, so the token still has something to
  // confirm. With a count of 0 the null arrays are not read.
  if (!record_.formed()) {
    if (Failure formed = record_.form(originOf(call.config), nullptr, nullptr, nullptr, 0); !formed.ok()) return formed;
  }
  MallocString name;
  if (Failure beside = pathBesideLock(call.config, kPendingSuffix, &name); !beside.ok()) return beside;
  const char *path = name.get();
  // The time starts here, after the commit, not in prepare(). The cast comes before the
  // multiplication because 86400 s are 8.64e13 ns, far more than 32 bits hold.
  uint64_t due = static_cast<uint64_t>(bootNanos()) + static_cast<uint64_t>(seconds_) * 1000000000u;
  // The wall deadline is only for telling the user through describePending; what is due is judged
  // by the boot clock.
  int64_t wall = static_cast<int64_t>(time(nullptr)) + seconds_;
  char pid[16];
  // The waiter starts before the record is written, because its process id is part of the hashed
  // bytes.
  Failure armed = startWaiter(waiter_.get(), record_.origin, record_.token, due, pid);
  if (armed.ok()) {
    record_.stamp(due, wall, static_cast<uint32_t>(strtoul(pid, nullptr, 10)));
    armed = writeRecord(path, record_);
  }
  if (armed.ok()) return armed;
  // Unarmed, the set would stay for good: it is put back now.
  MallocPtr<Revert> r;
  Failure reverted = putBack(call, path, record_, notice, &r);
  if (!reverted.ok()) {
    // Neither armed nor put back: the set stands, as a set whose undo failed.
    armed.add("and putting the set back failed, so it stays: %s", reverted.reason());
    return armed.withStatus(QEL_EUNDO);
  }
  // The failure keeps the status of what went wrong in arming; only a failed put-back, above,
  // turns it into QEL_EUNDO.
  armed.add("the set was put back");
  return armed;
}

Failure settlePending(Call &call, const char *token, SettleAction action, Notice *notice, Settled *settled) {
  *settled = token != nullptr ? Settled::notPending : Settled::none;
  // Without a lock file there can be no record: a call with a token fails, while an ordinary
  // operation simply goes on.
  if (call.config.lockFile() == nullptr) return token != nullptr ? needsLockFile() : Failure();
  MallocString name;
  if (Failure beside = pathBesideLock(call.config, kPendingSuffix, &name); !beside.ok()) return beside;
  const char *path = name.get();
  PendingRecord record;
  Failure status;
  switch (readRecord(path, &record, &status)) {
    case Found::none:
      return Failure();
    case Found::refused:
      return status;
    case Found::cutShort:
      QEL_LOG(QEL_LOG_ERROR, "libqel", "Pending set '%s' was cut short while it was written: its set stays, "
              "unarmed; removed\n", path);
      return removeRecord(path);
    case Found::record:
      break;
  }
  char bootId[40];
  readBootId(bootId);
  const bool mine = token != nullptr && sameToken(record.token, token);
  const char *due = dueBecause(record, bootId);
  // The deadline wins over a confirm: one that comes at or after it falls through to the revert
  // below.
  if (mine && action == SettleAction::confirm && due == nullptr) {
    // The removal is flushed before success is told, so a confirmed set cannot come back as
    // pending after a crash.
    if (Failure removed = removeRecord(path); !removed.ok()) return removed;
    stopWaiter(record.waiter, record.token);
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Pending set %s confirmed\n", record.token);
    *settled = Settled::confirmed;
    return Failure();
  }
  if (mine && action == SettleAction::revert && due == nullptr) due = "on request";
  if (due == nullptr) return Failure();
  // A revert by token counts as requested even when the deadline had already made the set due, so
  // its failure is returned, not just logged.
  return revertDue(call, path, record, due, mine && action == SettleAction::revert, notice, settled);
}

Failure describePending(Call &call, qelPendingSet *set) {
  if (call.config.lockFile() == nullptr) return needsLockFile();
  MallocString name;
  if (Failure beside = pathBesideLock(call.config, kPendingSuffix, &name); !beside.ok()) return beside;
  const char *path = name.get();
  PendingRecord record;
  Failure status;
  switch (readRecord(path, &record, &status)) {
    // A record cut short is reported as no pending set but left in place; removing it is up to
    // settlePending.
    case Found::none:
    case Found::cutShort:
      return Failure::because(QEL_ENOTPENDING, "no change set awaits confirmation at '%s'", path);
    case Found::refused:
      return status;
    case Found::record:
      break;
  }
  size_t slots = record.count > 0 ? record.count : 1;
  MallocPtr<char *> now(static_cast<char **>(calloc(slots, sizeof(char *))));
  if (!now) return Failure::because(QEL_ENOMEM, "out of memory while reading the pending set");
  auto release = onScopeExit([&] {
    for (size_t i = 0; i < record.count; ++i) free(now[i]);
  });
  Reading reading{&record, now.get()};
  if (Failure read = throughOrigin(call, record.origin, path, readNow, &reading); !read.ok()) return read;
  // The first pass sizes both lists and the second fills them. For keys a and bc with only bc
  // changed since, all is 2 + 3 = 5 and changed is 3, giving "a\0bc\0" and "bc\0".
  size_t all = 0, changed = 0;
  for (size_t i = 0; i < record.count; ++i) {
    size_t n = strlen(record.keys[i].key) + 1;
    all += n;
    if (!same(now[i], record.keys[i].after)) changed += n;
  }
  // An empty list stays null with length 0, so the check below takes null for a failure only where
  // bytes were wanted.
  MallocString keys(all > 0 ? static_cast<char *>(malloc(all)) : nullptr);
  MallocString others(changed > 0 ? static_cast<char *>(malloc(changed)) : nullptr);
  if ((all > 0 && !keys) || (changed > 0 && !others))
    return Failure::because(QEL_ENOMEM, "out of memory while describing the pending set");
  size_t at = 0, otherAt = 0;
  for (size_t i = 0; i < record.count; ++i) {
    size_t n = strlen(record.keys[i].key) + 1;
    memcpy(keys.get() + at, record.keys[i].key, n);
    at += n;
    if (same(now[i], record.keys[i].after)) continue;
    memcpy(others.get() + otherAt, record.keys[i].key, n);
    otherAt += n;
  }
  // *set is written only from here on, when nothing can fail any more. release() passes both lists
  // to the caller, who must free them.
  snprintf(set->token, sizeof set->token, "%s", record.token);
  set->deadline = record.wallDeadline;
  set->keysLength = all;
  set->keys = keys.release();
  set->changedLength = changed;
  set->changed = others.release();
  return Failure();
}

void setBootIdPathForTesting(const char *path) {
  // Only the pointer is kept, so the text must stay valid for as long as it is in use.
  bootIdPath = path != nullptr ? path : "/proc/sys/kernel/random/boot_id";
}


}  // namespace qel
