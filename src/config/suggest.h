// Which known name a misspelt one was meant to be.
#ifndef QEL_LIBQEL_SUGGEST_H
#define QEL_LIBQEL_SUGGEST_H

#include <stddef.h>

namespace qel {

// Follows the known names one at a time and keeps the one that name is
// most likely a misspelling of: within an edit distance of 2 (of 1 for a
// known name of 4 bytes or fewer, since a short name is near every other),
// the nearest, the first among equals.
class Resemblance {
 public:
  explicit Resemblance(const char *name) : name_(name) {}
  void consider(const char *known);
  // The known name kept, or null.
  const char *best() const { return best_; }

 private:
  const char *name_;
  const char *best_ = nullptr;
  int distance_ = 3;
};

// The name of known that name most resembles, or null.
template <size_t N>
const char *resembled(const char *name, const char *const (&known)[N]) {
  Resemblance r(name);
  for (const char *k : known) r.consider(k);
  return r.best();
}

}  // namespace qel

#endif  // QEL_LIBQEL_SUGGEST_H
