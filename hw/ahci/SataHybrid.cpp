/*
 * Keeps the books of a hybrid disk's cache: how many blocks and mapping entries each priority
 * level holds, without the data itself. onQueued() decodes the hint of a queued command and lets
 * makeRoom() demote older content before it books the newcomer. informationLog() turns the same
 * counters into the page the host reads.
 */
#include "hw/ahci/SataHybrid.h"

#include <algorithm>
#include <cstring>

namespace hbxhw::ahci {

namespace {
constexpr unsigned kDescriptorsOffset = 64;
constexpr unsigned kDescriptorBytes = 16;
constexpr uint8_t kHealthy = 0x01;

void putQword(std::vector<uint8_t>& page, unsigned at, uint64_t v) {
    for (int b = 0; b < 8; ++b) page[at + b] = uint8_t(v >> (8 * b));
}
}  // namespace

// The per-level arrays have 16 slots, so a higher maximum priority would index past them. With no
// mapping entries at all, makeRoom() would find every newcomer too big and empty the cache each
// time.
SataHybrid::SataHybrid(const SataHybridConfig& config) : config_(config), enabled_(config.enabledAtPowerOn) {
    config_.maxPriority = std::min<uint8_t>(config_.maxPriority, 15);
    if (config_.mappingEntries == 0) config_.mappingEntries = 1;
}

// Rounds down on a scale of 255: 4,000,000 of 16,000,000 blocks gives 63. The 128-bit product
// cannot overflow, and limiting part to whole keeps the result within a byte.
uint8_t SataHybrid::fraction(uint64_t part, uint64_t whole) {
    if (whole == 0) return 0;
    const unsigned __int128 f = static_cast<unsigned __int128>(std::min(part, whole)) * 255 / whole;
    return static_cast<uint8_t>(f);
}

uint64_t SataHybrid::cachedBlocks() const {
    uint64_t total = 0;
    for (const Level& l : levels_) total += l.blocks;
    return total;
}

void SataHybrid::makeRoom(uint64_t blocks, uint8_t above) {
    uint64_t used = cachedBlocks();
    uint64_t entries = 0;
    for (const Level& l : levels_) entries += l.entries;
    // The lowest levels leave first; a level at or above the newcomer's stays
    // when the room can be had below it.
    for (uint8_t pass = 0; pass < 2; ++pass) {
        // Pass 0 stops below the newcomer's level; pass 1 goes through all cached levels from 1
        // up, the newcomer's own included, and runs dry only when enough room was found.
        for (uint8_t p = 1; p <= config_.maxPriority; ++p) {
            if (pass == 0 && p >= above) break;
            Level& l = levels_[p];
            while ((used + blocks > config_.nvmBlocks || entries + 1 > config_.mappingEntries) && l.blocks != 0) {
                // One step drops an average entry, rounded up so that the last entry takes the
                // rest: 100 blocks in 3 entries leave as 34, 33 and 33. A level with blocks but no
                // entries leaves whole.
                const uint64_t perEntry = l.entries != 0 ? (l.blocks + l.entries - 1) / l.entries : l.blocks;
                const uint64_t out = std::min(l.blocks, std::max<uint64_t>(perEntry, 1));
                l.blocks -= out;
                if (l.entries != 0) --l.entries;
                if (l.blocks == 0) l.entries = 0;
                used -= out;
                demoted_ += out;
                entries = 0;
                for (const Level& e : levels_) entries += e.entries;
            }
        }
    }
}

void SataHybrid::onQueued(uint32_t auxiliary, uint64_t blocks) {
    if (!enabled_ || (auxiliary & kHintValid) == 0) {
        ++unhinted_;
        return;
    }
    // An auxiliary field of 00250000h has bit 21 set and carries priority 5.
    const uint8_t priority = static_cast<uint8_t>(auxiliary >> kPriorityShift & 0x0F);
    ++hinted_[priority];
    // Priority 0 and levels the disk does not have go to the medium only.
    if (priority == 0 || priority > config_.maxPriority || blocks == 0) return;
    // A command larger than the whole cache could never fit, however much makeRoom() demoted.
    blocks = std::min(blocks, config_.nvmBlocks);
    makeRoom(blocks, priority);
    levels_[priority].blocks += blocks;
    ++levels_[priority].entries;
}

// Replaces the level's counts instead of adding to them, and demotes nothing from other levels.
void SataHybrid::preload(uint8_t priority, uint64_t blocks, uint64_t entries) {
    if (priority == 0 || priority > config_.maxPriority) return;
    levels_[priority].blocks = std::min(blocks, config_.nvmBlocks);
    levels_[priority].entries = std::min(entries, config_.mappingEntries);
}

std::vector<uint8_t> SataHybrid::informationLog() const {
    std::vector<uint8_t> page(512, 0);
    const unsigned descriptors = config_.maxPriority + 1u;
    page[0] = uint8_t(descriptors);
    page[1] = uint8_t(descriptors >> 8);
    page[2] = enabled_ ? 1 : 0;
    page[3] = kHealthy;
    page[7] = config_.maxPriority;
    page[9] = 1;  // the caching medium is in use
    page[10] = config_.maxPriorityBehavior ? 0x01 : 0x00;
    putQword(page, 16, config_.nvmBlocks);
    // Level 0 gets a descriptor too, though nothing is ever booked there. Sixteen descriptors end
    // at byte 320, well inside the page.
    for (unsigned d = 0; d < descriptors; ++d) {
        uint8_t* e = page.data() + kDescriptorsOffset + kDescriptorBytes * d;
        e[0] = uint8_t(d);
        e[1] = fraction(levels_[d].blocks, config_.nvmBlocks);
        e[2] = fraction(levels_[d].entries, config_.mappingEntries);
    }
    return page;
}

std::vector<uint8_t> SataHybrid::ncqNonDataLog() const {
    // The disk lists no NCQ NON-DATA subcommand it would carry out: the
    // cache moves data between levels on its own.
    return std::vector<uint8_t>(512, 0);
}

}  // namespace hbxhw::ahci
