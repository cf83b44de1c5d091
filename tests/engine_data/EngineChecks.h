// What the engine data-structure tests need of the engine around them: the
// trace lines the engine writes through host::logPrint, and a fixture that
// starts every test with a clean error-flag word and the conditional checks
// in a known state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raid/engine/RaidQob.h"

namespace edata {

struct TraceLine {
    ULONG level;
    std::string text;
};

std::vector<TraceLine>& traceLines();
// True when some line contains the fragment.
bool traced(const std::string& fragment);

class EngineChecksTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void setConditionalChecks(bool on) { engineGlobals().conditionalChecksForRelease = on ? 1 : 0; }
    // A failed engine check has set its bit since the test began.
    static bool aborted() { return (engineGlobals().errorFlags & static_cast<LONG>(kQobAbortEngineCheck)) != 0; }
    static void clearAbort() { engineGlobals().errorFlags = 0; }
};

}  // namespace edata
