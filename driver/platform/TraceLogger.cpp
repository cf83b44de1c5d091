/*
 * Sends trace lines either to the platform's tracing or, in the crash-dump instance, to a ring of
 * records in memory. traceLineV drops lines above the active level, formats the rest and calls
 * currentRoutine with the active control block; initializeCrashdump swaps both, after which
 * traceMessage packs the arguments into recordBuffer and append copies the record into the ring.
 * The normal instance allocates the ring, publishes it through statePointer and lists it for the
 * bug-check guard, which switches rings off while the dump body is written. destroy takes these
 * steps back.
 */
#include "platform/TraceLogger.h"

#include <string.h>

#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"

namespace {

constexpr GUID kTraceGuid = {0x6b1f3a52, 0x0c4e, 0x4d7a, {0x9e, 0x21, 0x3f, 0x70, 0x5c, 0x11, 0xa8, 0x01}};

// ---------------------------------------------------------------- trace routing

// The routine's form is the platform's: a 16-bit message number is the last
// named argument. The language leaves va_start after an argument that is
// promoted undefined; on this ABI va_start only needs where the variable
// arguments begin (after the named ones, whatever their type), which both
// compilers give, and clang alone warns.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
NTSTATUS platformTraceRoutine(ULONG64 loggerHandle, ULONG messageFlags, const GUID* messageGuid,
                              USHORT messageNumber, ...) {
    va_list args;
    va_start(args, messageNumber);
    NTSTATUS status = WmiTraceMessageVa(loggerHandle, messageFlags, messageGuid, messageNumber, args);
    va_end(args);
    return status;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

WppControlBlock normalControl = {0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                  static_cast<UCHAR>(kTraceDefaultMinimumLevel)};
// Changes together with tracing::activeControl, because a routine reads the block's loggerHandle
// in its own way: traceMessage takes it for a TraceLogger pointer.
WppTraceRoutine currentRoutine = platformTraceRoutine;

// The dump instance's control block: every flag on, the level from the registry of the normal
// instance.
WppControlBlock dumpControl;

// Records are built here, one at a time: the dump instance runs on one processor.
UCHAR recordBuffer[kTraceMaxRecordBytes];

// Points at a logger's statePointer rather than at its ring, so activeRing follows a ring that is
// published or withdrawn later.
TraceRingState** activeState = nullptr;

// The guard is one bug-check registration for all rings of the normal instance.
KBUGCHECK_REASON_CALLBACK_RECORD guardRecord;
LONG guardUsers = 0;
constexpr ULONG kGuardRings = 6;
TraceRingState* guardRings[kGuardRings];

void addGuardRing(TraceRingState* ring) {
    for (auto& slot : guardRings) {
        if (slot == nullptr) {
            slot = ring;
            return;
        }
    }
}

void removeGuardRing(TraceRingState* ring) {
    for (auto& slot : guardRings) {
        if (slot == ring) {
            slot = nullptr;
        }
    }
}

// ---------------------------------------------------------------- text formatting

struct TextSink {
    char* out;
    ULONG capacity;
    ULONG used;

    void put(char c) {
        // Keeps a byte free for the closing NUL: a 256-byte buffer takes 255 characters and the
        // rest are dropped silently, so used counts stored characters, not wanted ones.
        if (used + 1 < capacity) {
            out[used++] = c;
        }
    }
    void puts(const char* s, ULONG width, bool leftAlign) {
        ULONG n = static_cast<ULONG>(strlen(s));
        if (!leftAlign) {
            for (ULONG i = n; i < width; ++i) put(' ');
        }
        for (ULONG i = 0; i < n; ++i) put(s[i]);
        if (leftAlign) {
            for (ULONG i = n; i < width; ++i) put(' ');
        }
    }
};

void putNumber(TextSink& sink, ULONG64 value, bool negative, ULONG base, bool upper, ULONG width, bool zeroFill,
               bool leftAlign) {
    // Room for the 20 decimal digits of the largest 64-bit value; digits arrive lowest first and
    // are put out in reverse. The sign precedes zeros but follows spaces, so -42 in width 6 is
    // -00042 or three spaces and -42.
    char digits[24];
    ULONG n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[value % base];
        value /= base;
    } while (value != 0 && n < sizeof(digits));
    ULONG len = n + (negative ? 1 : 0);
    if (!leftAlign && !zeroFill) {
        for (ULONG i = len; i < width; ++i) sink.put(' ');
    }
    if (negative) sink.put('-');
    if (!leftAlign && zeroFill) {
        for (ULONG i = len; i < width; ++i) sink.put('0');
    }
    while (n > 0) sink.put(digits[--n]);
    if (leftAlign) {
        for (ULONG i = len; i < width; ++i) sink.put(' ');
    }
}

}  // namespace

