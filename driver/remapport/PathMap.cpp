/*
 * Keeps a table that ties a function's place in the PCI tree to a child slot, so that a drive can
 * get its slot back at the next boot. read fills the table through parse, assignSlot looks up or
 * adds the entry of one function, and write turns the table into bytes again through serialize.
 * init must run first, since it sets the owner and the pool the rest works with. The map owns the
 * records and their key bytes, and loaded_ and changed_ decide whether write touches the firmware
 * variable.
 */
#include "remapport/PathMap.h"

#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/DumpPointers.h"
#include "remapport/PciBus.h"
#include "remapport/PciDomain.h"
#include "remapport/RemapPort.h"

namespace {
constexpr GUID kTraceGuid = {0x6a1c2f40, 0x5b1e, 0x4c8d, {0x9e, 0x21, 0x10, 0x4f, 0x7a, 0x3c, 0x55, 0x04}};
GUID kPathMapVendor = {0xE5E0E2B2, 0x5F15, 0x4A5D, {0xB2, 0x08, 0x42, 0x53, 0x55, 0x41, 0xC6, 0x80}};
WCHAR kPathMapName[] = u"RemapportPathMapping";
constexpr ULONG kVectorTag = makePoolTag("vect");
constexpr ULONG kPathMapTag = makePoolTag("pplm");

UNICODE_STRING variableName() {
    UNICODE_STRING name;
    name.Buffer = kPathMapName;
    name.Length = static_cast<USHORT>((sizeof(kPathMapName) / sizeof(WCHAR) - 1) * sizeof(WCHAR));
    name.MaximumLength = sizeof(kPathMapName);
    return name;
}

// Class 1 is mass storage; NVMe (subclass 8, interface 2), SATA (6) and RAID (4) pass. evictAbsent
// asks this to learn whether a position still holds a drive.
bool qualifies(const PciFunction* f) {
    if (f->baseClass() != 1) return false;
    UCHAR sub = f->subclass();
    return (sub == 8 && f->progIf() == 2) || sub == 6 || sub == 4;
}
}  // namespace

void PathMap::init(RemapPort* owner, PoolOwner* pool) {
    firstUsableSlot = kFirstChildSlot;
    poolTag = kPathMapTag;
    attributes = EFI_VARIABLE_NON_VOLATILE;
    sizeLimit = kPathMapMaxBytes;
    owner_ = owner;
    pool_ = pool;
    records_ = nullptr;
    count_ = capacity_ = 0;
    loaded_ = false;
    changed_ = false;
}

// Empties the table but keeps the array and its capacity for the next addRecord. In the crash-dump
// instance the pointers are cleared without a free.
void PathMap::dropAll() {
    for (ULONG i = 0; i < count_; ++i) {
        if (records_[i].key.triples && !isCrashdumpMode()) freePool(pool_, records_[i].key.triples);
        records_[i].key.triples = nullptr;
    }
    count_ = 0;
}

void PathMap::destroy() {
    dropAll();
    if (records_ && !isCrashdumpMode()) freePool(pool_, records_);
    records_ = nullptr;
    capacity_ = 0;
}

// The later records move down one place and take their key pointers along. The record that
// followed now sits at index, so a loop that removes must look at the same index again.
void PathMap::removeAt(ULONG index) {
    if (records_[index].key.triples && !isCrashdumpMode()) freePool(pool_, records_[index].key.triples);
    for (ULONG i = index + 1; i < count_; ++i) records_[i - 1] = records_[i];
    --count_;
}

// Bus numbers below the root are the bus driver's own numbering and may change; the root bus
// number of the last triple names the domain (0 or 128) and never changes, so it is compared:
// the same position in the two domains is two positions.
bool PathMap::keysEqual(const UCHAR* a, UCHAR aCount, const UCHAR* b, UCHAR bCount) {
    if (aCount != bCount) return false;
    // The last triple is the one nearest the root, so its bus byte tells the domain. Keys {5,0,0,
    // 0,28,0} and {7,0,0, 0,28,0} match, since only a lower bus differs; with 128 as the last bus
    // of one of them they do not.
    if (aCount != 0 && (a[3 * (aCount - 1)] >= 128) != (b[3 * (bCount - 1)] >= 128)) return false;
    for (ULONG i = 0; i < aCount; ++i) {
        if (a[3 * i + 1] != b[3 * i + 1] || a[3 * i + 2] != b[3 * i + 2]) return false;
    }
    return true;
}

