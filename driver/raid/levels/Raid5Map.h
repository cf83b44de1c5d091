// Rotating parity: n members, one strip of parity per row, the parity strip
// one member further left on every row. Data strip k of row r lies on member
// k, or k + 1 from the parity member on.
#pragma once

#include "raid/levels/ParityMap.h"

class Raid5Map : public ParityMap {
public:
    Raid5Map(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record)
        : ParityMap(engine, owner, raidDev, record) {}
    Raid5Map(const Raid5Map& source) : ParityMap(source) {}

    LONG rowParityMember(ULONG64 row) const override {
        return (memberCount - 1) - static_cast<LONG>(row % static_cast<ULONG64>(memberCount));
    }
    LONG columnMember(ULONG64 row, LONG column) const override {
        return column < rowParityMember(row) ? column : column + 1;
    }
    ULONG getMigrationUnitBytes() const override { return static_cast<ULONG>(stripBytes); }
    ParityMethod normalMethod(ULONG64 a, ULONG bytes) const override;
};
