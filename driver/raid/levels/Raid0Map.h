// Striping: the map of level 0 (and the shared trim split that the mirror
// map reuses). Strip s of the volume lies on member s mod n, row s / n.
#pragma once

#include "raid/engine/RaidMap.h"

class RaidDgReq;

constexpr ULONG kRaid0MigrationUnitBytes = 0x20000;
// A member's UNMAP page list may take at most this many 32-bit words.
constexpr ULONG kTrimMaxListWords = 128;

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
    // The member LBA range [first, last] of a volume range [start, end] on
    // one member; false when the range does not reach the member.
    bool memberRange(LONG member, ULONG64 start, ULONG64 end, ULONG64* first, ULONG64* last) const;

    // The completion of read, write and writeLong.
    static void raid0IoReply(void* request, ULONG_PTR mapReq);

    // Trim steps (shared with the mirror map).
    static void startTrimSplit(void* request, ULONG_PTR companion);
    static void trimPagesGranted(void* companion, ULONG_PTR);
    static void splitTrimRaid0(RaidReq* request, RaidDgReq* companion);
    static void trimDone(void* request, ULONG_PTR);

private:
    void startIo(RaidReq* request, UCHAR command);
    static void failPosted(RaidReq* request);
};
