#include "raidport/DumpCacheFilter.h"

#include <string.h>

#include "nt/scsi.h"
#include "platform/OsServices.h"
#include "platform/PlatformContext.h"
#include "platform/Pool.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/engine/Disk.h"
#include "raid/engine/MemberDiskReq.h"
#include "raid/engine/RaidQob.h"
#include "raid/nvcache/NvCrashDmp.h"
#include "raid/volume/IoPathMgr.h"
#include "raid/volume/RaidDev.h"
#include "raidport/Trace.h"

namespace raidport {
namespace {

// Polls of 10 us: the 30 seconds a member request may take.
constexpr ULONG kPollLimit = 3000000;
constexpr UCHAR kCacheRead = 0x02 | MdrFlag::RestoreCacheLba;
constexpr ULONG kBounceBytes = 64 * 1024;
constexpr ULONG kBounceSectors = kBounceBytes / kNvcSectorBytes;
constexpr ULONG kBounceTag = makePoolTag("nvcd");
constexpr UCHAR kCacheDurable = 0x02 | MdrFlag::FlushAfterWrite | MdrFlag::FuaSuffices | MdrFlag::RestoreCacheLba;

// Synchronous I/O of the dump instance: one request at a time, started on the
// engine and polled through the layer below until it completes.
class DumpCacheIo final : public NvCrashDmpIo {
public:
    bool bind(Raidport* port, RaidDev* volume) {
        port_ = port;
        volume_ = volume;
        engine_ = port->qob;
        cacheDisk_ = nullptr;
        for (ULONG i = 0; i < kDiskTableSlots; ++i) {
            Disk* disk = engine_->diskTable.inUse(static_cast<LONG>(i)) ? engine_->diskTable.slots[i] : nullptr;
            if (disk != nullptr && (disk->flags & (DiskFlag::OwnVolume | DiskFlag::Detected)) ==
                                       (DiskFlag::OwnVolume | DiskFlag::Detected)) {
                cacheDisk_ = disk;
                break;
            }
        }
        if (cacheDisk_ == nullptr) {
            return false;
        }
        // The cache disk's own metadata request: nothing else of the frozen
        // cache runs here, and the dump instance's engine memory is sized
        // for its volumes alone (an allocation here finds it spent).
        mdr_ = cacheDisk_->reservedMdr(DiskMdr::Metadata);
        if (bounce_ == nullptr && port->context != nullptr) {
            bounce_ = static_cast<UCHAR*>(allocatePool(&port->context->poolOwner, kBounceBytes, kBounceTag));
        }
        return mdr_ != nullptr && mdr_->sglArea != nullptr && bounce_ != nullptr;
    }

    ULONG64 cacheSectors() override { return cacheDisk_->capacity; }
    bool cacheRead(ULONG64 nba, ULONG sectors, void* buffer) override {
        return cacheIo(QobIoCmd::Read, kCacheRead, nba, sectors, buffer);
    }
    bool cacheWrite(ULONG64 nba, ULONG sectors, const void* buffer, bool forceUnitAccess) override {
        return cacheIo(QobIoCmd::Write, forceUnitAccess ? kCacheDurable : kCacheRead, nba, sectors,
                       const_cast<void*>(buffer));
    }
    bool cacheFlush() override { return cacheIo(QobIoCmd::Synchronize, 0, 0, 0, nullptr); }
    bool volumeRead(ULONG64 lba, ULONG sectors, void* buffer) override {
        if (volume_ == nullptr || volume_->ioPath == nullptr) {
            return false;
        }
        io_.initHostRequest(nullptr, QobIoCmd::Read, lba, sectors * kNvcSectorBytes, 0, &DumpCacheIo::hostDone, this);
        io_.timeOut = kQobMemberTimeOut;
        io_.setFlatBuffer(buffer, sectors * kNvcSectorBytes);
        done_ = false;
        if (!engine_->eventQueue().post(QobEvent{&IoPathMgr::submitCb, volume_->ioPath, reinterpret_cast<ULONG_PTR>(&io_)})) {
            return false;
        }
        return poll() && io_.status == kQobStatusSuccess;
    }

private:
    // The filter's buffers are statics of the instance's image, which a
    // controller cannot reach: every transfer goes through the bounce buffer
    // taken from the instance's preserved memory, a piece at a time.
    bool cacheIo(UCHAR command, UCHAR flags, ULONG64 nba, ULONG sectors, void* buffer) {
        if (command == QobIoCmd::Synchronize) {
            return startAndWait(command, flags, 0, 0, nullptr);
        }
        auto* data = static_cast<UCHAR*>(buffer);
        for (ULONG done = 0; done < sectors;) {
            const ULONG piece = sectors - done < kBounceSectors ? sectors - done : kBounceSectors;
            UCHAR* at = data + static_cast<ULONG64>(done) * kNvcSectorBytes;
            const ULONG bytes = piece * kNvcSectorBytes;
            if (command == QobIoCmd::Write) memcpy(bounce_, at, bytes);
            if (!startAndWait(command, flags, nba + done, bytes, bounce_)) {
                return false;
            }
            if (command == QobIoCmd::Read) memcpy(at, bounce_, bytes);
            done += piece;
        }
        return true;
    }
    bool startAndWait(UCHAR command, UCHAR flags, ULONG64 nba, ULONG bytes, void* buffer) {
        mdr_->initIoReq(cacheDisk_, command, flags, nba, bytes, buffer, false,
                        QobEvent{&DumpCacheIo::diskDone, this, 0}, 0, kQobMemberTimeOut);
        done_ = false;
        if (!cacheDisk_->startNvmIo(mdr_)) {
            return false;
        }
        return poll() && mdr_->request.status == kQobStatusSuccess;
    }
    bool poll() {
        for (ULONG i = 0; i < kPollLimit && !done_; ++i) {
            getOsServices()->runDeferredCalls(true);
            if (done_) break;
            if (port_->lowerPortTemplate.HwInterrupt != nullptr) {
                port_->lowerPortTemplate.HwInterrupt(port_->lowerExtension());
            }
            getOsServices()->runDeferredCalls(true);
            if (!done_) StorPortStallExecution(10);
        }
        return done_;
    }
    static void diskDone(void* self, ULONG_PTR) { static_cast<DumpCacheIo*>(self)->done_ = true; }
    static void hostDone(void* self, QobIoReq*) { static_cast<DumpCacheIo*>(self)->done_ = true; }

