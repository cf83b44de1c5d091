// The volume port's own I/O controls ("TavixVlp"): management applications
// create, inspect, relocate and separate the accelerated volume through them.
// Quick answers are given in the build step; requests that change state run
// in the start step, and those that wait for the disks complete later.
// Any other signature goes to the layer below unchanged.
#pragma once

#include "nt/miniport.h"
#include "volport/VolPortRequest.h"

namespace volport {

namespace vlp {
constexpr ULONG kInterfaceVersion = 0x7EF50410;
constexpr ULONG kCreate = 0x80000D01;
constexpr ULONG kProgress = 0x80000D02;
constexpr ULONG kRegionEnd = 0x80000D03;
constexpr ULONG kDisable = 0x80000D04;
constexpr ULONG kReserved05 = 0x80000D05;
constexpr ULONG kVolumeInformation = 0x80000D06;
constexpr ULONG kClearCounters = 0x80000D07;
constexpr ULONG kCounters = 0x80000D08;
constexpr ULONG kCheckPair = 0x80000D09;
constexpr ULONG kEraseRecord = 0x80000D0A;
constexpr ULONG kUnitList = 0x80000D0B;
constexpr ULONG kAllowed = 0x80000D12;
constexpr ULONG kRegisterEvents = 0x80000D13;
constexpr ULONG kQueryEvents = 0x80000D14;
constexpr ULONG kRelocate = 0x80000D15;
constexpr ULONG kCheckCandidate = 0x80000D16;
constexpr ULONG kVolumeAddress = 0x80000D18;
constexpr ULONG kBootOrder = 0x80000D19;
constexpr ULONG kHybridCheck = 0x80000D20;
constexpr ULONG kVolumeInformationBytes = 184;
constexpr ULONG kUnitRecordBytes = 64;
}  // namespace vlp

class VolPortIoctlRequest : public VolPortRequest {
public:
    using VolPortRequest::VolPortRequest;
    BOOLEAN buildIo(SCSI_REQUEST_BLOCK* request) override;
    BOOLEAN startIo(SCSI_REQUEST_BLOCK* request) override;

private:
    bool isOwn(SCSI_REQUEST_BLOCK* request) const;
    // The minimum DataTransferLength of a code (0 for a code not served).
    static ULONG minimumLength(ULONG code, const SCSI_REQUEST_BLOCK* request);
    BOOLEAN answer(SCSI_REQUEST_BLOCK* request);
    void finish(ULONG returnCode);
};

}  // namespace volport
