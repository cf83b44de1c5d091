/*
 * Loads a dump copy of a miniport driver, starts it without interrupts and sends requests to its
 * units by polling. start() puts the machine into dump state, runs the driver's entry, and hands
 * back a port only when its adapter has started. After that the capacity, read, write, flush and
 * shutdown requests all go through send(), which builds one SRB, waits for it by polling and
 * returns the raw SRB status. The block size readCapacity learns is kept for later reads and
 * writes, so it has to run first on a unit whose blocks are not 512 bytes.
 */
#include "os/dump/DumpPort.h"

#include <cstring>

#include "nt/scsi.h"
#include "os/kernel/MachineImpl.h"

namespace hbxos {

std::unique_ptr<DumpPort> DumpPort::start(Machine& machine, const Setup& setup, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<DumpPort> {
        if (error != nullptr) *error = why;
        return nullptr;
    };
    // Dump state has to be in force before the driver's entry runs; a machine already dumping is
    // left as it is.
    if (!machine.dumping()) machine.beginDump();
    std::unique_ptr<DumpPort> port(new DumpPort(machine));
    std::string loadError;
    port->image_ = DriverImage::load(setup.imagePath, true, &loadError);
    if (port->image_ == nullptr) return fail("the dump copy of the driver image did not load: " + loadError);
    auto& storPort = StorPort::current();
    // The entry must add exactly one registration, and the old count is then that registration's
    // index: with 2 before and 3 after, the adapter is built from number 2.
    const size_t before = storPort.registrations.size();
    port->entryStatus_ = port->image_->callEntry(nullptr, nullptr);
    // Asked before the entry's status, so that a stopped machine is not reported as a missing
    // registration.
    if (machine.stopped()) return fail("the machine stopped inside the dump instance's entry");
    if (port->entryStatus_ < 0 || storPort.registrations.size() != before + 1) {
        return fail("the dump instance's entry registered no miniport");
    }
    AdapterResources resources = setup.resources;
    resources.registration = static_cast<unsigned>(before);
    resources.dumpMode = static_cast<uint8_t>(setup.dumpMode);
    resources.miniportDumpData = setup.dumpData;
    // No messages and no interrupt to connect: the adapter is started and driven by polling alone.
    resources.messages = 0;
    resources.connectInterrupt = nullptr;
    // The dump port's region is physically contiguous: the miniport carves queues out of it.
    port->region_ = machine.allocateContiguousBuffer(setup.dumpRegionBytes);
    if (port->region_ == nullptr) return fail("no contiguous memory for the dump region");
    resources.dumpRegion = port->region_;
    resources.dumpRegionBytes = setup.dumpRegionBytes;
    port->adapter_ = &storPort.addDevice(resources);
    if (!port->adapter_->startPolled()) {
        return fail(machine.stopped() ? "the machine stopped while the dump instance started"
                                      : "the dump instance's find-adapter or initialisation failed");
    }
    return port;
}

DumpPort::~DumpPort() = default;

uint64_t DumpPort::poolBytes() const {
    return adapter_ != nullptr ? machine_.poolBytesOwnedBy(adapter_->extension()) : 0;
}

// The returned status keeps its flag bits, so callers compare it through SRB_STATUS. The sense
// data is freed here and does not reach the caller.
UCHAR DumpPort::send(UnitAddress unit, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t bytes,
                     uint32_t flags, UCHAR function) {
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(machine_.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    auto* sense = machine_.allocateBuffer(sizeof(SENSE_DATA));
    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(*srb);
    srb->Function = function;
    srb->PathId = unit.path;
    srb->TargetId = unit.target;
    srb->Lun = unit.lun;
    srb->CdbLength = cdbLength;
    // Shutdown passes a null CDB of length 0, and memcpy must not be given a null pointer even for
    // no bytes.
    if (cdbLength != 0) std::memcpy(srb->Cdb, cdb, cdbLength);
    srb->SenseInfoBuffer = sense;
    srb->SenseInfoBufferLength = sizeof(SENSE_DATA);
    srb->TimeOutValue = 10;
    srb->DataBuffer = bytes != 0 ? data : nullptr;
    srb->DataTransferLength = bytes;
    srb->SrbFlags = flags;
    const UCHAR status = adapter_->submitPolled(srb);
    // Taken from the SRB as it came back, not from the unit argument, and so before the SRB is
    // freed.
    last_ = {srb->PathId, srb->TargetId, srb->Lun};
    machine_.freeBuffer(sense);
    machine_.freeBuffer(srb);
    return status;
}

// The outputs and the remembered block size change only on success. A last block of 0x1FFFFF gives
// 0x200000 blocks, since the unit reports its highest address and not a count.
UCHAR DumpPort::readCapacity(UnitAddress unit, uint64_t* blocks, uint32_t* blockBytes) {
    auto* data = static_cast<uint8_t*>(machine_.allocateBuffer(32));
    constexpr uint8_t kServiceActionIn16 = 0x9E, kReadCapacity16 = 0x10;
    uint8_t cdb[16] = {kServiceActionIn16, kReadCapacity16};
    // Low byte of the big-endian allocation length in bytes 10 to 13: the 32 bytes of the buffer.
    cdb[13] = 32;
    const UCHAR status = send(unit, cdb, 16, data, 32, SRB_FLAGS_DATA_IN);
    if (SRB_STATUS(status) == SRB_STATUS_SUCCESS) {
        uint64_t last = 0;
        for (int i = 0; i < 8; ++i) last = last << 8 | data[i];
        uint32_t size = 0;
        for (int i = 8; i < 12; ++i) size = size << 8 | data[i];
        *blocks = last + 1;
        *blockBytes = size;
        // Held once for the port, not per unit: the latest successful answer sets the block size
        // for reads and writes.
        blockBytes_ = size;
    }
    machine_.freeBuffer(data);
    return status;
}

UCHAR DumpPort::write(UnitAddress unit, uint64_t lba, const void* data, uint32_t bytes) {
    // Whole blocks of the unit: 512 bytes unless readCapacity said otherwise.
    const uint32_t blockBytes = blockBytes_ != 0 ? blockBytes_ : 512;
    auto* buffer = machine_.allocateRequestBuffer(bytes, 4096, false);
    std::memcpy(buffer, data, bytes);
    uint8_t cdb[16] = {SCSIOP_WRITE16};
    // Big-endian, highest byte first: LBA 0x12345 puts 01 23 45 into bytes 7 to 9 and zeros before
    // them.
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    // The length must be a multiple of the block size, as the division drops a remainder while the
    // SRB carries all the bytes. 65536 bytes make 128 blocks of 512, or 16 of 4096.
    const uint32_t count = bytes / blockBytes;
    for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    const UCHAR status = send(unit, cdb, 16, buffer, bytes, SRB_FLAGS_DATA_OUT);
    machine_.freeBuffer(buffer);
    return status;
}

UCHAR DumpPort::read(UnitAddress unit, uint64_t lba, void* data, uint32_t bytes) {
    const uint32_t blockBytes = blockBytes_ != 0 ? blockBytes_ : 512;
    auto* buffer = machine_.allocateRequestBuffer(bytes, 4096, false);
    uint8_t cdb[16] = {SCSIOP_READ16};
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
    const uint32_t count = bytes / blockBytes;
    for (int i = 0; i < 4; ++i) cdb[10 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    const UCHAR status = send(unit, cdb, 16, buffer, bytes, SRB_FLAGS_DATA_IN);
    std::memcpy(data, buffer, bytes);
    machine_.freeBuffer(buffer);
    return status;
}

UCHAR DumpPort::flush(UnitAddress unit) {
    // With the block address and count left zero, SYNCHRONIZE CACHE covers the whole unit.
    uint8_t cdb[10] = {SCSIOP_SYNCHRONIZE_CACHE};
    return send(unit, cdb, 10, nullptr, 0, 0);
}

UCHAR DumpPort::shutdown(UnitAddress unit) {
    // The request is told by its SRB function alone, so it has neither CDB nor data.
    return send(unit, nullptr, 0, nullptr, 0, 0, SRB_FUNCTION_SHUTDOWN);
}

}  // namespace hbxos
