/*
 * Runs ATA commands on an AHCI host bus adapter by programming its memory-mapped registers and
 * polling for the result. start switches the adapter to AHCI mode, allocates memory and brings up
 * each implemented port, keeping those that show an ATA signature. execute then builds one command
 * in slot 0, issues it, waits in the machine's virtual time and turns the registers and received
 * FIS into an outcome. The command table and bounce buffer are shared by all ports, so only one
 * command can be in flight at a time. After a timeout or error the port is restarted through
 * startPort.
 */
#include "UefiAhci.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "os/hal/MmioSpace.h"

namespace efisim {

namespace {

// Register offsets and bits as AHCI lays them out.
constexpr uint32_t kCap = 0x00;
constexpr uint32_t kGhc = 0x04;
constexpr uint32_t kPi = 0x0C;
constexpr uint32_t kClb = 0x00, kClbu = 0x04, kFb = 0x08, kFbu = 0x0C, kIs = 0x10, kIe = 0x14, kCmd = 0x18,
                   kTfd = 0x20, kSig = 0x24, kSsts = 0x28, kSctl = 0x2C, kSerr = 0x30, kCi = 0x38;
constexpr uint32_t kGhcAe = 1u << 31;
constexpr uint32_t kCapSss = 1u << 27;
constexpr uint32_t kCmdSt = 1u << 0, kCmdSud = 1u << 1, kCmdPod = 1u << 2, kCmdFre = 1u << 4,
                   kCmdFr = 1u << 14, kCmdCr = 1u << 15;
constexpr uint32_t kIsDhrs = 1u << 0, kIsPss = 1u << 1, kIsOfs = 1u << 24, kIsIfs = 1u << 27,
                   kIsHbds = 1u << 28, kIsHbfs = 1u << 29, kIsTfes = 1u << 30;
// Interface and host bus errors, after which the link is reset. The task file error is kept out of
// this group because there the device itself reports a failed command.
constexpr uint32_t kIsBroken = kIsOfs | kIsIfs | kIsHbds | kIsHbfs;
constexpr uint8_t kStatusErr = 0x01, kStatusDrq = 0x08, kStatusDf = 0x20, kStatusBsy = 0x80;
constexpr uint32_t kAtaSignature = 0x00000101;

constexpr uint32_t kPage = 4096;
// Virtual time limits (100 ns units).
constexpr int64_t kEngineLimit = 5'000'000;     // 500 ms for a DMA engine to stop
constexpr int64_t kLinkLimit = 100'000;         // 10 ms for the PHY after COMRESET or spin-up
constexpr int64_t kReadyLimit = 310'000'000;    // 31 s for a spinning disk to answer
constexpr int64_t kCommandLimit = 300'000'000;  // 30 s when the caller names no timeout
constexpr int64_t kComresetHold = 10'000;       // DET=1 held 1 ms, as COMRESET must be

}  // namespace

// Touches no hardware; the adapter is first accessed in start.
ModelAhciTarget::ModelAhciTarget(hbxos::Machine& machine, uint64_t abar) : machine_(machine), abar_(abar) {}

ModelAhciTarget::~ModelAhciTarget()
{
    // Every engine stopped, so that nothing of the HBA reaches memory given back.
    for (unsigned port = 0; port < 32; ++port) {
        // A command list is assigned only in startPort, so this picks out the ports whose engines
        // were given addresses in our memory.
        if (ports32_[port].commandList != nullptr) {
            stopEngines(port);
        }
    }
    for (void* p : blocks_) {
        machine_.freeBuffer(p);
    }
}

uint32_t ModelAhciTarget::read32(uint32_t offset)
{
    return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(abar_ + offset, 4));
}

void ModelAhciTarget::write32(uint32_t offset, uint32_t value)
{
    hbxos::MmioSpace::instance().write(abar_ + offset, 4, value);
}

// Zeroed memory the adapter can reach by DMA. Page alignment more than covers what AHCI demands: 1
// KiB for a command list, 256 bytes for the received FIS area and 128 for a command table. Blocks
// stay allocated until the destructor, so restarting a port reuses its page.
uint8_t* ModelAhciTarget::memory(size_t bytes)
{
    void* p = machine_.allocateContiguousBuffer(bytes);
    if (p == nullptr || machine_.physicalAddress(p) % kPage != 0) {
        throw std::runtime_error("no page-aligned contiguous memory for the AHCI command lists");
    }
    blocks_.push_back(p);
    std::memset(p, 0, bytes);
    return static_cast<uint8_t*>(p);
}

