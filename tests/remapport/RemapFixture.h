// A machine with a JOX controller and a hierarchy behind it, the layers above
// the bus driver played by a recording double (RecordingUpper), and the
// children played by recording miniports that answer the child callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hw/jox/JoxTopology.h"
#include "os/MachineFixture.h"
#include "os/firmware/Firmware.h"
#include "platform/DriverGlobals.h"
#include "platform/PlatformContext.h"
#include "platform/TraceLogger.h"
#include "remapport/ChildPort.h"
#include "remapport/PortTemplates.h"
#include "remapport/RemapPort.h"

namespace remaptest {

// ---------------------------------------------------------------- the layers above

struct UnitKey {
    // Orders units by path, then target, then lun, so that they can be map keys: {2, 0, 1} comes
    // before {2, 1, 0}.
    UCHAR path, target, lun;
    bool operator<(const UnitKey& o) const {
        return std::tie(path, target, lun) < std::tie(o.path, o.target, o.lun);
    }
};

// What the bus driver last set for one unit. An inlineEncryption of -1 means it was never told, as
// against 0 or 1 for off or on.
struct UnitState {
    ULONG depth = 0;
    bool paused = false;
    ULONG frozen = 0;
    bool passthrough = false;
    ULONG acpiAddress = 0;
    int inlineEncryption = -1;
};

// Answers the bus driver's upward calls at once and keeps what it was told in public fields. Tests
// set some fields to choose answers and read others to check calls; no request is passed on to a
// real layer.
class RecordingUpper : public RemapPortUpperLayer {
public:
    explicit RecordingUpper(void* storExt) : storExt_(storExt) {}
    virtual ~RecordingUpper() = default;

