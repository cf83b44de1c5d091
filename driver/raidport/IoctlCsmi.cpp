// The CSMI requests of the "CSMIALL" and "CSMIARY" families this layer
// answers itself: driver information, controller configuration and status
// from what the adapter knows, RAID information and RAID configuration from
// the engine's attribute records, read on the engine's worker.
//
// Offsets are from the start of the I/O-control header (CSMI payload at 28).
// The RAID configuration reply has room for as many drive entries as the
// smaller of the header's Length and the real transfer holds; the engine's
// records are read into this layer's own buffers first.
#include <string.h>

#include <new>

#include "platform/FeatureTable.h"
#include "platform/ManagementRequests.h"
#include "platform/Pool.h"
#include "raid/engine/DiskTable.h"
#include "raid/engine/RaidQob.h"
#include "raidport/IoctlRequest.h"
#include "raidport/TargetDevice.h"
#include "raid/engine/Disk.h"
#include "raidport/Trace.h"

namespace raidport {

namespace {

// buildCsmiRequest picks the request class by these codes. Codes 1 to 3 are answered completely in
// onBuildIo from adapter data; 10 and 11 need at least one engine round and finish in onReply.
constexpr ULONG kCsmiDriverInfo = 1;
constexpr ULONG kCsmiControllerConfig = 2;
constexpr ULONG kCsmiControllerStatus = 3;
constexpr ULONG kCsmiRaidInfo = 10;
constexpr ULONG kCsmiRaidConfig = 11;

// CSMI return codes.
constexpr ULONG kCsmiSuccess = 0;
// These go into the header's ReturnCode and are separate from SrbStatus. A set index out of range,
// for example, is reported as 1000 here while the SRB itself succeeds.
constexpr ULONG kCsmiFailed = 1;
constexpr ULONG kCsmiInvalidParameter = 3;
constexpr ULONG kCsmiRaidSetOutOfRange = 1000;

constexpr ULONG kCsmiTag = makePoolTag("CSMI");

// Engine attribute records (type: bytes).
constexpr ULONG kConfigRecordBytes = 220;     // type 1
constexpr ULONG kVolumeRecordBytes = 132;     // type 2
constexpr ULONG kDiskRecordBytes = 192;       // type 3
constexpr ULONG kMigrationRecordBytes = 168;  // type 13

// The put and get helpers go through memcpy so that no field access depends on the alignment of
// the caller's buffer or of an engine record.
void putU16(UCHAR* p, USHORT v) { memcpy(p, &v, 2); }
void putU32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }
ULONG getU32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, 4);
    return v;
}

// What every CSMI kind checks first: a buffer, then the transfer and the
// header's Length against the kind's minimum. The SRB status, or 0 when the
// request may go on.
UCHAR checkHeader(const IoctlRequest& r, ULONG minimumTransfer, ULONG minimumLength) {
    return r.sizeRefusal(minimumTransfer, minimumLength);
}

// ============================================================ codes 1 to 3

class CsmiAdapterRequest final : public IoctlRequest {
public:
    CsmiAdapterRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 0) {}

    // The reply is complete when this returns, so each path returns 0 and no engine round is
    // started. The refusal paths leave the payload as it came.
    BOOLEAN onBuildIo() override {
        // A transfer too short for the header gives code 0, which takes the smallest minimums
        // below and is then refused by checkHeader before control() is used.
        const ULONG code = covers(0, kIoctlHeaderBytes) ? control()->ControlCode : 0;
        // Each transfer minimum is the 28 header bytes plus the Length minimum of the same kind:
        // 28 + 176 = 204, 28 + 180 = 208 and 28 + 36 = 64. The fixed offsets written below stay
        // inside these sizes, so a longer reply needs both numbers raised.
        const ULONG minimumTransfer = code == kCsmiDriverInfo ? 204 : code == kCsmiControllerConfig ? 208 : 64;
        const ULONG minimumLength = code == kCsmiDriverInfo ? 176 : code == kCsmiControllerConfig ? 180 : 36;
        if (const UCHAR refused = checkHeader(*this, minimumTransfer, minimumLength); refused != 0) {
            srb->SrbStatus = refused;
            return 0;
        }
        // The refusal is stored first, so the signature check can simply return; both values are
        // overwritten once the reply has been filled.
        control()->ReturnCode = kCsmiInvalidParameter;
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        // The class was chosen by control code alone, so the family signature still has to be
        // checked here.
        if (!hasIoctlSignature(control(), "CSMIALL", 7)) return 0;
        UCHAR* out = bytes();
        if (code == kCsmiDriverInfo) {
            driverInfo(out);
        } else if (code == kCsmiControllerConfig) {
            controllerConfig(out);
        } else {
            putU32(out + 28, 1);  // uStatus: good
            putU32(out + 32, 0);  // uOfflineReason
        }
        control()->ReturnCode = kCsmiSuccess;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return 0;
    }