namespace tracing {
WppControlBlock* activeControl = &normalControl;
}  // namespace tracing

WppTraceRoutine wppTraceRoutine() { return currentRoutine; }
WppControlBlock* wppControlBlock() { return tracing::activeControl; }

void setWppTrace(WppTraceRoutine routine, WppControlBlock* control) {
    currentRoutine = routine;
    tracing::activeControl = control;
}

void resetWppTrace() {
    currentRoutine = platformTraceRoutine;
    tracing::activeControl = &normalControl;
}

// Understands a part of the printf notation. It returns the characters stored, without the NUL,
// and goes on consuming arguments when the buffer is full. Precision and a starred width are not
// parsed: they are echoed as text without taking their argument, and later conversions would then
// read the wrong ones, so format strings must keep to the forms handled here.
ULONG formatTraceText(char* out, ULONG capacity, const char* format, va_list args) {
    TextSink sink{out, capacity, 0};
    if (capacity == 0) {
        return 0;
    }
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f != '%') {
            sink.put(*f);
            continue;
        }
        ++f;
        bool leftAlign = false;
        bool zeroFill = false;
        bool alternate = false;  // '#': hexadecimal numbers other than 0 get their 0x
        for (;; ++f) {
            if (*f == '-') {
                leftAlign = true;
            } else if (*f == '0') {
                zeroFill = true;
            } else if (*f == '#') {
                alternate = true;
            } else {
                break;
            }
        }
        ULONG width = 0;
        while (*f >= '0' && *f <= '9') {
            width = width * 10 + static_cast<ULONG>(*f - '0');
            ++f;
        }
        int longs = 0;
        bool half = false;
        for (;; ++f) {
            if (*f == 'l') {
                ++longs;
            } else if (*f == 'z' || *f == 'I') {
                longs = 2;
            } else if (*f == 'h') {
                half = true;
            } else {
                break;
            }
        }
        switch (*f) {
            case '\0':
                // The format ended inside a conversion. Stepping back lets the loop's own
                // increment land on the NUL again instead of passing it.
                --f;
                break;
            case '%':
                sink.put('%');
                break;
            case 'c':
                sink.put(static_cast<char>(va_arg(args, int)));
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                sink.puts(s != nullptr ? s : "(null)", width, leftAlign);
                break;
            }
            case 'd':
            case 'i': {
                LONG64 v = longs >= 2 ? va_arg(args, long long) : longs == 1 ? va_arg(args, long) : va_arg(args, int);
                // Cuts to 16 bits after the int promotion: 65535 printed with %hd gives -1.
                if (half) v = static_cast<short>(v);
                bool negative = v < 0;
                // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose
                // positive counterpart a LONG64 cannot hold.
                ULONG64 magnitude = negative ? 0 - static_cast<ULONG64>(v) : static_cast<ULONG64>(v);
                putNumber(sink, magnitude, negative, 10, false, width, zeroFill, leftAlign);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                ULONG64 v = longs >= 2   ? va_arg(args, unsigned long long)
                            : longs == 1 ? va_arg(args, unsigned long)
                                         : va_arg(args, unsigned int);
                if (half) v = static_cast<USHORT>(v);
                if (alternate && *f != 'u' && v != 0) {
                    sink.put('0');
                    sink.put(*f);
                    // The prefix uses up two places of the width: 0x1F with %#06x gives 0x001f.
                    width = width > 2 ? width - 2 : 0;
                }
                putNumber(sink, v, false, *f == 'u' ? 10 : 16, *f == 'X', width, zeroFill, leftAlign);
                break;
            }
            case 'p': {
                sink.put('0');
                sink.put('x');
                putNumber(sink, reinterpret_cast<ULONG_PTR>(va_arg(args, void*)), false, 16, false, 0, false, false);
                break;
            }
            default:
                sink.put('%');
                sink.put(*f);
                break;
        }
    }
    out[sink.used] = '\0';
    return sink.used;
}

