// Rotation of the log generations in the caller's thread and their gzip
// compression on a detached thread.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "log/log.h"
#include "util/raii.h"

namespace qel {

std::atomic<bool> rotationToken{false};

bool acquireRotationToken() { return !rotationToken.exchange(true, std::memory_order_acquire); }

void releaseRotationToken() { rotationToken.store(false, std::memory_order_release); }

namespace {

constexpr size_t kNameSize = 4096;

// The thread reads a whole generation and compresses it with buffers on the
// heap; its own frames are a few name buffers and zlib's.
constexpr size_t kCompressionStackSize = 256 * 1024;

// The start data of the compression thread: its own copy of the log path and
// the generation count, in one block that the thread frees.
struct CompressionJob {
  int32_t count;
  char *path() { return reinterpret_cast<char *>(this + 1); }
};

// A name cut to fit would belong to another file, so a step whose name does
// not fit is skipped instead.
bool formName(char (&buf)[kNameSize], const char *format, const char *path, int32_t k) {
  int len = snprintf(buf, sizeof buf, format, path, k);
  return len >= 0 && static_cast<size_t>(len) < sizeof buf;
}

bool exists(const char *name) { return access(name, F_OK) == 0; }

void *compressLogs(void *arg) {
  CompressionJob *job = static_cast<CompressionJob *>(arg);
  char name[kNameSize];
  for (int64_t k = 1; k <= job->count; ++k) {
    if (formName(name, "%s.%d", job->path(), static_cast<int32_t>(k)) && exists(name)) compressFile(name);
  }
  free(job);
  releaseRotationToken();
  // Returning rather than pthread_exit(): the latter unwinds through
  // libgcc_s, which a device without the C++ runtime may not have.
  return nullptr;
}

}  // namespace

void shiftGenerations(const char *logPath, int32_t logCount) {
  char from[kNameSize];
  char to[kNameSize];
  for (int32_t k = logCount; k >= 2; --k) {
    if (formName(from, "%s.%d", logPath, k - 1) && formName(to, "%s.%d", logPath, k) && exists(from))
      rename(from, to);
    if (formName(from, "%s.%d.gz", logPath, k - 1) && formName(to, "%s.%d.gz", logPath, k) &&
        exists(from))
      rename(from, to);
  }
  if (logCount >= 1 && formName(to, "%s.%d", logPath, 1) && exists(logPath)) rename(logPath, to);
}

int32_t rotateLogs(const char *logPath, int32_t logCount) {
  if (!acquireRotationToken()) return -1;
  shiftGenerations(logPath, logCount);

  size_t len = strlen(logPath);
  CompressionJob *job = static_cast<CompressionJob *>(malloc(sizeof(CompressionJob) + len + 1));
  if (job == nullptr) {
    releaseRotationToken();
    return 0;
  }
  job->count = logCount;
  memcpy(job->path(), logPath, len + 1);

  pthread_attr_t attr;
  bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) pthread_attr_setstacksize(&attr, kCompressionStackSize);
  pthread_t thread;
  int rc = pthread_create(&thread, haveAttr ? &attr : nullptr, compressLogs, job);
  if (haveAttr) pthread_attr_destroy(&attr);
  if (rc != 0) {
    free(job);
    releaseRotationToken();
    return -1;
  }
  if (pthread_detach(thread) != 0) return -1;
  return 0;
}

void compressFile(const char *name) {
  char *data = nullptr;
  int32_t size = readFile(name, &data);
  MallocString content(data);
  if (!content || size == 0) return;

  char target[kNameSize];
  int len = snprintf(target, sizeof target, "%s.gz", name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof target) return;
  // The compressed copy is built under a private name (created 0600, never
  // through a link) and takes the generation's name only once it is whole.
  char temp[kNameSize];
  len = snprintf(temp, sizeof temp, "%s.XXXXXX", target);
  if (len < 0 || static_cast<size_t>(len) >= sizeof temp) return;
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return;
  auto removeTemp = onScopeExit([&temp] { unlink(temp); });

  gzFile gz = gzdopen(fd, "wb");
  if (gz == nullptr) {
    close(fd);
    return;
  }
  int written = gzwrite(gz, content.get(), static_cast<unsigned>(size));
  int closed = gzclose(gz);
  if (written != size || closed != Z_OK) return;
  if (rename(temp, target) != 0) return;
  removeTemp.dismiss();
  unlink(name);
}

int32_t readFile(const char *name, char **out) {
  *out = nullptr;
  int fd;
  // Non-blocking only so that a FIFO planted under a generation's name cannot
  // stall the thread in open(); it is refused below as not a regular file.
  do {
    fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file(fd);
  if (!file) return 0;

  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (st.st_size <= 0 || st.st_size > INT32_MAX) return 0;
  size_t size = static_cast<size_t>(st.st_size);
  MallocString buf(static_cast<char *>(malloc(size)));
  if (!buf) return 0;

  size_t got = 0;
  while (got < size) {
    ssize_t r = read(file.get(), buf.get() + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    got += static_cast<size_t>(r);
  }
  // A file that grew since fstat (a writer that opened it before the
  // rotation) is left for a later rotation rather than compressed in part.
  char extra;
  ssize_t r;
  do {
    r = read(file.get(), &extra, 1);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return 0;
  if (close(file.release()) != 0) return 0;

  *out = buf.release();
  return static_cast<int32_t>(size);
}

}  // namespace qel