private:
    static void driverInfo(UCHAR* out) {
        // Clearing all 176 payload bytes also terminates the two texts: the copies below take 8
        // and 16 characters without their terminating zero.
        memset(out + 28, 0, 176);
        memcpy(out + 28, "hbxvol21", 8);            // szName[81]
        memcpy(out + 109, "Tavix(R) Hobrix ", 16);  // szDescription[81]
        putU16(out + 190, 21);                      // usMajorRevision
        putU16(out + 192, 0);
        putU16(out + 194, 0);
        putU16(out + 196, 0x409);  // usReleaseRevision
        putU16(out + 198, 0);      // usCSMIMajorRevision
        putU16(out + 200, 81);     // usCSMIMinorRevision
    }

    void controllerConfig(UCHAR* out) const {
        const PlatformContext* platform = owner->context;
        const UCHAR* pci = platform->pciConfig;
        memset(out + 28, 0, 180);
        ULONG bar;
        // Offset 0x24 of PCI configuration space is the sixth base address register. Its low 12
        // bits are masked off before it is reported, so 0xF7E3A00C becomes 0xF7E3A000.
        memcpy(&bar, pci + 0x24, 4);
        putU32(out + 32, bar & ~0xFFFu);           // BaseMemoryAddress.uLowPart
        putU32(out + 40, platform->pciDeviceId());  // uBoardID
        putU16(out + 44, 0xFFFF);                   // usSlotNumber
        out[46] = 5;                                // bControllerClass: HBA
        out[47] = 3;                                // bIoBusType: PCI
        out[48] = static_cast<UCHAR>(platform->pciBusNumber);
        // The slot number packs the device in its low 5 bits and the function in the next 3. A
        // value of 0x5F gives device 31 and function 2.
        out[49] = static_cast<UCHAR>(platform->pciSlotNumber & 0x1F);
        out[50] = static_cast<UCHAR>((platform->pciSlotNumber >> 5) & 0x7);
        VerRecord version;
        // The version record is copied into a local structure, so its fields are read without
        // relying on the alignment of the table's bytes.
        memcpy(&version, platform->featureTable.verRecord, sizeof(version));
        putU16(out + 162, version.romMajor);
        putU16(out + 164, version.romMinor);
        putU16(out + 166, version.romHotfix);
        putU16(out + 168, version.romBuild);
        // In the PCI class code, base class 01 with subclass 04 is a RAID controller. Both bytes
        // must match for the first flag value to be reported.
        const bool raidClass = pci[0x0B] == 0x01 && pci[0x0A] == 0x04;
        putU32(out + 180, raidClass ? 8 : 4);  // uControllerFlags
    }
};

// ============================================================ the engine's records

// A RAID request's buffers live in one pool block, freed when it completes.
class CsmiEngineRequest : public IoctlRequest {
public:
    CsmiEngineRequest(Raidport* port, SCSI_REQUEST_BLOCK* request, RaidportTarget* target, ULONG savedAddress)
        : IoctlRequest(port, request, target, savedAddress, 1) {
        memset(&round, 0, sizeof(round));
    }

    // The records go first because freeing them needs owner; the base class ends the request
    // afterwards. Callers in this hierarchy return straight after destroy() and touch no member
    // again.
    void destroy() override {
        if (records != nullptr) freePool(&owner->context->poolOwner, records);
        records = nullptr;
        IoctlRequest::destroy();
    }

