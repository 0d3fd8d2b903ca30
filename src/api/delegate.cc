#include "api/delegate.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qel.h"
#include "runner/runner.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

// What the child writes: this, then the reason's bytes, then the text's.
struct Header {
  int32_t status;
  uint32_t reasonLength;
  uint8_t text;  // one of the kText values below
  uint8_t countSet;
  uint8_t lingers;  // the child waits for a log compression before it ends
  uint64_t textLength;
  uint64_t count;
};
enum : uint8_t { kTextUntouched, kTextNull, kTextBlock };

// Put in the child's copy of a text out-parameter before the operation: it
// tells an out-parameter the operation left alone from one it set to null.
char untouched;

// The operation leaves a compression of the log it rotated this long to end.
constexpr long kCompressionWaitMillis = 60000;

bool writeAll(int fd, const void *data, size_t size) { return writeFully(fd, data, size); }

// All size bytes, or false at the end of the pipe or an error.
bool readAll(int fd, void *data, size_t size) { return readFully(fd, data, size) == static_cast<ssize_t>(size); }

// A child that ends right after its answer is waited for (a thread to
// collect it would cost more than its exit); one that lingers is collected
// once it has ended.
void collect(pid_t pid, bool lingers) {
  pid_t got;
  do {
    got = waitpid(pid, nullptr, lingers ? WNOHANG : 0);
  } while (got < 0 && errno == EINTR);
  if (got == 0) collectChild(pid);
}

// Reads the child's answer into *failure and outs. false when the child
// ended without a whole one.
bool readAnswer(int fd, const Outs &outs, Failure *failure, bool *lingers) {
  Header header;
  char reason[kReasonBytes];
  if (!readAll(fd, &header, sizeof header) || header.reasonLength >= sizeof reason ||
      !readAll(fd, reason, header.reasonLength))
    return false;
  reason[header.reasonLength] = '\0';
  *lingers = header.lingers != 0;
  MallocString text;
  if (header.text == kTextBlock) {
    if (header.textLength >= SIZE_MAX / 2) return false;
    size_t length = static_cast<size_t>(header.textLength);
    text.reset(static_cast<char *>(malloc(length + 1)));
    if (!text) {
      // The answer is read all the same, so that the child is not left
      // writing to a pipe nobody reads.
      char sink[4096];
      for (size_t left = length; left > 0;) {
        size_t part = left < sizeof sink ? left : sizeof sink;
        if (!readAll(fd, sink, part)) return false;
        left -= part;
      }
      *failure = Failure::because(QEL_ENOMEM, "no memory for the output of the setuid caller's operation");
      if (outs.text != nullptr) *outs.text = nullptr;
      return true;
    }
    if (!readAll(fd, text.get(), length)) return false;
    text.get()[length] = '\0';
    if (outs.length != nullptr) *outs.length = length;
  }
  *failure = header.reasonLength > 0 ? Failure::because(header.status, "%s", reason) : Failure(header.status);
  if (outs.count != nullptr && header.countSet != 0) *outs.count = static_cast<size_t>(header.count);
  if (outs.text != nullptr && header.text != kTextUntouched) *outs.text = text.release();
  return true;
}

}  // namespace

bool Delegate::wanted(const CallerIds &ids) {
  return ids.euid == 0 && ids.ruid != 0 && !actingForSecureCallerNow();
}

bool Delegate::start(const Outs &outs, Failure *failure) {
  SecureState state;
  if (int error = prepareSecureState(&state, false)) {
    *failure = failAndLog(QEL_ERUN, "can not prepare a process for the setuid caller's operation: %s", strerror(error));
    return true;
  }
  UniqueFd readEnd, writeEnd;
  if (!openPipe(readEnd, writeEnd)) {
    *failure = failAndLog(QEL_ERUN, "can not open a pipe for the setuid caller's operation: %s", strerror(errno));
    return true;
  }
  // No handler of the caller's runs in the child before its signals are
  // reset.
  sigset_t all, mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &mask);
  pid_t pid = fork();
  if (pid == 0) {
    inChild_ = true;
    readEnd.reset();
    answerFd_ = writeEnd.release();
    outs_ = outs;
    if (outs.text != nullptr) *outs.text = &untouched;
    actForSecureCaller();
    int step = 0;
    if (int error = enterSecureState(state, &step))
      *failure = failAndLog(QEL_ERUN, "can not %s for the setuid caller's operation: %s", secureStepName(step),
                      strerror(error));
    return false;
  }
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) {
    *failure = failAndLog(forkError == ENOMEM ? QEL_ENOMEM : QEL_ERUN,
                    "can not start a process for the setuid caller's operation: %s", strerror(forkError));
    return true;
  }
  writeEnd.reset();
  bool lingers = true;
  bool answered = readAnswer(readEnd.get(), outs, failure, &lingers);
  readEnd.reset();
  if (answered) {
    collect(pid, lingers);
    return true;
  }
  int status = 0;
  // Without an answer the child has ended, or closed the pipe on its way
  // out.
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got == pid && WIFSIGNALED(status))
    *failure = failAndLog(QEL_ERUN, "the setuid caller's operation ended by signal %d without an answer",
                          WTERMSIG(status));
  else
    *failure = failAndLog(QEL_ERUN, "the setuid caller's operation ended without an answer");
  return true;
}

void Delegate::finish(const Failure &failure) {
  // A caller that has gone leaves the child's answer unread, not the child
  // killed on its way out.
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  Header header = {};
  header.status = failure.status();
  size_t reasonLength = strlen(failure.reason());
  header.reasonLength = static_cast<uint32_t>(reasonLength);
  const char *text = nullptr;
  header.text = kTextUntouched;
  if (outs_.text != nullptr && *outs_.text != &untouched) {
    text = *outs_.text;
    header.text = text != nullptr ? kTextBlock : kTextNull;
    if (text != nullptr) header.textLength = outs_.length != nullptr ? *outs_.length : strlen(text);
  }
  if (outs_.count != nullptr) {
    header.countSet = 1;
    header.count = *outs_.count;
  }
  header.lingers = qelWaitForLogCompression(0) != QEL_OK ? 1 : 0;
  if (writeAll(answerFd_, &header, sizeof header) && writeAll(answerFd_, failure.reason(), reasonLength) &&
      text != nullptr)
    writeAll(answerFd_, text, static_cast<size_t>(header.textLength));
  close(answerFd_);
  (void)qelWaitForLogCompression(kCompressionWaitMillis);
  _exit(0);
}

}  // namespace qel
