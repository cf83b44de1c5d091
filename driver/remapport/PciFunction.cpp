/*
 * Drives one PCI function through its memory-mapped configuration space: capability discovery,
 * power states, BARs and bridge windows, link retraining, MSI and MSI-X. readCapabilities stores
 * the offset of each capability it finds, with 0 for absent, and the power, link, interrupt and
 * trace methods work from those offsets, so it has to run before them. Power changes and window
 * growth follow the parentBridge chain up to the top. The bars and window fields hold the values
 * the registers are written from. Both restore methods write the BARs before readCapabilities
 * turns memory decoding back on.
 */
#include "remapport/PciFunction.h"

#include <new>

#include "nt/hal.h"
#include "nt/kernel.h"
#include "nt/storport.h"
#include "platform/TraceLogger.h"
#include "remapport/PciBus.h"
#include "remapport/PciDomain.h"
#include "platform/ControllerIds.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x01}};
// Capability lists come from the device: never walk more entries than the space can hold.
constexpr ULONG kMaxCapabilities = 48;
// Extended headers start at 0x100 and are dword aligned, so a 4 KiB space has (4096 - 256) / 4 =
// 960 possible positions. A list that loops back on itself ends at that count.
constexpr ULONG kMaxExtendedCapabilities = (pcireg::kConfigBytes - 0x100) / 4;

// The table is indexed by the 4-bit device/port type, so the reserved entries must stay to keep
// the later ones in place: type 4 gives the root port text. Types 12 to 15, and the 0xFF of a
// function without the capability, give "UNKNOWN".
const char* portTypeText(UCHAR type) {
    static const char* const names[] = {"PCI Express Endpoint",
                                        "Legacy PCI Express Endpoint",
                                        "Reserved 1",
                                        "Reserved 2",
                                        "Root Port of PCI Express Root Complex",
                                        "Upstream Port of PCI Express Switch",
                                        "Downstream Port of PCI Express Switch",
                                        "PCI Express to PCI/PCI-X Bridge",
                                        "PCI/PCI-X to PCI Express Bridge",
                                        "Root Complex Integrated Endpoint",
                                        "Root Complex Event Collector",
                                        "Reserved Capability"};
    return type < 12 ? names[type] : "UNKNOWN";
}
}  // namespace

// Both windows start closed, with the base (0xFFF0) above the limit (0), which a bridge takes as
// forwarding nothing. These are also the starting values widenWindow needs, since the first real
// range then replaces both ends.
PciFunction::PciFunction(PoolOwner* poolOwner, PciBus* onBus, UCHAR dev, UCHAR fn, UCHAR* configSpace)
    : owner(poolOwner),
      bus(onBus),
      secondaryBus(nullptr),
      parentBridge(onBus ? onBus->bridge : nullptr),
      busNumber(onBus ? onBus->number : 0),
      device(dev),
      function(fn),
      queueNext(nullptr),
      queuePrev(nullptr),
      busNext(nullptr),
      bars{},
      config(configSpace),
      pcieCap(0),
      pmCap(0),
      msiCap(0),
      msixCap(0),
      msixTableSize(0),
      msixProgrammed(0),
      dsnCap(0),
      l1ssCap(0),
      ltrCap(0),
      msixTableMapping(nullptr),
      msixTablePhysical(0),
      pbaPhysical(0),
      snapshot(nullptr),
      d3(0),
      memoryBase(0xFFF0),
      memoryLimit(0),
      prefetchBase(0xFFF0),
      prefetchLimit(0),
      prefetchBaseUpper(0),
      prefetchLimitUpper(0) {
    retrainLock.init();
}