    // Posts the round that onBuildIo prepared. With 1 the request stays open until replied runs;
    // with 0 it has already been marked failed, and unlike next() this path does not call
    // destroy() itself.
    BOOLEAN onStartIo() override {
        if (round.post(owner, &CsmiEngineRequest::replied, this)) return 1;
        fail();
        return 0;
    }

protected:
    // Takes the single block for all the records a request needs and zeroes it, so fields the
    // engine does not fill read as 0. It is meant to be called once per request, since a second
    // call would overwrite the pointer to the first block.
    bool allocate(ULONG bytes) {
        records = static_cast<UCHAR*>(allocatePool(&owner->context->poolOwner, bytes, kCsmiTag));
        if (records != nullptr) memset(records, 0, bytes);
        return records != nullptr;
    }

    // Sets both results but does not complete the request: callers follow it with destroy() once a
    // round has been running. It writes to the header, so checkHeader must have passed before.
    void fail() {
        control()->ReturnCode = kCsmiFailed;
        srb->SrbStatus = SRB_STATUS_ERROR;
    }

    // The next engine round with this same completion; false when it could
    // not be posted (the request is then completed as failed).
    void next(ULONG objectType, ULONG index, void* data, ULONG length) {
        // Checked before each follow-up round. When it is set, the request ends here as invalid
        // and nothing more is posted.
        if (owner->passThrough != 0) {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            destroy();
            return;
        }
        round.prepare(objectType, index, kAllFields, kFieldGet, data, length);
        // The request is already in flight, so a failed post has to complete it here. The object
        // may therefore be gone when next() returns, which is why its callers do nothing
        // afterwards.
        if (!round.post(owner, &CsmiEngineRequest::replied, this)) {
            fail();
            destroy();
        }
    }

    // Runs once for each round that was posted. An override must either start another round
    // through next() or end the request with destroy(); otherwise the request never completes.
    virtual void onReply(ULONG status) = 0;

    // One round object serves the whole request, so only one round can be outstanding and its
    // status must be read before the next prepare.
    EngineFieldRound round;
    UCHAR* records = nullptr;

private:
    // The engine calls back with the plain pointer given to post; the status comes from the
    // round's own field, and the second argument is not used.
    static void replied(void* argument, ULONG_PTR) {
        auto* self = static_cast<CsmiEngineRequest*>(argument);
        self->onReply(self->round.field.status);
    }
};

// ============================================================ code 10

class CsmiRaidInfoRequest final : public CsmiEngineRequest {
public:
    using CsmiEngineRequest::CsmiEngineRequest;

