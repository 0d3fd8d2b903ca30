// The profile operations as one table, and each call of one in two steps:
// prepare an action (the filled command, or a library's method, with the
// rule for what it prints), then run it. A dry run prints the prepared
// action, the checker judges it, the operations run it.
//
// Everything here runs inside the public frame, with apiLock held (and the
// lock file held, where the frame takes it), and works with the call's
// configuration and profile. Every failure is handed back with its reason.
#ifndef QEL_LIBQEL_OPERATIONS_H
#define QEL_LIBQEL_OPERATIONS_H

#include <stddef.h>

#include "config/config.h"
#include "failure/failure.h"
#include "ops/profile.h"
#include "util/raii.h"

namespace qel {

// The placeholders an entry may hold, in the order the filler tries them.
// "%KEYS%" stands for a list of words: the keys of a notice; "%KEYS_FILE%"
// for the path of a file that holds them.
enum PlaceholderId : unsigned {
  kKeyPlaceholder,
  kValuePlaceholder,
  kStoragePlaceholder,
  kKeysPlaceholder,
  kKeysFilePlaceholder,
  kPlaceholderCount
};
inline constexpr const char *kPlaceholderNames[kPlaceholderCount] = {"%KEY%", "%VALUE%", "%STORAGE_FILE%",
                                                                     "%KEYS%", "%KEYS_FILE%"};
constexpr unsigned placeholderBit(unsigned placeholder) { return 1u << placeholder; }

// The operations, in the order of their rows (operations.cc): a new one is
// its name here and its row there. Those of the interface come first; the
// notice after a COMMIT or DISCARD and the validator of values, which only
// the library runs, have rows but no public call, dry run or place among
// the operations a profile defines.
enum class Op : unsigned char { get, set, unset, show, commit, discard, notify, validate };
constexpr size_t kOperationCount = static_cast<size_t>(Op::discard) + 1;

// What becomes of what an action printed (a method's result for GET).
enum class Output : unsigned char {
  firstLine,  // handed out up to its first line end (a method's text whole)
  all,        // handed out whole
  // Must be empty: output gives the row's printedStatus, and a shell that
  // could not run the command (126, 127) or that a signal ended gives
  // QEL_ERUN. Nothing is handed out.
  none,
  // Empty when the value is accepted, else the reason it is not, handed
  // out whole; a shell that could not run the command (126, 127), a signal,
  // or another exit status with nothing printed give QEL_ERUN: a validator
  // that failed has judged nothing.
  reason,
};

// The form of a method that may serve an operation when the profile names
// a "lib_path"; none: the entry is always a command.
enum class MethodForm : unsigned char {
  none,
  get,     // const char *method(const char *key), its text copied out
  set,     // void method(const char *key, const char *value)
  commit,  // void method(void)
  validate,  // const char *method(const char *key, const char *value): null or the reason, copied out
};

// The names are held in the row, not behind pointers: the table is then
// read-only data with nothing for the loader to relocate.
struct OperationRow {
  char name[9];       // the profile's entry and the name a dry run is asked for
  char upper[9];      // the name in log lines
  unsigned required;  // placeholder bits the entry must hold (refused with QEL_EPROFILE)
  unsigned filled;    // placeholder bits filled; 0: the entry runs as written
  MethodForm method;
  Output output;
  int printedStatus;  // Output::none: the status when something was printed
};

// What one call works with, held by the public frame: the configuration it
// loaded, and its profile, read once.
class LibraryAhead;

struct Call {
  const Config &config;
  Profile &profile;
  // The method library the frame loaded ahead of the lock file's hold, for
  // the call's methods; null, or holding none, where it loaded none.
  const LibraryAhead *ahead = nullptr;
};

// The row of op.
const OperationRow &operationRow(Op op);

// The "lib_path" of the profile when a method serves op: the profile gives
// it and op's entry, and op is one a method may serve. Null otherwise, for a
// profile that cannot be used, and without memory. Nothing is logged: the
// operations say what they find.
MallocString methodLibraryFor(Profile &profile, Op op);
// The operation called name (null allowed); false when there is none.
bool findOperation(const char *name, Op *op);

// A prepared operation. For a command, command holds the line /bin/sh -c
// receives; for a method, library and method hold "lib_path" and the entry,
// and key and value are the arguments the method is given (the caller's
// own texts: they must outlive the action).
struct Action {
  Op op = Op::get;
  MallocString command;
  MallocString library;
  MallocString method;
  const char *key = nullptr;
  const char *value = nullptr;
  // The words of "%KEYS%" and the path of "%KEYS_FILE%" (null: left as
  // written), set before the action is prepared.
  const char *const *keys = nullptr;
  size_t keyCount = 0;
  const char *keysFile = nullptr;
  // The library loaded ahead that a method looks in (Call::ahead).
  const LibraryAhead *ahead = nullptr;