    void* hwDeviceExtension() override { return storExt_; }
    void countDownToReady() override { ++readyCountDowns; }
    bool adapterPowerTransitionInFlight() override { return powerTransition; }
    // While an enumeration runs, requests collapse into one pending flag and are not counted. The
    // double never replays them.
    void requestEnumeration() override {
        if (enumerating) rescanPending = true;
        else ++enumerations;
    }
    // No timer runs. A test calls timerRoutine itself, and a second arming replaces the first.
    void armNotificationTimer(PHW_TIMER routine, ULONG ms) override {
        timerRoutine = routine;
        timerMs = ms;
    }
    void setPassiveInitialization(PHW_PASSIVE_INITIALIZE_ROUTINE routine) override { passiveInit = routine; }
    // Uses count() so that asking does not create the unit. The setters below index the map, so
    // the first setting for a unit makes it exist.
    bool unitExists(UCHAR p, UCHAR t, UCHAR l) override { return units.count({p, t, l}) != 0; }
    void setUnitQueueDepth(UCHAR p, UCHAR t, UCHAR l, ULONG d) override { units[{p, t, l}].depth = d; }
    void pauseUnitQueue(UCHAR p, UCHAR t, UCHAR l) override { units[{p, t, l}].paused = true; }
    void resumeUnitQueue(UCHAR p, UCHAR t, UCHAR l) override { units[{p, t, l}].paused = false; }
    void freezeUnitQueue(UCHAR p, UCHAR t, UCHAR l, ULONG c) override { units[{p, t, l}].frozen = c; }
    // Indexing adds a default entry for an unknown unit, so unitExists returns true for it
    // afterwards. unitAcpiAddress does the same.
    bool unitHasPassthroughTarget(UCHAR p, UCHAR t, UCHAR l) override { return units[{p, t, l}].passthrough; }
    void translateByTarget(UCHAR*, UCHAR*, UCHAR*) override {}
    ULONG unitAcpiAddress(UCHAR p, UCHAR t, UCHAR l) override { return units[{p, t, l}].acpiAddress; }
    void setUnitInlineEncryption(UCHAR p, UCHAR t, UCHAR l, bool a) override { units[{p, t, l}].inlineEncryption = a; }
    bool targetSetChanging() override { return targetSetChange; }
    // Shares one list with completeTransportRequest, which keeps completions of both kinds in the
    // order they came.
    void completeRaidportRequest(SCSI_REQUEST_BLOCK* srb) override { completed.push_back(srb); }
    void restoreAddressedPassThrough(SCSI_REQUEST_BLOCK*) override {}
    ULONG transportRequestState(SCSI_REQUEST_BLOCK*) override { return requestState; }
    void restoreOriginalRequest(SCSI_REQUEST_BLOCK*) override {}
    void completeTransportRequest(SCSI_REQUEST_BLOCK* srb) override { completed.push_back(srb); }
    void failTransportRequest(SCSI_REQUEST_BLOCK* srb) override { failed.push_back(srb); }
    STOR_SCATTER_GATHER_LIST* scatterGatherList(SCSI_REQUEST_BLOCK*, void*) override { return nullptr; }
    ULONG targetInitializePoFxPower(STOR_ADDRESS*, STOR_POFX_DEVICE*, BOOLEAN*) override { return 0; }
    // The address is read as path, target and lun without a look at its type, so callers must pass
    // a BTL8 address.
    ULONG targetPoFxComponent(STOR_ADDRESS* a, bool activate) override {
        auto* b = reinterpret_cast<STOR_ADDRESS_BTL8*>(a);
        poFxCalls.push_back({b->Path, b->Target, b->Lun, activate});
        return 0;
    }
    void volPortResetDetected() override { ++resets; }
    // The volPort variants of pause, resume and queue depth just report success. They leave units
    // unchanged, unlike the unit queue methods above.
    BOOLEAN volPortPauseDevice(UCHAR, UCHAR, UCHAR, ULONG) override { return TRUE_B; }
    BOOLEAN volPortResumeDevice(UCHAR, UCHAR, UCHAR) override { return TRUE_B; }
    BOOLEAN volPortSetDeviceQueueDepth(UCHAR, UCHAR, UCHAR, ULONG) override { return TRUE_B; }
    ULONG volPortTranslateUnitAddress(UCHAR*, UCHAR*, UCHAR*) override { return 0; }
    BOOLEAN volPortDeviceBusy(UCHAR, UCHAR, UCHAR, ULONG) override { return TRUE_B; }
    ULONG volPortInitializePoFxPower(STOR_ADDRESS*, STOR_POFX_DEVICE*, BOOLEAN*) override { return 0; }
    // The volume port's set-unit-attributes: the address it was given and the attributes.
    struct AttributeCall {
        UCHAR path, target, lun;
        ULONG attributes;
    };
    std::vector<AttributeCall> attributeCalls;
    ULONG attributeAnswer = 0;
    // The call is recorded whatever attributeAnswer says, so a test can make it fail and still see
    // what was asked.
    ULONG volPortSetUnitAttributes(UCHAR p, UCHAR t, UCHAR l, ULONG attributes) override {
        attributeCalls.push_back({p, t, l, attributes});
        return attributeAnswer;
    }
    // Methods other than VHBX go to the volume port: what it was asked, for which unit.
    struct AcpiCall {
        bool unit;
        UCHAR path, target, lun;
        ULONG method;
        ULONG inputLength;
    };
    std::vector<AcpiCall> acpiCalls;
    NTSTATUS acpiAnswer = 0;
    NTSTATUS volPortInvokeAcpiMethod(STOR_ADDRESS* address, ULONG method, PVOID, ULONG inputLength, PVOID,
                                     ULONG) override {
        // The address bytes stay 0xFF when no address is given or when it is not of BTL8 type. The
        // unit flag tells only whether there was an address.
        AcpiCall c{address != nullptr, 0xFF, 0xFF, 0xFF, method, inputLength};
        if (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8) {
            const auto* btl = reinterpret_cast<const STOR_ADDRESS_BTL8*>(address);
            c.path = btl->Path;
            c.target = btl->Target;
            c.lun = btl->Lun;
        }
        acpiCalls.push_back(c);
        return acpiAnswer;
    }
    ULONG unitPowerComponent(STOR_ADDRESS*, bool activate) override {
        // Activations and deactivations of different units go into one sum, which is 0 when they
        // balance.
        adapterReferences += activate ? 1 : -1;
        return 0;
    }
    void setAdapterPowerReferenceGranted(bool) override {}
    bool messageInterruptInformation(ULONG message, GROUP_AFFINITY* affinity) override {
        // Message numbers start at 0, so with the default of 32 the last granted one is 31. A
        // refused message leaves the affinity untouched.
        if (message >= grantedMessages) return false;
        *affinity = GROUP_AFFINITY{KAFFINITY{1} << (message % 4), 0, {}};
        return true;
    }
    ULONG initializePerformanceOptimizations(ULONG, ULONG, ULONG, ULONG, GROUP_AFFINITY*) override { return 0; }
    ULONG activeProcessorCount() override { return 4; }
    ULONG setPowerSettingNotificationGuids(ULONG, const GUID*) override { return 0; }
    bool d3ColdSupported() override { return false; }
    ULONG inlineEncryptionInformation(ULONG, ULONG, PVOID) override { return 0; }

