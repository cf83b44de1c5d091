// A Serial ATA host bus adapter as AHCI 1.3.1 describes it, with a SATA disk
// (or nothing) on each implemented port.
//
// The generic host control registers and the per-port registers sit in ABAR;
// the host builds command lists, command tables with their command FIS and
// PRD tables, and received-FIS areas in its own memory, and the HBA reaches
// them by DMA. Each port walks its command list in the order the host issued
// slots, sends the command FIS to its disk, moves data through the PRD table
// (never past its last entry: a device that has more data than the table
// holds is an overflow, a write the table cannot feed fails at the device)
// and posts the FISes the device answers with: Register D2H, PIO Setup, DMA
// Setup and Set Device Bits for native command queuing.
//
// Errors stop a port as the standard says: a task-file error (a D2H or SDB FIS
// with ERR) or a fatal error (interface, host bus data or host bus fatal,
// overflow) leaves PxCI and PxSACT as they were and the port issues nothing more
// until the host clears PxCMD.ST. The link comes and goes with COMRESET
// (PxSCTL.DET), hot plug and link power states, each on the machine's virtual
// clock, and PxSSTS shows where it is.
//
// The model holds the host to the standard: what the host does wrong (ST set
// without FRE, a slot issued while ST is clear, a command FIS that is not a
// Register H2D FIS, an odd PRD byte count...) is recorded as a host fault
// (hostFaults()), so a test can tell a driver bug from a device error.
// Interrupts leave through a sink: the HBA says "message n" (MSI, one per port
// or one for all) or sets the INTx line level.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hw/ahci/SataDisk.h"
#include "hw/ahci/SataOptical.h"
#include "os/hal/MmioSpace.h"

