# The appeal deadline, with its commands and the agent's appeal-deadline tool.
set(_qm_appeal_charts_srcs appeal_deadline.cpp)
set_property(GLOBAL APPEND PROPERTY QM_MODULES host_services_appeal_charts)
set_property(GLOBAL PROPERTY QM_MODULE_DEPS_host_services_appeal_charts
  "qm_case_records;qm_host_tools;qm_workbench_events;qm_case_domain;qm_commands;qm_db;qm_base;qm_core")
set_property(GLOBAL PROPERTY QM_MODULE_TEST_DEPS_host_services_appeal_charts "qm_case_records;qm_variant_stable")
add_library(qm_host_services_appeal_charts STATIC ${_qm_appeal_charts_srcs})
target_include_directories(qm_host_services_appeal_charts PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_host_services_appeal_charts PUBLIC qm_case_records qm_host_tools qm_workbench_events qm_case_domain
  qm_commands qm_db qm_base qm_core)
target_precompile_headers(qm_host_services_appeal_charts REUSE_FROM qm_pch)
if(QM_BUILD_TESTS)
  add_executable(qm_host_services_appeal_charts_test appeal_deadline_test.cpp)
  target_link_libraries(qm_host_services_appeal_charts_test PRIVATE qm_host_services_appeal_charts
    qm_case_records qm_variant_stable qm_test_main)
  target_precompile_headers(qm_host_services_appeal_charts_test REUSE_FROM qm_pch)
  gtest_discover_tests(qm_host_services_appeal_charts_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QM_TEST_MODULE=host_services_appeal_charts")
endif()