    struct PoFxCall {
        UCHAR path, target, lun;
        bool activate;
    };
    void* storExt_;
    ULONG readyCountDowns = 0;
    // Nothing in this class changes powerTransition, enumerating or targetSetChange. They are a
    // test's means to put the upper layer in a given state.
    bool powerTransition = false;
    bool enumerating = false;
    bool rescanPending = false;
    bool targetSetChange = false;
    ULONG enumerations = 0;
    PHW_TIMER timerRoutine = nullptr;
    ULONG timerMs = 0;
    PHW_PASSIVE_INITIALIZE_ROUTINE passiveInit = nullptr;
    std::map<UnitKey, UnitState> units;
    ULONG requestState = 6;
    std::vector<SCSI_REQUEST_BLOCK*> completed, failed;
    std::vector<PoFxCall> poFxCalls;
    ULONG resets = 0;
    int adapterReferences = 0;
    // Lower this before start() to play a system that grants fewer interrupt messages.
    ULONG grantedMessages = 32;
};

// ---------------------------------------------------------------- recording children

struct ChildCall {
    std::string what;  // "find", "build", "start", "init", "adapter", "unit", "interrupt", "msi", "reset"
    ULONG child;       // child index (from the extension)
    // For "find" this is the number of access ranges, for "init" and "interrupt" 0, and for "unit"
    // the control type with the path shifted up by 8 bits.
    ULONG value;       // PathId seen, control type, message
};

// Shared by the child callbacks, which are plain functions and cannot carry a pointer to the test.
// Tests choose the children's answers here and read what the children were asked.
struct ChildDoubles {
    // The one instance outlives each test, so the fixture's constructor resets it.
    static ChildDoubles& get() {
        static ChildDoubles d;
        return d;
    }
    std::vector<ChildCall> calls;
    std::vector<std::string> arguments;
    // Fill this in before start(), because the children are asked during the bus driver's
    // find-adapter.
    std::map<ULONG, ULONG> findAnswer;   // child index -> answer (default FOUND)
    // When false, childStart parks requests in held, and the test must set their status and
    // complete them through ChildPortNotification.
    bool completeInStartIo = true;
    std::map<ULONG, UCHAR> statusOf;     // child index -> SrbStatus it completes with
    std::vector<std::pair<ULONG, SCSI_REQUEST_BLOCK*>> held;
    // Unit power as each child was told it, in order: unit control and unit power requests alike.
    std::vector<std::pair<ULONG, LONG>> unitPower;
    // The chosen answers go back to their defaults along with the records, so set them after a
    // reset. The object is assigned in place, and references from get() stay valid.
    void reset() { *this = ChildDoubles{}; }
    static ULONG index(PVOID ext) { return childSlotOf(ext)->childIndex; }
};

// The call is recorded before the answer is looked up, so a child that refuses still appears in
// calls and arguments.
inline ULONG childFind(PVOID ext, PVOID, PVOID, char* argument, PORT_CONFIGURATION_INFORMATION* cfg, BOOLEAN*) {
    auto& d = ChildDoubles::get();
    d.arguments.push_back(argument ? argument : "");
    d.calls.push_back({"find", ChildDoubles::index(ext), cfg->NumberOfAccessRanges});
    // The unary plus turns the lambda into a plain function pointer, which the cast to PVOID
    // needs. That works only while the lambda captures nothing.
    cfg->HwMSInterruptRoutine = reinterpret_cast<PVOID>(+[](PVOID e, ULONG m) -> BOOLEAN {
        ChildDoubles::get().calls.push_back({"msi", ChildDoubles::index(e), m});
        return TRUE_B;
    });
    cfg->RequestedDumpBufferSize = 100;
    auto it = d.findAnswer.find(ChildDoubles::index(ext));
    return it == d.findAnswer.end() ? SP_RETURN_FOUND : it->second;
}
inline BOOLEAN childInit(PVOID ext) {
    ChildDoubles::get().calls.push_back({"init", ChildDoubles::index(ext), 0});
    return TRUE_B;
}
// Returning true lets the request go on to childStart. A false answer would mean that the request
// needs no start.
inline BOOLEAN childBuild(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    ChildDoubles::get().calls.push_back({"build", ChildDoubles::index(ext), srb->PathId});
    return TRUE_B;
}
inline BOOLEAN childStart(PVOID ext, SCSI_REQUEST_BLOCK* srb) {
    auto& d = ChildDoubles::get();
    ULONG child = ChildDoubles::index(ext);
    d.calls.push_back({"start", child, srb->PathId});
    // Power requests for the whole adapter are left out by the flag. This runs before the hold
    // check, so a held request's power state is noted too.
    if (srb->Function == SRB_FUNCTION_POWER &&
        !(reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb)->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST))
        d.unitPower.push_back({child, reinterpret_cast<SCSI_POWER_REQUEST_BLOCK*>(srb)->DevicePowerState});
    if (!d.completeInStartIo) {
        d.held.push_back({child, srb});
        return TRUE_B;
    }
    auto it = d.statusOf.find(child);
    // The status must be in place before the notification, which completes the request from inside
    // this call. After it the request may no longer belong to the child, so nothing here touches
    // it again.
    srb->SrbStatus = it == d.statusOf.end() ? SRB_STATUS_SUCCESS : it->second;
    ChildPortNotification(RequestComplete, ext, srb);
    return TRUE_B;
}
inline BOOLEAN childInterrupt(PVOID ext) {
    ChildDoubles::get().calls.push_back({"interrupt", ChildDoubles::index(ext), 0});
    // False tells the caller that this child did not claim the interrupt.
    return FALSE_B;
}
inline BOOLEAN childResetBus(PVOID ext, ULONG path) {
    ChildDoubles::get().calls.push_back({"reset", ChildDoubles::index(ext), path});
    return TRUE_B;
}
inline SCSI_ADAPTER_CONTROL_STATUS childAdapterControl(PVOID ext, SCSI_ADAPTER_CONTROL_TYPE type, PVOID) {
    ChildDoubles::get().calls.push_back({"adapter", ChildDoubles::index(ext), static_cast<ULONG>(type)});
    return ScsiAdapterControlSuccess;
}
inline SCSI_UNIT_CONTROL_STATUS childUnitControl(PVOID ext, SCSI_UNIT_CONTROL_TYPE type, PVOID parameters) {
    // Stays 0xFF for controls other than ScsiUnitPower, whose parameters are not read. Such a call
    // is recorded as its type | 0xFF00, while unit power on path 2 gives its type | 0x200.
    ULONG path = 0xFF;
    if (type == ScsiUnitPower) {
        auto* power = static_cast<STOR_UNIT_CONTROL_POWER*>(parameters);
        path = reinterpret_cast<STOR_ADDRESS_BTL8*>(power->Address)->Path;
        ChildDoubles::get().unitPower.push_back({ChildDoubles::index(ext), power->PowerState});
    }
    ChildDoubles::get().calls.push_back({"unit", ChildDoubles::index(ext), static_cast<ULONG>(type) | path << 8});
    return ScsiUnitControlSuccess;
}

