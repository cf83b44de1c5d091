// The kernel's bug-check reason callbacks and the crash-dump stack: what
// happens to a driver when the machine bug-checks, writes a crash dump or
// hibernates. The dump stack asks the normal instance for its dump pointers,
// preserves the memory the instance marked, and starts a second copy of the
// driver image without a driver object, handing it the normal instance's
// private dump data through the port configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nt/dump.h"
#include "nt/srb.h"
#include "nt/storport.h"
#include "os/kernel/Machine.h"
#include "os/loader/DriverImage.h"

namespace hbxos {

struct MarkedRange {
    void* extension;  // what the miniport passed as its extension
    void* address;
    uint64_t length;
    uint32_t flags;
};

struct SecondaryDumpData {
    std::string component;
    GUID guid{};
    std::vector<uint8_t> data;
};

class DumpStack {
public:
    explicit DumpStack(Machine& machine);
    static DumpStack& current();

    // ---- bug-check reason callbacks (the kernel's list)
    bool registerCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record, PKBUGCHECK_REASON_CALLBACK_ROUTINE routine,
                          KBUGCHECK_CALLBACK_REASON reason, const UCHAR* component);
    bool deregisterCallback(KBUGCHECK_REASON_CALLBACK_RECORD* record);
    size_t callbackCount(KBUGCHECK_CALLBACK_REASON reason) const;
    size_t callbackCount(KBUGCHECK_CALLBACK_REASON reason, const std::string& component) const;
    // Registrations fail from now on (as when the kernel refuses a record).
    bool refuseRegistrations = false;

    // The phases of writing a dump: every KbCallbackDumpIo callback is told.
    void dumpIo(KBUGCHECK_DUMP_IO_TYPE type, uint64_t offset = 0, void* buffer = nullptr, uint32_t length = 0);
    // Asks every secondary-dump-data callback for its data (size first, then the data), the
    // newest registration first as the kernel does.
    std::vector<SecondaryDumpData> collectSecondaryData(uint32_t maximumAllowed = 0x100000);
    // What the kernel does on a bug check: secondary data, then header, body and complete phases.
    void writeCrashDump();

    // ---- the miniport's side of dump preparation
    std::vector<MarkedRange> marked;
    uint32_t markStatus = STOR_STATUS_SUCCESS;  // answer of StorPortMarkDumpMemory
    UCHAR dumpPolicyAnswer = 0;                 // StorPort extended function 97
    // Whether [address, address + length) lies inside a range marked for the extension.
    bool isMarked(const void* address, uint64_t length) const;

    // ---- the hand-off
    // Sends SRB_FUNCTION_DUMP_POINTERS through sendSrb (the normal instance's request path) and
    // returns its answer; the SRB status is stored in *srbStatus.
    MINIPORT_DUMP_POINTERS askDumpPointers(const std::function<void(SCSI_REQUEST_BLOCK*)>& sendSrb,
                                           UCHAR* srbStatus, uint32_t transferLength = sizeof(MINIPORT_DUMP_POINTERS));

    struct Instance {
        std::unique_ptr<DriverImage> image;
        void* hwDeviceExtension = nullptr;
        PORT_CONFIGURATION_INFORMATION* portConfig = nullptr;  // in simulated memory
        NTSTATUS entryStatus = 0;
    };
    // Loads a private copy of the image, calls its entry without a driver object and prepares the
    // dump port configuration (DumpMode, MiniportDumpData, bus and slot) for its find-adapter.
    std::unique_ptr<Instance> startInstance(const std::string& imagePath, uint32_t dumpMode, void* dumpData,
                                            uint32_t bus, uint32_t slot, size_t extensionBytes,
                                            std::string* error = nullptr);

private:
    struct Registration {
        KBUGCHECK_REASON_CALLBACK_RECORD* record;
        KBUGCHECK_CALLBACK_REASON reason;
        std::string component;
    };
    Machine& machine_;
    std::vector<Registration> registrations_;
};

}  // namespace hbxos
