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
set(HBX_STANDIN_UNITY_BATCH 6 CACHE STRING "stand-in sources compiled together in one unit")
set(HBX_STANDIN_HEADERS <algorithm> <array> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <functional> <map>
                        <memory> <optional> <set> <sstream> <stdexcept> <string> <vector>)

function(hbx_standin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${HBX_ROOT}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE ${HBX_STANDIN_OPTIONS})
  target_include_directories(${name} PUBLIC ${HBX_ROOT} ${HBX_ROOT}/os/include)
  # Each stand-in unit parses some 80,000 lines of the standard library for a
  # few hundred of its own, and instantiates and emits the same containers and
  # strings as its neighbours: the standard headers come parsed, and the
  # sources are compiled a few to a unit.
  # A library of one or two units gains nothing from either.
  list(LENGTH ARG_SOURCES count)
  if(count GREATER 2)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HBX_STANDIN_UNITY_BATCH})
  endif()
  math(EXPR units_to_share "2 * ${HBX_STANDIN_UNITY_BATCH}")
  if(count GREATER units_to_share)
    target_precompile_headers(${name} PRIVATE ${HBX_STANDIN_HEADERS})
  endif()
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

# The options of the sources beside the test bodies (fixtures, harnesses,
# doubles) in a fast test build: the test bodies' without their -O0, so that
# they keep the build's optimisation.
function(hbx_test_support_options name)
  target_compile_options(${name} PRIVATE -Wall -Wextra -fno-rtti)
  target_include_directories(${name} PRIVATE ${HBX_ROOT} ${HBX_ROOT}/os/include ${HBX_ROOT}/driver ${HBX_ROOT}/tests)
endfunction()

# The precompiled headers of the test executables, built once: hbx_test_headers
# for every test, hbx_test_sim_headers (with the JSON library the simulated
# machine's reports use) for the tests built on hbx_sim. Nothing links them.
# In a fast test build the fixtures, harnesses and doubles keep the build's
# optimisation (see hbx_test), which the compiler will not mix with a header
# parsed unoptimised: they have a pair of their own, hbx_test_opt_headers and
# hbx_test_sim_opt_headers.
function(hbx_test_headers)
  find_package(GTest REQUIRED)
  set(common <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <cstdint> <cstdio> <cstdlib> <cstring>
             <deque> <filesystem> <functional> <map> <memory> <optional> <random> <set> <span> <string>
             <vector>)
  set(variants hbx_test_headers hbx_test_sim_headers)
  if(HBX_FAST_TEST_BUILD)
    list(APPEND variants hbx_test_opt_headers hbx_test_sim_opt_headers)
  endif()
  foreach(variant ${variants})
    add_library(${variant} OBJECT ${HBX_ROOT}/cmake/empty.cpp)
    if(variant MATCHES "_opt_")
      hbx_test_support_options(${variant})
    else()
      hbx_test_options(${variant})
    endif()
    if(variant MATCHES "_sim_")
      # Linked for its usage requirements only (include paths, definitions).
      target_link_libraries(${variant} PRIVATE GTest::gtest GTest::gmock hbx_sim)
      target_precompile_headers(${variant} PRIVATE ${common} <nlohmann/json.hpp>)
    else()
      target_link_libraries(${variant} PRIVATE GTest::gtest GTest::gmock)
      target_precompile_headers(${variant} PRIVATE ${common})
    endif()
  endforeach()
endfunction()

# Tests of one suite run by one start of their executable, at most (see HbxTestGroups.cmake).
set(HBX_TEST_GROUP 8 CACHE STRING "tests of one suite run by one start of their executable")

