// The operation of a setuid caller, run in a child that its user cannot
// signal. The user who starts a setuid program may stop it at any moment:
// were it holding the lock file then, every other process's operation,
// root's included, would wait its whole bound. So such a caller forks a
// child whose ids are all the effective ones, in a session of its own, and
// only waits for it; the child takes the lock, runs the operation and hands
// back its status, reason and output through a pipe.
#ifndef QEL_API_DELEGATE_H
#define QEL_API_DELEGATE_H

#include <stddef.h>
#include <sys/types.h>

#include "failure/failure.h"
#include "trust/trust.h"

namespace qel {

// Where a public call hands out what its operation gave (each null when it
// hands out no such thing): a text (a value, dump or plan; with length, a
// block of that many bytes), and a count (qelApply's failed change).
struct Outs {
  char **text = nullptr;
  size_t *length = nullptr;
  size_t *count = nullptr;
};

class Delegate {
 public:
  Delegate() = default;
  Delegate(const Delegate &) = delete;
  Delegate &operator=(const Delegate &) = delete;

  // Whether a caller with ids hands its operations to a child: its real
  // user is not its effective one, root. A child made by a program setuid
  // to another user could not judge files for the user who started it, and
  // a setgid program's user owns every process it makes.
  static bool wanted(const CallerIds &ids);

  // Forks. The parent waits for the child's answer and gives true, with
  // *failure the operation's outcome and outs filled as the operation
  // filled them in the child. The child gives false, set up to run the
  // operation (*failure set when that could not be done) and to answer
  // through finish.
  bool start(const Outs &outs, Failure *failure);
  bool inChild() const { return inChild_; }
  // In the child, once the operation's frame has ended: hands failure and
  // the outs to the parent and ends the process.
  [[noreturn]] void finish(const Failure &failure);

 private:
  bool inChild_ = false;
  int answerFd_ = -1;
  Outs outs_;
};

}  // namespace qel

#endif  // QEL_API_DELEGATE_H