    BOOLEAN onBuildIo() override {
        // The buffer is taken before the request is checked. On the refusals below it stays in
        // records, which destroy() frees.
        if (!allocate(kConfigRecordBytes)) {
            srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            return 0;
        }
        if (const UCHAR refused = checkHeader(*this, 128, 100); refused != 0) {
            srb->SrbStatus = refused;
            return 0;
        }
        if (!hasIoctlSignature(control(), "CSMIARY", 7)) {
            // Another family's signature: nothing of this one is answered.
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        // Only prepares the round; onStartIo posts it after this returns 1. The engine writes into
        // records rather than into the caller's buffer.
        round.prepare(1, 0, kAllFields, kFieldGet, records, kConfigRecordBytes);
        return 1;
    }

private:
    void onReply(ULONG status) override {
        if (status != AttrStatus::Done) {
            fail();
        } else {
            putU32(bytes() + 28, getU32(records + 4));  // uNumRaidSets: configured volumes
            putU32(bytes() + 32, getU32(records + 8));  // uMaxDrivesPerSet: the disks
            control()->ReturnCode = kCsmiSuccess;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
        }
        destroy();
    }
};

// ============================================================ code 11

constexpr ULONG kRaidConfigFixedBytes = 36;  // CSMI_SAS_RAID_CONFIG before its drives
// The smallest accepted request holds exactly one entry: 64 + 136 = 200 transfer bytes and a
// Length of 36 + 136 = 172. These are the minimums onBuildIo checks.
constexpr ULONG kDriveEntryBytes = 136;      // CSMI_SAS_RAID_DRIVES
constexpr ULONG kDrivesOffset = 64;
constexpr ULONG kMaxDriveEntries = 255;      // bDriveCount is a byte

// CSMI_SAS_RAID_CONFIG fields.
constexpr ULONG kRaidSetIndex = 28;
constexpr ULONG kCapacity = 32;
constexpr ULONG kStripeSize = 36;
constexpr ULONG kRaidType = 40;
constexpr ULONG kStatus = 41;
constexpr ULONG kInformation = 42;
constexpr ULONG kDriveCount = 43;
// The 20 bytes from here to offset 63 carry the volume name in the first 16 and the low byte of
// the array index in the last.
constexpr ULONG kReserved = 44;

// Volume record (type 2) and disk record (type 3) fields used here.
constexpr ULONG kVolumeName = 4;
constexpr ULONG kVolumeLevel = 24;
constexpr ULONG kVolumeSizeMib = 32;
constexpr ULONG kVolumeStripKib = 36;
constexpr ULONG kVolumeMembers = 40;
constexpr ULONG kVolumeStateText = 44;
constexpr ULONG kVolumeStateTextBytes = 32;
constexpr ULONG kVolumeArrayIndex = 96;
constexpr ULONG kDiskSerial = 4;
constexpr ULONG kDiskFlags = 48;
constexpr ULONG kDiskPath = 52;
constexpr ULONG kDiskTarget = 56;
constexpr ULONG kDiskLun = 60;
constexpr ULONG kDiskArrayIndex = 140;
constexpr ULONG kDiskStateCode = 144;
constexpr ULONG kMigrationProgress = 104;

// raidStatusOf uses these for the volume. RaidRebuilding also decides that a migration round
// follows the disk walk, and RaidUnknown fails the request.
enum CsmiRaidStatus : UCHAR { RaidOk = 0, RaidDegraded = 1, RaidRebuilding = 2, RaidFailed = 3, RaidUnknown = 0xFF };

// bStatus from the volume's state text; RaidUnknown for a text not known here.
UCHAR raidStatusOf(const UCHAR* text) {
    // The record's text may fill all 32 bytes without a zero, so it is compared from a copy with
    // room for a terminator. The matches are exact and case-sensitive.
    char state[kVolumeStateTextBytes + 1];
    memcpy(state, text, kVolumeStateTextBytes);
    state[kVolumeStateTextBytes] = '\0';
    if (strcmp(state, "Normal") == 0) return RaidOk;
    if (strcmp(state, "Degraded") == 0) return RaidDegraded;
    if (strcmp(state, "Failed") == 0) return RaidFailed;
    static const char* const kBusy[] = {"Initialize", "Rebuild", "Verify", "Migration", "StateChange", "VerifyAndFix"};
    for (const char* busy : kBusy) {
        if (strcmp(state, busy) == 0) return RaidRebuilding;
    }
    return RaidUnknown;
}

// Level 1 is split by member count: 2 members give type 2 and 4 members give type 3. Levels other
// than 0, 1 and 5 give 0xFF, which is reported without failing the request.
UCHAR raidTypeOf(ULONG level, ULONG members) {
    switch (level) {
    case 0: return 1;
    case 1: return members > 2 ? 3 : 2;
    case 5: return 4;
    default: return 0xFF;
    }
}

// Builds the reply over several engine rounds, with phase saying whose answer onReply is handling.
// The volume record comes first and fills the fixed fields; then disk records are read one at a
// time and matching ones become drive entries; a rebuilding volume needs one more round for its
// progress. finish() then sets the result. The volume record must stay intact to the end, since
// the disk walk and finish() both read it.
class CsmiRaidConfigRequest final : public CsmiEngineRequest {
public:
    using CsmiEngineRequest::CsmiEngineRequest;

