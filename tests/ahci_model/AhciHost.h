// A bare host for the AHCI HBA model, written from AHCI 1.3.1 and ATA/ACS and
// nothing else: it maps ABAR, lays out command lists, received-FIS areas and
// command tables in contiguous simulated memory, builds Register H2D FISes and
// PRD tables, writes PxCI and PxSACT and waits on the registers. The model
// tests use it to hold the model to the standards without the driver between.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "hw/ahci/AhciHba.h"
#include "nt/storport.h"
#include "os/hal/MmioSpace.h"
#include "os/kernel/Machine.h"

namespace ahcimodel {

namespace reg = hbxhw::ahci::reg;
namespace bit = hbxhw::ahci::bit;

struct Prd {
    uint64_t address;
    uint32_t bytes;
    bool interrupt = false;
};

// A Register H2D FIS with the C bit set.
inline std::array<uint8_t, 20> h2d(uint8_t command, uint64_t lba = 0, uint16_t count = 0, uint16_t features = 0,
                                   uint8_t device = 0x40) {
    std::array<uint8_t, 20> f{};
    f[0] = 0x27;
    f[1] = 0x80;
    f[2] = command;
    f[3] = uint8_t(features);
    f[4] = uint8_t(lba), f[5] = uint8_t(lba >> 8), f[6] = uint8_t(lba >> 16);
    f[7] = device;
    f[8] = uint8_t(lba >> 24), f[9] = uint8_t(lba >> 32), f[10] = uint8_t(lba >> 40);
    f[11] = uint8_t(features >> 8);
    f[12] = uint8_t(count), f[13] = uint8_t(count >> 8);
    return f;
}

// READ/WRITE FPDMA QUEUED: sector count in the features, tag in count bits 7:3, FUA in device bit 7.
inline std::array<uint8_t, 20> fpdma(bool write, uint8_t tag, uint64_t lba, uint16_t sectors, bool fua = false) {
    return h2d(write ? 0x61 : 0x60, lba, uint16_t(tag << 3), sectors, uint8_t(0x40 | (fua ? 0x80 : 0)));
}

class AhciHost {
public:
    static constexpr unsigned kPrdsPerTable = 64;
    static constexpr size_t kTableBytes = 0x80 + kPrdsPerTable * 16;

    AhciHost(hbxos::Machine& m, hbxhw::ahci::AhciHba& h, uint64_t abar = 0xFE100000) : machine(m), hba(h), base(abar) {
        adapter = machine.createAdapter(64);
        hba.mapAbar(abar);
    }
    ~AhciHost() {
        for (auto& [p, n] : blocks) StorPortFreeContiguousMemorySpecifyCache(adapter, p, n, MmCached);
    }

    uint32_t read32(uint32_t off) { return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(base + off, 4)); }
    void write32(uint32_t off, uint32_t v) { hbxos::MmioSpace::instance().write(base + off, 4, v); }
    uint32_t pr(unsigned port, uint32_t r) { return read32(reg::port(port, r)); }
    void pw(unsigned port, uint32_t r, uint32_t v) { write32(reg::port(port, r), v); }

