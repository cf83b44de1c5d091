// StorPort as a port driver on the simulated machine: the miniports that
// registered, the adapters the PnP manager started for them, and for each
// adapter its unit queues, the requests it handed to the miniport and the
// units it found. Tests, benchmarks, the class layer and hbxsim drive it.
//
// Rules it enforces (each breach stops the machine with a "storport" violation):
// every SRB it sends is completed exactly once, never one it did not send, and
// none is left outstanding when the adapter is removed or its time-out and the
// bus reset after it have passed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nt/miniport.h"
#include "nt/scsi.h"
#include "nt/storportext.h"
#include "os/kernel/Machine.h"
#include "os/kernel/NodeStash.h"

namespace hbxos {

struct MiniportRegistration {
    HW_INITIALIZATION_DATA data{};  // zero behind the size the miniport handed
    ULONG size = 0;
    void* driverObject = nullptr;
    void* hwContext = nullptr;
};

// What the PnP manager knows of the function an adapter is started on.
struct AdapterResources {
    uint16_t vendorId = 0x1E5A;
    uint16_t deviceId = 0x4A0B;
    uint8_t classBase = 1;     // mass storage
    uint8_t classSub = 4;      // RAID
    uint32_t bus = 0;
    uint32_t slot = 0;
    uint32_t portConfigLength = sizeof(PORT_CONFIGURATION_INFORMATION);
    uint8_t dumpMode = 0;
    void* miniportDumpData = nullptr;
    void* dumpRegion = nullptr;  // simulated memory the dump stack preserves for the instance
    uint32_t dumpRegionBytes = 0;
    unsigned registration = 0;  // which registered miniport drives the adapter
    // The adapter's object in the machine's ACPI namespace (empty: none): its methods answer
    // StorPortInvokeAcpiMethod for the adapter, and the ACPI driver sits below it.
    std::string acpiScope;
    // The function's memory BARs, handed to find-adapter as access ranges.
    struct Range {
        uint64_t start = 0;
        uint32_t length = 0;
        bool inMemory = true;
    };
    std::vector<Range> accessRanges;
    // Message-signalled interrupts the PnP manager granted the function (at most 64); 0 gives
    // the adapter a line interrupt instead.
    unsigned messages = 0;
    // How the device's interrupts reach the adapter: called with the adapter's sink (message id)
    // when StorPort connects the interrupt and with an empty one when it disconnects it. A line
    // interrupt is sunk as message 0 on an adapter without messages.
    std::function<void(std::function<void(unsigned)>)> connectInterrupt;
};

struct UnitAddress {
    uint8_t path = 0, target = 0, lun = 0;
    auto operator<=>(const UnitAddress&) const = default;
};

struct FoundUnit {
    UnitAddress address;
    INQUIRYDATA inquiry{};
};

class StorPortAdapter {
public:
    enum class State { Added, Started, Stopped, PoweredDown, SurpriseRemoved, Removed, Failed };
    using Completion = std::function<void(SCSI_REQUEST_BLOCK*)>;

    // Bounds of StorPort's own retries of BUSY and NOT_POWERED answers.
    static constexpr unsigned kBusyRetries = 8;
    static constexpr int64_t kBusyRetryDelay = 10 * 10'000;  // 10 ms
    static constexpr ULONG kDefaultQueueDepth = 250;
    static constexpr int64_t kResetHold = 4 * 10'000'000LL;  // after a bus reset for a time-out

    StorPortAdapter(Machine& machine, const MiniportRegistration& registration, AdapterResources resources);
    ~StorPortAdapter();

    // ---- the PnP manager's verbs (test thread, PASSIVE_LEVEL); false when the step failed
    bool start();
    bool stop();
    bool surpriseRemove();
    bool remove();
    // An adapter power transition of a system sleep (the action names the D3's; the D0 names
    // none). When the miniport lists ScsiUnitPower, every unit found gets its unit power, D3
    // before the adapter's D3 and D0 after the adapter's D0, as the disk class would.
    bool setPower(bool d0, LONG action = StorPowerActionSleep);
    // The disk class's part of it: unit power for every unit found (nothing when the miniport
    // does not list ScsiUnitPower), for a test that sends the adapter's request itself.
    void powerUnits(LONG deviceState, LONG action);
    // Virtual time (100 ns) between the adapter's D0 and its units' D0 in setPower.
    int64_t unitPowerUpDelay = 0;

