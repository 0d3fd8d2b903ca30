# Profile operations, the template filler and method libraries.
set(QEL_PROFILE_LINK qel_libqel qel_config_file qel_funk qel_text qel_log)

# The filler depends on nothing else, so its test builds from its source alone.
qel_add_test(qel_shell_fill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_fill_test.cc ${PROJECT_SOURCE_DIR}/src/libqel/shell_fill.cc)
