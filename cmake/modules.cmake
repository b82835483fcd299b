# One library per folder under src/: qs_module(<name> DEPS <targets...>
# NO_UNITY <files...>) compiles every .cc of the calling folder but those in
# EXCLUDE into the library `<name>`; files in NO_UNITY are compiled alone.
function(qs_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE;NO_UNITY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  foreach(excluded IN LISTS M_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(NOT sources)
    message(STATUS "Module ${name} has no sources yet; skipped")
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  qs_shared_pch(${name} qs_module_pch nlohmann_json::nlohmann_json <nlohmann/json.hpp> <string> <vector>)
  # Files of a module instantiate the same templates alike: compile them once per batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  foreach(alone IN LISTS M_NO_UNITY)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${alone}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Gives `target` the precompiled header of `owner`, an empty library made on
# first use that links `dep` and precompiles the headers after it. One
# header for all modules and one for all tests: one per target would be
# built again for each (about 150 MiB and several seconds apiece).
function(qs_shared_pch target owner dep)
  if(NOT TARGET ${owner})
    set(source "${PROJECT_BINARY_DIR}/${owner}.cc")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "")
    endif()
    add_library(${owner} STATIC "${source}")
    target_link_libraries(${owner} PRIVATE ${dep})
    target_precompile_headers(${owner} PRIVATE ${ARGN})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# One test program per folder under tests/: qs_test(<name> DEPS <targets...>
# ENV <VAR=value...>). Every test gets QS_SOURCE_DIR and the ENV variables
# (values may hold generator expressions).
function(qs_test name)
  cmake_parse_arguments(T "" "" "DEPS;ENV" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  if(NOT sources)
    message(STATUS "Test ${name} has no sources yet; skipped")
    return()
  endif()
  add_executable(${name} ${sources})
  # Test files compile the same gtest, json and asio templates over again;
  # compiling them in batches (a unity build) saves most of that work while
  # leaving enough batches to keep a local build's cores busy.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  qs_shared_pch(${name} qs_test_pch "nlohmann_json::nlohmann_json;GTest::gtest" <nlohmann/json.hpp> <gtest/gtest.h>)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  qs_test_environment(${name} "QS_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${T_ENV})
endfunction()

# Sets ENVIRONMENT on every test discovered in program `name`.
# gtest_discover_tests hands its PROPERTIES on one list item at a time, so
# an ENVIRONMENT of several variables would keep only the first; this file,
# read by CTest after the discovered list, sets them all.
function(qs_test_environment name)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(GENERATE OUTPUT "${file}" CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${ARGN}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, in name order.
function(qs_add_subfolders)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
