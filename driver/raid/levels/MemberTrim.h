// A host UNMAP on a striped or mirrored volume, split into one UNMAP list per
// member. The stripe map (one copy) and the mirror map (c copies) share this
// code: both lay strip s's copy j at copy position s * c + j, position p on
// member p mod n at member row p / n, so one rule finds every member block
// that holds a copy of a trimmed volume block.
//
// A member list names member LBAs relative to the map's area on the member:
// its member request carries the area's start as its LBA, and the port layer
// adds that LBA to every descriptor (exactly once).
//
// The trim takes a companion request and pages from the engine's page pool
// for the member lists; a trim that cannot have them completes failed, never
// as done with nothing sent.
#pragma once

#include "nt/types.h"

class RaidReq;
class RaidDgReq;

// A member's UNMAP page list may take at most this many 32-bit words.
constexpr ULONG kTrimMaxListWords = 128;

class MemberTrim {
public:
    // The trim slot of the stripe and mirror maps (the map's own refusals
    // made): the request ends through its completion.
    static void start(RaidReq* request);

    // The member LBAs [first, last] on `member` that hold any copy of the
    // volume blocks [start, end] of a layout of `members` members, `copies`
    // copies and `strip`-block strips; false when none lies on the member.
    // The member's part of every copy is one run: it holds every n-th of the
    // consecutive copy positions of the strips concerned.
    static bool memberRange(ULONG64 members, ULONG64 copies, ULONG64 strip, ULONG64 member, ULONG64 start,
                            ULONG64 end, ULONG64* first, ULONG64* last);

    // ---- continuations
    static void companionGranted(void* request, ULONG_PTR companion);
    static void pagesGranted(void* companion, ULONG_PTR);
    // The member trims ended (the map request's completion).
    static void membersDone(void* request, ULONG_PTR mapReq);
    // The trim ended before any member request: with nothing to trim
    // (detail 0) or refused with the detail.
    static void endedEarly(void* request, ULONG_PTR detail);

private:
    static void split(RaidReq* request, RaidDgReq* companion);
    static void fail(RaidReq* request, USHORT detail);
    // Gives the companion and its pages back and completes the request.
    static void finish(RaidReq* request, USHORT failedDetail);
};
