qel_add_test(libqel_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fixture.cc
          ${CMAKE_CURRENT_LIST_DIR}/config_load_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/config_size_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})

qel_add_test(libqel_trust_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
add_dependencies(libqel_trust_test qel_profile_test_methods qel_profile_test_evil_methods)
target_compile_definitions(libqel_trust_test PRIVATE
  QEL_TEST_METHOD_LIB="$<TARGET_FILE:qel_profile_test_methods>"
  QEL_TEST_EVIL_LIB="$<TARGET_FILE:qel_profile_test_evil_methods>")

qel_add_test(libqel_trusted_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trusted_text_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
