# Helpers shared by every CMakeLists of the tree.

set(HBX_ROOT ${CMAKE_SOURCE_DIR})

# Product code: the driver and the UEFI tools. No exceptions, no RTTI, warnings
# are errors, and only the platform API under os/include is visible.
set(HBX_PRODUCT_OPTIONS -fno-exceptions -fno-rtti -Wall -Wextra -Werror)
include(${CMAKE_CURRENT_LIST_DIR}/FrameSize.cmake)
set(HBX_PRODUCT_LIBRARIES "" CACHE INTERNAL "product libraries linked into the driver image")

function(hbx_product_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${HBX_ROOT}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE ${HBX_PRODUCT_OPTIONS})
  target_include_directories(${name} PUBLIC ${HBX_ROOT}/os/include ${HBX_ROOT}/driver)
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
  set(HBX_PRODUCT_LIBRARIES ${HBX_PRODUCT_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# Stand-in code (os/, hw/, sim/): ordinary modern C++.
set(HBX_STANDIN_OPTIONS -Wall -Wextra -Werror)

function(hbx_standin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${HBX_ROOT}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE ${HBX_STANDIN_OPTIONS})
  target_include_directories(${name} PUBLIC ${HBX_ROOT} ${HBX_ROOT}/os/include)
  if(ARG_DEPENDS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  endif()
endfunction()

# Test bodies per unity batch: larger batches save little more and cost memory.
set(HBX_TEST_UNITY_BATCH 6 CACHE STRING "test sources compiled together in one unit")

# The options every test body is compiled with; the precompiled headers the
# test executables share are built with exactly these, or the compiler would
# refuse them.
function(hbx_test_options name)
  # Tests subclass product classes, which carry no type information.
  target_compile_options(${name} PRIVATE -Wall -Wextra -fno-rtti)
  if(HBX_FAST_TEST_BUILD)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_include_directories(${name} PRIVATE ${HBX_ROOT} ${HBX_ROOT}/os/include ${HBX_ROOT}/driver ${HBX_ROOT}/tests)
endfunction()

# The precompiled headers of the test executables, built once: hbx_test_headers
# for every test, hbx_test_sim_headers (with the JSON library the simulated
# machine's reports use) for the tests built on hbx_sim. Nothing links them.
function(hbx_test_headers)
  find_package(GTest REQUIRED)
  set(common <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <cstdint> <cstdio> <cstdlib> <cstring>
             <deque> <filesystem> <functional> <map> <memory> <optional> <random> <set> <span> <string>
             <vector>)
  add_library(hbx_test_headers OBJECT ${HBX_ROOT}/cmake/empty.cpp)
  hbx_test_options(hbx_test_headers)
  target_link_libraries(hbx_test_headers PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(hbx_test_headers PRIVATE ${common})
  add_library(hbx_test_sim_headers OBJECT ${HBX_ROOT}/cmake/empty.cpp)
  hbx_test_options(hbx_test_sim_headers)
  # Linked for its usage requirements only (include paths, definitions).
  target_link_libraries(hbx_test_sim_headers PRIVATE GTest::gtest GTest::gmock hbx_sim)
  target_precompile_headers(hbx_test_sim_headers PRIVATE ${common} <nlohmann/json.hpp>)
endfunction()

# A GoogleTest executable with a CTest label per subsystem.
function(hbx_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  # A fixture borrowed from another test folder (the metadata images, the read
  # and end-to-end fixtures, ...) is compiled once for every test executable
  # that links the same libraries, not once per executable: dozens of
  # executables take the same few.
  set(own_sources "")
  set(shared_objects "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(source_path ${source} ABSOLUTE)
    get_filename_component(source_dir ${source_path} DIRECTORY)
    get_filename_component(source_name ${source_path} NAME_WE)
    if(source_dir MATCHES "^${HBX_ROOT}/tests/" AND NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR
       AND NOT source_name MATCHES "Test$")
      string(MD5 key "${source_path};${ARG_DEPENDS}")
      string(SUBSTRING ${key} 0 8 key)
      set(fixture hbx_fixture_${source_name}_${key})
      if(NOT TARGET ${fixture})
        add_library(${fixture} OBJECT ${source_path})
        hbx_test_options(${fixture})
        # Linked for the usage requirements only (include paths, definitions).
        target_link_libraries(${fixture} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock)
      endif()
      list(APPEND shared_objects $<TARGET_OBJECTS:${fixture}>)
    else()
      list(APPEND own_sources ${source})
    endif()
  endforeach()
  add_executable(${name} ${own_sources} ${shared_objects})
  hbx_test_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test bodies of one executable are compiled a few at a time in one unit:
  # GoogleTest's and the fixtures' templates are instantiated and emitted once
  # per batch rather than once per file. Sources with options of their own
  # (the optimised fixtures below) stay units of their own.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HBX_TEST_UNITY_BATCH})
  # GoogleTest, GoogleMock and the standard library come parsed, from one
  # header shared by every test executable (see hbx_test_headers).
  if("hbx_sim" IN_LIST ARG_DEPENDS)
    target_precompile_headers(${name} REUSE_FROM hbx_test_sim_headers)
  else()
    target_precompile_headers(${name} REUSE_FROM hbx_test_headers)
  endif()
  if(HBX_FAST_TEST_BUILD)
    # Test bodies (*Test.cpp) are mostly assertion macros: unoptimised they
    # compile in half the time. The code under test keeps the build's
    # optimisation, and so do the fixtures, harnesses and doubles beside the
    # tests, whose loops (buffer fills, model comparisons, consistency checks)
    # run for every request.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    string(REGEX MATCH "-O[0-3sgz]?" build_optimisation "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
    if(build_optimisation)
      foreach(source ${ARG_SOURCES})
        get_filename_component(source_name ${source} NAME)
        if(NOT source_name MATCHES "Test\\.cpp$")
          set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${build_optimisation})
          # The shared header is parsed unoptimised, which the compiler will
          # not load into an optimised unit.
          set_property(SOURCE ${source} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endforeach()
    endif()
  endif()
  # The loaded driver image resolves the platform routines against the executable.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABEL}" TIMEOUT 300)
endfunction()

# A program that loads the driver image. The image resolves its platform
# routines against the program's exported symbols, like a driver's imports
# against the kernel: the whole stand-in is linked in, not only the members the
# program itself happens to reference. The image is built before the program.
function(hbx_platform_exports target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE -Wl,--whole-archive hbx_os -Wl,--no-whole-archive)
  add_dependencies(${target} hbxvol)
endfunction()
