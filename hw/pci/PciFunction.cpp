/*
 * Models one PCI function: its configuration space, link, BAR decoding and interrupts. The space
 * is a byte array with two parallel mask arrays, one for writable bits and one for
 * write-1-to-clear bits. Software writes meet in writeDword, which applies the masks, runs the
 * register side effects in afterWrite and then calls configWritten. Memory accesses are decoded
 * against the BARs; the MSI-X table and pending bits are served here and the rest goes to the BAR
 * handler. Interrupts read the same registers to choose MSI-X, MSI or INTx, and leave through the
 * fabric's callbacks.
 */
#include "hw/pci/PciFunction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hw/pci/PciFabric.h"
#include "os/firmware/Firmware.h"
#include "os/kernel/Machine.h"

namespace hbxhw::pci {

namespace {

// Without a current machine time stands at 0, so a link training with a non-zero duration stays
// unfinished.
int64_t virtualNow() {
    auto* m = hbxos::Machine::current();
    return m ? m->now() : 0;
}

// PCI Express capability register offsets.
constexpr uint32_t kDevCap = 0x04, kDevCtl = 0x08, kDevSta = 0x0A, kLinkCap = 0x0C, kLinkCtl = 0x10,
                   kLinkSta = 0x12, kSlotCap = 0x14, kDevCap2 = 0x24, kDevCtl2 = 0x28, kLinkCap2 = 0x2C,
                   kLinkCtl2 = 0x30;

// Lets the identity constructor delegate to the one taking a full spec; everything besides
// identity and BARs keeps its default.
FunctionSpec endpointSpec(const FunctionIdentity& identity, std::vector<BarSpec> bars) {
    FunctionSpec spec;
    spec.identity = identity;
    spec.bars = std::move(bars);
    return spec;
}

}  // namespace

PciFunction::PciFunction(const FunctionIdentity& identity, std::vector<BarSpec> bars)
    : PciFunction(endpointSpec(identity, std::move(bars))) {}

// Trims the spec to what the header and capability fields can express before powerOn sizes the
// tables from it. The secondary bus of a bridge starts without a fabric; PciFabric::add supplies
// it.
PciFunction::PciFunction(FunctionSpec spec) : spec_(std::move(spec)) {
    unsigned regs = spec_.bridge ? 2 : 6;
    unsigned reg = 0;
    std::vector<BarSpec> kept;
    for (const auto& b : spec_.bars) {
        // A 64-bit BAR takes two registers. Sizes 64, 32, 64 bits land in registers 0, 2 and 3 and
        // use five of six; another 64-bit BAR no longer fits, and it and those after it are
        // dropped.
        if (reg + (b.is64 ? 2 : 1) > regs) break;
        kept.push_back(b);
        // barRegs_[i] belongs to spec_.bars[i], so both lists must keep the same length and order.
        barRegs_.push_back(reg);
        reg += b.is64 ? 2 : 1;
    }
    spec_.bars = std::move(kept);
    // The table size field has 11 bits and holds the size minus one, which allows at most 2048
    // entries.
    if (spec_.msix.tableSize > 2048) spec_.msix.tableSize = 2048;
    // The field is a power of two: 5 means 32 vectors, the most that MSI and the 32-bit
    // msiPending_ can hold.
    if (spec_.msi.multipleMessageCapable > 5) spec_.msi.multipleMessageCapable = 5;
    if (spec_.bridge) secondary_ = std::make_unique<PciBusNode>(nullptr, this);
    powerOn();
}

PciFunction::~PciFunction() = default;

// ---------------------------------------------------------------- layout

uint32_t PciFunction::raw32(uint32_t offset) const {
    // Returns the stored bytes without the presence check, the link refresh or the live MSI
    // pending bits that read8 adds.
    uint32_t v;
    std::memcpy(&v, &space_[offset], 4);
    return v;
}
void PciFunction::put32(uint32_t offset, uint32_t value) {
    // Internal stores ignore the write masks, so they can set read-only registers. The offset may
    // be a BAR, command or window register, so remembered decoding is dropped each time.
    decodingChanged();
    std::memcpy(&space_[offset], &value, 4);
}
void PciFunction::put16(uint32_t offset, uint16_t value) {
    decodingChanged();
    std::memcpy(&space_[offset], &value, 2);
}

// Spreads the masks over bytes, lowest first, replacing what was there: w1c 0xF900 at 0x06 puts
// 0x00 at 0x06 and 0xF9 at 0x07. Bits in neither mask stay read-only for software.
void PciFunction::setMask(uint32_t offset, uint32_t bytes, uint64_t writable, uint64_t w1c) {
    for (uint32_t i = 0; i < bytes; ++i) {
        writable_[offset + i] = static_cast<uint8_t>(writable >> (8 * i));
        w1c_[offset + i] = static_cast<uint8_t>(w1c >> (8 * i));
    }
}

// Returns registers, MSI-X table and pending interrupts to their initial state. Placement on the
// bus, presence, link state and the reset count survive.
void PciFunction::powerOn() {
    decodingChanged();
    space_.fill(0);
    writable_.fill(0);
    w1c_.fill(0);
    msiPending_ = 0;
    intx_ = false;
    // Each entry is four words: address low, address high, data and vector control.
    msixTable_.assign(spec_.msix.tableSize * 4, 0);
    for (unsigned e = 0; e < spec_.msix.tableSize; ++e) msixTable_[e * 4 + 3] = 1;  // vector masked
    // One pending bit per vector in 64-bit words, rounded up: 65 vectors need two words.
    msixPba_.assign((spec_.msix.tableSize + 63) / 64, 0);
    layOut();
}

// Fills in registers and masks from the spec. It expects the arrays to be zeroed, since it writes
// only what differs from zero, and it applies the poked values last so that they override the
// layout.
void PciFunction::layOut() {
    decodingChanged();
    const auto& id = spec_.identity;
    const bool bridge = spec_.bridge;
    put16(0x00, id.vendorId);
    put16(0x02, id.deviceId);
    setMask(0x04, 2, 0x0547);                 // I/O, memory, bus master, parity, SERR, INTx disable
    setMask(0x06, 2, 0, 0xF900);              // error bits are write-1-to-clear
    space_[0x08] = id.revision;
    space_[0x09] = id.progIf;
    space_[0x0A] = id.subclass;
    space_[0x0B] = id.baseClass;
    setMask(0x0C, 1, 0xFF);                   // cache line size
    space_[0x0E] = bridge ? 0x01 : 0x00;
    for (size_t i = 0; i < spec_.bars.size(); ++i) {
        const auto& b = spec_.bars[i];
        if (b.size == 0) continue;  // an unimplemented register (reads 0)
        uint32_t reg = 0x10 + 4 * barRegs_[i];
        // The size must be a power of two. For 0x4000 the low mask is 0xFFFFC000, so after an
        // all-ones write the address bits read back as 0xFFFFC000, from which software works out
        // the size.
        uint64_t mask = ~(b.size - 1) & ~uint64_t{0xF};
        put32(reg, b.is64 ? 0x4u : 0x0u);
        setMask(reg, 4, static_cast<uint32_t>(mask));
        if (b.is64) setMask(reg + 4, 4, static_cast<uint32_t>(mask >> 32));
    }
    if (bridge) {
        setMask(0x18, 3, 0xFFFFFF);           // primary, secondary, subordinate
        setMask(0x1E, 2, 0, 0xF900);          // secondary status
        // Base field 0xFFF0 with limit field 0 means base 0xFFF00000 above limit 0x000FFFFF, which
        // windowContains treats as empty.
        put32(0x20, 0x0000FFF0);              // memory window closed
        setMask(0x20, 4, 0xFFF0FFF0);
        // The low 1 in each half says 64-bit; the mask below leaves those type bits read-only.
        put32(0x24, 0x0001FFF1);              // 64-bit prefetchable window, closed
        setMask(0x24, 4, 0xFFF0FFF0);
        // Upper 32 bits of the prefetchable base and limit.
        setMask(0x28, 8, ~uint64_t{0});
        setMask(0x3E, 2, 0x0043);             // bridge control: parity, SERR, secondary reset
    } else {
        put16(0x2C, id.subsystemVendorId);
        put16(0x2E, id.subsystemId);
    }
    setMask(0x3C, 1, 0xFF);
    space_[0x3D] = 0x01;                      // INTA#

    // Capability list, in this order when present.
    std::vector<uint8_t> caps;
    if (spec_.powerManagement) caps.push_back(kPmCapability);
    if (spec_.msi.present) caps.push_back(kMsiCapability);
    if (spec_.pcie.present) caps.push_back(kPcieCapability);
    if (spec_.msix.tableSize) caps.push_back(kMsixCapability);
    if (!caps.empty()) {
        // Status bit 4 tells software that the pointer at 0x34 is valid.
        space_[0x06] |= 0x10;
        space_[0x34] = caps[0];
    }
    // Gives the offset of the following capability, or 0 at the end. The argument must be in the
    // list, which holds because each block below tests the condition that added its entry.
    auto next = [&](uint8_t at) {
        auto it = std::find(caps.begin(), caps.end(), at);
        return (it + 1 == caps.end()) ? uint8_t{0} : *(it + 1);
    };
    if (spec_.powerManagement) {
        const uint32_t c = kPmCapability;
        space_[c] = 0x01;
        space_[c + 1] = next(c);
        put16(c + 2, 0x0003);                 // version 3
        space_[c + 4] = spec_.noSoftReset ? 0x08 : 0x00;
        setMask(c + 4, 2, 0x0103, 0x8000);    // power state, PME enable; PME status
    }
    if (spec_.msi.present) {
        const uint32_t c = kMsiCapability;
        space_[c] = 0x05;
        space_[c + 1] = next(c);
        // The capable field sits in bits 3:1, so 5 becomes 0x0A.
        uint16_t control = static_cast<uint16_t>(spec_.msi.multipleMessageCapable << 1);
        if (spec_.msi.is64) control |= 0x0080;
        if (spec_.msi.perVectorMask) control |= 0x0100;
        put16(c + 2, control);
        setMask(c + 2, 2, 0x0071);            // enable, multiple message enable
        setMask(c + 4, 4, 0xFFFFFFFC);
        // With 64-bit addresses the upper half takes offset 8 and moves the data register from 8
        // to 0x0C. The mask register follows four bytes after the data.
        uint32_t data = spec_.msi.is64 ? c + 0x0C : c + 0x08;
        if (spec_.msi.is64) setMask(c + 8, 4, 0xFFFFFFFF);
        setMask(data, 2, 0xFFFF);
        if (spec_.msi.perVectorMask) {
            uint32_t vectors = 1u << spec_.msi.multipleMessageCapable;
            // Only the bits of offered vectors are writable: capable value 3 gives 8 vectors and
            // mask 0xFF. For 32 the shift would be undefined, hence the separate case.
            setMask(data + 4, 4, vectors >= 32 ? 0xFFFFFFFF : (1u << vectors) - 1);
        }
    }
    if (spec_.pcie.present) {
        const auto& p = spec_.pcie;
        const uint32_t c = kPcieCapability;
        space_[c] = 0x10;
        space_[c + 1] = next(c);
        put16(c + 2, static_cast<uint16_t>(0x2 | (p.portType << 4) | (p.slotImplemented ? 0x100 : 0)));
        uint32_t devCap = (p.maxPayloadSupported & 7) | (p.l0sAcceptable & 7) << 6 | (p.l1Acceptable & 7) << 9;
        if (p.roleBasedError) devCap |= 1u << 15;
        // Function level reset is not offered on a bridge; writeDword tests the same two
        // conditions before it acts.
        if (p.flr && !bridge) devCap |= 1u << 28;
        put32(c + kDevCap, devCap);
        put16(c + kDevCtl, 0x2810);           // max read request 512, relaxed ordering... defaults
        // Bit 15 starts a function level reset and is left out, so it reads 0; writeDword looks at
        // the written value instead.
        setMask(c + kDevCtl, 2, 0x7FFF);
        setMask(c + kDevSta, 2, 0, 0x000F);
        bool downstream = p.portType == RootPort || p.portType == SwitchDownstream;
        // Speed fills bits 3:0 and width bits 9:4, so speed 4 with four lanes starts as 0x44.
        uint32_t linkCap = (p.maxLinkSpeed & 0xF) | (p.maxLinkWidth & 0x3F) << 4 | (p.aspmSupport & 3) << 10 |
                           (p.l0sExitLatency & 7) << 12 | (p.l1ExitLatency & 7) << 15;
        if (p.clockPm) linkCap |= 1u << 18;
        if (downstream) linkCap |= 1u << 20;  // data link layer active reporting
        put32(c + kLinkCap, linkCap);
        setMask(c + kLinkCtl, 2, 0x00DB | (p.clockPm ? 0x100 : 0));  // not retrain: it is a command
        setMask(c + kLinkSta, 2, 0, 0xC000);
        if (p.slotImplemented) put32(c + kSlotCap, 0x00080000);
        uint32_t devCap2 = 0xF;               // completion timeout ranges
        if (p.ltr) devCap2 |= 1u << 11;
        put32(c + kDevCap2, devCap2);
        setMask(c + kDevCtl2, 2, 0x000F | (p.ltr ? 0x400 : 0));
        uint32_t speeds = 0;
        // Bit s stands for speed s, and bit 0 is unused: a maximum of 4 gives 0x1E.
        for (unsigned s = 1; s <= p.maxLinkSpeed && s <= 7; ++s) speeds |= 1u << s;
        put32(c + kLinkCap2, speeds);
        // The target speed starts at the port's maximum; refreshLinkStatus caps the rate with it
        // when a training ends.
        put16(c + kLinkCtl2, static_cast<uint16_t>(p.maxLinkSpeed & 0xF));
        setMask(c + kLinkCtl2, 2, 0x0FFF);
    }
    if (spec_.msix.tableSize) {
        const auto& x = spec_.msix;
        const uint32_t c = kMsixCapability;
        space_[c] = 0x11;
        space_[c + 1] = next(c);
        // Encoded as size minus one, so 33 entries are stored as 0x20.
        put16(c + 2, static_cast<uint16_t>((x.tableSize - 1) & 0x7FF));
        setMask(c + 2, 2, 0xC000);            // enable, function mask
        // The low three bits name the BAR, so the table must start on an 8-byte boundary.
        put32(c + 4, (x.tableOffset & ~7u) | (x.tableBir & 7));
        put32(c + 8, (x.pbaOffset & ~7u) | (x.pbaBir & 7));
    }
    // Extended capabilities.
    if (spec_.pcie.present) {
        const auto& p = spec_.pcie;
        std::vector<std::pair<uint16_t, uint16_t>> ext;  // offset, id
        if (p.dsn) ext.push_back({kDsnCapability, 0x0003});
        if (p.ltrExtended && p.ltr) ext.push_back({kLtrCapability, 0x0018});
        if (p.l1ss) ext.push_back({kL1ssCapability, 0x001E});
        if (p.ptm) ext.push_back({kPtmCapability, 0x001F});
        for (size_t i = 0; i < ext.size(); ++i) {
            uint32_t nextOffset = i + 1 < ext.size() ? ext[i + 1].first : 0;
            // The header holds the id in bits 15:0, version 1 in bits 19:16 and the next offset
            // from bit 20; the last entry points to 0.
            put32(ext[i].first, ext[i].second | 1u << 16 | nextOffset << 20);
        }
        if (p.dsn) {
            put32(kDsnCapability + 4, static_cast<uint32_t>(p.serialNumber));
            put32(kDsnCapability + 8, static_cast<uint32_t>(p.serialNumber >> 32));
        }
        if (p.ltrExtended && p.ltr) setMask(kLtrCapability + 4, 4, 0x1FFF1FFF);
        if (p.l1ss) {
            put32(kL1ssCapability + 4, p.l1ssCapabilities);
            // Software can enable only the substates the capability offers: capability bits 0x5
            // give the mask 0xE3FFFF05.
            uint32_t enables = p.l1ssCapabilities & 0xF;
            setMask(kL1ssCapability + 8, 4, 0xE3FFFF00u | enables);
            setMask(kL1ssCapability + 12, 4, 0xFB);
        }
        if (p.ptm) {
            put32(kPtmCapability + 4, 0x1);   // requester capable
            setMask(kPtmCapability + 8, 4, 0xFF03);
        }
    }
    // Without any extended capability the header at 0x100 reads 0 (the list is empty).
    for (const auto& [offset, value] : pokes_) put32(offset, value);
}

// The value is also recorded, so layOut writes it again after each reset; of two pokes at one
// offset the later wins. Write masks stay as they are.
void PciFunction::poke32(uint32_t offset, uint32_t value) {
    offset &= ~3u;
    if (offset >= kConfigBytes) return;
    pokes_.push_back({offset, value});
    put32(offset, value);
}

void PciFunction::reset() {
    // The count is how an owner learns of the reset, as NvmeFunction does by comparing it, since
    // configWritten is not called from here.
    ++resets_;
    powerOn();
}

// Leaves the configuration space as it is and changes only visibility and link state. A returning
// function gets the best common rate at once, unless a training is running or set to stall.
void PciFunction::setPresent(bool present) {
    decodingChanged();
    present_ = present;
    if (LinkState* l = upstreamLink()) {
        if (!present) {
            l->speed = 0;
            l->width = 0;
        } else if (l->trainingUntil < 0 && !l->stallTraining) {
            PciFunction* port = upstreamBridge();
            l->speed = std::min(spec_.pcie.maxLinkSpeed, port->spec_.pcie.maxLinkSpeed);
            l->width = std::min(spec_.pcie.maxLinkWidth, port->spec_.pcie.maxLinkWidth);
            l->stalled = false;
        }
    }
}

// ---------------------------------------------------------------- configuration access

uint8_t PciFunction::read8(uint32_t offset) const {
    if (!present_ || offset >= kConfigBytes) return 0xFF;
    // Link status is worked out at the moment it is read, because a training ends by the passing
    // of time and not by an event.
    if (spec_.pcie.present && offset >= kPcieCapability + kLinkSta && offset < kPcieCapability + kLinkSta + 2)
        refreshLinkStatus();
    if (spec_.msi.present && spec_.msi.perVectorMask) {
        // The pending register follows the mask register, at 0x14 with 64-bit addresses and 0x10
        // without. Its value lives in msiPending_, not in the byte array.
        uint32_t pending = kMsiCapability + (spec_.msi.is64 ? 0x14 : 0x10);
        if (offset >= pending && offset < pending + 4) return static_cast<uint8_t>(msiPending_ >> (8 * (offset - pending)));
    }
    return space_[offset];
}

uint16_t PciFunction::read16(uint32_t offset) const {
    // Built from single bytes so that computed registers are right at odd offsets too, and bytes
    // past the end read as 0xFF.
    return static_cast<uint16_t>(read8(offset) | read8(offset + 1) << 8);
}

uint32_t PciFunction::read32(uint32_t offset) const {
    return static_cast<uint32_t>(read16(offset)) | static_cast<uint32_t>(read16(offset + 2)) << 16;
}

void PciFunction::read(uint32_t offset, void* out, uint32_t bytes) const {
    auto* p = static_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < bytes; ++i) p[i] = read8(offset + i);
}

