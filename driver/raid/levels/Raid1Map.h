// Mirroring: the map of level 1, RAID 1 and RAID 10. Every strip has c
// copies (c = the configuration's copies per data set, 1 to 3) at the copy
// positions s * c + j of the volume; position p lives on member p mod n at
// member row p / n. n = c is a plain mirror, n = 2c a striped mirror, and n
// not a multiple of c an odd layout whose copies wander over the members.
//
// Reads go to one copy (the nearer or less busy one), fall back to another
// copy when a member fails, and repair unreadable sectors from a good copy;
// writes go to every copy at once and keep going while one copy is left;
// trims reach every copy (MemberTrim, shared with the stripe map).
#pragma once

#include "raid/volume/RaidMap.h"

class RaidDgReq;
class MemberDiskReq;

// No copy index beyond this exists: three mapping slots.
constexpr LONG kRaid1MaxCopies = 3;

class Raid1Map : public RaidMap {
public:
    Raid1Map(RaidQob* engine, RaidVol* owner, RaidDev* raidDev, const RaidMapRecord& record);
    Raid1Map(const Raid1Map& source);

    // A record this map can serve: 1 to 3 copies, no more than members.
    static bool copiesValid(const RaidMapRecord& record);

    // ---- slots
    void getRebuildUnit(ULONG* bytes, ULONG* count) const override;
    ULONG getUnitBlocks() const override;
    void evaluateState() override;
    LONG getRedundancy() const override { return copies - 1; }
    void read(RaidReq* request) override;
    void write(RaidReq* request, ULONG flags) override;
    void writeLong(RaidReq* request) override;
    void mapCopy0(ULONG64 lba, LONG* member, ULONG64* memberLba) const override { mapCopy(lba, 0, member, memberLba); }
    void mapCopy0Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const override {
        mapCopyShift(lba, 0, member, memberLba);
    }
    void mapCopy1(ULONG64 lba, LONG* member, ULONG64* memberLba) const override { mapCopy(lba, 1, member, memberLba); }
    void mapCopy1Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const override {
        mapCopyShift(lba, 1, member, memberLba);
    }
    void mapCopy2(ULONG64 lba, LONG* member, ULONG64* memberLba) const override { mapCopy(lba, 2, member, memberLba); }
    void mapCopy2Shift(ULONG64 lba, LONG* member, ULONG64* memberLba) const override {
        mapCopyShift(lba, 2, member, memberLba);
    }
    LONG parityMember(ULONG64 lba) const override;
    bool memberToLba(LONG member, ULONG64 memberLba, ULONG64* lba) const override;
    void regenerateMember(RaidReq* request, LONG member, ULONG64 memberLba) override;
    static void regenerateReadDone(void* request, ULONG_PTR mapReq);
    static void regenerateRepaired(void* request, ULONG_PTR);
    void readParity(RaidReq* request) override;
    void writeParity(RaidReq* request) override;
    void reassignAndRecoverBadBlock(RaidReq* request) override;
    void trim(RaidReq* request) override;

    // ---- geometry
    // Copy j of a volume (or period-relative) LBA.
    void mapCopy(ULONG64 lba, LONG copy, LONG* member, ULONG64* memberLba) const;
    void mapCopyShift(ULONG64 lba, LONG copy, LONG* member, ULONG64* memberLba) const;
    // Reverse mapping; the copy index it lands on is left in copyScratch.
    ULONG64 memberToVolumeLbaCopy(LONG member, ULONG64 memberLba) const;
    // Another copy of (member, member LBA) on a present member, trying the
    // copies after the current one in turn. True with member, member LBA
    // and copyScratch naming it.
    bool findOtherCopy(ULONG64* memberLba, LONG* member) const;
    // The copy of (member, member LBA) that the other copies are made equal
    // to: the first present copy in copy order that is not its own (copy 0
    // while it is there, the copy reads are served from while the copies
    // may differ). True with member, member LBA and copyScratch naming it.
    bool findReferenceCopy(ULONG64* memberLba, LONG* member) const;
    // Volume blocks the map holds.
    ULONG64 volumeBlocks() const;
    // A member that may take I/O: not marked failed, its Disk usable.
    bool memberPresent(LONG member) const;

