// Multi-frame destaging: one write to the accelerated volume carries the
// buffered data of up to 24 consecutive dirty frames. A manager collects the
// frames' AFRs; each AFR points back at it, and the manager writes once every
// frame's buffer holds the whole frame (updateLoadedMask reports that). Any
// job on one of the frames in the meantime abandons the whole write.
//
// Also here: the layer's multi-frame geometry, derived at bind from the
// accelerated volume's strip and stripe.
#pragma once

#include "nt/types.h"
#include "raid/nvcache/NvcJobHost.h"

struct NvActiveFrameReqs;

// What the layer derives from its volume.
struct NvcVolumeShape {
    ULONG raidLevel;
    ULONG stripSectors;
    ULONG stripeSectors;
    ULONG cleanAreaFrames;  // the configured clean-area size
};

struct NvcLayerGeometry {
    ULONG multiFrameSize;  // frames per multi-frame request, 1-24
    ULONG stripFrames;     // 1-24
    ULONG stripSectors;    // stripFrames * 16
    ULONG stripLog2;       // of stripSectors when a power of two, else 0
};

// False (nothing derived) for a volume without a strip or stripe.
bool nvcUpdateGeometry(const NvcVolumeShape& volume, NvcLayerGeometry& out);

class NvStageDestageMgr {
public:
    static constexpr ULONG kMaxFrames = 24;

    NvStageDestageMgr* poolNext = nullptr;
    NvcJobHost* host = nullptr;
    ULONG firstSegment = 0;
    LONG requested = 0;
    bool inUse = false;
    bool executing = false;
    ULONG entries = 0;
    ULONG covered = 0;
    NvActiveFrameReqs* slots[kMaxFrames] = {};
    NvcIo request{};

    virtual ~NvStageDestageMgr() = default;
    void start(NvcJobHost* owner, ULONG frameCount, ULONG startSegment);
};

class NvDestageMgr : public NvStageDestageMgr {
public:
    // Takes the frame's AFR into the slot of its segment; false when the
    // segment lies outside the manager's range or the slot is taken.
    bool addEntry(NvActiveFrameReqs* afr);
    // One more frame's buffer holds the whole frame; the last one starts
    // the write.
    void thisEntryCovered();
    // Writes the frames, or abandons (false) when any of them has work of
    // its own or is clean.
    bool execute();
    static void executeReply(void* mgr, ULONG_PTR);

    // Set by the pool: where the manager returns once it ends.
    class NvDestageMgrPool* pool = nullptr;

private:
    void release();
};

// Multi-frame staging: one read of the accelerated volume fills the buffers
// of up to 24 consecutive frames' AFRs, ordered behind host I/O to the volume
// over those segments. What the buffers are then used for is the starter's.
class NvStageMgr : public NvStageDestageMgr {
public:
    void begin(NvcJobHost* owner, ULONG frameCount, ULONG startSegment);
    bool addEntry(NvActiveFrameReqs* afr);
    // Reads the frames from the lowest one added; false (and back to the
    // caller's pool) when none was added.
    bool execute(ULONG frames);
    static void executeReply(void* mgr, ULONG_PTR);

    LONG lowestSegment = -1;
    ULONG framesToRead = 0;
    // Called when the manager ends (the read's status as second argument).
    QobEvent done{};

private:
    static void lockGranted(void* mgr, ULONG_PTR);
    void release();
};

// The managers the cache manager builds at construction, over its memory.
class NvDestageMgrPool {
public:
    void init(NvDestageMgr* managers, ULONG count);
    NvDestageMgr* take();
    void put(NvDestageMgr* mgr);
    ULONG available() const { return available_; }

private:
    NvStageDestageMgr* free_ = nullptr;
    ULONG available_ = 0;
};

// The AFR hook: a frame whose buffer became whole tells its waiting manager.
void nvcMultiFrameEntryCovered(NvStageDestageMgr* mgr);
