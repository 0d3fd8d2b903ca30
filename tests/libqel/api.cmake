qel_add_test(libqel_api_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})

# The public header compiles as C and the shared library serves a C program.
add_executable(libqel_c_header_test ${CMAKE_CURRENT_LIST_DIR}/c_header_test.c)
target_link_libraries(libqel_c_header_test PRIVATE qel)
target_compile_options(libqel_c_header_test PRIVATE -Wall -Wextra -Werror -pedantic)
add_test(NAME libqel_c_header_test COMMAND libqel_c_header_test)
set_tests_properties(libqel_c_header_test PROPERTIES LABELS unit
  ENVIRONMENT "TEST_TMPDIR=${QEL_TEST_TMPDIR};TMPDIR=${QEL_TEST_TMPDIR}")

# Operations of several processes ordered by a lock file: the tool through the
# example profiles, and the library itself in forked children.
qel_add_test(libqel_lock_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lock_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
target_compile_definitions(libqel_lock_test PRIVATE
  QEL_STORAGE_SCRIPT="${PROJECT_SOURCE_DIR}/examples/profiles/storage-file.sh")
if(TARGET qel_tool AND TARGET qel_file_methods)
  add_dependencies(libqel_lock_test qel_tool qel_file_methods)
  target_compile_definitions(libqel_lock_test PRIVATE
    QEL_TOOL="$<TARGET_FILE:qel_tool>"
    QEL_TOOL_EMULATOR="${QEL_TEST_EMULATOR_WORDS}"
    QEL_STORAGE_PROFILE="${PROJECT_BINARY_DIR}/examples/profiles/storage-file.profile"
    QEL_METHODS_PROFILE="${PROJECT_BINARY_DIR}/examples/profiles/methods.profile")
endif()

# A caller with real ids other than its effective ones, with the system's
# /bin/sh and then with dash, bash and busybox sh bound over it.
qel_add_test(qel_secure_caller_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secure_caller_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
qel_add_shell_runs(qel_secure_caller_test qel_secure_caller)

# Children forked while threads of their parent are inside the library.
qel_add_test(qel_fork_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fork_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(qel_fork_test)
