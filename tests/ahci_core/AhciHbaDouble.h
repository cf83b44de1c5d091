// A register-level AHCI HBA for the command engine's tests, behaving as the
// AHCI 1.3.1 standard says as far as the engine relies on it: the generic and
// per-port registers (IS and PxIS write-one-to-clear, PxCI and PxSACT set by
// writes and dropped when ST clears, CR following ST and FR following FRE),
// the command list, command tables and PRDT read from memory by DMA, PRDBC
// written back for non-queued commands, and a small disk behind each port that
// answers READ/WRITE DMA EXT, their FPDMA QUEUED forms, FLUSH and IDENTIFY.
//
// Commands do not finish by themselves: a test finishes them when it wants
// (finish, finishAll, failTaskFile), so that ordering rules can be watched.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "ahci/AhciRegisters.h"
#include "os/hal/MmioSpace.h"
#include "os/kernel/Machine.h"

namespace ahci_test {

class AhciHbaDouble final : public hbxos::MmioHandler {
public:
    static constexpr uint64_t kBarBytes = 0x1100;
    static constexpr uint32_t kSectorBytes = 512;

    struct Port {
        uint32_t clb = 0, clbu = 0, fb = 0, fbu = 0, is = 0, ie = 0, cmd = 0;
        uint32_t tfd = 0x50, sig = 0x101, ssts = 0x123, serr = 0, sact = 0, ci = 0;
        std::vector<uint8_t> disk;
        // CR and FR that refuse to clear, for engines that will not stop.
        bool stuckRunning = false;
        std::vector<uint8_t> lastFis;     // last command FIS the port fetched
        std::vector<uint32_t> issueOrder; // slots in the order their CI bits were set
        std::vector<uint32_t> ciWrites;   // every value written to PxCI
        std::vector<uint32_t> sactWrites; // every value written to PxSACT
        std::vector<char> writeOrder;     // 'S' for PxSACT, 'C' for PxCI, in write order
    };

    AhciHbaDouble(hbxos::Machine& machine, uint64_t physicalBase, uint32_t cap, uint32_t pi)
        : machine_(machine), base_(physicalBase), cap_(cap), pi_(pi) {
        hbxos::MmioSpace::instance().claim(base_, kBarBytes, this);
        abar_ = static_cast<volatile UCHAR*>(hbxos::MmioSpace::instance().map(base_, kBarBytes));
        for (auto& p : ports_) p.disk.assign(64 * kSectorBytes, 0);
    }
    ~AhciHbaDouble() override {
        hbxos::MmioSpace::instance().unmap(const_cast<UCHAR*>(abar_));
        hbxos::MmioSpace::instance().releaseAll(this);
    }

    volatile UCHAR* abar() const { return abar_; }
    Port& port(unsigned n) { return ports_[n]; }
    uint32_t ghc() const { return ghc_; }
    uint32_t hostIs() const { return is_; }

    uint64_t mmioRead(uint64_t offset, unsigned bytes) override {
        (void)bytes;
        switch (offset) {
        case ahcireg::CAP: return cap_;
        case ahcireg::GHC: return ghc_;
        case ahcireg::IS: return is_;
        case ahcireg::PI: return pi_;
        case ahcireg::VS: return 0x00010301;
        default: break;
        }
        if (offset < ahcireg::kPortBase) return 0;
        unsigned n = static_cast<unsigned>((offset - ahcireg::kPortBase) / ahcireg::kPortStride);
        if (n >= 32) return 0;
        Port& p = ports_[n];
        switch ((offset - ahcireg::kPortBase) % ahcireg::kPortStride) {
        case ahcireg::PxCLB: return p.clb;
        case ahcireg::PxCLBU: return p.clbu;
        case ahcireg::PxFB: return p.fb;
        case ahcireg::PxFBU: return p.fbu;
        case ahcireg::PxIS: return p.is;
        case ahcireg::PxIE: return p.ie;
        case ahcireg::PxCMD: return p.cmd;
        case ahcireg::PxTFD: return p.tfd;
        case ahcireg::PxSIG: return p.sig;
        case ahcireg::PxSSTS: return p.ssts;
        case ahcireg::PxSERR: return p.serr;
        case ahcireg::PxSACT: return p.sact;
        case ahcireg::PxCI: return p.ci;
        default: return 0;
        }
    }