// The order is AHCI's: the command engine must be seen stopped before FIS reception may be
// switched off. Each wait has its own 500 ms limit, and a false return means an engine still runs
// and its addresses must not be changed.
bool ModelAhciTarget::stopEngines(unsigned port)
{
    portWrite(port, kCmd, portRead(port, kCmd) & ~kCmdSt);
    if (!machine_.runUntil([&] { return (portRead(port, kCmd) & kCmdCr) == 0; }, kEngineLimit)) {
        return false;
    }
    portWrite(port, kCmd, portRead(port, kCmd) & ~kCmdFre);
    return machine_.runUntil([&] { return (portRead(port, kCmd) & kCmdFr) == 0; }, kEngineLimit);
}

bool ModelAhciTarget::startPort(unsigned port, bool comreset)
{
    Port& p = ports32_[port];
    // Set again only at the very end, so a failure at any step below leaves the port refusing
    // commands in execute.
    p.started = false;
    if (!stopEngines(port)) {
        return false;
    }
    if (p.commandList == nullptr) {
        // One page serves both structures: the command list takes 32 slots of 32 bytes, 1024 in
        // all, and the received FIS area follows it.
        uint8_t* page = memory(kPage);
        p.commandList = page;
        p.received = page + 1024;
    }
    const uint64_t list = machine_.physicalAddress(p.commandList);
    const uint64_t received = machine_.physicalAddress(p.received);
    portWrite(port, kClb, static_cast<uint32_t>(list));
    portWrite(port, kClbu, static_cast<uint32_t>(list >> 32));
    portWrite(port, kFb, static_cast<uint32_t>(received));
    portWrite(port, kFbu, static_cast<uint32_t>(received >> 32));
    // No interrupts are used; completion is found by polling. The error and status registers are
    // cleared by writing ones.
    portWrite(port, kIe, 0);
    portWrite(port, kSerr, 0xFFFFFFFFu);
    portWrite(port, kIs, 0xFFFFFFFFu);
    // Reception is on before the link comes up, so that the FIS carrying the device's signature
    // has somewhere to land.
    portWrite(port, kCmd, portRead(port, kCmd) | kCmdFre);
    uint32_t cmd = portRead(port, kCmd);
    // With staggered spin-up the adapter leaves a device idle until its port is told to spin up.
    if ((read32(kCap) & kCapSss) != 0 && (cmd & kCmdSud) == 0) {
        portWrite(port, kCmd, cmd | kCmdSud | kCmdPod);
    }
    if (comreset) {
        const uint32_t control = portRead(port, kSctl) & ~0xFu;
        portWrite(port, kSctl, control | 1);
        machine_.advance(kComresetHold);
        portWrite(port, kSctl, control);
    }
    // DET value 3 means a device is present and communication is established.
    if (!machine_.runUntil([&] { return (portRead(port, kSsts) & 0xF) == 3; }, kLinkLimit)) {
        return false;  // no device, or its link did not come up
    }
    if (!machine_.runUntil([&] { return (portRead(port, kTfd) & (kStatusBsy | kStatusDrq)) == 0; }, kReadyLimit)) {
        return false;
    }
    // Bringing the link up leaves error bits behind. They are cleared before the command engine
    // starts, which in turn waits until the device is neither busy nor requesting data.
    portWrite(port, kSerr, 0xFFFFFFFFu);
    portWrite(port, kIs, 0xFFFFFFFFu);
    portWrite(port, kCmd, portRead(port, kCmd) | kCmdSt);
    p.started = true;
    return true;
}