    // ---- the dump port: an adapter whose resources carry a dump mode is driven as the kernel's
    // dump stack drives its miniport, on the dump stack's own thread while the machine dumps:
    // find-adapter and HwInitialize with no interrupt connected and no passive initialization,
    // then each request built, started and polled through HwInterrupt, stalling between polls,
    // until the miniport completes it. No DPC, lock or timer of StorPort's is used.
    bool polled() const { return resources_.dumpMode != 0; }
    bool startPolled();
    // Sends one request and polls until it completes or limit100ns of virtual time passed
    // (SRB_STATUS_TIMEOUT then; the request is taken back). A BUSY answer is sent again after a
    // stall, a bounded number of times. Returns the SRB status.
    UCHAR submitPolled(SCSI_REQUEST_BLOCK* srb, int64_t limit100ns = 30 * 10'000'000LL);
    uint64_t polls = 0;  // HwInterrupt calls of the polling loop

    // ---- requests from above (any context up to DISPATCH_LEVEL). The SRB's extension is
    // supplied by StorPort; done runs at DISPATCH_LEVEL once the request is finished.
    void submit(SCSI_REQUEST_BLOCK* srb, Completion done);
    // Builds, submits and waits on the test thread; the SRB's status.
    UCHAR submitAndWait(SCSI_REQUEST_BLOCK* srb);

    // ---- notifications and routines of the miniport (called by the StorPort routines)
    void requestComplete(SCSI_REQUEST_BLOCK* srb);
    void completeAll(UnitAddress address, bool anyPath, bool anyTarget, bool anyLun, UCHAR status);
    void busChange();
    void resetDetected() { resetsDetected++; }
    void enablePassive(PHW_PASSIVE_INITIALIZE_ROUTINE routine) { passiveRoutine_ = routine; }
    bool pauseUnit(UnitAddress a, ULONG seconds);
    bool resumeUnit(UnitAddress a);
    bool unitBusy(UnitAddress a, ULONG requestsToComplete);
    bool unitReady(UnitAddress a);
    bool setQueueDepth(UnitAddress a, ULONG depth);
    bool adapterBusy(ULONG requestsToComplete);
    bool adapterReady();
    bool pauseAdapter(ULONG seconds);
    bool resumeAdapter();
    STOR_SCATTER_GATHER_LIST* scatterGather(SCSI_REQUEST_BLOCK* srb);
    // StorPortGetSystemAddress: a CPU address for the data of an outstanding request.
    ULONG systemAddress(SCSI_REQUEST_BLOCK* srb, void** address);
    void* uncachedExtension(ULONG bytes);
    // Calls the miniport's unit control; ScsiUnitControlUnsuccessful when it has none.
    SCSI_UNIT_CONTROL_STATUS unitControl(SCSI_UNIT_CONTROL_TYPE type, void* parameters);
    SCSI_ADAPTER_CONTROL_STATUS adapterControl(SCSI_ADAPTER_CONTROL_TYPE type, void* parameters);

    // ---- what tests read
    State state() const { return state_; }
    static const char* stateName(State s);
    void* extension() const { return extension_; }
    const MiniportRegistration& registration() const { return registration_; }
    const PORT_CONFIGURATION_INFORMATION& portConfig() const { return config_; }
    const std::vector<FoundUnit>& units() const { return units_; }
    bool enumerating() const { return enumerating_; }
    uint64_t enumerations = 0;
    uint64_t resetsDetected = 0;
    uint64_t busResets = 0;
    uint64_t completed = 0;
    uint64_t busyRetries = 0;
    std::vector<bool> supportedAdapterControl;
    std::vector<bool> supportedUnitControl;
    // The unit power calls setPower made, in order.
    struct UnitPowerCall {
        UnitAddress address;
        LONG deviceState;
        LONG action;
        SCSI_UNIT_CONTROL_STATUS status;
    };
    std::vector<UnitPowerCall> unitPowerCalls;
    size_t outstanding() const { return sent_.size(); }
    ULONG queueDepth(UnitAddress a);
    bool unitPaused(UnitAddress a);
    bool isAdapterBusy() const { return adapterBusy_; }
    bool passiveRanAtPassive = false;
    // Called at removal with the device extension just before StorPort frees it: the last
    // moment a test may read what the miniport left there (a count of its teardowns).
    std::function<void(void*)> beforeExtensionFreed;
    // Called with every unit list after an enumeration.
    std::function<void(const std::vector<FoundUnit>&)> onUnitsChanged;

    // ---- power-setting notifications and inline encryption
    // The settings the miniport registered for (StorPortSetPowerSettingNotificationGuids), in
    // the order given; a second registration replaces the first.
    std::vector<GUID> powerSettingGuids;
    ULONG registerPowerSettings(ULONG count, const GUID* guids);
    // A setting's new value, as the power manager reports it: ScsiPowerSettingNotification to
    // the miniport when it registered the setting; false (nothing delivered) otherwise.
    bool changePowerSetting(const GUID& setting, std::vector<uint8_t> value);
    // The PCI functions the miniport asked for inline-encryption information, and the answer
    // StorPort gives (a function without inline encryption by default).
    struct InlineEncryptionQuery {
        ULONG bus = 0;
        ULONG slot = 0;
        void* buffer = nullptr;
    };
    std::vector<InlineEncryptionQuery> inlineEncryptionQueries;
    ULONG inlineEncryptionAnswer = STOR_STATUS_NOT_IMPLEMENTED;

