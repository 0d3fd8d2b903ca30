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
  ${PROJECT_SOURCE_DIR}/tests/runner/runner_support.cc ${PROJECT_SOURCE_DIR}/tests/runner/log_lines.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
target_include_directories(qel_profile_ops_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/runner)

qel_add_test(qel_extlib_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extlib_ops_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(qel_extlib_test)

qel_add_test(qel_profile_shell_matrix_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_shell_matrix_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})

# The matrix once more with each shell a device may have as /bin/sh.
qel_add_shell_runs(qel_profile_shell_matrix_test qel_profile_shell_matrix ENV QEL_EXPECT_SHELL=@SHELL@)

# The filler's output run through the shells with a large set of texts.
qel_add_test(qel_shell_fill_property_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_fill_property_test.cc
  LINK qel_shell_fill)

qel_add_test(qel_operations_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/operations_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(qel_operations_test)

qel_add_test(qel_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/failure_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})

# A method library that finds a library it needs beside it through
# $ORIGIN in its RUNPATH.
add_library(qel_test_neighbour SHARED ${CMAKE_CURRENT_LIST_DIR}/extlib_neighbour.c)
set_target_properties(qel_test_neighbour PROPERTIES OUTPUT_NAME qel_test_neighbour
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/origin)
add_library(qel_test_origin_methods SHARED ${CMAKE_CURRENT_LIST_DIR}/extlib_origin_methods.c)
target_link_libraries(qel_test_origin_methods PRIVATE qel_test_neighbour)
set_target_properties(qel_test_origin_methods PROPERTIES BUILD_RPATH "\$ORIGIN"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/origin)

qel_add_test(qel_extlib_identity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/extlib_identity_test.cc
  LINK qel_profile_fixture ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(qel_extlib_identity_test)
add_dependencies(qel_extlib_identity_test qel_test_origin_methods)
target_compile_definitions(qel_extlib_identity_test PRIVATE
  QEL_TEST_ORIGIN_LIB="$<TARGET_FILE:qel_test_origin_methods>")
