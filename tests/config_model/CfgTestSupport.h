// Configuration objects built by hand, without an engine: member disks of
// chosen capacities in an array, and volumes entered into it.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace cfgtest {

// Runtime objects the configuration only reads fields of; their storage is
// zeroed and only the fields a test sets mean anything.
template <typename T>
struct Blank {
    alignas(T) unsigned char bytes[sizeof(T)] = {};
    T* get() { return reinterpret_cast<T*>(bytes); }
};

struct Runtime {
    Blank<RaidDev> dev;
    Blank<RaidVol> vol;
    Blank<RaidMap> low;
    Blank<RaidMap> high;
    Runtime() {
        dev.get()->volume = vol.get();
        vol.get()->lowMap = low.get();
        vol.get()->highMap = high.get();
    }
};

class ArrayBench {
public:
    ArrayBench() : array(nullptr) {}

    // Adds members of these capacities (sectors); a capacity of 0 is a
    // member whose size is not known.
    void members(std::initializer_list<ULONG64> capacities) {
        for (ULONG64 capacity : capacities) {
            auto disk = std::make_unique<Disk>();
            disk->capacity = capacity;
            disk->flags = DiskFlag::Detected | DiskFlag::Claimed | DiskFlag::Configured;
            auto cfg = std::make_unique<CfgDisk>();
            std::snprintf(cfg->serial, sizeof(cfg->serial), "SER%02zu", cfgDisks.size());
            cfg->disk = disk.get();
            array.addDisk(cfg.get());
            cfg->array = &array;
            disks.push_back(std::move(disk));
            cfgDisks.push_back(std::move(cfg));
        }
    }

    // A volume of the array: level, its map over the array's first n members.
    CfgRaidDev& volume(const char* name, UCHAR level, ULONG n, ULONG64 start, ULONG64 blocksPerMember,
                       ULONG64 size) {
        auto dev = std::make_unique<CfgRaidDev>(nullptr);
        dev->setName(name);
        dev->array = &array;
        CfgRaidMap& map = dev->volume.maps[0];
        map.level = level;
        map.memberCount = static_cast<UCHAR>(n);
        map.domains = level == 1 ? static_cast<UCHAR>(n) : 1;
        map.startLba = start;
        map.blocksPerMember = blocksPerMember;
        for (ULONG i = 0; i < n && i < kCfgMapMaxMembers && i < cfgDisks.size(); ++i) {
            map.members[i].disk = cfgDisks[i].get();
        }
        dev->sizeSectors = size;
        devs.push_back(std::move(dev));
        return *devs.back();
    }

    void enter(CfgRaidDev& dev) { array.raidDevs[array.raidDevCount++] = &dev; }

    std::vector<std::pair<ULONG64, ULONG64>> freeList() const {
        std::vector<std::pair<ULONG64, ULONG64>> out;
        for (ULONG i = 0; i < array.freeCount; ++i) {
            out.emplace_back(array.freeExtents[i].start, array.freeExtents[i].count);
        }
        return out;
    }

    CfgArray array;
    std::vector<std::unique_ptr<Disk>> disks;
    std::vector<std::unique_ptr<CfgDisk>> cfgDisks;
    std::vector<std::unique_ptr<CfgRaidDev>> devs;
};

// Engine checks since the last call (the bits qobAbort leaves).
inline bool takeAbort() {
    const bool set = (engineGlobals().errorFlags & static_cast<LONG>(kQobAbortEngineCheck)) != 0;
    engineGlobals().errorFlags = 0;
    return set;
}

}  // namespace cfgtest
