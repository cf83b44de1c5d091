// Striped parity spans: the top map of a nested volume of level 30 or 50
// stripes the volume over spans that are themselves level 3 or 5 volumes.
// The top map only says which span and which span LBA a piece belongs to;
// each piece is carried out by the span's own map as a request of its own,
// and the redundancy lives in the spans.
#pragma once

#include "raid/volume/RaidMap.h"

class RaidReq;

// One piece of a request on one span.
struct SpanPiece {
    LONG span;
    ULONG64 spanLba;
    ULONG blocks;
};

class Raid50Map : public RaidMap {
public:
    Raid50Map(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record);
    Raid50Map(const Raid50Map& source) : RaidMap(source) {}

    LONG getSubVolumeCount() const override { return memberCount; }
    ULONG getMigrationUnitBytes() const override { return 0x20000; }
    void getRebuildUnit(ULONG* bytes, ULONG* count) const override {
        *bytes = 0x20000;
        *count = 1;
    }
    ULONG getUnitBlocks() const override { return static_cast<ULONG>(stripBlocks); }
    // The state the volume shows follows its spans.
    void evaluateState() override;
    LONG getRedundancy() const override { return 0; }
    void read(RaidReq* request) override;
    void write(RaidReq* request, ULONG flags) override;
    void writeLong(RaidReq* request) override;
    void mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const override;
    void mapCopy1(ULONG64 lba, LONG* member, ULONG64* memberLba) const override { mapCopy0(lba, member, memberLba); }
    LONG parityMember(ULONG64) const override { return 0; }
    bool memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const override;
    // The volume LBA of a position on a span's map.
    bool spanToVolumeLba(const RaidMap* span, LONG member, ULONG64 memberLba, ULONG64* lba) const;
    void readParity(RaidReq* request) override;
    void writeParity(RaidReq* request) override;
    void trim(RaidReq* request) override;

    // Sectors of a span's row.
    ULONG64 spanWidth(LONG span) const { return memberDataBytes[span] / 512; }
    // The pieces of [lba, lba + blocks) (volume LBAs): returns how many,
    // at most `max`.
    ULONG spanPieces(ULONG64 lba, ULONG blocks, SpanPiece* out, ULONG max) const;

    static void startSpanIo(void* request, ULONG_PTR);
    static void spanRequestGranted(void* request, ULONG_PTR child);
    static void spanPieceDone(void* request, ULONG_PTR child);

private:
    void startRequest(RaidReq* request, bool isWrite);
    static void failPosted(RaidReq* request);
};
