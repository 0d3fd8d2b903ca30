// readLogSize, the reader of "log_size", on arbitrary text against a direct
// model: the default 1048576 for a missing, empty or one-byte text and for a
// text without any of the letters k, m, K, M (looked for in that order, the
// first found deciding); otherwise the decimal number before that letter
// (leading blanks, one sign, digits up to the first other byte, no digits
// giving 0) times 1024 or 1048576, and 4294967295 when that does not fit 32
// bits, the number being too large or negative.
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/config.h"

namespace {

uint32_t model(const std::string &text) {
  const uint32_t kDefault = 1048576;
  if (text.size() <= 1) return kDefault;
  size_t unit = std::string::npos;
  for (char letter : {'k', 'm', 'K', 'M'}) {
    unit = text.find(letter);
    if (unit != std::string::npos) break;
  }
  if (unit == std::string::npos) return kDefault;
  size_t i = 0;
  while (i < unit && (text[i] == ' ' || (text[i] >= 9 && text[i] <= 13))) ++i;
  bool negative = false;
  if (i < unit && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  while (i < unit && text[i] == '0') ++i;
  std::string digits;
  for (; i < unit && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (digits.empty()) return 0;
  if (negative || digits.size() > 10) return UINT32_MAX;
  uint64_t factor = (text[unit] == 'k' || text[unit] == 'K') ? 1024 : 1048576;
  uint64_t n = std::stoull(digits) * factor;
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  if (qel::readLogSize(text.c_str()).bytes != model(text)) __builtin_trap();
  if (size == 0 && qel::readLogSize(nullptr).bytes != 1048576) __builtin_trap();
  return 0;
}
