// The controller's register block as one NvmePort sees it: the mapped BAR0, a
// cached copy of CAP, VS and CC, the interrupt mode found in the function's
// capability list, and the waits that enable and disable the controller.
#pragma once

#include "nt/hal.h"
#include "nt/storport.h"

class NvmePort;

enum class InterruptMode : ULONG {
    LineBased = 0,
    MultiMessage = 2,
    MsiX = 3,
};

namespace nvmereg {
constexpr ULONG CAP = 0x00;
constexpr ULONG VS = 0x08;
constexpr ULONG INTMS = 0x0C;
constexpr ULONG INTMC = 0x10;
constexpr ULONG CC = 0x14;
constexpr ULONG CSTS = 0x1C;
constexpr ULONG AQA = 0x24;
constexpr ULONG ASQ = 0x28;
constexpr ULONG ACQ = 0x30;
constexpr ULONG kDoorbells = 0x1000;

constexpr ULONG CC_EN = 1u << 0;
constexpr ULONG CC_SHN_MASK = 3u << 14;
constexpr ULONG CSTS_RDY = 1u << 0;

// Ready and disable waits: one poll every 500 us within this budget.
constexpr ULONG kPollMicroseconds = 500;
constexpr ULONG kWaitBudgetMicroseconds = 19'000'500;
}  // namespace nvmereg

class NvmeRegisters {
public:
    enum DisableResult : ULONG { Disabled = 0, DeviceGone = 2, DisableTimeout = 3 };
    enum AdminQueueResult : ULONG {
        Programmed = 0,
        ReadBackMismatch = 1,
        EntryCountOutOfRange = 4,
        ControllerEnabled = 5,
    };

    NvmeRegisters(NvmePort* owner, volatile UCHAR* registers, const UCHAR* pciConfig);

    ULONG read32(ULONG offset) const;
    void write32(ULONG offset, ULONG value);

    // Clears CC.EN and waits for CSTS.RDY to follow within CAP.TO (without wait: looks once).
    // Only a Disabled answer says the controller has let go of host memory (queues, host
    // memory buffer).
    ULONG disableController(bool wait = true);
    // Sets CC.EN and waits for CSTS.RDY; false on time-out, abort or a vanished device.
    bool enableAndWaitReady();
    ULONG setAdminCompletionQueue(ULONG64 physical, ULONG entries);
    ULONG setAdminSubmissionQueue(ULONG64 physical, ULONG entries);
    USHORT usableMessageCount() const;
    void refreshCapabilities();

    ULONG mqes() const { return cap[0] & 0xFFFF; }
    // CAP.TO: the longest RDY takes to follow EN, in 500 ms units.
    ULONG readyTimeout() const { return cap[0] >> 24; }
    ULONG dstrd() const { return cap[1] & 0xF; }
    bool cssNvm() const { return (cap[1] >> 5) & 1; }
    ULONG mpsmin() const { return (cap[1] >> 16) & 0xF; }

    volatile UCHAR* registers;
    UCHAR snapshot[80];
    NvmePort* owner;
    ULONG cap[2];
    ULONG vs;
    ULONG cc;
    InterruptMode mode;
    UCHAR intmsMasking;
    ULONG queuePairCount;
    ULONG msixTableOffset;
    ULONG msixBir;
    USHORT msixTableSize;
    ULONG lastFailure;
    volatile UCHAR abortWait;
    // 1 from a disable that ended with RDY 0 until the next enable: the controller touches no
    // host memory, so queue memory and the host memory buffer may be given back.
    UCHAR quiescent;
    // The last disable ended without RDY 0 (gone or timed out), and no enable came since.
    UCHAR disableFailed;
    ULONG pollCount;   // polls of the last disable wait
    ULONG readyPolls;  // polls of the last ready wait

private:
    ULONG setAdminQueue(ULONG addressOffset, ULONG64 physical, ULONG entries, bool submission);
};
