/*
 * Emulates a PCI function that fronts one or two private PCI fabrics. Once attach() has claimed
 * the three windows, a memory access enters through Window, goes to function_ for BAR decoding and
 * arrives at barRead() or barWrite(), which route it to a fabric by bus number or address, or to a
 * plain register array. Interrupt writes from functions in the fabrics end in messageWrite(),
 * which counts them and calls onMessage, or records a fault.
 */
#include "hw/jox/JoxController.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "os/firmware/Firmware.h"
#include "os/kernel/Machine.h"
#include "os/kernel/MachineImpl.h"

namespace hbxhw::jox {

using hbxhw::pci::BarSpec;
using hbxhw::pci::FunctionSpec;
using hbxhw::pci::PciFabric;
using hbxhw::pci::PciFunction;

namespace {
constexpr uint64_t kMiB = 1ull << 20;
// Each BAR is 64 bits wide and takes two registers. These indexes are also the bar values that
// barRead() and barWrite() expect.
constexpr unsigned kBarRegister[3] = {0, 2, 4};
}  // namespace

JoxController::JoxController(JoxConfig config) : config_(config) {
    // messageCounts_ has 64 entries and messageWrite() indexes it by vector, so the clamp keeps
    // the index in bounds.
    if (config_.msixVectors > 64) config_.msixVectors = 64;
    FunctionSpec spec;
    spec.identity = {kMakerVendorId, config_.deviceId, 0x01, 0x00, 0x04, 0x01, kMakerVendorId, 0x0001};
    spec.bars = {{config_.bar0Size, true}, {config_.bar1Size, true}, {config_.bar2Size, true}};
    // The controller's private registers live at 0x40..0xD3, so its own capabilities are
    // only PCI Express and MSI-X (table and PBA in BAR2).
    spec.powerManagement = false;
    spec.msi.present = false;
    spec.pcie.portType = hbxhw::pci::RootComplexIntegrated;
    spec.pcie.l1ss = false;
    spec.pcie.dsn = false;
    spec.msix.tableSize = config_.msixVectors;
    spec.msix.tableBir = 4;
    spec.msix.tableOffset = 0;
    spec.msix.pbaBir = 4;
    // A table entry is 16 bytes, so the maximum of 64 vectors ends at 0x400, below the PBA.
    spec.msix.pbaOffset = 0x800;
    function_ = std::make_shared<PciFunction>(spec);
    function_->setBarHandler(this);
    function_->poke32(0x40, config_.restrictionSupported ? 1 : 0);
    function_->poke32(0x44, (config_.selector & 3) << 8);
    function_->poke32(0xC8, config_.firstBus1 | config_.lastBus1 << 8);
    function_->poke32(0xCC, config_.firstBus2 | config_.lastBus2 << 8);
    function_->poke32(0xD0, config_.domain1MemoryBytes);
    // The sizes of the three BARs as powers of two (configuration window,
    // memory window, register block), for firmware that walks the window.
    auto log2 = [](uint64_t size) {
        uint32_t n = 0;
        while (n < 63 && (uint64_t{1} << (n + 1)) <= size) ++n;
        return n;
    };
    // log2 rounds down. The default sizes of 256 MiB, 64 MiB and 16 KiB give 28, 26 and 14, packed
    // as 0x000E1A1C.
    function_->poke32(0x4C, log2(config_.bar0Size) | log2(config_.bar1Size) << 8 | log2(config_.bar2Size) << 16);

    // Both fabrics exist whatever the selector is; without selector 3 no window access is routed
    // to the second.
    domains_[0] = std::make_unique<PciFabric>(0);
    domains_[1] = std::make_unique<PciFabric>(128);
    for (auto& d : domains_)
        d->onMessage = [this](uint64_t address, uint32_t data, PciFunction& source) {
            messageWrite(address, data, source);
        };
    for (unsigned i = 0; i < 3; ++i) windows_[i].owner = this;
}

JoxController::~JoxController() { detach(); }

uint64_t JoxController::barBase(unsigned bar) const {
    return bar == 0 ? config_.bar0Address : bar == 1 ? config_.bar1Address : config_.bar2Address;
}

void JoxController::attach() {
    if (attached_) return;
    // The platform firmware placed the BARs and enabled the function.
    for (unsigned i = 0; i < 3; ++i) {
        uint64_t base = barBase(i);
        function_->write32(0x10 + 4 * kBarRegister[i], static_cast<uint32_t>(base));
        function_->write32(0x14 + 4 * kBarRegister[i], static_cast<uint32_t>(base >> 32));
    }
    function_->write16(0x04, 0x0006);
    function_->attach(config_.systemBus, config_.slot);
    auto& space = hbxos::MmioSpace::instance();
    const uint64_t sizes[3] = {config_.bar0Size, config_.bar1Size, config_.bar2Size};
    for (unsigned i = 0; i < 3; ++i) {
        windows_[i].base = barBase(i);
        space.claim(windows_[i].base, sizes[i], &windows_[i]);
    }
    attached_ = true;
}

void JoxController::detach() {
    if (!attached_) return;
    auto& space = hbxos::MmioSpace::instance();
    for (auto& w : windows_) space.releaseAll(&w);
    // The destructor also comes through here, possibly with no machine current; then there is no
    // firmware to unregister from.
    if (hbxos::Machine::current()) hbxos::Firmware::current().detachPciFunction(config_.systemBus, config_.slot);
    attached_ = false;
}

uint64_t JoxController::Window::mmioRead(uint64_t offset, unsigned bytes) {
    ++owner->barAccesses_;
    // The handler gets an offset into its window, while function_ is given full addresses, so the
    // base is added back.
    return owner->function_->mmioRead(base + offset, bytes);
}

void JoxController::Window::mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) {
    ++owner->barAccesses_;
    owner->function_->mmioWrite(base + offset, bytes, value);
}

