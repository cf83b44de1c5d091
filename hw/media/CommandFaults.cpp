/*
 * Keeps a list of armed rules and matches each command against them in the order they were armed.
 * check() lets a matching rule use up its skip count, takes the status of the first one ready to
 * fire, and removes a rule once it has fired its set number of times.
 */
#include "hw/media/CommandFaults.h"

#include <algorithm>
#include <cstdint>

namespace hbxhw::media {

namespace {

uint64_t saturatingEnd(uint64_t lba, uint64_t count)
{
    const uint64_t end = lba + count;
    // A wrapped sum is clamped, so a range reaching past the top of the LBA space still overlaps
    // the sectors below it.
    return end < lba ? UINT64_MAX : end;
}

}  // namespace

uint64_t CommandFaults::arm(const CommandFaultRule& rule)
{
    const uint64_t id = nextId_++;
    rules_.push_back({id, rule, 0});
    return id;
}

bool CommandFaults::disarm(uint64_t id)
{
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Armed& a) { return a.id == id; });
    if (it == rules_.end()) return false;
    rules_.erase(it);
    return true;
}

std::optional<Status> CommandFaults::check(OpKind kind, uint64_t lba, uint64_t count)
{
    std::optional<Status> result;
    for (auto it = rules_.begin(); it != rules_.end();) {
        const CommandFaultRule& r = it->rule;
        bool watches = !r.kind || *r.kind == kind;
        if (watches && r.lba) {
            // A flush has no range; a range-bound rule never sees it.
            watches = kind != OpKind::Flush && count > 0 && r.lbaCount > 0 &&
                      lba < saturatingEnd(*r.lba, r.lbaCount) && *r.lba < saturatingEnd(lba, count);
        }
        if (!watches || r.status == Status::Ok) {
            ++it;
            continue;
        }
        if (it->rule.skip > 0) {
            --it->rule.skip;
            ++it;
            continue;
        }
        if (result) {
            // Another rule already failed this command; this one waits for
            // the next watched command.
            ++it;
            continue;
        }
        result = r.status;
        ++it->fired;
        // With times = 0 the rule stays armed until disarm() or clear(); erase() returns the next
        // rule, so none is passed over.
        if (r.times != 0 && it->fired >= r.times)
            it = rules_.erase(it);
        else
            ++it;
    }
    return result;
}

}  // namespace hbxhw::media