// Offsets must be aligned to the access width. A function that no longer answers reads as all
// ones, which is why callers compare with 0xFF, 0xFFFF or 0xFFFFFFFF.
UCHAR PciFunction::read8(ULONG offset) const { return READ_REGISTER_UCHAR(config + offset); }
USHORT PciFunction::read16(ULONG offset) const {
    return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(config + offset));
}
ULONG PciFunction::read32(ULONG offset) const {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(config + offset));
}
void PciFunction::write8(ULONG offset, UCHAR value) { WRITE_REGISTER_UCHAR(config + offset, value); }
void PciFunction::write16(ULONG offset, USHORT value) {
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(config + offset), value);
}
void PciFunction::write32(ULONG offset, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(config + offset), value);
}

UCHAR PciFunction::portType() const {
    if (pcieCap == 0) return 0xFF;
    return static_cast<UCHAR>((read16(pcieCap + pcireg::kPcieCaps) >> 4) & 0xF);
}

// Rebuilds the capability offsets from the device, clearing them first so that none survives from
// an earlier pass.
void PciFunction::readCapabilities() {
    // Sets memory decoding (bit 1), bus mastering (bit 2) and INTx disable (bit 10). From here the
    // function responds at its BAR addresses, so a restore must have written them already.
    write16(pcireg::kCommand, static_cast<USHORT>(read16(pcireg::kCommand) | 0x0406));
    pcieCap = pmCap = msiCap = msixCap = 0;
    dsnCap = l1ssCap = ltrCap = 0;
    if (read16(pcireg::kStatus) & pcireg::kStatusCapabilities) {
        UCHAR ptr = read8(headerType() == 2 ? pcireg::kCardbusCapabilityPointer : pcireg::kCapabilityPointer);
        for (ULONG walked = 0; ptr != 0 && ptr != 0xFF && walked < kMaxCapabilities; ++walked) {
            ptr &= 0xFC;
            // The first 0x40 bytes are the standard header, so a pointer into them cannot be a
            // capability and ends the walk.
            if (ptr < 0x40) break;
            UCHAR id = read8(ptr);
            if (id == pcireg::kCapPowerManagement) pmCap = ptr;
            else if (id == pcireg::kCapMsi) msiCap = ptr;
            else if (id == pcireg::kCapPcie) pcieCap = ptr;
            else if (id == pcireg::kCapMsix) {
                msixCap = ptr;
                // The field holds the entry count minus one: 0x01F means 32 entries.
                msixTableSize = (read16(ptr + 2) & 0x7FFu) + 1;
            }
            ptr = read8(ptr + 1);
        }
    }
    dsnCap = findExtendedCapability(pcireg::kExtCapDsn);
    l1ssCap = findExtendedCapability(pcireg::kExtCapL1ss);
    ltrCap = findExtendedCapability(pcireg::kExtCapLtr);
    if (USHORT ptm = findExtendedCapability(pcireg::kExtCapPtm)) write32(ptm + 8u, 0);  // PTM off
    // Writing 0 disables the expansion ROM. A type 1 header has a different register at this
    // offset, so bridges are left out.
    if (headerType() != 1) write32(pcireg::kType0RomBar, 0);
}

// Returns the offset of the first extended capability with this ID, or 0 if there is none. Each
// header holds the ID in bits 15:0 and the next offset in bits 31:20: 0x14820003 is ID 0003 with
// the next header at 0x148.
USHORT PciFunction::findExtendedCapability(USHORT id) const {
    ULONG offset = 0x100;
    for (ULONG walked = 0; walked < kMaxExtendedCapabilities; ++walked) {
        ULONG header = read32(offset);
        if (header == 0 || header == 0xFFFFFFFF) return 0;
        if ((header & 0xFFFF) == id) return static_cast<USHORT>(offset);
        ULONG next = (header >> 20) & 0xFFF;
        if (next < 0x100 || next == 0xFFF) return 0;
        offset = next & ~3u;
    }
    return 0;
}