void PciFunction::write32(uint32_t offset, uint32_t value) {
    // The low two offset bits are dropped; the access covers the aligned dword.
    writeDword(offset & ~3u, value, 0xF);
}

void PciFunction::write16(uint32_t offset, uint16_t value) {
    // For offset 0x06 the value moves up 16 bits with byte enables 0xC. The enables keep a command
    // write from touching the write-1-to-clear status bits in the same dword.
    unsigned shift = (offset & 2) * 8;
    writeDword(offset & ~3u, static_cast<uint32_t>(value) << shift, 0x3u << (offset & 2));
}

void PciFunction::write8(uint32_t offset, uint8_t value) {
    unsigned shift = (offset & 3) * 8;
    writeDword(offset & ~3u, static_cast<uint32_t>(value) << shift, 0x1u << (offset & 3));
}

// Every software write ends up here. Bits outside the enabled bytes and the masks keep their
// value.
void PciFunction::writeDword(uint32_t dword, uint32_t value, uint32_t byteEnables) {
    decodingChanged();
    if (!present_ || dword >= kConfigBytes) return;
    uint32_t old = raw32(dword);
    for (unsigned i = 0; i < 4; ++i) {
        if (!(byteEnables & (1u << i))) continue;
        uint8_t v = static_cast<uint8_t>(value >> (8 * i));
        uint8_t& b = space_[dword + i];
        b = static_cast<uint8_t>((b & ~writable_[dword + i]) | (v & writable_[dword + i]));
        // Runs after the normal bits are merged: a 1 written to a write-1-to-clear bit clears it,
        // and a 0 leaves it alone.
        b = static_cast<uint8_t>(b & ~(v & w1c_[dword + i]));
    }
    // Commands carried by writes (retrain, function reset) act on the written value.
    if (spec_.pcie.present) {
        const uint32_t c = kPcieCapability;
        if (dword == c + kLinkCtl && (byteEnables & 1) && (value & 0x20)) retrainLink();
        // The command bit lies in the second byte, so that byte must be enabled.
        if (dword == c + kDevCtl && (byteEnables & 2) && (value & 0x8000) && spec_.pcie.flr && !spec_.bridge) {
            reset();
            // The space has just been rebuilt, so the side effects of the old write no longer
            // apply.
            return;
        }
    }
    // Side effects come first, so that the hook sees the final registers, for example after a
    // power state change has reset the function.
    afterWrite(dword, old);
    configWritten(dword);
}

