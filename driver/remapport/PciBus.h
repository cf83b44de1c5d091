// One bus of the private PCI hierarchy: its numbers, its configuration window
// (function f of device d at (d * 8 + f) * 4096) and what sits on it, plus the
// per-link settings the bus driver tunes below the root bus's bridges.
#pragma once

#include "remapport/PciFunction.h"

class PciDomain;

class PciBus {
public:
    PciBus(PciDomain* domain, UCHAR number, UCHAR primary, const PciWindow& window, PciFunction* bridge,
           PciBus* parent);

    void addFunction(PciFunction* function);
    void addChild(PciBus* child);

    // Link settings of the bus below a bridge.
    UCHAR minMaxPayloadSupported() const;
    void setMaxPayload(UCHAR payload);
    void configurePayload();
    void enableCommonClock();
    void enableLtrAndClockPm(USHORT controllerDeviceId);
    void configureAspm();

    // The one PCI Express function of the bus when it has exactly one, else null.
    PciFunction* singlePcieFunction() const;

    PciBus* next;  // the domain's bus list
    UCHAR number;
    UCHAR primary;
    UCHAR secondary;
    UCHAR subordinate;
    PciWindow window;
    PciFunction* bridge;
    PciBus* parent;
    PciDomain* domain;
    PciFunction* functions;
    ULONG functionCount;
    PciBus* children;
    ULONG childCount;
    PciBus* siblingNext;
};
