// The I/O classifier of the non-volatile cache engine as the layers that
// keep one see it: it looks at one SCSI request and answers with a flag word
// saying what kind of I/O it is, keeps per-direction statistics of its
// answers, and has parts that must be told to stop before it is destroyed.
//
// The engine builds classifiers; an owner (the hybrid ATA disk) allocates
// the block from the platform context's pool with the classifier's tag,
// builds a classifier in it through the context's IoClassifierFactory, and
// destroys and frees it again. A context whose factory is empty gives no
// classifier, and its owners do without.
#pragma once

#include "nt/srb.h"
#include "nt/types.h"
#include "platform/Pool.h"

class PlatformContext;

// The flag word's bits.
namespace IoClassifierFlags {
constexpr ULONG RegisteredRange = 0x1;
constexpr ULONG BootWindow = 0x2;
constexpr ULONG LongSequentialStream = 0x4;
constexpr ULONG NamedProcess = 0x8;
constexpr ULONG NoNamedFile = 0x10;
constexpr ULONG YoungProcess = 0x100;
constexpr ULONG NoInformation = 0x400;
constexpr ULONG KeyMatch = 0x800;
constexpr ULONG LowPriority = 0x1000;
constexpr ULONG LargeRequest = 0x4000;
}  // namespace IoClassifierFlags

class IoClassifier {
public:
    static constexpr ULONG kPoolTag = makePoolTag("clfr");
    // Two directions (0 read, 1 write) of sixteen {requests, sectors} pairs of 64-bit counters.
    static constexpr ULONG kStatisticsBytes = 512;

    // Destroys the parts and frees their block; the owner frees the classifier's own.
    virtual ~IoClassifier() = default;
    // The request's flag word, also stored at *flags. Callable at DISPATCH_LEVEL.
    virtual ULONG* classify(ULONG* flags, SCSI_REQUEST_BLOCK* srb) = 0;
    // Tells each part to stop (the process listeners leave the notifications).
    virtual void unregisterParts() = 0;
    virtual const UCHAR* statistics() const = 0;
    virtual void clearStatistics() = 0;

    // Where the stream of the request classified last was placed: none when
    // it has no choice yet, else whether the second of two places was chosen,
    // and the stream's sectors since its choice last changed. A classifier
    // without streams has no choice to give.
    virtual void getStreamPlacementHint(bool* none, bool* second, ULONG64* runs) {
        *none = true;
        *second = false;
        *runs = 0;
    }
    // Records the choice (0 first, 1 second) for that stream; a different
    // choice starts its count again.
    virtual void setStreamPlacementHint(ULONG choice) { (void)choice; }
};

// How the engine builds a classifier in an owner's block; bytes 0 or no
// routine: the engine offers none.
struct IoClassifierFactory {
    ULONG bytes;
    IoClassifier* (*construct)(void* block, PlatformContext* context);
};
