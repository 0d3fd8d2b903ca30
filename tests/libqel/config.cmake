qel_add_test(libqel_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fixture.cc
          ${CMAKE_CURRENT_LIST_DIR}/config_load_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/config_size_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})

