// The shell-safe template filler on arbitrary templates and texts. Input:
// one flag byte (which of the three placeholders have a text), then the
// template, the key, the value and the storage path, separated by NUL bytes.
//
// Checked without a shell:
// - the result is QEL_OK with a terminated command, or QEL_EPROFILE with a
//   reason and the command untouched; whether a template is refused does not
//   depend on the texts, only on which of them are given, but for a sed
//   command (which refuses texts it cannot keep data, say a line end in its
//   script);
// - filled with marker texts, the command splits into template pieces and
//   insertions; filled with the real texts, the same pieces come out byte for
//   byte and each insertion is its text quoted the way the context of that
//   place quotes (' written '\'' in single quotes and unquoted words, which
//   the pieces wrap in '...'; a backslash before $ ` " \ in double quotes);
//   a text without those bytes is inserted unchanged (in sed's script it is
//   escaped for sed first, so there the pieces are not compared);
// - with no text given the command is the template itself;
// - a template without ' put as the code of a second shell, sh -c '...', is
//   refused, as code, exactly when a placeholder with a text stands in it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "shell/shell_fill.h"
#include "qel.h"

namespace {

const char *const kNames[] = {"%KEY%", "%VALUE%", "%STORAGE_FILE%"};
// Bytes a template must not hold for the markers to be found unambiguously.
const char *const kMarkers[] = {"\x01K\x01", "\x01V\x01", "\x01S\x01"};
// Tells the two quoting styles apart: '\''" in single quotes, '\" in double.
const char kProbe[] = "'\"";

struct Result {
  int status;
  char *command;
  const char *reason;
  unsigned notes;
};

Result fill(const std::string &templ, const char *const texts[3]) {
  qel::Placeholder p[3];
  for (int i = 0; i < 3; ++i) p[i] = {kNames[i], texts[i]};
  Result r;
  r.command = reinterpret_cast<char *>(&r);  // must stay untouched on refusal
  r.reason = nullptr;
  r.notes = 0;
  r.status = qel::fillTemplate(templ.c_str(), p, 3, &r.command, &r.reason, nullptr, &r.notes);
  if (r.status == QEL_OK) {
    if (r.command == nullptr || r.command == reinterpret_cast<char *>(&r)) abort();
  } else if (r.status == QEL_EPROFILE) {
    if (r.command != reinterpret_cast<char *>(&r) || r.reason == nullptr || r.reason[0] == '\0') abort();
    r.command = nullptr;
  } else {
    abort();
  }
  return r;
}

std::string quotedSingle(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out;
}

std::string quotedDouble(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct Piece {
  std::string text;  // template text before the insertion
  int placeholder;   // -1 for the tail
};

// Splits a command filled with markers into pieces.
std::vector<Piece> split(const std::string &command) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  for (;;) {
    size_t best = std::string::npos;
    int which = -1;
    for (int i = 0; i < 3; ++i) {
      size_t at = command.find(kMarkers[i], pos);
      if (at < best) {
        best = at;
        which = i;
      }
    }
    if (which < 0) {
      pieces.push_back({command.substr(pos), -1});
      return pieces;
    }
    pieces.push_back({command.substr(pos, best - pos), which});
    pos = best + strlen(kMarkers[which]);
  }
}

const char kCodeArgument[] = "a placeholder in an argument that a second shell runs as code (-c, eval, trap)";

void checkAsSecondShellCode(const std::string &templ, const char *const texts[3]) {
  if (templ.find('\'') != std::string::npos) return;
  bool named = false;
  for (int i = 0; i < 3; ++i) named = named || (texts[i] != nullptr && templ.find(kNames[i]) != std::string::npos);
  Result inner = fill("sh -c '" + templ + "'", texts);
  if ((inner.status == QEL_EPROFILE) != named) abort();
  if (named && strcmp(inner.reason, kCodeArgument) != 0) abort();
  free(inner.command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  unsigned flags = data[0];
  std::string fields[4];
  splitAtNul(data + 1, size - 1, fields, 4);
  const std::string &templ = fields[0];
  const char *texts[3] = {nullptr, nullptr, nullptr};
  const char *markers[3] = {nullptr, nullptr, nullptr};
  const char *probes[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    if ((flags & (1u << i)) == 0) continue;
    texts[i] = fields[i + 1].c_str();
    markers[i] = kMarkers[i];
    probes[i] = kProbe;
  }

  Result real = fill(templ, texts);
  Result marked = fill(templ, markers);
  Result probed = fill(templ, probes);
  if (marked.status != probed.status) abort();
  // The real texts may be refused where sed would read them (a line end or
  // "=" in its script, a leading "-" where it may take an option), which
  // the markers are not: sed named as it is written, or under quoting
  // (s\ed, "se"d), which the filler saw through and names in its reason.
  bool sed = templ.find("sed") != std::string::npos ||
             (real.status == QEL_EPROFILE && real.reason != nullptr && strstr(real.reason, "sed") != nullptr);
  if (real.status != marked.status && !(sed && real.status == QEL_EPROFILE)) abort();
  if (real.status != QEL_OK) {
    free(marked.command);
    free(probed.command);
    return 0;
  }

  bool anyText = texts[0] != nullptr || texts[1] != nullptr || texts[2] != nullptr;
  if (!anyText && templ != real.command) abort();

  if (templ.find('\x01') == std::string::npos && (marked.notes & qel::kNoteSedScript) == 0) {
    std::vector<Piece> pieces = split(marked.command);
    // The probe in place of each marker shows the context of each insertion.
    std::string expected;
    const char *p = probed.command;
    for (const Piece &piece : pieces) {
      if (strncmp(p, piece.text.c_str(), piece.text.size()) != 0) abort();
      p += piece.text.size();
      expected += piece.text;
      if (piece.placeholder < 0) break;
      const std::string text = texts[piece.placeholder];
      if (strncmp(p, "'\\''\"", 5) == 0) {
        p += 5;
        expected += quotedSingle(text);
      } else if (strncmp(p, "'\\\"", 3) == 0) {
        p += 3;
        expected += quotedDouble(text);
      } else {
        abort();
      }
    }
    if (*p != '\0') abort();
    if (expected != real.command) abort();
  }
  free(real.command);
  free(marked.command);
  free(probed.command);
  checkAsSecondShellCode(templ, texts);
  return 0;
}
