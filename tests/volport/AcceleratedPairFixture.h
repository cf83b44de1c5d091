#pragma once
// The accelerated volume's two NVMe units on the scripted bus (the fast one at
// target 1, the slow one at target 2, of the maker and device the volume
// accepts) on a platform whose firmware offers the volume, and the units'
// record blocks, where the volume keeps its metadata.
#include <cstring>
#include <vector>

#include "os/firmware/Firmware.h"
#include "tests/volport/VolPortFixture.h"
#include "volport/VolPortIoctl.h"

namespace volporttest {

class AcceleratedPairTest : public VolPortTest {
protected:
    static constexpr UCHAR kFastTarget = 1, kSlowTarget = 2;
    static constexpr uint64_t kFastUnitBlocks = 4096, kSlowUnitBlocks = 8192;

    AcceleratedPairTest() {
        hbxos::Firmware::current().setVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform",
                                               {13, 0, 0, 0, 7, 0, 0, 0, 1}, 7);
    }
    ~AcceleratedPairTest() override {
        hbxos::Firmware::current().deleteVariable(volport::kPlatformDescriptionGuid, u"TavixPlatform");
    }

    // A blank unit, `blocks` long; `second` tells the fast unit from the slow one.
    void add(UCHAR target, const char* serial, uint64_t blocks, uint16_t second) {
        addUnit(0, target, 0);
        scripted::Unit& u = unit(target);
        u.nvme = true;
        u.serial = serial;
        u.ram.assign(blocks * 512, 0);
        u.pciVendor = 0x1E5A;
        u.pciDevice = 0x0975;
        u.pciSecond = second;
    }
    // Both units, each holding `record` in its record block when one is given.
    void addPair(const std::vector<uint8_t>& record = {}) {
        add(kFastTarget, "FAST-1", kFastUnitBlocks, 0x0911);
        add(kSlowTarget, "SLOW-2", kSlowUnitBlocks, 0x0912);
        if (!record.empty()) {
            putRecord(kFastTarget, record);
            putRecord(kSlowTarget, record);
        }
    }

    static scripted::Unit& unit(UCHAR target) { return *scripted::unitAt(0, target, 0); }
    static uint8_t* block(UCHAR target, uint64_t lba) { return unit(target).ram.data() + lba * 512; }
    static uint64_t recordLba(UCHAR target) { return ((unit(target).ram.size() / 512) - 8) & ~15ull; }
    static void putRecord(UCHAR target, const std::vector<uint8_t>& r) {
        std::memcpy(block(target, recordLba(target)), r.data(), r.size());
    }
};

}  // namespace volporttest
