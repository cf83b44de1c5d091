// Software tracing of the driver, and the in-memory ring that keeps the trace of
// the crash-dump and hibernation instance.
//
// The normal instance traces to the platform (ETW). The dump instance has no
// ETW, yet it runs the most delicate code of the driver: the normal instance
// allocates a ring and hands its state over in the dump context block, and the
// dump instance redirects every trace call into that ring, so the records end
// up in the dump (or survive a hibernation) where a debugger reads them.
#pragma once

#include <stdarg.h>

#include "nt/dump.h"
#include "nt/wpp.h"
#include "platform/Pool.h"

class PlatformContext;

// ---------------------------------------------------------------- trace calls

using WppTraceRoutine = NTSTATUS (*)(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                                    USHORT messageNumber, ...);

// What every trace call consults: where the message goes and which levels pass.
struct WppControlBlock {
    ULONG64 loggerHandle;
    UCHAR flags[8];
    UCHAR level;  // messages of this level and below are written
};

// The routine and control block in use (the platform's routine and the registry's default
// level until the logger reads the registry; the crash-dump instance redirects them).
WppTraceRoutine wppTraceRoutine();
WppControlBlock* wppControlBlock();
void setWppTrace(WppTraceRoutine routine, WppControlBlock* control);
void resetWppTrace();

namespace tracing {
extern WppControlBlock* activeControl;
}  // namespace tracing

// Whether a line of this level would be written. The trace macros ask first, so a line of a
// disabled level costs one compare: neither its arguments nor its text are produced.
inline bool traceLevelEnabled(UCHAR level) {
    const WppControlBlock* control = tracing::activeControl;
    return control != nullptr && level <= control->level;
}

// One trace line: the source file's message GUID, the message number and a printf-style text
// (%s %c %d %u %x %X %p with l/ll/h/z and width/zero-fill). The text is the message's one argument.
void traceLine(UCHAR level, const GUID& messageGuid, USHORT messageNumber, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void traceLineV(UCHAR level, const GUID& messageGuid, USHORT messageNumber, const char* format, va_list args);

// The formatter behind traceLine; always terminates within capacity (capacity > 0).
ULONG formatTraceText(char* out, ULONG capacity, const char* format, va_list args);
ULONG formatText(char* out, ULONG capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------- the ring

// Ring state, 64 bytes, inside the dump context block.
struct TraceRingState {
    ULONG bufferSize;
    ULONG enabled;
    void* hwDeviceExtension;
    UCHAR* buffer;
    ULONG capacity;
    ULONG padding;
    UCHAR* writerStart;
    UCHAR* lastRecord;
    UCHAR* oldestRecord;
    UCHAR* wrapPoint;
};
static_assert(sizeof(TraceRingState) == 64);
static_assert(offsetof(TraceRingState, capacity) == 24);
static_assert(offsetof(TraceRingState, writerStart) == 32);
static_assert(offsetof(TraceRingState, wrapPoint) == 56);

// Record header; the payload follows: each argument as a 16-bit length and its bytes.
constexpr ULONG kTraceRecordHeaderBytes = 20;
constexpr ULONG kTraceMaxPayloadBytes = 65535;
constexpr ULONG kTraceMaxRecordBytes = kTraceRecordHeaderBytes + kTraceMaxPayloadBytes;

constexpr ULONG kTraceDefaultBufferSize = 1000000;
constexpr ULONG kTraceDefaultMinimumLevel = 4;
constexpr ULONG kTraceBufferTag = makePoolTag("thbx");

constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);

class TraceLogger {
public:
    // Sets the ring up (normal instance) or takes the normal instance's ring over and redirects
    // tracing into it (crash-dump instance).
    void initialize(PlatformContext* context, ULONG dumpMode);
    // The context is going away: frees the normal instance's ring and drops the dump guard.
    void destroy(PlatformContext* context);

    // The trace routine of the dump instance: arguments are {PVOID, size_t} pairs ending with a
    // null pointer.
    static NTSTATUS traceMessage(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                                 USHORT messageNumber, ...);
    static NTSTATUS traceMessageV(ULONG64 loggerHandle, const GUID* messageGuid, USHORT messageNumber,
                                  va_list args);
    static UCHAR* formatRecord(UCHAR* buffer, ULONG bufferSize, const GUID* messageGuid, USHORT messageNumber,
                               va_list args);
    static UCHAR* formatRecordNoArgs(UCHAR* buffer, ULONG bufferSize, const GUID* messageGuid,
                                     USHORT messageNumber);
    static bool append(TraceRingState* ring, const UCHAR* record);
    static void dumpGuardCallback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD* record,
                                  PVOID data, ULONG length);

    // Walks the ring oldest first, as a debugger reads it. The visitor gets each record and its
    // size; returns the number of records visited.
    using RecordVisitor = void (*)(const UCHAR* record, ULONG bytes, void* context);
    static ULONG walk(const TraceRingState* ring, RecordVisitor visitor, void* context);
    static ULONG recordBytes(const UCHAR* record);

    // The ring state in force for the dump instance's trace routine.
    static TraceRingState* activeRing();

    TraceRingState* statePointer;
    TraceRingState ring;
    UCHAR reserved[32];
    UCHAR logInCrashMode;
    UCHAR minimumLevel;

private:
    void initializeNormal(PlatformContext* context);
    void initializeCrashdump(PlatformContext* context, ULONG dumpMode);
    static bool registerDumpGuard();
    static void releaseDumpGuard();
};
static_assert(offsetof(TraceLogger, ring) == 8);
static_assert(offsetof(TraceLogger, logInCrashMode) == 0x68);
static_assert(offsetof(TraceLogger, minimumLevel) == 0x69);
static_assert(sizeof(TraceLogger) == 0x70);
