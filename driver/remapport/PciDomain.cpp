/*
 * Discovers the functions of one private PCI domain, numbers its buses and gives the devices
 * memory. init prepares the block pool, configure records the windows, and scan then walks the
 * tree from the root bus through scanBus, which calls itself for the bus behind a bridge and
 * assignBars for other functions. New functions go into a queue that popNewFunction empties from
 * the front. Buses and functions stay in the lists between scans, so a repeated scan refreshes
 * known ones instead of creating them again. destroy gives everything back.
 */
#include "remapport/PciDomain.h"

#include <new>

#include "nt/hal.h"
#include "nt/kernel.h"
#include "platform/DriverGlobals.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x03}};
constexpr ULONG kSnapshotTag = makePoolTag("cfgb");
constexpr ULONG kBugCheckSecurityFailure = 0x139;
constexpr ULONG kListEntryCorrupt = 3;
constexpr ULONG64 kMiB = 1ull << 20;

// Buses and functions share one pool, so a block has to hold the larger of the two types.
constexpr ULONG blockSize() { return sizeof(PciFunction) > sizeof(PciBus) ? sizeof(PciFunction) : sizeof(PciBus); }

// Platform settings.
constexpr USHORT kShortLtrControllers[6] = {0x4A0B, 0x4A7F, 0x4AD0, 0x4A10, 0x4A11, 0x4A12};
constexpr USHORT kFixedL12Drives[2] = {0x0011, 0x5009};
}  // namespace

bool controllerPrefersShortLtr(USHORT controllerDeviceId) {
    for (USHORT id : kShortLtrControllers)
        if (id == controllerDeviceId) return true;
    return false;
}

bool driveHasFixedL12Threshold(USHORT driveDeviceId) {
    for (USHORT id : kFixedL12Drives)
        if (id == driveDeviceId) return true;
    return false;
}

// Must run before configure, because it clears configured. If the pool cannot be set up, poolReady
// stays false, allocBlock returns null and scan fails at its first new object.
void PciDomain::init(PoolOwner* poolOwner) {
    owner = poolOwner;
    buses = nullptr;
    queueHead = queueTail = nullptr;
    rootBusNumber = firstBus = lastBus = 0;
    configured = false;
    rootWindow = busWindow = memoryWindow = PciWindow{nullptr, 0, 0};
    controllerDeviceId = 0;
    poolReady = pool.init(poolOwner, blockSize(), kInitialBlocks, 3) != nullptr && pool.blockSize != 0;
}

void PciDomain::configure(UCHAR rootBus, const PciWindow& root, const PciWindow& busesWindow, const PciWindow& memory,
                          UCHAR first, UCHAR last, USHORT deviceId) {
    rootBusNumber = rootBus;
    rootWindow = root;
    busWindow = busesWindow;
    memoryWindow = memory;
    firstBus = first;
    lastBus = last;
    controllerDeviceId = deviceId;
    configured = true;
}

void* PciDomain::allocBlock() { return poolReady ? pool.alloc() : nullptr; }

PciBus* PciDomain::findBus(UCHAR number) const {
    for (PciBus* b = buses; b; b = b->next)
        if (b->number == number) return b;
    return nullptr;
}

// A function is known by the mapped address of its configuration space, which stays the same
// across scans because a bus keeps its window.
PciFunction* PciDomain::findFunction(const UCHAR* config) const {
    for (PciBus* b = buses; b; b = b->next)
        for (PciFunction* f = b->functions; f; f = f->busNext)
            if (f->config == config) return f;
    return nullptr;
}

void PciDomain::enqueue(PciFunction* function) {
    function->queueNext = nullptr;
    function->queuePrev = queueTail;
    if (queueTail) {
        // The tail must have no successor; a link found here means a damaged list, and the system
        // is stopped before the damage spreads.
        if (queueTail->queueNext != nullptr) KeBugCheckEx(kBugCheckSecurityFailure, kListEntryCorrupt, 0, 0, 0);
        queueTail->queueNext = function;
    } else {
        queueHead = function;
    }
    queueTail = function;
}

PciFunction* PciDomain::popNewFunction() {
    PciFunction* f = queueHead;
    if (f == nullptr) return nullptr;
    PciFunction* next = f->queueNext;
    // The head must have no predecessor, and its successor must point back to it or, if there is
    // none, it must be the tail as well. The links are cleared on the way out so that the function
    // can be queued again.
    if (f->queuePrev != nullptr || (next != nullptr && next->queuePrev != f) || (next == nullptr && queueTail != f))
        KeBugCheckEx(kBugCheckSecurityFailure, kListEntryCorrupt, reinterpret_cast<ULONG_PTR>(f), 0, 0);
    queueHead = next;
    if (next) next->queuePrev = nullptr;
    else queueTail = nullptr;
    f->queueNext = f->queuePrev = nullptr;
    return f;
}

