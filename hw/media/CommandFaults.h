// Faults armed against commands rather than sectors: "the 5th command times
// out", "the next write to LBA 100..199 loses the link", "every flush is
// BUSY twice". A faulted command is not executed: the medium is untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hw/media/MediaTypes.h"

namespace hbxhw::media {

struct CommandFaultRule {
    // Which commands the rule watches. An unset kind watches every kind; a
    // set LBA range watches only reads, writes and trims that overlap it.
    std::optional<OpKind> kind;
    std::optional<uint64_t> lba;
    uint64_t lbaCount = 1;

    // Watched commands let through before the rule fires: 0 fires on the
    // next one, n-1 on the nth.
    uint64_t skip = 0;
    // Watched commands the rule then fails; 0 = every one from then on.
    uint64_t times = 1;

    // What the command meets. Removed leaves the whole device removed until
    // the owner brings it back. Ok is meaningless here and never fires.
    Status status = Status::MediumError;
};

class CommandFaults {
public:
    // Returns an id for disarm().
    uint64_t arm(const CommandFaultRule& rule);
    bool disarm(uint64_t id);
    void clear() { rules_.clear(); }
    bool empty() const { return rules_.empty(); }
    size_t armed() const { return rules_.size(); }

    // Called once per command. Every watching rule counts the command; the
    // first armed rule that fires decides the status.
    std::optional<Status> check(OpKind kind, uint64_t lba, uint64_t count);

private:
    struct Armed {
        uint64_t id;
        CommandFaultRule rule;
        uint64_t fired = 0;
    };
    std::vector<Armed> rules_;
    uint64_t nextId_ = 1;
};

}  // namespace hbxhw::media
