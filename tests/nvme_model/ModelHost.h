// A minimal host for the NVMe controller model, written from the NVM Express
// specification and nothing else: it maps BAR0, lays out queues in contiguous
// simulated memory, writes doorbells and polls completion entries by phase.
// The model tests use it to hold the model to the specification without the
// driver in between.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "hw/nvme/NvmeController.h"
#include "nt/storport.h"
#include "os/hal/MmioSpace.h"
#include "os/kernel/Machine.h"

namespace nvmemodel {

// Turns sixteen-dword commands into submission entries and decodes the completions that answer
// them. enable() must come first, since ioPair() creates its queues through the admin queue; after
// that, submit() and poll() work on either kind of Queue, and run() joins them for one command at
// a time. Each Queue carries its own ring positions and expected phase, while the rings come from
// contiguous(), which records them for release in the destructor.
struct Cqe {
    uint32_t dw0 = 0;
    uint16_t sqhd = 0;
    uint16_t sqid = 0;
    uint16_t cid = 0;
    uint16_t status = 0;  // SC | SCT << 8 | DNR << 14, phase removed
    uint8_t sc() const { return status & 0xFF; }
    uint8_t sct() const { return (status >> 8) & 7; }
};

class ModelHost {
public:
    ModelHost(hbxos::Machine& m, hbxhw::nvme::NvmeController& c, uint64_t bar = 0xFE000000) : machine(m), ctrl(c) {
        adapter = machine.createAdapter(64);
        ctrl.mapBar0(bar);
        base = bar;
    }
    ~ModelHost() {
        for (auto& [p, n] : blocks) StorPortFreeContiguousMemorySpecifyCache(adapter, p, n, MmCached);
    }

    uint32_t read32(uint32_t off) { return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(base + off, 4)); }
    uint64_t read64(uint32_t off) { return hbxos::MmioSpace::instance().read(base + off, 8); }
    void write32(uint32_t off, uint32_t v) { hbxos::MmioSpace::instance().write(base + off, 4, v); }
    void write64(uint32_t off, uint64_t v) { hbxos::MmioSpace::instance().write(base + off, 8, v); }

    void* contiguous(size_t bytes) {
        PHYSICAL_ADDRESS lo{}, hi{}, none{};
        hi.QuadPart = -1;
        void* p = nullptr;
        StorPortAllocateContiguousMemorySpecifyCacheNode(adapter, bytes, lo, hi, none, MmCached, 0, &p);
        // A new completion ring must start with phase bits of 0, because poll() takes 1 as the
        // mark of a new entry on its first pass.
        std::memset(p, 0, bytes);
        blocks.push_back({p, bytes});
        return p;
    }
    uint64_t phys(const void* p) { return machine.physicalAddress(p); }

    struct Queue {
        uint16_t id = 0;
        uint32_t entries = 0;
        uint8_t* sq = nullptr;
        uint8_t* cq = nullptr;
        uint32_t tail = 0, head = 0;
        bool phase = true;
        uint16_t nextCid = 0;
    };

    // Admin queues, CC written with 4 KiB pages, waits for RDY.
    bool enable(uint32_t entries = 32) {
        admin.entries = entries;
        admin.sq = static_cast<uint8_t*>(contiguous(entries * 64));
        admin.cq = static_cast<uint8_t*>(contiguous(entries * 16));
        // Both sizes are zero-based, submission in the low half and completion in the high: 32
        // entries give 0x001F001F.
        write32(0x24, (entries - 1) | (entries - 1) << 16);
        write64(0x28, phys(admin.sq));
        write64(0x30, phys(admin.cq));
        // The queue registers must be set before this enables the controller. Entry sizes are
        // powers of two: 6 for 64-byte submissions, 4 for 16-byte completions.
        write32(0x14, 1 | 6 << 16 | 4 << 20);
        return machine.runUntil([&] { return read32(0x1C) & 1; }, 10'000'000);
    }

