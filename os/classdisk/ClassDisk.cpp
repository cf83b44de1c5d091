#include "os/classdisk/ClassDisk.h"
#include "os/process/Processes.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "os/kernel/ArenaPoison.h"
#include "os/kernel/MachineImpl.h"

namespace hbxos {

namespace {
void putBe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}
uint64_t getBe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}
std::string trimmed(const char* p, size_t n) {
    std::string s(p, n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}
}  // namespace

ClassDisk::ClassDisk(StorPortAdapter& adapter, UnitAddress address)
    : adapter_(adapter), machine_(adapter.machine()), address_(address) {}

ClassDisk::~ClassDisk() {
    *alive_ = false;
    // Requests still out keep their SRBs, but no longer the caller's pages.
    if (Machine::current() == &machine_) {
        while (!lentIos_.empty()) takeBackPages(lentIos_.back());
    }
    for (Io* io : waiting_) delete io;
    for (Io* io : spareIos_) {
        unpoisonArena(io, sizeof(Io));
        delete io;
    }
    // Buffers kept for reuse go back while their machine is there (else they went with it).
    if (Machine::current() == &machine_) {
        for (auto [srb, sense] : spareSrbs_) {
            unpoisonArena(srb, sizeof(SCSI_REQUEST_BLOCK));
            unpoisonArena(sense, sizeof(SENSE_DATA));
            machine_.freeBuffer(srb);
            machine_.freeBuffer(sense);
        }
    }
}

ClassDisk::Io* ClassDisk::takeIo() {
    Io* io = nullptr;
    if (spareIos_.empty()) {
        io = new Io;
        io->disk = this;
        io->alive = alive_;
    } else {
        io = spareIos_.back();
        spareIos_.pop_back();
        unpoisonArena(io, sizeof(Io));
    }
    return io;
}

void ClassDisk::giveIo(Io* io) {
    if (spareIos_.size() >= kSpare) {
        delete io;
        return;
    }
    // Back to a fresh record's state; its disk and liveness stay.
    std::shared_ptr<bool> alive = std::move(io->alive);
    *io = Io{};
    io->disk = this;
    io->alive = std::move(alive);
    spareIos_.push_back(io);
    poisonArena(io, sizeof(Io));
}

bool ClassDisk::recyclesBuffers() const { return !machine_.impl().verifier.specialPool; }

// A finished read's, write's or flush's SRB and sense buffer: kept for the next request while
// the special pool is off (poisoned while they wait), else freed.
void ClassDisk::giveBuffers(Io* io) {
    const bool keep = io->kind != Io::Kind::Raw && recyclesBuffers();
    if (keep && io->srb != nullptr && io->sense != nullptr && spareSrbs_.size() < kSpare) {
        spareSrbs_.push_back({io->srb, io->sense});
        poisonArena(io->srb, sizeof(SCSI_REQUEST_BLOCK));
        poisonArena(io->sense, io->senseBytes);
    } else {
        machine_.freeBuffer(io->srb);
        if (io->sense != nullptr) machine_.freeBuffer(io->sense);
    }
    // Only a command sent as it is (the disk's own or a pass-through) has a data buffer of its own.
    if (io->data != nullptr) machine_.freeBuffer(io->data);
}

// The pages get physical addresses for the request's life; once it is done they are the
// caller's again, and a device that still reaches for those addresses finds no memory there.
// A read's data lands in the caller's pages as the device moves it (a failed read may have
// filled some of them); nothing is copied afterwards.
bool ClassDisk::lendPages(Io* io) {
    if (machine_.registerStaticMemory(io->host, io->bytes) == 0) return false;
    io->lent = true;
    lentIos_.push_back(io);
    return true;
}

void ClassDisk::takeBackPages(Io* io) {
    if (!io->lent) return;
    machine_.unregisterStaticMemory(io->host);
    io->lent = false;
    std::erase(lentIos_, io);
}