    BOOLEAN onBuildIo() override {
        // One block of 132 + 192 + 168 = 492 bytes holds the volume record at 0, the disk record
        // at 132 and the migration record at 324.
        if (!allocate(kVolumeRecordBytes + kDiskRecordBytes + kMigrationRecordBytes)) {
            srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            return 0;
        }
        if (const UCHAR refused = checkHeader(*this, 200, 172); refused != 0) {
            srb->SrbStatus = refused;
            return 0;
        }
        if (!hasIoctlSignature(control(), "CSMIARY", 7)) {
            control()->ReturnCode = kCsmiInvalidParameter;
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            return 0;
        }
        // Without a RAID target the engine is not asked at all. The SRB succeeds and the refusal
        // is carried only by ReturnCode.
        if (!anyRaidTarget()) {
            control()->ReturnCode = kCsmiInvalidParameter;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return 0;
        }
        // The caller's Length promises room; only what the transfer really
        // holds is used.
        const ULONG room = control()->Length < srb->DataTransferLength - kIoctlHeaderBytes
                               ? control()->Length
                               : srb->DataTransferLength - kIoctlHeaderBytes;
        // The size check guarantees a room of at least 172, so the subtraction cannot wrap and at
        // least one entry fits. A room of 500 gives (500 - 36) / 136 = 3 entries, with the
        // remainder left unused.
        capacity = (room - kRaidConfigFixedBytes) / kDriveEntryBytes;
        if (capacity > kMaxDriveEntries) capacity = kMaxDriveEntries;
        // Clearing starts at offset 32, after the set index, because that index is the caller's
        // input and is read for both the volume and the migration round. With one entry it covers
        // 32 + 136 = 168 bytes, up to offset 200.
        memset(bytes() + kCapacity, 0, kRaidConfigFixedBytes - 4 + kDriveEntryBytes * capacity);
        round.prepare(2, getU32(bytes() + kRaidSetIndex), kAllFields, kFieldGet, volumeRecord(), kVolumeRecordBytes);
        return 1;
    }

private:
    UCHAR* volumeRecord() const { return records; }
    UCHAR* diskRecord() const { return records + kVolumeRecordBytes; }
    UCHAR* migrationRecord() const { return records + kVolumeRecordBytes + kDiskRecordBytes; }

    bool anyRaidTarget() {
        // The lock is held for the whole walk so that the map cannot change under the iterator;
        // the guard releases it on both returns.
        QueuedSpinLockGuard guard(&owner->mapLock);
        for (AddressMap::Entry* e = owner->targetMap.begin(); e != owner->targetMap.end(); ++e) {
            const auto* t = static_cast<const RaidportTarget*>(e->object);
            if (t != nullptr && t->type() == RaidportTargetType_RaidTarget) return true;
        }
        return false;
    }

    void onReply(ULONG status) override {
        switch (phase) {
        case Phase::Volume: volumeReplied(status); break;
        case Phase::Disks: diskReplied(status); break;
        case Phase::Migration: migrationReplied(status); break;
        }
    }

    void volumeReplied(ULONG status) {
        UCHAR* out = bytes();
        // The engine has no volume with this index. That is an answer rather than a failure, so
        // the SRB succeeds.
        if (status == AttrStatus::NoObject) {
            control()->ReturnCode = kCsmiRaidSetOutOfRange;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            destroy();
            return;
        }
        const UCHAR* volume = volumeRecord();
        // The state text is only looked at after a successful read; any other status is folded
        // into RaidUnknown and fails below.
        const UCHAR raidStatus =
            status == AttrStatus::Done ? raidStatusOf(volume + kVolumeStateText) : static_cast<UCHAR>(RaidUnknown);
        if (raidStatus == RaidUnknown) {
            fail();
            destroy();
            return;
        }
        putU32(out + kCapacity, getU32(volume + kVolumeSizeMib));
        putU32(out + kStripeSize, getU32(volume + kVolumeStripKib));
        out[kRaidType] = raidTypeOf(getU32(volume + kVolumeLevel), getU32(volume + kVolumeMembers));
        out[kStatus] = raidStatus;
        out[kInformation] = 0;
        out[kDriveCount] = 0;
        memset(out + kReserved, 0, 20);
        // The name ends at its first zero or after 16 bytes. The rest stays zero from the memset,
        // and the copy ends at offset 59 at the latest, clear of the array index byte at 63.
        ULONG n = 0;
        while (n < 16 && volume[kVolumeName + n] != 0) ++n;
        memcpy(out + kReserved, volume + kVolumeName, n);
        out[63] = static_cast<UCHAR>(getU32(volume + kVolumeArrayIndex));
        phase = Phase::Disks;
        diskIndex = 0;
        requestDisk();
    }

