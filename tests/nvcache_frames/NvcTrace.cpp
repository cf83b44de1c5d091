/*
 * Keeps each formatted trace line in one shared list that tests can search, and resets the
 * engine's check state around each test. Code under test reaches host::logPrint, which formats and
 * appends a line; traced scans the list for a fragment. SetUp empties the list, so a search sees
 * just the current test's lines.
 */
#include "nvcache_frames/NvcTrace.h"

#include <cstdarg>
#include <cstdio>

#include "raid/engine/Host.h"

namespace nvframes {

namespace {
std::vector<TraceLine> gLines;
}

std::vector<TraceLine>& traceLines() { return gLines; }

bool traced(const std::string& fragment) {
    for (const TraceLine& line : gLines) {
        if (line.text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

void NvcTest::SetUp() {
    gLines.clear();
    engineGlobals().errorFlags = 0;
    engineGlobals().bugcheckOnQobAbort = 0;
    engineGlobals().conditionalChecksForRelease = 0;
    engineGlobals().NvcPrbDirtyFramesThresh = 80;
}

void NvcTest::TearDown() {
    engineGlobals().errorFlags = 0;
    engineGlobals().conditionalChecksForRelease = 0;
    engineGlobals().NvcPrbDirtyFramesThresh = 80;
}

}  // namespace nvframes

// The RAID port layer's trace service, captured.
void host::logPrint(ULONG level, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 511 characters, so traced cannot match text beyond that.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    nvframes::gLines.push_back({level, buffer});
}
