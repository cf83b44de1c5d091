// One PCI Express function: its 4 KiB configuration space (type 0 endpoint or
// type 1 bridge header) with the capabilities of the PCI and PCI Express base
// specifications that the stack touches, BAR decode, power states, MSI and
// MSI-X message generation and DMA as a bus master.
//
// Register behaviour follows the specifications: read-only and reserved bits
// ignore writes, status bits are write-1-to-clear, BARs size themselves by
// their address mask, a function in D3hot decodes no memory, a function reset
// returns the header to its power-on values, and an absent function reads all
// ones. Timing (link training) runs on the machine's virtual clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace hbxhw::pci {

class PciBusNode;
class PciFabric;

struct FunctionIdentity {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint8_t revision = 0;
    uint8_t progIf = 0;
    uint8_t subclass = 0;
    uint8_t baseClass = 0;
    uint16_t subsystemVendorId = 0;
    uint16_t subsystemId = 0;
};

// A memory BAR of size bytes (a power of two, at least 16), 32 or 64 bits wide; size 0 leaves the
// register unimplemented (it reads 0), so that a later BAR can sit at its usual index.
struct BarSpec {
    uint64_t size = 0;
    bool is64 = false;
};

struct MsiSpec {
    bool present = true;
    bool is64 = true;
    bool perVectorMask = false;
    unsigned multipleMessageCapable = 0;  // log2 of the vectors the function can use (0..5)
};

struct MsixSpec {
    unsigned tableSize = 0;  // entries; 0 = no MSI-X capability
    unsigned tableBir = 0;
    uint32_t tableOffset = 0x2000;
    unsigned pbaBir = 0;
    uint32_t pbaOffset = 0x3000;
};

// PCI Express device/port types.
enum PortType : unsigned {
    Endpoint = 0,
    LegacyEndpoint = 1,
    RootPort = 4,
    SwitchUpstream = 5,
    SwitchDownstream = 6,
    RootComplexIntegrated = 9,
};

struct PcieSpec {
    bool present = true;
    unsigned portType = Endpoint;
    unsigned maxLinkSpeed = 3;   // 1 = 2.5 GT/s, 2 = 5, 3 = 8, 4 = 16, 5 = 32
    unsigned maxLinkWidth = 4;
    unsigned maxPayloadSupported = 1;  // encoded: 0 = 128 B, 1 = 256 B, ...
    bool flr = true;
    bool slotClock = true;
    unsigned aspmSupport = 3;  // bit 0 L0s, bit 1 L1
    unsigned l0sExitLatency = 6;
    unsigned l1ExitLatency = 6;
    unsigned l0sAcceptable = 7;
    unsigned l1Acceptable = 7;
    bool roleBasedError = true;  // Device Capabilities bit 15
    bool clockPm = true;
    bool ltr = true;
    bool slotImplemented = false;  // downstream ports with a slot
    // Extended capabilities.
    bool dsn = true;
    uint64_t serialNumber = 0;
    bool l1ss = true;
    uint32_t l1ssCapabilities = 0x0028A01F;  // all substates, CMRT 0xA0, T_POWER_ON 10 x 10 us
    bool ltrExtended = true;
    bool ptm = false;
};

struct FunctionSpec {
    FunctionIdentity identity;
    std::vector<BarSpec> bars;
    bool bridge = false;     // type 1 header
    bool powerManagement = true;
    bool noSoftReset = true;  // D3hot -> D0 keeps the configuration
    MsiSpec msi;
    MsixSpec msix;
    PcieSpec pcie;
};

// What a device model answers for accesses to its BARs (outside the MSI-X table and PBA).
class BarHandler {
public:
    virtual ~BarHandler() = default;
    virtual uint64_t barRead(unsigned bar, uint64_t offset, unsigned bytes) = 0;
    virtual void barWrite(unsigned bar, uint64_t offset, unsigned bytes, uint64_t value) = 0;
};

// The state of the link below a downstream port (or root port), shared by both ends.
struct LinkState {
    unsigned speed = 0;  // 0 while down
    unsigned width = 0;
    int64_t trainingUntil = -1;  // virtual 100 ns; -1 = not training
    bool stalled = false;        // training never completes (injected, or nothing below the port)
    // Injection: how long a training takes, and whether the next trainings stall.
    int64_t trainingTime100ns = 20;  // 2 us
    bool stallTraining = false;
    uint64_t trainings = 0;
};

