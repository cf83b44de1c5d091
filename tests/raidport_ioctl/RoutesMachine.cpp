/*
 * Boots the driver stack on a simulated machine and reports which way each management I/O control
 * took through it. start writes the array's metadata to two drives, hooks the lower driver
 * entries, loads the stack and waits for its targets. submit then sends one SRB and works out its
 * route from the calls watchLowerBuildIo recorded in g_lowerCalls on their way down. The hooks and
 * that record are file-wide state, so only one machine can be used at a time. Address helpers and
 * submit need a start that returned an empty string, and stop undoes the set-up.
 */
#include "tests/raidport_ioctl/RoutesMachine.h"

#include <algorithm>
#include <cstring>

#include "metadata/MpbImages.h"
#include "nvme/NvmeTemplate.h"
#include "platform/StagedTemplate.h"
#include "raid/engine/RaidQob.h"
#include "raid/volume/RaidDev.h"
#include "remapport/PortTemplates.h"
#include "sim/AdapterView.h"
#include "transport/HostIoRequest.h"
#include "volport/DriverEntry.h"
#include "tests/common/KernelStackCall.h"

namespace ioctlroutes {

namespace {

const char* const kThreeNvme = R"(
[machine]
name = "ioctl-routes"
processors = 2
memory = "256 MiB"

[[nvme]]
name = "nvme0"
model = "Route Alpha"
serial = "ROUTEALPHA000001"
sectors = 65536

[[nvme]]
name = "nvme1"
model = "Route Beta"
serial = "ROUTEBETA0000002"
sectors = 65536

[[nvme]]
name = "nvme2"
model = "Route Gamma"
serial = "ROUTEGAMMA000003"
sectors = 65536
)";

// The pointers in these entries serve only as identities to compare. submit frees its SRB and
// buffer before it returns, so an entry read later must not be dereferenced.
std::vector<LowerCall> g_lowerCalls;
PHW_BUILDIO g_busBuildIo = nullptr;

// Copies the address when the request passes, so later changes to the SRB do not alter the record,
// then hands every request on to the bus driver's own routine with its answer unchanged.
BOOLEAN watchLowerBuildIo(PVOID extension, SCSI_REQUEST_BLOCK* srb) {
    if (srb->Function == SRB_FUNCTION_IO_CONTROL) {
        g_lowerCalls.push_back({srb, srb->DataBuffer, srb->PathId, srb->TargetId, srb->Lun});
    }
    return g_busBuildIo(extension, srb);
}

// initializePortTemplates has to run first, because the template is copied after it. The watcher
// goes into the staged copy only; remapPortTemplate keeps its own HwBuildIo, the one g_busBuildIo
// calls.
NTSTATUS busDriverEntry(void* driverObject, UNICODE_STRING* registryPath, StagedLowerLayer* staged) {
    initializePortTemplates(driverObject, registryPath);
    staged->tmpl = remapPortTemplate;
    g_busBuildIo = remapPortTemplate.HwBuildIo;
    staged->tmpl.HwBuildIo = &watchLowerBuildIo;
    staged->osBuildNumber = osBuildNumber();
    return STATUS_SUCCESS;
}

// The array's metadata on the first two drives: one RAID 0 volume "Routed".
std::string writeArray(hbxsim::SimMachine& sim) {
    TestArray array;
    const char* const drives[] = {"nvme0", "nvme1"};
    const std::string serials[] = {hbxsim::identifyingSerial("ROUTEALPHA000001"),
                                   hbxsim::identifyingSerial("ROUTEBETA0000002")};
    for (ULONG i = 0; i < 2; ++i) array.disks.push_back(testDisk(serials[i].c_str(), kDriveSectors, i << 8));
    // RAID 0 adds up its members: two times 16384 sectors gives a volume of 32768.
    array.devs.push_back(testDev("Routed", kPerMember * 2, testMap(0, 2, 128, kPerMember)));
    const std::vector<UCHAR> arranged = memberImage(array);
    if (arranged.empty()) return "the array's metadata could not be built";
    const ULONG sectors = static_cast<ULONG>(arranged.size() / kSectorSize);
    for (const char* d : drives) {
        // The image ends just before the drive's last sector, which stays untouched. An image of 2
        // sectors on a 65536-sector drive would start at 65533 and fill 65533 and 65534.
        if (sim.store(d).write(kDriveSectors - 1 - sectors, sectors, arranged).status != hbxhw::media::Status::Ok) {
            return std::string("the metadata could not be written on ") + d;
        }
    }
    return "";
}

}  // namespace

