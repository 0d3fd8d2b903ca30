/* The tool's JSON writer (see json.h). */
#include "json.h"

#include <string.h>

/* Writes JSON straight to a stdio stream; the only state is the nesting depth, one flag per level
   and the afterKey mark. Each value passes through beforeValue, which decides on the comma, so
   callers write no separators. A key is itself written as a string and then sets afterKey, which
   the next value consumes. jsonStart must come first, as its zeroing sets depth 0 and marks the
   levels empty. */
void jsonStart(struct jsonWriter *w, FILE *out) {
  memset(w, 0, sizeof *w);
  w->out = out;
}

/* The comma before a value, unless it is the first of its level or follows
 * its key; the level then has a value. */
static void beforeValue(struct jsonWriter *w) {
  if (w->afterKey) {
    w->afterKey = 0;
    return;
  }
  /* The array covers depths 0 to 15; a deeper value gets no comma instead of an access past its
     end. */
  if (w->depth < JSON_MAX_DEPTH) {
    if (w->written[w->depth]) putc(',', w->out);
    w->written[w->depth] = 1;
  }
}

static void openLevel(struct jsonWriter *w, char c) {
  beforeValue(w);
  putc(c, w->out);
  w->depth++;
  /* An earlier sibling may have left 1 here: in [[1],[2]] the second inner array would otherwise
     begin with a comma. */
  if (w->depth < JSON_MAX_DEPTH) w->written[w->depth] = 0;
}

static void closeLevel(struct jsonWriter *w, char c) {
  /* The parent's flag was set when this level opened, so the next sibling gets its comma. The test
     keeps an unmatched end from making the index negative. */
  if (w->depth > 0) w->depth--;
  putc(c, w->out);
}

void jsonObjectBegin(struct jsonWriter *w) { openLevel(w, '{'); }
void jsonObjectEnd(struct jsonWriter *w) { closeLevel(w, '}'); }
void jsonArrayBegin(struct jsonWriter *w) { openLevel(w, '['); }
void jsonArrayEnd(struct jsonWriter *w) { closeLevel(w, ']'); }

/* The length of the valid UTF-8 character at s (n bytes left), or 0 when
 * there is none; *invalid then receives the length of the maximal part of a
 * character found there (at least 1), whose bytes are escaped each. */
static size_t characterAt(const unsigned char *s, size_t n, size_t *invalid) {
  /* These bounds narrow only the second byte; the loop widens them again for the later ones. */
  unsigned char lo = 0x80, hi = 0xbf;
  size_t follow, i;
  if (s[0] < 0x80) return 1;
  if (s[0] >= 0xc2 && s[0] <= 0xdf) {
    follow = 1;
  } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
    follow = 2;
    if (s[0] == 0xe0) lo = 0xa0; /* no overlong form */
    if (s[0] == 0xed) hi = 0x9f; /* no surrogate */
  } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
    follow = 3;
    if (s[0] == 0xf0) lo = 0x90; /* no overlong form */
    if (s[0] == 0xf4) hi = 0x8f; /* nothing past U+10FFFF */
  } else {
    *invalid = 1;
    return 0;
  }
  for (i = 1; i <= follow; i++) {
    /* Testing i first avoids reading past the end. E0 80 fails at i = 1, so E0 alone is escaped
       and 80 is examined anew. */
    if (i >= n || s[i] < lo || s[i] > hi) {
      *invalid = i;
      return 0;
    }
    lo = 0x80;
    hi = 0xbf;
  }
  return follow + 1;
}

void jsonBytes(struct jsonWriter *w, const char *text, size_t size) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char *s = (const unsigned char *)text;
  size_t at = 0;
  beforeValue(w);
  putc('"', w->out);
  while (at < size) {
    unsigned char c = s[at];
    size_t invalid = 0, length = characterAt(s + at, size - at, &invalid);
    if (length == 0) {
      size_t i;
      for (i = 0; i < invalid; i++) fprintf(w->out, "\\udc%02x", s[at + i]);
      at += invalid;
      continue;
    }
    if (length == 3 && c == 0xe2 && s[at + 1] == 0x80 && (s[at + 2] == 0xa8 || s[at + 2] == 0xa9)) {
      fputs(s[at + 2] == 0xa8 ? "\\u2028" : "\\u2029", w->out);
    } else if (length > 1) {
      fwrite(s + at, 1, length, w->out);
    } else if (c == '"' || c == '\\') {
      putc('\\', w->out);
      putc(c, w->out);
    } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      putc('\\', w->out);
      putc(c == '\b' ? 'b' : c == '\f' ? 'f' : c == '\n' ? 'n' : c == '\r' ? 'r' : 't', w->out);
    } else if (c < 0x20 || c == 0x7f) {
      fputs("\\u00", w->out);
      putc(hex[c >> 4], w->out);
      putc(hex[c & 15], w->out);
    } else {
      putc(c, w->out);
    }
    at += length;
  }
  putc('"', w->out);
}

void jsonString(struct jsonWriter *w, const char *text) {
  if (text == NULL)
    jsonNull(w);
  else
    jsonBytes(w, text, strlen(text));
}

void jsonKey(struct jsonWriter *w, const char *key) { jsonKeyBytes(w, key, strlen(key)); }

void jsonKeyBytes(struct jsonWriter *w, const char *key, size_t size) {
  jsonBytes(w, key, size);
  putc(':', w->out);
  /* Set only after jsonBytes, whose own beforeValue would otherwise consume it. */
  w->afterKey = 1;
}

void jsonInt(struct jsonWriter *w, long long number) {
  beforeValue(w);
  fprintf(w->out, "%lld", number);
}

void jsonBool(struct jsonWriter *w, int value) {
  beforeValue(w);
  fputs(value ? "true" : "false", w->out);
}

void jsonNull(struct jsonWriter *w) {
  beforeValue(w);
  fputs("null", w->out);
}

/* Resets nothing: written[0] stays 1, so another document needs jsonStart again or it would begin
   with a comma. */
void jsonFinish(struct jsonWriter *w) { putc('\n', w->out); }

void jsonFailureMembers(struct jsonWriter *w, int exitStatus, int status, const char *text, const char *reason) {
  jsonKey(w, "exit");
  jsonInt(w, exitStatus);
  jsonKey(w, "status");
  if (status != 0)
    jsonInt(w, status);
  else
    jsonNull(w);
  jsonKey(w, "text");
  jsonString(w, text);
  jsonKey(w, "reason");
  /* A null reason becomes "", whereas a null text above is written as null. */
  jsonString(w, reason != NULL ? reason : "");
}

void jsonFailure(FILE *out, int exitStatus, int status, const char *text, const char *reason) {
  struct jsonWriter w;
  jsonStart(&w, out);
  jsonObjectBegin(&w);
  jsonFailureMembers(&w, exitStatus, status, text, reason);
  jsonObjectEnd(&w);
  jsonFinish(&w);
}