    void* contiguous(size_t bytes, uint8_t fill = 0) {
        PHYSICAL_ADDRESS lo{}, hi{}, none{};
        hi.QuadPart = -1;
        void* p = nullptr;
        StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, bytes, lo, hi, none, MmCached, 0, &p);
        std::memset(p, fill, bytes);
        blocks.push_back({p, bytes});
        return p;
    }
    uint64_t phys(const void* p) { return machine.physicalAddress(p); }

    struct PortMemory {
        uint8_t* list = nullptr;  // 32 headers
        uint8_t* fis = nullptr;   // received-FIS area
        std::array<uint8_t*, 32> tables{};
    };

    bool wait(const std::function<bool()>& pred, int64_t limit = 50'000'000) { return machine.runUntil(pred, limit); }

    // Command list, FIS area and tables; the engine stopped if it ran, PxFB and PxCLB written,
    // FRE then ST set.
    bool start(unsigned port) {
        PortMemory& m = mem[port];
        if (!m.list) {
            m.list = static_cast<uint8_t*>(contiguous(1024));
            m.fis = static_cast<uint8_t*>(contiguous(256));
            for (auto& t : m.tables) t = static_cast<uint8_t*>(contiguous(kTableBytes));
        }
        if (pr(port, reg::PxCMD) & bit::CmdSt) {
            pw(port, reg::PxCMD, pr(port, reg::PxCMD) & ~bit::CmdSt);
            if (!wait([&] { return (pr(port, reg::PxCMD) & bit::CmdCr) == 0; })) return false;
        }
        if (pr(port, reg::PxCMD) & bit::CmdFre) {
            pw(port, reg::PxCMD, pr(port, reg::PxCMD) & ~bit::CmdFre);
            if (!wait([&] { return (pr(port, reg::PxCMD) & bit::CmdFr) == 0; })) return false;
        }
        pw(port, reg::PxCLB, uint32_t(phys(m.list)));
        pw(port, reg::PxCLBU, uint32_t(phys(m.list) >> 32));
        pw(port, reg::PxFB, uint32_t(phys(m.fis)));
        pw(port, reg::PxFBU, uint32_t(phys(m.fis) >> 32));
        pw(port, reg::PxSERR, 0xFFFFFFFF);
        pw(port, reg::PxIS, 0xFFFFFFFF);
        pw(port, reg::PxCMD, pr(port, reg::PxCMD) | bit::CmdFre);
        if (!wait([&] { return pr(port, reg::PxCMD) & bit::CmdFr; })) return false;
        if (!wait([&] { return (pr(port, reg::PxTFD) & 0x88) == 0; })) return false;
        pw(port, reg::PxCMD, pr(port, reg::PxCMD) | bit::CmdSt);
        return pr(port, reg::PxCMD) & bit::CmdCr;
    }
    // ST cleared and CR awaited (the error recovery's first step), then started again.
    bool restart(unsigned port) {
        pw(port, reg::PxCMD, pr(port, reg::PxCMD) & ~bit::CmdSt);
        if (!wait([&] { return (pr(port, reg::PxCMD) & bit::CmdCr) == 0; })) return false;
        // A device left busy by the error: command list override before starting again.
        if (pr(port, reg::PxTFD) & 0x88) pw(port, reg::PxCMD, pr(port, reg::PxCMD) | bit::CmdClo);
        pw(port, reg::PxSERR, 0xFFFFFFFF);
        pw(port, reg::PxIS, 0xFFFFFFFF);
        pw(port, reg::PxCMD, pr(port, reg::PxCMD) | bit::CmdSt);
        return true;
    }

    void build(unsigned port, unsigned slot, const std::array<uint8_t, 20>& fis, const std::vector<Prd>& prds,
               bool write, uint32_t flags = 0) {
        PortMemory& m = mem[port];
        uint8_t* t = m.tables[slot];
        std::memset(t, 0, kTableBytes);
        std::memcpy(t, fis.data(), fis.size());
        for (size_t i = 0; i < prds.size(); ++i) {
            uint8_t* e = t + 0x80 + i * 16;
            put32(e, uint32_t(prds[i].address));
            put32(e + 4, uint32_t(prds[i].address >> 32));
            put32(e + 12, (prds[i].bytes - 1) | (prds[i].interrupt ? 0x80000000u : 0));
        }
        uint8_t* h = m.list + slot * 32;
        std::memset(h, 0, 32);
        put32(h, 5 | (write ? 1u << 6 : 0) | flags | uint32_t(prds.size()) << 16);
        put32(h + 8, uint32_t(phys(t)));
        put32(h + 12, uint32_t(phys(t) >> 32));
    }
    uint32_t prdbc(unsigned port, unsigned slot) { return get32(mem[port].list + slot * 32 + 4); }
    const uint8_t* receivedFis(unsigned port) { return mem[port].fis; }

    // Issues a non-queued command and waits until its PxCI bit clears or the port reports an
    // error. Returns PxTFD.
    uint32_t run(unsigned port, unsigned slot, const std::array<uint8_t, 20>& fis, const std::vector<Prd>& prds = {},
                 bool write = false) {
        build(port, slot, fis, prds, write);
        pw(port, reg::PxCI, 1u << slot);
        wait([&] { return !(pr(port, reg::PxCI) >> slot & 1) || (pr(port, reg::PxIS) & bit::IsFatal); });
        return pr(port, reg::PxTFD);
    }

    // One sector-buffer per call, in simulated memory.
    uint8_t* buffer(size_t bytes, uint8_t fill = 0) { return static_cast<uint8_t*>(contiguous(bytes, fill)); }

    static uint32_t get32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

    hbxos::Machine& machine;
    hbxhw::ahci::AhciHba& hba;
    uint64_t base;
    void* adapter = nullptr;
    std::array<PortMemory, 32> mem{};
    std::vector<std::pair<void*, size_t>> blocks;
};

}  // namespace ahcimodel