void PciFunction::afterWrite(uint32_t dword, uint32_t old) {
    if (spec_.powerManagement && dword == kPmCapability + 4u) {
        // The previous state comes from the dword saved before the write, because the new one is
        // already stored.
        unsigned from = old & 3, to = space_[dword] & 3;
        if (to == 1 || to == 2) {  // D1/D2 not supported: the write is ignored
            space_[dword] = static_cast<uint8_t>((space_[dword] & ~3u) | from);
        } else if (from == 3 && to == 0 && !spec_.noSoftReset) {
            // Counted like any other reset, so owners comparing resets() notice it. The rebuilt
            // space reads D0.
            ++resets_;
            powerOn();  // D3hot -> D0 without No_Soft_Reset: internal reset
        }
        return;
    }
    if (spec_.msix.tableSize && dword == kMsixCapability) {
        // Either the enable bit or the function mask may have changed, and messages held back by
        // them can now go out.
        sendPendingMsix();
        return;
    }
    if (spec_.msi.present && spec_.msi.perVectorMask &&
        dword == kMsiCapability + (spec_.msi.is64 ? 0x10u : 0x0Cu)) {
        uint32_t mask = raw32(dword);
        // Pending 0b0110 with mask 0b0100 fires vector 1 and leaves vector 2 waiting.
        uint32_t fire = msiPending_ & ~mask;
        for (unsigned v = 0; v < 32 && fire; ++v) {
            if (fire & (1u << v)) {
                // Cleared before raising, because raiseInterrupt may mark the vector pending
                // again.
                msiPending_ &= ~(1u << v);
                fire &= ~(1u << v);
                raiseInterrupt(v);
            }
        }
    }
}

