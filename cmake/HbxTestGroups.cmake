# Run by CTest (through the include file hbx_test writes): lists a GoogleTest
# executable's tests and adds them to CTest a few at a time, the tests of one
# suite together, each group one run of the executable with a filter naming its
# tests.
#
# Why groups: every run of a test executable starts a program of some 90 MB
# built with AddressSanitizer, which registers its globals, maps its shadow and
# relocates the driver image before the first test starts, about a third of a
# CPU-second; and every run ends with the leak check's scan. Over four thousand
# tests, one run each, that start and end cost more than whole test labels.
# Each test still runs, once, with the same assertions, sanitizers and options;
# a group fails when any of its tests fails, and its output names that test. A
# filter that no longer names a test fails too, rather than passing empty.
#
# Inputs (-D or set before include): EXE, WORKDIR, LABELS, GROUP (tests per
# group at most; 1 keeps one CTest test per test), TIMEOUT (seconds per test),
# LIST_FILE (the file the list is kept in until the executable changes).

if(NOT EXISTS "${EXE}")
  get_filename_component(missing "${EXE}" NAME)
  add_test("${missing}_NOT_BUILT" "${missing}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${LIST_FILE}" OR NOT "${LIST_FILE}" IS_NEWER_THAN "${EXE}")
  execute_process(COMMAND "${EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${WORKDIR}"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE listed_err RESULT_VARIABLE listed_status
                  TIMEOUT 60)
  if(NOT listed_status EQUAL 0)
    message(WARNING "${EXE} --gtest_list_tests failed (${listed_status}): ${listed_err}")
    get_filename_component(broken "${EXE}" NAME)
    add_test("${broken}_NOT_LISTED" "${EXE}" --gtest_list_tests)
    return()
  endif()
  # One line per test: its full name. Lines that start a suite end in '.';
  # a test's line is indented, a parameter's value after '#' is dropped.
  string(REPLACE ";" "\\;" listed "${listed}")
  string(REPLACE "\n" ";" lines "${listed}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*\\.)( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ #]+)" AND NOT suite STREQUAL "")
      string(APPEND names "${suite}${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  file(WRITE "${LIST_FILE}" "${names}")
endif()

file(STRINGS "${LIST_FILE}" names)

set(group "")
set(group_suite "")
set(group_count 0)
set(group_index 0)
set(suite_groups "")

# Adds the group gathered so far as one CTest test.
macro(hbx_flush_group)
  if(group_count GREATER 0)
    math(EXPR group_index "${group_index} + 1")
    if(group_count EQUAL 1)
      # One test: named as it always was, and a skip is reported as one.
      set(test_name "${group}")
      add_test("${test_name}" "${EXE}" "--gtest_filter=${group}")
      set_tests_properties("${test_name}" PROPERTIES WORKING_DIRECTORY "${WORKDIR}" LABELS "${LABELS}"
                           TIMEOUT "${TIMEOUT}" SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                           FAIL_REGULAR_EXPRESSION "Running 0 tests")
    else()
      # The suite's name and the group's place among its groups. A test that
      # skips is left out of the group's verdict: the others still count.
      set(test_name "${group_suite}*${group_index}")
      math(EXPR group_timeout "${TIMEOUT} * ${group_count}")
      add_test("${test_name}" "${EXE}" "--gtest_filter=${group}")
      set_tests_properties("${test_name}" PROPERTIES WORKING_DIRECTORY "${WORKDIR}" LABELS "${LABELS}"
                           TIMEOUT "${group_timeout}" FAIL_REGULAR_EXPRESSION "Running 0 tests")
    endif()
    set(group "")
    set(group_count 0)
  endif()
endmacro()

foreach(name IN LISTS names)
  string(REGEX REPLACE "\\.[^.]*$" "." suite "${name}")
  if(name MATCHES "\\.DISABLED_|^DISABLED_")
    add_test("${name}" "${EXE}" "--gtest_filter=${name}" --gtest_also_run_disabled_tests)
    set_tests_properties("${name}" PROPERTIES DISABLED TRUE WORKING_DIRECTORY "${WORKDIR}" LABELS "${LABELS}")
    continue()
  endif()
  if(NOT suite STREQUAL group_suite OR group_count GREATER_EQUAL GROUP)
    hbx_flush_group()
    if(NOT suite STREQUAL group_suite)
      set(group_index 0)
    endif()
    set(group_suite "${suite}")
  endif()
  if(group_count GREATER 0)
    string(APPEND group ":")
  endif()
  string(APPEND group "${name}")
  math(EXPR group_count "${group_count} + 1")
endforeach()
hbx_flush_group()
