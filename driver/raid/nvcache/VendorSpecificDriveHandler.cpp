/*
 * Polls a drive for its free SLC share and starts or cancels a flush from the answer. Identify
 * must first succeed and set slcSupported, or tick does nothing. From then on tick requests the
 * log page, its completion compares the free share with two limits, and a flush command may
 * follow. Identify and log reads share one member request while flush commands have their own, so
 * a flush can be sent from a log completion. slcFlushActive ties the steps together: it selects
 * the polling rule and decides which command may come next.
 */
#include "raid/nvcache/VendorSpecificDriveHandler.h"

#include <cstring>
#include <new>

#include "platform/ManagementRequests.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/QobIoReq.h"
#include "raid/engine/RaidQob.h"
#include "volport/LeBytes.h"

namespace {

constexpr ULONG kAllNamespaces = 0xFFFFFFFF;
constexpr USHORT kClassQuery = 18;
constexpr USHORT kClassFlushInitiate = 19;
constexpr USHORT kClassFlushCancel = 20;
// A request that never reached the drive reads as an internal error.
constexpr USHORT kNotDeliveredWord = 0x6 << 1;

MemberDiskReq* newRequest(RaidQob* engine, void* place, SglEntry* sgl, ULONG sglWords) {
    auto* mdr = new (place) MemberDiskReq(nullptr, 0);
    mdr->engine = engine;
    mdr->sglArea = sgl;
    mdr->sglWords = sglWords;
    return mdr;
}

const char* flushKind(UCHAR opcode) { return opcode == SlcPassThrough::kFlushInitiate ? "initiate" : "cancel"; }

}  // namespace

bool VendorSpecificDriveHandler::allocResources(RaidQob* owner) {
    engine = owner;
    if (owner == nullptr) return false;
    const ULONG words = sizeof sglSpace[0] / 4;
    // Each request is constructed only while its pointer is still null, so a repeated call does
    // not build over one already in use.
    if (queryRequest == nullptr) queryRequest = newRequest(owner, requestSpace[0], sglSpace[0], words);
    if (flushRequest == nullptr) flushRequest = newRequest(owner, requestSpace[1], sglSpace[1], words);
    return true;
}

void VendorSpecificDriveHandler::buildAdmin(UCHAR* buffer, ULONG dataBytes, UCHAR opcode, ULONG nsid, ULONG cdw10) {
    using namespace SlcPassThrough;
    // The buffer must hold kFirstData plus dataBytes. Clearing it also zeroes the returned status
    // word left by an earlier command.
    memset(buffer, 0, kFirstData + dataBytes);
    // One byte each for path, target and LUN, lowest first: path 1, target 2, LUN 0 gives
    // 0x000201.
    const ULONG address = static_cast<ULONG>(backingDisk->path) | static_cast<ULONG>(backingDisk->target) << 8 |
                          static_cast<ULONG>(backingDisk->lun) << 16;
    initNvmPassThroughRequest(buffer, address, dataBytes);
    UCHAR* entry = buffer + kEntry;
    entry[0] = opcode;
    storeLe32(entry + 4, nsid);
    storeLe32(entry + 40, cdw10);
    buffer[kSelector] = 0;  // admin queue
}

bool VendorSpecificDriveHandler::send(MemberDiskReq* mdr, UCHAR* buffer, ULONG bytes, USHORT requestClass,
                                      void (*done)(void*, ULONG_PTR)) {
    // An active request still belongs to the engine, so it is refused here instead of being
    // started twice.
    if (mdr == nullptr || backingDisk == nullptr || mdr->active()) return false;
    return backingDisk->startDiskIo(mdr, QobIoCmd::ManagementRequest, 0, bytes, buffer, false, QobEvent{done, this, 0},
                                    requestClass, 0);
}

USHORT VendorSpecificDriveHandler::resultWord(const MemberDiskReq* mdr, const UCHAR* buffer) {
    // The request's own status comes first. buildAdmin zeroed the status word, so a command that
    // never reached the drive would otherwise read as a success.
    if (mdr->request.status != kQobStatusSuccess) return kNotDeliveredWord;
    const UCHAR* word = buffer + SlcPassThrough::kStatusWord;
    return static_cast<USHORT>(word[0] | word[1] << 8);
}

// ---------------------------------------------------------------- identify

bool VendorSpecificDriveHandler::issueIdentifyControllerRequest() {
    if (backingDisk == nullptr) return false;
    buildAdmin(identifyBuffer, SlcPassThrough::kIdentifyBytes, 0x06, 0, 1);
    // Set before sending so the completion finds it set; a refused send takes it back, since no
    // completion will follow.
    identifyPending = 1;
    if (!send(queryRequest, identifyBuffer, sizeof identifyBuffer, kClassQuery, &identifyDone)) {
        identifyPending = 0;
        host::logPrint(3, "VendorSpecificDriveHandler::issueIdentifyControllerRequest: Error: unable to send identify "
                          "controller request\n");
        return false;
    }
    return true;
}

void VendorSpecificDriveHandler::identifyDone(void* handler, ULONG_PTR) {
    static_cast<VendorSpecificDriveHandler*>(handler)->completeIdentifyControllerRequest();
}

void VendorSpecificDriveHandler::completeIdentifyControllerRequest() {
    identifyPending = 0;
    const USHORT word = resultWord(queryRequest, identifyBuffer);
    // The mask keeps bits 1 to 11, the status code and type. Bit 0 is the NVMe phase tag and says
    // nothing about success.
    if ((word & 0x0FFE) != 0) {
        host::logPrint(3,
                       "VendorSpecificDriveHandler::completeIdentifyControllerRequest: Error: Identify controller "
                       "error: SC=%hu, SCT=%hu\n",
                       statusCode(word), statusType(word));
        return;
    }
    const UCHAR vendorByte = identifyBuffer[SlcPassThrough::kFirstData + SlcPassThrough::kSlcIdentifyByte];
    // Both bits 0 and 2 must be set: 0x07 passes, 0x04 does not.
    slcSupported = (vendorByte & 0x5) == 0x5 ? 1 : 0;
}

