#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/runner.h"
#include "log/log.h"

namespace qel {
namespace {

constexpr size_t kChunkSize = 2048;

enum class End {
  open,
  endOfFile,
  readFailed,
  noMemory,
  pollFailed,
  stopped,  // closed here: the shell had ended, or the call gave up on it
  tooLong,  // standard output closed here at its bound
};

// One pipe being read, its text kept up to its bound. Standard error's log
// lines are held back (quiet) and given later in one go by speak(), so that
// they still follow the line that reports standard output's result.
//
// Standard error is only logged, so past its bound, or when its text cannot
// grow, it is still read to its end, only no longer kept: closing it would
// end a helper of the command that writes there, cutting its work short.
struct Pipe {
  Pipe(UniqueFd f, bool isOutput)
      : fd(std::move(f)), output(isOutput), limit(isOutput ? kOutputLimit : kErrorLimit),
        quiet(!isOutput) {}

  UniqueFd fd;
  bool output;
  size_t limit;
  bool quiet;
  MallocString text;
  size_t total = 0;
  size_t capacity = 0;
  End end = End::open;
  bool cut = false;   // standard error past its bound: the rest is dropped
  bool lost = false;  // standard error's text could not grow: all dropped

  bool open() const { return end == End::open; }
  int pollFd() const { return open() ? fd.get() : -1; }

  void discard() {
    text.reset();
    total = capacity = 0;
  }

  void finish(End how, bool keepText) {
    end = how;
    fd.reset();
    if (!keepText) discard();
    if (!quiet) logEnd();
  }

  void logLost() const { QEL_LOG(QEL_LOG_ERROR, "funk", "no mem\n"); }
  void logCut() const {
    QEL_LOG(QEL_LOG_INFO, "funk", "standard error longer than %zu bytes, rest not kept\n", limit);
  }

  void logEnd() const {
    switch (end) {
      case End::endOfFile:
        // The normal end of every pipe, not a failure.
        QEL_LOG(QEL_LOG_DEBUG, "funk", "r = 0\n");
        break;
      case End::readFailed:
        QEL_LOG(QEL_LOG_ERROR, "funk", "r = -1\n");
        break;
      case End::noMemory:
        logLost();
        break;
      case End::pollFailed:
        QEL_LOG(QEL_LOG_ERROR, "funk", "pr = -1\n");
        break;
      case End::tooLong:
        QEL_LOG(QEL_LOG_ERROR, "funk", "output longer than %zu bytes, pipe closed\n", limit);
        break;
      case End::stopped:
      case End::open:
        break;
    }
  }

  void speak() {
    quiet = false;
    if (total > 0) QEL_LOG(QEL_LOG_DEBUG, "funk", "total = %d\n", static_cast<int>(total));
    if (lost) logLost();
    if (cut) logCut();
    logEnd();
  }

  // Room for need bytes, growing geometrically up to the bound and its
  // terminator, so a long output costs few reallocations.
  bool reserve(size_t need) {
    if (need <= capacity) return true;
    size_t grown = capacity * 2 > need ? capacity * 2 : need;
    if (grown > limit + 1) grown = limit + 1;
    if (!text.resize(grown)) return false;
    capacity = grown;
    return true;
  }

  bool append(const char *bytes, size_t n) {
    if (!reserve(total + n + 1)) return false;
    memcpy(text.get() + total, bytes, n);
    total += n;
    text[total] = '\0';
    return true;
  }

  // Reads one chunk; true when it brought data.
  bool readChunk() {
    char chunk[kChunkSize];
    ssize_t r = read(fd.get(), chunk, sizeof chunk);
    if (r == 0) {
      finish(End::endOfFile, true);
      return false;
    }
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (!quiet) QEL_LOG(QEL_LOG_DEBUG, "funk", "EAGAIN\n");
      } else {
        finish(End::readFailed, false);
      }
      return false;
    }
    if (cut || lost) return true;
    size_t n = static_cast<size_t>(r);
    bool past = n > limit - total;
    if (past && output) {
      finish(End::tooLong, false);
      return false;
    }
    if (past) n = limit - total;
    if (!append(chunk, n)) {
      if (output) {
        finish(End::noMemory, false);
        return false;
      }
      discard();
      lost = true;
      if (!quiet) logLost();
      return true;
    }
    if (!quiet) QEL_LOG(QEL_LOG_DEBUG, "funk", "total = %d\n", static_cast<int>(total));
    if (past) {
      cut = true;
      if (!quiet) logCut();
    }
    return true;
  }
};

