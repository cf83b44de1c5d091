/*
 * Tunes the links below a bridge by reading what both ends can do and writing settings both
 * support. The payload size is worked out and written for a whole subtree, while the clock, LTR
 * and ASPM methods act on a bus with exactly one PCI Express function, which singlePcieFunction
 * finds. Nothing is remembered between calls: the registers themselves tell whether a link is
 * already set up. PciDomain::scan calls the steps in the order payload, common clock, LTR, ASPM.
 */
#include "remapport/PciBus.h"

#include "nt/storport.h"
#include "platform/TraceLogger.h"
#include "remapport/PciDomain.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x02}};
// The common-clock retrain is polled at least this often, and given up after the upper bound:
// a link that never stops training (a drive pulled out) must not hold the scan.
constexpr ULONG kCommonClockMinPolls = 100;
constexpr ULONG kCommonClockMaxPolls = 1000;

// The code stands for 128 << code bytes, so 0 is 128 and 2 is 512.
USHORT devCapPayload(const PciFunction* f) { return static_cast<USHORT>(f->read32(f->pcieCap + pcireg::kDevCap) & 7); }

// Multiplies the five-bit value by the unit its scale selects: scale 1 with value 5 gives 50
// microseconds. Scale 3 counts like 2, which keeps the index inside the table.
ULONG tPowerOnMicroseconds(ULONG capability) {
    static const ULONG scale[4] = {2, 10, 100, 100};
    return scale[(capability >> 16) & 3] * ((capability >> 19) & 0x1F);
}
}  // namespace

PciBus::PciBus(PciDomain* owningDomain, UCHAR busNumber, UCHAR primaryBus, const PciWindow& configWindow,
               PciFunction* bridgeAbove, PciBus* parentBus)
    : next(nullptr),
      number(busNumber),
      primary(primaryBus),
      secondary(busNumber),
      subordinate(busNumber),
      window(configWindow),
      bridge(bridgeAbove),
      parent(parentBus),
      domain(owningDomain),
      functions(nullptr),
      functionCount(0),
      children(nullptr),
      childCount(0),
      siblingNext(nullptr) {}

// Appends, so the list keeps scan order. There is no test for duplicates; scanBus calls this for
// new functions only.
void PciBus::addFunction(PciFunction* function) {
    function->busNext = nullptr;
    PciFunction** at = &functions;
    while (*at) at = &(*at)->busNext;
    *at = function;
    ++functionCount;
}

void PciBus::addChild(PciBus* child) {
    child->siblingNext = nullptr;
    PciBus** at = &children;
    while (*at) at = &(*at)->siblingNext;
    *at = child;
    ++childCount;
}

// A result other than null also promises that bridge exists and has a PCI Express capability, so
// callers use bridge->pcieCap untested. The root bus has no bridge and gives null.
PciFunction* PciBus::singlePcieFunction() const {
    if (bridge == nullptr || bridge->pcieCap == 0 || functionCount != 1 || functions->pcieCap == 0) return nullptr;
    return functions;
}

// Takes the smallest code of the bridge, the functions and the buses below. A bridge with 2 above
// a drive with 1 gives 1, or 256 bytes. A 0 from a child bus wins as well, and 0 means that
// configurePayload changes nothing.
UCHAR PciBus::minMaxPayloadSupported() const {
    UCHAR result = 0xFF;
    bool any = false;
    if (bridge && bridge->pcieCap) {
        result = static_cast<UCHAR>(devCapPayload(bridge));
        if (result == 0) return 0;
        any = true;
    }
    for (PciFunction* f = functions; f; f = f->busNext) {
        if (f->pcieCap) {
            UCHAR v = static_cast<UCHAR>(devCapPayload(f));
            if (v < result) result = v;
            any = true;
        }
    }
    for (PciBus* c = children; c; c = c->siblingNext) {
        UCHAR v = c->minMaxPayloadSupported();
        if (v < result) result = v;
    }
    return any && result != 0xFF ? result : 0;
}

// Bits 5 to 7 of Device Control hold the size, so code 1 is written as 0x20 and the other bits
// stay. The whole subtree gets one value, because a receiver rejects packets above its own limit.
void PciBus::setMaxPayload(UCHAR payload) {
    for (PciBus* c = children; c; c = c->siblingNext) c->setMaxPayload(payload);
    for (PciFunction* f = functions; f; f = f->busNext) {
        if (f->pcieCap == 0) continue;
        USHORT ctl = f->read16(f->pcieCap + pcireg::kDevCtl);
        f->write16(f->pcieCap + pcireg::kDevCtl, static_cast<USHORT>((ctl & ~0x00E0u) | (payload & 7) << 5));
    }
    if (bridge && bridge->pcieCap) {
        USHORT ctl = bridge->read16(bridge->pcieCap + pcireg::kDevCtl);
        bridge->write16(bridge->pcieCap + pcireg::kDevCtl, static_cast<USHORT>((ctl & ~0x00E0u) | (payload & 7) << 5));
    }
}

