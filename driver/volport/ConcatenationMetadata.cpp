#include "volport/ConcatenationMetadata.h"

#include <string.h>

#include "platform/CdbFields.h"
#include "volport/Trace.h"
#include "volport/VolPort.h"
#include "volport/Volume.h"

namespace volport {

ULONG metadataBlocks(ULONG logicalBlockSize) {
    if (logicalBlockSize == 0 || logicalBlockSize > kMetadataAreaBytes) {
        return 0;
    }
    return kMetadataAreaBytes / logicalBlockSize;
}

ULONG64 metadataLba(ULONG64 capacity, ULONG logicalBlockSize) {
    const ULONG blocks = metadataBlocks(logicalBlockSize);
    const ULONG64 end = capacity >= blocks ? capacity - blocks : 0;
    return end & ~0xFull;
}

ULONG readU32(const UCHAR* record, ULONG offset) {
    ULONG v;
    memcpy(&v, record + offset, 4);
    return v;
}

ULONG64 readU64(const UCHAR* record, ULONG offset) {
    ULONG64 v;
    memcpy(&v, record + offset, 8);
    return v;
}

void writeU32(UCHAR* record, ULONG offset, ULONG value) { memcpy(record + offset, &value, 4); }

ULONG metadataChecksum(const UCHAR* record) {
    if (readU32(record, md::kVersion) == 1) {
        return 0;
    }
    ULONG sum = 0;
    for (ULONG i = 0; i < md::kChecksum; ++i) {
        sum += record[i];
    }
    return sum;
}

bool readMetadata(VolPort* port, PhysicalUnit* unit, InternalRequest::Completion completion, void* context) {
    InternalRequest* request =
        port->internalPool.buildCommand(CommandRead16, kMetadataAreaBytes, completion, context, unit);
    if (request == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::readMetadata %u:%u:%u no internal request free", unit->key.path,
                 unit->key.target, unit->key.lun);
        return false;
    }
    setCdbLogicalBlockAddress(&request->ownSrb, metadataLba(unit->capacity, unit->logicalBlockSize));
    setCdbTransferLength(&request->ownSrb, metadataBlocks(unit->logicalBlockSize));
    if (!request->start()) {
        port->internalPool.free(&request);
        return false;
    }
    return true;
}

void metadataReadDone(VolPort* port, InternalRequest* request) {
    const SCSI_REQUEST_BLOCK& srb = request->ownSrb;
    Held<PhysicalUnit> unit = port->findUnit(UnitAddressKey::make(srb.PathId, srb.TargetId, srb.Lun));
    if (!unit) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::onMetadataRead %u:%u:%u has no unit", srb.PathId, srb.TargetId,
                 srb.Lun);
    } else if (SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS && request->abandoned == 0 &&
               srb.DataBuffer != nullptr && srb.DataTransferLength >= kMetadataRecordBytes) {
        memcpy(unit->metadata, srb.DataBuffer, kMetadataRecordBytes);
        unit->metadataNotRead = 0;
    } else {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::onMetadataRead %u:%u:%u status 0x%x", srb.PathId, srb.TargetId,
                 srb.Lun, srb.SrbStatus);
        unit->readFailedLocked = unit->locked;
    }
    port->internalPool.free(&request);
}

bool writeMetadata(VolPort* port, UCHAR* record, PhysicalUnit* unit) {
    static const UCHAR zero[8] = {};
    if (memcmp(record + md::kSignature, zero, sizeof(zero)) != 0) {
        writeU32(record, md::kChecksum, metadataChecksum(record));
    }
    memcpy(unit->metadata, record, kMetadataRecordBytes);
    const ULONG blocks = metadataBlocks(unit->logicalBlockSize);
    if (blocks == 0) {
        return false;
    }
    InternalRequest* write = port->internalPool.buildCommand(CommandWrite16, kMetadataAreaBytes,
                                                             InternalRequest::onDoneTraceAndFree, nullptr, unit);
    if (write == nullptr) {
        VP_TRACE(TRACE_LEVEL_ERROR, "volport::writeMetadata %u:%u:%u no internal request free", unit->key.path,
                 unit->key.target, unit->key.lun);
        return false;
    }
    auto* data = static_cast<UCHAR*>(write->ownSrb.DataBuffer);
    memset(data, 0, kMetadataAreaBytes);
    memcpy(data, record, kMetadataRecordBytes);
    setCdbLogicalBlockAddress(&write->ownSrb, metadataLba(unit->capacity, unit->logicalBlockSize));
    setCdbTransferLength(&write->ownSrb, blocks);
    if (!write->start()) {
        port->internalPool.free(&write);
        return false;
    }
    InternalRequest* flush =
        port->internalPool.buildCommand(CommandSynchronizeCache, 0, InternalRequest::onDoneTraceAndFree, nullptr, unit);
    if (flush == nullptr || !flush->start()) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::writeMetadata %u:%u:%u not flushed", unit->key.path, unit->key.target,
                 unit->key.lun);
        port->internalPool.free(&flush);
    }
    return true;
}

namespace {

bool sameId(const UCHAR* record, ULONG offset, const char* identifier) {
    return identifier[0] != 0 && strncmp(reinterpret_cast<const char*>(record + offset), identifier,
                                         md::kMemberIdChars) == 0;
}

void clearRecordOf(VolPort* port, PhysicalUnit* unit) {
    UCHAR empty[kMetadataRecordBytes] = {};
    unit->kind = PhysicalUnit::KindPassthrough;
    writeMetadata(port, empty, unit);
}

}  // namespace