    // ---- interrupts. A device's message is serviced once, by the miniport's message routine
    // (else its HwInterrupt) at the adapter's device IRQL on the processor the message's
    // affinity names, under the interrupt lock (per message when the miniport asked for
    // per-message synchronisation). Messages past the granted ones, or while the interrupt is
    // not connected, are counted as spurious and reach nobody.
    void deliverMessage(unsigned message);
    void deliverLineInterrupt();
    unsigned grantedMessages() const { return resources_.messages > 64 ? 64 : resources_.messages; }
    // The system-wide index of the processor message i is delivered on, and its affinity.
    bool messageTarget(unsigned message, unsigned* processor, GROUP_AFFINITY* affinity) const;
    bool interruptConnected() const { return interruptConnected_; }
    uint64_t spuriousInterrupts = 0;
    uint64_t unclaimedInterrupts = 0;  // the routine answered FALSE
    std::vector<uint64_t> messagesServiced;  // per message id
    uint64_t lineInterruptsServiced = 0;
    // What the miniport asked of StorPortInitializePerformanceOptimizations (the last call).
    struct PerformanceRequest {
        ULONG version = 0, flags = 0, concurrentChannels = 0, firstMessage = 0, lastMessage = 0;
        bool messageTargets = false;
    };
    std::vector<PerformanceRequest> performanceRequests;
    ULONG initializePerformance(PERF_CONFIGURATION_DATA* data);
    ULONG messageInformation(ULONG message, MESSAGE_INTERRUPT_INFORMATION* info) const;

    // ---- PoFx and unit services, with what a test may inject
    struct PoFxEntry {
        bool registered = false;
        int64_t active = 0;
        ULONG flags = 0;
        // The registered description, when kept (PoFxCapture.h).
        std::vector<uint8_t> description;
    };
    std::map<std::array<uint8_t, 3>, PoFxEntry> poFx;  // {0xFF,0xFF,0xFF}: the adapter
    std::deque<ULONG> injectActivate;  // answers for the next activate calls (BUSY, ...)
    std::deque<ULONG> injectIdle;
    std::deque<ULONG> injectInitialize;
    uint64_t poFxCalls = 0;
    std::vector<std::pair<UnitAddress, ULONG>> unitAttributes;
    std::vector<std::pair<UnitAddress, ULONG64>> asyncNotifications;  // StorPortAsyncNotificationDetected, in order
    struct AcpiCall {
        bool adapter;
        UnitAddress address;
        ULONG method;
    };
    std::vector<AcpiCall> acpiCalls;
    std::vector<std::pair<ULONG, std::pair<ULONG_PTR, ULONG_PTR>>> extendedCalls;
    // PoFx component latencies the miniport set (extended function 51), in order.
    struct ComponentLatency {
        UnitAddress address;
        ULONG component;
        ULONG64 latency;
    };
    std::vector<ComponentLatency> componentLatencies;

    Machine& machine() { return machine_; }

private:
    struct Request {
        SCSI_REQUEST_BLOCK* srb = nullptr;
        Completion done;
        unsigned retries = 0;
        bool control = false;  // power/PnP of the adapter: passes a held queue
        int64_t deadline = 0;
        bool resetSent = false;
        void* extension = nullptr;
        std::vector<uint8_t> sgList;
        // While the miniport holds a request whose data it did not ask to have mapped, the
        // SRB carries an address of the unmapped window in place of the caller's.
        void* callerData = nullptr;
        void* unmappedData = nullptr;
        // The data range recorded at the send, whatever the miniport leaves in the SRB.
        void* sentData = nullptr;
        ULONG sentBytes = 0;
    };
    struct Unit {
        std::deque<std::shared_ptr<Request>> queue;
        ULONG depth = kDefaultQueueDepth;
        ULONG active = 0;
        bool paused = false;
        uint64_t pauseGeneration = 0;
        ULONG busyRemaining = 0;
        bool busy = false;
    };