void ClassDisk::takeBackPagesWithin(const void* buffer, uint32_t length) {
    const auto* first = static_cast<const uint8_t*>(buffer);
    for (size_t i = lentIos_.size(); i-- > 0;) {
        Io* io = lentIos_[i];
        if (io->host >= first && io->host < first + length) takeBackPages(io);
    }
}

std::string ClassDisk::vendor() const { return trimmed(inquiry_.VendorId, sizeof(inquiry_.VendorId)); }
std::string ClassDisk::product() const { return trimmed(inquiry_.ProductId, sizeof(inquiry_.ProductId)); }

void ClassDisk::setQueueDepth(unsigned depth) { depth_ = std::clamp(depth, 1u, kMaxQueueDepth); }

bool ClassDisk::rawCommand(const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t length) {
    bool ok = false;
    bool finished = false;
    Io* io = takeIo();
    io->kind = Io::Kind::Raw;
    io->host = static_cast<uint8_t*>(data);
    io->bytes = length;
    io->done = [&](bool good) {
        ok = good;
        finished = true;
    };
    io->srb = static_cast<SCSI_REQUEST_BLOCK*>(machine_.allocateUnfilledBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    if (io->srb == nullptr) {
        giveIo(io);
        return false;
    }
    std::memset(io->srb, 0, sizeof(SCSI_REQUEST_BLOCK));
    io->srb->CdbLength = cdbLength;
    std::memcpy(io->srb->Cdb, cdb, cdbLength);
    enqueue(io);
    machine_.runUntil([&] { return finished; });
    return ok && !machine_.stopped();
}

ClassDisk::PassThroughResult ClassDisk::passThrough(const uint8_t* cdb, uint8_t cdbLength, Direction direction,
                                                    void* data, uint32_t length, uint32_t timeoutSeconds) {
    PassThroughResult result;
    if (cdbLength == 0 || cdbLength > 16 || (direction != Direction::None && data == nullptr)) return result;
    if (direction == Direction::None) length = 0;
    bool finished = false;
    Io* io = takeIo();
    io->kind = Io::Kind::Raw;
    io->passThrough = true;
    io->out = direction == Direction::Out;
    io->host = static_cast<uint8_t*>(data);
    io->bytes = length;
    io->senseBytes = kMaxSenseBytes;
    io->timeout = timeoutSeconds;
    io->outcome = [&result](const SCSI_REQUEST_BLOCK& srb, const uint8_t* sense) {
        result.srbStatus = srb.SrbStatus;
        result.scsiStatus = srb.ScsiStatus;
        result.transferred = srb.DataTransferLength;
        if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && sense != nullptr) {
            // The unit says how much it returned; never more than the buffer holds.
            uint32_t returned = std::min<uint32_t>(srb.SenseInfoBufferLength, kMaxSenseBytes);
            // Both sense formats give their additional length in byte 7.
            if (returned >= 8) returned = std::min<uint32_t>(returned, 8u + sense[7]);
            result.sense.assign(sense, sense + returned);
        }
    };
    io->done = [&](bool) { finished = true; };
    io->srb = static_cast<SCSI_REQUEST_BLOCK*>(machine_.allocateUnfilledBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    if (io->srb == nullptr) {
        giveIo(io);
        result.completed = true;
        result.srbStatus = SRB_STATUS_INSUFFICIENT_RESOURCES;
        return result;
    }
    std::memset(io->srb, 0, sizeof(SCSI_REQUEST_BLOCK));
    io->srb->CdbLength = cdbLength;
    std::memcpy(io->srb->Cdb, cdb, cdbLength);
    enqueue(io);
    machine_.runUntil([&] { return finished; });
    result.completed = finished && !machine_.stopped();
    if (result.transferred > length) result.transferred = length;
    return result;
}

bool ClassDisk::start() {
    uint8_t cdb[16] = {};
    cdb[0] = SCSIOP_INQUIRY;
    cdb[4] = sizeof(INQUIRYDATA);
    if (!rawCommand(cdb, 6, &inquiry_, sizeof(inquiry_))) return false;
    if ((inquiry_.DeviceType & 0x1F) != DIRECT_ACCESS_DEVICE || (inquiry_.DeviceType >> 5) != 0) return false;

    uint8_t cap16[32] = {};
    std::memset(cdb, 0, sizeof(cdb));
    cdb[0] = SCSIOP_READ_CAPACITY16;
    cdb[1] = SERVICE_ACTION_READ_CAPACITY16;
    putBe(cdb + 10, sizeof(cap16), 4);
    uint64_t lastLba = 0;
    uint32_t blockSize = 0;
    if (rawCommand(cdb, 16, cap16, sizeof(cap16))) {
        lastLba = getBe(cap16, 8);
        blockSize = static_cast<uint32_t>(getBe(cap16 + 8, 4));
        use16_ = true;
    } else {
        uint8_t cap10[8] = {};
        std::memset(cdb, 0, sizeof(cdb));
        cdb[0] = SCSIOP_READ_CAPACITY;
        if (!rawCommand(cdb, 10, cap10, sizeof(cap10))) return false;
        lastLba = getBe(cap10, 4);
        blockSize = static_cast<uint32_t>(getBe(cap10 + 4, 4));
        // All ones: the disk is too large for the 10-byte form.
        use16_ = lastLba == 0xFFFFFFFF;
    }
    // A unit's answers are outside input: a block size the class driver cannot use is refused.
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0 || lastLba == UINT64_MAX) {
        return false;
    }
    blockSize_ = blockSize;
    blocks_ = lastLba + 1;
    if (blocks_ > 0xFFFFFFFFull) use16_ = true;
    return true;
}