ULONG formatText(char* out, ULONG capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ULONG n = formatTraceText(out, capacity, format, args);
    va_end(args);
    return n;
}

void traceLineV(UCHAR level, const GUID& messageGuid, USHORT messageNumber, const char* format, va_list args) {
    WppControlBlock* control = tracing::activeControl;
    if (control == nullptr || level > control->level) {
        return;
    }
    char text[256];
    ULONG n = formatTraceText(text, sizeof(text), format, args);
    // Arguments go as address and length pairs closed by a null pointer, the form formatRecord
    // reads back. It fetches the length as a size_t, hence the cast; n + 1 includes the NUL.
    currentRoutine(control->loggerHandle, level, &messageGuid, messageNumber, static_cast<PVOID>(text),
                   static_cast<size_t>(n + 1), static_cast<PVOID>(nullptr));
}

void traceLine(UCHAR level, const GUID& messageGuid, USHORT messageNumber, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceLineV(level, messageGuid, messageNumber, format, args);
    va_end(args);
}

// ---------------------------------------------------------------- set-up

TraceRingState* TraceLogger::activeRing() { return activeState != nullptr ? *activeState : nullptr; }

void TraceLogger::initialize(PlatformContext* context, ULONG dumpMode) {
    if (isCrashdumpMode()) {
        initializeCrashdump(context, dumpMode);
    } else if (operatingMode() == OperatingMode::Normal) {
        initializeNormal(context);
    }
}

void TraceLogger::initializeNormal(PlatformContext* context) {
    activeState = &statePointer;
    if (statePointer != nullptr) {
        return;
    }
    ULONG size = kTraceDefaultBufferSize;
    ULONG value = 0;
    if (context->readRegistryDword("WppTraceLoggerBufferSize", &value)) {
        size = value;
    }
    // Size 0 leaves statePointer null, so no ring is published and destroy has nothing to free.
    if (size == 0) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 1, "TraceLogger::initialize: logger disabled by registry");
        return;
    }
    memset(&ring, 0, sizeof(ring));
    ring.bufferSize = size;
    ring.capacity = size;
    ring.enabled = 1;
    ring.hwDeviceExtension = context->users[0].hwDeviceExtension;
    auto* memory = static_cast<UCHAR*>(allocatePool(&context->poolOwner, size, kTraceBufferTag));
    // Without memory the ring is still published, but with writerStart null, which append answers
    // with false and walk with 0.
    if (memory != nullptr) {
        memset(memory, 0, size);
        ring.buffer = memory;
        ring.writerStart = memory;
    }
    statePointer = &ring;

    logInCrashMode = 1;
    if (context->readRegistryDword("WppTraceLoggerLogInCrashMode", &value)) {
        logInCrashMode = value != 0 ? 1 : 0;
    }
    minimumLevel = static_cast<UCHAR>(kTraceDefaultMinimumLevel);
    if (context->readRegistryDword("WppTraceLoggerMinimumLevel", &value)) {
        minimumLevel = static_cast<UCHAR>(value);
    }
    // The platform's trace takes the same level: a VERBOSE line per request costs more than
    // the request's own work, so it is written only where the registry asks for it.
    normalControl.level = minimumLevel;
    if (logInCrashMode != 0) {
        if (registerDumpGuard()) {
            addGuardRing(&ring);
        } else {
            // Without the guard the ring could change while the dump body is written, so crash
            // logging is given up; clearing the flag also keeps destroy from releasing a guard
            // that was not taken.
            logInCrashMode = 0;
        }
    }
}