void checkUnitMetadata(VolPort* port, PhysicalUnit* unit) {
    const UCHAR* record = unit->metadata;
    VP_TRACE(TRACE_LEVEL_VERBOSE, "volport::checkUnitMetadata %u:%u:%u capacity %llu (%llu) metadata at %llu",
             unit->key.path, unit->key.target, unit->key.lun, static_cast<unsigned long long>(unit->capacity),
             static_cast<unsigned long long>(unit->capacity >> 21),
             static_cast<unsigned long long>(metadataLba(unit->capacity, unit->logicalBlockSize)));
    if (unit->metadataNotRead != 0) {
        if (unit->readFailedLocked != 0) {
            unit->kind = unit->passwordLocked != 0 && unit->deviceKind == DeviceNvme ? PhysicalUnit::KindHidden
                                                                                     : PhysicalUnit::KindPassthrough;
        } else {
            unit->kind = PhysicalUnit::KindHidden;
        }
        return;
    }
    if (memcmp(record + md::kSignature, kMetadataSignature, sizeof(kMetadataSignature)) != 0) {
        unit->kind = PhysicalUnit::KindPassthrough;
        return;
    }
    unit->kind = PhysicalUnit::KindHidden;
    const bool first = sameId(record, md::kMemberId0, unit->identifier);
    const bool second = sameId(record, md::kMemberId1, unit->identifier);
    if (!first && !second) {
        return;
    }
    if (readU32(record, md::kVersion) != kMetadataVersion) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::checkUnitMetadata %u:%u:%u record version %u", unit->key.path,
                 unit->key.target, unit->key.lun, readU32(record, md::kVersion));
        return;
    }
    char partnerId[kIdentifierBytes] = {};
    memcpy(partnerId, record + (first ? md::kMemberId1 : md::kMemberId0), md::kMemberIdChars);
    Held<PhysicalUnit> found = partnerId[0] != 0 ? port->findUnitByIdentifier(partnerId) : Held<PhysicalUnit>();
    PhysicalUnit* partner = found.get() != unit ? found.get() : nullptr;
    if (readU32(record, md::kMigrationDirection) == 2 &&
        readU64(record, md::kRegionStart) == readU64(record, md::kMigrationPosition) && record[md::kRelocatePending] == 0) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::checkUnitMetadata %u:%u:%u separation finished", unit->key.path,
                 unit->key.target, unit->key.lun);
        clearRecordOf(port, unit);
        if (partner != nullptr) {
            clearRecordOf(port, partner);
        }
        return;
    }
    if (partner != nullptr && compareMemberMetadata(port, partner, unit)) {
        VP_TRACE(TRACE_LEVEL_INFORMATION, "volport::checkUnitMetadata %u:%u:%u pairs with %u:%u:%u", unit->key.path,
                 unit->key.target, unit->key.lun, partner->key.path, partner->key.target, partner->key.lun);
        unit->kind = PhysicalUnit::KindMember;
        partner->kind = PhysicalUnit::KindMember;
    }
}

bool compareMemberMetadata(VolPort* port, PhysicalUnit* a, PhysicalUnit* b) {
    UCHAR* ra = a->metadata;
    UCHAR* rb = b->metadata;
    ULONG reason = 0;
    auto differ32 = [&](ULONG offset) { return readU32(ra, offset) != readU32(rb, offset); };
    auto differ64 = [&](ULONG offset) { return readU64(ra, offset) != readU64(rb, offset); };
    if (memcmp(ra, rb, 8) != 0) {
        reason = 19;
    } else if (differ32(md::kCreationType)) {
        reason = 20;
    } else if (differ32(md::kLayout)) {
        reason = 21;
    } else if (differ64(md::kRegionLength)) {
        reason = 22;
    } else if (differ64(md::kRegionStart)) {
        reason = 23;
    } else if (differ64(md::kRelocationStart)) {
        reason = 24;
    } else if (differ32(md::kMigrationDirection)) {
        reason = 25;
    } else if (ra[md::kRelocatePending] != rb[md::kRelocatePending]) {
        reason = 26;
    } else if (differ32(md::kVersion)) {
        reason = 27;
    } else if (memcmp(ra + md::kMemberId0, rb + md::kMemberId0, md::kMemberIdChars) != 0 ||
               memcmp(ra + md::kMemberId1, rb + md::kMemberId1, md::kMemberIdChars) != 0) {
        reason = 28;
    } else if (memcmp(ra + md::kMemberId0, ra + md::kMemberId1, md::kMemberIdChars) == 0) {
        reason = 29;
    } else {
        const ULONG ga = readU32(ra, md::kGeneration);
        const ULONG gb = readU32(rb, md::kGeneration);
        const ULONG gap = ga > gb ? ga - gb : gb - ga;
        if (gap > 1) {
            reason = 18;
        } else {
            if (gap == 1) {
                // The copy one update behind missed the last write: the newer copy is the truth.
                UCHAR newer[kMetadataRecordBytes];
                memcpy(newer, ga > gb ? ra : rb, sizeof(newer));
                writeMetadata(port, newer, ga > gb ? b : a);
            }
            if (differ64(md::kMigrationPosition)) {
                reason = 30;
            } else if (differ32(md::kChecksum) || readU32(ra, md::kChecksum) != metadataChecksum(ra)) {
                reason = 31;
            }
        }
    }
    if (reason != 0) {
        VP_TRACE(TRACE_LEVEL_WARNING, "volport::compareMemberMetadata %u:%u:%u and %u:%u:%u differ (%u)",
                 a->key.path, a->key.target, a->key.lun, b->key.path, b->key.target, b->key.lun, reason);
    }
    return reason == 0;
}

}  // namespace volport
