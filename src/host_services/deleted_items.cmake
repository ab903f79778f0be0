# The recycle bin: list, case archive, restore and the governed purges.
set(_qm_bin_srcs deleted_items_list.cpp case_archive.cpp deleted_item_restore.cpp deleted_item_purge.cpp
  purge_scope.cpp purge_files.cpp case_purge_plan.cpp case_purge.cpp workspace_purge.cpp deleted_items_commands.cpp)
set_property(GLOBAL APPEND PROPERTY QM_MODULES host_services_deleted_items)
set_property(GLOBAL PROPERTY QM_MODULE_DEPS_host_services_deleted_items
  "qm_workbench_events;qm_workbench;qm_materials;qm_analysis_jobs;qm_case_domain;qm_commands;qm_db;qm_base;qm_core")
set_property(GLOBAL PROPERTY QM_MODULE_TEST_DEPS_host_services_deleted_items "qm_variant_stable")
add_library(qm_host_services_deleted_items STATIC ${_qm_bin_srcs})
target_include_directories(qm_host_services_deleted_items PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_host_services_deleted_items PUBLIC qm_workbench_events qm_workbench qm_materials qm_analysis_jobs
  qm_case_domain qm_commands qm_db qm_base qm_core)
target_precompile_headers(qm_host_services_deleted_items REUSE_FROM qm_pch)
if(QM_BUILD_TESTS)
  add_executable(qm_host_services_deleted_items_test deleted_items_test.cpp deleted_items_purge_test.cpp)
  target_link_libraries(qm_host_services_deleted_items_test PRIVATE qm_host_services_deleted_items qm_variant_stable
    qm_test_main)
  target_precompile_headers(qm_host_services_deleted_items_test REUSE_FROM qm_pch)
  gtest_discover_tests(qm_host_services_deleted_items_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QM_TEST_MODULE=host_services_deleted_items")
endif()
