#include "config/suggest.h"

#include <string.h>

namespace qel {

namespace {

// Edit distance of a and b when at most 2, else 3.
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

}  // namespace

void Resemblance::consider(const char *known) {
  int limit = strlen(known) > 4 ? 2 : 1;
  int d = nearness(name_, known);
  if (d <= limit && d < distance_) {
    best_ = known;
    distance_ = d;
  }
}

}  // namespace qel
