# Profile operations, the template filler and method libraries.

# The filler depends on nothing else, so its test links it alone.
qel_add_test(qel_shell_fill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_fill_test.cc
  LINK qel_shell_fill)

# Methods for the lib_path tests, loaded and unloaded by the library itself.
add_library(qel_profile_test_methods SHARED ${CMAKE_CURRENT_LIST_DIR}/extlib_methods.c)
target_compile_options(qel_profile_test_methods PRIVATE -Wall -Wextra -Werror)
set_target_properties(qel_profile_test_methods PROPERTIES C_VISIBILITY_PRESET default)
# The same methods as another user's library, whose constructor leaves a
# marker of its own: the trust tests check that it never loads.
add_library(qel_profile_test_evil_methods SHARED ${CMAKE_CURRENT_LIST_DIR}/extlib_methods.c)
target_compile_options(qel_profile_test_evil_methods PRIVATE -Wall -Wextra -Werror)
target_compile_definitions(qel_profile_test_evil_methods PRIVATE QEL_TEST_MARKER_ENV="QEL_TEST_EVIL_MARKER")
set_target_properties(qel_profile_test_evil_methods PROPERTIES C_VISIBILITY_PRESET default)

add_library(qel_profile_fixture OBJECT ${CMAKE_CURRENT_LIST_DIR}/profile_fixture.cc)
target_link_libraries(qel_profile_fixture PUBLIC qel_test_support)

qel_add_test(qel_profile_ops_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_ops_test.cc
  ${PROJECT_SOURCE_DIR}/tests/funk/funk_support.cc ${PROJECT_SOURCE_DIR}/tests/funk/log_lines.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
target_include_directories(qel_profile_ops_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/funk)

qel_add_test(qel_extlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extlib_ops_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(qel_extlib_test)

qel_add_test(qel_profile_shell_matrix_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_shell_matrix_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})

# The matrix once more with each shell a device may have as /bin/sh; busybox
# runs as ash because the runner passes argv[0] "sh". A cross-built program
# runs under its emulator, which hands /bin/sh to the kernel as it is.
foreach(shell dash:/usr/bin/dash bash:/usr/bin/bash busybox:/bin/busybox)
  string(REPLACE ":" ";" parts ${shell})
  list(GET parts 0 shell_name)
  list(GET parts 1 shell_path)
  add_test(NAME qel_profile_shell_matrix_${shell_name}
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/profile_with_shell.sh ${shell_path}
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:qel_profile_shell_matrix_test>)
  set_tests_properties(qel_profile_shell_matrix_${shell_name} PROPERTIES
    SKIP_RETURN_CODE 77
    LABELS unit
    TIMEOUT 300
    ENVIRONMENT "TEST_TMPDIR=${QEL_TEST_TMPDIR};TMPDIR=${QEL_TEST_TMPDIR};QEL_EXPECT_SHELL=${shell_name}")
endforeach()

# The filler's output run through the shells with a large set of texts.
qel_add_test(qel_shell_fill_property_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_fill_property_test.cc
  LINK qel_shell_fill)

qel_add_test(qel_operations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/operations_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(qel_operations_test)