// The caller's buffer must hold 3 * kPathMapMaxTriples bytes. Below a bridge the key is made of
// bridges alone; the function's own device and function numbers take no part. On failure the count
// is left unset.
bool PathMap::buildKey(const PciFunction* f, UCHAR* triples, UCHAR* count) {
    ULONG n = 0;
    if (f->parentBridge == nullptr) {
        triples[0] = f->busNumber;
        triples[1] = f->device;
        triples[2] = f->function;
        *count = 1;
        return true;
    }
    for (const PciFunction* b = f->parentBridge; b != nullptr; b = b->parentBridge) {
        if (n >= kPathMapMaxTriples) return false;
        triples[3 * n] = b->busNumber;
        triples[3 * n + 1] = b->device;
        triples[3 * n + 2] = b->function;
        ++n;
    }
    *count = static_cast<UCHAR>(n);
    return true;
}

bool PathMap::addRecord(UCHAR slot, const UCHAR* triples, UCHAR count) {
    // A position has one record: if it is already there, the call succeeds and the old slot stays,
    // even when the new one differs.
    for (ULONG i = 0; i < count_; ++i)
        if (keysEqual(records_[i].key.triples, records_[i].key.count, triples, count)) return true;
    // Capacity grows 8, 16, 32 and so on. The key blocks stay where they are and pass to the new
    // array with the copied records.
    if (count_ == capacity_) {
        ULONG grown = capacity_ ? capacity_ * 2 : 8;
        auto* bigger = static_cast<Record*>(allocatePool(pool_, grown * sizeof(Record), kVectorTag));
        if (bigger == nullptr) return false;
        for (ULONG i = 0; i < count_; ++i) bigger[i] = records_[i];
        if (records_ && !isCrashdumpMode()) freePool(pool_, records_);
        records_ = bigger;
        capacity_ = grown;
    }
    // The key storage is sized by the record's own triple count, whatever the source said.
    UCHAR* copy = nullptr;
    if (count) {
        copy = static_cast<UCHAR*>(allocatePool(pool_, 3u * count, kPathMapTag));
        if (copy == nullptr) return false;
        for (ULONG i = 0; i < 3u * count; ++i) copy[i] = triples[i];
    }
    records_[count_].slot = slot;
    records_[count_].key.count = count;
    records_[count_].key.triples = copy;
    ++count_;
    return true;
}

bool PathMap::parse(const UCHAR* bytes, ULONG length) {
    dropAll();
    // Six bytes are the count plus the smallest record with one triple (2 + 3). A count of 0 also
    // gives false and an empty table.
    if (bytes == nullptr || length < 6 || bytes[0] == 0) {
        if (length < 6) traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 1, "PathMap::parse: %u bytes are too few", length);
        return false;
    }
    ULONG records = bytes[0];
    ULONG at = 1;
    for (ULONG r = 0; r < records; ++r) {
        // The unsigned difference cannot wrap: at starts at 1 and moves on only to an end already
        // checked against length.
        if (length - at < 5) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 2, "PathMap::parse: record %u truncated", r);
            dropAll();
            return false;
        }
        UCHAR slot = bytes[at];
        UCHAR n = bytes[at + 1];
        ULONG expected = at + 2 + 3u * n;
        if (length < expected) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 3, "PathMap::parse: record %u claims %u triples past the end",
                      r, n);
            dropAll();
            return false;
        }
        // A record with a slot out of range is stepped over and does not fail the whole variable;
        // a slot past the upper end leaves no trace line.
        if (slot < kFirstChildSlot) {
            traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 4, "PathMap::parse: record for slot %u ignored", slot);
        } else if (slot < kChildSlotCount) {
            addRecord(slot, bytes + at + 2, n);
        }
        at = expected;
    }
    if (at != length) {
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 5, "PathMap::parse: %u bytes but the records take %u", length, at);
        dropAll();
        return false;
    }
    return true;
}