const char* routeName(Route r) { return r == Route::Child ? "child" : r == Route::Member ? "member" : "here"; }

// The signature is copied as exactly 8 bytes, so it must have at least that many. Length counts
// the bytes after the 28-byte header: 64 bytes in all give 36. A request shorter than the header
// gets Length 0 and only the part of the header that fits.
Request request(const char* signature, ULONG code, ULONG bytes, UnitAddressKey to, ULONG returnCode) {
    Request r;
    r.bytes.assign(bytes, 0);
    r.to = to;
    SRB_IO_CONTROL h{};
    h.HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(h.Signature, signature, 8);
    h.Timeout = 30;
    h.ControlCode = code;
    h.ReturnCode = returnCode;
    h.Length = bytes > sizeof(h) ? bytes - sizeof(h) : 0;
    std::memcpy(r.bytes.data(), &h, std::min<size_t>(sizeof(h), bytes));
    return r;
}

// The offset counts from the start of the header, so the payload begins at 28. The caller keeps at
// + 4 within the request's bytes.
void put32(Request& r, size_t at, ULONG v) { std::memcpy(r.bytes.data() + at, &v, 4); }

// Reads past the end give 0, so a short reply looks the same as a stored zero.
ULONG get32(const Reply& r, size_t at) {
    ULONG v = 0;
    if (at + 4 <= r.data.size()) std::memcpy(&v, r.data.data() + at, 4);
    return v;
}

// Path 1, target 2, LUN 3 becomes 0x010203.
ULONG packed(UnitAddressKey a) { return ULONG(a.path) << 16 | ULONG(a.target) << 8 | a.lun; }

std::vector<LowerCall>& RoutesMachine::lowerCalls() { return g_lowerCalls; }

std::string RoutesMachine::start(const std::filesystem::path& stateDir) {
    g_lowerCalls.clear();
    hbxsim::SimMachine::Options options;
    options.stateDir = stateDir;
    sim = std::make_unique<hbxsim::SimMachine>(hbxsim::MachineDescription::parse(kThreeNvme, "routes"), options);
    // The metadata must be on the drives before the stack loads, since the volume is found from
    // it.
    if (std::string failure = writeArray(*sim); !failure.empty()) return failure;
    setChildMiniports(nullptr, nvmeMiniportEntries());
    raidport::setLowerPortDriverEntry(&busDriverEntry);
    raidport::setStartDiskIo(&transport::startDiskIo);
    volport::setLowerDriverEntry(raidport::raidportDriverEntry);
    hbxos::Machine& m = sim->machine();
    NTSTATUS entry = STATUS_UNSUCCESSFUL;
    // entry starts as a failure, so a DriverEntry that never finishes is not taken for a success.
    if (!m.runGuarded([&] { entry = kernelstack::driverEntry(&driverObject, nullptr); }) || entry != STATUS_SUCCESS) {
        return "the volume port's DriverEntry failed";
    }
    m.runUntilIdle(10'000'000);
    if (!m.runGuarded([&] { hbxsim::startRegisteredAdapter(m, sim->controller().jox()); })) {
        return "the machine stopped while the adapter started";
    }
    if (hbxos::StorPort::current().adapters().empty()) return "no adapter";
    adapter = hbxos::StorPort::current().adapters()[0].get();
    // The wait can also end at its time limit, so both targets are looked up again below to tell
    // which one is missing.
    m.runUntil([&] { return volumeTarget() != nullptr && plainDisk() != nullptr && !adapter->enumerating(); },
               120 * 10'000'000ll);
    if (volumeTarget() == nullptr) return "the volume did not come up";
    if (plainDisk() == nullptr) return "the third drive is not shown";
    return "";
}

// Resetting sim makes a second call do nothing and return true, which lets the destructor follow
// an explicit stop. The problems are read after the shutdown but before the reset destroys the
// machine that holds them.
bool RoutesMachine::stop(std::string* problems) {
    bool clean = true;
    if (sim) {
        hbxos::Machine& m = sim->machine();
        m.runGuarded([&] { m.callOnKernelStack([&] { hbxsim::removeAdapters(m); }); });
        m.runUntilIdle(60 * 10'000'000ll);
        clean = sim->shutdown();
        if (problems != nullptr) {
            for (const std::string& p : sim->problems()) *problems += p + "\n";
        }
        sim.reset();
        adapter = nullptr;
        raidport::setStartDiskIo(nullptr);
        raidport::setLowerPortDriverEntry(nullptr);
        volport::setLowerDriverEntry(nullptr);
    }
    return clean;
}