bool ModelAhciTarget::start()
{
    if (started_) {
        return true;
    }
    const uint32_t cap = read32(kCap);
    // All ones means nothing answers at this address. Nothing has been allocated yet, so start can
    // be called again later.
    if (cap == 0xFFFFFFFFu) {
        return false;
    }
    if ((read32(kGhc) & kGhcAe) == 0) {
        write32(kGhc, read32(kGhc) | kGhcAe);
    }
    table_ = memory(kPage);
    bounce_ = memory(kMaxTransfer);
    const uint32_t implemented = read32(kPi);
    for (unsigned port = 0; port < 32; ++port) {
        if ((implemented & (1u << port)) == 0) {
            continue;
        }
        if (startPort(port, false) && portRead(port, kSig) == kAtaSignature) {
            ports_.push_back(static_cast<uint16_t>(port));
        } else if (ports32_[port].commandList != nullptr) {
            stopEngines(port);  // no ATA device: the port is left alone
            ports32_[port].started = false;
        }
    }
    // Also set when no port had an ATA device; later calls then return true without scanning
    // again.
    started_ = true;
    return true;
}

bool ModelAhciTarget::resetPort(uint16_t port)
{
    // Only ports that start accepted can be reset, so an empty port or a non-ATA device is refused
    // without touching it.
    if (port >= 32 || std::find(ports_.begin(), ports_.end(), port) == ports_.end()) {
        return false;
    }
    return startPort(port, true) && portRead(port, kSig) == kAtaSignature;
}

// The registers as the device's last FIS left them: a Register FIS when one
// came (every command but a PIO read ends with one), else the PIO Setup FIS,
// whose ending status is the one that counts.
void ModelAhciTarget::statusFromFis(unsigned port, EFI_ATA_STATUS_BLOCK* status)
{
    // Must run before the port is restarted, because startPort clears this register.
    const uint32_t is = portRead(port, kIs);
    const uint8_t* fis = nullptr;
    uint8_t ending = 0;
    if ((is & kIsDhrs) != 0) {
        fis = ports32_[port].received + 0x40;
        ending = fis[2];
    } else if ((is & kIsPss) != 0) {
        fis = ports32_[port].received + 0x20;
        ending = fis[15];
    }
    // Without a FIS only status and error are known, and the other fields are left as the caller
    // had them. A task file value of 0x0451 gives status 0x51 and error 0x04.
    if (fis == nullptr) {
        const uint32_t tfd = portRead(port, kTfd);
        status->AtaStatus = static_cast<UINT8>(tfd);
        status->AtaError = static_cast<UINT8>(tfd >> 8);
        return;
    }
    status->AtaStatus = ending;
    status->AtaError = fis[3];
    status->AtaSectorNumber = fis[4];
    status->AtaCylinderLow = fis[5];
    status->AtaCylinderHigh = fis[6];
    status->AtaDeviceHead = fis[7];
    status->AtaSectorNumberExp = fis[8];
    status->AtaCylinderLowExp = fis[9];
    status->AtaCylinderHighExp = fis[10];
    status->AtaSectorCount = fis[12];
    status->AtaSectorCountExp = fis[13];
}