namespace {

// Busy-waits 500 + 100 * 100 = 10500 us, in short pieces, for callers that cannot sleep.
// sleepRecovery waits the same 10.5 ms.
void stallRecovery() {
    StorPortStallExecution(500);
    for (int i = 0; i < 100; ++i) StorPortStallExecution(100);
}

void sleepRecovery() {
    LARGE_INTEGER interval;
    interval.QuadPart = -(500 + 100 * 100) * 10LL;  // relative, 100 ns units
    KeDelayExecutionThread(KernelMode, FALSE_B, &interval);
}

}  // namespace

void PciFunction::enterD0() { enterD0With(&stallRecovery); }

void PciFunction::enterD0Sleeping() { enterD0With(&sleepRecovery); }

void PciFunction::enterD0With(void (*recover)()) {
    // The recursion brings up the topmost bridge first, because configuration accesses do not get
    // through a bridge that is still in D3. Each level that really was asleep costs one recovery:
    // two sleeping levels take 21 ms.
    if (parentBridge) parentBridge->enterD0With(recover);
    if (pmCap == 0) return;
    USHORT pmcsr = read16(pmCap + pcireg::kPmcsr);
    d3 = 0;
    // Only the way up from a low-power state has a recovery to wait out.
    if ((pmcsr & 3u) == 0) return;
    write16(pmCap + pcireg::kPmcsr, static_cast<USHORT>(pmcsr & ~0x8003u));  // D0; PME status untouched
    recover();
}

// Goes from the function upwards, the reverse of enterD0With, since a bridge already in D3 would
// cut off the registers below it. The walk ends at the first function without power management,
// leaving it and everything above it as they are.
void PciFunction::enterD3() {
    for (PciFunction* f = this; f != nullptr; f = f->parentBridge) {
        if (f->pmCap == 0) return;
        USHORT pmcsr = f->read16(f->pmCap + pcireg::kPmcsr);
        f->write16(f->pmCap + pcireg::kPmcsr, static_cast<USHORT>((pmcsr & ~0x8003u) | 3));
        // retrainUpstreamLink refuses to work while this is set; enterD0With clears it.
        f->d3 = 1;
    }
}

void PciFunction::writeBars() {
    ULONG count = headerType() == 0 ? 6 : 2;
    for (ULONG i = 0; i < count; ++i) {
        // Size 0 marks a BAR that is not in use, and its register is left alone.
        if (bars[i].size == 0) continue;
        write32(pcireg::kBar0 + 4 * i, static_cast<ULONG>(bars[i].address));
        // A 64-bit BAR takes two registers: address 0x180000000 puts 0x80000000 in the first and 1
        // in the second. The extra increment keeps the upper half from being treated as a BAR of
        // its own.
        if (bars[i].is64 && bars[i].address != 0 && i + 1 < count) {
            write32(pcireg::kBar0 + 4 * (i + 1), static_cast<ULONG>(bars[i].address >> 32));
            ++i;
        }
    }
}

void PciFunction::writeBridgeWindows() {
    // Base goes in the low half and limit in the high half: 0xE000 and 0xE010 become 0xE010E000,
    // which forwards 0xE0000000 to 0xE01FFFFF, as the limit includes its whole last megabyte.
    write32(pcireg::kMemoryBase, static_cast<ULONG>(memoryBase) | static_cast<ULONG>(memoryLimit) << 16);
    write32(pcireg::kPrefetchBase, static_cast<ULONG>(prefetchBase) | static_cast<ULONG>(prefetchLimit) << 16);
    write32(pcireg::kPrefetchBaseUpper, prefetchBaseUpper);
    write32(pcireg::kPrefetchLimitUpper, prefetchLimitUpper);
}

// Grows the memory window of every bridge above this function to cover the range. Windows only
// ever grow here, so siblings stay reachable: 0xE000-0xE010 widened by 0xE020-0xE030 becomes
// 0xE000-0xE030.
void PciFunction::widenWindow(USHORT base, USHORT limit) {
    for (PciFunction* b = parentBridge; b != nullptr; b = b->parentBridge) {
        bool changed = false;
        if (base < b->memoryBase) {
            b->memoryBase = base;
            changed = true;
        }
        if (limit > b->memoryLimit) {
            b->memoryLimit = limit;
            changed = true;
        }
        if (changed)
            b->write32(pcireg::kMemoryBase, static_cast<ULONG>(b->memoryBase) | static_cast<ULONG>(b->memoryLimit) << 16);
    }
}

