/*
 * Answers two families of management requests, told apart by control code. Where a port is
 * involved, the handler finds its hint object or the hybrid disk attached to it, and makes changes
 * under the start-I/O lock. The idle codes report on two levels: the SRB status says whether the
 * request was taken, and ReturnCode says what came of it. Unknown codes are traced and refused
 * with SRB_STATUS_BAD_FUNCTION.
 */
#include "ahci/AhciHybridIoctl.h"

#include <string.h>

#include "ahci/AhciController.h"
#include "ahci/AhciHybridHints.h"
#include "ahci/AhciLinkPower.h"
#include "ahci/AhciRegistry.h"
#include "ahci/devices/HybridAtaDevice.h"
#include "platform/IoClassifier.h"
#include "platform/TraceLogger.h"

namespace {
constexpr GUID kTraceGuid = {0x93f1c2a8, 0x4e6b, 0x47d0, {0xb5, 0x3a, 0x0e, 0x81, 0x2c, 0x97, 0x5d, 0x16}};

constexpr ULONG kHeaderBytes = sizeof(SRB_IO_CONTROL);
constexpr ULONG kIdleVersion = 0xC0002000;
constexpr ULONG kIdleWindow = 0xC0002004;
constexpr ULONG kIdleEnable = 0xC0002008;
constexpr ULONG kStatisticsRead = 0x42004;
constexpr ULONG kStatisticsClear = 0x42008;
constexpr ULONG kReturnNotEnabled = 5;
constexpr ULONG kReturnNoWindow = 7;
constexpr ULONG kStatisticsHalf = IoClassifier::kStatisticsBytes / 2;

UCHAR* dataOf(SCSI_REQUEST_BLOCK* srb) { return static_cast<UCHAR*>(srb->DataBuffer) + kHeaderBytes; }
// The two limits differ by the 28 bytes of SRB_IO_CONTROL: 40 data bytes need a 68-byte buffer,
// and 516 need 544. Both are tested because Length is only the requester's claim about the data.
bool sized(const SCSI_REQUEST_BLOCK* srb, const SRB_IO_CONTROL* header, ULONG dataBytes, ULONG lengthBytes) {
    return srb->DataTransferLength >= dataBytes && header->Length >= lengthBytes;
}

// The range test comes first because target then serves as a port index. Null stands for a number
// out of range, an unimplemented port, and a port without a request layer or hints.
AhciHybridHints* hintsOf(AhciController* controller, ULONG target) {
    if (target >= AhciController::kMaxPorts || !controller->portImplemented(target)) return nullptr;
    AhciPortRequests* layer = controller->port(target)->requests();
    return layer != nullptr ? layer->hybridHints() : nullptr;
}

HybridAtaDevice* hybridOf(AhciController* controller, ULONG target) {
    AhciHybridHints* hints = hintsOf(controller, target);
    return hints != nullptr ? hints->device() : nullptr;
}

// The crash-dump instance gets null, which AhciOptionalLock takes as "no locking".
QueuedSpinLock* lockOf(AhciController* controller) {
    return controller->portBinding(0).dumpInstance ? nullptr : controller->startIoSpinLock();
}
}  // namespace

UCHAR ahciHybridIdleControl(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    switch (header->ControlCode) {
        case kIdleVersion:
            header->ReturnCode = 0;
            return SRB_STATUS_SUCCESS;
        case kIdleWindow: {
            if (!sized(srb, header, 68, 40)) return SRB_STATUS_INVALID_REQUEST;
            AhciHybridHints* hints = hintsOf(controller, srb->TargetId);
            if (hints == nullptr) return SRB_STATUS_INVALID_TARGET_ID;
            UCHAR* data = dataOf(srb);
            ULONG seconds = 0;
            memcpy(&seconds, data + 4, sizeof seconds);
            AhciOptionalLock guard(lockOf(controller));
            // A mode that does not allow the change still completes the SRB with success.
            // ReturnCode tells the cases apart: 0 the running window was changed, 7 hinting is on
            // but no window runs, 5 it was never turned on.
            switch (hints->state()) {
                case AhciHybridHints::kModeWindow:
                    hints->restartWindow(seconds);
                    header->ReturnCode = 0;
                    break;
                case AhciHybridHints::kModeIdle:
                    header->ReturnCode = kReturnNoWindow;
                    break;
                default:
                    header->ReturnCode = kReturnNotEnabled;
                    break;
            }
            const ULONG zero = 0;
            memcpy(data + 8, &zero, sizeof zero);
            return SRB_STATUS_SUCCESS;
        }
        case kIdleEnable: {
            AhciHybridHints* hints = hintsOf(controller, srb->TargetId);
            HybridAtaDevice* hybrid = hints != nullptr ? hints->device() : nullptr;
            // Unlike the window request, a target without hints does not fail the SRB here. It
            // gets the same code 5 as a port without a hybrid disk or a disk that does not want
            // hinting.
            if (hybrid == nullptr || !hybrid->hintingDesired()) {
                header->ReturnCode = kReturnNotEnabled;
                return SRB_STATUS_SUCCESS;
            }
            AhciOptionalLock guard(lockOf(controller));
            hints->enable(controller->registrySettings().aoacTimeout);
            header->ReturnCode = 0;
            return SRB_STATUS_SUCCESS;
        }
        default:
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "AhciHybridIoctl: idle control code 0x%x",
                      header->ControlCode);
            return SRB_STATUS_BAD_FUNCTION;
    }
}

UCHAR ahciHybridStatistics(AhciController* controller, SCSI_REQUEST_BLOCK* srb, SRB_IO_CONTROL* header) {
    switch (header->ControlCode) {
        case kStatisticsRead: {
            if (!sized(srb, header, 544, 516)) return SRB_STATUS_INVALID_REQUEST;
            HybridAtaDevice* hybrid = hybridOf(controller, srb->TargetId);
            if (hybrid == nullptr) return SRB_STATUS_INVALID_REQUEST;
            UCHAR* data = dataOf(srb);
            const UCHAR* statistics = hybrid->classifierStatistics();
            // The result starts 4 bytes into the data, and the bytes before it stay as the
            // requester sent them. A disk without statistics is answered with zeros, so old buffer
            // contents are not taken for counts.
            if (statistics != nullptr) {
                memcpy(data + 4, statistics, kStatisticsHalf);
                memcpy(data + 4 + kStatisticsHalf, statistics + kStatisticsHalf, kStatisticsHalf);
            } else {
                memset(data + 4, 0, IoClassifier::kStatisticsBytes);
            }
            return SRB_STATUS_SUCCESS;
        }
        case kStatisticsClear: {
            // This one names its port in the ReturnCode field.
            HybridAtaDevice* hybrid = header->ReturnCode < AhciController::kMaxPorts
                                          ? hybridOf(controller, header->ReturnCode)
                                          : nullptr;
            if (hybrid == nullptr) return SRB_STATUS_INVALID_REQUEST;
            AhciOptionalLock guard(lockOf(controller));
            hybrid->clearClassifierStatistics();
            return SRB_STATUS_SUCCESS;
        }
        default:
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "AhciHybridIoctl: statistics code 0x%x",
                      header->ControlCode);
            return SRB_STATUS_BAD_FUNCTION;
    }
}
