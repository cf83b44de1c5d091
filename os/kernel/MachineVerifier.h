// The verifier's checks of the simulated machine, as strict as Windows with
// Driver Verifier on, and the settings a test may change (before it runs what
// it checks). Each breach stops the machine with the violation named here:
//
// "lock order"   Every spin lock an activity takes while it holds others (an
//                interrupt routine counts what the code it interrupted holds)
//                adds held -> taken to one graph of the whole machine; the
//                acquisition that closes a cycle stops it, naming both orders
//                and where each lock was taken. StorPort's own locks of one
//                adapter also keep StorPort's order: DPC lock, then StartIo
//                lock, then the interrupt lock (or a message's lock), nothing
//                under that one. A lock initialised again, or whose memory is
//                freed, starts afresh.
// "dpc watchdog" One DPC or interrupt routine that runs longer than its
//                allotment, or a processor that stays at DISPATCH_LEVEL or
//                above without a break for longer than the cumulative one, in
//                virtual time. Caught while the work still runs.
// "stall"        One KeStallExecutionProcessor or StorPortStallExecution of
//                the limit or more; or short ones that together reach the
//                burst limit (the same by default) within one DPC or
//                interrupt routine, or within a thread's stretch at
//                DISPATCH_LEVEL or above (not while dumping: the dump
//                instance has nothing else to wait with). A poll counts
//                too: the time the clock skipped ahead while such an
//                activity read one register again and again, finding the
//                same value, with no write and nothing new read between its
//                looks, until it changed or eight times in a row; or read the
//                clock a third time and more so (MachineWatchdog.cpp names
//                the code). A pass over registers read once each, or one a
//                few times on the way, is none.
// "pool"         Special pool: every pool block, buffer and common buffer has red
//                zones; one written over is found when the block is freed. A
//                freed block is filled and held in quarantine (poisoned for the
//                address sanitizer, which then stops the first late access and
//                names the block); bytes changed while it waited are found when
//                it leaves. A second free names both frees, also after the
//                address was handed out again, while the quarantine holds it.
// "dma"          A device's DMA into arena memory that is not a live block
//                (freed, a red zone, never handed out).
// "srb extension" An SRB extension written after its request's RequestComplete.
// "block pool"   From a checked driver (nt/blockverify.h): a block of its own
//                block pool returned twice or to a pool it is not of, or a pool
//                destroyed with blocks still in use. A block returned with a
//                queued DPC, a held spin lock or a waiter inside fails as a
//                freed pool block would ("dpc", "spinlock", "pool").
// "storport"     A StorPort notification of any kind (a completion, a timer
//                request, a lock...) for an adapter whose stop or removal
//                completed, until it is started again. StorPort stops the
//                adapter's timer with it, whatever the check says.
#pragma once

#include <cstdint>

#include "os/kernel/Machine.h"

namespace hbxos {

struct VerifierSettings {
    bool checkLockOrder = true;
    // 100 ns units; 0 turns one off. Windows' own figures by default: 20 s for one DPC or
    // interrupt routine, 120 s at DISPATCH_LEVEL or above without a break.
    int64_t dpcTimeLimit = 20 * 10'000'000LL;
    int64_t dispatchTimeLimit = 120 * 10'000'000LL;
    // Microseconds; 0 = off. The burst limit bounds the sum of the stalls of one DPC or
    // interrupt routine (or of a thread until it comes below DISPATCH_LEVEL) as the stall
    // limit bounds one stall: pieces of a wait held at DISPATCH_LEVEL hold the processor as
    // the whole wait would.
    uint32_t stallLimitMicroseconds = 1000;
    uint32_t stallBurstLimitMicroseconds = 1000;
    bool checkNotificationsAfterRemoval = true;
    // Red zones, freed-byte poison and the quarantine; set before the first allocation.
    bool specialPool = true;
    uint64_t quarantineLimitBytes = 8ull << 20;
    bool checkDmaOwnership = true;
    bool checkSrbExtensions = true;
};

// The machine's settings, for a test to read or change.
VerifierSettings& verifierSettings(Machine& machine);

}  // namespace hbxos