class PciFunction {
public:
    static constexpr uint32_t kConfigBytes = 4096;  // PCI Express extended space
    static constexpr uint8_t kPmCapability = 0x40;
    static constexpr uint8_t kMsiCapability = 0x50;
    static constexpr uint8_t kPcieCapability = 0x70;
    static constexpr uint8_t kMsixCapability = 0xB0;
    static constexpr uint16_t kDsnCapability = 0x100;
    static constexpr uint16_t kLtrCapability = 0x110;
    static constexpr uint16_t kL1ssCapability = 0x120;
    static constexpr uint16_t kPtmCapability = 0x130;

    // An endpoint with power management, 64-bit MSI and a PCI Express capability.
    explicit PciFunction(const FunctionIdentity& identity, std::vector<BarSpec> bars = {});
    explicit PciFunction(FunctionSpec spec);
    virtual ~PciFunction();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    // ---- configuration space
    uint8_t read8(uint32_t offset) const;
    uint16_t read16(uint32_t offset) const;
    uint32_t read32(uint32_t offset) const;
    void read(uint32_t offset, void* out, uint32_t bytes) const;
    void write32(uint32_t offset, uint32_t value);
    void write16(uint32_t offset, uint16_t value);
    void write8(uint32_t offset, uint8_t value);

    // A removed function reads all ones, as the bus returns for a missing device.
    void setPresent(bool present);
    bool present() const { return present_; }
    // Function-level reset (or a conventional reset by the platform): the header returns to
    // its power-on values (command and BARs cleared, MSI/MSI-X disabled, D0).
    void reset();
    uint64_t barAddress(unsigned index) const;
    uint64_t barSize(unsigned index) const;

    // Attaches the function as bus/slot of the machine's bus data (StorPortGetBusData).
    void attach(uint32_t bus, uint32_t slot);

    // Model side: sets read-only register bits the device itself defines.
    // They survive a reset.
    void poke32(uint32_t offset, uint32_t value);

    const FunctionSpec& spec() const { return spec_; }
    bool isBridge() const { return spec_.bridge; }
    uint16_t command() const { return static_cast<uint16_t>(raw32(0x04)); }
    unsigned powerState() const;  // 0 = D0, 3 = D3hot
    bool memoryDecodeEnabled() const;
    bool busMasterEnabled() const;
    uint64_t resets() const { return resets_; }

    // ---- memory space
    // True when the address falls in one of the function's BARs and the function decodes it
    // (present, memory space enabled, D0).
    bool decodes(uint64_t address, unsigned* bar = nullptr, uint64_t* offset = nullptr) const;
    uint64_t mmioRead(uint64_t address, unsigned bytes);
    void mmioWrite(uint64_t address, unsigned bytes, uint64_t value);
    void setBarHandler(BarHandler* handler) { handler_ = handler; }

    // ---- messages
    // The device asks for interrupt vector n: MSI-X (entry n), MSI (vector n within the
    // enabled count), or INTx. Masked vectors become pending and are sent when unmasked.
    void raiseInterrupt(unsigned vector);
    bool msixEnabled() const;
    bool msiEnabled() const;
    bool msixEntryMasked(unsigned entry) const;
    bool msixPending(unsigned entry) const;
    uint64_t msixEntryAddress(unsigned entry) const;
    uint32_t msixEntryData(unsigned entry) const;
    bool intxAsserted() const { return intx_; }
    void clearIntx();
    uint64_t droppedMessages() const { return droppedMessages_; }

    // ---- DMA as a bus master: the host pointer of a physical range (null when bus mastering
    // is off or the range is not simulated memory; the latter stops the machine).
    void* dma(uint64_t physical, size_t bytes);

    // ---- topology
    PciBusNode* secondary() const { return secondary_.get(); }
    PciBusNode* bus() const { return bus_; }
    PciFunction* upstreamBridge() const;
    // The link above this function (from the downstream port it hangs off), if any.
    LinkState* upstreamLink() const;
    // The link this downstream port or root port drives.
    LinkState& link() { return link_; }
    unsigned device() const { return device_; }
    unsigned function() const { return function_; }