void TraceLogger::initializeCrashdump(PlatformContext* context, ULONG dumpMode) {
    TraceRingState* state = statePointer;
    if (state == nullptr) {
        return;
    }
    if (dumpMode == DUMP_MODE_HIBER || dumpMode == DUMP_MODE_MARK_MEMORY) {
        // In these two modes the ring is used only once its memory is marked for the dump; a
        // missing buffer or a refused mark ends the set-up with the trace routing unchanged.
        if (state->buffer == nullptr ||
            StorPortMarkDumpMemory(context, state->buffer, state->bufferSize, 0) != STOR_STATUS_SUCCESS) {
            return;
        }
    }
    // The registry switch does not apply to hibernation and resume, where the ring is used even
    // with logInCrashMode at 0.
    if (logInCrashMode == 0 && dumpMode != DUMP_MODE_HIBER && dumpMode != DUMP_MODE_RESUME) {
        return;
    }
    activeState = &statePointer;
    // The handle carries this object's address, which traceMessageV turns back into a logger, so
    // the object must outlive the routing; destroy resets it.
    dumpControl.loggerHandle = reinterpret_cast<ULONG64>(this);
    memset(dumpControl.flags, 0xFF, sizeof(dumpControl.flags));
    dumpControl.level = minimumLevel;
    setWppTrace(traceMessage, &dumpControl);
}

void TraceLogger::destroy(PlatformContext* context) {
    if (activeState == &statePointer) {
        activeState = nullptr;
    }
    if (isCrashdumpMode()) {
        // The ring belongs to the normal instance; nothing of it is ours to free.
        if (tracing::activeControl == &dumpControl && dumpControl.loggerHandle == reinterpret_cast<ULONG64>(this)) {
            resetWppTrace();
        }
        return;
    }
    if (statePointer == &ring) {
        if (logInCrashMode != 0) {
            // The ring leaves the table before its memory goes, so that the callback, which may
            // stay registered for other loggers, no longer reaches it.
            removeGuardRing(&ring);
            releaseDumpGuard();
        }
        if (ring.buffer != nullptr) {
            // Stop the guard or a late writer from touching the buffer before it goes.
            ring.enabled = 0;
            freePool(&context->poolOwner, ring.buffer);
        }
        memset(&ring, 0, sizeof(ring));
        statePointer = nullptr;
    }
}

bool TraceLogger::registerDumpGuard() {
    // One registration serves the loggers together, so later ones just count. The count is a plain
    // variable; calls to this and releaseDumpGuard must not overlap.
    if (guardUsers > 0) {
        ++guardUsers;
        return true;
    }
    memset(&guardRecord, 0, sizeof(guardRecord));
    static const UCHAR component[] = "WppDumpGuard";
    if (!KeRegisterBugCheckReasonCallback(&guardRecord, dumpGuardCallback, KbCallbackDumpIo, component)) {
        return false;
    }
    guardUsers = 1;
    return true;
}

void TraceLogger::releaseDumpGuard() {
    if (guardUsers == 0) {
        return;
    }
    if (--guardUsers == 0) {
        KeDeregisterBugCheckReasonCallback(&guardRecord);
    }
}

void TraceLogger::dumpGuardCallback(KBUGCHECK_CALLBACK_REASON reason, KBUGCHECK_REASON_CALLBACK_RECORD*,
                                    PVOID data, ULONG length) {
    if (reason != KbCallbackDumpIo || data == nullptr || length < sizeof(KBUGCHECK_DUMP_IO)) {
        return;
    }
    // append refuses records while enabled is 0, so the rings stand still while the dump body is
    // written; the other write types switch them on again.
    ULONG enabled = static_cast<KBUGCHECK_DUMP_IO*>(data)->Type != KbDumpIoBody ? 1 : 0;
    for (TraceRingState* ring : guardRings) {
        if (ring != nullptr) {
            ring->enabled = enabled;
        }
    }
}

// ---------------------------------------------------------------- records