unsigned PciFunction::powerState() const {
    // A function without the capability counts as being in D0.
    if (!spec_.powerManagement) return 0;
    return space_[kPmCapability + 4] & 3;
}

// Outside D0 the function neither answers memory requests nor masters the bus, whatever the
// command register says.
bool PciFunction::memoryDecodeEnabled() const { return present_ && (raw32(0x04) & 0x2) && powerState() == 0; }
bool PciFunction::busMasterEnabled() const { return present_ && (raw32(0x04) & 0x4) && powerState() == 0; }

// Turns a BAR register number into an index into spec_.bars. The upper half of a 64-bit BAR has no
// entry of its own and gives -1.
int PciFunction::barIndexAt(unsigned reg) const {
    for (size_t i = 0; i < barRegs_.size(); ++i)
        if (barRegs_[i] == reg) return static_cast<int>(i);
    return -1;
}

// The argument is a register number, not a position in the spec. Zero stands for absent, unknown
// or not yet assigned.
uint64_t PciFunction::barAddress(unsigned index) const {
    int i = barIndexAt(index);
    if (i < 0 || !present_) return 0;
    // The low four bits hold type flags, not address.
    uint64_t low = raw32(0x10 + 4 * index) & ~0xFull;
    uint64_t high = spec_.bars[i].is64 ? raw32(0x14 + 4 * index) : 0;
    return low | high << 32;
}

