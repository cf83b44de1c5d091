// A firmware RAID driver for the tool's tests: protocol instances whose
// operations record each call (operation and arguments) and answer what the
// test scripted. Like firmware, the operations that take no instance reach
// the driver through one process-wide pointer: one driver at a time.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/RaidConfigProtocol.h"
#include "os/uefi/UefiFirmware.h"

namespace uefitest {

class TestRaidDriver {
public:
    explicit TestRaidDriver(efisim::UefiFirmware& firmware);
    ~TestRaidDriver();

    // Installs one more instance (on a handle of its own) and returns it; its
    // slots are all filled.
    uefi::RaidConfigProtocol& addInstance(const char* name, UINT32 version = uefi::kRaidConfigVersion,
                                          UINT32 size = uefi::kRaidConfigSize);
    EFI_HANDLE handleOf(size_t index) const { return handles_.at(index); }
    size_t instanceCount() const { return handles_.size(); }

    // What an operation answers (its name as in the protocol); unscripted
    // operations answer 0, texts answer "text(<argument>)".
    void answer(const std::string& operation, uint64_t value) { answers_[operation] = value; }
    // What an operation answers for one value of its deciding argument (the
    // array for isLevelAllowedOnArray, the new-array flag for
    // getLevelDiskMask, the disk count for checkLevelForDiskCount, the disk
    // for setDiskSelected, resetDiskMetadata and markSpare, the offset for
    // syncStep, the bit for stripBitToKb, the feature for isFeatureSupported,
    // the disk chosen for checkRecoveryAction and enableRecoveryDisk, the
    // record's target id for isVolumeAccelerated); other values keep the
    // plain answer.
    void answerWhen(const std::string& operation, uint64_t argument, uint64_t value)
    {
        answers_[operation + "#" + std::to_string(argument)] = value;
    }
    // What deconcatenate reports to the progress callback, in order.
    std::vector<int> separationSteps{100};
    // The largest size, in MB, a size query of createVolume writes back.
    uint32_t largestSizeMb = 0;

    // The driver's configuration, as the record operations hand it out. A
    // slot beyond these lists keeps the bare answers above (a disk record
    // carrying only its index as id).
    std::vector<uefi::RaidDiskRecord> disks;
    std::vector<uefi::RaidVolumeRecord> volumes;
    std::vector<uefi::RaidArrayRecord> arrays;
    std::vector<uefi::NuvellVolumeRecord> nuvell;  // at most one
    uefi::FirmwareVersionRecord versionRecord{{'$', 'V', 'E', 'R'}, 2, 2, 21, 1, 0, 5003, 38, 0, 0, 0, 6, {}};
    bool hasVersionTable = true;
    // A disk id split as the driver does: major part in bits 8-15, minor in 0-7.
    bool splitDiskIds = false;
    // The driver's own text for (operation, argument); unset ones read
    // "text(<argument>)".
    void setText(const std::string& operation, uint64_t argument, const std::string& text)
    {
        namedTexts_[operation + "#" + std::to_string(argument)] = text;
    }

    std::vector<std::string> log;

    static TestRaidDriver& current();
    uint64_t answerFor(const std::string& operation) const;
    uint64_t answerFor(const std::string& operation, uint64_t argument) const;
    const char* text(const std::string& operation, uint64_t argument);
    void record(const std::string& entry) { log.push_back(entry); }
    std::string instanceName(const void* instance) const;

private:
    efisim::UefiFirmware& firmware_;
    std::vector<uefi::RaidConfigProtocol*> instances_;
    std::vector<std::string> names_;
    std::vector<EFI_HANDLE> handles_;
    std::map<std::string, uint64_t> answers_;
    std::map<std::string, std::string> namedTexts_;
    std::deque<std::string> texts_;  // a deque keeps every handed-out text in place
};

}  // namespace uefitest