// ---------------------------------------------------------------- log page

void VendorSpecificDriveHandler::tick() {
    if (backingDisk == nullptr || slcSupported == 0) return;
    bool due = false;
    if (slcFlushActive != 0) {
        ++pollTicks;
        // The comparison is strict, so with a limit of 9 the reading falls due on the tenth tick
        // of a flush.
        due = pollTicks > kFlushPollTicks;
    }
    // The limit starts at 0, so the first tick on a supported drive asks for a reading at once.
    if (backingDisk->writeSectorsTotal >= writtenSectorLimit) due = true;
    // One reading at a time, because buildAdmin would clear logBuffer under a running one. If the
    // send is refused, the counters stay as they are and the next tick tries again.
    if (due && logRequestPending == 0) issueSlcBufferStateRequest();
}

bool VendorSpecificDriveHandler::issueSlcBufferStateRequest() {
    using namespace SlcPassThrough;
    if (backingDisk == nullptr) return false;
    // NVMe counts the length in dwords less one: 60 bytes is 15 dwords, so 14, and the command
    // dword becomes 0x000E00F2.
    const ULONG dwordsLess1 = kLogBytes / 4 - 1;
    buildAdmin(logBuffer, kLogBytes, 0x02, kAllNamespaces, kSlcLogId | dwordsLess1 << 16);
    logRequestPending = 1;
    if (!send(queryRequest, logBuffer, sizeof logBuffer, kClassQuery, &logDone)) {
        logRequestPending = 0;
        host::logPrint(3, "VendorSpecificDriveHandler::issueSlcBufferStateRequest: Error: unable to send SLC Flush log "
                          "page request\n");
        return false;
    }
    return true;
}

void VendorSpecificDriveHandler::logDone(void* handler, ULONG_PTR) {
    static_cast<VendorSpecificDriveHandler*>(handler)->completeSlcBufferStateRequest();
}

void VendorSpecificDriveHandler::completeSlcBufferStateRequest() {
    logRequestPending = 0;
    // Both counters restart even when the reading failed, so a failing log page is not read again
    // on every tick once a write limit is set.
    pollTicks = 0;
    if (backingDisk != nullptr) backingDisk->writeSectorsTotal = 0;
    const USHORT word = resultWord(queryRequest, logBuffer);
    if ((word & 0x0FFE) != 0) {
        host::logPrint(3,
                       "VendorSpecificDriveHandler::completeSlcBufferStateRequest: Error: Getting SLC log page error: "
                       "SC=%hu, SCT=%hu\n",
                       statusCode(word), statusType(word));
        return;
    }
    const ULONG64 available = loadLe64(logBuffer + SlcPassThrough::kFirstData);
    // A value above 100 is no percentage and does not end a flush. slcFlushActive stays set until
    // the cancel completes, so the next test normally returns.
    if (slcFlushActive != 0 && available >= kCancelAtPercent && available <= 100) {
        issueSlcFlushRequest(false);
    }
    if (slcFlushActive != 0) return;
    ULONG threshold = engine != nullptr ? engine->SlcAvailabilityFlushThresholdInPercent : 7;
    // With a threshold of 7, a reading of 6 starts a flush, while 7 only arms the quiet write
    // limit.
    if (available < threshold) {
        issueSlcFlushRequest(true);
        return;
    }
    writtenSectorLimit = kQuietWriteSectors;
}

// ---------------------------------------------------------------- flush

bool VendorSpecificDriveHandler::issueSlcFlushRequest(bool initiate) {
    using namespace SlcPassThrough;
    if (backingDisk == nullptr) return false;
    if (initiate) {
        if (slcFlushActive != 0) return false;
        // Marked before the drive answers, so a second initiate is refused while the first is
        // still on its way.
        slcFlushActive = 1;
    }
    flushOpcode = initiate ? kFlushInitiate : kFlushCancel;
    buildAdmin(flushBuffer, 0, flushOpcode, kAllNamespaces, 0);
    if (!send(flushRequest, flushBuffer, sizeof flushBuffer, initiate ? kClassFlushInitiate : kClassFlushCancel,
              &flushDone)) {
        host::logPrint(3, "VendorSpecificDriveHandler::issueSlcFlushRequest: Error: unable to send SLC Flush %s request\n",
                       flushKind(flushOpcode));
        slcFlushActive = 0;
        return false;
    }
    return true;
}

void VendorSpecificDriveHandler::flushDone(void* handler, ULONG_PTR) {
    static_cast<VendorSpecificDriveHandler*>(handler)->completeSlcFlushRequest();
}

void VendorSpecificDriveHandler::completeSlcFlushRequest() {
    const USHORT word = resultWord(flushRequest, flushBuffer);
    if ((word & 0x0FFE) != 0) {
        host::logPrint(3, "VendorSpecificDriveHandler::completeSlcFlushRequest: Error: Flushing SLC %s error: SC=%hu, SCT=%hu\n",
                       flushKind(flushOpcode), statusCode(word), statusType(word));
        // Only a failed initiate clears the flag. After a failed cancel the flush still counts as
        // running, so polling goes on and a later high reading sends the cancel again.
        if (flushOpcode == SlcPassThrough::kFlushInitiate) slcFlushActive = 0;
        return;
    }
    slcFlushActive = flushOpcode == SlcPassThrough::kFlushInitiate ? 1 : 0;
}