// The platform's form again (see platformTraceRoutine).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
NTSTATUS TraceLogger::traceMessage(ULONG64 loggerHandle, ULONG, const GUID* messageGuid, USHORT messageNumber,
                                   ...) {
    va_list args;
    va_start(args, messageNumber);
    NTSTATUS status = traceMessageV(loggerHandle, messageGuid, messageNumber, args);
    va_end(args);
    return status;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

NTSTATUS TraceLogger::traceMessageV(ULONG64 loggerHandle, const GUID* messageGuid, USHORT messageNumber,
                                    va_list args) {
    auto* logger = reinterpret_cast<TraceLogger*>(loggerHandle);
    TraceRingState* ring = logger != nullptr ? logger->statePointer : activeRing();
    // Records are built in one shared buffer without a lock, so this path is refused outside the
    // crash-dump instance.
    if (!isCrashdumpMode() || ring == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    va_list copy;
    va_copy(copy, args);
    UCHAR* record = formatRecord(recordBuffer, sizeof(recordBuffer), messageGuid, messageNumber, copy);
    va_end(copy);
    if (record == nullptr) {
        // Arguments that do not fit cost the payload, not the message: a bare header still records
        // its GUID and number.
        record = formatRecordNoArgs(recordBuffer, sizeof(recordBuffer), messageGuid, messageNumber);
        if (record == nullptr) {
            return STATUS_INTERNAL_ERROR;
        }
    }
    return append(ring, record) ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

UCHAR* TraceLogger::formatRecordNoArgs(UCHAR* buffer, ULONG bufferSize, const GUID* messageGuid,
                                       USHORT messageNumber) {
    if (buffer == nullptr || bufferSize < kTraceRecordHeaderBytes) {
        return nullptr;
    }
    if (messageGuid != nullptr) {
        memcpy(buffer, messageGuid, sizeof(GUID));
    } else {
        memset(buffer, 0, sizeof(GUID));
    }
    // A record header is the GUID in bytes 0 to 15, the message number at 16 and the payload
    // length at 18, which stays 0 until formatRecord sets it.
    memcpy(buffer + 16, &messageNumber, 2);
    memset(buffer + 18, 0, 2);
    return buffer;
}

UCHAR* TraceLogger::formatRecord(UCHAR* buffer, ULONG bufferSize, const GUID* messageGuid, USHORT messageNumber,
                                 va_list args) {
    if (formatRecordNoArgs(buffer, bufferSize, messageGuid, messageNumber) == nullptr) {
        return nullptr;
    }
    ULONG payload = 0;
    // Each argument is stored as a 2-byte length and its bytes, packed without padding: the text
    // abc with its NUL has length 4 and takes 6 payload bytes. A null pointer ends the list, so a
    // null argument in the middle would cut off the rest.
    for (;;) {
        auto* data = va_arg(args, PVOID);
        if (data == nullptr) {
            break;
        }
        size_t length = va_arg(args, size_t);
        // Testing length alone first keeps the sums after it from overflowing for a huge size_t.
        if (length > kTraceMaxPayloadBytes || payload + 2 + length > kTraceMaxPayloadBytes ||
            bufferSize - kTraceRecordHeaderBytes - payload < 2 + length) {
            return nullptr;
        }
        UCHAR* at = buffer + kTraceRecordHeaderBytes + payload;
        USHORT len16 = static_cast<USHORT>(length);
        memcpy(at, &len16, 2);
        memcpy(at + 2, data, length);
        payload += static_cast<ULONG>(2 + length);
    }
    USHORT payload16 = static_cast<USHORT>(payload);
    memcpy(buffer + 18, &payload16, 2);
    return buffer;
}

ULONG TraceLogger::recordBytes(const UCHAR* record) {
    USHORT payload;
    memcpy(&payload, record + 18, 2);
    return kTraceRecordHeaderBytes + payload;
}

// The ring holds one run of records (oldest .. last, the wrap point on the last) or, once the
// writer has gone round, two: oldest .. wrap point above, buffer start .. last below. Only the
// oldest records are ever dropped, and only those the new record overlaps, so the reader always
// sees an unbroken tail of what was written.
bool TraceLogger::append(TraceRingState* ring, const UCHAR* record) {
    if (ring == nullptr || ring->writerStart == nullptr || ring->enabled == 0) {
        return false;
    }
    ULONG size = recordBytes(record);
    // Also guarantees that a record fits at the buffer start, which the wrap below relies on.
    if (size > ring->bufferSize || size > ring->capacity) {
        return false;
    }
    UCHAR* start = ring->writerStart;
    const size_t capacity = ring->capacity;

    if (ring->lastRecord == nullptr) {
        memcpy(start, record, size);
        ring->oldestRecord = ring->wrapPoint = ring->lastRecord = start;
        return true;
    }

    // This is the end of the newest record. With capacity 100 and records of 30 bytes, the first
    // three go to 0, 30 and 60; the fourth would end at 120, so it goes to 0 and drops the first.
    // The upper run is then 30 to the wrap point 60, the lower one the record at 0.
    size_t position = static_cast<size_t>(ring->lastRecord - start) + recordBytes(ring->lastRecord);
    if (position + size <= capacity) {
        UCHAR* at = start + position;
        if (ring->oldestRecord <= ring->lastRecord) {
            // Behind the newest record of a single run: nothing is overwritten.
            memcpy(at, record, size);
            ring->lastRecord = ring->wrapPoint = at;
            return true;
        }
        // Two runs: the new record eats into the upper (older) run from its bottom.
        while (ring->oldestRecord < at + size) {
            // In the same example the fifth record, at 30, pushes oldestRecord to 60; the sixth,
            // at 60, overlaps the wrap point itself, so oldestRecord returns to the start and a
            // single run of three remains.
            if (ring->oldestRecord == ring->wrapPoint) {
                // The upper run is used up; what remains is one run from the buffer start.
                ring->oldestRecord = start;
                ring->wrapPoint = at;
                break;
            }
            ring->oldestRecord += recordBytes(ring->oldestRecord);
        }
        // Copied after the loop, because the loop reads the lengths of the records being
        // overwritten.
        memcpy(at, record, size);
        ring->lastRecord = at;
        return true;
    }

    // The new record does not fit above the last one: it goes to the buffer start. An upper
    // run holds records older than those at the start, so it is dropped first.
    if (ring->oldestRecord > ring->lastRecord) {
        ring->oldestRecord = start;
    }
    // Saved before lastRecord moves: if this record survives, it becomes the wrap point, the end
    // of the upper run.
    UCHAR* newest = ring->lastRecord;
    bool emptied = false;
    while (ring->oldestRecord < start + size) {
        if (ring->oldestRecord == newest) {
            // Even the newest record overlaps, so the new one will be the sole record in the ring.
            emptied = true;
            break;
        }
        ring->oldestRecord += recordBytes(ring->oldestRecord);
    }
    memcpy(start, record, size);
    ring->lastRecord = start;
    if (emptied) {
        ring->oldestRecord = ring->wrapPoint = start;
    } else {
        ring->wrapPoint = newest;
    }
    return true;
}

// Visits the records from oldest to newest and returns their number. The visitor gets a pointer
// into the ring itself and no lock is taken, so nothing may be appended during the walk.
ULONG TraceLogger::walk(const TraceRingState* ring, RecordVisitor visitor, void* context) {
    if (ring == nullptr || ring->writerStart == nullptr || ring->lastRecord == nullptr) {
        return 0;
    }
    ULONG count = 0;
    const UCHAR* at = ring->oldestRecord;
    for (;;) {
        ULONG bytes = recordBytes(at);
        visitor(at, bytes, context);
        ++count;
        // wrapPoint and lastRecord address the start of a run's final record, so the test follows
        // the visit; testing first would skip that record.
        if (at == ring->wrapPoint) {
            break;
        }
        at += bytes;
    }
    // With two runs the newer records lie at the buffer start; four 30-byte records in 100 bytes
    // are visited as second, third, fourth.
    if (ring->oldestRecord > ring->lastRecord) {
        at = ring->writerStart;
        for (;;) {
            ULONG bytes = recordBytes(at);
            visitor(at, bytes, context);
            ++count;
            if (at == ring->lastRecord) {
                break;
            }
            at += bytes;
        }
    }
    return count;
}