uint64_t PciFunction::barSize(unsigned index) const {
    int i = barIndexAt(index);
    return i < 0 ? 0 : spec_.bars[i].size;
}

// The callback keeps a pointer to this function, which must outlive its use. Reads go through
// read(), so an absent function shows 0xFF.
void PciFunction::attach(uint32_t bus, uint32_t slot) {
    hbxos::Firmware::current().attachPciFunction(
        bus, slot, [this](uint32_t offset, void* out, uint32_t bytes) { read(offset, out, bytes); });
}

// ---------------------------------------------------------------- topology and link

PciFunction* PciFunction::upstreamBridge() const { return bus_ ? bus_->bridge() : nullptr; }

// The link state is kept in the downstream port, and both ends look at that one copy. Null means
// there is no modelled link above, as on the root bus.
LinkState* PciFunction::upstreamLink() const {
    PciFunction* up = upstreamBridge();
    if (!up || !up->spec_.pcie.present) return nullptr;
    unsigned t = up->spec_.pcie.portType;
    return (t == RootPort || t == SwitchDownstream) ? &up->link_ : nullptr;
}

void PciFunction::retrainLink() {
    unsigned t = spec_.pcie.portType;
    if (t != RootPort && t != SwitchDownstream) return;  // only downstream ports train their link
    PciFunction* below = secondary_ ? secondary_->find(0, 0) : nullptr;
    ++link_.trainings;
    // Only the end time is set here; the first link status read after it completes the training.
    // Until then the old speed and width stay visible.
    link_.trainingUntil = virtualNow() + link_.trainingTime100ns;
    // With nothing present below, the training does not finish by itself and the training bit
    // stays set.
    link_.stalled = link_.stallTraining || !below || !below->present();
}

