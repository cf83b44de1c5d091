// Array records for metadata tests: small arrays of each level, built the way
// the configuration model will fill them.
#pragma once

#include <cstring>
#include <vector>

#include "raid/metadata/MpbBuilder.h"

struct TestArray {
    std::vector<MpbDiskRecord> disks;
    std::vector<MpbRaidDevRecord> devs;
    std::vector<BbmLogRange> bbm;
    MpbArrayRecord record() const {
        return MpbArrayRecord{disks.data(), ULONG(disks.size()), devs.data(), ULONG(devs.size()),
                              bbm.data(), ULONG(bbm.size()), false, 0};
    }
};

// The members' size and the volume's share of each: whole strips of kTestStrip.
constexpr ULONG64 kTestDiskSectors = 1000000;
constexpr ULONG64 kTestPerMember = 500000;
constexpr USHORT kTestStrip = 32;

MpbDiskRecord testDisk(const char* serial, ULONG64 capacity, ULONG address, ULONG flags = 0x3A);
MpbMapRecord testMap(UCHAR level, UCHAR members, USHORT strip, ULONG64 perMember, UCHAR domains = 1);
MpbRaidDevRecord testDev(const char* name, ULONG64 size, const MpbMapRecord& first);
// An array of `disks` members of kTestDiskSectors and one volume taking
// kTestPerMember of each, as large as its level lets it be. Levels 10, 30 and
// 50 span two sub-volumes of half the disks each.
TestArray testArray(UCHAR level, UCHAR disks);

// Builds into a zeroed B-sized buffer with a fresh lineage.
std::vector<UCHAR> buildImage(const TestArray& array, MpbLineage* lineage = nullptr, ULONG tick = 7);

// An image (cut to its own size) in whole sectors, in the order a member's last
// sectors hold it: what goes at mpbWriteLba of the member.
std::vector<UCHAR> arrangedImage(const std::vector<UCHAR>& image);
// The array's image built and arranged for its members; empty when it does not build.
std::vector<UCHAR> memberImage(const TestArray& array);
