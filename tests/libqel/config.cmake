qel_add_test(libqel_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_fixture.cc
          ${CMAKE_CURRENT_LIST_DIR}/config_load_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/config_size_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})

qel_add_test(libqel_trust_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
qel_use_test_methods(libqel_trust_test)

qel_add_test(libqel_trust_kernel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_kernel_test.cc
  LINK ${QEL_OBJECT_LIBRARIES}
  SERIAL)

qel_add_test(libqel_trusted_text_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/trusted_text_test.cc
  LINK ${QEL_OBJECT_LIBRARIES})