    void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value64) override {
        (void)bytes;
        uint32_t value = static_cast<uint32_t>(value64);
        switch (offset) {
        case ahcireg::GHC: ghc_ = value & (ahcireg::kGhcAe | ahcireg::kGhcIe); return;
        case ahcireg::IS: is_ &= ~value; return;
        default: break;
        }
        if (offset < ahcireg::kPortBase) return;
        unsigned n = static_cast<unsigned>((offset - ahcireg::kPortBase) / ahcireg::kPortStride);
        if (n >= 32) return;
        Port& p = ports_[n];
        switch ((offset - ahcireg::kPortBase) % ahcireg::kPortStride) {
        case ahcireg::PxCLB: p.clb = value & ~0x3FFu; return;
        case ahcireg::PxCLBU: p.clbu = value; return;
        case ahcireg::PxFB: p.fb = value & ~0xFFu; return;
        case ahcireg::PxFBU: p.fbu = value; return;
        case ahcireg::PxIS: p.is &= ~value; updateHostIs(n); return;
        case ahcireg::PxIE: p.ie = value; updateHostIs(n); return;
        case ahcireg::PxCMD: writeCmd(p, value); return;
        case ahcireg::PxSERR: p.serr &= ~value; return;
        case ahcireg::PxSACT:
            p.sactWrites.push_back(value);
            p.writeOrder.push_back('S');
            if (p.cmd & ahcireg::kCmdSt) p.sact |= value;
            return;
        case ahcireg::PxCI:
            p.ciWrites.push_back(value);
            p.writeOrder.push_back('C');
            if (p.cmd & ahcireg::kCmdSt) {
                for (uint32_t s = 0; s < 32; ++s) {
                    if ((value >> s & 1) && !(p.ci >> s & 1)) p.issueOrder.push_back(s);
                }
                p.ci |= value;
            }
            return;
        default: return;
        }
    }

    // Carries out the command in a slot whose CI bit is set: fetches it, moves its
    // data through the PRDT (never past the PRDT's end), and signals completion as
    // the standard says (D2H FIS and CI clear; for a queued command CI clears at
    // once and the SACT bit with a Set Device Bits FIS).
    bool finish(unsigned n, uint32_t slot) {
        Port& p = ports_[n];
        if (!(p.ci >> slot & 1) && !(p.sact >> slot & 1)) return false;
        uint8_t* header = headerOf(p, slot);
        uint32_t dw0;
        std::memcpy(&dw0, header, 4);
        uint32_t prdtl = dw0 >> 16;
        uint64_t ctba = load32(header + 8) | static_cast<uint64_t>(load32(header + 12)) << 32;
        uint8_t* table = static_cast<uint8_t*>(machine_.dmaPointer(ctba, 0x80 + 16 * prdtl));
        p.lastFis.assign(table, table + 20);
        uint8_t command = table[2];
        uint64_t lba = table[4] | uint64_t(table[5]) << 8 | uint64_t(table[6]) << 16 | uint64_t(table[8]) << 24 |
                       uint64_t(table[9]) << 32 | uint64_t(table[10]) << 40;
        bool queued = command == 0x60 || command == 0x61;
        uint32_t sectors = queued ? (table[3] | table[11] << 8) : (table[12] | table[13] << 8);
        if (sectors == 0) sectors = 65536;
        uint32_t moved = 0;
        switch (command) {
        case 0x25:
        case 0x60: moved = dma(p, table, prdtl, lba, sectors * kSectorBytes, true); break;
        case 0x35:
        case 0x61: moved = dma(p, table, prdtl, lba, sectors * kSectorBytes, false); break;
        case 0xEC: {
            std::vector<uint8_t> id(512, 0);
            id[0] = 0x40;
            uint32_t total = static_cast<uint32_t>(p.disk.size() / kSectorBytes);
            std::memcpy(&id[120], &total, 4);
            moved = copyOut(table, prdtl, id.data(), 512);
            break;
        }
        default: break;
        }
        if (!queued) std::memcpy(header + 4, &moved, 4);
        p.ci &= ~(1u << slot);
        if (queued) {
            p.sact &= ~(1u << slot);
            uint8_t* sdb = receivedFis(p) + ahcireg::kReceivedFisSdb;
            sdb[0] = 0xA1;
            raise(n, ahcireg::kIsSdbs);
        } else {
            uint8_t* d2h = receivedFis(p) + 0x40;
            d2h[0] = 0x34;
            d2h[2] = 0x50;
            raise(n, ahcireg::kIsDhrs);
        }
        return true;
    }

