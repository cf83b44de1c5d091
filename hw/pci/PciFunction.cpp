#include "hw/pci/PciFunction.h"

#include <cstring>

#include "os/firmware/Firmware.h"

namespace hbxhw::pci {

PciFunction::PciFunction(const FunctionIdentity& identity, std::vector<BarSpec> bars)
    : identity_(identity), bars_(std::move(bars)) {
    if (bars_.size() > 6) bars_.resize(6);
    powerOn();
}

void PciFunction::powerOn() {
    space_.fill(0);
    auto put16 = [this](uint32_t at, uint16_t v) { std::memcpy(&space_[at], &v, 2); };
    auto put32 = [this](uint32_t at, uint32_t v) { std::memcpy(&space_[at], &v, 4); };
    put16(0x00, identity_.vendorId);
    put16(0x02, identity_.deviceId);
    put16(0x06, 0x0010);  // status: capabilities list
    space_[0x08] = identity_.revision;
    space_[0x09] = identity_.progIf;
    space_[0x0A] = identity_.subclass;
    space_[0x0B] = identity_.baseClass;
    space_[0x0E] = 0x00;  // header type 0, single function
    unsigned bar = 0;
    for (const auto& b : bars_) {
        if (bar >= 6) break;
        put32(0x10 + 4 * bar, b.is64 ? 0x4u : 0x0u);
        bar += b.is64 ? 2 : 1;
    }
    put16(0x2C, identity_.subsystemVendorId);
    put16(0x2E, identity_.subsystemId);
    space_[0x34] = kPmCapability;
    space_[0x3D] = 0x01;  // INTA#
    // Power management: version 3, D3hot supported through the control register.
    space_[kPmCapability] = 0x01;
    space_[kPmCapability + 1] = kMsiCapability;
    put16(kPmCapability + 2, 0x0003);
    // MSI: 64-bit capable, one message.
    space_[kMsiCapability] = 0x05;
    space_[kMsiCapability + 1] = kPcieCapability;
    put16(kMsiCapability + 2, 0x0080);
    // PCI Express: version 2, endpoint; link capabilities x4 Gen3; link trained at that rate.
    space_[kPcieCapability] = 0x10;
    space_[kPcieCapability + 1] = 0x00;
    put16(kPcieCapability + 2, 0x0002);
    put32(kPcieCapability + 0x0C, 0x00000043);  // max link speed 3, width 4
    put16(kPcieCapability + 0x12, 0x0043);      // current link speed 3, width 4
}

void PciFunction::reset() { powerOn(); }

uint8_t PciFunction::read8(uint32_t offset) const {
    if (!present_) return 0xFF;
    return offset < kConfigBytes ? space_[offset] : 0xFF;
}

uint16_t PciFunction::read16(uint32_t offset) const {
    return static_cast<uint16_t>(read8(offset) | read8(offset + 1) << 8);
}

uint32_t PciFunction::read32(uint32_t offset) const {
    return static_cast<uint32_t>(read16(offset)) | static_cast<uint32_t>(read16(offset + 2)) << 16;
}

void PciFunction::read(uint32_t offset, void* out, uint32_t bytes) const {
    auto* p = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < bytes; ++i) p[i] = read8(offset + i);
}

uint32_t PciFunction::writableMask(uint32_t dword) const {
    if (dword == 0x04) return 0x00000547;  // command: I/O, memory, bus master, parity, SERR, INTx disable
    if (dword >= 0x10 && dword < 0x28) {
        unsigned index = (dword - 0x10) / 4;
        unsigned bar = 0;
        for (const auto& b : bars_) {
            if (bar == index) return static_cast<uint32_t>(~(b.size - 1)) & ~0xFu;
            if (b.is64 && bar + 1 == index) return static_cast<uint32_t>(~(b.size - 1) >> 32);
            bar += b.is64 ? 2 : 1;
        }
        return 0;  // unimplemented BAR reads zero
    }
    if (dword == 0x3C) return 0x000000FF;  // interrupt line
    if (dword == kPmCapability + 4) return 0x00000003;  // power state
    if (dword == kMsiCapability) return 0x00010000;  // MSI enable
    if (dword == kMsiCapability + 4 || dword == kMsiCapability + 8) return 0xFFFFFFFF;
    if (dword == kMsiCapability + 12) return 0x0000FFFF;
    if (dword == kPcieCapability + 0x08) return 0x0000FFFF;  // device control
    if (dword == kPcieCapability + 0x10) return 0x0000FFFF;  // link control
    return 0;
}

void PciFunction::write32(uint32_t offset, uint32_t value) {
    if (!present_ || offset >= kConfigBytes) return;
    uint32_t dword = offset & ~3u;
    uint32_t mask = writableMask(dword);
    uint32_t old;
    std::memcpy(&old, &space_[dword], 4);
    uint32_t now = (old & ~mask) | (value & mask);
    if (dword == 0x04) {
        // Status bits 11-15 (dword bits 27-31) are write-1-to-clear.
        uint32_t status = (old & 0xFFFF0000u) & ~(value & 0xF8000000u);
        now = ((old & ~mask) & 0x0000FFFFu) | (value & mask) | status;
    }
    std::memcpy(&space_[dword], &now, 4);
}

void PciFunction::write16(uint32_t offset, uint16_t value) {
    uint32_t dword = offset & ~3u;
    uint32_t current = read32(dword);
    unsigned shift = (offset & 2) * 8;
    uint32_t merged = (current & ~(0xFFFFu << shift)) | (static_cast<uint32_t>(value) << shift);
    if (dword == 0x04 && shift == 0) merged &= 0x0000FFFFu;  // do not write status back
    write32(dword, merged);
}

uint64_t PciFunction::barAddress(unsigned index) const {
    unsigned bar = 0;
    for (const auto& b : bars_) {
        if (bar == index) {
            uint64_t low = read32(0x10 + 4 * bar) & ~0xFull;
            uint64_t high = b.is64 ? read32(0x14 + 4 * bar) : 0;
            return low | high << 32;
        }
        bar += b.is64 ? 2 : 1;
    }
    return 0;
}

void PciFunction::attach(uint32_t bus, uint32_t slot) {
    hbxos::Firmware::current().attachPciFunction(
        bus, slot, [this](uint32_t offset, void* out, uint32_t bytes) { read(offset, out, bytes); });
}

}  // namespace hbxhw::pci