// One count byte, then 2 + 3 * count bytes a record: two records with one and two triples take 1 +
// 5 + 8 = 14.
ULONG PathMap::serializedLength() const {
    ULONG length = 1;
    for (ULONG i = 0; i < count_; ++i) length += 2 + 3u * records_[i].key.count;
    return length;
}

void PathMap::serialize(UCHAR* out) const {
    out[0] = static_cast<UCHAR>(count_);
    ULONG at = 1;
    for (ULONG i = 0; i < count_; ++i) {
        out[at++] = records_[i].slot;
        out[at++] = records_[i].key.count;
        for (ULONG k = 0; k < 3u * records_[i].key.count; ++k) out[at++] = records_[i].key.triples[k];
    }
}

void PathMap::read() {
    changed_ = false;
    PlatformContext* context = owner_->platformContext;
    if (isCrashdumpMode()) {
        UCHAR copy[kPathMapMaxBytes];
        ULONG length = remapport::loadPathMapFromDumpBlock(context, copy, sizeof copy);
        if (length != 0) {
            loaded_ = true;
            parse(copy, length);
        }
        return;
    }
    UNICODE_STRING name = variableName();
    ULONG length = 0;
    // The first call passes no buffer and asks for the size, so STATUS_BUFFER_TOO_SMALL is the one
    // answer that lets the read go on. An absent variable leaves loaded_ false, which makes write
    // create it.
    NTSTATUS status = ExGetFirmwareEnvironmentVariable(&name, &kPathMapVendor, nullptr, &length, nullptr);
    if (status == STATUS_VARIABLE_NOT_FOUND) {
        traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 6, "PathMap::read: no path-mapping variable yet");
        return;
    }
    if (status != STATUS_BUFFER_TOO_SMALL || length == 0) {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 7, "PathMap::read: size query failed, status %08x", status);
        return;
    }
    auto* buffer = static_cast<UCHAR*>(allocatePool(pool_, length, kPathMapTag));
    if (buffer == nullptr) return;
    ULONG got = length;
    status = ExGetFirmwareEnvironmentVariable(&name, &kPathMapVendor, buffer, &got, nullptr);
    // The size is checked again before parse walks the buffer. loaded_ is set whatever parse makes
    // of the bytes.
    if (NT_SUCCESS(status) && got <= length) {
        loaded_ = true;
        parse(buffer, got);
    } else {
        traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 8, "PathMap::read: read failed, status %08x", status);
    }
    freePool(pool_, buffer);
}

bool PathMap::slotEnabled(UCHAR slot) const { return slot < kChildSlotCount && owner_->slots[slot].enabled; }

// The record alone decides: if its slot is already enabled or lies below firstUsableSlot, the
// function gets no slot rather than a different one.
UCHAR PathMap::findSlot(const UCHAR* triples, UCHAR count) const {
    for (ULONG i = 0; i < count_; ++i) {
        if (!keysEqual(records_[i].key.triples, records_[i].key.count, triples, count)) continue;
        UCHAR slot = records_[i].slot;
        if (slot >= firstUsableSlot && !slotEnabled(slot)) return slot;
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 9, "PathMap::findSlot: recorded slot %u is in use", slot);
        return kNoChildSlot;
    }
    return kNoChildSlot;
}