bool ClassDisk::checkRange(uint64_t offset, uint32_t length) const {
    if (blocks_ == 0 || offset % blockSize_ != 0 || length % blockSize_ != 0) return false;
    return offset / blockSize_ <= blocks_ && length / blockSize_ <= blocks_ - offset / blockSize_;
}

void ClassDisk::readAsync(uint64_t offset, void* buffer, uint32_t length, Done done) {
    startSplit(Io::Kind::Read, offset, static_cast<uint8_t*>(buffer), length, std::move(done));
}

void ClassDisk::writeAsync(uint64_t offset, const void* buffer, uint32_t length, Done done) {
    // The buffer is only read from: a write's data goes out through the same
    // request shape as a read's.
    startSplit(Io::Kind::Write, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), length,
               std::move(done));
}

void ClassDisk::startSplit(Io::Kind kind, uint64_t offset, uint8_t* host, uint32_t length, Done done) {
    if (!checkRange(offset, length) || length == 0) {
        done(false);
        return;
    }
    const uint32_t chunk = std::max<uint32_t>(blockSize_, kMaxTransfer - kMaxTransfer % blockSize_);
    auto part = [&](uint32_t off) {
        Io* io = takeIo();
        io->kind = kind;
        io->bytes = std::min(chunk, length - off);
        io->lba = (offset + off) / blockSize_;
        io->blocks = io->bytes / blockSize_;
        io->host = host + off;
        io->requester = requester_;
        io->requestBytes = length;
        return io;
    };
    if (length <= chunk) {
        Io* io = part(0);
        io->done = std::move(done);
        enqueue(io);
        return;
    }
    // Requests larger than one transfer are split; the caller sees one completion.
    struct Split {
        unsigned parts = 0;
        bool ok = true;
        Done done;
    };
    auto split = std::make_shared<Split>();
    split->done = std::move(done);
    split->parts = (length + chunk - 1) / chunk;
    for (uint32_t off = 0; off < length; off += chunk) {
        Io* io = part(off);
        io->done = [split](bool ok) {
            split->ok = split->ok && ok;
            if (--split->parts == 0) split->done(split->ok);
        };
        enqueue(io);
    }
}

void ClassDisk::flushAsync(Done done) {
    Io* io = takeIo();
    io->kind = Io::Kind::Flush;
    io->requester = requester_;
    io->done = std::move(done);
    enqueue(io);
}

