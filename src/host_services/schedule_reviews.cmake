# Hearings and preservation measures reviewed into case data, with their
# lists and commands.
set(_qm_reviews_srcs review_facts.cpp schedule_event_review.cpp schedule_event_review_write.cpp
  preservation_review.cpp preservation_review_write.cpp schedule_reviews_commands.cpp)
set_property(GLOBAL APPEND PROPERTY QM_MODULES host_services_schedule_reviews)
set_property(GLOBAL PROPERTY QM_MODULE_DEPS_host_services_schedule_reviews
  "qm_home_board;qm_case_records;qm_timeline_promotion;qm_case_domain;qm_commands;qm_db;qm_base;qm_core;date::date-tz")
set_property(GLOBAL PROPERTY QM_MODULE_TEST_DEPS_host_services_schedule_reviews "qm_reminders;qm_variant_stable")
add_library(qm_host_services_schedule_reviews STATIC ${_qm_reviews_srcs})
target_include_directories(qm_host_services_schedule_reviews PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_host_services_schedule_reviews PUBLIC qm_home_board qm_case_records qm_timeline_promotion
  qm_case_domain qm_commands qm_db qm_base qm_core date::date-tz)
target_precompile_headers(qm_host_services_schedule_reviews REUSE_FROM qm_pch)
if(QM_BUILD_TESTS)
  add_executable(qm_host_services_schedule_reviews_test schedule_reviews_test.cpp)
  target_link_libraries(qm_host_services_schedule_reviews_test PRIVATE qm_host_services_schedule_reviews
    qm_reminders qm_variant_stable qm_test_main)
  target_precompile_headers(qm_host_services_schedule_reviews_test REUSE_FROM qm_pch)
  gtest_discover_tests(qm_host_services_schedule_reviews_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QM_TEST_MODULE=host_services_schedule_reviews")
endif()