raidport::Raidport* RoutesMachine::port() { return raidport::Raidport::ownerOfEngine(); }

// Returns null as long as the engine, the port or the volume's target is absent, so start can poll
// it while the stack comes up.
raidport::RaidTarget* RoutesMachine::volumeTarget() {
    RaidQob* e = engineGlobals().raidQob;
    raidport::Raidport* p = port();
    if (e == nullptr || p == nullptr) return nullptr;
    for (LONG i = 0; i < e->raidDevSlotsInUse; ++i) {
        RaidDev* r = e->raidDevs[i];
        if (r == nullptr || std::strncmp(r->name, "Routed", 6) != 0) continue;
        auto* t = static_cast<raidport::RaidTarget*>(p->findTargetByRaidDev(r).get());
        if (t != nullptr && t->type() == raidport::RaidportTargetType_RaidTarget) return t;
    }
    return nullptr;
}

// Returns the first pass-through target in the map's order, or null while there is no port or no
// such target.
raidport::RaidportTarget* RoutesMachine::plainDisk() {
    raidport::Raidport* p = port();
    if (p == nullptr) return nullptr;
    for (AddressMap::Entry* e = p->targetMap.begin(); e != p->targetMap.end(); ++e) {
        auto* t = static_cast<raidport::RaidportTarget*>(e->object);
        if (t->type() == raidport::RaidportTargetType_PassthroughTarget) return t;
    }
    return nullptr;
}

// For a plain disk at target 2 this gives target 5 on the same path, LUN 0. The plain disk must
// already be shown.
UnitAddressKey RoutesMachine::freeAddress() {
    const UnitAddressKey d = diskAddress();
    return UnitAddressKey::make(d.path, static_cast<UCHAR>(d.target + 3), 0);
}

Reply RoutesMachine::submit(const Request& q) {
    hbxos::Machine& m = sim->machine();
    auto* srb = static_cast<SCSI_REQUEST_BLOCK*>(m.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK)));
    std::memset(srb, 0, sizeof(*srb));
    // An empty request still gets a one-byte buffer, so DataBuffer points at real memory.
    auto* buffer = static_cast<UCHAR*>(m.allocateBuffer(std::max<size_t>(q.bytes.size(), 1), 4096));
    std::memcpy(buffer, q.bytes.data(), q.bytes.size());
    srb->Length = sizeof(*srb);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    srb->PathId = q.to.path;
    srb->TargetId = q.to.target;
    srb->Lun = q.to.lun;
    srb->TimeOutValue = 30;
    srb->SrbFlags = q.srbFlags;
    srb->DataBuffer = buffer;
    // transfer changes only the length the SRB states; the buffer keeps the size of the request's
    // bytes.
    srb->DataTransferLength = q.transfer != 0 ? q.transfer : static_cast<ULONG>(q.bytes.size());
    // Old entries must go first: a new allocation may reuse an earlier address and would then
    // match them.
    g_lowerCalls.clear();
    Reply r;
    r.status = adapter->submitAndWait(srb);
    r.transferred = srb->DataTransferLength;
    r.path = srb->PathId;
    r.target = srb->TargetId;
    r.lun = srb->Lun;
    r.data.assign(buffer, buffer + q.bytes.size());
    SRB_IO_CONTROL h{};
    // With a reply too short for a header, h stays zero and so does returnCode.
    if (q.bytes.size() >= sizeof(h)) std::memcpy(&h, buffer, sizeof(h));
    r.returnCode = h.ReturnCode;
    for (const LowerCall& c : g_lowerCalls) {
        // The caller's own SRB going down means Child. Another SRB carrying the same buffer means
        // Member, and the first such call sets the address. Child outranks Member in either order:
        // a member call to 0:1:0 followed by the caller's SRB to 0:2:0 ends as Child at 0:2:0.
        // With neither match the route stays Here.
        if (c.srb == srb) {
            r.route = Route::Child;
            r.reached = UnitAddressKey::make(c.path, c.target, c.lun);
        } else if (c.buffer == buffer && r.route == Route::Here) {
            r.route = Route::Member;
            r.reached = UnitAddressKey::make(c.path, c.target, c.lun);
        }
    }
    m.freeBuffer(buffer);
    m.freeBuffer(srb);
    return r;
}

}  // namespace ioctlroutes
