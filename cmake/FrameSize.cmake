# Product frames are held to what a kernel stack affords: every frame of the
# driver shares a kernel thread's 24 KiB (or a processor's DPC stack) with its
# callers and callees, so a frame over 2 KiB fails the build. The limit means
# something only where frames are laid out as they ship: an optimised build
# without sanitizers (their red zones and fake-stack bookkeeping make frames
# several times larger, and an unoptimised build gives every local a slot of
# its own).
set(HBX_FRAME_LIMIT 2048)
string(TOUPPER "${CMAKE_BUILD_TYPE}" HBX_FRAME_BUILD_TYPE)
set(HBX_FRAME_FLAGS "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${HBX_FRAME_BUILD_TYPE}}")
if(NOT HBX_SANITIZE AND HBX_FRAME_FLAGS MATCHES "-O[123s]|-Ofast")
  list(APPEND HBX_PRODUCT_OPTIONS -Wframe-larger-than=${HBX_FRAME_LIMIT})
endif()

# A build whose product frames are not laid out as they ship (the sanitizer
# build the tests run in, an unoptimised one) compiles the product's sources a
# second time as they ship, optimised and without sanitizers, only for the
# frame check: the objects are thrown away, a frame over the limit fails the
# build. Debug information is left out (it does not change a frame) and the
# build's assertions are kept (they can only add to a frame).
function(hbx_frame_check)
  if(NOT HBX_SANITIZE AND HBX_FRAME_FLAGS MATCHES "-O[123s]|-Ofast")
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(absolute "")
    foreach(source ${sources})
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      list(APPEND absolute ${source})
    endforeach()
    add_library(${target}_frames OBJECT ${absolute})
    set_target_properties(${target}_frames PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(${target}_frames PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target}_frames PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    # The target's own options (the sanitizers' among them, from the
    # directory), then what undoes the build's: last wins.
    target_compile_options(${target}_frames PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS>
                           -fno-sanitize=all -O2 -g0 -Wframe-larger-than=${HBX_FRAME_LIMIT} -Werror)
  endforeach()
endfunction()
