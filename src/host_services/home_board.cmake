# The reminder feed, with its commands.
set(_qm_home_board_srcs reminder_commands.cpp
  workbench_documents.cpp reminder_feed.cpp reminder_sources.cpp reminder_execution_gate.cpp
  timeline_reminders.cpp)
set(_qm_home_board_deps qm_execution_deadlines qm_home_board qm_case_reads qm_global_search qm_appeal_deadline qm_case_records qm_timeline_promotion
  qm_promptvault qm_run_contract qm_workbench_messages qm_case_domain qm_commands qm_db qm_base qm_core)
set_property(GLOBAL APPEND PROPERTY QM_MODULES host_services_home_board)
set_property(GLOBAL PROPERTY QM_MODULE_DEPS_host_services_home_board "${_qm_home_board_deps}")
set_property(GLOBAL PROPERTY QM_MODULE_TEST_DEPS_host_services_home_board "qm_variant_stable")
add_library(qm_host_services_home_board STATIC ${_qm_home_board_srcs})
target_include_directories(qm_host_services_home_board PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_host_services_home_board PUBLIC ${_qm_home_board_deps})
target_precompile_headers(qm_host_services_home_board REUSE_FROM qm_pch)
if(QM_BUILD_TESTS)
  add_executable(qm_host_services_home_board_test
    reminder_feed_test.cpp)
  target_link_libraries(qm_host_services_home_board_test PRIVATE qm_host_services_home_board qm_variant_stable
    qm_test_main)
  target_precompile_headers(qm_host_services_home_board_test REUSE_FROM qm_pch)
  gtest_discover_tests(qm_host_services_home_board_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QM_TEST_MODULE=host_services_home_board")
endif()