void PciBus::configurePayload() {
    UCHAR payload = minMaxPayloadSupported();
    if (payload != 0) setMaxPayload(payload);
}

void PciBus::enableCommonClock() {
    PciFunction* f = singlePcieFunction();
    if (f == nullptr) return;
    const ULONG bc = bridge->pcieCap, fc = f->pcieCap;
    USHORT bctl = bridge->read16(bc + pcireg::kLinkCtl), fctl = f->read16(fc + pcireg::kLinkCtl);
    if ((bctl & pcireg::kLinkCtlCommonClock) && (fctl & pcireg::kLinkCtlCommonClock)) return;
    if (!(bridge->read16(bc + pcireg::kLinkStatus) & pcireg::kLinkStatusSlotClock) ||
        !(f->read16(fc + pcireg::kLinkStatus) & pcireg::kLinkStatusSlotClock))
        return;
    bridge->write16(bc + pcireg::kLinkCtl, static_cast<USHORT>(bctl | pcireg::kLinkCtlCommonClock));
    f->write16(fc + pcireg::kLinkCtl, static_cast<USHORT>(fctl | pcireg::kLinkCtlCommonClock));
    // Both ends have the clock bit before the bridge, which controls the link, starts the retrain;
    // the new setting takes effect through that training.
    bridge->write16(bc + pcireg::kLinkCtl,
                    static_cast<USHORT>(bctl | pcireg::kLinkCtlCommonClock | pcireg::kLinkCtlRetrain));
    ULONG polls = 0;
    for (;;) {
        StorPortStallExecution(500);
        ++polls;
        bool training = bridge->read16(bc + pcireg::kLinkStatus) & pcireg::kLinkStatusTraining;
        // With 500 microseconds a poll, the wait lasts at least 50 ms, even if the training bit
        // reads clear early, and at most about 500 ms.
        if (polls >= kCommonClockMinPolls && !training) break;
        if (polls >= kCommonClockMaxPolls) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1,
                      "PciBus::enableCommonClock: link of bus %u still training after %u polls, going on", number,
                      polls);
            break;
        }
    }
}

void PciBus::enableLtrAndClockPm(USHORT controllerDeviceId) {
    PciFunction* f = singlePcieFunction();
    if (f == nullptr) return;
    const ULONG bc = bridge->pcieCap, fc = f->pcieCap;
    USHORT bctl2 = bridge->read16(bc + pcireg::kDevCtl2), fctl2 = f->read16(fc + pcireg::kDevCtl2);
    if ((bctl2 & pcireg::kDevCtl2Ltr) && (fctl2 & pcireg::kDevCtl2Ltr)) return;
    if (!(bridge->read32(bc + pcireg::kDevCap2) & pcireg::kDevCap2Ltr) ||
        !(f->read32(fc + pcireg::kDevCap2) & pcireg::kDevCap2Ltr))
        return;
    // The bridge comes first so that it accepts latency messages before the function below may
    // send them.
    bridge->write16(bc + pcireg::kDevCtl2, static_cast<USHORT>(bctl2 | pcireg::kDevCtl2Ltr));
    f->write16(fc + pcireg::kDevCtl2, static_cast<USHORT>(fctl2 | pcireg::kDevCtl2Ltr));
    if (f->ltrCap) f->write32(f->ltrCap + 4u, controllerPrefersShortLtr(controllerDeviceId) ? 0x10031003u : 0x100F100Fu);
    // Bit 18 of Link Capabilities says that the function tolerates its reference clock being
    // stopped.
    if (f->read32(fc + pcireg::kLinkCap) & (1u << 18)) {
        USHORT ctl = f->read16(fc + pcireg::kLinkCtl);
        f->write16(fc + pcireg::kLinkCtl, static_cast<USHORT>(ctl | pcireg::kLinkCtlClockPm));
    }
}