    Unit& unit(UnitAddress a);
    // Puts a request on its unit's queue (at the head for a retry or a control request).
    void enqueue(std::shared_ptr<Request> r, bool atHead);
    void pump();
    void dispatch(std::shared_ptr<Request> r);
    void finish(std::shared_ptr<Request> r);
    void armWatchdog();
    void watchdog();
    void enumerate();
    bool findAndInitialize();
    bool findAndInitializeOnKernelStack();
    void releaseResources();
    // At removal: the device extension, SRB extensions and everything else StorPort gave the
    // adapter goes back to the pool (the adapter object itself stays for the PnP manager).
    void freeAdapterMemory();
    // Sends an adapter control request and waits for it; `then` runs when StorPort is done
    // with it, also after a wait that gave up.
    std::shared_ptr<Request> sendControl(SCSI_REQUEST_BLOCK* srb, Completion then = nullptr);
    bool waitFor(const std::function<bool()>& pred);
    // MapBuffers as registered: whether the CPU may touch this request's data as handed.
    bool leavesUnmapped(const SCSI_REQUEST_BLOCK* srb) const;
    void withholdMapping(Request& r);
    void restoreMapping(Request& r);
    // The caller's data behind the SRB's DataBuffer (mapped or not) for length bytes, or null.
    void* callerAddress(const SCSI_REQUEST_BLOCK* srb, ULONG length) const;
    void* takeExtension();
    void giveExtension(void* p);
    // Request records nobody holds any more are kept for the next requests (their
    // scatter-gather room too), poisoned for the address sanitizer while they wait.
    std::shared_ptr<Request> takeRequest();
    void giveRequest(std::shared_ptr<Request> r);
    static constexpr size_t kSpareRequests = 64;
    std::vector<std::shared_ptr<Request>> spareRequests_;
    void checkNothingOutstanding(const char* when);
    void connectInterrupt();
    void disconnectInterrupt();
    void serviceInterrupt(unsigned message, bool line);

    Machine& machine_;
    MiniportRegistration registration_;
    AdapterResources resources_;
    State state_ = State::Added;
    void* extension_ = nullptr;
    PORT_CONFIGURATION_INFORMATION config_{};
    std::vector<uint8_t> pciConfig_;
    PHW_PASSIVE_INITIALIZE_ROUTINE passiveRoutine_ = nullptr;
    bool inFindAdapter_ = false;
    void* uncached_ = nullptr;
    size_t uncachedBytes_ = 0;
    std::map<UnitAddress, Unit> queues_;
    // The units whose queue holds requests, in address order (the order the pump serves
    // them in); an entry whose queue has since emptied goes at the next pump.
    std::vector<std::pair<UnitAddress, Unit*>> ready_;
    using SentMap = std::map<SCSI_REQUEST_BLOCK*, std::shared_ptr<Request>>;
    using FinishedSet = std::set<SCSI_REQUEST_BLOCK*>;
    SentMap sent_;
    FinishedSet finished_;  // completed and not sent again
    // Every request enters and leaves both: their nodes are kept for the next ones.
    NodeStash<SentMap> sentNodes_;
    NodeStash<FinishedSet> finishedNodes_;
    void enterSent(SCSI_REQUEST_BLOCK* srb, const std::shared_ptr<Request>& r);
    void leaveSent(SentMap::iterator it);
    void enterFinished(SCSI_REQUEST_BLOCK* srb);
    void leaveFinished(SCSI_REQUEST_BLOCK* srb);
    std::vector<STOR_SCATTER_GATHER_ELEMENT> sgScratch_;  // a list being built (kept: its room serves the next)
    std::deque<SCSI_REQUEST_BLOCK*> finishedOrder_;
    std::vector<void*> freeExtensions_;
    std::vector<void*> allExtensions_;
    bool adapterBusy_ = false;
    ULONG adapterBusyRemaining_ = 0;
    bool adapterPaused_ = false;
    uint64_t adapterPauseGeneration_ = 0;
    bool held_ = true;  // normal requests wait (before start, stopped, powered down)
    bool watchdogArmed_ = false;
    unsigned nextProcessor_ = 0;
    bool enumerating_ = false;
    bool rescanWanted_ = false;
    std::vector<FoundUnit> units_;
    bool interruptConnected_ = false;
    std::vector<std::unique_ptr<KSPIN_LOCK>> messageLocks_;
    ACCESS_RANGE* accessRanges_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The per-machine StorPort: registrations and the adapters of the PnP manager.
class StorPort {
public:
    explicit StorPort(Machine& machine);
    static StorPort& current();

    std::vector<MiniportRegistration> registrations;
    NTSTATUS lastInitializeStatus = 0;

    // The PnP manager: adds an adapter for a registered miniport (AddDevice); start it next.
    StorPortAdapter& addDevice(AdapterResources resources = {});
    StorPortAdapter* adapterOf(void* hwDeviceExtension);
    const std::vector<std::unique_ptr<StorPortAdapter>>& adapters() const { return adapters_; }
    void forgetAdapter(StorPortAdapter* adapter);
    // Forgets registrations and adapters (a driver image unloaded).
    void reset();

    std::map<void*, StorPortAdapter*> byExtension;

private:
    Machine& machine_;
    std::vector<std::unique_ptr<StorPortAdapter>> adapters_;
};

}  // namespace hbxos