// May be called again: the root bus is created once and then found. TRUE means that the walk was
// made, even if it ended early for want of blocks or bus numbers.
BOOLEAN PciDomain::scan() {
    if (!configured) return FALSE_B;
    PciBus* root = findBus(rootBusNumber);
    if (root == nullptr) {
        void* block = allocBlock();
        if (block == nullptr) return FALSE_B;
        root = new (block) PciBus(this, rootBusNumber, rootBusNumber, rootWindow, nullptr, nullptr);
        root->next = buses;
        buses = root;
    }
    ULONG found = scanBus(root);
    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "PciDomain::scan: root bus %u, %u functions", rootBusNumber,
              found);
    // The order of the four passes matters. The common clock comes before ASPM because it can
    // change the exit latencies a port reports, and LTR comes before it because ASPM L1.2 relies
    // on LTR. Links whose bridge is in D3 are left alone.
    for (PciBus* c = root->children; c; c = c->siblingNext)
        if (!c->bridge->d3) c->configurePayload();
    for (PciBus* c = root->children; c; c = c->siblingNext)
        if (!c->bridge->d3) c->enableCommonClock();
    for (PciBus* c = root->children; c; c = c->siblingNext)
        if (!c->bridge->d3) c->enableLtrAndClockPm(controllerDeviceId);
    for (PciBus* c = root->children; c; c = c->siblingNext)
        if (!c->bridge->d3) c->configureAspm();
    return TRUE_B;
}

