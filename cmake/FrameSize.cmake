# Product frames are held to what a kernel stack affords: every frame of the
# driver shares a kernel thread's 24 KiB (or a processor's DPC stack) with its
# callers and callees, so a frame over 2 KiB fails the build. The limit means
# something only where frames are laid out as they ship: an optimised build
# without sanitizers (their red zones and fake-stack bookkeeping make frames
# several times larger, and an unoptimised build gives every local a slot of
# its own).
if(NOT HBX_SANITIZE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" HBX_FRAME_BUILD_TYPE)
  set(HBX_FRAME_FLAGS "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${HBX_FRAME_BUILD_TYPE}}")
  if(HBX_FRAME_FLAGS MATCHES "-O[123s]|-Ofast")
    list(APPEND HBX_PRODUCT_OPTIONS -Wframe-larger-than=2048)
  endif()
endif()
