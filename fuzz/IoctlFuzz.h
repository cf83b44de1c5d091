// The I/O-control fuzz target's own entry points beside libFuzzer's: the
// driver program (IoctlFuzzMain.cpp) shapes random inputs the way the target
// reads them and asks for a clean shutdown at the end of a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ioctlfuzz {

// Bytes of the fixed part of an input (see IoctlFuzz.cpp); the payload follows.
constexpr size_t kPrefixBytes = 32;

// One input from the generator's next 64-bit words: a prefix of random
// choices and a payload that is random, zero, or zero with a few small words
// (so that "must be zero" fields and counts pass now and then).
std::vector<uint8_t> generateInput(uint64_t (*next)(void* state), void* state);

// Shuts the machine down and reports whether it went down clean (no leak, no
// violation). False is a finding.
bool finish();

}  // namespace ioctlfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
