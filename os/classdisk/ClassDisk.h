// A minimal disk class driver over a StorPort unit: it identifies the unit
// (INQUIRY, READ CAPACITY(16) falling back to (10)), and offers a block
// device (read, write, flush at byte offsets) built from READ/WRITE(10) or
// (16) and SYNCHRONIZE CACHE, with the class driver's retries of UNIT
// ATTENTION and BUSY. Tests, benchmarks and hbxsim reach every layer of the
// driver through it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/storport/StorPort.h"

namespace hbxos {

class ClassDisk {
public:
    static constexpr unsigned kMaxQueueDepth = 32;
    static constexpr unsigned kRetries = 8;
    static constexpr ULONG kMaxTransfer = 0x20000;  // bytes per SRB

    ClassDisk(StorPortAdapter& adapter, UnitAddress address);
    ~ClassDisk();
    ClassDisk(const ClassDisk&) = delete;
    ClassDisk& operator=(const ClassDisk&) = delete;

    // INQUIRY and READ CAPACITY; false when the unit is no direct-access disk or does not answer.
    bool start();
    uint64_t blockCount() const { return blocks_; }
    uint32_t blockSize() const { return blockSize_; }
    uint64_t bytes() const { return blocks_ * blockSize_; }
    const INQUIRYDATA& inquiry() const { return inquiry_; }
    std::string vendor() const;
    std::string product() const;

    // The system request behind the reads, writes and flushes started from now on: with a
    // requester, each SRB carries a request from above (OriginalRequest) and StorPort can tell
    // the miniport who asked, how urgently and for how much; without one (the default) the
    // SRBs come with no system request, as a class driver's own requests do.
    struct Requester {
        uint64_t processId = 0;
        ULONG priorityHint = 2;  // very low 0 .. critical 4
        bool noFileObject = false;
        ULONG key = 0;
    };
    void setRequester(std::optional<Requester> requester) { requester_ = requester; }
    // At most queueDepth requests are outstanding at the unit (1..32).
    void setQueueDepth(unsigned depth);

    // Asynchronous: done(ok) runs at DISPATCH_LEVEL. offset and length must be multiples of the
    // block size and inside the disk; the buffer is the caller's host memory.
    using Done = std::function<void(bool ok)>;
    void readAsync(uint64_t offset, void* buffer, uint32_t length, Done done);
    void writeAsync(uint64_t offset, const void* buffer, uint32_t length, Done done);
    void flushAsync(Done done);

    // Synchronous forms for the test thread.
    bool read(uint64_t offset, void* buffer, uint32_t length);
    bool write(uint64_t offset, const void* buffer, uint32_t length);
    bool flush();
    // Runs the machine until nothing this disk issued is outstanding.
    bool drain();

    // A command of the caller's, sent as it is (no retries), as a SCSI pass-through request
    // would send it: the answer is whatever the unit said.
    enum class Direction { None, In, Out };
    static constexpr uint32_t kMaxSenseBytes = 252;
    struct PassThroughResult {
        bool completed = false;  // false: the machine stopped before the request came back
        UCHAR srbStatus = 0;     // as completed, with the autosense bit
        UCHAR scsiStatus = 0;
        std::vector<uint8_t> sense;  // the sense bytes returned (empty without valid sense)
        uint32_t transferred = 0;    // bytes the unit moved (the SRB's DataTransferLength)
    };
    // cdbLength 1..16; for Direction::In `data` receives up to `length` bytes, for Out it is sent.
    PassThroughResult passThrough(const uint8_t* cdb, uint8_t cdbLength, Direction direction, void* data,
                                  uint32_t length, uint32_t timeoutSeconds = 30);

    uint64_t retriesDone = 0;
    UCHAR lastStatus = 0;
    SENSE_DATA lastSense{};

private:
    struct Io {
        enum class Kind { Read, Write, Flush, Raw } kind = Kind::Read;
        uint64_t lba = 0;
        uint32_t blocks = 0;
        uint8_t* host = nullptr;
        uint32_t bytes = 0;
        Done done;
        unsigned retries = 0;
        std::optional<Requester> requester;
        uint32_t requestBytes = 0;  // the whole request's, before the split
        SCSI_REQUEST_BLOCK* srb = nullptr;
        void* data = nullptr;
        // A read's or write's pages are the caller's, lent to the request as a system's class
        // driver hands down the pages of the request it was given: no copy of them is made.
        bool lent = false;
        void* sense = nullptr;
        // Pass-through requests: sent once, data may go out, the outcome handed back.
        bool passThrough = false;
        bool out = false;
        uint32_t senseBytes = sizeof(SENSE_DATA);
        uint32_t timeout = 10;
        std::function<void(const SCSI_REQUEST_BLOCK&, const uint8_t* sense)> outcome;
        // Its disk, and whether the disk is still there when StorPort hands the request back.
        ClassDisk* disk = nullptr;
        std::shared_ptr<bool> alive;
    };
    // Request records are kept when they are done and reused by the next requests (poisoned
    // for the address sanitizer while they wait), and so are the SRB and sense buffers of
    // reads, writes and flushes while the special pool is off: with it on, every request's
    // simulated memory is freed at completion, so that the pool sees a late access to it.
    Io* takeIo();
    void giveIo(Io* io);
    bool recyclesBuffers() const;
    void giveBuffers(Io* io);
    // Lends the caller's pages of a read or write to the machine for the request's life, and
    // takes them back.
    bool lendPages(Io* io);
    void takeBackPages(Io* io);
    // A caller that stops waiting (the machine went idle or stopped first) may free its
    // buffer: whatever of it is still lent is taken back, so no device reaches freed memory.
    void takeBackPagesWithin(const void* buffer, uint32_t length);
    std::vector<Io*> lentIos_;
    static constexpr size_t kSpare = kMaxQueueDepth;
    std::vector<Io*> spareIos_;
    std::vector<std::pair<SCSI_REQUEST_BLOCK*, void*>> spareSrbs_;  // with their sense buffers
    bool checkRange(uint64_t offset, uint32_t length) const;
    void enqueue(Io* io);
    void startSplit(Io::Kind kind, uint64_t offset, uint8_t* host, uint32_t length, Done done);
    void issue(Io* io);
    void completed(Io* io);
    void refuse(Io* io);
    void startNext();
    bool rawCommand(const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t length);

    StorPortAdapter& adapter_;
    Machine& machine_;
    UnitAddress address_;
    INQUIRYDATA inquiry_{};
    uint64_t blocks_ = 0;
    uint32_t blockSize_ = 512;
    bool use16_ = false;
    unsigned depth_ = 1;
    unsigned active_ = 0;
    uint64_t inFlight_ = 0;  // accepted and not yet done
    std::deque<Io*> waiting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<Requester> requester_;
};

}  // namespace hbxos
