// One function of the private PCI hierarchy behind the remapping controller, as
// the bus driver knows it: where its configuration space lies in the
// controller's configuration window, its BARs, its capabilities and what the
// bus driver has done to it (power, bridge windows, MSI-X programming).
#pragma once

#include "nt/types.h"
#include "platform/Pool.h"
#include "platform/QueuedSpinLock.h"
#include "remapport/PciRegisters.h"

class PciBus;

class PciFunction {
public:
    struct Bar {
        ULONG size;
        ULONG64 address;
        UCHAR* mapped;
        UCHAR is64;
    };

    PciFunction(PoolOwner* owner, PciBus* bus, UCHAR device, UCHAR function, UCHAR* config);

    // ---- configuration registers (through the register routines)
    UCHAR read8(ULONG offset) const;
    USHORT read16(ULONG offset) const;
    ULONG read32(ULONG offset) const;
    void write8(ULONG offset, UCHAR value);
    void write16(ULONG offset, USHORT value);
    void write32(ULONG offset, ULONG value);

    UCHAR headerType() const { return read8(pcireg::kHeaderType) & 0x7F; }
    UCHAR baseClass() const { return read8(pcireg::kBaseClass); }
    UCHAR subclass() const { return read8(pcireg::kSubclass); }
    UCHAR progIf() const { return read8(pcireg::kProgIf); }
    bool isSata() const { return baseClass() == 1 && subclass() == 6; }
    UCHAR portType() const;  // PCI Express device/port type, 0xFF without the capability
    bool isBridge() const { return headerType() == 1; }

    void readCapabilities();
    void enterD0With(void (*recover)());
    USHORT findExtendedCapability(USHORT id) const;

    // ---- power
    // D0 for this function and the bridges above it (topmost first), each
    // given its recovery time before anything below it is touched: in stalls
    // (start-I/O's fan-out, the crash-dump instance) or, at PASSIVE_LEVEL, by
    // sleeping the calling thread.
    void enterD0();
    void enterD0Sleeping();
    void enterD3();

    // ---- restore after a reset
    void restoreConfiguration(USHORT controllerDeviceId);
    BOOLEAN restoreIfReset(USHORT controllerDeviceId);
    void writeBars();
    void writeBridgeWindows();

    BOOLEAN retrainUpstreamLink(ULONG targetSpeed);

    // ---- messages
    void enableMsix();
    void enableMsi();
    void resetMsi();
    // MSI-X table entry i (16 bytes each) through the table mapping.
    volatile ULONG* msixEntry(ULONG entry, ULONG word) const;

    void traceIdentity(const char* what) const;
    void traceLinkCapabilities() const;

    // Bridge windows in bridge-register units (bits 31:20 of the address in bits 15:4).
    void widenWindow(USHORT base, USHORT limit);

    PoolOwner* owner;
    PciBus* bus;
    PciBus* secondaryBus;   // bridges: the bus behind them
    PciFunction* parentBridge;
    UCHAR busNumber;
    UCHAR device;
    UCHAR function;
    PciFunction* queueNext;  // the domain's queue of new functions (doubly linked)
    PciFunction* queuePrev;
    PciFunction* busNext;    // the bus's function list
    Bar bars[6];
    UCHAR* config;           // 4 KiB in the configuration window
    USHORT pcieCap;
    USHORT pmCap;
    USHORT msiCap;
    USHORT msixCap;
    ULONG msixTableSize;
    ULONG msixProgrammed;    // entries given a controller vector
    USHORT dsnCap;
    USHORT l1ssCap;
    USHORT ltrCap;
    UCHAR* msixTableMapping;
    ULONG64 msixTablePhysical;
    ULONG64 pbaPhysical;
    UCHAR* snapshot;         // 4096 bytes for the bug-check copy (not in the crash-dump instance)
    UCHAR d3;
    USHORT memoryBase;
    USHORT memoryLimit;
    USHORT prefetchBase;
    USHORT prefetchLimit;
    ULONG prefetchBaseUpper;
    ULONG prefetchLimitUpper;
    QueuedSpinLock retrainLock;
};
