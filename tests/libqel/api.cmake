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