void PciFunction::restoreConfiguration(USHORT controllerDeviceId) {
    USHORT command = read16(pcireg::kCommand);
    if (command == 0xFFFF) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "PciFunction::restoreConfiguration: %02x:%02x.%x is gone",
                  busNumber, device, function);
        return;
    }
    // For this vendor's functions, decoding and bus mastering are off while the BARs change;
    // readCapabilities turns both on again.
    if (read16(pcireg::kVendorId) == kMakerPciVendorId && (command & (pcireg::kCommandMemory | pcireg::kCommandBusMaster)))
        write16(pcireg::kCommand, static_cast<USHORT>(command & ~(pcireg::kCommandMemory | pcireg::kCommandBusMaster)));
    writeBars();
    readCapabilities();
    if (bus) {
        bus->configurePayload();
        bus->enableCommonClock();
        bus->enableLtrAndClockPm(controllerDeviceId);
        bus->configureAspm();
    }
}

// Uses the command register as the reset marker: a reset clears the memory and bus master bits,
// and readCapabilities sets them. A second call after a successful restore therefore returns
// FALSE.
BOOLEAN PciFunction::restoreIfReset(USHORT controllerDeviceId) {
    USHORT command = read16(pcireg::kCommand);
    if (command == 0xFFFF || (command & (pcireg::kCommandMemory | pcireg::kCommandBusMaster))) return FALSE_B;
    writeBars();
    readCapabilities();
    if (bus) {
        bus->configurePayload();
        bus->enableCommonClock();
        bus->enableLtrAndClockPm(controllerDeviceId);
        bus->configureAspm();
    }
    return TRUE_B;
}

// TRUE means that the link already runs at targetSpeed or that retraining was started, not that it
// has finished.
BOOLEAN PciFunction::retrainUpstreamLink(ULONG targetSpeed) {
    QueuedSpinLockGuard guard(&retrainLock);
    if (d3 || pcieCap == 0) return FALSE_B;
    ULONG current = read16(pcieCap + pcireg::kLinkStatus) & 0xF;
    if (targetSpeed == current) return TRUE_B;
    PciFunction* bridge = parentBridge;
    if (bridge == nullptr || bridge->pcieCap == 0) return FALSE_B;
    USHORT ctl2 = bridge->read16(bridge->pcieCap + pcireg::kLinkCtl2);
    // The target speed and the retrain bit belong to the upper end of the link, so they are
    // written to the bridge; only the low four bits change.
    bridge->write16(bridge->pcieCap + pcireg::kLinkCtl2, static_cast<USHORT>((ctl2 & ~0xFu) | (targetSpeed & 0xF)));
    LARGE_INTEGER frequency;
    LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    LONG64 budget = frequency.QuadPart / 2000;  // 500 us
    // Training already in progress must end before a new one is requested. The wait is bounded
    // because the spin lock is held: at a 10 MHz counter the budget is 5000 ticks.
    while (bridge->read16(bridge->pcieCap + pcireg::kLinkStatus) & pcireg::kLinkStatusTraining) {
        if (KeQueryPerformanceCounter(nullptr).QuadPart - start.QuadPart > budget) {
            ctl2 = bridge->read16(bridge->pcieCap + pcireg::kLinkCtl2);
            // Makes the running speed the target again, so that a later retrain does not move to
            // the speed reported here as failed.
            bridge->write16(bridge->pcieCap + pcireg::kLinkCtl2, static_cast<USHORT>((ctl2 & ~0xFu) | current));
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2,
                      "PciFunction::retrainUpstreamLink: link above %02x:%02x.%x still training, speed %u kept",
                      busNumber, device, function, current);
            return FALSE_B;
        }
    }
    USHORT ctl = bridge->read16(bridge->pcieCap + pcireg::kLinkCtl);
    bridge->write16(bridge->pcieCap + pcireg::kLinkCtl, static_cast<USHORT>(ctl | pcireg::kLinkCtlRetrain));
    return TRUE_B;
}

