// Where the normal instance's software trace goes (the ETW side of WPP): the
// last messages, each with its level, its message GUID and number and its text
// argument, for tests and hbxsim to read.
//
// The sink is a bounded ring: a machine that writes for hours holds as much
// trace as one that wrote for a minute. A message's text goes into a slot that
// keeps its storage, so writing allocates nothing once the ring went round; the
// lines are put in order when someone reads them.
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
    static constexpr size_t kDefaultCapacity = 65536;

    explicit TraceSink(Machine& machine);
    static TraceSink& current();

    // The lines kept, oldest first: the last capacity() written since the last clear().
    const std::vector<TraceLine>& lines() const;
    void clear();
    bool contains(const std::string& fragment) const;
    void add(uint8_t level, const GUID& messageGuid, uint16_t messageNumber, const char* text, size_t length);
    void add(TraceLine line);
    // Lines written since the last clear(), kept or not.
    uint64_t written() const { return written_; }
    size_t capacity() const { return capacity_; }
    // A new bound (at least one line); what is kept is dropped.
    void setCapacity(size_t lines);
    // Lines are also printed to stderr when set (or $HBX_TRACE is set).
    bool echo = false;

private:
    size_t capacity_ = kDefaultCapacity;
    std::vector<TraceLine> ring_;  // grows to capacity_, then the oldest slot is written over
    uint64_t written_ = 0;
    mutable std::vector<TraceLine> ordered_;  // a wrapped ring put in order for a reader
    mutable uint64_t orderedAt_ = UINT64_MAX;
};

}  // namespace hbxos
