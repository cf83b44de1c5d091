/*
 * Runs frame jobs without a real manager or disk by handing out jobs, AFRs and host requests from
 * fixed pools and moving data between byte vectors. A test enters through submit or queueFrameJob,
 * which take a job from the pool and queue it on the frame's AFR. The job's requests arrive in
 * startIo, which records them and then refuses, holds or carries them out. Finished work is posted
 * as an event and runs only when the test calls settle, so a callback does not run inside the call
 * that caused it. Held requests need releaseHeld or releaseOne first, then another settle.
 */
#include "nvcache_jobs/JobHostDouble.h"

#include <algorithm>
#include <cstring>

namespace nvjobs {

JobHost::JobHost() : lru_(kPrbs) {
    // Each call fills one PRB of 128 frames, with segments 0-127 and 128-255.
    lru_.fillPrb(NvHostIoLruList, 0, 0xFFFF);
    lru_.fillPrb(NvHostIoLruList, 128, 0xFFFF);
    // frame(segment) uses the segment number as the frame number, so every test depends on this
    // match.
    for (ULONG s = 0; s < 256; ++s) EXPECT_EQ(lru_.frameHdr(s)->segment, s);
    // Every sector tells where it is and whose it is, so that a sector read
    // from the wrong place or the wrong drive shows.
    auto stamp = [](std::vector<UCHAR>& drive, ULONG64 sectors, UCHAR tag) {
        drive.assign(sectors * 512, 0);
        for (ULONG64 s = 0; s < sectors; ++s) {
            // The fill byte mixes the tag with the sector number; the first eight bytes then take
            // the number itself and byte 8 the tag. Sector 3 of the volume is filled with 0x70 ^
            // 21 = 0x65, starts with the number 3 and has 0x70 at byte 8.
            std::memset(&drive[s * 512], static_cast<UCHAR>(tag ^ (s * 7)), 512);
            std::memcpy(&drive[s * 512], &s, sizeof(s));
            drive[s * 512 + 8] = tag;
        }
    };
    // The frames start at sector kFrameBase of the cache device, so it needs 64 + 256 * 16 = 4160
    // sectors against the volume's 4096.
    stamp(cache_, kFrameBase + 256 * 16, 0xCA);
    stamp(volume_, 256 * 16, 0x70);
    // The pool hands out pointers into this vector, so it takes its final size here and must not
    // grow later.
    jobs_.resize(kJobs);
    for (NvCacheReq& j : jobs_) freeJobs_.push_back(&j);
    // Index 0 in a frame header means that the frame has no AFR. Slot 0 therefore stays out of the
    // pool, and one extra element is allocated.
    afrs_ = std::make_unique<NvActiveFrameReqs[]>(kAfrs + 1);
    // Filling from the top index down leaves AFR 1 at the back of the list, so it is handed out
    // first.
    for (ULONG i = kAfrs; i >= 1; --i) {
        afrs_[i].init(this, static_cast<USHORT>(i));
        freeAfrs_.push_back(&afrs_[i]);
    }
    hostReqs_.resize(kHostReqs);
    for (NvCacheHostReq& r : hostReqs_) freeHostReqs_.push_back(&r);
}

NvCacheReq* JobHost::allocJob() {
    // A null result is a normal answer here: jobsWithheld lets a test act out an empty pool while
    // jobs are still free.
    if (freeJobs_.empty() || jobsWithheld > 0) return nullptr;
    NvCacheReq* j = freeJobs_.back();
    freeJobs_.pop_back();
    ++jobsOut;
    return j;
}

void JobHost::freeJob(NvCacheReq* job) {
    EXPECT_EQ(std::count(freeJobs_.begin(), freeJobs_.end(), job), 0) << "a job returned twice";
    freeJobs_.push_back(job);
    --jobsOut;
    // As the manager does: a returned job wakes the frames that wait for one.
    std::vector<NvActiveFrameReqs*> waiting;
    // The list is emptied before the wake-ups are posted. An AFR that still gets no job has to
    // register again through waitForJob.
    waiting.swap(jobWaiters);
    for (NvActiveFrameReqs* afr : waiting) {
        post(QobEvent{[](void* a, ULONG_PTR) { static_cast<NvActiveFrameReqs*>(a)->doNextJob(); }, afr, 0});
    }
}

void JobHost::releaseAfr(NvActiveFrameReqs* afr) {
    EXPECT_TRUE(afr->idle());
    // The index is cleared while afr->frame still names the frame; from then on afrOf returns null
    // for it.
    afr->frame->setAfrIndex(0);
    afr->init(this, afr->index);
    freeAfrs_.push_back(afr);
}

void JobHost::releaseHostReq(NvCacheHostReq* r) {
    EXPECT_EQ(std::count(freeHostReqs_.begin(), freeHostReqs_.end(), r), 0) << "a host request returned twice";
    freeHostReqs_.push_back(r);
}

// A part completes a host I/O of its own here: the double keeps one host
// request per host I/O, each with its data.
NvCacheHostReq* JobHost::takePartHostReq(NvCacheHostReq& whole, ULONG64 lba, ULONG sectors) {
    if (freeHostReqs_.empty() || lba < whole.lba || lba + sectors > whole.lba + whole.sectors) return nullptr;
    HostIo* h = hostIoOf(&whole);
    if (h == nullptr) return nullptr;
    const ULONG offset = static_cast<ULONG>(lba - whole.lba) * 512;
    std::vector<UCHAR> data(h->data.begin() + offset, h->data.begin() + offset + sectors * 512);
    HostIo& part = hostRequest(whole.command, lba, sectors, data);
    part.req->outstandingJobs = 1;
    return part.req;
}

void JobHost::returnPartHostReq(NvCacheHostReq* part) { releaseHostReq(part); }

NvActiveFrameReqs* JobHost::afrOf(NvCacheFrameHdr* f) {
    const ULONG index = f->afrIndex();
    return index == 0 ? nullptr : &afrs_[index];
}

// A frame that already has an AFR keeps it, so jobs for one frame queue up behind each other in
// one place. A new one is taken only when the frame's index is 0.
NvActiveFrameReqs* JobHost::afrFor(NvCacheFrameHdr* f) {
    if (NvActiveFrameReqs* afr = afrOf(f)) return afr;
    if (freeAfrs_.empty()) {
        ADD_FAILURE() << "out of AFRs";
        return nullptr;
    }
    NvActiveFrameReqs* afr = freeAfrs_.back();
    freeAfrs_.pop_back();
    afr->attach(f);
    return afr;
}

void JobHost::setFrame(ULONG segment, ULONG invalidMask, bool dirty) {
    NvCacheFrameHdr* f = frame(segment);
    f->setInvalidMask(invalidMask);
    // The counts move only when the flag really changes, so setting the same state twice does not
    // count a frame twice. The bad flag and its counts are left to the caller.
    if (dirty != f->dirty()) {
        f->setDirty(dirty);
        if (dirty) {
            ++dirtyFrames;
            lru_.adjustPrbDirty(f, true);
        } else {
            --dirtyFrames;
            lru_.adjustPrbDirty(f, false);
        }
    }
}

HostIo* JobHost::hostIoOf(NvCacheHostReq* r) {
    // Requests come back to the pool: the newest user of one is the live one.
    for (auto it = hostIos.rbegin(); it != hostIos.rend(); ++it) {
        if ((*it)->req == r) return it->get();
    }
    return nullptr;
}

// The returned reference stays valid while more requests are added, because hostIos holds pointers
// and its growth does not move the HostIo objects.
HostIo& JobHost::hostRequest(UCHAR command, ULONG64 lba, ULONG sectors, const std::vector<UCHAR>& writeData) {
    auto io = std::make_unique<HostIo>();
    HostIo& h = *io;
    hostIos.push_back(std::move(io));
    h.data = writeData;
    // Gives a read a zeroed buffer to fill, and pads write data shorter than the request with
    // zeros.
    h.data.resize(sectors * 512);
    EXPECT_FALSE(freeHostReqs_.empty());
    NvCacheHostReq* r = freeHostReqs_.back();
    freeHostReqs_.pop_back();
    *r = NvCacheHostReq{};
    h.req = r;
    r->message = &h;
    r->lba = lba;
    r->sectors = sectors;
    r->command = command;
    r->host = this;
    return h;
}

HostIo& JobHost::submit(UCHAR command, ULONG64 lba, ULONG sectors, const std::vector<UCHAR>& writeData,
                        bool earlyCompletion) {
    HostIo& h = hostRequest(command, lba, sectors, writeData);
    NvCacheHostReq* r = h.req;
    const ULONG64 first = lba / 16;
    // The last segment is found from the last sector, not from the one after it, so sectors must
    // be at least 1. For lba 1288 and 16 sectors, first is 80 and last is 1303 / 16 = 81, which
    // makes two jobs.
    const ULONG64 last = (lba + sectors - 1) / 16;
    // The full number of jobs is set before the first one is queued, so a job that ends early
    // cannot take the request for finished.
    r->outstandingJobs = static_cast<LONG>(last - first + 1);
    if (earlyCompletion) {
        r->earlyCompletions = r->outstandingJobs;
        r->earlyArmed = true;
    }
    for (ULONG64 s = first; s <= last; ++s) {
        NvCacheReq* job = allocJob();
        EXPECT_NE(job, nullptr);
        job->reset(command == NvcScsiOp::Read10 ? NvcJobType::Read : NvcJobType::Write);
        // The last argument is where the job's data starts in the request, in sectors. With lba
        // 1288, segment 80 gets 0 and segment 81 gets 1296 - 1288 = 8. The first segment needs its
        // own case because s * 16 may lie below lba and the unsigned result would wrap.
        nvcSetupDmaJob(*job, *r, s == first ? 0 : static_cast<ULONG>(s * 16 - lba));
        afrFor(frame(static_cast<ULONG>(s)))->queueJob(job);
    }
    return h;
}

// The job belongs to the pool and returns there through freeJob. After that the returned pointer
// may stand for a different job.
NvCacheReq* JobHost::queueFrameJob(NvcJobType type, ULONG segment, ULONG64 lba, ULONG sectors,
                                   const QobEvent& completion) {
    NvCacheReq* job = allocJob();
    EXPECT_NE(job, nullptr);
    job->reset(type);
    job->segment = segment;
    job->lba = lba;
    job->sectors = sectors;
    job->completion = completion;
    afrFor(frame(segment))->queueJob(job);
    return job;
}

bool JobHost::startIo(NvcIo& io) {
    // Recorded before the refusal check, so ios also lists requests that did not start.
    ios.push_back(IoRecord{io.target, io.command, io.ioClass, io.traceKind, io.address, io.bytes});
    if (refuse && refuse(io)) {
        io.status = NvcIoStatus::MemberError;
        io.detail = NvcIoStatus::DetailGeneric;
        // A refused request leaves its error in io, posts no done event and is not counted in
        // backingInFlight. The caller has to finish the job from the false result.
        return false;
    }
    if (io.target == NvcIo::AcceleratedVolume) ++backingInFlight;
    if (holdAll) {
        // Only the pointer is kept, so the request must stay alive and unchanged until it is
        // released.
        held.push_back(&io);
        return true;
    }
    carryOut(io);
    post(io.done);
    return true;
}

void JobHost::releaseHeld() {
    std::vector<NvcIo*> now;
    // Taking the whole list first means that this call completes just the requests held at this
    // moment.
    now.swap(held);
    for (NvcIo* io : now) {
        carryOut(*io);
        post(io->done);
    }
}

// The index must be below held.size(). Later requests move down by one, so a test that releases
// several has to count positions anew.
void JobHost::releaseOne(size_t index) {
    NvcIo* io = held[index];
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
    carryOut(*io);
    post(io->done);
}

void JobHost::carryOut(NvcIo& io) {
    if (fail) {
        // The failure hook comes before any copying, so a failed request leaves both the drive and
        // the buffers unchanged. A successful one does not touch io.status or io.detail.
        const USHORT detail = fail(io);
        if (detail != 0) {
            io.status = NvcIoStatus::MemberError;
            io.detail = detail;
            return;
        }
    }
    std::vector<UCHAR>& drive = io.target == NvcIo::CacheDevice ? cache_ : volume_;
    const size_t at = io.address * 512;
    if (at + io.bytes > drive.size()) {
        ADD_FAILURE() << "request past the drive's end";
        io.status = NvcIoStatus::MemberError;
        io.detail = NvcIoStatus::DetailGeneric;
        return;
    }
    const bool read = io.command == NvcScsiOp::Read10;
    switch (io.data.kind) {
    case NvcDataRef::AfrBuffer: {
        UCHAR* buffer = io.afr->buffer + io.data.offset;
        for (ULONG s = 0; s < io.bytes / 512; ++s) {
            const ULONG bufferSector = io.data.offset / 512 + s;
            // Each keepMask bit stands for a sector of the AFR's buffer, not of the request. With
            // an offset of 2048, the first sector read is buffer sector 4, and bit 4 keeps what
            // the buffer already has there. Writes ignore the mask.
            if (read && (io.data.keepMask & (1u << bufferSector)) != 0) continue;
            if (read) {
                std::memcpy(buffer + s * 512, &drive[at + s * 512], 512);
            } else {
                std::memcpy(&drive[at + s * 512], buffer + s * 512, 512);
            }
        }
        break;
    }
    case NvcDataRef::Host: {
        HostIo* h = hostIoOf(io.hostReq);
        if (h == nullptr || io.data.offset + io.bytes > h->data.size()) {
            ADD_FAILURE() << "host data out of range";
            break;
        }
        if (read) {
            std::memcpy(&h->data[io.data.offset], &drive[at], io.bytes);
        } else {
            std::memcpy(&drive[at], &h->data[io.data.offset], io.bytes);
        }
        break;
    }
    case NvcDataRef::Zeros:
        EXPECT_FALSE(read);
        std::memset(&drive[at], 0, io.bytes);
        break;
    case NvcDataRef::Gather:
        for (ULONG off = 0; off < io.bytes; off += 512) {
            // Each gathered buffer holds 8192 bytes, one frame of 16 sectors. Byte 8704 of the
            // request lands in gather[1] at offset 512.
            UCHAR* buffer = io.gather[off / 8192]->buffer + off % 8192;
            if (read) {
                std::memcpy(buffer, &drive[at + off], 512);
            } else {
                std::memcpy(&drive[at + off], buffer, 512);
            }
        }
        break;
    }
}

void JobHost::copyFromHost(NvCacheHostReq& r, ULONG offset, void* to, ULONG bytes) {
    HostIo* h = hostIoOf(&r);
    ASSERT_NE(h, nullptr);
    // A failed ASSERT returns from this function at once, so a range past the host's data copies
    // nothing.
    ASSERT_LE(offset + bytes, h->data.size());
    std::memcpy(to, &h->data[offset], bytes);
}

void JobHost::copyToHost(NvCacheHostReq& r, ULONG offset, const void* from, ULONG bytes) {
    HostIo* h = hostIoOf(&r);
    ASSERT_NE(h, nullptr);
    ASSERT_LE(offset + bytes, h->data.size());
    std::memcpy(&h->data[offset], from, bytes);
}

void JobHost::zeroHost(NvCacheHostReq& r, ULONG offset, ULONG bytes) {
    HostIo* h = hostIoOf(&r);
    ASSERT_NE(h, nullptr);
    ASSERT_LE(offset + bytes, h->data.size());
    std::memset(&h->data[offset], 0, bytes);
}

void JobHost::logFrameEntry(NvCacheReq& job, const QobEvent& done) {
    // Logs the entry the job carries, which was fixed earlier, whereas logFrameRun builds each
    // entry from the frame's header at the time of the call.
    logged.emplace_back(lru_.frameNumber(job.afr->frame), job.entry);
    post(done);
}

void JobHost::logFrameRun(NvCacheReq& job, const QobEvent& done) {
    // As the manager records a run: each frame with its state now.
    for (ULONG i = 0; i < job.hostReq->runFrames; ++i) {
        const NvCacheFrameHdr* f = job.hostReq->runAfrs[i]->frame;
        logged.emplace_back(lru_.frameNumber(f), nvcToPackedEntry(*f));
    }
    post(done);
}

// On false the caller must wait for the event. The double only stores it in dirtyMarkWaiters, and
// the test decides when to post it.
bool JobHost::cacheMarkedDirty(const QobEvent& whenMarked) {
    if (markedDirty) return true;
    dirtyMarkWaiters.push_back(whenMarked);
    return false;
}

void JobHost::setDestageFlushNeeded(ULONG prb) { destageBits.push_back(prb); }

// Keeps the double's own count and the LRU's PRB count in step. The frame's dirty flag is not set
// here.
void JobHost::frameDirtied(NvCacheFrameHdr* f) {
    ++dirtyFrames;
    lru_.adjustPrbDirty(f, true);
}

// The caller passes whether the frame was bad, so dirtyAndBad goes down only for a frame that was
// counted there.
void JobHost::frameCleaned(NvCacheFrameHdr* f, bool wasBad) {
    --dirtyFrames;
    lru_.adjustPrbDirty(f, false);
    if (wasBad) --dirtyAndBad;
}

void JobHost::markFrameBad(NvCacheReq& job, USHORT detail, bool countIfAlreadyBad) {
    ++badCalls;
    NvCacheFrameHdr* f = job.afr->frame;
    if (f->bad()) {
        // A frame already bad is left as it is. The flag is for a caller whose bad frame has just
        // become dirty and so is not yet in dirtyAndBad.
        if (countIfAlreadyBad) ++dirtyAndBad;
        return;
    }
    if (detail == NvcIoStatus::DetailMedia) {
        f->setBad(true);
        ++badFrames;
        if (f->dirty()) ++dirtyAndBad;
    }
    // This applies to details other than media errors too. A clean frame can drop its sectors
    // because the volume has them, but a dirty frame holds the only current copy and keeps its
    // mask.
    if (!f->dirty()) f->setInvalidMask(0xFFFF);
}

bool JobHost::hostIoDone(NvCacheHostReq& r, USHORT status, USHORT detail) {
    HostIo* h = hostIoOf(&r);
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return false;
    // Counts without blocking a repeat, so a second completion shows up in the test as completions
    // == 2.
    ++h->completions;
    h->status = status;
    h->detail = detail;
    return true;
}

void JobHost::redoOnVolume(NvCacheHostReq& r) {
    HostIo* h = hostIoOf(&r);
    ASSERT_NE(h, nullptr);
    h->redone = true;
    // Runs at once and around startIo: refuse and holdAll have no effect, backingInFlight is not
    // changed and no event is posted. The failure hook still applies through carryOut, and the
    // zeroed status means success if it stays 0.
    NvcIo io{};
    io.target = NvcIo::AcceleratedVolume;
    io.command = r.command;
    io.address = r.lba;
    io.bytes = r.sectors * 512;
    io.data = NvcDataRef{NvcDataRef::Host, 0, 0};
    io.hostReq = &r;
    ios.push_back(IoRecord{io.target, io.command, 0, 0, io.address, io.bytes});
    carryOut(io);
    ++h->completions;
    h->status = io.status;
    h->detail = io.detail;
}

void JobHost::settle() {
    for (int guard = 0; !events.empty(); ++guard) {
        ASSERT_LT(guard, 100000) << "the worker never settles";
        // The event is copied and removed before its callback runs, because the callback may post
        // more events to the same queue. The guard ends a test whose jobs keep posting to each
        // other.
        const QobEvent e = events.front();
        events.pop_front();
        e.callback(e.argument1, e.argument2);
    }
}

std::vector<UCHAR> JobHost::volumeSectorsAt(ULONG64 lba, ULONG sectors) const {
    return std::vector<UCHAR>(volume_.begin() + lba * 512, volume_.begin() + (lba + sectors) * 512);
}

std::vector<UCHAR> JobHost::cacheFrameSectors(ULONG segment, ULONG first, ULONG sectors) const {
    // Frame 82 starts at sector 64 + 82 * 16 = 1376 of the cache device, so its sector 4 is at
    // 1380.
    const size_t at = (kFrameBase + segment * 16 + first) * 512;
    return std::vector<UCHAR>(cache_.begin() + at, cache_.begin() + at + sectors * 512);
}

void JobHost::writeLostAfterCompletion(NvCacheHostReq&, NvCacheReq& job) {
    // The flush owes an error in every case, but the frame itself is recorded as lost only if the
    // job's own request failed and the frame is dirty.
    flushMustFail = true;
    NvCacheFrameHdr* f = job.afr->frame;
    if (!job.member.failed() || !f->dirty()) return;
    if (!frameLost(f)) lostFrames.push_back(f);
    // markFrameBad sets the flag for media errors, so only other failures are marked and counted
    // here. The frame is known to be dirty at this point, which is why dirtyAndBad goes up without
    // a test.
    if (job.member.detail != NvcIoStatus::DetailMedia && !f->bad()) {
        f->setBad(true);
        ++badFrames;
        ++dirtyAndBad;
    }
}

bool JobHost::frameLost(const NvCacheFrameHdr* frame) const {
    // Entries are not removed from lostFrames, so this check is what stops a cleaned frame from
    // being reported as lost.
    if (!frame->dirty()) return false;
    for (const NvCacheFrameHdr* f : lostFrames) {
        if (f == frame) return true;
    }
    return false;
}

}  // namespace nvjobs