ULONG PciDomain::scanBus(PciBus* bus) {
    if (bus->number > lastBus) return 0;
    StorPortStallExecution(500);
    ULONG nextBus = bus->number + 1u;
    if (nextBus < firstBus) nextBus = firstBus;
    ULONG count = 0;
    for (UCHAR dev = 0; dev < 32; ++dev) {
        for (UCHAR fn = 0; fn < 8; ++fn) {
            // Device 3, function 2 lies at (3 * 8 + 2) * 4096 = 0x1A000. A full bus takes 1 MiB; a
            // shorter window skips the functions past its end.
            ULONG64 offset = (static_cast<ULONG64>(dev) * 8 + fn) * pcireg::kConfigBytes;
            if (offset + pcireg::kConfigBytes > bus->window.length) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "PciDomain::scanBus: %u:%u.%u outside the bus window",
                          bus->number, dev, fn);
                continue;
            }
            UCHAR* config = bus->window.mapped + offset;
            USHORT vendor = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(config));
            // A read that no function answers returns all ones.
            if (vendor == 0 || vendor == 0xFFFF) continue;
            PciFunction* f = findFunction(config);
            bool isNew = f == nullptr;
            if (!isNew) {
                // A known function below the root that sleeps in D3 keeps its objects and is not
                // counted; the buses behind it are not visited either.
                if (f->d3 && bus->number != rootBusNumber) {
                    traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 3, "PciDomain::scanBus: %u:%u.%u in D3, skipped",
                              bus->number, dev, fn);
                    continue;
                }
                f->readCapabilities();
            } else {
                void* block = allocBlock();
                if (block == nullptr) {
                    traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 4, "PciDomain::scanBus: out of function blocks");
                    return count;
                }
                f = new (block) PciFunction(owner, bus, dev, fn, config);
                if (!isCrashdumpMode()) {
                    f->snapshot = static_cast<UCHAR*>(allocatePool(owner, pcireg::kConfigBytes, kSnapshotTag));
                    if (f->snapshot) {
                        for (ULONG i = 0; i < pcireg::kConfigBytes; ++i) f->snapshot[i] = 0;
                    }
                }
                f->readCapabilities();
                f->enterD0();
            }
            ++count;
            if (f->headerType() == 1) {
                f->writeBridgeWindows();
                if (f->secondaryBus == nullptr) {
                    // The numbers are used up, so the scan of this bus ends. A new bridge is still
                    // linked and queued, which lets destroy find its block and its snapshot.
                    if (nextBus > lastBus) {
                        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5,
                                  "PciDomain::scanBus: no bus number left for the bridge %u:%u.%u", bus->number, dev,
                                  fn);
                        if (isNew) {
                            bus->addFunction(f);
                            enqueue(f);
                        }
                        return count;
                    }
                    void* block = allocBlock();
                    if (block == nullptr) {
                        if (isNew) {
                            bus->addFunction(f);
                            enqueue(f);
                        }
                        return count;
                    }
                    UCHAR number = static_cast<UCHAR>(nextBus);
                    // Each bus owns 1 MiB of the bus window, counted from firstBus: with firstBus
                    // 1, bus 3 starts at 2 MiB.
                    PciWindow window{busWindow.mapped + static_cast<ULONG64>(number - firstBus) * kMiB,
                                     busWindow.physical + static_cast<ULONG64>(number - firstBus) * kMiB, kMiB};
                    f->secondaryBus = new (block) PciBus(this, number, bus->number, window, f, bus);
                    f->secondaryBus->next = buses;
                    buses = f->secondaryBus;
                    bus->addChild(f->secondaryBus);
                }
                PciBus* sec = f->secondaryBus;
                sec->primary = bus->number;
                // The top byte is the secondary latency timer and is kept. Primary 0, secondary 1
                // and subordinate 3 are written as 0x00030100 below it.
                ULONG latency = f->read32(pcireg::kBusNumbers) & 0xFF000000u;
                f->write32(pcireg::kBusNumbers, latency | static_cast<ULONG>(sec->subordinate) << 16 |
                                                    static_cast<ULONG>(sec->secondary) << 8 | sec->primary);
                // The bridges above must cover the new number before scanBus(sec) runs, or
                // requests for that bus would not be passed down. The walk stops at the root bus,
                // which has no bridge.
                for (PciBus* up = bus; up != nullptr && up->bridge != nullptr; up = up->parent) {
                    if (up->subordinate < sec->subordinate) {
                        up->subordinate = sec->subordinate;
                        PciFunction* b = up->bridge;
                        ULONG v = b->read32(pcireg::kBusNumbers);
                        b->write32(pcireg::kBusNumbers, (v & 0xFF00FFFFu) | static_cast<ULONG>(up->subordinate) << 16);
                    }
                }
                if (bus->number == 0) f->write32(pcireg::kPlatformBits, f->read32(pcireg::kPlatformBits) | 0x2);
                f->resetMsi();
                f->traceIdentity("bridge");
                if (isNew) {
                    // Queued before the bus below is scanned, so popNewFunction delivers a new
                    // bridge ahead of the new functions behind it.
                    enqueue(f);
                    bus->addFunction(f);
                }
                count += scanBus(sec);
                // Steps over the whole range the subtree took: secondary 3 and subordinate 5 move
                // nextBus on by 3.
                nextBus += static_cast<ULONG>(sec->subordinate - sec->secondary) + 1;
                if (f->portType() == pcireg::kPortTypeSwitchUpstream) return count;
            } else {
                f->traceIdentity("function");
                if (isNew) bus->addFunction(f);
                assignBars(f);
                // The low three bits name the BAR and the rest is the offset in it: 0x2003 means
                // offset 0x2000 in BAR 3. The table address is set only if that BAR is mapped and
                // reaches past the offset.
                if (f->msixCap) {
                    ULONG table = f->read32(f->msixCap + 4u), pba = f->read32(f->msixCap + 8u);
                    ULONG tableBir = table & 7, pbaBir = pba & 7;
                    if (tableBir < 6 && f->bars[tableBir].mapped != nullptr &&
                        (table & ~7u) < f->bars[tableBir].size) {
                        f->msixTableMapping = f->bars[tableBir].mapped + (table & ~7u);
                        f->msixTablePhysical = f->bars[tableBir].address + (table & ~7u);
                    }
                    if (pbaBir < 6 && f->bars[pbaBir].address != 0) f->pbaPhysical = f->bars[pbaBir].address + (pba & ~7u);
                }
                // Queued last, so the one who takes it finds its BARs and MSI-X addresses already
                // worked out.
                if (isNew) enqueue(f);
            }
        }
    }
    return count;
}