    // ---- bridge view (type 1)
    uint8_t secondaryBus() const { return static_cast<uint8_t>(raw32(0x18) >> 8); }
    uint8_t subordinateBus() const { return static_cast<uint8_t>(raw32(0x18) >> 16); }
    bool windowContains(uint64_t address) const;

protected:
    // Device models override to see their registers change (called after every config write).
    virtual void configWritten(uint32_t /*dword*/) {}

    // Moves on whenever anything that decides which function answers a memory address may
    // have changed (any function's configuration space, presence or place): what a fabric
    // decoded under one value holds while the value stays.
    static uint64_t decodeEpoch() { return s_decodeEpoch.load(std::memory_order_relaxed); }

private:
    friend class PciBusNode;
    friend class PciFabric;
    static inline std::atomic<uint64_t> s_decodeEpoch{0};
    static void decodingChanged() { s_decodeEpoch.fetch_add(1, std::memory_order_relaxed); }
    void powerOn();
    void layOut();
    uint32_t raw32(uint32_t offset) const;
    void put32(uint32_t offset, uint32_t value);
    void put16(uint32_t offset, uint16_t value);
    void setMask(uint32_t offset, uint32_t bytes, uint64_t writable, uint64_t w1c = 0);
    void writeDword(uint32_t dword, uint32_t value, uint32_t byteEnables);
    void afterWrite(uint32_t dword, uint32_t old);
    void refreshLinkStatus() const;
    int barIndexAt(unsigned reg) const;  // spec index of the BAR whose low dword is register reg
    void deliver(uint64_t address, uint32_t data);
    void retrainLink();
    void sendPendingMsix();
    uint32_t msixWord(unsigned entry, unsigned word) const;

    FunctionSpec spec_;
    std::array<uint8_t, kConfigBytes> space_{};
    std::array<uint8_t, kConfigBytes> writable_{};
    std::array<uint8_t, kConfigBytes> w1c_{};
    std::vector<std::pair<uint32_t, uint32_t>> pokes_;
    std::vector<unsigned> barRegs_;  // register index (0..5) of each spec BAR's low dword
    std::vector<uint32_t> msixTable_;  // 4 dwords per entry
    std::vector<uint64_t> msixPba_;
    uint32_t msiPending_ = 0;
    bool present_ = true;
    bool intx_ = false;
    BarHandler* handler_ = nullptr;
    std::unique_ptr<PciBusNode> secondary_;
    PciBusNode* bus_ = nullptr;
    unsigned device_ = 0;
    unsigned function_ = 0;
    mutable LinkState link_;
    // Addresses decodes() answered (drivers ring the same doorbells again and again, a
    // bridge sees those of every function below it), each in the slot its address hashes
    // to, valid while decodeEpoch() stays what it was when they were kept.
    struct DecodeMemo {
        uint64_t address = 0;
        uint64_t offset = 0;
        unsigned bar = 0;
        bool hit = false;
    };
    static constexpr size_t kDecodeMemoSlots = 32;
    static size_t decodeSlot(uint64_t address) {
        return static_cast<size_t>((address >> 2) ^ (address >> 12) ^ (address >> 17)) & (kDecodeMemoSlots - 1);
    }
    mutable std::array<DecodeMemo, kDecodeMemoSlots> decodeMemo_{};
    mutable uint64_t decodeMemoEpoch_ = ~uint64_t{0};
    bool decodeWalk(uint64_t address, unsigned* bar, uint64_t* offset) const;
    uint64_t resets_ = 0;
    uint64_t droppedMessages_ = 0;
};

// The functions behind one bridge (or on the root bus): device d, function f. A bus below a
// PCI Express downstream port decodes device 0 only.
class PciBusNode {
public:
    PciBusNode(PciFabric* fabric, PciFunction* bridge) : fabric_(fabric), bridge_(bridge) {}
    PciFunction* find(unsigned device, unsigned function) const;
    const std::vector<std::shared_ptr<PciFunction>>& functions() const { return functions_; }
    PciFunction* bridge() const { return bridge_; }
    PciFabric* fabric() const { return fabric_; }
    bool belowPort() const;

private:
    friend class PciFabric;
    PciFabric* fabric_;
    PciFunction* bridge_;
    std::vector<std::shared_ptr<PciFunction>> functions_;
};

}  // namespace hbxhw::pci