void PciFunction::refreshLinkStatus() const {
    const uint32_t c = kPcieCapability;
    unsigned t = spec_.pcie.portType;
    LinkState* l = (t == RootPort || t == SwitchDownstream) ? &link_ : upstreamLink();
    // The top two bits belong to software, which clears them by writing 1, so they are carried
    // over while the rest is recomputed.
    uint16_t status = static_cast<uint16_t>(raw32(c + kLinkSta) & 0xC000);
    if (spec_.pcie.slotClock) status |= 0x1000;
    if (!l) {
        // A link we do not model (the root complex side of a switch's own ports): trained at
        // the function's own maximum.
        status |= static_cast<uint16_t>((spec_.pcie.maxLinkSpeed & 0xF) | (spec_.pcie.maxLinkWidth & 0x3F) << 4);
        std::memcpy(const_cast<uint8_t*>(&space_[c + kLinkSta]), &status, 2);
        return;
    }
    if (l->trainingUntil >= 0 && !l->stalled && virtualNow() >= l->trainingUntil) {
        // Training done: the rate both ends support, capped by the port's target link speed.
        const PciFunction* port = (t == RootPort || t == SwitchDownstream) ? this : upstreamBridge();
        const PciFunction* below = port->secondary_ ? port->secondary_->find(0, 0) : nullptr;
        unsigned target = port->raw32(c + kLinkCtl2) & 0xF;
        // A target of 0 is taken as 1. With target 2, a port maximum of 4 and 3 below, the link
        // comes up at speed 2.
        unsigned speed = std::min(port->spec_.pcie.maxLinkSpeed, target ? target : 1u);
        unsigned width = port->spec_.pcie.maxLinkWidth;
        if (below) {
            speed = std::min(speed, below->spec_.pcie.maxLinkSpeed);
            width = std::min(width, below->spec_.pcie.maxLinkWidth);
        }
        l->speed = speed;
        l->width = width;
        l->trainingUntil = -1;
    }
    // Speed 3 with four lanes gives 0x43.
    status |= static_cast<uint16_t>((l->speed & 0xF) | (l->width & 0x3F) << 4);
    // Bit 11 reports that training is in progress.
    if (l->trainingUntil >= 0) status |= 0x0800;
    if (l->speed) status |= 0x2000;  // data link layer active
    std::memcpy(const_cast<uint8_t*>(&space_[c + kLinkSta]), &status, 2);
}

// ---------------------------------------------------------------- memory space

bool PciFunction::decodes(uint64_t address, unsigned* bar, uint64_t* offset) const {
    // Front end to decodeWalk that remembers hits per slot until the shared epoch moves. Misses
    // are not remembered and walk the BARs each time. The outputs may be null and are written only
    // on a hit.
    const uint64_t epoch = decodeEpoch();
    if (epoch != decodeMemoEpoch_) {
        decodeMemo_.fill(DecodeMemo{});
        decodeMemoEpoch_ = epoch;
    }
    DecodeMemo& slot = decodeMemo_[decodeSlot(address)];
    if (slot.hit && slot.address == address) {
        if (bar) *bar = slot.bar;
        if (offset) *offset = slot.offset;
        return true;
    }
    DecodeMemo m;
    if (!decodeWalk(address, &m.bar, &m.offset)) return false;
    m.address = address;
    m.hit = true;
    slot = m;
    if (bar) *bar = m.bar;
    if (offset) *offset = m.offset;
    return true;
}

bool PciFunction::decodeWalk(uint64_t address, unsigned* bar, uint64_t* offset) const {
    if (!memoryDecodeEnabled()) return false;
    for (size_t i = 0; i < spec_.bars.size(); ++i) {
        // The BAR reported to callers is the register number, not the list index.
        uint64_t base = barAddress(barRegs_[i]);
        if (base == 0 || spec_.bars[i].size == 0) continue;  // never assigned, or unimplemented
        // Comparing the difference with the size avoids an overflow in base plus size. Base
        // 0xFE000000 and address 0xFE001000 give offset 0x1000.
        if (address >= base && address - base < spec_.bars[i].size) {
            if (bar) *bar = barRegs_[i];
            if (offset) *offset = address - base;
            return true;
        }
    }
    return false;
}

// Does no range check; callers compare the entry with the table size first.
uint32_t PciFunction::msixWord(unsigned entry, unsigned word) const { return msixTable_[entry * 4 + word]; }

