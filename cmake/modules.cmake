# One static library per module, built from every .cpp in its folder except
# the tests (*_test.cpp) and benchmarks (*_bench.cpp); the tests of a module
# form one test executable registered with CTest (two where a module splits
# them, see qm_split_module_tests).

# Heavy headers are compiled once into a shared precompiled header.
add_library(qm_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(qm_pch PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
target_precompile_headers(qm_pch PRIVATE
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory>
  <optional> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# pkg-config hands GTK, libvips, librsvg and zxing users -pthread, which would
# only define _REENTRANT (a no-op with glibc) and keep a module from the
# shared precompiled header; threads are linked anyway.
function(qm_drop_pthread_flag)
  foreach(lib IN LISTS ARGN)
    get_target_property(opts ${lib} INTERFACE_COMPILE_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts -pthread)
      set_target_properties(${lib} PROPERTIES INTERFACE_COMPILE_OPTIONS "${opts}")
    endif()
  endforeach()
endfunction()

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
  # Its folder under src/, "<area>/<module>": the area it belongs to.
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY QM_MODULE_FOLDER_${name} ${folder})
  add_library(qm_${name} STATIC ${srcs})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC ${M_DEPS})
  target_precompile_headers(qm_${name} REUSE_FROM qm_pch)
  if(QM_BUILD_TESTS AND tests)
    _qm_module_test_program(${name} qm_${name}_test ${tests})
  endif()
endfunction()

# A test program of module `name`, linked, built and registered with CTest.
function(_qm_module_test_program name target)
  get_property(test_deps GLOBAL PROPERTY QM_MODULE_TEST_DEPS_${name})
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE qm_${name} ${test_deps} qm_test_main)
  target_precompile_headers(${target} REUSE_FROM qm_pch)
  if(QM_TESTS_WITHOUT_DEBUG_INFO)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  # Listing a large program's tests under the sanitizers on a loaded
  # machine takes longer than the default five seconds.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "QM_TEST_MODULE=${name}")
endfunction()

# A module whose tests take too long for one program (CI gives each whole
# program a time limit) moves the test files of qm_<name>_test whose paths
# match `regex` into a second program, qm_<name>_<part>_test, linked and
# registered as the first is. Call it after the module's last test source
# is added; the module's test settings then go to both programs.
function(qm_split_module_tests name part regex)
  if(NOT TARGET qm_${name}_test)
    return()
  endif()
  get_target_property(all qm_${name}_test SOURCES)
  set(moved ${all})
  list(FILTER moved INCLUDE REGEX "${regex}")
  list(FILTER all EXCLUDE REGEX "${regex}")
  if(NOT moved OR NOT all)
    message(FATAL_ERROR "qm_split_module_tests(${name} ${part}): the rule leaves one program without tests")
  endif()
  set_property(TARGET qm_${name}_test PROPERTY SOURCES ${all})
  _qm_module_test_program(${name} qm_${name}_${part}_test ${moved})
endfunction()
