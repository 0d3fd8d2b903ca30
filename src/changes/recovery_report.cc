// qelRecover's report: what the recovery found, as NUL-ended fields.
#include <stdlib.h>
#include <string.h>

#include "changes/change_set.h"

namespace qel {

namespace {

// Counts the bytes of the fields while out is null, else writes them.
struct Fields {
  char *out = nullptr;
  size_t at = 0;
  // "name=value" and a NUL; "name" alone for a null value.
  void add(const char *name, const char *value) {
    // v counts the '=' and the value, or is 0 for null: "key" with "ab" gives n = 3, v = 3 and 7
    // bytes with the NUL. An empty value still gets its '='.
    size_t n = strlen(name), v = value != nullptr ? strlen(value) + 1 : 0;
    if (out != nullptr) {
      memcpy(out + at, name, n);
      if (value != nullptr) {
        out[at + n] = '=';
        memcpy(out + at + n + 1, value, v - 1);
      }
      out[at + n + v] = '\0';
    }
    at += n + v + 1;
  }
};

void putRecovery(Fields *f, const JournalSeen &seen, const Failure &outcome) {
  if (seen.found != JournalFound::none) {
    // Only these two outcomes have their contents reported; for the others the fields stop at the
    // state and reason.
    const bool read = seen.found == JournalFound::applied || seen.found == JournalFound::notApplied;
    f->add("journal", nullptr);
    f->add("path", seen.path.get());
    f->add("state", seen.found == JournalFound::cutShort ? "removed"
                    : seen.found == JournalFound::refused ? "refused"
                    : outcome.ok()                         ? "finished"
                                                           : "left");
    if (!outcome.ok()) f->add("reason", outcome.reason());
    if (read) {
      const JournalContents &c = seen.contents;
      f->add("mark", seen.found == JournalFound::applied ? "applied" : "not applied");
      if (c.origin.config != nullptr) {
        f->add("config", c.origin.config);
        f->add("profile", c.origin.profile);
        f->add("storage", c.origin.storage);
      }
      for (size_t i = 0; i < c.count; ++i) {
        f->add("key", c.entries[i].key);
        // A key with no "old" field after it had no value, unlike one with an empty "old=".
        if (c.entries[i].old != nullptr) f->add("old", c.entries[i].old);
      }
    }
  }
  // Adds a lone NUL: an empty field ends the report, and it is all there is when no journal was
  // found.
  f->add("", nullptr);
}

}  // namespace

// Counts first, then writes with the same calls, so the buffer fits exactly. On failure *size
// stays unset; on success *report owns the bytes.
bool describeRecovery(const JournalSeen &seen, const Failure &outcome, MallocString *report, size_t *size) {
  Fields counter;
  putRecovery(&counter, seen, outcome);
  report->reset(static_cast<char *>(malloc(counter.at)));
  if (!*report) return false;
  Fields fields;
  fields.out = report->get();
  putRecovery(&fields, seen, outcome);
  *size = fields.at;
  return true;
}

}  // namespace qel