// A record whose position holds no storage function in this whole boot gives its slot up, so
// a drive in a new position is never left without a path while stale positions hold them all.
bool PathMap::evictAbsent() {
    bool evicted = false;
    // The loop head has no increment because removeAt brings the next record to i.
    for (ULONG i = 0; i < count_;) {
        bool present = false;
        for (ULONG d = 0; d < 2 && !present; ++d) {
            const PciDomain& domain = owner_->domains[d];
            if (!domain.configured) continue;
            for (PciBus* b = domain.buses; b && !present; b = b->next) {
                for (PciFunction* f = b->functions; f && !present; f = f->busNext) {
                    if (!qualifies(f)) continue;
                    UCHAR key[3 * kPathMapMaxTriples];
                    UCHAR n;
                    if (buildKey(f, key, &n) && keysEqual(key, n, records_[i].key.triples, records_[i].key.count))
                        present = true;
                }
            }
        }
        // An enabled slot keeps its record even when the walk did not find the position.
        if (present || slotEnabled(records_[i].slot)) {
            ++i;
            continue;
        }
        traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 10,
                  "PathMap: slot %u released, its position (%u triples) held no drive in this boot",
                  records_[i].slot, records_[i].key.count);
        removeAt(i);
        evicted = true;
        changed_ = true;
    }
    return evicted;
}

UCHAR PathMap::assignSlot(const PciFunction* function) {
    UCHAR key[3 * kPathMapMaxTriples];
    UCHAR n;
    if (!buildKey(function, key, &n)) return kNoChildSlot;
    for (ULONG i = 0; i < count_; ++i) {
        if (keysEqual(records_[i].key.triples, records_[i].key.count, key, n)) return findSlot(key, n);
    }
    // The second pass runs only if evictAbsent released something. With slots 2 to 15 all recorded
    // and the position of slot 7 empty and not enabled, the first pass finds nothing, the record
    // goes, and the second pass hands out 7.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool used[kChildSlotCount] = {true, true};
        for (ULONG i = 0; i < count_; ++i)
            if (records_[i].slot < kChildSlotCount) used[records_[i].slot] = true;
        for (UCHAR s = 0; s < kChildSlotCount; ++s)
            if (slotEnabled(s)) used[s] = true;
        for (UCHAR s = kFirstChildSlot; s < kChildSlotCount; ++s) {
            if (used[s]) continue;
            // The slot is returned even when the record could not be stored; the drive then works
            // in this boot, but write has nothing to keep for the next.
            if (addRecord(s, key, n)) changed_ = true;
            return s;
        }
        if (attempt == 0 && !evictAbsent()) break;
    }
    traceLine(TRACE_LEVEL_WARNING, kTraceGuid, 11, "PathMap::assignSlot: no free slot for %02x:%02x.%x",
              function->busNumber, function->device, function->function);
    return kNoChildSlot;
}

void PathMap::write() {
    if (isCrashdumpMode()) return;
    ULONG length = serializedLength();
    auto* buffer = static_cast<UCHAR*>(allocatePool(pool_, length, kPathMapTag));
    if (buffer == nullptr) return;
    serialize(buffer);
    // Firmware is written only for a changed table or when no variable was read. After a failure
    // both flags stay as they are, so the next call tries again.
    if (changed_ || !loaded_) {
        UNICODE_STRING name = variableName();
        NTSTATUS status = ExSetFirmwareEnvironmentVariable(&name, &kPathMapVendor, buffer, length, attributes);
        if (NT_SUCCESS(status)) {
            traceLine(TRACE_LEVEL_INFORMATION, kTraceGuid, 12, "PathMap::write: %u records, %u bytes", count_, length);
            loaded_ = true;
            changed_ = false;
        } else {
            traceLine(TRACE_LEVEL_ERROR, kTraceGuid, 13, "PathMap::write: failed, status %08x", status);
        }
    }
    PlatformContext* context = owner_->platformContext;
    // The dump block gets its copy on each call, changed or not. It is cleared first so that a
    // shorter table leaves no tail of a longer one; a table above sizeLimit leaves the old copy in
    // place.
    if (context && context->dumpBlock.hasPathMap() && length <= sizeLimit) {
        for (ULONG i = 0; i < kPathMapMaxBytes; ++i) context->dumpBlock.pathMap[i] = 0;
        remapport::savePathMapToDumpBlock(context, buffer, length);
    }
    freePool(pool_, buffer);
}
