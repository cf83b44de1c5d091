// The task files the platform firmware wants programmed into a port's drive:
// _SDD is told the drive's IDENTIFY data, then _GTF answers with the task
// files, seven bytes each. ACPI evaluation waits for the ACPI driver, so this
// runs at PASSIVE_LEVEL (a work item of the port); the state machine reads the
// result once the work item has signalled it.
//
// The firmware's answer is outside input: the task-file count comes from the
// bytes the answer really holds, and every evaluation gives back the buffer
// of the one before.
#pragma once

#include "nt/types.h"

struct PoolOwner;
namespace Wcdl {
class ACPI;
}

class AhciAcpiTaskFiles {
public:
    static constexpr ULONG kTaskFileBytes = 7;
    static constexpr ULONG kFirstOutputBytes = 256;

    explicit AhciAcpiTaskFiles(PoolOwner* poolOwner) : owner(poolOwner) {}
    ~AhciAcpiTaskFiles() { release(); }
    AhciAcpiTaskFiles(const AhciAcpiTaskFiles&) = delete;
    AhciAcpiTaskFiles& operator=(const AhciAcpiTaskFiles&) = delete;

    // _SDD (when the port's object has it) with the 512 bytes of IDENTIFY
    // data, then _GTF; port 0 to 5. Without ACPI access or _GTF the length is -1.
    void evaluate(Wcdl::ACPI* acpi, UCHAR port, const UCHAR* identify);

    // Bytes of task files; -1 when the platform has no _GTF for the port.
    LONG length() const { return dataLength; }
    ULONG count() const { return dataLength > 0 ? static_cast<ULONG>(dataLength) / kTaskFileBytes : 0; }
    // The index-th task file, or null beyond count().
    const UCHAR* taskFile(ULONG index) const {
        return index < count() ? data + static_cast<ULONG64>(index) * kTaskFileBytes : nullptr;
    }
    void release();

private:
    // Takes the first output argument of a _GTF answer of `outputBytes`;
    // false when the answer is malformed.
    bool takeAnswer(UCHAR* output, ULONG outputBytes);

    PoolOwner* owner;
    UCHAR* buffer = nullptr;
    const UCHAR* data = nullptr;
    LONG dataLength = -1;
};