// The AHCI and NVMe sizes differ, so a test can tell from a size alone which kind of child it was
// taken from.
constexpr ULONG kAhciDoubleExtension = 640;
constexpr ULONG kNvmeDoubleExtension = 512;
constexpr ULONG kAhciDoubleSrbExtension = 96;
constexpr ULONG kNvmeDoubleSrbExtension = 160;

// The entries are filled by position, so their order must match the structure. Both doubles use
// the same callbacks and differ in their sizes only.
inline const ChildMiniportEntries kAhciDouble = {childInit, childStart, childInterrupt, childFind, childResetBus,
                                                  childAdapterControl, childBuild, childUnitControl,
                                                  kAhciDoubleExtension, kAhciDoubleExtension, kAhciDoubleSrbExtension};
// The second extension size is larger than the first here, 512 + 256 = 768 bytes, while the AHCI
// double uses 640 for both.
inline const ChildMiniportEntries kNvmeDouble = {childInit, childStart, childInterrupt, childFind, childResetBus,
                                                  childAdapterControl, childBuild, childUnitControl,
                                                  kNvmeDoubleExtension, kNvmeDoubleExtension + 256,
                                                  kNvmeDoubleSrbExtension};

// ---------------------------------------------------------------- the fixture

inline int fakeDriverObject;