    void requestDisk() {
        // The record is reused for each disk, so it is cleared to keep the previous disk's fields
        // from being taken for this one's.
        memset(diskRecord(), 0, kDiskRecordBytes);
        next(3, diskIndex, diskRecord(), kDiskRecordBytes);
    }

    // Handles one step of the disk walk. A read that fails with anything but NoObject skips that
    // disk and goes on, so one bad record does not end the reply.
    void diskReplied(ULONG status) {
        UCHAR* out = bytes();
        const UCHAR* disk = diskRecord();
        // A disk belongs in the reply when its array index equals the volume's. The full
        // comparison with capacity keeps the entry inside the buffer, and as capacity is at most
        // 255 the byte counter cannot wrap.
        if (status == AttrStatus::Done &&
            getU32(disk + kDiskArrayIndex) == getU32(volumeRecord() + kVolumeArrayIndex) &&
            out[kDriveCount] < capacity) {
            // The count is also the index of the entry being filled, so it is raised only
            // afterwards. The first match goes to offset 64, the second to 64 + 136 = 200.
            fillDrive(out + kDrivesOffset + kDriveEntryBytes * out[kDriveCount], disk);
            ++out[kDriveCount];
        }
        ++diskIndex;
        // The engine says when its disk list ends; the disk table bounds the
        // walk should it never say so.
        if (status != AttrStatus::NoObject && diskIndex < kDiskTableSlots && out[kDriveCount] < capacity) {
            requestDisk();
            return;
        }
        if (out[kStatus] == RaidRebuilding) {
            phase = Phase::Migration;
            next(13, getU32(out + kRaidSetIndex), migrationRecord(), kMigrationRecordBytes);
            return;
        }
        finish();
    }

    void migrationReplied(ULONG status) {
        if (status != AttrStatus::Done) {
            fail();
            destroy();
            return;
        }
        // The progress is divided by 100 and rounded to the nearest whole number: 4567 gives 4617
        // / 100 = 46. It replaces any drive index fillDrive left in this byte, so for a rebuilding
        // volume the byte means progress.
        bytes()[kInformation] = static_cast<UCHAR>((getU32(migrationRecord() + kMigrationProgress) + 50) / 100);
        finish();
    }

    void finish() {
        const UCHAR drives = bytes()[kDriveCount];
        // Fewer entries than the volume has members gives kCsmiInvalidParameter, though the
        // entries found are still returned. A volume of 4 members with room for 3 entries ends
        // this way. The volume record is read here, before destroy() frees it.
        control()->ReturnCode = drives < getU32(volumeRecord() + kVolumeMembers) ? kCsmiInvalidParameter : kCsmiSuccess;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        destroy();
    }

