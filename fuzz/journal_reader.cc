// The journal's reader (parseJournal) on arbitrary bytes. Checked: a journal
// read as not applied or applied is exactly the bytes its writer forms for
// what was read (the first format by its own layout), so damage is never
// taken for other changes; a refusal says why.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "changes/journal.h"

namespace {

void putText(std::string *b, const char *s) {
  uint32_t n = static_cast<uint32_t>(strlen(s));
  b->append(reinterpret_cast<const char *>(&n), sizeof n);
  b->append(s, n + 1);
}

// The first format's bytes for the entries read, up to its hash.
std::string firstFormat(const qel::JournalContents &c) {
  std::string b = "qeljrnl1";
  uint32_t n = static_cast<uint32_t>(c.count);
  b.append(reinterpret_cast<const char *>(&n), sizeof n);
  for (size_t i = 0; i < c.count; ++i) {
    b += c.entries[i].old != nullptr ? 'S' : 'U';
    putText(&b, c.entries[i].key);
    if (c.entries[i].old != nullptr) putText(&b, c.entries[i].old);
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qel::JournalContents c;
  // Exactly the input's size: a read past it is the sanitizer's to see.
  c.data.reset(static_cast<char *>(malloc(size > 0 ? size : 1)));
  if (!c.data) return 0;
  memcpy(c.data.get(), data, size);
  qel::Failure why;
  qel::JournalFound found = qel::parseJournal(&c, size, &why);
  if (found == qel::JournalFound::refused) {
    if (why.ok() || why.reason()[0] == '\0') abort();
    return 0;
  }
  if (found != qel::JournalFound::notApplied && found != qel::JournalFound::applied) return 0;
  // The mark, when there is one, is the input's last byte.
  std::string input(reinterpret_cast<const char *>(data), size);
  std::string expected;
  if (c.origin.config != nullptr) {
    qel::MallocString bytes;
    size_t formed = 0;
    if (!qel::formJournal(c.origin, c.entries.get(), c.count, &bytes, &formed)) return 0;
    expected.assign(bytes.get(), formed - 1);
  } else {
    if (c.origin.profile != nullptr || c.origin.storage != nullptr) abort();
    expected = firstFormat(c);
    if (input.size() < expected.size() + 8) abort();
    expected.append(input, expected.size(), 8);
  }
  bool marked = input.size() == expected.size() + 1;
  if (!marked && input.size() != expected.size()) abort();
  if (input.compare(0, expected.size(), expected) != 0) abort();
  char mark = marked ? input.back() : '-';
  if ((mark == 'A') != (found == qel::JournalFound::applied) || (mark != 'A' && mark != '-')) abort();
  return 0;
}