// Driver globals, dump arena and trace state live on between tests. The mode is set back to
// Uninitialized first so that initDriverGlobals starts from the same point each time.
inline void setNormalMode() {
    DriverGlobals* g = getDriverGlobals();
    g->operatingMode = OperatingMode::Uninitialized;
    initDriverGlobals(g, &fakeDriverObject, nullptr);
    setDumpArena(nullptr, 0);
    resetWppTrace();
}

// The usual order is makeController(), then the hierarchy through a topology builder, then
// start(). The destructor calls stop(), and a test may stop earlier and start again with a new
// controller.
class RemapTest : public MachineTest {
protected:
    explicit RemapTest(hbxos::MachineConfig config = {}) : MachineTest(std::move(config)) {
        setNormalMode();
        ChildDoubles::get().reset();
        // The doubles are registered before the port templates are initialised, so that the
        // templates are set up with these children.
        setChildMiniports(&kAhciDouble, &kNvmeDouble);
        initializePortTemplates(&fakeDriverObject, nullptr);
    }

    // The port lives inside block, so it has to be destroyed here, while the members still exist.
    // If the test has already stopped, the port and contexts are not released twice.
    ~RemapTest() override { stop(); }

    // Replaces the previous controller, so stop() must have detached that one first. Pointers to
    // functions of the old hierarchy are dead afterwards.
    void makeController(hbxhw::jox::JoxConfig config = {}) {
        jox = std::make_unique<hbxhw::jox::JoxController>(config);
        jox->onMessage = [this](unsigned n) { messages.push_back(n); };
    }