  bool isMethod() const { return static_cast<bool>(method); }
  const OperationRow &row() const { return operationRow(op); }
};

// Why the filler refused a template (prepareEntry), or what it noticed.
struct FillRefusal {
  const char *reason = nullptr;  // a constant text
  size_t offset = 0;             // the byte of the entry at which filling stopped
  // What the filler noticed, also when it filled: a placeholder in sed's
  // script, or one at the start of an argument without -- before it.
  bool sedScript = false;
  bool mayBeOption = false;
};

// The placeholder bits that row requires and entry lacks; 0 when it holds
// them all. The operations refuse such an entry, the checker reports it.
unsigned lackingPlaceholders(const OperationRow &row, const char *entry);

// Reads op's entry (and "lib_path" where a method may serve op) from the
// profile in one read, then prepareEntry. A null key where op fills
// "%KEY%", or a null value where it fills "%VALUE%", reads nothing and gives
// QEL_ENOMEM. Statuses: 0; QEL_ENOCOMMAND for an entry not given (also for a
// profile missing or untrusted); QEL_EPROFILE for an entry or "lib_path"
// longer than a value can be; QEL_ENOMEM when either cannot be read for
// want of memory (a "lib_path" lost would make a method's name a command);
// and those of prepareEntry. *action is complete only on success.
Failure prepareOperation(Call &call, Op op, const char *key, const char *value, Action *action);

// prepareOperation for an operation the profile need not define: *defined
// false, success and nothing read further when its entry is not there (or
// the profile cannot be used: the operations that need it say so).
Failure prepareIfDefined(Call &call, Op op, const char *key, const char *value, Action *action, bool *defined);

// Prepares op from its entry and "lib_path" (null when the profile names
// none), both taken over: a method when op may be one and libPath is given,
// else the command with the row's placeholders filled (a "%VALUE%" with
// each "/" written "\/" when the entry holds "%STORAGE_FILE%", escaped for
// sed instead where it stands in sed's script; a row that
// fills none leaves the entry as written). key and value must be given
// where the row fills them. QEL_EPROFILE when a required placeholder is
// missing (the reason names it) or the filler refuses the entry (*refusal, when given, says why
// and where); QEL_ENOMEM when the command cannot be formed, in which case
// nothing must run: a storage path left out would name another file.
Failure prepareEntry(const Call &call, Op op, MallocString entry, MallocString libPath, const char *key, const char *value,
                 Action *action, FillRefusal *refusal = nullptr);

// Runs a prepared action once, logging its command at DEBUG, and applies
// its row's output rule; with Output::firstLine or all the result goes to
// *out (a method's null result leaves it as it was; a command that printed
// nothing gives null). The same action may be run again. Statuses: 0; the
// row's printedStatus; QEL_ERUN (a command that cannot be started or prints
// past its bound, and for Output::none a shell ending with 126 or 127 or by
// a signal), QEL_ETIMEOUT (given up on), QEL_ENOMEM; QEL_ELIBOPEN,
// QEL_ELIBMETHOD and QEL_ENOMEM from the method library.
Failure runAction(const Action &action, char **out);

// prepareOperation, then runAction. A null out where op hands something out
// runs nothing and gives QEL_ENOMEM.
Failure runOperation(Call &call, Op op, const char *key, const char *value, char **out);

// What the action would do, as a dry run prints it: the command line, or
// "method NAME in LIBRARY". Into *text (malloc'd); QEL_ENOMEM otherwise.
Failure describeAction(const Action &action, char **text);

// The dry run's work: the operation called name prepared into *action and,
// for a method, its library judged under the trust rule (judgeLibrary: not
// loaded). QEL_ENOCOMMAND for a null or unknown name; QEL_ELIBOPEN for a
// library refused; those of prepareOperation.
Failure planOperation(Call &call, const char *name, const char *key, const char *value, Action *action);

// The action as qelPlanAction hands it out: one block from malloc, the
// record first and its texts after it, into *record; QEL_ENOMEM otherwise.
Failure packAction(const Action &action, qelAction **record);
// The action's command, method and library as one malloc'd block of bytes,
// for a setuid caller's child to hand back (each field "0", or "1" and its
// text with its NUL), into *block and *length; and such a block made into
// the record of packAction (QEL_ENOMEM also for a block cut short).
Failure flattenAction(const Action &action, char **block, size_t *length);
Failure unflattenAction(const char *block, size_t length, qelAction **record);

}  // namespace qel

#endif  // QEL_LIBQEL_OPERATIONS_H
