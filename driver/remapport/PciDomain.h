// A private PCI segment behind the remapping controller, for which the bus
// driver is the PCI bus driver: it numbers the buses, assigns the functions'
// BARs from the controller's memory window, opens the bridges' windows and
// tunes the links. Functions and buses come from one block pool.
#pragma once

#include "platform/BlockPool.h"
#include "remapport/PciBus.h"

class PciDomain {
public:
    static constexpr ULONG kInitialBlocks = 400;

    void init(PoolOwner* owner);
    void configure(UCHAR rootBusNumber, const PciWindow& rootWindow, const PciWindow& busWindow,
                   const PciWindow& memoryWindow, UCHAR firstBus, UCHAR lastBus, USHORT controllerDeviceId);
    BOOLEAN scan();
    void destroy();
    void snapshotConfiguration();

    // The queue of newly found functions, drained by slot assignment.
    PciFunction* popNewFunction();
    bool newFunctionsPending() const { return queueHead != nullptr; }

    PciFunction* findFunction(const UCHAR* config) const;
    PciBus* findBus(UCHAR number) const;

    PoolOwner* owner;
    BlockPool pool;
    bool poolReady;
    PciBus* buses;
    PciFunction* queueHead;
    PciFunction* queueTail;
    UCHAR rootBusNumber;
    UCHAR firstBus;
    UCHAR lastBus;
    bool configured;
    PciWindow rootWindow;
    PciWindow busWindow;
    PciWindow memoryWindow;
    USHORT controllerDeviceId;

private:
    ULONG scanBus(PciBus* bus);
    void assignBars(PciFunction* function);
    void enqueue(PciFunction* function);
    void* allocBlock();
};

// Platform settings: controllers whose drives get the shorter LTR latency, and drives with a
// fixed L1.2 threshold.
bool controllerPrefersShortLtr(USHORT controllerDeviceId);
bool driveHasFixedL12Threshold(USHORT driveDeviceId);