void ClassDisk::enqueue(Io* io) {
    inFlight_++;
    waiting_.push_back(io);
    startNext();
}

void ClassDisk::startNext() {
    while (active_ < depth_ && !waiting_.empty()) {
        Io* io = waiting_.front();
        waiting_.pop_front();
        active_++;
        issue(io);
    }
}

void ClassDisk::issue(Io* io) {
    if (io->srb == nullptr && io->kind != Io::Kind::Raw && !spareSrbs_.empty()) {
        // Cleared below, as a fresh one is.
        std::tie(io->srb, io->sense) = spareSrbs_.back();
        spareSrbs_.pop_back();
        unpoisonArena(io->srb, sizeof(SCSI_REQUEST_BLOCK));
        unpoisonArena(io->sense, io->senseBytes);
        std::memset(io->srb, 0, sizeof(SCSI_REQUEST_BLOCK));
    }
    if (io->srb == nullptr) {
        io->srb = static_cast<SCSI_REQUEST_BLOCK*>(machine_.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
        if (io->srb == nullptr) return refuse(io);
    }
    SCSI_REQUEST_BLOCK* srb = io->srb;
    uint8_t cdb[16];
    std::memcpy(cdb, srb->Cdb, sizeof(cdb));
    const UCHAR cdbLength = srb->CdbLength;
    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = address_.path;
    srb->TargetId = address_.target;
    srb->Lun = address_.lun;
    srb->TimeOutValue = io->timeout;
    if (io->sense == nullptr) io->sense = machine_.allocateUnfilledBuffer(io->senseBytes);
    if (io->sense == nullptr) return refuse(io);
    std::memset(io->sense, 0, io->senseBytes);
    srb->SenseInfoBuffer = io->sense;
    srb->SenseInfoBufferLength = static_cast<UCHAR>(io->senseBytes);
    if (io->bytes != 0 && (io->kind == Io::Kind::Write || io->kind == Io::Kind::Read)) {
        if (!io->lent && !lendPages(io)) return refuse(io);
        srb->DataBuffer = io->host;
        srb->DataTransferLength = io->bytes;
    } else if (io->bytes != 0) {
        if (io->data == nullptr) {
            // Data going out is copied over the whole buffer below; a buffer data comes
            // into starts clear, so what the device did not move never shows old bytes.
            io->data = machine_.allocateRequestBuffer(io->bytes, 4096, !io->out);
            if (io->data == nullptr) return refuse(io);
        }
        srb->DataBuffer = io->data;
        srb->DataTransferLength = io->bytes;
    }
    switch (io->kind) {
    case Io::Kind::Raw:
        std::memcpy(srb->Cdb, cdb, sizeof(cdb));
        srb->CdbLength = cdbLength;
        srb->SrbFlags = io->bytes == 0 ? 0 : io->out ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        if (io->out) std::memcpy(io->data, io->host, io->bytes);
        break;
    case Io::Kind::Read:
    case Io::Kind::Write: {
        const bool write = io->kind == Io::Kind::Write;
        srb->SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        if (use16_) {
            srb->CdbLength = 16;
            srb->Cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
            putBe(srb->Cdb + 2, io->lba, 8);
            putBe(srb->Cdb + 10, io->blocks, 4);
        } else {
            srb->CdbLength = 10;
            srb->Cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
            putBe(srb->Cdb + 2, io->lba, 4);
            putBe(srb->Cdb + 7, io->blocks, 2);
        }
        break;
    }
    case Io::Kind::Flush:
        srb->CdbLength = 10;
        srb->Cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
        break;
    }
    if (io->requester) {
        // The system request behind the SRB: StorPort answers for it while the SRB is out.
        srb->OriginalRequest = io;
        STOR_REQUEST_INFO info{};
        info.PriorityHint = io->requester->priorityHint;
        info.Flags = io->requester->noFileObject ? REQUEST_INFO_NO_FILE_OBJECT_FLAG : 0;
        info.Key = io->requester->key;
        info.Length = io->requestBytes;
        info.IsWriteRequest = io->kind == Io::Kind::Write;
        info.ProcessId = io->requester->processId;
        RequestInfoTable::current().set(srb, info);
    }
    // The record carries its disk and the disk's liveness: the completion holds one pointer.
    adapter_.submit(srb, [io](SCSI_REQUEST_BLOCK*) {
        if (*io->alive) io->disk->completed(io);
    });
}

// The simulated machine's memory ran out before the request could be built: it fails as one
// the port had no resources for, having moved nothing.
void ClassDisk::refuse(Io* io) {
    SCSI_REQUEST_BLOCK refused{};
    refused.SrbStatus = SRB_STATUS_INSUFFICIENT_RESOURCES;
    lastStatus = refused.SrbStatus;
    if (io->outcome) io->outcome(refused, nullptr);
    Done done = std::move(io->done);
    takeBackPages(io);
    giveBuffers(io);
    giveIo(io);
    active_--;
    inFlight_--;
    if (done) done(false);
    startNext();
}

void ClassDisk::completed(Io* io) {
    SCSI_REQUEST_BLOCK* srb = io->srb;
    if (io->requester) RequestInfoTable::current().clear(srb);
    const UCHAR status = SRB_STATUS(srb->SrbStatus);
    lastStatus = srb->SrbStatus;
    bool ok = status == SRB_STATUS_SUCCESS;
    bool retry = false;
    if (!ok) {
        if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0) {
            std::memcpy(&lastSense, io->sense, sizeof(lastSense));
            const UCHAR key = lastSense.SenseKey & 0x0F;
            retry = key == SCSI_SENSE_UNIT_ATTENTION || key == SCSI_SENSE_NOT_READY ||
                    key == SCSI_SENSE_ABORTED_COMMAND;
        }
        if (srb->ScsiStatus == SCSISTAT_BUSY || status == SRB_STATUS_BUSY || status == SRB_STATUS_BUS_RESET) {
            retry = true;
        }
    }
    if (io->outcome) io->outcome(*srb, static_cast<const uint8_t*>(io->sense));
    if (retry && !io->passThrough && io->retries < kRetries) {
        io->retries++;
        retriesDone++;
        issue(io);
        return;
    }
    // A pass-through request's data comes back whatever its status: a refused command may
    // still have moved some.
    const bool dataIn = io->kind == Io::Kind::Read || (io->kind == Io::Kind::Raw && !io->out);
    if ((ok || io->passThrough) && io->host != nullptr && io->data != nullptr && dataIn) {
        std::memcpy(io->host, io->data, std::min(io->bytes, srb->DataTransferLength));
    }
    Done done = std::move(io->done);
    takeBackPages(io);
    giveBuffers(io);
    giveIo(io);
    active_--;
    inFlight_--;
    if (done) done(ok);
    startNext();
}

bool ClassDisk::read(uint64_t offset, void* buffer, uint32_t length) {
    bool finished = false, ok = false;
    readAsync(offset, buffer, length, [&](bool good) {
        ok = good;
        finished = true;
    });
    machine_.runUntil([&] { return finished; });
    if (!finished) takeBackPagesWithin(buffer, length);
    return ok && !machine_.stopped();
}

bool ClassDisk::write(uint64_t offset, const void* buffer, uint32_t length) {
    bool finished = false, ok = false;
    writeAsync(offset, buffer, length, [&](bool good) {
        ok = good;
        finished = true;
    });
    machine_.runUntil([&] { return finished; });
    if (!finished) takeBackPagesWithin(buffer, length);
    return ok && !machine_.stopped();
}

bool ClassDisk::flush() {
    bool finished = false, ok = false;
    flushAsync([&](bool good) {
        ok = good;
        finished = true;
    });
    machine_.runUntil([&] { return finished; });
    return ok && !machine_.stopped();
}

bool ClassDisk::drain() {
    machine_.runUntil([this] { return inFlight_ == 0; });
    return inFlight_ == 0 && !machine_.stopped();
}

}  // namespace hbxos