void PciBus::configureAspm() {
    // Only the links right below the root bus's bridges.
    if (bridge == nullptr || parent == nullptr || parent->parent != nullptr) return;
    PciFunction* f = singlePcieFunction();
    if (f == nullptr) return;
    bridge->traceLinkCapabilities();
    f->traceLinkCapabilities();
    const ULONG bc = bridge->pcieCap, fc = f->pcieCap;
    USHORT bctl = bridge->read16(bc + pcireg::kLinkCtl), fctl = f->read16(fc + pcireg::kLinkCtl);
    if ((bctl & pcireg::kLinkCtlAspmMask) && (fctl & pcireg::kLinkCtlAspmMask)) return;

    if (bridge->l1ssCap && f->l1ssCap) {
        ULONG bcap = bridge->read32(bridge->l1ssCap + 4u), fcap = f->read32(f->l1ssCap + 4u);
        ULONG bOn = tPowerOnMicroseconds(bcap), fOn = tPowerOnMicroseconds(fcap);
        ULONG winner = bOn > fOn ? bcap : fcap;
        ULONG tOn = bOn > fOn ? bOn : fOn;
        ULONG cmrt = ((bcap >> 8) & 0xFF) > ((fcap >> 8) & 0xFF) ? (bcap >> 8) & 0xFF : (fcap >> 8) & 0xFF;
        ULONG value, scale;
        if (driveHasFixedL12Threshold(f->read16(2))) {
            value = 78;
            scale = 2;
        } else {
            // The threshold is in nanoseconds and must fit ten bits at a scale of 32 to the power
            // of scale. With cmrt 50 and tOn 50, t is 110000; scale 2 is the first that fits, and
            // value becomes 107.
            ULONG64 t = static_cast<ULONG64>(cmrt + tOn + 10) * 1000;
            scale = 0;
            while (scale < 5 && 1023ull << (5 * scale) < t) ++scale;
            value = static_cast<ULONG>(t >> (5 * scale));
            if (value > 1023) value = 1023;
        }
        // Moves scale and value from bits 16 and 19 of the capability to bits 0 and 3, where the
        // control register has them.
        ULONG powerOn = ((winner >> 16) & 3) | ((winner >> 19) & 0x1F) << 3;
        PciFunction* sides[2] = {bridge, f};
        for (PciFunction* side : sides) {
            ULONG ctl1 = side->read32(side->l1ssCap + 8u);
            // The common-mode restore time goes to the bridge alone, the threshold to both ends.
            // These times are in place before the loop below sets its enable bits.
            if (side == bridge) ctl1 = (ctl1 & ~0x0000FF00u) | cmrt << 8;
            ctl1 = (ctl1 & ~0xE3FF0000u) | scale << 29 | value << 16;
            ULONG ctl2 = side->read32(side->l1ssCap + 12u);
            side->write32(side->l1ssCap + 12u, (ctl2 & ~0xFBu) | powerOn);
            side->write32(side->l1ssCap + 8u, ctl1);
        }
        if ((bcap & 0x10) && (fcap & 0x10)) {
            static const ULONG order[4] = {0x8, 0x4, 0x2, 0x1};  // ASPM L1.1, ASPM L1.2, PCI-PM L1.1, L1.2
            for (ULONG bit : order) {
                if (!(bcap & fcap & bit)) continue;
                for (PciFunction* side : sides)
                    side->write32(side->l1ssCap + 8u, side->read32(side->l1ssCap + 8u) | bit);
            }
        }
    }
    ULONG blink = bridge->read32(bc + pcireg::kLinkCap), flink = f->read32(fc + pcireg::kLinkCap);
    ULONG bdev = bridge->read32(bc + pcireg::kDevCap), fdev = f->read32(fc + pcireg::kDevCap);
    ULONG l0sExit = ((blink >> 12) & 7) > ((flink >> 12) & 7) ? (blink >> 12) & 7 : (flink >> 12) & 7;
    // L0s needs support and role-based error reporting at both ends, and the drive must tolerate
    // the slower exit. The latency codes rise with time, so they compare directly: tolerance 3
    // against exit 4 leaves L0s off.
    if ((blink & flink & (1u << 10)) && (bdev & fdev & (1u << 15)) && ((fdev >> 6) & 7) >= l0sExit) {
        f->write16(fc + pcireg::kLinkCtl, static_cast<USHORT>(f->read16(fc + pcireg::kLinkCtl) | 1));
        bridge->write16(bc + pcireg::kLinkCtl, static_cast<USHORT>(bridge->read16(bc + pcireg::kLinkCtl) | 1));
    }
    ULONG l1Exit = ((blink >> 15) & 7) > ((flink >> 15) & 7) ? (blink >> 15) & 7 : (flink >> 15) & 7;
    if ((blink & flink & (1u << 11)) && ((fdev >> 9) & 7) >= l1Exit) {
        // Link Control is read again here so that the L0s bit set above survives.
        f->write16(fc + pcireg::kLinkCtl, static_cast<USHORT>(f->read16(fc + pcireg::kLinkCtl) | 2));
        bridge->write16(bc + pcireg::kLinkCtl, static_cast<USHORT>(bridge->read16(bc + pcireg::kLinkCtl) | 2));
    }
}
