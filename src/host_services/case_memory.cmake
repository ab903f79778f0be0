# The case memory export, with its command.
set(_qm_memory_srcs case_memory_export.cpp case_memory_commands.cpp)
set_property(GLOBAL APPEND PROPERTY QM_MODULES host_services_case_memory)
set_property(GLOBAL PROPERTY QM_MODULE_DEPS_host_services_case_memory
  "qm_reminders;qm_home_board;qm_case_detail;qm_case_reads;qm_case_domain;qm_commands;qm_db;qm_base;qm_core;date::date-tz")
set_property(GLOBAL PROPERTY QM_MODULE_TEST_DEPS_host_services_case_memory "qm_variant_stable")
add_library(qm_host_services_case_memory STATIC ${_qm_memory_srcs})
target_include_directories(qm_host_services_case_memory PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_host_services_case_memory PUBLIC qm_reminders qm_home_board qm_case_detail qm_case_reads qm_case_domain qm_commands
  qm_db qm_base qm_core date::date-tz)
target_precompile_headers(qm_host_services_case_memory REUSE_FROM qm_pch)
if(QM_BUILD_TESTS)
  add_executable(qm_host_services_case_memory_test case_memory_export_test.cpp)
  target_link_libraries(qm_host_services_case_memory_test PRIVATE qm_host_services_case_memory qm_variant_stable
    qm_test_main)
  target_compile_definitions(qm_host_services_case_memory_test PRIVATE
    QM_CASE_MEMORY_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  target_precompile_headers(qm_host_services_case_memory_test REUSE_FROM qm_pch)
  gtest_discover_tests(qm_host_services_case_memory_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QM_TEST_MODULE=host_services_case_memory")
endif()