uint64_t PciFunction::mmioRead(uint64_t address, unsigned bytes) {
    unsigned bar;
    uint64_t offset;
    // Four bytes shift by 32 and give 0xFFFFFFFF; the width must be 1 to 8.
    if (!decodes(address, &bar, &offset)) return ~uint64_t{0} >> (64 - 8 * bytes);
    const auto& x = spec_.msix;
    if (x.tableSize) {
        // Checked ahead of the handler, so the device model does not see accesses to the table or
        // the pending bits.
        if (bar == x.tableBir && offset >= x.tableOffset && offset < x.tableOffset + 16ull * x.tableSize) {
            uint64_t rel = offset - x.tableOffset;
            // Offset 0x14 in the table is word 5, the upper address of entry 1.
            unsigned word = static_cast<unsigned>(rel / 4);
            uint64_t v = msixTable_[word];
            if (bytes == 8 && word + 1 < msixTable_.size()) v |= uint64_t{msixTable_[word + 1]} << 32;
            // A 2-byte read at 0x16 picks word 5 and shifts it by 16 to return its upper half.
            return bytes >= 4 ? v : (v >> (8 * (rel & 3))) & ((1ull << (8 * bytes)) - 1);
        }
        if (bar == x.pbaBir && offset >= x.pbaOffset && offset < x.pbaOffset + 8ull * msixPba_.size()) {
            uint64_t rel = offset - x.pbaOffset;
            // Each 64-bit word covers 64 vectors; the shift selects the byte within it.
            uint64_t v = msixPba_[rel / 8] >> (8 * (rel & 7));
            return bytes == 8 ? v : v & ((1ull << (8 * bytes)) - 1);
        }
    }
    // The handler gets the offset within the BAR. Without a handler the read returns 0.
    return handler_ ? handler_->barRead(bar, offset, bytes) : 0;
}

void PciFunction::mmioWrite(uint64_t address, unsigned bytes, uint64_t value) {
    unsigned bar;
    uint64_t offset;
    if (!decodes(address, &bar, &offset)) return;
    const auto& x = spec_.msix;
    if (x.tableSize && bar == x.tableBir && offset >= x.tableOffset &&
        offset < x.tableOffset + 16ull * x.tableSize) {
        uint64_t rel = offset - x.tableOffset;
        unsigned word = static_cast<unsigned>(rel / 4);
        // The table changes only in whole words; an 8-byte write fills two.
        if (bytes >= 4) {
            msixTable_[word] = static_cast<uint32_t>(value);
            if (bytes == 8 && word + 1 < msixTable_.size()) msixTable_[word + 1] = static_cast<uint32_t>(value >> 32);
        }
        // Only the vector control's mask bit and reserved bits beyond it matter; keep bit 0 only.
        for (unsigned e = 0; e < x.tableSize; ++e) msixTable_[e * 4 + 3] &= 1;
        // The write may have unmasked an entry whose message is waiting.
        sendPendingMsix();
        return;
    }
    if (x.tableSize && bar == x.pbaBir && offset >= x.pbaOffset && offset < x.pbaOffset + 8ull * msixPba_.size())
        return;  // read-only
    if (handler_) handler_->barWrite(bar, offset, bytes, value);
}

// ---------------------------------------------------------------- messages

bool PciFunction::msixEnabled() const {
    // Message control is the upper half of this dword, so its enable bit 15 appears as bit 31, and
    // the function mask used further down as bit 30.
    return spec_.msix.tableSize && present_ && (raw32(kMsixCapability) & 0x80000000u);
}

// The MSI enable is bit 0 of message control, which is bit 16 here.
bool PciFunction::msiEnabled() const {
    return spec_.msi.present && present_ && (raw32(kMsiCapability) & 0x00010000u);
}

bool PciFunction::msixEntryMasked(unsigned entry) const {
    // An entry beyond the table counts as masked, so nothing is sent for it.
    return entry >= spec_.msix.tableSize || (msixWord(entry, 3) & 1);
}

bool PciFunction::msixPending(unsigned entry) const {
    return entry < spec_.msix.tableSize && (msixPba_[entry / 64] >> (entry % 64) & 1);
}

uint64_t PciFunction::msixEntryAddress(unsigned entry) const {
    if (entry >= spec_.msix.tableSize) return 0;
    return msixWord(entry, 0) | uint64_t{msixWord(entry, 1)} << 32;
}

uint32_t PciFunction::msixEntryData(unsigned entry) const {
    return entry < spec_.msix.tableSize ? msixWord(entry, 2) : 0;
}

// Sends the messages held back while masked, lowest vector first. It is safe to call after any
// relevant write, since it tests enable, function mask and entry mask itself.
void PciFunction::sendPendingMsix() {
    if (!msixEnabled() || (raw32(kMsixCapability) & 0x40000000u)) return;
    for (unsigned e = 0; e < spec_.msix.tableSize; ++e) {
        if (msixPending(e) && !msixEntryMasked(e)) {
            // Cleared before delivery, so that an interrupt raised again from the message callback
            // keeps its new pending bit.
            msixPba_[e / 64] &= ~(1ull << (e % 64));
            deliver(msixEntryAddress(e), msixEntryData(e));
        }
    }
}

