// Where the normal instance's software trace goes (the ETW side of WPP): every
// message is kept with its level, its message GUID and number and its text
// argument, for tests and hbxsim to read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nt/guid.h"
#include "os/kernel/Machine.h"

namespace hbxos {

struct TraceLine {
    uint8_t level = 0;
    GUID messageGuid{};
    uint16_t messageNumber = 0;
    std::string text;  // the first argument, when it is text
};

class TraceSink {
public:
    explicit TraceSink(Machine& machine);
    static TraceSink& current();

    const std::vector<TraceLine>& lines() const { return lines_; }
    void clear() { lines_.clear(); }
    bool contains(const std::string& fragment) const;
    void add(TraceLine line);
    // Lines are also printed to stderr when set (or $HBX_TRACE is set).
    bool echo = false;

private:
    std::vector<TraceLine> lines_;
};

}  // namespace hbxos
