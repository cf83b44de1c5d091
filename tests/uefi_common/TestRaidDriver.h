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

    // What an operation answers (its name as in the protocol); unscripted
    // operations answer 0, texts answer "text(<argument>)".
    void answer(const std::string& operation, uint64_t value) { answers_[operation] = value; }

    std::vector<std::string> log;

    static TestRaidDriver& current();
    uint64_t answerFor(const std::string& operation) const;
    const char* text(const std::string& operation, uint64_t argument);
    void record(const std::string& entry) { log.push_back(entry); }
    std::string instanceName(const void* instance) const;

private:
    efisim::UefiFirmware& firmware_;
    std::vector<uefi::RaidConfigProtocol*> instances_;
    std::vector<std::string> names_;
    std::vector<EFI_HANDLE> handles_;
    std::map<std::string, uint64_t> answers_;
    std::deque<std::string> texts_;  // a deque keeps every handed-out text in place
};

}  // namespace uefitest