void PciFunction::enableMsix() {
    if (msixCap == 0) return;
    USHORT control = read16(msixCap + 2);
    // Masks the whole function before enabling MSI-X and unmasks it last, so no vector can fire
    // while the switch is under way.
    write16(msixCap + 2, static_cast<USHORT>(control | pcireg::kMsixFunctionMask));
    write16(msixCap + 2, static_cast<USHORT>(control | pcireg::kMsixFunctionMask | pcireg::kMsixEnable));
    write16(msixCap + 2, static_cast<USHORT>((control | pcireg::kMsixEnable) & ~pcireg::kMsixFunctionMask));
}

void PciFunction::enableMsi() {
    if (msiCap == 0) return;
    USHORT control = read16(msiCap + 2);
    write16(msiCap + 2, static_cast<USHORT>(control | pcireg::kMsiEnable));
    // The mask register follows the message data, so its offset depends on the address width.
    // Writing 0 unmasks all vectors.
    if (control & pcireg::kMsiPerVectorMask) write32(msiCap + ((control & pcireg::kMsi64Bit) ? 0x10u : 0x0Cu), 0);
}

void PciFunction::resetMsi() {
    if (msiCap == 0) return;
    USHORT control = read16(msiCap + 2);
    // Address and data take several writes, so MSI is off until they match; otherwise a message
    // could go out half old, half new.
    write16(msiCap + 2, static_cast<USHORT>(control & ~pcireg::kMsiEnable));
    write32(msiCap + 4, isSata() ? 0xFEE01000u : 0xFEE00000u);
    // The 64-bit layout has an upper address dword at 8, which moves the data from 8 to 0x0C.
    if (control & pcireg::kMsi64Bit) {
        write32(msiCap + 8, 0);
        write16(msiCap + 0x0C, 0);
    } else {
        write16(msiCap + 8, 0);
    }
    enableMsi();
}

// Needs msixTableMapping to be set and entry to be below msixTableSize; neither is checked. Entry
// 3, word 2 lies at byte 3 * 16 + 2 * 4 = 56.
volatile ULONG* PciFunction::msixEntry(ULONG entry, ULONG word) const {
    return reinterpret_cast<volatile ULONG*>(msixTableMapping + entry * 16 + word * 4);
}

void PciFunction::traceIdentity(const char* what) const {
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "%s %02x:%02x.%x vendor %04x device %04x class %02x%02x%02x %s",
              what, busNumber, device, function, read16(pcireg::kVendorId), read16(2), baseClass(), subclass(),
              progIf(), pcieCap ? portTypeText(portType()) : "PCI");
    if (secondaryBus)
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 4, "  buses primary %u secondary %u subordinate %u",
                  secondaryBus->primary, secondaryBus->secondary, secondaryBus->subordinate);
    if (msixCap) traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 5, "  MSI-X table size %u", msixTableSize);
    // The serial number's upper dword is at offset 8 and is printed first.
    if (dsnCap)
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "  serial number %08x%08x", read32(dsnCap + 8u),
                  read32(dsnCap + 4u));
}

void PciFunction::traceLinkCapabilities() const {
    if (pcieCap == 0) return;
    traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 7, "%02x:%02x.%x link capabilities %08x status %04x", busNumber,
              device, function, read32(pcieCap + pcireg::kLinkCap), read16(pcieCap + pcireg::kLinkStatus));
    if (l1ssCap)
        traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 8, "  L1 PM substates capabilities %08x", read32(l1ssCap + 4u));
    if (ltrCap) traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 9, "  LTR latencies %08x", read32(ltrCap + 4u));
}