namespace hbxhw::ahci {

// Generic host control register offsets.
namespace reg {
inline constexpr uint32_t CAP = 0x00;
inline constexpr uint32_t GHC = 0x04;
inline constexpr uint32_t IS = 0x08;
inline constexpr uint32_t PI = 0x0C;
inline constexpr uint32_t VS = 0x10;
inline constexpr uint32_t CCC_CTL = 0x14;
inline constexpr uint32_t CCC_PORTS = 0x18;
inline constexpr uint32_t EM_LOC = 0x1C;
inline constexpr uint32_t EM_CTL = 0x20;
inline constexpr uint32_t CAP2 = 0x24;
inline constexpr uint32_t BOHC = 0x28;
inline constexpr uint32_t kPortBase = 0x100;
inline constexpr uint32_t kPortStride = 0x80;
// Per-port register offsets within a port's block.
inline constexpr uint32_t PxCLB = 0x00;
inline constexpr uint32_t PxCLBU = 0x04;
inline constexpr uint32_t PxFB = 0x08;
inline constexpr uint32_t PxFBU = 0x0C;
inline constexpr uint32_t PxIS = 0x10;
inline constexpr uint32_t PxIE = 0x14;
inline constexpr uint32_t PxCMD = 0x18;
inline constexpr uint32_t PxTFD = 0x20;
inline constexpr uint32_t PxSIG = 0x24;
inline constexpr uint32_t PxSSTS = 0x28;
inline constexpr uint32_t PxSCTL = 0x2C;
inline constexpr uint32_t PxSERR = 0x30;
inline constexpr uint32_t PxSACT = 0x34;
inline constexpr uint32_t PxCI = 0x38;
inline constexpr uint32_t PxSNTF = 0x3C;
inline constexpr uint32_t PxFBS = 0x40;
inline constexpr uint32_t PxDEVSLP = 0x44;
constexpr uint32_t port(unsigned p, uint32_t r) { return kPortBase + p * kPortStride + r; }
}  // namespace reg

// Register bits.
namespace bit {
// CAP
inline constexpr uint32_t CapSxs = 1u << 5;
inline constexpr uint32_t CapPsc = 1u << 13;
inline constexpr uint32_t CapSsc = 1u << 14;
inline constexpr uint32_t CapPmd = 1u << 15;
inline constexpr uint32_t CapSam = 1u << 18;
inline constexpr uint32_t CapSclo = 1u << 24;
inline constexpr uint32_t CapSal = 1u << 25;
inline constexpr uint32_t CapSalp = 1u << 26;
inline constexpr uint32_t CapSss = 1u << 27;
inline constexpr uint32_t CapSsntf = 1u << 29;
inline constexpr uint32_t CapSncq = 1u << 30;
inline constexpr uint32_t CapS64a = 1u << 31;
// CAP2
inline constexpr uint32_t Cap2Apst = 1u << 2;
inline constexpr uint32_t Cap2Sds = 1u << 3;
inline constexpr uint32_t Cap2Sadm = 1u << 4;
inline constexpr uint32_t Cap2Deso = 1u << 5;
// GHC
inline constexpr uint32_t GhcHr = 1u << 0;
inline constexpr uint32_t GhcIe = 1u << 1;
inline constexpr uint32_t GhcMrsm = 1u << 2;
inline constexpr uint32_t GhcAe = 1u << 31;
// PxIS / PxIE
inline constexpr uint32_t IsDhrs = 1u << 0;
inline constexpr uint32_t IsPss = 1u << 1;
inline constexpr uint32_t IsDss = 1u << 2;
inline constexpr uint32_t IsSdbs = 1u << 3;
inline constexpr uint32_t IsUfs = 1u << 4;
inline constexpr uint32_t IsDps = 1u << 5;
inline constexpr uint32_t IsPcs = 1u << 6;
inline constexpr uint32_t IsDmps = 1u << 7;
inline constexpr uint32_t IsPrcs = 1u << 22;
inline constexpr uint32_t IsIpms = 1u << 23;
inline constexpr uint32_t IsOfs = 1u << 24;
inline constexpr uint32_t IsInfs = 1u << 26;
inline constexpr uint32_t IsIfs = 1u << 27;
inline constexpr uint32_t IsHbds = 1u << 28;
inline constexpr uint32_t IsHbfs = 1u << 29;
inline constexpr uint32_t IsTfes = 1u << 30;
inline constexpr uint32_t IsCpds = 1u << 31;
inline constexpr uint32_t IsFatal = IsIfs | IsHbds | IsHbfs | IsTfes | IsOfs;
// PxCMD
inline constexpr uint32_t CmdSt = 1u << 0;
inline constexpr uint32_t CmdSud = 1u << 1;
inline constexpr uint32_t CmdPod = 1u << 2;
inline constexpr uint32_t CmdClo = 1u << 3;
inline constexpr uint32_t CmdFre = 1u << 4;
inline constexpr uint32_t CmdFr = 1u << 14;
inline constexpr uint32_t CmdCr = 1u << 15;
inline constexpr uint32_t CmdHpcp = 1u << 18;
inline constexpr uint32_t CmdAlpe = 1u << 26;
inline constexpr uint32_t CmdAsp = 1u << 27;
// PxSERR
inline constexpr uint32_t SerrErrI = 1u << 0;
inline constexpr uint32_t SerrErrM = 1u << 1;
inline constexpr uint32_t SerrErrT = 1u << 8;
inline constexpr uint32_t SerrErrC = 1u << 9;
inline constexpr uint32_t SerrErrP = 1u << 10;
inline constexpr uint32_t SerrErrE = 1u << 11;
inline constexpr uint32_t SerrDiagN = 1u << 16;
inline constexpr uint32_t SerrDiagC = 1u << 21;
inline constexpr uint32_t SerrDiagH = 1u << 22;
inline constexpr uint32_t SerrDiagX = 1u << 26;
}  // namespace bit

// Interface power management states (PxSSTS.IPM) and their PxCMD.ICC requests.
enum class LinkPower : uint8_t { Active = 1, Partial = 2, Slumber = 6, DevSleep = 8 };

// Errors a test injects into the next command a port transfers.
enum class PortError {
    InterfaceFatal,    // IFS: the SATA link failed under the transfer
    InterfaceNonFatal, // INFS: a recovered link error; the command goes on
    HostBusData,       // HBDS: a data error reading or writing host memory
    HostBusFatal,      // HBFS: the host bus refused the HBA's access
    Overflow,          // OFS: the device sent more than the PRD table holds
};

struct AhciTiming {  // 100 ns units
    int64_t hbaReset = 1'000;          // GHC.HR to done
    int64_t engineStop = 100;          // ST or FRE clear to CR or FR clear
    int64_t linkUp = 1'000;            // COMRESET released (or COMINIT) to PHY ready
    int64_t deviceReady = 10'000;      // PHY ready to the device's signature FIS
    int64_t fisDelay = 20;             // a command FIS to the device's first answer
    int64_t partialEntry = 20, partialExit = 100;
    int64_t slumberEntry = 100, slumberExit = 10'000;
    int64_t devSleepEntry = 1'000, devSleepExit = 200'000;
};

struct AhciConfig {
    uint32_t portsImplemented = 0x3F;  // PI
    unsigned commandSlots = 32;        // 1..32; CAP.NCS = slots - 1
    unsigned interfaceSpeed = 3;       // CAP.ISS
    bool staggeredSpinUp = true;       // CAP.SSS: ports wait for PxCMD.SUD
    bool ahciOnly = true;              // CAP.SAM: GHC.AE reads 1 and is fixed
    bool devSleep = true;              // CAP2.SDS and PxDEVSLP.DSP
    uint32_t hotPlugPorts = 0xFFFFFFFF;  // PxCMD.HPCP by port; an internal port has it clear
    bool notificationRegister = false;   // CAP.SSNTF: PxSNTF records the notifying port-multiplier ports
    AhciTiming timing;
    std::map<unsigned, SataDiskConfig> disks;  // by port
    std::map<unsigned, SataOpticalConfig> opticals;  // optical drives by port (a port holds one device)
};

class AhciHba : public hbxos::MmioHandler {
public:
    static constexpr uint64_t kAbarSize = 0x1100;  // 32 ports