    // Fills one entry that onBuildIo already zeroed, so whatever is not known about the disk stays
    // 0. It must run before the drive count is raised.
    void fillDrive(UCHAR* entry, const UCHAR* disk) {
        UCHAR* out = bytes();
        const ULONG flags = getU32(disk + kDiskFlags);
        const UCHAR path = static_cast<UCHAR>(getU32(disk + kDiskPath));
        const UCHAR targetId = static_cast<UCHAR>(getU32(disk + kDiskTarget));
        const ULONG lun = getU32(disk + kDiskLun);
        const bool present = (flags & DiskFlag::Detected) != 0;
        // The adapter's own device is looked up only for a detected disk, by the path, target and
        // LUN from the engine's record, each cut to a byte.
        TargetDevice* device = present ? owner->deviceAt(UnitAddressKey::make(path, targetId, static_cast<UCHAR>(lun)))
                                       : nullptr;
        const ::DeviceIdentity* identity = device != nullptr ? device->identity() : nullptr;
        if (identity != nullptr) {
            memcpy(entry, identity->texts, 8);            // vendor
            memcpy(entry + 8, identity->texts + 16, 32);  // model
            memcpy(entry + 40, identity->texts + 72, 8);  // firmware
            memcpy(entry + 48, identity->serial, 40);
        } else {
            // Without an identity only the engine's 16 serial bytes are available; vendor, model
            // and firmware stay zero.
            memcpy(entry + 48, disk + kDiskSerial, 16);
        }
        const ULONG index = out[kDriveCount];
        UCHAR driveStatus = 0;  // OK
        // Of the bits in 0x94 exactly DiskFlag::Detected must be set, so an undetected disk counts
        // as failed. The tests are ordered by severity and the first match wins: a disk with a
        // SMART event in a rebuilding volume is reported as degraded, not rebuilding.
        if ((flags & 0x94) != DiskFlag::Detected) {
            driveStatus = 2;  // failed
        } else if ((flags & DiskFlag::SmartEventTriggered) != 0 || (getU32(disk + kDiskStateCode) & 0x101) != 0) {
            driveStatus = 3;  // degraded
        } else if ((flags & 0x800) != 0 || out[kStatus] == RaidRebuilding) {
            driveStatus = 1;  // rebuilding
        }
        // Records which entry is in trouble. A later one overwrites an earlier one, so with
        // entries 1 and 3 affected the byte ends as 3.
        if (driveStatus == 2 || driveStatus == 3) out[kInformation] = static_cast<UCHAR>(index);
        entry[104] = driveStatus;
        entry[105] = static_cast<UCHAR>((flags & 1) != 0 ? 2 : (flags & 0x22) != 0 ? 1 : 0);  // spare, member, else
        if (present) {
            // The address is composed from LUN, target and path, with the path in two bytes; it is
            // not read from the disk. An undetected disk keeps zeros here.
            const UCHAR address[8] = {static_cast<UCHAR>(lun), targetId, path, path, 0, 0, 0, 0};
            memcpy(entry + 88, address, 8);  // bSASAddress
            putU32(entry + 96, lun);         // bSASLun
        }
    }

    enum class Phase : UCHAR { Volume, Disks, Migration };
    Phase phase = Phase::Volume;
    ULONG capacity = 0;   // drive entries the reply holds
    ULONG diskIndex = 0;  // the engine's disk being read
};

// Constructs the request in the area the caller supplies, so nothing is allocated and there is no
// failure to handle. A class that outgrows the area stops the build at the assertion.
template <typename Kind>
IoctlRequest* place(Raidport* port, SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target, ULONG savedAddress) {
    static_assert(sizeof(Kind) <= kRequestAreaBytes);
    return new (area) Kind(port, srb, target, savedAddress);
}

}  // namespace

IoctlRequest* Raidport::buildCsmiRequest(SCSI_REQUEST_BLOCK* srb, void* area, RaidportTarget* target,
                                         ULONG savedAddress) {
    // The control code may be read only when the buffer holds a whole header. Anything shorter
    // counts as code 0 and, like an unknown code, gets an InvalidIoctlRequest, so the caller
    // receives a request object in every case.
    const bool readable = srb->DataBuffer != nullptr && srb->DataTransferLength >= kIoctlHeaderBytes;
    switch (readable ? static_cast<const SRB_IO_CONTROL*>(srb->DataBuffer)->ControlCode : 0) {
    case kCsmiDriverInfo:
    case kCsmiControllerConfig:
    case kCsmiControllerStatus:
        return place<CsmiAdapterRequest>(this, srb, area, target, savedAddress);
    case kCsmiRaidInfo:
        return place<CsmiRaidInfoRequest>(this, srb, area, target, savedAddress);
    case kCsmiRaidConfig:
        return place<CsmiRaidConfigRequest>(this, srb, area, target, savedAddress);
    default:
        return place<InvalidIoctlRequest>(this, srb, area, target, savedAddress);
    }
}

}  // namespace raidport
