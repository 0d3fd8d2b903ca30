// A journal of the first format, as the writers before the origin made it.
#ifndef QEL_TESTS_CHANGES_FIRST_FORMAT_JOURNAL_H
#define QEL_TESTS_CHANGES_FIRST_FORMAT_JOURNAL_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace qel::test {

// The entries as (key, old value), a null old value for a key that had
// none; mark '-' or 'A'.
inline std::string firstFormatJournal(const std::vector<std::pair<const char *, const char *>> &entries, char mark) {
  std::string b = "qeljrnl1";
  auto u32 = [&b](size_t n) {
    uint32_t v = static_cast<uint32_t>(n);
    b.append(reinterpret_cast<const char *>(&v), sizeof v);
  };
  auto text = [&](const char *s) {
    u32(strlen(s));
    b.append(s, strlen(s) + 1);
  };
  u32(entries.size());
  for (const auto &e : entries) {
    b += e.second != nullptr ? 'S' : 'U';
    text(e.first);
    if (e.second != nullptr) text(e.second);
  }
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
  b.append(reinterpret_cast<const char *>(&h), sizeof h);
  return b + mark;
}

}  // namespace qel::test

#endif  // QEL_TESTS_CHANGES_FIRST_FORMAT_JOURNAL_H
