// The engine's trace and check state as the cache's frame tests see them:
// every trace line is kept, and each test starts with checks off and a clean
// error word.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raid/engine/RaidQob.h"

namespace nvframes {

struct TraceLine {
    unsigned level;
    std::string text;
};

std::vector<TraceLine>& traceLines();
bool traced(const std::string& fragment);

class NvcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void checksOn() { engineGlobals().conditionalChecksForRelease = 1; }
    // Whether a check failed since the last call (and forgets it).
    bool checkFailed() {
        const bool failed = engineGlobals().errorFlags != 0;
        engineGlobals().errorFlags = 0;
        return failed;
    }
};

}  // namespace nvframes
