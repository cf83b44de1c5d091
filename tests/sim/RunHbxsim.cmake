# Runs hbxsim once and checks its exit status and output, as a user's script
# would see them.
#   cmake -DHBXSIM=... -DARGS="a;b" -DEXPECT_EXIT=0 -DEXPECT_OUTPUT="re1;re2" -P RunHbxsim.cmake
execute_process(COMMAND ${HBXSIM} ${ARGS}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(err)
  message("stderr:\n${err}")
endif()
if(NOT "${status}" STREQUAL "${EXPECT_EXIT}")
  message(FATAL_ERROR "hbxsim ${ARGS} exited with ${status}, expected ${EXPECT_EXIT}")
endif()
foreach(re IN LISTS EXPECT_OUTPUT)
  if(NOT "${out}${err}" MATCHES "${re}")
    message(FATAL_ERROR "hbxsim ${ARGS}: output does not match '${re}'")
  endif()
endforeach()
