// The kernel's dump port at a bug check or a hibernation: the machine stops
// (Machine::beginDump), a private copy of the driver image is loaded and its
// entry called without a driver object, and its registration is started as a
// polled adapter with the dump mode, the private dump data the normal instance
// answered and a dump region. The dump image is then written block by block
// through the copy's entry points, the dump stack's thread polling each
// request to its end, as Windows writes a crash dump or hibernation file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "nt/dump.h"
#include "os/kernel/Machine.h"
#include "os/loader/DriverImage.h"
#include "os/storport/StorPort.h"

namespace hbxos {

class DumpPort {
public:
    struct Setup {
        std::string imagePath;
        uint32_t dumpMode = DUMP_MODE_CRASH;
        void* dumpData = nullptr;  // what the normal instance answered DUMP_POINTERS with
        // The function as the normal instance's adapter has it (bus, slot, ids, BARs); the dump
        // port connects no interrupt, whatever it names.
        AdapterResources resources;
        uint32_t dumpRegionBytes = 256 << 10;
    };

    // Stops the machine for the dump (when it is not stopped already), loads the copy, calls its
    // entry and starts the adapter. Null with *error set when a step failed.
    static std::unique_ptr<DumpPort> start(Machine& machine, const Setup& setup, std::string* error);
    ~DumpPort();
    DumpPort(const DumpPort&) = delete;
    DumpPort& operator=(const DumpPort&) = delete;

    // The requests of the dump stack, each polled to its end; the SRB status. The unit is the
    // address the dump stack knows the boot disk by; the instance may send it elsewhere.
    UCHAR readCapacity(UnitAddress unit, uint64_t* blocks, uint32_t* blockBytes);
    UCHAR write(UnitAddress unit, uint64_t lba, const void* data, uint32_t bytes);
    UCHAR read(UnitAddress unit, uint64_t lba, void* data, uint32_t bytes);
    UCHAR flush(UnitAddress unit);
    UCHAR shutdown(UnitAddress unit);
    // The address the instance left in the last request (the unit it wrote).
    UnitAddress lastAddress() const { return last_; }
    StorPortAdapter& adapter() { return *adapter_; }
    NTSTATUS entryStatus() const { return entryStatus_; }
    const PORT_CONFIGURATION_INFORMATION& portConfig() const { return adapter_->portConfig(); }
    // Bytes of pool and contiguous memory the instance holds outside the preserved memory.
    uint64_t poolBytes() const;

private:
    explicit DumpPort(Machine& machine) : machine_(machine) {}
    UCHAR send(UnitAddress unit, const uint8_t* cdb, uint8_t cdbLength, void* data, uint32_t bytes, uint32_t flags,
               UCHAR function = SRB_FUNCTION_EXECUTE_SCSI);

    Machine& machine_;
    std::unique_ptr<DriverImage> image_;
    StorPortAdapter* adapter_ = nullptr;
    void* region_ = nullptr;
    NTSTATUS entryStatus_ = 0;
    UnitAddress last_{};
    uint32_t blockBytes_ = 0;
};

}  // namespace hbxos