bool JoxController::configTarget(uint64_t offset, unsigned* domain, uint8_t* bus) const {
    if (offset >= config_.bar0Size) return false;
    uint64_t mb = offset / kMiB;
    auto give = [&](unsigned d, uint64_t b) {
        // Without this check bus 256 would wrap to bus 0 in the cast.
        if (b > 255) return false;
        *domain = d;
        *bus = static_cast<uint8_t>(b);
        return true;
    };
    if (mb == 0) return give(0, 0);
    // Value 4 falls to the default case, where megabyte n is simply bus n of domain 0.
    unsigned selector = config_.restrictionSupported ? (config_.selector & 3) : 4;
    switch (selector) {
        case 0: return mb <= 127 && give(0, mb);
        // Megabyte 1 is bus 129 and megabyte 127 is bus 255; give() refuses higher ones.
        case 1: return give(0, 128 + mb);
        case 2: return give(0, 224 + mb);
        case 3: {
            // Megabyte 0 already went to the root bus of domain 0, so megabyte 1 is the root bus
            // of domain 1.
            if (mb == 1) return give(1, 128);
            // An inverted range counts as empty. With the defaults span1 is 63, so megabytes 2 to
            // 64 reach buses 1 to 63 of domain 0, and megabytes 65 to 127 reach buses 129 to 191
            // of domain 1.
            uint64_t span1 = config_.lastBus1 >= config_.firstBus1 ? config_.lastBus1 - config_.firstBus1 + 1u : 0;
            if (mb - 2 < span1) return give(0, config_.firstBus1 + (mb - 2));
            uint64_t start2 = span1 + 2;
            uint64_t span2 = config_.lastBus2 >= config_.firstBus2 ? config_.lastBus2 - config_.firstBus2 + 1u : 0;
            if (mb >= start2 && mb - start2 < span2) return give(1, config_.firstBus2 + (mb - start2));
            return false;
        }
        default: return give(0, mb);
    }
}