    // Finishes every issued command in slot order.
    void finishAll(unsigned n) {
        Port& p = ports_[n];
        for (uint32_t s = 0; s < 32; ++s) {
            if ((p.ci | p.sact) >> s & 1) finish(n, s);
        }
    }

    // The device reports an error on the command in slot: ERR in the status, the
    // error byte, TFES; the HBA stops fetching (CI and SACT stay as they are).
    void failTaskFile(unsigned n, uint8_t error) {
        Port& p = ports_[n];
        p.tfd = static_cast<uint32_t>(error) << 8 | 0x51;
        raise(n, ahcireg::kIsTfes);
    }

    void raise(unsigned n, uint32_t bits) {
        ports_[n].is |= bits;
        updateHostIs(n);
    }

    uint8_t* headerOf(Port& p, uint32_t slot) {
        uint64_t clb = p.clb | static_cast<uint64_t>(p.clbu) << 32;
        return static_cast<uint8_t*>(machine_.dmaPointer(clb + 32 * slot, 32));
    }
    uint8_t* receivedFis(Port& p) {
        uint64_t fb = p.fb | static_cast<uint64_t>(p.fbu) << 32;
        return static_cast<uint8_t*>(machine_.dmaPointer(fb, 256));
    }

private:
    static uint32_t load32(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }

    void updateHostIs(unsigned n) {
        if (ports_[n].is & ports_[n].ie) is_ |= 1u << n;
    }

    void writeCmd(Port& p, uint32_t value) {
        uint32_t keep = p.cmd & ~(ahcireg::kCmdSt | ahcireg::kCmdFre | ahcireg::kCmdSud | ahcireg::kCmdPod);
        p.cmd = keep | (value & (ahcireg::kCmdSt | ahcireg::kCmdFre | ahcireg::kCmdSud | ahcireg::kCmdPod));
        if (value & ahcireg::kCmdSt) {
            p.cmd |= ahcireg::kCmdCr;
        } else {
            p.ci = 0;
            p.sact = 0;
            if (!p.stuckRunning) p.cmd &= ~ahcireg::kCmdCr;
        }
        if (value & ahcireg::kCmdFre) {
            p.cmd |= ahcireg::kCmdFr;
        } else if (!p.stuckRunning) {
            p.cmd &= ~ahcireg::kCmdFr;
        }
    }

    // Walks the PRDT moving up to want bytes between the disk and memory.
    uint32_t dma(Port& p, uint8_t* table, uint32_t prdtl, uint64_t lba, uint32_t want, bool toHost) {
        uint64_t at = lba * kSectorBytes;
        uint32_t moved = 0;
        for (uint32_t i = 0; i < prdtl && moved < want; ++i) {
            uint8_t* prd = table + 0x80 + 16 * i;
            uint64_t dba = load32(prd) | static_cast<uint64_t>(load32(prd + 4)) << 32;
            uint32_t len = (load32(prd + 12) & ahcireg::kPrdDbcMask) + 1;
            if (len > want - moved) len = want - moved;
            if (at + moved + len > p.disk.size()) break;
            uint8_t* host = static_cast<uint8_t*>(machine_.dmaPointer(dba, len));
            if (toHost) {
                std::memcpy(host, &p.disk[at + moved], len);
            } else {
                std::memcpy(&p.disk[at + moved], host, len);
            }
            moved += len;
        }
        return moved;
    }

    uint32_t copyOut(uint8_t* table, uint32_t prdtl, const uint8_t* data, uint32_t bytes) {
        uint32_t moved = 0;
        for (uint32_t i = 0; i < prdtl && moved < bytes; ++i) {
            uint8_t* prd = table + 0x80 + 16 * i;
            uint64_t dba = load32(prd) | static_cast<uint64_t>(load32(prd + 4)) << 32;
            uint32_t len = (load32(prd + 12) & ahcireg::kPrdDbcMask) + 1;
            if (len > bytes - moved) len = bytes - moved;
            std::memcpy(machine_.dmaPointer(dba, len), data + moved, len);
            moved += len;
        }
        return moved;
    }

    hbxos::Machine& machine_;
    uint64_t base_;
    uint32_t cap_;
    uint32_t pi_;
    uint32_t ghc_ = 0;
    uint32_t is_ = 0;
    volatile UCHAR* abar_ = nullptr;
    Port ports_[32];
};

}  // namespace ahci_test
