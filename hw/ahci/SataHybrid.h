// The hybrid side of a SATA disk: a non-volatile cache in front of the
// medium that the host steers with hybrid information (SATA 3.2). The host
// turns the feature on and off with SET FEATURES (SATA feature 0Ah), passes a
// hybrid priority with each queued read and write in the command's auxiliary
// field, and reads how full the cache is from the Hybrid Information log
// (14h): one descriptor per priority level with the fractions (of 255) of the
// cache's size and of its mapping resources that level holds.
//
// The cache keeps block counts per level, not the blocks themselves: what
// the host may observe of it is the log. When a hinted command does not fit,
// the disk makes room by demoting the lowest levels first, as a disk whose
// cache runs full must.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace hbxhw::ahci {

struct SataHybridConfig {
    bool supported = false;
    // The cache's size in logical blocks (Hybrid Information log bytes 16-23).
    uint64_t nvmBlocks = 16'000'000;
    // Mapping entries the cache keeps; each hinted command takes one.
    uint64_t mappingEntries = 65536;
    uint8_t maxPriority = 15;          // log byte 7; levels 1..max are cached
    bool maxPriorityBehavior = false;  // log byte 10 bit 0
    bool enabledAtPowerOn = true;      // IDENTIFY word 79 bit 9 before the host chooses
    // The NCQ NON-DATA log (12h) and IDENTIFY word 77 bit 5 that announces it.
    bool ncqNonDataLog = true;
};

class SataHybrid {
public:
    // Auxiliary field of a queued command: hint valid (bit 21), priority (19:16).
    static constexpr uint32_t kHintValid = 1u << 21;
    static constexpr unsigned kPriorityShift = 16;
    static constexpr uint8_t kLogHybridInformation = 0x14;
    static constexpr uint8_t kLogNcqNonData = 0x12;

    explicit SataHybrid(const SataHybridConfig& config);

    const SataHybridConfig& config() const { return config_; }
    bool enabled() const { return enabled_; }
    // SET FEATURES enable/disable of the hybrid information feature.
    void setEnabled(bool on) { enabled_ = on; }
    // Power on: the feature as the disk starts; the cache's contents survive.
    void powerCycle() { enabled_ = config_.enabledAtPowerOn; }

    // A queued read or write of `blocks` blocks with its auxiliary field.
    void onQueued(uint32_t auxiliary, uint64_t blocks);

    std::vector<uint8_t> informationLog() const;
    std::vector<uint8_t> ncqNonDataLog() const;

    // What the host passed: queued commands by the priority they carried
    // (index 0: queued commands without a hint), and the blocks each level holds.
    uint64_t hintedCommands(uint8_t priority) const { return priority < 16 ? hinted_[priority] : 0; }
    uint64_t unhintedCommands() const { return unhinted_; }
    uint64_t levelBlocks(uint8_t priority) const { return priority < 16 ? levels_[priority].blocks : 0; }
    uint64_t cachedBlocks() const;
    // Blocks the disk demoted to make room.
    uint64_t demotedBlocks() const { return demoted_; }
    // Fills the cache as if `blocks` had been hinted at `priority` (a disk that comes already used).
    void preload(uint8_t priority, uint64_t blocks, uint64_t entries);

private:
    struct Level {
        uint64_t blocks = 0;
        uint64_t entries = 0;
    };
    void makeRoom(uint64_t blocks, uint8_t above);
    static uint8_t fraction(uint64_t part, uint64_t whole);

    SataHybridConfig config_;
    bool enabled_;
    std::array<Level, 16> levels_{};
    std::array<uint64_t, 16> hinted_{};
    uint64_t unhinted_ = 0;
    uint64_t demoted_ = 0;
};

}  // namespace hbxhw::ahci