    explicit AhciHba(AhciConfig config);
    ~AhciHba() override;
    AhciHba(const AhciHba&) = delete;
    AhciHba& operator=(const AhciHba&) = delete;

    const AhciConfig& config() const { return config_; }
    // For a host without a PCI function in front (the register-level tests): claims ABAR at
    // `physical` in the machine's MMIO space.
    void mapAbar(uint64_t physical);

    // The disk on a port, present or pulled (null when the port never had one).
    SataDisk* disk(unsigned port);
    // The optical drive on a port, or null.
    SataOptical* optical(unsigned port);
    // A zero-power bay's switch: the drive loses its power (and leaves the link) or gets it
    // back (and announces itself with COMINIT).
    void setDevicePower(unsigned port, bool on);

    // ---- interrupts and DMA, supplied by the bus model
    void setMessageSink(std::function<void(unsigned vector)> sink) { messageSink_ = std::move(sink); }
    void setIntxSink(std::function<void(bool asserted)> sink) { intxSink_ = std::move(sink); }
    // Messages the host granted (0: INTx). With fewer than the ports need, every port
    // shares message 0 and GHC.MRSM says so.
    void setMessages(unsigned granted);
    // Host memory for the HBA's bus-master accesses; null: the access failed on the bus.
    // Default: the machine's memory.
    void setDma(std::function<void*(uint64_t physical, size_t bytes)> dma) { dma_ = std::move(dma); }
    bool intxAsserted() const { return intx_; }
    uint64_t messagesSent() const { return messagesSent_; }