# A GoogleTest executable with a CTest label per subsystem.
function(hbx_test name)
  cmake_parse_arguments(ARG "" "LABEL;GROUP" "SOURCES;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  # GoogleTest, GoogleMock and the standard library come parsed, from one
  # header shared by every test executable (see hbx_test_headers).
  if("hbx_sim" IN_LIST ARG_DEPENDS)
    set(headers hbx_test_sim_headers)
    set(opt_headers hbx_test_sim_opt_headers)
  else()
    set(headers hbx_test_headers)
    set(opt_headers hbx_test_opt_headers)
  endif()
  # A fixture borrowed from another test folder (the metadata images, the read
  # and end-to-end fixtures, ...) is compiled once for every test executable
  # whose libraries give it the same include paths and definitions, not once
  # per executable: dozens of executables take the same few. The platform,
  # hardware and driver libraries, and the test libraries built on them alone
  # (member I/O, the engine harness, the host I/O), give nothing beyond the
  # test options' own paths, so only the others tell such sets apart.
  set(fixture_depends ${ARG_DEPENDS})
  list(FILTER fixture_depends EXCLUDE REGEX
       "^(-Wl,.*|hbx_os|hbx_hw|hbx_driver|hbx_member_io|hbx_engine_harness|hbx_engine_host_io)$")
  list(REMOVE_DUPLICATES fixture_depends)
  list(SORT fixture_depends)
  set(own_sources "")
  set(support_sources "")
  set(shared_objects "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(source_path ${source} ABSOLUTE)
    get_filename_component(source_dir ${source_path} DIRECTORY)
    get_filename_component(source_name ${source_path} NAME_WE)
    if(source_dir MATCHES "^${HBX_ROOT}/tests/" AND NOT source_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR
       AND NOT source_name MATCHES "Test$")
      string(MD5 key "${source_path};${fixture_depends}")
      string(SUBSTRING ${key} 0 8 key)
      set(fixture hbx_fixture_${source_name}_${key})
      if(NOT TARGET ${fixture})
        add_library(${fixture} OBJECT ${source_path})
        if(HBX_FAST_TEST_BUILD)
          hbx_test_support_options(${fixture})
          target_precompile_headers(${fixture} REUSE_FROM ${opt_headers})
        else()
          hbx_test_options(${fixture})
          target_precompile_headers(${fixture} REUSE_FROM ${headers})
        endif()
        # Linked for the usage requirements only (include paths, definitions).
        target_link_libraries(${fixture} PRIVATE ${fixture_depends} GTest::gtest GTest::gmock)
      endif()
      list(APPEND shared_objects $<TARGET_OBJECTS:${fixture}>)
    elseif(HBX_FAST_TEST_BUILD AND NOT source_name MATCHES "Test$")
      list(APPEND support_sources ${source})
    else()
      list(APPEND own_sources ${source})
    endif()
  endforeach()
  add_executable(${name} ${own_sources} ${shared_objects})
  hbx_test_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The test bodies of one executable are compiled a few at a time in one unit:
  # GoogleTest's and the fixtures' templates are instantiated and emitted once
  # per batch rather than once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HBX_TEST_UNITY_BATCH})
  target_precompile_headers(${name} REUSE_FROM ${headers})
  if(support_sources)
    # Test bodies (*Test.cpp) are mostly assertion macros: unoptimised they
    # compile in half the time. The code under test keeps the build's
    # optimisation, and so do the fixtures, harnesses and doubles beside the
    # tests, whose loops (buffer fills, model comparisons, consistency checks)
    # run for every request: they are compiled apart, a few to a unit, over
    # the optimised precompiled header, with whatever include paths,
    # definitions and options the folder gives the executable.
    set(support ${name}_support)
    add_library(${support} OBJECT ${support_sources})
    hbx_test_support_options(${support})
    target_link_libraries(${support} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock)
    target_include_directories(${support} PRIVATE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${support} PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    target_compile_options(${support} PRIVATE $<FILTER:$<TARGET_PROPERTY:${name},COMPILE_OPTIONS>,EXCLUDE,^-O0$>)
    set_target_properties(${support} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HBX_TEST_UNITY_BATCH})
    target_precompile_headers(${support} REUSE_FROM ${opt_headers})
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:${support}>)
  endif()
  # The loaded driver image resolves the platform routines against the executable.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  # The tests are listed when CTest runs (the executable's own list, as it was built) and
  # added a few of one suite to a run (see HbxTestGroups.cmake). A parameterised test keeps
  # gtest's own name (its index or the name its suite gives it), never a printed value.
  # GROUP: tests per run at most. An executable that runs the hbxsim program for its steps
  # (HBXSIM_PROGRAM) keeps one test per run: each of its tests boots the machine a dozen
  # times, the start-up of its own run is nothing beside that, and a group of such tests
  # would only hold up the other jobs at the end of a run.
  if(NOT ARG_GROUP)
    set(ARG_GROUP ${HBX_TEST_GROUP})
  endif()
  set(runs_hbxsim "$<BOOL:$<FILTER:$<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>,INCLUDE,^HBXSIM_PROGRAM=>>")
  set(ARG_GROUP "$<IF:${runs_hbxsim},1,${ARG_GROUP}>")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_groups_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(EXE [==[$<TARGET_FILE:${name}>]==])
set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(LABELS [==[${ARG_LABEL}]==])
set(GROUP ${ARG_GROUP})
set(TIMEOUT 300)
set(LIST_FILE [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.list]==])
include([==[${HBX_ROOT}/cmake/HbxTestGroups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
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