    uint16_t submit(Queue& q, std::array<uint32_t, 16> dw) {
        uint16_t cid = q.nextCid++;
        dw[0] = (dw[0] & 0xFFFF) | uint32_t(cid) << 16;
        std::memcpy(q.sq + q.tail * 64, dw.data(), 64);
        // Nothing here checks for a full ring, so callers must leave one slot free; otherwise tail
        // would catch up with the controller's head and the ring would read as empty.
        q.tail = (q.tail + 1) % q.entries;
        // With an 8-byte stride, queue 1 has its tail doorbell at 0x1010 and its head doorbell at
        // 0x1018.
        write32(0x1000 + 2 * q.id * stride(), q.tail);
        return cid;
    }

    bool poll(Queue& q, Cqe* out, int64_t limit = 100'000'000) {
        auto ready = [&] {
            uint32_t dw3;
            std::memcpy(&dw3, q.cq + q.head * 16 + 12, 4);
            return ((dw3 >> 16) & 1) == (q.phase ? 1u : 0u);
        };
        if (!machine.runUntil(ready, limit)) return false;
        uint32_t e[4];
        std::memcpy(e, q.cq + q.head * 16, 16);
        out->dw0 = e[0];
        out->sqhd = e[2] & 0xFFFF;
        out->sqid = e[2] >> 16;
        out->cid = e[3] & 0xFFFF;
        out->status = static_cast<uint16_t>(e[3] >> 17);
        q.head = (q.head + 1) % q.entries;
        // The controller inverts the phase it writes on each pass, so entries left from the
        // previous lap do not look new.
        if (q.head == 0) q.phase = !q.phase;
        write32(0x1000 + (2 * q.id + 1) * stride(), q.head);
        return true;
    }

    // Takes the next completion without matching its cid, so an earlier command still outstanding
    // on q could supply the result.
    Cqe run(Queue& q, std::array<uint32_t, 16> dw) {
        submit(q, dw);
        Cqe c;
        // A decoded status has at most 15 bits, so 0xFFFF can only mean that poll() timed out.
        if (!poll(q, &c)) c.status = 0xFFFF;
        return c;
    }
    Cqe adminCmd(std::array<uint32_t, 16> dw) { return run(admin, dw); }

    static std::array<uint32_t, 16> cmd(uint8_t opcode, uint32_t nsid = 0) {
        std::array<uint32_t, 16> dw{};
        dw[0] = opcode;
        dw[1] = nsid;
        return dw;
    }
    static void prp(std::array<uint32_t, 16>& dw, uint64_t p1, uint64_t p2 = 0) {
        dw[6] = uint32_t(p1);
        dw[7] = uint32_t(p1 >> 32);
        dw[8] = uint32_t(p2);
        dw[9] = uint32_t(p2 >> 32);
    }

    // Number of Queues, then one I/O pair with the given id, size and vector.
    bool ioPair(Queue& q, uint16_t id, uint32_t entries, uint16_t vector = 0) {
        q.id = id;
        q.entries = entries;
        q.sq = static_cast<uint8_t*>(contiguous(entries * 64));
        q.cq = static_cast<uint8_t*>(contiguous(entries * 16));
        // The completion queue comes first because creating the submission queue names it.
        auto c = cmd(0x05);
        prp(c, phys(q.cq));
        c[10] = id | (entries - 1) << 16;
        // The low bits mark the ring as physically contiguous and turn its interrupts on.
        c[11] = 3 | uint32_t(vector) << 16;
        if (adminCmd(c).status != 0) return false;
        auto s = cmd(0x01);
        prp(s, phys(q.sq));
        s[10] = id | (entries - 1) << 16;
        s[11] = 1 | uint32_t(id) << 16;
        return adminCmd(s).status == 0;
    }

    // Bits 35:32 of the capabilities hold the exponent: 1 gives 4 << 1 = 8 bytes between
    // doorbells.
    uint32_t stride() { return 4u << ((read64(0) >> 32) & 0xF); }

    hbxos::Machine& machine;
    hbxhw::nvme::NvmeController& ctrl;
    void* adapter = nullptr;
    uint64_t base = 0;
    Queue admin;
    std::vector<std::pair<void*, size_t>> blocks;
};

}  // namespace nvmemodel