PciFabric* JoxController::memoryDomain(uint64_t address) {
    if (address < config_.bar1Address || address - config_.bar1Address >= config_.bar1Size) return nullptr;
    // The split is an offset into BAR1: with the default 32 MiB, 0xC1FFFFFF belongs to domain 0
    // and 0xC2000000 to domain 1.
    if (hasSecondDomain() && address - config_.bar1Address >= config_.domain1MemoryBytes) return domains_[1].get();
    return domains_[0].get();
}

uint64_t JoxController::barRead(unsigned bar, uint64_t offset, unsigned bytes) {
    // What a read gets when nothing answers, cut to its width. Eight bytes are handled apart
    // because shifting a 64-bit value by 64 is undefined.
    const uint64_t ones = bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    if (bar == 0) {
        if (bytes == 8) return barRead(0, offset, 4) | barRead(0, offset + 4, 4) << 32;
        unsigned d;
        uint8_t bus;
        if (!configTarget(offset, &d, &bus)) return ones;
        // Offset bits 19:12 hold device and function, bits 11:0 the register: 0xE4010 is device
        // 28, function 4, register 0x10.
        unsigned devfn = static_cast<unsigned>((offset >> 12) & 0xFF);
        return domains_[d]->configRead(bus, devfn >> 3, devfn & 7, static_cast<uint32_t>(offset & 0xFFF), bytes);
    }
    if (bar == 2) {
        uint64_t address = config_.bar1Address + offset;
        PciFabric* f = memoryDomain(address);
        return f ? f->mmioRead(address, bytes) : ones;
    }
    // BAR2: inert registers that read back what was written.
    if (offset + bytes > sizeof(bar2Registers_)) return ones;
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(bar2Registers_) + offset, bytes);
    return v;
}

void JoxController::barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) {
    if (bar == 0) {
        if (bytes == 8) {
            barWrite(0, offset, 4, value & 0xFFFFFFFF);
            barWrite(0, offset + 4, 4, value >> 32);
            return;
        }
        unsigned d;
        uint8_t bus;
        if (!configTarget(offset, &d, &bus)) return;
        unsigned devfn = static_cast<unsigned>((offset >> 12) & 0xFF);
        domains_[d]->configWrite(bus, devfn >> 3, devfn & 7, static_cast<uint32_t>(offset & 0xFFF), bytes,
                                 static_cast<uint32_t>(value));
        return;
    }
    if (bar == 2) {
        uint64_t address = config_.bar1Address + offset;
        if (PciFabric* f = memoryDomain(address)) f->mmioWrite(address, bytes, value);
        return;
    }
    if (offset + bytes > sizeof(bar2Registers_)) return;
    std::memcpy(reinterpret_cast<uint8_t*>(bar2Registers_) + offset, &value, bytes);
}

void JoxController::messageWrite(uint64_t address, uint32_t data, PciFunction& source) {
    (void)data;
    // Bits 19:12 carry the message number and the other bits have to match exactly: 0xFEE05000 is
    // message 5, while 0xFEE05004 is a fault.
    if ((address & ~uint64_t{0xFF000}) == 0xFEE00000ull) {
        unsigned n = static_cast<unsigned>((address >> 12) & 0xFF);
        // A controller without MSI-X still accepts message 0.
        unsigned vectors = config_.msixVectors ? config_.msixVectors : 1;
        if (n < vectors) {
            ++messageCounts_[n];
            if (onMessage) onMessage(n);
            return;
        }
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "JOX: message write to 0x%llx by function %02x:%02x.%x (vendor %04x device %04x) is not a "
                  "controller vector",
                  static_cast<unsigned long long>(address), 0u, source.device(), source.function(),
                  source.read16(0), source.read16(2));
    fault(text);
}

void JoxController::fault(const std::string& text) {
    // Only the latest text is kept, while the count covers all faults. Both are updated even when
    // no machine is current to take the violation.
    ++faults_;
    lastFault_ = text;
    if (auto* m = hbxos::Machine::current()) m->impl().violation("device", text);
}

}  // namespace hbxhw::jox
