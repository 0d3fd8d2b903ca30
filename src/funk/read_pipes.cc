#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "funk/funk.h"
#include "log/log.h"

namespace qel {
namespace {

constexpr int kInactivityMs = 1000;
constexpr size_t kChunkSize = 2048;

int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int msUntil(int64_t deadline) {
  int64_t left = deadline - nowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class End { open, endOfFile, readFailed, noMemory, pollFailed, timedOut };

// One pipe being read. While quiet, its log lines are held back and given
// later in one go by speak(), so that standard error's lines still follow
// the line that reports standard output's result.
struct Pipe {
  Pipe(UniqueFd f, bool q) : fd(std::move(f)), quiet(q) {}

  UniqueFd fd;
  bool quiet;
  MallocString text;
  size_t total = 0;
  End end = End::open;

  bool open() const { return end == End::open; }

  void finish(End how) {
    end = how;
    fd.reset();
    if (how != End::endOfFile) {
      text.reset();
      total = 0;
    }
    if (!quiet) logEnd();
  }

  void logEnd() const {
    switch (end) {
      case End::endOfFile:
        QEL_LOG(QEL_LOG_ERROR, "funk", "r = 0\n");
        break;
      case End::readFailed:
        QEL_LOG(QEL_LOG_ERROR, "funk", "r = -1\n");
        break;
      case End::noMemory:
        QEL_LOG(QEL_LOG_ERROR, "funk", "no mem\n");
        break;
      case End::pollFailed:
        QEL_LOG(QEL_LOG_ERROR, "funk", "pr = -1\n");
        break;
      case End::timedOut:
        QEL_LOG(QEL_LOG_INFO, "funk", "pr: 0\n");
        break;
      case End::open:
        break;
    }
  }

  void speak() {
    quiet = false;
    if (total > 0) QEL_LOG(QEL_LOG_DEBUG, "funk", "total = %d\n", static_cast<int>(total));
    logEnd();
  }

  // Reads one chunk; true when it brought data.
  bool readChunk() {
    char chunk[kChunkSize];
    ssize_t r = read(fd.get(), chunk, sizeof chunk);
    if (r == 0) {
      finish(End::endOfFile);
      return false;
    }
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (!quiet) QEL_LOG(QEL_LOG_DEBUG, "funk", "EAGAIN\n");
      } else {
        finish(End::readFailed);
      }
      return false;
    }
    size_t n = static_cast<size_t>(r);
    if (!text.resize(total + n + 1)) {
      finish(End::noMemory);
      return false;
    }
    memcpy(text.get() + total, chunk, n);
    total += n;
    text[total] = '\0';
    if (!quiet) QEL_LOG(QEL_LOG_DEBUG, "funk", "total = %d\n", static_cast<int>(total));
    return true;
  }
};

}  // namespace

char *readPipes(UniqueFd outFd, UniqueFd errFd, int *pollTimeoutReached, bool *outOfMemory,
                bool *bothEnded) {
  Pipe out(std::move(outFd), false);
  Pipe err(std::move(errFd), true);

  // Standard error is drained while standard output is read, so a command
  // that fills the error pipe cannot stall; only standard output's own
  // silence times out this wait.
  int64_t deadline = nowMs() + kInactivityMs;
  while (out.open()) {
    struct pollfd fds[2] = {{out.fd.get(), POLLIN, 0}, {err.open() ? err.fd.get() : -1, POLLIN, 0}};
    int pr = poll(fds, 2, msUntil(deadline));
    if (pr < 0) {
      if (errno == EINTR) {
        QEL_LOG(QEL_LOG_DEBUG, "funk", "EINTR\n");
        continue;
      }
      out.finish(End::pollFailed);
      break;
    }
    if (fds[1].revents != 0) err.readChunk();
    if (fds[0].revents != 0) {
      if (out.readChunk()) deadline = nowMs() + kInactivityMs;
    } else if (pr == 0 || nowMs() >= deadline) {
      *pollTimeoutReached = 1;
      out.finish(End::timedOut);
    }
  }
  QEL_LOG(QEL_LOG_DEBUG, "funk", "rval: '%s'\n", out.text.get());

  // From here standard error has a wait of its own, as if it were only now
  // being read: what arrived meanwhile counts as read at once.
  err.speak();
  deadline = nowMs() + kInactivityMs;
  while (err.open()) {
    struct pollfd fd = {err.fd.get(), POLLIN, 0};
    int pr = poll(&fd, 1, msUntil(deadline));
    if (pr == 0) {
      *pollTimeoutReached = 1;
      err.finish(End::timedOut);
    } else if (pr < 0) {
      if (errno == EINTR) {
        QEL_LOG(QEL_LOG_DEBUG, "funk", "EINTR\n");
        continue;
      }
      err.finish(End::pollFailed);
    } else if (err.readChunk()) {
      deadline = nowMs() + kInactivityMs;
    }
  }
  if (err.text) QEL_LOG(QEL_LOG_INFO, "funk", "Respond from execl:'%s'\n", err.text.get());
  if (out.end == End::noMemory) *outOfMemory = true;
  *bothEnded = out.end == End::endOfFile && err.end == End::endOfFile;
  return out.text.release();
}

}  // namespace qel