// The reading of one run's two pipes. Both are read together, so a command
// that fills one while the other is waited for cannot stall. A wait ends
// after a second without data on either; the command is never started
// again for it.
class Reading {
 public:
  Reading(UniqueFd outFd, UniqueFd errFd, Shell *shell)
      : out_(std::move(outFd), true), err_(std::move(errFd), false), shell_(shell) {}

  RunResult run() {
    deadline_ = monotonicMillis() + kInactivityMs;
    while ((out_.open() || err_.open()) && round()) {
    }
    logOutput();
    // Unless the call gave up on it, a shell whose pipes are done is in its
    // exit, or about to be.
    if (result_.failure == RunFailure::none) shell_->awaitEnd(kExitGraceMs);
    if (err_.text) QEL_LOG(QEL_LOG_INFO, "funk", "Respond from execl:'%s'\n", err_.text.get());
    noteShellEnd();
    result_.output.reset(out_.text.release());
    result_.errorText.reset(err_.text.release());
    return std::move(result_);
  }

 private:
  // One poll and what it brought; false when the reading is over.
  bool round() {
    struct pollfd fds[3] = {
        {out_.pollFd(), POLLIN, 0}, {err_.pollFd(), POLLIN, 0}, {shell_->pollFd(), POLLIN, 0}};
    int pr = poll(fds, 3, msUntil(deadline_));
    if (pr < 0) return pollFailed();
    bool data = false;
    if (fds[0].revents != 0) data = out_.readChunk();
    if (out_.end == End::tooLong || out_.end == End::noMemory) {
      // The output is lost either way: nothing more is read.
      result_.failure = out_.end == End::tooLong ? RunFailure::outputTooLong : RunFailure::noMemory;
      stopBoth(false);
      logOutput();
      return false;
    }
    logOutput();
    if (fds[1].revents != 0) data = err_.readChunk() || data;
    // Without a process descriptor the shell's end is looked for at every
    // wakeup instead.
    if (fds[2].revents != 0 || fds[2].fd < 0) shell_->check(fds[2].revents != 0);
    if (data) {
      deadline_ = monotonicMillis() + kInactivityMs;
      return true;
    }
    if (pr > 0 || msUntil(deadline_) > 0) return true;
    return silentSecond();
  }

  // poll() failed: a signal only interrupts it.
  bool pollFailed() {
    if (errno == EINTR) {
      QEL_LOG(QEL_LOG_DEBUG, "funk", "EINTR\n");
      return true;
    }
    if (out_.open()) out_.finish(End::pollFailed, false);
    logOutput();
    if (err_.open()) err_.finish(End::pollFailed, false);
    return false;
  }

  // A second passed without data on either pipe.
  bool silentSecond() {
    QEL_LOG(QEL_LOG_INFO, "funk", "pr: 0\n");
    if (shell_->check()) {
      // What keeps the pipes open is not the command's own shell but a
      // process it left behind: what was read is the result.
      stopBoth(true);
      logOutput();
      return false;
    }
    if (++silentSeconds_ == kSilentSeconds) {
      result_.failure = RunFailure::timedOut;
      stopBoth(false);
      logOutput();
      QEL_LOG(QEL_LOG_ERROR, "funk", "silent for %d s in all, command left running\n", kSilentSeconds);
      return false;
    }
    deadline_ = monotonicMillis() + kInactivityMs;
    return true;
  }

  // Once standard output is done its result is logged, then what standard
  // error held back.
  void logOutput() {
    if (outLogged_ || out_.open()) return;
    outLogged_ = true;
    QEL_LOG(QEL_LOG_DEBUG, "funk", "rval: '%s'\n", out_.text.get());
    err_.speak();
  }

  void stopBoth(bool keepText) {
    if (out_.open()) out_.finish(End::stopped, keepText);
    if (err_.open()) err_.finish(End::stopped, true);
  }

  void noteShellEnd() {
    if (!shell_->statusKnown()) return;
    int status = shell_->waitStatus();
    result_.shellEnded = true;
    if (WIFSIGNALED(status)) {
      result_.termSignal = WTERMSIG(status);
      QEL_LOG(QEL_LOG_INFO, "funk", "shell ended by signal %d\n", result_.termSignal);
    } else {
      result_.exitStatus = WEXITSTATUS(status);
      if (result_.exitStatus != 0) QEL_LOG(QEL_LOG_INFO, "funk", "shell exit status: %d\n", result_.exitStatus);
    }
  }

  Pipe out_;
  Pipe err_;
  Shell *shell_;
  RunResult result_;
  bool outLogged_ = false;
  int silentSeconds_ = 0;
  int64_t deadline_ = 0;
};

}  // namespace

RunResult readPipes(UniqueFd outFd, UniqueFd errFd, Shell *shell) {
  return Reading(std::move(outFd), std::move(errFd), shell).run();
}

}  // namespace qel
