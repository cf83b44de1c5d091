// The whole loaded stack on a simulated machine, for management I/O controls:
// three NVMe drives behind the remapping controller, two of them the RAID 0
// volume "Routed", the third a plain disk. Requests go in through the
// stand-in StorPort (volume port, RAID port layer) and are watched where they
// leave for the bus driver. Shared by the route tests and the I/O-control
// fuzz target, which has no test framework: set-up failures come back as text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os/storport/StorPort.h"
#include "raidport/Raidport.h"
#include "raidport/Targets.h"
#include "sim/SimMachine.h"

namespace ioctlroutes {

// What left the RAID port layer for the bus driver.
struct LowerCall {
    const SCSI_REQUEST_BLOCK* srb;
    const void* buffer;
    UCHAR path, target, lun;
};

enum class Route { Child, Member, Here };
const char* routeName(Route r);

struct Reply {
    UCHAR status = 0;
    ULONG returnCode = 0;
    ULONG transferred = 0;
    UCHAR path = 0, target = 0, lun = 0;  // the SRB's address at completion
    std::vector<UCHAR> data;
    Route route = Route::Here;
    UnitAddressKey reached{0, 0, 0, 0};  // where it left for the bus driver
};

// A request with the header filled; the caller fills the payload.
struct Request {
    std::vector<UCHAR> bytes;
    UnitAddressKey to{0, 0, 0, 0};
    ULONG transfer = 0;  // DataTransferLength; 0: all the bytes
    ULONG srbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
};
Request request(const char* signature, ULONG code, ULONG bytes, UnitAddressKey to, ULONG returnCode = 0);
void put32(Request& r, size_t at, ULONG v);
ULONG get32(const Reply& r, size_t at);
ULONG packed(UnitAddressKey a);

constexpr ULONG64 kDriveSectors = 65536;
constexpr ULONG64 kPerMember = 1u << 14;

class RoutesMachine {
public:
    RoutesMachine() = default;
    RoutesMachine(const RoutesMachine&) = delete;
    RoutesMachine& operator=(const RoutesMachine&) = delete;
    ~RoutesMachine() { stop(); }

    // Builds the machine with its state under stateDir, writes the array and
    // loads the stack until the volume and the plain disk are shown. Empty
    // when it came up, else what went wrong.
    std::string start(const std::filesystem::path& stateDir);
    // Removes the adapter, lets the machine settle and shuts it down; the
    // stack's entry points are unhooked. Whether the shutdown was clean
    // (SimMachine::shutdown), its problems added to `problems` when given;
    // true when never started.
    bool stop(std::string* problems = nullptr);

    static raidport::Raidport* port();
    static raidport::RaidTarget* volumeTarget();
    static raidport::RaidportTarget* plainDisk();
    static UnitAddressKey volumeAddress() { return volumeTarget()->key; }
    static UnitAddressKey memberAddress(ULONG i) { return volumeTarget()->members[i]; }
    static UnitAddressKey diskAddress() { return plainDisk()->key; }
    // An address nothing is shown at and no volume holds.
    static UnitAddressKey freeAddress();

    // Sends the request and waits for its completion.
    Reply submit(const Request& q);
    // The I/O controls that left for the bus driver since the last clear.
    static std::vector<LowerCall>& lowerCalls();

    hbxos::Machine& machine() { return sim->machine(); }

    std::unique_ptr<hbxsim::SimMachine> sim;
    DRIVER_OBJECT driverObject{};
    hbxos::StorPortAdapter* adapter = nullptr;
};

}  // namespace ioctlroutes