AtaCommandTarget::Outcome ModelAhciTarget::execute(uint16_t port, const EFI_ATA_COMMAND_BLOCK& command,
                                                   Direction direction, bool dma, void* data, uint32_t* length,
                                                   uint64_t timeout100ns, EFI_ATA_STATUS_BLOCK* status)
{
    (void)dma;  // the HBA moves PIO and DMA data alike through the PRD table
    // Read before `*length` is zeroed, so the early returns report nothing moved. `length` must be
    // valid even when there is no data.
    const uint32_t bytes = direction == Direction::None ? 0 : *length;
    *length = 0;
    // An odd byte count cannot be expressed, since a PRD entry describes an even number of bytes.
    if (port >= 32 || !ports32_[port].started || bytes > kMaxTransfer || bytes % 2 != 0 ||
        (bytes != 0 && data == nullptr)) {
        return Outcome::Failed;
    }
    Port& p = ports32_[port];
    if (direction == Direction::Out && bytes != 0) {
        std::memcpy(bounce_, data, bytes);
    }
    // The command table: a Register Host-to-Device FIS, then one PRD entry.
    std::memset(table_, 0, 0x80 + 16);
    uint8_t* fis = table_;
    fis[0] = 0x27;
    fis[1] = 0x80;  // a command, not a control write
    fis[2] = command.AtaCommand;
    fis[3] = command.AtaFeatures;
    fis[4] = command.AtaSectorNumber;
    fis[5] = command.AtaCylinderLow;
    fis[6] = command.AtaCylinderHigh;
    fis[7] = command.AtaDeviceHead;
    fis[8] = command.AtaSectorNumberExp;
    fis[9] = command.AtaCylinderLowExp;
    fis[10] = command.AtaCylinderHighExp;
    fis[11] = command.AtaFeaturesExp;
    fis[12] = command.AtaSectorCount;
    fis[13] = command.AtaSectorCountExp;
    uint32_t prdCount = 0;
    if (bytes != 0) {
        const uint64_t buffer = machine_.physicalAddress(bounce_);
        // The entry stores the byte count minus one: 512 bytes are written as 511.
        const uint32_t entry[4] = {static_cast<uint32_t>(buffer), static_cast<uint32_t>(buffer >> 32), 0,
                                   bytes - 1};
        std::memcpy(table_ + 0x80, entry, sizeof(entry));
        prdCount = 1;
    }
    const uint64_t tableAddress = machine_.physicalAddress(table_);
    // The low bits hold the FIS length in dwords, 5 for 20 bytes; bit 6 marks a write and the PRD
    // count starts at bit 16. A read with data gives 0x00010005, a write 0x00010045. The second
    // dword starts at zero because the adapter counts the transferred bytes there.
    const uint32_t header[8] = {5u | (direction == Direction::Out ? 1u << 6 : 0u) | prdCount << 16, 0,
                                static_cast<uint32_t>(tableAddress), static_cast<uint32_t>(tableAddress >> 32)};
    std::memcpy(p.commandList, header, sizeof(header));
    std::memset(p.received, 0, 256);
    // Stale bits would end the wait below at once or be taken for this command's result, so they
    // go before the command is issued.
    portWrite(port, kSerr, 0xFFFFFFFFu);
    portWrite(port, kIs, 0xFFFFFFFFu);
    portWrite(port, kCi, 1);

    // Zero and values above 30 s both become 30 s; 50,000,000 units, or 5 s, is used as given.
    const int64_t limit = timeout100ns == 0 || timeout100ns > uint64_t{kCommandLimit}
                              ? kCommandLimit
                              : static_cast<int64_t>(timeout100ns);
    // After an error the slot's bit can stay set, so the error bits must end the wait too.
    const bool ended = machine_.runUntil(
        [&] { return (portRead(port, kCi) & 1) == 0 || (portRead(port, kIs) & (kIsTfes | kIsBroken)) != 0; }, limit);
    if (!ended) {
        // Status first, restart second, as the restart wipes what is read here. If the restart
        // fails, the port refuses commands until resetPort succeeds in starting it.
        statusFromFis(port, status);
        startPort(port, true);  // the command is abandoned with the link
        return Outcome::TimedOut;
    }
    // Both registers are captured now because a restart below changes them.
    const uint32_t is = portRead(port, kIs);
    const uint32_t tfd = portRead(port, kTfd);
    statusFromFis(port, status);
    uint32_t moved = 0;
    std::memcpy(&moved, p.commandList + 4, 4);
    // The adapter's count is capped at the requested size, so the copy cannot run past the
    // caller's buffer. Data that arrived before an error is still delivered and counted.
    moved = std::min(moved, bytes);
    if (direction == Direction::In && moved != 0) {
        std::memcpy(data, bounce_, moved);
    }
    *length = moved;
    // Tested before the task file error, so when both are raised the outcome is Failed and the
    // link is reset.
    if ((is & kIsBroken) != 0) {
        startPort(port, true);
        return Outcome::Failed;
    }
    if ((is & kIsTfes) != 0 || (tfd & (kStatusErr | kStatusDf)) != 0) {
        // Status and error come from the task file captured at the failure; the remaining fields
        // keep what the FIS supplied.
        status->AtaStatus = static_cast<UINT8>(tfd);
        status->AtaError = static_cast<UINT8>(tfd >> 8);
        // The port stopped at the error: restarted, with a COMRESET only
        // when the device still holds the interface.
        startPort(port, (tfd & (kStatusBsy | kStatusDrq)) != 0);
        return Outcome::DeviceError;
    }
    return Outcome::Done;
}

}  // namespace efisim