    // ---- events from outside the registers
    void unplug(unsigned port);  // the disk leaves the port
    void plug(unsigned port);    // it comes back (COMINIT)
    // The next `times` commands the port transfers meet the error.
    void injectError(unsigned port, PortError error, unsigned times = 1);
    // The device on the port sends a Set Device Bits FIS with the Notification and Interrupt
    // bits (what a drive with asynchronous notification enabled sends at a media or device
    // event), from port-multiplier port pmPort (0 to 15). False when the FIS cannot be
    // received: no device, link down, or FIS receive off.
    bool sendNotification(unsigned port, unsigned pmPort = 0);
    // Power is cut and comes back: every disk's cache meets its power-loss fate, and the
    // HBA and its links start as at power on.
    void powerCycle();
    // A reset of the whole function from outside (function-level or conventional).
    void functionReset();

    // ---- observation
    const std::vector<std::string>& hostFaults() const { return hostFaults_; }
    void clearHostFaults() { hostFaults_.clear(); }
    LinkPower linkPower(unsigned port) const;
    // How often the port's link entered DevSleep (by PxCMD.ICC or by the HBA's own idle timer).
    uint64_t devSleepEntries(unsigned port) const;

    // MmioHandler
    uint64_t mmioRead(uint64_t offset, unsigned bytes) override;
    void mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override;

private:
    enum class Link { NoDevice, Resetting, Establishing, Up, Offline };
    // What a scheduled event belongs to: the port's registers (dropped only by a reset of the
    // HBA), the link (dropped as well by COMRESET and unplug) or the commands of the engine
    // (dropped as well when the host clears PxCMD.ST).
    enum class Scope { Port, Link, Command };
    struct Port {
        unsigned index = 0;
        uint64_t clb = 0, fb = 0;
        uint32_t is = 0, ie = 0, cmd = 0, tfd = 0x7F, sig = 0xFFFFFFFF;
        uint32_t sctl = 0, serr = 0, sact = 0, ci = 0, sntf = 0, fbs = 0, devslp = 0;
        unsigned currentSlot = 0;  // PxCMD.CCS
        Link link = Link::NoDevice;
        unsigned speed = 0;
        LinkPower power = LinkPower::Active;
        bool powerChanging = false;
        uint64_t slumberEntries = 0;  // each entry into Slumber starts its own DevSleep idle wait
        uint64_t devSleepEntries = 0;
        std::unique_ptr<SataDisk> disk;
        bool present = false;
        uint64_t portGeneration = 0;
        uint64_t linkGeneration = 0;
        uint64_t commandGeneration = 0;
        int64_t comresetAt = 0;
        uint32_t issued = 0;      // slots sent to the device whose PxCI bit is still set
        bool nonQueuedBusy = false;
        uint32_t deviceTags = 0;  // queued commands the device holds
        bool stopped = false;     // an error stopped the engine until ST is cleared
        unsigned nextSlot = 0;
        int sending = -1;         // the slot whose command FIS is on its way to the device
        bool srst = false;
        std::deque<PortError> injected;
    };
    struct Slot;  // a command header and its command FIS

    Port* port(unsigned index);
    uint32_t capValue() const;
    uint32_t cap2Value() const;
    uint32_t readGlobal(uint32_t offset);
    void writeGlobal(uint32_t offset, uint32_t value);
    uint32_t readPort(uint32_t offset);
    void writePort(uint32_t offset, uint32_t value);
    void writeCmd(Port& p, uint32_t value);
    void writeSctl(Port& p, uint32_t value);
    void startEngine(Port& p);
    void stopEngine(Port& p);
    void requestPower(Port& p, unsigned icc, bool byHost);
    void enteredPower(Port& p, LinkPower target);
    bool portIdle(const Port& p) const;
    uint32_t sstsValue(const Port& p) const;
    uint32_t portIs(const Port& p) const;
    unsigned linkSpeed(const Port& p) const;
    void hostFault(const Port* p, std::string what);
    void slotFault(const Port& p, unsigned slot, const std::string& what);

