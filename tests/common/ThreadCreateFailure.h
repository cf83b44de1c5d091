#pragma once
// Thread creation cannot be made to fail on the simulated machine, so a test
// binary linked with --wrap of PsCreateSystemThread (see the CMake files that
// add ThreadCreateFailure.cpp) passes every call through unless a test arms a
// failure here.
#include "nt/kernel.h"

namespace testing_threads {
// The status the next creations fail with; STATUS_SUCCESS passes them through.
extern NTSTATUS gThreadCreateFailure;
// Every creation asked for, failed or not.
extern int gThreadCreateCalls;
}  // namespace testing_threads
