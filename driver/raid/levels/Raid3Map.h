// Fixed parity: data striped over members 0 .. n - 2, the parity of every
// row on the last member. Rows are small (the configuration keeps one within
// 256 sectors), so most writes cover whole rows.
#pragma once

#include "raid/levels/ParityMap.h"

class Raid3Map : public ParityMap {
public:
    Raid3Map(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record)
        : ParityMap(engine, owner, raidDev, record) {}
    Raid3Map(const Raid3Map& source) : ParityMap(source) {}

    LONG rowParityMember(ULONG64) const override { return memberCount - 1; }
    LONG columnMember(ULONG64, LONG column) const override { return column; }
    ULONG getMigrationUnitBytes() const override { return 0x20000; }
    ParityMethod normalMethod(ULONG64 a, ULONG bytes) const override;
};
