# One static library per module, built from every .cpp in its folder except
# the tests (*_test.cpp) and benchmarks (*_bench.cpp); the tests of a module
# form one test executable registered with CTest.

# Heavy headers are compiled once into a shared precompiled header.
add_library(qm_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(qm_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(qm_pch PRIVATE
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory>
  <optional> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(qm_module name)
  # ONE_HEADER: other modules include only <name>/<name>.h of this one.
  cmake_parse_arguments(M "ONE_HEADER" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  # Recorded for the layering check (tests/layering).
  set_property(GLOBAL APPEND PROPERTY QM_MODULES ${name})
  set_property(GLOBAL PROPERTY QM_MODULE_DEPS_${name} "${M_DEPS}")
  set_property(GLOBAL PROPERTY QM_MODULE_TEST_DEPS_${name} "${M_TEST_DEPS}")
  set_property(GLOBAL PROPERTY QM_MODULE_ONE_HEADER_${name} ${M_ONE_HEADER})
  add_library(qm_${name} STATIC ${srcs})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC ${M_DEPS})
  target_precompile_headers(qm_${name} REUSE_FROM qm_pch)
  if(QM_BUILD_TESTS AND tests)
    add_executable(qm_${name}_test ${tests})
    target_link_libraries(qm_${name}_test PRIVATE qm_${name} ${M_TEST_DEPS} qm_test_main)
    target_precompile_headers(qm_${name}_test REUSE_FROM qm_pch)
    if(QM_TESTS_WITHOUT_DEBUG_INFO)
      target_link_options(qm_${name}_test PRIVATE -Wl,--strip-debug)
    endif()
    # Listing a large program's tests under the sanitizers on a loaded
    # machine takes longer than the default five seconds.
    gtest_discover_tests(qm_${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QM_TEST_MODULE=${name}")
  endif()
endfunction()
