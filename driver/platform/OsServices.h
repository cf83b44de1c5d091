// Kernel services whose use differs between the normal instance and the
// crash-dump instance. Every layer calls them through getOsServices(), so the
// same code polls deferred calls and skips locks when the system is dumping.
#pragma once

#include "nt/storport.h"
#include "platform/LinkedList.h"

// A DPC that its owner embeds. In the crash-dump instance it is queued on a
// polled list instead of the kernel's DPC queue.
struct DeferredCall {
    void* deferredContext;  // the owners keep their HwDeviceExtension here
    KDPC dpc;
    PKDEFERRED_ROUTINE routine;
    void* argument1;  // routines take their state from here
    void* argument2;
    ListLink pendingLink;

    // What every owner does before the first initializeDpc.
    void prepare(PKDEFERRED_ROUTINE r, void* context, void* arg1, void* arg2) {
        routine = r;
        deferredContext = context;
        argument1 = arg1;
        argument2 = arg2;
        pendingLink.clear();
        pendingLink.owner = this;
    }
};

class OsServices {
public:
    virtual void initializeDpc(DeferredCall* call) = 0;
    // False when the call was already queued (normal instance only).
    virtual bool queueDpc(DeferredCall* call) = 0;
    // owner points at a location holding the miniport's HwDeviceExtension.
    virtual void acquireSpinLock(void* const* owner, STOR_SPINLOCK kind, void* lockContext,
                                 STOR_LOCK_HANDLE* handle) = 0;
    virtual void releaseSpinLock(void* const* owner, STOR_LOCK_HANDLE* handle) = 0;
    // Monotonic time in 100 ns units, also stored through out when given.
    virtual LONG64 queryTime(LONG64* out) = 0;
    virtual void runDeferredCalls(bool nested) = 0;

protected:
    ~OsServices() = default;
};

class NormalOsServices : public OsServices {
public:
    void initializeDpc(DeferredCall* call) override;
    bool queueDpc(DeferredCall* call) override;
    void acquireSpinLock(void* const* owner, STOR_SPINLOCK kind, void* lockContext,
                         STOR_LOCK_HANDLE* handle) override;
    void releaseSpinLock(void* const* owner, STOR_LOCK_HANDLE* handle) override;
    LONG64 queryTime(LONG64* out) override;
    void runDeferredCalls(bool nested) override;
};

class CrashdumpOsServices : public OsServices {
public:
    CrashdumpOsServices();
    virtual ~CrashdumpOsServices();

    void initializeDpc(DeferredCall* call) override;
    bool queueDpc(DeferredCall* call) override;
    void acquireSpinLock(void* const* owner, STOR_SPINLOCK kind, void* lockContext,
                         STOR_LOCK_HANDLE* handle) override;
    void releaseSpinLock(void* const* owner, STOR_LOCK_HANDLE* handle) override;
    LONG64 queryTime(LONG64* out) override;
    void runDeferredCalls(bool nested) override;

    // Measures the time-stamp counter against a 100 us stall.
    void calibrate();
    ULONG64 counterTicksPer100us() const { return tscTicksPer100us_; }
    ULONG pendingCount() const { return pending_.count; }

private:
    LinkedList pending_;
    // Kept per 100 us rather than per 100 ns: a counter slower than 10 MHz
    // would otherwise calibrate to zero ticks and the clock would divide by it.
    ULONG64 tscTicksPer100us_;
    UCHAR draining_;
};

// The installed services; null until the first initDriverGlobals.
extern OsServices* gOsServices;
inline OsServices* getOsServices() { return gOsServices; }
