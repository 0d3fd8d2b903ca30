// The table of operations, and an operation prepared apart from being run:
// preparing runs nothing, running the prepared action does what the
// operation does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "operation_calls.h"
#include "ops/operations.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

bool loaded(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

TEST(Operations, EachRowIsFoundByItsNameAlone) {
  for (size_t i = 0; i < kOperationCount; ++i) {
    const OperationRow &row = operationRow(static_cast<Op>(i));
    SCOPED_TRACE(row.name);
    Op found = Op::commit;
    ASSERT_TRUE(findOperation(row.name, &found));
    EXPECT_EQ(found, static_cast<Op>(i));
    // A command that prints where it must not has a failure of its own.
    EXPECT_EQ(row.output == Output::none, row.printedStatus != QEL_OK);
  }
  Op op = Op::get;
  for (const char *name : {"GET", "get ", "", "lib_path", "apply"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(findOperation(name, &op));
  }
  EXPECT_FALSE(findOperation(nullptr, &op));
}

using PreparedOperation = test::ProfileTest;

// The command is whole once prepared, and only runAction starts it; the same
// action runs again as often as it is run.
TEST_F(PreparedOperation, RunsOnlyWhenItsActionIsRun) {
  writeProfile("set=printf %s %VALUE% >> %KEY%\nshow=cat %KEY% %STORAGE_FILE%\n");
  Action set;
  ASSERT_EQ(prepareOperation(TestCall(), Op::set, "canary", "v$(x)", &set).status(), QEL_OK);
  EXPECT_FALSE(set.isMethod());
  EXPECT_STREQ(set.command.get(), "printf %s 'v$(x)' >> 'canary'");
  EXPECT_FALSE(exists("canary"));
  char *text = nullptr;
  ASSERT_EQ(describeAction(set, &text).status(), QEL_OK);
  EXPECT_STREQ(text, set.command.get());
  free(text);
  EXPECT_FALSE(exists("canary"));
  EXPECT_EQ(runAction(set, nullptr).status(), QEL_OK);
  EXPECT_EQ(runAction(set, nullptr).status(), QEL_OK);
  EXPECT_EQ(read("canary"), "v$(x)v$(x)");

  // SHOW fills only the storage file: its "%KEY%" stays as written.
  setStorageFile(file("canary").c_str());
  Action show;
  ASSERT_EQ(prepareOperation(TestCall(), Op::show, nullptr, nullptr, &show).status(), QEL_OK);
  EXPECT_EQ(std::string(show.command.get()), "cat %KEY% '" + file("canary") + "'");
}

// Preparing fails as the operation fails before it runs, with its reason.
TEST_F(PreparedOperation, FailsBeforeRunningAsTheOperationWould) {
  writeProfile("get=cat %STORAGE_FILE%\nset=echo `%KEY%` %VALUE%\n");
  struct Case {
    Op op;
    const char *key, *value;
    int status;
    const char *reason;
  } cases[] = {
      {Op::get, "k", nullptr, QEL_EPROFILE, "Template '%KEY%' can not be found in the 'get' entry of profile"},
      {Op::set, "k", "v", QEL_EPROFILE, "Template 'echo `%KEY%` %VALUE%' can not be filled safely: "},
      {Op::unset, "k", nullptr, QEL_ENOCOMMAND, "gives no 'unset' entry"},
      // A copy of the caller's that failed.
      {Op::set, "k", nullptr, QEL_ENOMEM, "out of memory: no value to fill the 'set' entry with"},
      {Op::get, nullptr, nullptr, QEL_ENOMEM, "out of memory: no key to fill the 'get' entry with"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(operationRow(c.op).name);
    Action action;
    Failure failure = prepareOperation(TestCall(), c.op, c.key, c.value, &action);
    EXPECT_EQ(failure.status(), c.status);
    EXPECT_FALSE(action.command);
    EXPECT_TRUE(test::contains(failure.reason(), c.reason)) << failure.reason();
  }
  Action planned;
  EXPECT_EQ(planOperation(TestCall(), "get", "k", nullptr, &planned).status(), QEL_EPROFILE);
  EXPECT_FALSE(planned.command);
  EXPECT_EQ(planOperation(TestCall(), "apply", "k", nullptr, &planned).status(), QEL_ENOCOMMAND);
}

// A method is prepared without its library being opened; running the
// action opens, calls and closes it.
TEST_F(PreparedOperation, MethodIsOpenedOnlyWhenRun) {
  const std::string lib = QEL_TEST_METHOD_LIB;
  writeProfile("lib_path=" + lib + "\nget=getEcho\nunset=: %KEY%\n");
  Action get;
  ASSERT_EQ(prepareOperation(TestCall(), Op::get, "k\nline", nullptr, &get).status(), QEL_OK);
  ASSERT_TRUE(get.isMethod());
  EXPECT_STREQ(get.library.get(), lib.c_str());
  EXPECT_STREQ(get.method.get(), "getEcho");
  EXPECT_FALSE(get.command);
  EXPECT_FALSE(loaded(lib));
  Action planned;
  ASSERT_EQ(planOperation(TestCall(), "get", "k", nullptr, &planned).status(), QEL_OK);
  char *text = nullptr;
  ASSERT_EQ(describeAction(planned, &text).status(), QEL_OK);
  EXPECT_EQ(std::string(text), "method getEcho in " + lib);
  free(text);
  EXPECT_FALSE(loaded(lib));
  char *value = nullptr;
  ASSERT_EQ(runAction(get, &value).status(), QEL_OK);
  EXPECT_STREQ(value, "k\nline");  // a method's text is not cut
  free(value);
  EXPECT_FALSE(loaded(lib));

  // UNSET has no method form: it stays a command beside a lib_path.
  Action unset;
  ASSERT_EQ(prepareOperation(TestCall(), Op::unset, "k", nullptr, &unset).status(), QEL_OK);
  EXPECT_FALSE(unset.isMethod());
  EXPECT_STREQ(unset.command.get(), ": 'k'");
}

}  // namespace
}  // namespace qel