    void powerOn();
    void hbaReset();
    void resetPortRegisters(Port& p);
    void startComreset(Port& p);
    void releaseComreset(Port& p);
    void bringUp(Port& p);
    void establishLink(Port& p);
    void linkDown(Port& p, bool comesBack);
    void deviceSignature(Port& p);

    void kick(Port& p);
    void issue(Port& p, unsigned slot);
    void runCommand(Port& p, unsigned slot);
    void runQueued(Port& p, unsigned slot, const Slot& s, const AtaCommand& cmd, const AtaPlan& plan,
                   const std::vector<uint8_t>& out);
    void controlFis(Port& p, unsigned slot, const Slot& s);
    bool readSlot(Port& p, unsigned slot, Slot* out);
    bool injected(Port& p, unsigned slot);
    // PRD table walks: the bytes it describes, and data moved to or from host memory (never
    // past its end). False when host memory failed (HBFS has been raised).
    bool prdTotal(Port& p, unsigned slot, const Slot& s, uint64_t* bytes);
    bool prdMove(Port& p, unsigned slot, const Slot& s, uint8_t* data, uint64_t bytes, bool toHost);
    void setPrdbc(Port& p, unsigned slot, uint32_t bytes);
    void finishNonQueued(Port& p, unsigned slot, const Slot& s, const AtaPlan& plan, AtaResult result);
    void finishQueued(Port& p, unsigned slot, const Slot& s, uint8_t tag, const AtaCommand& cmd, AtaResult result);
    void fatal(Port& p, unsigned slot, uint32_t isBit, uint32_t serrBits);
    void stopOnError(Port& p, unsigned slot);
    // Data to the host through the slot's PRD table; false when it did not all fit (OFS) or
    // host memory failed.
    bool deliver(Port& p, unsigned slot, const Slot& s, std::vector<uint8_t>& data);
    // The engine stops: a command FIS not yet sent stays in PxCI for after the recovery.
    void halt(Port& p);
    // False when the command ends without a status (never, link lost, device gone).
    bool commandFate(Port& p, const AtaResult& result);
    void becameIdle(Port& p);

    // The FISes the device sends, posted in the received-FIS area; raiseBits (with the FIS's I bit)
    // go to PxIS once the FIS is in place.
    void postD2h(Port& p, uint8_t status, uint8_t error, uint64_t lba, uint8_t device, uint16_t count,
                 uint32_t raiseBits);
    void postPioSetup(Port& p, uint8_t endStatus, uint8_t error, uint16_t bytes);
    void postDmaSetup(Port& p, uint8_t tag, uint32_t bytes, bool toHost);
    void postSdb(Port& p, uint8_t status, uint8_t error, uint32_t completed, uint32_t alsoRaise);
    void postFis(Port& p, uint32_t offset, const uint8_t* fis, size_t bytes);
    void* dma(uint64_t physical, size_t bytes);

    void raise(Port& p, uint32_t bits);
    void updateInterrupts();
    void sendMessage(unsigned port);
    void setIntx(bool level);

    template <class F>
    void later(Port& p, Scope scope, int64_t delay, F fn);

    AhciConfig config_;
    std::array<Port, 32> ports_{};
    uint64_t abar_ = 0;
    uint32_t ghc_ = 0;
    uint32_t is_ = 0;
    uint32_t pendingPorts_ = 0;  // ports whose PxIS & PxIE was non-zero at the last look
    bool resetting_ = false;
    uint64_t generation_ = 0;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    std::function<void(unsigned)> messageSink_;
    std::function<void(bool)> intxSink_;
    std::function<void*(uint64_t, size_t)> dma_;
    unsigned messages_ = 0;
    bool intx_ = false;
    uint64_t messagesSent_ = 0;
    std::vector<std::string> hostFaults_;
};

}  // namespace hbxhw::ahci