    // A member range that no copy can give any more goes into the member's
    // bad-block log (stored with the array's metadata): reads of it then
    // fail at once with a known bad block until it is written again.
    void recordUnreadable(const RaidReq* request, LONG member, ULONG64 firstLba, ULONG64 lastLba);

    // ---- read-retry errors
    // Counts a read error on the member that was not a medium error (the
    // count decays with time); true when the member reached the limit.
    bool countRetryError(LONG member);

    // ---- request continuations
    static void readLocked(void* request, ULONG_PTR);
    static void raid1ReadReply(void* request, ULONG_PTR mapReq);
    static void raid1ReadRetry(RaidReq* request, MemberDiskReq* failed);
    static void readRetryDone(void* request, ULONG_PTR mapReq);
    static void reassignLocked(void* request, ULONG_PTR);
    static void reassignCompanion(void* request, ULONG_PTR companion);
    static void reassignPage(void* companion, ULONG_PTR);
    static void reassignStep(void* companion, ULONG_PTR mapReq);
    static void reassignEnded(void* request, ULONG_PTR);
    static void reassignDrained(void* companion, ULONG_PTR);
    static void writeLocked(void* request, ULONG_PTR);
    static void writeCopyDone(void* request, ULONG_PTR mapReq);
    static void raid1WriteReply(RaidReq* request);
    bool markFastSync(RaidReq* request, USHORT detail);
    static void fastSyncMarked(void* request, ULONG_PTR detail);
    static void copyIoDone(void* request, ULONG_PTR mapReq);
    static void parityCopyWritten(void* request, ULONG_PTR mapReq);
    static void thirdCopyStart(void* request, ULONG_PTR mapReq);
    static void thirdCopyCompanion(void* request, ULONG_PTR companion);
    static void thirdCopyPages(void* companion, ULONG_PTR);
    static void thirdCopyRead(RaidDgReq* companion);
    static void thirdCopyReadDone(void* companion, ULONG_PTR mapReq);
    static void thirdCopyEnd(RaidDgReq* companion, bool failed);

    // The copy the reverse mapping and findOtherCopy leave behind.
    mutable LONG copyScratch;

    // The volume was dirty when its map was built: a stop cut its writes
    // short, so its copies may differ. Until a resync makes them equal every
    // read takes copy 0 (a piece on a missing member the next copy in turn),
    // so a block reads the same on every boot, and the volume stays dirty
    // in its metadata. Never set in the crash-dump instance, which finds
    // the volume dirty from the running system's own writes.
    UCHAR resyncDue;
    // Host writes issued without a lock (no repair was running then) and not
    // yet ended on every copy. A repair that reads a good copy while one of
    // them runs could write the old data back over the new: it waits until
    // none is left (new ones take the lock while a repair runs).
    LONG unlockedWrites;
    RaidDgReq* drainHead;
    RaidDgReq* drainTail;
    // Whether a volume's mirror map has its copies still to be made equal.
    static bool resyncDueOn(const RaidVol* volume);
    // A walk that made every copy equal to copy 0 (a verify with fix or an
    // initialisation run to its end) ends that: reads spread over the
    // copies again and the volume may go clean.
    static void resyncDone(RaidVol* volume);

    // A piece of the read's copy on a missing member whose data has not
    // been taken from another copy yet: its member and member LBA.
    bool missingPiece(const RaidReq* request, LONG* member, ULONG64* memberLba) const;
    // How much of a copy of the request's strips lies on present members.
    enum class Coverage { All, None, Part };
    Coverage copyCoverage(const RaidReq* request, LONG copy) const;

private:
    LONG chooseReadCopy(RaidReq* request);
    LONG chooseDegradedCopy(const RaidReq* request);
    void continueRead(RaidReq* request);
    void continueReadReply(RaidReq* request);
    void startReassign(RaidReq* request);
    void issueWrite(RaidReq* request);
    static void replyRead(RaidReq* request, USHORT status, USHORT detail, bool post);
    static void failPosted(RaidReq* request);
};