void PciDomain::assignBars(PciFunction* f) {
    // Bridges forward memory in steps of 1 MiB, so a function starts on such a boundary and does
    // not share a step with an earlier one. From 0x90004000 the pad is 0xFC000; a window with less
    // than that left ends up empty.
    ULONG64 pad = (kMiB - (memoryWindow.physical & (kMiB - 1))) & (kMiB - 1);
    if (pad > memoryWindow.length) pad = memoryWindow.length;
    memoryWindow.physical += pad;
    memoryWindow.mapped += pad;
    memoryWindow.length -= pad;

    ULONG count = f->headerType() == 0 ? 6 : 2;
    ULONG64 first = 0, lastEnd = 0;
    bool any = false;
    for (ULONG i = 0; i < count; ++i) {
        ULONG reg = pcireg::kBar0 + 4 * i;
        ULONG saved = f->read32(reg);
        // Writing ones makes the register show which address bits it implements; the old value
        // goes back at once. Zero means no BAR, and a set bit 0 means I/O space, which gets no
        // memory.
        f->write32(reg, 0xFFFFFFFF);
        ULONG readBack = f->read32(reg);
        f->write32(reg, saved);
        PciFunction::Bar& bar = f->bars[i];
        if (readBack == 0 || readBack == 0xFFFFFFFF || (readBack & 1)) {
            bar.size = 0;
            continue;
        }
        bar.is64 = ((readBack >> 1) & 3) == 2;
        ULONG mask = readBack & ~0xFu;
        if (mask == 0) {
            bar.size = 0;
            continue;
        }
        // A read-back of 0xFFFFC004 gives the mask 0xFFFFC000 and a size of 0x4000.
        bar.size = ~mask + 1;
        // A BAR placed in an earlier scan keeps its address and takes no more of the window; the
        // register is just written again further down.
        if (bar.address == 0) {
            // The mask must be a run of ones from the top: anything else is not a size.
            if ((bar.size & (bar.size - 1)) != 0) {
                traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 6, "PciDomain::assignBars: BAR %u mask %08x malformed", i,
                          readBack);
            } else {
                // A BAR must sit at a multiple of its size: from 0x90102000 a size of 0x4000 needs
                // 0x2000 of padding. The physical and mapped ends of the window move together so
                // that both name the same byte.
                ULONG64 align = (bar.size - (memoryWindow.physical & (bar.size - 1))) & (bar.size - 1);
                if (align + bar.size <= memoryWindow.length) {
                    memoryWindow.physical += align;
                    memoryWindow.mapped += align;
                    memoryWindow.length -= align;
                    bar.address = memoryWindow.physical;
                    bar.mapped = memoryWindow.mapped;
                    memoryWindow.physical += bar.size;
                    memoryWindow.mapped += bar.size;
                    memoryWindow.length -= bar.size;
                    traceLine(TRACE_LEVEL_VERBOSE, kTraceGuid, 7, "PciDomain::assignBars: BAR %u %x bytes at %llx", i,
                              bar.size, static_cast<unsigned long long>(bar.address));
                } else {
                    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 8,
                              "PciDomain::assignBars: BAR %u of %x bytes does not fit the memory window", i, bar.size);
                }
            }
        }
        f->write32(reg, static_cast<ULONG>(bar.address));
        if (bar.address != 0) {
            if (!any) first = bar.address;
            any = true;
            lastEnd = bar.address + bar.size - 1;
        }
        // A placed 64-bit BAR fills two registers. The second holds the upper half of the address,
        // so the loop must not size it as a BAR of its own.
        if (bar.is64 && bar.address != 0 && i + 1 < count) {
            f->write32(reg + 4, static_cast<ULONG>(bar.address >> 32));
            f->bars[i + 1].size = 0;
            ++i;
        }
    }
    if (any && f->headerType() == 0) {
        // Base and limit take the form of a bridge's memory registers, address bits 20 to 31 in
        // bits 4 to 15. BARs from 0x90100000 to 0x90103FFF give 0x9010 for both, one step of 1
        // MiB.
        USHORT base = static_cast<USHORT>((first >> 16) & 0xFFF0);
        USHORT limit = static_cast<USHORT>((lastEnd >> 16) & 0xFFF0);
        f->widenWindow(base, limit);
    }
}

// Reads the device 32 bits at a time and stores the bytes lowest first. Functions without a
// buffer, as in the crash-dump instance or after a failed allocation, are passed over.
void PciDomain::snapshotConfiguration() {
    for (PciBus* b = buses; b; b = b->next) {
        for (PciFunction* f = b->functions; f; f = f->busNext) {
            if (f->snapshot == nullptr) continue;
            for (ULONG i = 0; i < pcireg::kConfigBytes; i += 4) {
                ULONG v = f->read32(i);
                f->snapshot[i] = static_cast<UCHAR>(v);
                f->snapshot[i + 1] = static_cast<UCHAR>(v >> 8);
                f->snapshot[i + 2] = static_cast<UCHAR>(v >> 16);
                f->snapshot[i + 3] = static_cast<UCHAR>(v >> 24);
            }
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 9, "PciDomain::snapshotConfiguration: %02x:%02x.%x",
                      f->busNumber, f->device, f->function);
        }
    }
}

// The next pointers are taken before a block is freed, and the snapshot goes before the function
// that points to it. The pool goes last, since the blocks return to it; afterwards allocBlock
// gives null until init runs again.
void PciDomain::destroy() {
    PciBus* b = buses;
    while (b) {
        PciBus* nextBus = b->next;
        PciFunction* f = b->functions;
        while (f) {
            PciFunction* nextFunction = f->busNext;
            if (f->snapshot && !isCrashdumpMode()) freePool(owner, f->snapshot);
            f->snapshot = nullptr;
            if (poolReady) pool.free(f);
            f = nextFunction;
        }
        if (poolReady) pool.free(b);
        b = nextBus;
    }
    buses = nullptr;
    queueHead = queueTail = nullptr;
    if (poolReady) pool.destroy();
    poolReady = false;
}
