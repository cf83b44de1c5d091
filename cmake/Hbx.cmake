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

# A GoogleTest executable with a CTest label per subsystem.
function(hbx_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPENDS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  # Tests subclass product classes, which carry no type information.
  target_compile_options(${name} PRIVATE -Wall -Wextra -fno-rtti)
  target_include_directories(${name} PRIVATE ${HBX_ROOT} ${HBX_ROOT}/os/include ${HBX_ROOT}/driver ${HBX_ROOT}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(HBX_FAST_TEST_BUILD)
    # Test bodies (*Test.cpp) are mostly assertion macros: unoptimised they
    # compile in half the time. The code under test keeps the build's
    # optimisation, and so do the fixtures, harnesses and doubles beside the
    # tests, whose loops (buffer fills, model comparisons, consistency checks)
    # run for every request.
    target_compile_options(${name} PRIVATE -O0)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
    string(REGEX MATCH "-O[0-3sgz]?" build_optimisation "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
    if(build_optimisation)
      foreach(source ${ARG_SOURCES})
        get_filename_component(source_name ${source} NAME)
        if(NOT source_name MATCHES "Test\\.cpp$")
          set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${build_optimisation})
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
