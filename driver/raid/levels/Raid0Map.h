// Striping: the map of level 0. Strip s of the volume lies on member s mod n,
// row s / n. Its trims are split by MemberTrim, as the mirror's are.
#pragma once

#include "raid/volume/RaidMap.h"

constexpr ULONG kRaid0MigrationUnitBytes = 0x20000;

class Raid0Map : public RaidMap {
public:
    Raid0Map(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record)
        : RaidMap(engine, owner, raidDev, record) {}
    Raid0Map(const Raid0Map& source) : RaidMap(source) {}

    ULONG getMigrationUnitBytes() const override { return kRaid0MigrationUnitBytes; }
    void getRebuildUnit(ULONG* bytes, ULONG* count) const override {
        *bytes = kRaid0MigrationUnitBytes;
        *count = 1;
    }
    void evaluateState() override;
    LONG getRedundancy() const override { return 0; }
    void read(RaidReq* request) override;
    void write(RaidReq* request, ULONG flags) override;
    void writeLong(RaidReq* request) override;
    void mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const override;
    void mapCopy0Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const override;
    void mapCopy1(ULONG64 lba, LONG* member, ULONG64* memberLba) const override { mapCopy0(lba, member, memberLba); }
    void mapCopy1Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const override {
        mapCopy0Shift(lba, member, memberLba);
    }
    LONG parityMember(ULONG64) const override { return 0; }
    bool memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const override;
    void readParity(RaidReq* request) override;
    void writeParity(RaidReq* request) override;
    void trim(RaidReq* request) override;

    // Volume blocks the map holds (whole rows of its members' areas).
    ULONG64 volumeBlocks() const;

    // The completion of read, write and writeLong.
    static void raid0IoReply(void* request, ULONG_PTR mapReq);

private:
    void startIo(RaidReq* request, UCHAR command);
    static void failPosted(RaidReq* request);
};