    // Attaches the controller, joins the platform context as the volume port would and runs the
    // bus driver's find-adapter. Returns its answer.
    ULONG start(UCHAR dumpMode = 0) {
        jox->attach();
        storExt = machine.createAdapter(256);
        config = static_cast<PORT_CONFIGURATION_INFORMATION*>(machine.allocateBuffer(sizeof *config));
        std::memset(config, 0, sizeof *config);
        config->Length = sizeof *config;
        config->SystemIoBusNumber = jox->config().systemBus;
        config->SlotNumber = jox->config().slot;
        config->DumpMode = dumpMode;
        ranges = static_cast<ACCESS_RANGE*>(machine.allocateBuffer(3 * sizeof(ACCESS_RANGE)));
        const auto& c = jox->config();
        uint64_t bases[3] = {c.bar0Address, c.bar1Address, c.bar2Address};
        uint64_t sizes[3] = {c.bar0Size, c.bar1Size, c.bar2Size};
        for (int i = 0; i < 3; ++i) {
            ranges[i].RangeStart.QuadPart = static_cast<LONGLONG>(bases[i]);
            // The length field has 32 bits, so the configured BAR sizes must be below 4 GiB.
            ranges[i].RangeLength = static_cast<ULONG>(sizes[i]);
            ranges[i].RangeInMemory = TRUE_B;
        }
        config->AccessRanges = ranges;
        config->NumberOfAccessRanges = 3;
        // This context is keyed by the volume port's extension. The bus driver's own extension is
        // released separately in stop().
        context = PlatformContext::acquire(storExt, config, "VolPort");
        upper = std::make_unique<RecordingUpper>(storExt);
        // The 16 spare bytes leave room for the alignment below, which skips at most 15.
        block.assign(sizeof(RemapPortExtensionPrefix) + RemapPort::extensionBytes() + 16, 0);
        // Rounds up to a multiple of 16: 0x1008 + 15 = 0x1017, and with the low four bits cleared
        // 0x1010.
        auto* base = reinterpret_cast<UCHAR*>((reinterpret_cast<uintptr_t>(block.data()) + 15) & ~uintptr_t{15});
        // The prefix sits directly before the extension and must name the upper layer before
        // find-adapter runs, since the port calls up through it.
        reinterpret_cast<RemapPortExtensionPrefix*>(base)->transport = upper.get();
        ext = base + sizeof(RemapPortExtensionPrefix);
        ULONG answer = RemapPortFindAdapter(ext, nullptr, nullptr, nullptr, config, nullptr);
        // Remembers whether there is a port for stop() to destroy. After any other answer its
        // destructor is not run.
        found = answer == SP_RETURN_FOUND;
        return answer;
    }

    void stop() {
        // A test that destroys the port itself must clear found, or the destructor would run a
        // second time.
        if (found) {
            // The port was built inside block, so it is ended by an explicit destructor call and
            // not by delete. It goes first, while its context, the upper layer and the controller
            // are still there.
            port()->~RemapPort();
            PlatformContext::release(ext);
            found = false;
        }
        if (context) {
            PlatformContext::release(storExt);
            context = nullptr;
        }
        PlatformContext::resetTable();
        // The controller is detached but not freed, so a test can still look at its functions
        // after the stop.
        if (jox) jox->detach();
    }

    // Valid only between a successful start() and stop(), because ext is not cleared when the port
    // is destroyed.
    RemapPort* port() { return RemapPort::fromExtension(ext); }
    ChildSlot& slot(ULONG i) { return port()->slots[i]; }

    // An SRB with the shared extension, addressed to path/target/lun.
    SCSI_REQUEST_BLOCK* srb(UCHAR function, UCHAR path, UCHAR target = 0, UCHAR lun = 0) {
        // Request and extension share one zeroed buffer, with the 512 extension bytes right behind
        // the request. Freeing the request with machine.freeBuffer therefore frees both.
        auto* s = static_cast<SCSI_REQUEST_BLOCK*>(machine.allocateBuffer(sizeof(SCSI_REQUEST_BLOCK) + 512));
        std::memset(s, 0, sizeof(SCSI_REQUEST_BLOCK) + 512);
        s->Length = sizeof(SCSI_REQUEST_BLOCK);
        s->Function = function;
        s->PathId = path;
        s->TargetId = target;
        s->Lun = lun;
        s->SrbExtension = reinterpret_cast<UCHAR*>(s) + sizeof(SCSI_REQUEST_BLOCK);
        return s;
    }

    std::unique_ptr<hbxhw::jox::JoxController> jox;
    std::vector<unsigned> messages;
    void* storExt = nullptr;
    PORT_CONFIGURATION_INFORMATION* config = nullptr;
    ACCESS_RANGE* ranges = nullptr;
    PlatformContext* context = nullptr;
    std::unique_ptr<RecordingUpper> upper;
    // Holds the prefix and the port, and ext points into it. Resizing it between start() and
    // stop() would move the port from under its users.
    std::vector<UCHAR> block;
    void* ext = nullptr;
    bool found = false;
};

}  // namespace remaptest