// Tries MSI-X first, then MSI, then INTx, the order NvmeFunction also uses to report the mode.
// What cannot be sent is either kept pending, when only a mask stands in the way, or counted as
// dropped.
void PciFunction::raiseInterrupt(unsigned vector) {
    if (!present_ || powerState() != 0) {
        ++droppedMessages_;
        return;
    }
    if (msixEnabled()) {
        if (vector >= spec_.msix.tableSize) {
            ++droppedMessages_;
            return;
        }
        bool functionMask = raw32(kMsixCapability) & 0x40000000u;
        if (functionMask || msixEntryMasked(vector)) {
            // Pending is one bit, so several raises while masked end in a single message.
            msixPba_[vector / 64] |= 1ull << (vector % 64);
            return;
        }
        deliver(msixEntryAddress(vector), msixEntryData(vector));
        return;
    }
    if (msiEnabled()) {
        const uint32_t c = kMsiCapability;
        // Bits 22:20 hold the enabled count as a power of two: 3 means 8 vectors.
        unsigned enabled = 1u << ((raw32(c) >> 20) & 7);
        if (vector >= enabled) {
            ++droppedMessages_;
            return;
        }
        if (spec_.msi.perVectorMask) {
            uint32_t mask = raw32(c + (spec_.msi.is64 ? 0x10 : 0x0C));
            if (mask & (1u << vector)) {
                msiPending_ |= 1u << vector;
                return;
            }
        }
        uint64_t address = raw32(c + 4);
        if (spec_.msi.is64) address |= uint64_t{raw32(c + 8)} << 32;
        uint32_t data = raw32(c + (spec_.msi.is64 ? 0x0C : 0x08)) & 0xFFFF;
        // The vector replaces the low bits of the data. With 8 vectors enabled, data 0x0040 and
        // vector 5 give 0x0045.
        data = (data & ~(enabled - 1)) | vector;
        deliver(address, data);
        return;
    }
    // Command bit 10 disables INTx.
    if (raw32(0x04) & 0x400) {
        ++droppedMessages_;
        return;
    }
    // INTx is a level: it stays asserted, with status bit 3 set, until clearIntx. The vector
    // number is not passed on.
    intx_ = true;
    space_[0x06] |= 0x08;
    PciFabric* fabric = bus_ ? bus_->fabric() : nullptr;
    if (fabric && fabric->onIntx) fabric->onIntx(*this);
}

void PciFunction::clearIntx() {
    intx_ = false;
    space_[0x06] &= static_cast<uint8_t>(~0x08);
}

void PciFunction::deliver(uint64_t address, uint32_t data) {
    // A message is a memory write upstream: it needs bus mastering.
    PciFabric* fabric = bus_ ? bus_->fabric() : nullptr;
    // Needs bus mastering, which also requires D0, and a fabric with a receiver; otherwise the
    // message is lost and counted.
    if (!busMasterEnabled() || !fabric || !fabric->onMessage) {
        ++droppedMessages_;
        return;
    }
    fabric->onMessage(address, data, *this);
}

// Returns a host pointer for device access to memory, or null when bus mastering is off or no
// machine exists, so callers must check it. A translation hook set on the fabric takes precedence
// over the machine's memory.
void* PciFunction::dma(uint64_t physical, size_t bytes) {
    if (!busMasterEnabled()) return nullptr;
    PciFabric* fabric = bus_ ? bus_->fabric() : nullptr;
    if (fabric && fabric->dmaTranslate) return fabric->dmaTranslate(physical, bytes);
    auto* m = hbxos::Machine::current();
    if (m == nullptr) return nullptr;
    // A DMA fault names the bus master that did it.
    char who[64];
    std::snprintf(who, sizeof who, "PCI function %04x:%04x (device %u function %u)", spec_.identity.vendorId,
                  spec_.identity.deviceId, device_, function_);
    return m->dmaPointer(physical, bytes, who);
}

bool PciFunction::windowContains(uint64_t address) const {
    if (!spec_.bridge) return false;
    uint32_t mem = raw32(0x20);
    // Register bits 15:4 become address bits 31:20, so windows are whole megabytes. The value
    // 0xFE10FE00 covers 0xFE000000 to 0xFE1FFFFF.
    uint64_t base = uint64_t{mem & 0xFFF0} << 16;
    uint64_t limit = (uint64_t{(mem >> 16) & 0xFFF0} << 16) | 0xFFFFF;
    // A base above the limit is a closed window, as after power-on.
    if (base <= limit && address >= base && address <= limit) return true;
    uint32_t pf = raw32(0x24);
    // The same fields as above, extended by the upper 32 bits at 0x28 and 0x2C.
    uint64_t pbase = (uint64_t{pf & 0xFFF0} << 16) | uint64_t{raw32(0x28)} << 32;
    uint64_t plimit = (uint64_t{(pf >> 16) & 0xFFF0} << 16) | 0xFFFFF | uint64_t{raw32(0x2C)} << 32;
    return pbase <= plimit && address >= pbase && address <= plimit;
}

// ---------------------------------------------------------------- bus node

PciFunction* PciBusNode::find(unsigned device, unsigned function) const {
    // A link leads to a single device, so other device numbers find nothing. A function that is
    // placed but not present is still returned, and its own read and write methods handle that.
    if (belowPort() && device != 0) return nullptr;
    for (const auto& f : functions_)
        if (f->device_ == device && f->function_ == function) return f.get();
    return nullptr;
}

// True only for a bus behind a root port or a switch's downstream port; the bus inside a switch
// can hold several devices.
bool PciBusNode::belowPort() const {
    if (!bridge_ || !bridge_->spec_.pcie.present) return false;
    unsigned t = bridge_->spec_.pcie.portType;
    return t == RootPort || t == SwitchDownstream;
}

}  // namespace hbxhw::pci