    Raidport* port_ = nullptr;
    RaidQob* engine_ = nullptr;
    RaidDev* volume_ = nullptr;
    Disk* cacheDisk_ = nullptr;
    MemberDiskReq* mdr_ = nullptr;
    UCHAR* bounce_ = nullptr;
    QobIoReq io_{};
    volatile bool done_ = false;
};

// One of each per dump instance (the instance is a private copy of the image).
NvCrashDmp gFilter;
DumpCacheIo gIo;
bool gTried = false;

ULONG64 cdbLba(const UCHAR* cdb, bool sixteen) {
    ULONG64 lba = 0;
    const int from = 2, count = sixteen ? 8 : 4;
    for (int i = 0; i < count; ++i) lba = lba << 8 | cdb[from + i];
    return lba;
}
ULONG cdbBlocks(const UCHAR* cdb, bool sixteen) {
    if (sixteen) {
        return static_cast<ULONG>(cdb[10]) << 24 | static_cast<ULONG>(cdb[11]) << 16 | static_cast<ULONG>(cdb[12]) << 8 |
               cdb[13];
    }
    return static_cast<ULONG>(cdb[7]) << 8 | cdb[8];
}

bool modeFiltered(USHORT mode) {
    return mode != NvCrashDmp::kModeOff && mode != NvCrashDmp::kModeDisabledPerf && mode != NvCrashDmp::kModeDisabledSafe;
}

}  // namespace

DumpFilterResult dumpCacheFilter(Raidport* port, RaidportTarget* target, SCSI_REQUEST_BLOCK* srb, bool* finalizeAfter) {
    *finalizeAfter = false;
    RaidDev* volume = target != nullptr ? target->raidDev() : nullptr;
    if (volume == nullptr || port->qob == nullptr || volume->config == nullptr || !modeFiltered(volume->config->cacheMode) ||
        srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        return DumpFilterResult::PassDown;
    }
    if (!gTried) {
        gTried = true;
        NvCrashDmpHandOff handOff;
        if (port->context != nullptr) {
            handOff.region = port->context->dumpBlock.secondRegionAddress;
            handOff.regionBytes = port->context->dumpBlock.secondRegionSize;
        }
        if (gIo.bind(port, volume)) {
            gFilter.init(&gIo, handOff);
        } else {
            RP_TRACE(TRACE_LEVEL_WARNING, "NvCrashDmp::init: no cache drive or request: transfers are refused");
        }
    }
    const UCHAR op = srb->Cdb[0];
    if (!gFilter.usable()) {
        // The cache may hold these sectors (newer, or merely valid, frames): a
        // read passed down could return older data, and a write passed down
        // unlogged would be shadowed by those frames at the next boot, a
        // hibernation image then resumed from stale sectors. Failing the
        // transfer fails the dump or the hibernation, which the system survives.
        const bool transfer = op == SCSIOP_READ || op == SCSIOP_READ16 || op == SCSIOP_WRITE || op == SCSIOP_WRITE16;
        if (transfer) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->DataTransferLength = 0;
            return DumpFilterResult::Handled;
        }
        return DumpFilterResult::PassDown;
    }
    switch (op) {
    case SCSIOP_START_STOP_UNIT:
        if ((srb->Cdb[4] & 1) != 0) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            srb->DataTransferLength = 0;
            return DumpFilterResult::Handled;
        }
        return DumpFilterResult::PassDown;
    case SCSIOP_SYNCHRONIZE_CACHE:
        *finalizeAfter = true;
        return DumpFilterResult::PassDown;
    case SCSIOP_READ:
    case SCSIOP_READ16:
    case SCSIOP_WRITE:
    case SCSIOP_WRITE16: {
        const bool sixteen = op == SCSIOP_READ16 || op == SCSIOP_WRITE16;
        const ULONG64 lba = cdbLba(srb->Cdb, sixteen);
        const ULONG blocks = cdbBlocks(srb->Cdb, sixteen);
        // Only what the CDB and the buffer agree on is taken here; anything
        // else goes on to the volume's own checks.
        if (blocks == 0 || srb->DataBuffer == nullptr ||
            static_cast<ULONG64>(blocks) * kNvcSectorBytes != srb->DataTransferLength) {
            return DumpFilterResult::PassDown;
        }
        const NvcDumpAction action = (op == SCSIOP_WRITE || op == SCSIOP_WRITE16)
                                         ? gFilter.write(lba, blocks, srb->DataBuffer)
                                         : gFilter.read(lba, blocks, srb->DataBuffer);
        if (action == NvcDumpAction::PassDown) {
            return DumpFilterResult::PassDown;
        }
        srb->SrbStatus = action == NvcDumpAction::Completed ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
        if (action != NvcDumpAction::Completed) srb->DataTransferLength = 0;
        return DumpFilterResult::Handled;
    }
    default:
        return DumpFilterResult::PassDown;
    }
}

void dumpCacheFinalize(Raidport*) {
    if (gFilter.usable()) {
        gFilter.finalizeExtentLog();
    }
}

}  // namespace raidport
