/*
 * Models an AHCI host bus adapter behind a memory-mapped register window. MMIO accesses are
 * decoded into global or per-port registers; a PxCI write starts the port engine, which picks a
 * slot, reads its command FIS, has the attached disk model run it, then moves data through the PRD
 * table and posts FISes that raise interrupts. Anything that takes time is a machine event tied to
 * generation counters, so a reset, link change or engine stop discards outdated work by bumping a
 * counter. Host protocol mistakes are recorded as host faults, and the caller decides whether the
 * operation still goes ahead.
 */
#include "hw/ahci/AhciHba.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "os/kernel/Machine.h"

namespace hbxhw::ahci {

namespace {

hbxos::Machine& machine() {
    auto* m = hbxos::Machine::current();
    if (!m) throw std::logic_error("AHCI model used without a machine");
    return *m;
}

// Received-FIS area offsets.
constexpr uint32_t kDmaSetupFis = 0x00;
// These offsets are added to PxFB when a FIS is stored, so each FIS type overwrites the previous
// one of its own type and leaves the others in place.
constexpr uint32_t kPioSetupFis = 0x20;
constexpr uint32_t kD2hFis = 0x40;
constexpr uint32_t kSdbFis = 0x58;
constexpr uint32_t kRfisBytes = 256;

// The type byte that opens a FIS. An incoming command FIS must start with the H2D value or
// readSlot ends the command; the others are written into byte 0 of what the device posts.
constexpr uint8_t kFisH2d = 0x27;
constexpr uint8_t kFisD2h = 0x34;
constexpr uint8_t kFisDmaSetup = 0x41;
constexpr uint8_t kFisPioSetup = 0x5F;
constexpr uint8_t kFisSdb = 0xA1;

// While either bit shows in PxTFD, kick sends only slots whose header carries the reset bit.
constexpr uint32_t kTfdBusy = ata::StsBsy | ata::StsDrq;
// PCS and PRCS cannot be cleared through PxIS because portIs derives them from PxSERR; the host
// clears them by clearing DIAG.X and DIAG.N there. Both can still be enabled in PxIE.
constexpr uint32_t kIsWritable = 0xFDC000FFu & ~(bit::IsPcs | bit::IsPrcs);
constexpr uint32_t kIeWritable = 0xFDC000FFu;
// A port's COMRESET must be held this long for the device to see it.
constexpr int64_t kComresetHold = 10'000;

// Copying through memcpy avoids alignment and aliasing trouble with guest memory. The bytes are
// taken in the order of the machine running the model, so the little-endian AHCI structures need a
// little-endian one.
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Gathers the fields the FIS splits into a low and an expanded half. The LBA skips byte 7, which
// is the device register: f[4] = 0x10 and f[8] = 0x01 with the rest zero give LBA 0x01000010. The
// ATAPI packet is not part of this FIS, so runCommand fills it in afterwards.
AtaCommand decodeH2d(const uint8_t* f) {
    AtaCommand c;
    c.command = f[2];
    c.features = static_cast<uint16_t>(f[3] | f[11] << 8);
    c.lba = uint64_t(f[4]) | uint64_t(f[5]) << 8 | uint64_t(f[6]) << 16 | uint64_t(f[8]) << 24 |
            uint64_t(f[9]) << 32 | uint64_t(f[10]) << 40;
    c.device = f[7];
    c.count = static_cast<uint16_t>(f[12] | f[13] << 8);
    c.control = f[15];
    c.auxiliary = uint32_t(f[16]) | uint32_t(f[17]) << 8 | uint32_t(f[18]) << 16 | uint32_t(f[19]) << 24;
    return c;
}

}  // namespace

// A command slot as the host laid it out: the header's fields and the command FIS.
struct AhciHba::Slot {
    // Dword 0 of the command header; the accessors below test its flag bits, and its upper 16 bits
    // hold the PRD count that readSlot puts in prdtl.
    uint32_t header = 0;
    uint64_t ctba = 0;
    unsigned prdtl = 0;
    // A Register H2D FIS is five dwords, so 20 bytes cover every field decodeH2d reads.
    std::array<uint8_t, 20> cfis{};
    bool atapi() const { return header & (1u << 5); }
    bool write() const { return header & (1u << 6); }
    bool reset() const { return header & (1u << 8); }
    bool clearBusy() const { return header & (1u << 10); }
    // The C bit separates a command from a device control update; runCommand sends the latter to
    // controlFis, where software resets are handled.
    bool isCommand() const { return cfis[1] & 0x80; }
};

// Rejects configurations the register layout cannot express, then attaches the drives. The port
// mask must be non-zero because capValue and the message routing take the highest set bit from it.
// Since config was moved from, everything after the initializer reads config_.
AhciHba::AhciHba(AhciConfig config) : config_(std::move(config)) {
    if (config_.portsImplemented == 0) throw std::invalid_argument("AhciHba: no port implemented");
    if (config_.commandSlots < 1 || config_.commandSlots > 32) throw std::invalid_argument("AhciHba: 1 to 32 slots");
    if (config_.interfaceSpeed < 1 || config_.interfaceSpeed > 3) throw std::invalid_argument("AhciHba: speed 1..3");
    for (unsigned i = 0; i < 32; ++i) ports_[i].index = i;
    for (auto& [index, disk] : config_.disks) {
        // The range test comes first, as shifting a 32-bit mask by 32 or more is undefined.
        if (index >= 32 || !(config_.portsImplemented >> index & 1)) {
            throw std::invalid_argument("AhciHba: a disk on a port that is not implemented");
        }
        ports_[index].disk = std::make_unique<SataDisk>(disk);
        ports_[index].present = true;
    }
    for (auto& [index, drive] : config_.opticals) {
        // Disks are attached first, so a port listed in both sets is caught here by its existing
        // disk.
        if (index >= 32 || !(config_.portsImplemented >> index & 1) || ports_[index].disk) {
            throw std::invalid_argument("AhciHba: an optical drive on a port that is not implemented or taken");
        }
        ports_[index].disk = std::make_unique<SataOptical>(drive);
        ports_[index].present = true;
    }
    // The machine is looked up on each access, not stored at construction.
    dma_ = [](uint64_t physical, size_t bytes) { return machine().dmaPointer(physical, bytes); };
    // Must come after the drives are attached, because powerOn takes link state, speed and
    // signature from them.
    powerOn();
}

// Events still queued in the machine need no cancelling here: each holds a weak reference to
// life_, which expires with this object.
AhciHba::~AhciHba() { hbxos::MmioSpace::instance().releaseAll(this); }

// Moves the register window when the host reprograms the base address. The old range is released
// before the new one is claimed, and an abar_ of zero means nothing is mapped yet.
void AhciHba::mapAbar(uint64_t physical) {
    auto& space = hbxos::MmioSpace::instance();
    if (abar_) space.release(abar_);
    abar_ = physical;
    space.claim(physical, kAbarSize, this);
}

SataDisk* AhciHba::disk(unsigned index) {
    Port* p = port(index);
    return p ? p->disk.get() : nullptr;
}

// Optical drives are stored through the SataDisk base, so disk() returns them too. The cast gives
// null for a plain disk, an empty port or an index that is not implemented.
SataOptical* AhciHba::optical(unsigned index) { return dynamic_cast<SataOptical*>(disk(index)); }

// Applies to optical drives only; other ports and repeated requests for the current state do
// nothing. Losing power looks like an unplug to the host, and regaining it looks like a hot plug
// with a fresh link bring-up.
void AhciHba::setDevicePower(unsigned index, bool on) {
    SataOptical* drive = optical(index);
    if (drive == nullptr || drive->powered() == on) return;
    if (!on) {
        drive->setPowered(false);
        unplug(index);
        return;
    }
    drive->setPowered(true);
    plug(index);
}

// The single gate for port numbers: null for anything out of range or outside the implemented
// mask. Register accesses to such a port then read as zero and ignore writes.
AhciHba::Port* AhciHba::port(unsigned index) {
    if (index >= 32 || !(config_.portsImplemented >> index & 1)) return nullptr;
    return &ports_[index];
}

// Only records the message; it neither throws nor stops the port. Callers that must refuse the
// operation return on their own after calling it.
void AhciHba::hostFault(const Port* p, std::string what) {
    if (p) what = "port " + std::to_string(p->index) + ": " + what;
    hostFaults_.push_back(std::move(what));
}

void AhciHba::slotFault(const Port& p, unsigned slot, const std::string& what) {
    hostFault(&p, "slot " + std::to_string(slot) + ": " + what);
}

LinkPower AhciHba::linkPower(unsigned index) const {
    return index < 32 ? ports_[index].power : LinkPower::Active;
}

uint64_t AhciHba::devSleepEntries(unsigned index) const { return index < 32 ? ports_[index].devSleepEntries : 0; }

template <class F>
void AhciHba::later(Port& p, Scope scope, int64_t delay, F fn) {
    // The event captures the current counters and compares them when it fires. Port scope survives
    // link and command changes, Link scope survives command changes, and Command scope is dropped
    // if any of the three counters moved. Pick the narrowest scope that still lets the event do
    // its job.
    std::weak_ptr<int> alive = life_;
    const uint64_t own = p.portGeneration, link = p.linkGeneration, commands = p.commandGeneration;
    Port* port = &p;
    machine().scheduleHardwareEvent(
        machine().now() + std::max<int64_t>(delay, 0), [alive, port, scope, own, link, commands, fn]() mutable {
            // The lifetime test has to stay first: port points into this object and may only be
            // dereferenced while it is alive.
            if (alive.expired() || port->portGeneration != own) return;
            if (scope != Scope::Port && port->linkGeneration != link) return;
            if (scope == Scope::Command && port->commandGeneration != commands) return;
            fn();
        });
}

// ---------------------------------------------------------------- power on and resets

void AhciHba::powerOn() {
    ghc_ = config_.ahciOnly ? bit::GhcAe : 0;
    is_ = 0;
    pendingPorts_ = 0;
    for (unsigned i = 0; i < 32; ++i) {
        Port* p = port(i);
        if (!p) continue;
        resetPortRegisters(*p);
        // The firmware spun every port up before the host saw the HBA.
        p->cmd |= bit::CmdSud;
        if (p->present) {
            p->link = Link::Up;
            p->speed = linkSpeed(*p);
            p->sig = p->disk->signature();
            // Same task file that deviceSignature produces: ready, with 01h in the error byte
            // (bits 15:8), the diagnostic code for a device that passed.
            p->tfd = ata::StsDrdy | 0x01u << 8;
        }
    }
}

void AhciHba::resetPortRegisters(Port& p) {
    // Bumping all three counters cancels every event still pending for this port, whatever its
    // scope.
    ++p.portGeneration;
    ++p.linkGeneration;
    ++p.commandGeneration;
    p.clb = p.fb = 0;
    p.is = p.ie = 0;
    // With staggered spin-up the port comes out of reset with SUD clear, so bringUp refuses to
    // start the link until the host sets it.
    p.cmd = bit::CmdPod | ((config_.hotPlugPorts >> p.index & 1) ? bit::CmdHpcp : 0) |
            (config_.staggeredSpinUp ? 0 : bit::CmdSud);
    // 7Fh in the task file and all ones in the signature are what the host reads while no device
    // has reported.
    p.tfd = 0x7F;
    p.sig = 0xFFFFFFFF;
    p.sctl = p.serr = p.sact = p.ci = p.sntf = p.fbs = 0;
    p.devslp = config_.devSleep ? 0x2u : 0;
    p.link = Link::NoDevice;
    p.speed = 0;
    p.power = LinkPower::Active;
    p.powerChanging = false;
    p.issued = 0;
    p.nonQueuedBusy = false;
    p.deviceTags = 0;
    p.stopped = false;
    p.nextSlot = 0;
    p.sending = -1;
    p.srst = false;
    p.injected.clear();
    if (p.disk) p.disk->reset();
}

// GHC.HR stays set and port writes are refused until the event at the end fires. Ports that are
// spun up begin link bring-up straight away, while staggered ones wait for the host to set
// PxCMD.SUD.
void AhciHba::hbaReset() {
    resetting_ = true;
    ghc_ |= bit::GhcHr;
    is_ = 0;
    pendingPorts_ = 0;
    setIntx(false);
    for (unsigned i = 0; i < 32; ++i) {
        Port* p = port(i);
        if (!p) continue;
        resetPortRegisters(*p);
        // PxSCTL was just zeroed, so the release finds DET at 0 and can proceed to bringUp at
        // once.
        if (p->cmd & bit::CmdSud) startComreset(*p), releaseComreset(*p);
    }
    // A second reset, or a function reset, moves generation_ on, so the completion of the earlier
    // one cannot end the newer one early.
    const uint64_t gen = ++generation_;
    std::weak_ptr<int> alive = life_;
    machine().scheduleHardwareEvent(machine().now() + config_.timing.hbaReset, [this, alive, gen] {
        if (alive.expired() || gen != generation_) return;
        resetting_ = false;
        ghc_ = config_.ahciOnly ? bit::GhcAe : 0;
    });
}

// Takes effect at once. Advancing generation_ discards a pending HBA reset completion, which would
// otherwise overwrite GHC after the host had set it up again.
void AhciHba::functionReset() {
    ++generation_;
    resetting_ = false;
    powerOn();
    setIntx(false);
}

void AhciHba::powerCycle() {
    for (auto& p : ports_)
        if (p.disk) p.disk->powerCycle();
    functionReset();
}

// The lowest of the HBA's speed, the drive's speed and the PxSCTL.SPD limit, where a limit of 0
// means none. With both sides at 3 and PxSCTL = 20h the result is 2. It never goes below 1.
unsigned AhciHba::linkSpeed(const Port& p) const {
    unsigned speed = std::min(config_.interfaceSpeed, p.disk ? p.disk->config().maxSpeed : 1u);
    unsigned limit = (p.sctl >> 4) & 0xF;
    if (limit) speed = std::min(speed, limit);
    return std::max(speed, 1u);
}

// Begins the reset phase and forgets everything in flight on the device side. The link stays in
// Resetting until releaseComreset; PxCI is left alone, since only the issue bookkeeping belongs to
// the device.
void AhciHba::startComreset(Port& p) {
    ++p.linkGeneration;
    ++p.commandGeneration;
    p.link = Link::Resetting;
    p.speed = 0;
    p.power = LinkPower::Active;
    p.powerChanging = false;
    p.issued = 0;
    p.nonQueuedBusy = false;
    p.deviceTags = 0;
    p.sending = -1;
    p.srst = false;
    // writeSctl compares this with the time of release to check the minimum hold.
    p.comresetAt = machine().now();
    p.tfd = p.present ? ata::StsBsy : 0x7F;
    if (p.present) p.disk->reset();
}

void AhciHba::releaseComreset(Port& p) {
    if (p.link != Link::Resetting) return;
    bringUp(p);
}

// Needs the port spun up and PxSCTL.DET at 0; otherwise it does nothing, and the later SUD or DET
// write calls it again. Advancing the link counter cancels any earlier attempt, so only the latest
// one completes.
void AhciHba::bringUp(Port& p) {
    if (!(p.cmd & bit::CmdSud) || (p.sctl & 0xF) != 0) return;
    ++p.linkGeneration;
    p.link = Link::Establishing;
    later(p, Scope::Link, config_.timing.linkUp, [this, &p] { establishLink(p); });
}

void AhciHba::establishLink(Port& p) {
    if (!p.present) {
        p.link = Link::NoDevice;
        return;
    }
    p.link = Link::Up;
    // Evaluated only now, so a speed limit the host wrote during COMRESET already applies.
    p.speed = linkSpeed(p);
    p.power = LinkPower::Active;
    // The device answered with COMINIT and the PHY is ready.
    raise(p, bit::IsPcs | bit::IsPrcs);
    // The link being up does not mean the device is ready: PxSSTS shows the device first, and the
    // signature FIS that ends BSY follows after this delay.
    later(p, Scope::Link, config_.timing.deviceReady, [this, &p] { deviceSignature(p); });
}

void AhciHba::deviceSignature(Port& p) {
    if (p.link != Link::Up || !p.present) return;
    p.sig = p.disk->signature();
    // The signature is spread over the FIS as count (low byte) and LBA (upper three bytes). For
    // EB140101h that is count 01h and LBA bytes 01h, 14h, EBh.
    postD2h(p, ata::StsDrdy, 0x01, p.sig >> 8, 0, static_cast<uint16_t>(p.sig & 0xFF), bit::IsDhrs);
    // The host may have started the engine and issued commands before the signature arrived; they
    // were held back and can go now.
    kick(p);
}

// Drops the link and cancels its pending work. PxCI, PxSACT and the issue bookkeeping are kept, so
// interrupted commands still show as outstanding to the host. With comesBack the device announces
// itself again after a delay and is brought up from reset.
void AhciHba::linkDown(Port& p, bool comesBack) {
    ++p.linkGeneration;
    ++p.commandGeneration;
    p.link = Link::NoDevice;
    p.speed = 0;
    p.power = LinkPower::Active;
    p.powerChanging = false;
    raise(p, bit::IsPrcs);
    if (!comesBack) return;
    later(p, Scope::Link, config_.timing.linkUp, [this, &p] {
        if (!p.present) return;
        p.disk->reset();
        raise(p, bit::IsPcs);
        bringUp(p);
    });
}

void AhciHba::unplug(unsigned index) {
    Port* p = port(index);
    if (!p || !p->present) return;
    // Cleared before linkDown; the disk object itself stays attached so that plug can bring the
    // same drive back.
    p->present = false;
    linkDown(*p, false);
}

void AhciHba::plug(unsigned index) {
    Port* p = port(index);
    if (!p || !p->disk || p->present) return;
    p->present = true;
    p->disk->store().setPresent(true);
    p->disk->reset();
    // COMINIT from the device; the HBA answers it only while the port is spun up.
    later(*p, Scope::Link, config_.timing.linkUp, [this, p] {
        raise(*p, bit::IsPcs);
        bringUp(*p);
    });
}

// The errors wait in the port's queue until a command FIS is processed. Fatal ones use up one
// command each, while non-fatal ones are all spent ahead of the command that meets them.
void AhciHba::injectError(unsigned index, PortError error, unsigned times) {
    Port* p = port(index);
    if (!p) return;
    for (unsigned i = 0; i < times; ++i) p->injected.push_back(error);
}

// Posts a Set Device Bits FIS with the notification bit, completing no command. Returns true only
// if the FIS reached host memory, which needs a live link, FIS receive enabled and a received-FIS
// area.
bool AhciHba::sendNotification(unsigned index, unsigned pmPort) {
    Port* p = port(index);
    if (!p || !p->present || p->link != Link::Up || !(p->cmd & bit::CmdFre) || !p->fb || pmPort > 15) return false;
    std::array<uint8_t, 8> f{};
    f[0] = kFisSdb;
    f[1] = static_cast<uint8_t>(0x80 | 0x40 | pmPort);  // N, I and the PM port field
    f[2] = static_cast<uint8_t>(p->tfd & 0x77);        // the status the device already shows
    // Checked separately because postFis reports an unreachable area only through PxIS, not to its
    // caller.
    const bool reachable = dma(p->fb + kSdbFis, f.size()) != nullptr;
    postFis(*p, kSdbFis, f.data(), f.size());
    if (!reachable) return false;
    if (config_.notificationRegister) p->sntf |= 1u << pmPort;
    raise(*p, bit::IsSdbs);
    return true;
}

// ---------------------------------------------------------------- registers

uint32_t AhciHba::capValue() const {
    unsigned highest = 31 - static_cast<unsigned>(std::countl_zero(config_.portsImplemented));
    uint32_t cap = highest | (config_.commandSlots - 1) << 8 | config_.interfaceSpeed << 20;
    cap |= bit::CapPsc | bit::CapSsc | bit::CapPmd | bit::CapSclo | bit::CapSal | bit::CapSalp |
           bit::CapSncq | bit::CapS64a;
    if (config_.staggeredSpinUp) cap |= bit::CapSss;
    if (config_.ahciOnly) cap |= bit::CapSam;
    if (config_.notificationRegister) cap |= bit::CapSsntf;
    return cap;
}

uint32_t AhciHba::cap2Value() const {
    return bit::Cap2Apst | (config_.devSleep ? bit::Cap2Sds | bit::Cap2Sadm | bit::Cap2Deso : 0);
}

uint32_t AhciHba::sstsValue(const Port& p) const {
    uint32_t det = 0;
    switch (p.link) {
        case Link::NoDevice: det = 0; break;
        case Link::Resetting: det = 0; break;
        case Link::Establishing: det = p.present ? 1 : 0; break;
        case Link::Up: det = 3; break;
        case Link::Offline: det = 4; break;
    }
    // Speed and power state are reported only for a link that is up. Speed 3 gives 33h in the low
    // byte; the LinkPower value goes into bits 11:8 as it is, so the enumerators must keep the
    // PxSSTS.IPM encoding.
    if (p.link != Link::Up) return det;
    return det | p.speed << 4 | uint32_t(p.power) << 8;
}

// The PxIS value the host sees. PCS and PRCS mirror PxSERR bits, so they stay set until the host
// clears PxSERR, however often it writes PxIS.
uint32_t AhciHba::portIs(const Port& p) const {
    return p.is | ((p.serr & bit::SerrDiagX) ? bit::IsPcs : 0) | ((p.serr & bit::SerrDiagN) ? bit::IsPrcs : 0);
}

uint64_t AhciHba::mmioRead(uint64_t offset, unsigned bytes) {
    // A 64-bit read is two dword reads, low half first. Narrower reads take the aligned dword and
    // shift the wanted bytes down: one byte at offset 2 is bits 23:16.
    if (bytes == 8) return mmioRead(offset, 4) | mmioRead(offset + 4, 4) << 32;
    const uint32_t aligned = static_cast<uint32_t>(offset & ~3ull);
    uint32_t v = aligned < reg::kPortBase ? readGlobal(aligned)
                                         : readPort(aligned);
    v >>= 8 * (offset & 3);
    return bytes >= 4 ? v : v & ((1u << (8 * bytes)) - 1);
}

void AhciHba::mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) {
    if (bytes == 8) {
        mmioWrite(offset, 4, value & 0xFFFFFFFF);
        mmioWrite(offset + 4, 4, value >> 32);
        return;
    }
    const uint32_t aligned = static_cast<uint32_t>(offset & ~3ull);
    uint32_t v = static_cast<uint32_t>(value);
    // Builds a full dword for a narrow write. One byte ABh at offset 1 uses mask FF00h and becomes
    // AB00h, merged with the current register value. Writing back ones to a write-one register
    // would acknowledge or issue things the host never named, hence the distinction.
    if (bytes < 4) {
        const unsigned shift = 8 * (offset & 3);
        const uint32_t mask = ((1u << (8 * bytes)) - 1) << shift;
        // Write-one registers see zeros in the bytes not written; the others keep them.
        const uint32_t r = aligned >= reg::kPortBase ? (aligned - reg::kPortBase) % reg::kPortStride : aligned;
        const bool writeOne = aligned >= reg::kPortBase
                                  ? (r == reg::PxIS || r == reg::PxSERR || r == reg::PxSACT || r == reg::PxCI ||
                                     r == reg::PxSNTF)
                                  : aligned == reg::IS;
        const uint32_t rest = writeOne ? 0 : static_cast<uint32_t>(mmioRead(aligned, 4)) & ~mask;
        v = rest | ((v << shift) & mask);
    }
    if (aligned < reg::kPortBase) writeGlobal(aligned, v);
    else writePort(aligned, v);
}

uint32_t AhciHba::readGlobal(uint32_t offset) {
    switch (offset) {
        case reg::CAP: return capValue();
        case reg::GHC: return ghc_;
        case reg::IS: return is_;
        case reg::PI: return config_.portsImplemented;
        case reg::VS: return 0x00010301;
        case reg::CAP2: return cap2Value();
        default: return 0;
    }
}

void AhciHba::writeGlobal(uint32_t offset, uint32_t value) {
    switch (offset) {
        case reg::GHC: {
            if (value & bit::GhcHr) {
                // The other bits written along with HR are ignored, since the reset sets GHC
                // itself.
                hbaReset();
                return;
            }
            const bool wasEnabled = ghc_ & bit::GhcIe;
            uint32_t ae = config_.ahciOnly ? bit::GhcAe : (value & bit::GhcAe);
            ghc_ = (ghc_ & (bit::GhcHr | bit::GhcMrsm)) | (value & bit::GhcIe) | ae;
            // Ports that became pending while interrupts were disabled sent no message then, so it
            // is sent now, when IE goes from 0 to 1.
            if (!wasEnabled && (ghc_ & bit::GhcIe) && messages_) {
                for (unsigned i = 0; i < 32; ++i)
                    if (is_ >> i & 1) sendMessage(i);
            }
            updateInterrupts();
            return;
        }
        case reg::IS: {
            is_ &= ~value;
            // A port whose status is still pending asks again at once.
            uint32_t again = value & pendingPorts_;
            is_ |= again;
            if ((ghc_ & bit::GhcIe) && messages_) {
                for (unsigned i = 0; i < 32; ++i)
                    if (again >> i & 1) sendMessage(i);
            }
            updateInterrupts();
            return;
        }
        default: return;  // read-only or not implemented
    }
}

uint32_t AhciHba::readPort(uint32_t offset) {
    const unsigned index = (offset - reg::kPortBase) / reg::kPortStride;
    const uint32_t r = (offset - reg::kPortBase) % reg::kPortStride;
    Port* pp = port(index);
    if (!pp) return 0;
    Port& p = *pp;
    switch (r) {
        case reg::PxCLB: return static_cast<uint32_t>(p.clb);
        case reg::PxCLBU: return static_cast<uint32_t>(p.clb >> 32);
        case reg::PxFB: return static_cast<uint32_t>(p.fb);
        case reg::PxFBU: return static_cast<uint32_t>(p.fb >> 32);
        case reg::PxIS: return portIs(p);
        case reg::PxIE: return p.ie;
        // The current slot is merged in on reading and is not kept in p.cmd. When a narrow write
        // puts it back, writeCmd's writable mask drops it.
        case reg::PxCMD: return p.cmd | (p.currentSlot & 0x1F) << 8;
        case reg::PxTFD: return p.tfd;
        case reg::PxSIG: return p.sig;
        case reg::PxSSTS: return sstsValue(p);
        case reg::PxSCTL: return p.sctl;
        case reg::PxSERR: return p.serr;
        case reg::PxSACT: return p.sact;
        case reg::PxCI: return p.ci;
        case reg::PxSNTF: return p.sntf;
        case reg::PxFBS: return p.fbs;
        case reg::PxDEVSLP: return p.devslp;
        default: return 0;
    }
}

void AhciHba::writePort(uint32_t offset, uint32_t value) {
    const unsigned index = (offset - reg::kPortBase) / reg::kPortStride;
    const uint32_t r = (offset - reg::kPortBase) % reg::kPortStride;
    Port* pp = port(index);
    if (!pp) return;
    Port& p = *pp;
    // Writes in either of these states are recorded and dropped, so nothing below runs with AHCI
    // mode off or before the reset has finished.
    if (!(ghc_ & bit::GhcAe)) {
        hostFault(&p, "port register written while GHC.AE is clear");
        return;
    }
    if (resetting_) {
        hostFault(&p, "port register written during the HBA reset");
        return;
    }
    // Shifting by 32 is undefined, so the full set of slots is handled apart. Eight slots give
    // FFh.
    const uint32_t slotMask = config_.commandSlots == 32 ? 0xFFFFFFFFu : (1u << config_.commandSlots) - 1;
    switch (r) {
        case reg::PxCLB:
        case reg::PxCLBU:
            // CR is tested as well as ST because the engine counts as running until the stop delay
            // has passed. Moving the list earlier would change the headers under a running engine.
            if (p.cmd & (bit::CmdSt | bit::CmdCr)) {
                hostFault(&p, "PxCLB written while the command list runs");
                return;
            }
            // The low 10 bits are forced to zero, keeping the command list on a 1 KB boundary.
            if (r == reg::PxCLB) p.clb = (p.clb & ~0xFFFFFFFFull) | (value & ~0x3FFu);
            else p.clb = (p.clb & 0xFFFFFFFFull) | uint64_t(value) << 32;
            return;
        case reg::PxFB:
        case reg::PxFBU:
            if (p.cmd & (bit::CmdFre | bit::CmdFr)) {
                hostFault(&p, "PxFB written while FIS receive is on");
                return;
            }
            // The received-FIS area is kept on a 256-byte boundary in the same way.
            if (r == reg::PxFB) p.fb = (p.fb & ~0xFFFFFFFFull) | (value & ~0xFFu);
            else p.fb = (p.fb & 0xFFFFFFFFull) | uint64_t(value) << 32;
            return;
        case reg::PxIS:
            p.is &= ~(value & kIsWritable);
            updateInterrupts();
            return;
        case reg::PxIE:
            p.ie = value & kIeWritable;
            updateInterrupts();
            return;
        case reg::PxCMD: writeCmd(p, value); return;
        case reg::PxSCTL: writeSctl(p, value); return;
        case reg::PxSERR:
            p.serr &= ~value;
            updateInterrupts();
            return;
        case reg::PxSACT:
            if (!(p.cmd & bit::CmdSt)) {
                hostFault(&p, "PxSACT written while PxCMD.ST is clear");
                return;
            }
            if (value & ~slotMask) hostFault(&p, "PxSACT names a slot the HBA does not have");
            // This only records which tags are outstanding; the PxCI write is what starts work.
            // Bits are cleared by postSdb as commands complete, or when the engine stops.
            p.sact |= value & slotMask;
            return;
        case reg::PxCI:
            if (!(p.cmd & bit::CmdSt)) {
                hostFault(&p, "PxCI written while PxCMD.ST is clear");
                return;
            }
            if (value & ~slotMask) hostFault(&p, "PxCI names a slot the HBA does not have");
            // Zeros written here cancel nothing. Slots that are already issued stay marked in
            // p.issued, so naming them again does not send them twice.
            p.ci |= value & slotMask;
            kick(p);
            return;
        case reg::PxSNTF: p.sntf &= ~value; return;
        case reg::PxDEVSLP: {
            // The timings change only with the engine stopped; ADSE, which only
            // starts or stops the HBA's own entry, may change at any time.
            const uint32_t next = (value & 0x1FFFFFFDu) | (config_.devSleep ? 0x2u : 0);
            // Bit 0 (ADSE) is masked out of the comparison, leaving it writable while the engine
            // runs. Bit 1 reflects the configuration, so the host's value for it is ignored.
            if ((p.cmd & bit::CmdSt) && ((next ^ p.devslp) & ~1u)) {
                hostFault(&p, "PxDEVSLP timings written while PxCMD.ST is set");
                return;
            }
            p.devslp = next;
            return;
        }
        default: return;
    }
}

void AhciHba::writeCmd(Port& p, uint32_t value) {
    const uint32_t old = p.cmd;
    // CLO and ICC are missing from this mask: they are requests acted on below and read back as
    // zero. CR and FR are missing too, since the HBA owns them.
    const uint32_t writable = bit::CmdSt | bit::CmdPod | bit::CmdFre | bit::CmdAlpe | bit::CmdAsp |
                              (config_.staggeredSpinUp ? bit::CmdSud : 0) | (1u << 23) | (1u << 24) | (1u << 25);
    p.cmd = (old & ~writable) | (value & writable);

    // Handled ahead of ST, so a single write with both CLO and ST reaches startEngine with BSY and
    // DRQ already clear.
    if (value & bit::CmdClo) {
        // Command list override: the task file's BSY and DRQ no longer hold the engine back.
        if (old & bit::CmdSt) hostFault(&p, "PxCMD.CLO set while PxCMD.ST is set");
        p.tfd &= ~kTfdBusy;
    }
    if ((value & bit::CmdFre) && !(old & bit::CmdFre)) {
        if (!p.fb) hostFault(&p, "PxCMD.FRE set without a received-FIS area");
        p.cmd |= bit::CmdFr;
    }
    if (!(value & bit::CmdFre) && (old & bit::CmdFre)) {
        if (old & bit::CmdSt) hostFault(&p, "PxCMD.FRE cleared while PxCMD.ST is set");
        // FR drops only after a delay, and FRE is checked again because the host may have turned
        // FIS receive back on in the meantime.
        later(p, Scope::Port, config_.timing.engineStop, [&p] {
            if (!(p.cmd & bit::CmdFre)) p.cmd &= ~bit::CmdFr;
        });
    }
    if ((value & bit::CmdSud) && !(old & bit::CmdSud) && config_.staggeredSpinUp) bringUp(p);
    if ((value & bit::CmdSt) && !(old & bit::CmdSt)) startEngine(p);
    if (!(value & bit::CmdSt) && (old & bit::CmdSt)) stopEngine(p);
    // Comes last, so that a command issued by the ST handling above makes the port busy and a
    // low-power request is refused. A zero ICC means no request.
    if (unsigned icc = value >> 28) requestPower(p, icc, true);
}

// Each unmet precondition is recorded, but the engine starts all the same. Commands that cannot go
// yet are held back by the checks in kick.
void AhciHba::startEngine(Port& p) {
    if (p.cmd & bit::CmdCr) hostFault(&p, "PxCMD.ST set before PxCMD.CR cleared");
    if (!(p.cmd & bit::CmdFre)) hostFault(&p, "PxCMD.ST set while PxCMD.FRE is clear");
    if (!p.clb) hostFault(&p, "PxCMD.ST set without a command list");
    if (p.tfd & kTfdBusy) hostFault(&p, "PxCMD.ST set while PxTFD shows BSY or DRQ");
    p.cmd |= bit::CmdCr;
    p.stopped = false;
    p.currentSlot = 0;
    p.nextSlot = 0;
    kick(p);
}

void AhciHba::stopEngine(Port& p) {
    // What was issued is dropped; a device still busy with a non-queued command keeps BSY,
    // a command FIS that had not left yet never reached it.
    halt(p);
    // Cancels pending FIS deliveries and completions. Link events are unaffected, so a signature
    // on its way after COMRESET still arrives.
    ++p.commandGeneration;
    p.ci = 0;
    p.sact = 0;
    p.issued = 0;
    p.deviceTags = 0;
    p.nonQueuedBusy = false;
    p.stopped = false;
    p.sending = -1;
    p.currentSlot = 0;
    // CR falls after the engine's stop time, unless the host has set ST again by then.
    later(p, Scope::Port, config_.timing.engineStop, [&p] {
        if (!(p.cmd & bit::CmdSt)) p.cmd &= ~bit::CmdCr;
    });
}

// Only changes of DET act: 1 starts COMRESET, 1 to 0 releases it, 4 takes the PHY offline and 4 to
// 0 brings it back. Writing the same DET again just updates the speed and power limits.
void AhciHba::writeSctl(Port& p, uint32_t value) {
    const uint32_t oldDet = p.sctl & 0xF;
    const uint32_t det = value & 0xF;
    if (det != oldDet && (p.cmd & bit::CmdSt)) hostFault(&p, "PxSCTL.DET changed while PxCMD.ST is set");
    p.sctl = value & 0xFFF;
    if (det == 1 && oldDet != 1) {
        startComreset(p);
    } else if (det == 0 && oldDet == 1) {
        // Time is in 100 ns units, so the 10,000 of kComresetHold is 1 ms. A short hold is
        // recorded, yet the link still comes up.
        if (machine().now() - p.comresetAt < kComresetHold) {
            hostFault(&p, "COMRESET released before 1 ms");
        }
        releaseComreset(p);
    } else if (det == 4 && oldDet != 4) {
        ++p.linkGeneration;
        ++p.commandGeneration;
        p.link = Link::Offline;
        p.speed = 0;
    } else if (det == 0 && oldDet == 4) {
        bringUp(p);
    }
}

// Idle covers both views: what the host still waits for (PxCI, PxSACT) and what the device still
// holds.
bool AhciHba::portIdle(const Port& p) const {
    return !p.ci && !p.sact && !p.nonQueuedBusy && !p.deviceTags && !p.issued;
}

// Takes PxCMD.ICC encodings: 1 active, 2 partial, 6 slumber, 8 DevSleep. Requests are dropped
// without a fault if the link is down, a change is under way, the port has work or PxSCTL forbids
// the state. Only a reserved code is recorded, and only when the host sent it.
void AhciHba::requestPower(Port& p, unsigned icc, bool byHost) {
    if (p.link != Link::Up || p.powerChanging) return;
    const AhciTiming& t = config_.timing;
    if (icc == 1) {
        if (p.power == LinkPower::Active) return;
        int64_t exit = p.power == LinkPower::Partial ? t.partialExit
                       : p.power == LinkPower::Slumber ? t.slumberExit : t.devSleepExit;
        p.powerChanging = true;
        later(p, Scope::Link, exit, [this, &p] {
            p.power = LinkPower::Active;
            p.powerChanging = false;
            // kick woke the link instead of issuing, so the waiting command has to be picked up
            // here.
            kick(p);
        });
        return;
    }
    LinkPower target;
    int64_t entry;
    uint32_t disallowed;
    switch (icc) {
        case 2: target = LinkPower::Partial, entry = t.partialEntry, disallowed = 1u << 8; break;
        case 6: target = LinkPower::Slumber, entry = t.slumberEntry, disallowed = 1u << 9; break;
        case 8:
            target = LinkPower::DevSleep, entry = t.devSleepEntry, disallowed = 1u << 10;
            if (!config_.devSleep) return;
            break;
        default:
            if (byHost) hostFault(&p, "PxCMD.ICC holds a reserved value");
            return;
    }
    // The device refuses while it has work, and the port may forbid the state.
    // DevSleep is also entered from Slumber (the way CAP2.DESO names).
    const bool fromSlumber = target == LinkPower::DevSleep && p.power == LinkPower::Slumber;
    if ((p.power != LinkPower::Active && !fromSlumber) || !portIdle(p) || (p.sctl & disallowed)) return;
    p.powerChanging = true;
    later(p, Scope::Link, entry, [this, &p, target] {
        p.powerChanging = false;
        // A command may have arrived during the entry delay. The low-power state is then
        // abandoned, and kick is needed because on the way from Slumber to DevSleep it could
        // neither issue nor start a wake.
        if (!portIdle(p)) {
            kick(p);
            return;
        }
        enteredPower(p, target);
    });
}

// With PxDEVSLP.ADSE the HBA itself asserts DevSleep once the link has been
// idle in Slumber (entry from Slumber only, CAP2.DESO) for (DM + 1) x DITO ms.
void AhciHba::enteredPower(Port& p, LinkPower target) {
    p.power = target;
    if (target == LinkPower::DevSleep) ++p.devSleepEntries;
    if (target != LinkPower::Slumber) return;
    // Leaving Slumber does not change the link counter, so this number lets the idle timer
    // recognise that it belongs to an earlier stay.
    const uint64_t entry = ++p.slumberEntries;
    const uint32_t dito = p.devslp >> 15 & 0x3FF;
    const uint32_t dm = p.devslp >> 25 & 0xF;
    if (!(p.devslp & 1) || !config_.devSleep || dito == 0 || (p.sctl & (1u << 10))) return;
    // With DM = 1 and DITO = 10 the wait is 2 x 10 x 10,000 = 200,000 units of 100 ns, which is 20
    // ms.
    const int64_t idle = int64_t(dm + 1) * dito * 10'000;
    later(p, Scope::Link, idle, [this, &p, entry] {
        if (p.slumberEntries != entry || p.power != LinkPower::Slumber || p.powerChanging || !portIdle(p) ||
            !(p.devslp & 1)) {
            return;
        }
        p.powerChanging = true;
        later(p, Scope::Link, config_.timing.devSleepEntry, [this, &p] {
            p.powerChanging = false;
            if (p.power == LinkPower::Slumber && portIdle(p)) enteredPower(p, LinkPower::DevSleep);
        });
    });
}

// Aggressive link power management: once nothing is outstanding and ALPE is set, the HBA asks for
// Slumber or Partial by itself, depending on ASP.
void AhciHba::becameIdle(Port& p) {
    if (!(p.cmd & bit::CmdAlpe) || !portIdle(p)) return;
    requestPower(p, (p.cmd & bit::CmdAsp) ? 6 : 2, false);
}

// ---------------------------------------------------------------- interrupts

void AhciHba::setMessages(unsigned granted) {
    messages_ = granted;
    const unsigned needed = 32 - static_cast<unsigned>(std::countl_zero(config_.portsImplemented));
    if (granted > 1 && granted < needed) ghc_ |= bit::GhcMrsm;
    else ghc_ &= ~bit::GhcMrsm;
    updateInterrupts();
}

void AhciHba::sendMessage(unsigned portIndex) {
    const unsigned needed = 32 - static_cast<unsigned>(std::countl_zero(config_.portsImplemented));
    unsigned vector = messages_ >= needed ? portIndex : 0;
    ++messagesSent_;
    if (messageSink_) messageSink_(vector);
}

// The way device and HBA events become interrupts. PCS and PRCS are latched in PxSERR instead of
// PxIS, and portIs turns them back into status bits.
void AhciHba::raise(Port& p, uint32_t bits) {
    if (bits & bit::IsPcs) p.serr |= bit::SerrDiagX;
    if (bits & bit::IsPrcs) p.serr |= bit::SerrDiagN;
    p.is |= bits & ~(bit::IsPcs | bit::IsPrcs);
    updateInterrupts();
}

// Detects ports whose enabled status goes from clear to pending. Only that edge sets the IS bit
// and sends a message; further causes on a port that is already pending send none. Call it after
// any change to PxIS, PxIE or PxSERR, or pendingPorts_ goes stale.
void AhciHba::updateInterrupts() {
    uint32_t newly = 0;
    for (unsigned i = 0; i < 32; ++i) {
        Port* p = port(i);
        if (!p) continue;
        const bool pending = (portIs(*p) & p->ie) != 0;
        if (pending && !(pendingPorts_ >> i & 1)) {
            is_ |= 1u << i;
            newly |= 1u << i;
        }
        if (pending) pendingPorts_ |= 1u << i;
        else pendingPorts_ &= ~(1u << i);
    }
    if ((ghc_ & bit::GhcIe) && messages_) {
        for (unsigned i = 0; i < 32; ++i)
            if (newly >> i & 1) sendMessage(i);
    }
    // The line follows IS and not the port status, so clearing PxIS alone leaves it asserted until
    // the host also clears IS.
    setIntx(messages_ == 0 && (ghc_ & bit::GhcIe) && is_ != 0);
}

// Tells the sink about changes of level only.
void AhciHba::setIntx(bool level) {
    if (level == intx_) return;
    intx_ = level;
    if (intxSink_) intxSink_(level);
}

// ---------------------------------------------------------------- FISes

void* AhciHba::dma(uint64_t physical, size_t bytes) { return dma_ ? dma_(physical, bytes) : nullptr; }

// Stores nothing while FIS receive is off or no area is set. An unreachable area raises HBFS and
// stops the engine, but the caller is not told and carries on.
void AhciHba::postFis(Port& p, uint32_t offset, const uint8_t* fis, size_t bytes) {
    if (!(p.cmd & bit::CmdFre) || !p.fb) return;
    void* area = dma(p.fb + offset, bytes);
    if (!area) {
        raise(p, bit::IsHbfs);
        p.stopped = true;
        return;
    }
    std::memcpy(area, fis, bytes);
}

// Zero raiseBits posts the FIS without its interrupt bit, which runQueued uses to acknowledge a
// queued command. The LBA is split around the device byte: 010203040506h gives bytes 4 to 6 = 06h,
// 05h, 04h and bytes 8 to 10 = 03h, 02h, 01h.
void AhciHba::postD2h(Port& p, uint8_t status, uint8_t error, uint64_t lba, uint8_t device, uint16_t count,
                      uint32_t raiseBits) {
    std::array<uint8_t, 20> f{};
    f[0] = kFisD2h;
    f[1] = raiseBits ? 0x40 : 0;
    f[2] = status;
    f[3] = error;
    f[4] = uint8_t(lba), f[5] = uint8_t(lba >> 8), f[6] = uint8_t(lba >> 16);
    f[7] = device;
    f[8] = uint8_t(lba >> 24), f[9] = uint8_t(lba >> 32), f[10] = uint8_t(lba >> 40);
    f[12] = uint8_t(count), f[13] = uint8_t(count >> 8);
    // The task file changes even if the FIS cannot be stored, and before the interrupt, so a
    // handler reads the new status.
    p.tfd = status | uint32_t(error) << 8;
    postFis(p, kD2hFis, f.data(), f.size());
    if (raiseBits) raise(p, raiseBits);
}

// Raises nothing itself: finishNonQueued signals PSS after the data has been moved and the slot
// retired. The FIS shows DRQ in its status byte, while PxTFD takes the ending status directly.
void AhciHba::postPioSetup(Port& p, uint8_t endStatus, uint8_t error, uint16_t bytes) {
    std::array<uint8_t, 20> f{};
    f[0] = kFisPioSetup;
    f[1] = 0x20 | 0x40;  // device to host, interrupt
    f[2] = ata::StsDrdy | ata::StsDrq;
    f[3] = error;
    f[15] = endStatus;
    f[16] = uint8_t(bytes), f[17] = uint8_t(bytes >> 8);
    p.tfd = endStatus | uint32_t(error) << 8;
    postFis(p, kPioSetupFis, f.data(), f.size());
}

void AhciHba::postDmaSetup(Port& p, uint8_t tag, uint32_t bytes, bool toHost) {
    std::array<uint8_t, 28> f{};
    f[0] = kFisDmaSetup;
    f[1] = static_cast<uint8_t>((toHost ? 0x20 : 0) | (toHost ? 0 : 0x80));  // auto-activate for writes
    f[4] = tag;
    put32(&f[20], bytes);
    postFis(p, kDmaSetupFis, f.data(), f.size());
}

void AhciHba::postSdb(Port& p, uint8_t status, uint8_t error, uint32_t completed, uint32_t alsoRaise) {
    std::array<uint8_t, 8> f{};
    f[0] = kFisSdb;
    f[1] = 0x40;
    f[2] = status & 0x77;
    f[3] = error;
    put32(&f[4], completed);
    // This FIS has no BSY or DRQ (mask 77h), so those two are kept from the task file; another
    // command FIS may be on its way at this moment.
    p.tfd = (p.tfd & kTfdBusy) | (status & 0x77) | uint32_t(error) << 8;
    // Cleared before the interrupt, so the handler already sees the finished tags gone. Tag 5
    // arrives as completed = 20h.
    p.sact &= ~completed;
    postFis(p, kSdbFis, f.data(), f.size());
    raise(p, bit::IsSdbs | alsoRaise);
}

// ---------------------------------------------------------------- command engine

void AhciHba::kick(Port& p) {
    if (!(p.cmd & bit::CmdSt) || p.stopped || p.nonQueuedBusy || resetting_) return;
    if (p.link != Link::Up || !p.present) return;
    const uint32_t pending = p.ci & ~p.issued;
    if (!pending) return;
    if (p.power != LinkPower::Active) {
        requestPower(p, 1, false);  // a command wakes the link first
        return;
    }
    // In order from the slot after the last one issued.
    for (unsigned n = 0; n < 32; ++n) {
        // Round robin keeps low slots from starving high ones: with nextSlot = 30 and slots 2 and
        // 31 pending, 31 goes first and 2 follows.
        const unsigned slot = (p.nextSlot + n) % 32;
        if (!(pending >> slot & 1)) continue;
        // Only the FISes of a software reset go out while the device is busy.
        if (p.tfd & kTfdBusy) {
            const auto* header = static_cast<const uint8_t*>(dma(p.clb + slot * 32ull, 4));
            if (!header || !(get32(header) & (1u << 8))) continue;
        }
        issue(p, slot);
        return;
    }
}

void AhciHba::issue(Port& p, unsigned slot) {
    // PxCI stays set until the command is accepted or finished, so this bit is what stops kick
    // from choosing the slot again.
    p.issued |= 1u << slot;
    p.currentSlot = slot;
    p.nextSlot = (slot + 1) % 32;
    p.sending = static_cast<int>(slot);
    p.tfd |= ata::StsBsy;  // the command FIS is on its way
    later(p, Scope::Command, config_.timing.fisDelay, [this, &p, slot] { runCommand(p, slot); });
}

// Fetches the 32-byte header and the command FIS; slot 3 has its header at PxCLB + 96. Returns
// false once fatal has stopped the port, and the caller must then leave without touching the slot.
// A bad length or alignment is only recorded.
bool AhciHba::readSlot(Port& p, unsigned slot, Slot* s) {
    const auto* header = static_cast<const uint8_t*>(dma(p.clb + slot * 32ull, 32));
    if (!header) {
        fatal(p, slot, bit::IsHbfs, 0);
        return false;
    }
    s->header = get32(header);
    s->ctba = get32(header + 8) | uint64_t(get32(header + 12)) << 32;
    s->prdtl = s->header >> 16;
    const unsigned cfl = s->header & 0x1F;
    if (cfl < 5 || cfl > 16) slotFault(p, slot, "command FIS length " + std::to_string(cfl));
    if (s->ctba & 0x7F) slotFault(p, slot, "command table not 128-byte aligned");
    const auto* cfis = static_cast<const uint8_t*>(dma(s->ctba, 64));
    if (!cfis) {
        fatal(p, slot, bit::IsHbfs, 0);
        return false;
    }
    std::memcpy(s->cfis.data(), cfis, s->cfis.size());
    if (s->cfis[0] != kFisH2d) {
        slotFault(p, slot, "the command FIS is not a Register H2D FIS");
        fatal(p, slot, bit::IsIfs, bit::SerrErrP);
        return false;
    }
    return true;
}

// Sums the table's capacity without moving data, so callers can limit a transfer to it. The length
// field holds the byte count minus one: 1FFh is 512 bytes, and a clear low bit therefore means an
// odd count.
bool AhciHba::prdTotal(Port& p, unsigned slot, const Slot& s, uint64_t* bytes) {
    *bytes = 0;
    if (!s.prdtl) return true;
    const auto* prdt = static_cast<const uint8_t*>(dma(s.ctba + 0x80, s.prdtl * 16ull));
    if (!prdt) {
        fatal(p, slot, bit::IsHbfs, 0);
        return false;
    }
    for (unsigned i = 0; i < s.prdtl; ++i) {
        const uint8_t* e = prdt + i * 16;
        const uint32_t dbc = get32(e + 12) & 0x3FFFFF;
        if (!(dbc & 1)) slotFault(p, slot, "PRD " + std::to_string(i) + " byte count odd");
        if (get32(e) & 1) slotFault(p, slot, "PRD " + std::to_string(i) + " address odd");
        *bytes += dbc + 1;
    }
    return true;
}

// Walks the PRD table until bytes have been copied; callers limit bytes to prdTotal. With two
// 4096-byte entries and 6144 bytes, the second takes 2048. If an entry is unreachable, the chunks
// before it have already been copied.
bool AhciHba::prdMove(Port& p, unsigned slot, const Slot& s, uint8_t* data, uint64_t bytes, bool toHost) {
    if (!bytes) return true;
    const auto* prdt = static_cast<const uint8_t*>(dma(s.ctba + 0x80, s.prdtl * 16ull));
    if (!prdt) {
        fatal(p, slot, bit::IsHbfs, 0);
        return false;
    }
    uint64_t at = 0;
    bool descriptorDone = false;
    for (unsigned i = 0; i < s.prdtl && at < bytes; ++i) {
        const uint8_t* e = prdt + i * 16;
        const uint64_t address = (get32(e) & ~1u) | uint64_t(get32(e + 4)) << 32;
        const uint32_t dw3 = get32(e + 12);
        const uint64_t length = (dw3 & 0x3FFFFF) + 1;
        const uint64_t chunk = std::min(length, bytes - at);
        void* host = dma(address, chunk);
        if (!host) {
            fatal(p, slot, bit::IsHbfs, 0);
            return false;
        }
        if (toHost) std::memcpy(host, data + at, chunk);
        else std::memcpy(data + at, host, chunk);
        at += chunk;
        // The entry's interrupt bit counts only when the entry was used up completely, and DPS is
        // raised once after the whole transfer.
        if (chunk == length && (dw3 & 0x80000000u)) descriptorDone = true;
    }
    if (descriptorDone) raise(p, bit::IsDps);
    return true;
}

// PRDBC, the second dword of the command header, tells the host how many bytes were moved.
void AhciHba::setPrdbc(Port& p, unsigned slot, uint32_t bytes) {
    auto* header = static_cast<uint8_t*>(dma(p.clb + slot * 32ull + 4, 4));
    if (header) put32(header, bytes);
}

// Stops further issuing until the host cycles PxCMD.ST or resets the HBA. A command whose FIS had
// not left is taken back, along with the BSY that issue set for it.
void AhciHba::halt(Port& p) {
    p.stopped = true;
    if (p.sending < 0) return;
    p.issued &= ~(1u << p.sending);
    p.tfd &= ~uint32_t(ata::StsBsy);
    p.sending = -1;
}

void AhciHba::fatal(Port& p, unsigned slot, uint32_t isBit, uint32_t serrBits) {
    p.serr |= serrBits;
    // Has to precede setting BSY below, because halt may clear that bit.
    halt(p);
    // The host finds the failed slot through PxCMD.CCS.
    p.currentSlot = slot;
    p.tfd |= ata::StsBsy;  // the device is left in the middle of the command
    raise(p, isBit);
}

// Returns true if an injected error ended the command, in which case the slot stays set in PxCI
// with the port stopped. Non-fatal errors are signalled and the loop goes on to the next.
bool AhciHba::injected(Port& p, unsigned slot) {
    while (!p.injected.empty()) {
        PortError e = p.injected.front();
        p.injected.pop_front();
        switch (e) {
            case PortError::InterfaceNonFatal:
                p.serr |= bit::SerrErrT | bit::SerrDiagC;
                raise(p, bit::IsInfs);
                continue;
            case PortError::InterfaceFatal:
                fatal(p, slot, bit::IsIfs, bit::SerrErrP | bit::SerrDiagH);
                return true;
            case PortError::HostBusData: fatal(p, slot, bit::IsHbds, 0); return true;
            case PortError::HostBusFatal: fatal(p, slot, bit::IsHbfs, 0); return true;
            case PortError::Overflow: fatal(p, slot, bit::IsOfs, 0); return true;
        }
    }
    return false;
}

void AhciHba::runCommand(Port& p, unsigned slot) {
    if (p.sending != static_cast<int>(slot) || !p.present || p.link != Link::Up) return;
    // From here the FIS counts as delivered, so a later halt will not take the command back.
    p.sending = -1;
    Slot s;
    if (!readSlot(p, slot, &s)) return;
    if (!s.isCommand()) {
        controlFis(p, slot, s);
        return;
    }
    if (injected(p, slot)) return;
    AtaCommand cmd = decodeH2d(s.cfis.data());
    if (s.atapi()) {
        // The command packet the HBA sends when the device asks for it (PIO Setup for the CDB).
        const auto* acmd = static_cast<const uint8_t*>(dma(s.ctba + 0x40, cmd.packet.size()));
        if (!acmd) {
            fatal(p, slot, bit::IsHbfs, 0);
            return;
        }
        std::memcpy(cmd.packet.data(), acmd, cmd.packet.size());
    }
    // The plan gives direction, size and protocol before anything runs, because write data must be
    // fetched from host memory before execute.
    const AtaPlan plan = p.disk->plan(cmd);
    const bool dataOut = !plan.toHost() && plan.bytes;
    // A wrong W bit is recorded, but the transfer follows the direction the command itself
    // implies.
    if (plan.bytes && s.write() != dataOut) {
        slotFault(p, slot, "header W bit does not match the command's direction");
    }
    uint64_t table = 0;
    if (!prdTotal(p, slot, s, &table)) return;
    std::vector<uint8_t> out;
    if (dataOut) {
        // The HBA sends what the PRD table holds and no more.
        out.resize(std::min(plan.bytes, table));
        if (!prdMove(p, slot, s, out.data(), out.size(), false)) return;
        setPrdbc(p, slot, static_cast<uint32_t>(out.size()));
    }
    if (plan.queued()) {
        runQueued(p, slot, s, cmd, plan, out);
        return;
    }
    // Keeps kick from issuing anything else until finishNonQueued clears it.
    p.nonQueuedBusy = true;
    const uint32_t queued = static_cast<uint32_t>(std::popcount(p.deviceTags));
    // The disk works out the result now, while the host sees it only after the latency. Cancelling
    // the event drops the report, not the execution.
    AtaResult result = p.disk->execute(cmd, out, queued);
    if (queued) {
        // A non-queued command among queued ones: the device aborts them all.
        p.disk->queuedError(0, cmd, result, true);
        p.deviceTags = 0;
    }
    later(p, Scope::Command, result.latency, [this, &p, slot, s, plan, result]() mutable {
        finishNonQueued(p, slot, s, plan, std::move(result));
    });
}

void AhciHba::runQueued(Port& p, unsigned slot, const Slot& s, const AtaCommand& cmd, const AtaPlan& plan,
                        const std::vector<uint8_t>& out) {
    if (!(p.sact >> slot & 1)) slotFault(p, slot, "queued command without its PxSACT bit");
    if (plan.tag != slot) slotFault(p, slot, "queued command carries tag " + std::to_string(plan.tag));
    const uint32_t tagBit = 1u << plan.tag;
    AtaResult result;
    // Taken before execute runs, so it describes the state in which the command found the device.
    const bool refused = p.disk->queuedErrorPending() || (p.deviceTags & tagBit);
    if (p.deviceTags & tagBit) {
        // A tag the device still holds: it aborts every queued command.
        result.status = ata::StsDrdy | ata::StsErr;
        result.error = ata::ErrAbrt;
        p.disk->queuedError(plan.tag, cmd, result, false);
        p.deviceTags = 0;
    } else {
        result = p.disk->execute(cmd, out, static_cast<uint32_t>(std::popcount(p.deviceTags)));
    }
    if (refused) {
        // Refused at once: the device answers the command FIS with an error.
        stopOnError(p, slot);
        postD2h(p, result.status, result.error, 0, 0, 0, bit::IsDhrs | bit::IsTfes);
        return;
    }
    // Accepted: the device releases the bus, the slot's PxCI bit clears and it runs.
    postD2h(p, ata::StsDrdy, 0, 0, 0, 0, 0);
    // For queued commands PxCI only means not yet accepted; completion is shown later by PxSACT.
    p.ci &= ~(1u << slot);
    p.issued &= ~(1u << slot);
    p.deviceTags |= tagBit;
    if (!plan.toHost() && plan.bytes) postDmaSetup(p, plan.tag, static_cast<uint32_t>(out.size()), false);
    const uint8_t tag = plan.tag;
    later(p, Scope::Command, result.latency, [this, &p, slot, s, tag, cmd, result]() mutable {
        finishQueued(p, slot, s, tag, cmd, std::move(result));
    });
    // The FIS above cleared BSY, so the next slot can be sent while this command is still running.
    // That is how several tags come to be outstanding.
    kick(p);
}

// Returns true if the command should go on to report its result. For Never nothing is changed:
// PxCI or PxSACT and the busy state remain as they are, which the host sees as a command that
// hangs. The other two take the link down.
bool AhciHba::commandFate(Port& p, const AtaResult& result) {
    switch (result.fate) {
        case AtaFate::Completes: return true;
        case AtaFate::Never: return false;
        case AtaFate::LinkLost: linkDown(p, true); return false;
        case AtaFate::Removed:
            p.present = false;
            linkDown(p, false);
            return false;
    }
    return false;
}

void AhciHba::finishQueued(Port& p, unsigned slot, const Slot& s, uint8_t tag, const AtaCommand& cmd,
                           AtaResult result) {
    const uint32_t tagBit = 1u << tag;
    if (!(p.deviceTags & tagBit)) return;  // aborted with an earlier error
    if (!commandFate(p, result)) return;
    if (!result.data.empty()) {
        // Read data follows the DMA Setup FIS; if delivery fails, fatal has already reported it
        // and no completion is posted.
        postDmaSetup(p, tag, static_cast<uint32_t>(result.data.size()), true);
        if (!deliver(p, slot, s, result.data)) return;
    }
    if (!result.failed()) {
        // Released before becameIdle, which would otherwise still see the port as busy.
        p.deviceTags &= ~tagBit;
        postSdb(p, ata::StsDrdy, 0, tagBit, 0);
        becameIdle(p);
        return;
    }
    // The failed tag goes to the device's error log; every other queued command is aborted
    // and the port stops with all of their PxSACT bits still set.
    p.disk->queuedError(tag, cmd, result, false);
    p.deviceTags = 0;
    stopOnError(p, slot);
    // Completing no tags (0) leaves PxSACT untouched, so the host can tell which commands it has
    // to reissue.
    postSdb(p, result.status, result.error, 0, bit::IsTfes);
}

// Moves read data to the host, as far as the table reaches. With 8192 bytes and a 4096-byte table,
// 4096 are copied and counted in PRDBC, then the port stops with OFS. False means the port has
// been stopped.
bool AhciHba::deliver(Port& p, unsigned slot, const Slot& s, std::vector<uint8_t>& data) {
    uint64_t table = 0;
    if (!prdTotal(p, slot, s, &table)) return false;
    const uint64_t fits = std::min<uint64_t>(table, data.size());
    if (!prdMove(p, slot, s, data.data(), fits, true)) return false;
    setPrdbc(p, slot, static_cast<uint32_t>(fits));
    if (fits < data.size()) {
        // The device has more than the table holds: the rest is never written anywhere.
        fatal(p, slot, bit::IsOfs, 0);
        return false;
    }
    return true;
}

// Completes a non-queued command in the order PIO Setup, data, slot retirement, interrupt. A
// failed command keeps its PxCI bit and leaves the port stopped for the host to recover; a good
// one lets the next slot go.
void AhciHba::finishNonQueued(Port& p, unsigned slot, const Slot& s, const AtaPlan& plan, AtaResult result) {
    if (!commandFate(p, result)) return;
    const bool pioIn = plan.protocol == AtaProtocol::PioIn && !result.failed() && !result.data.empty();
    if (pioIn) postPioSetup(p, result.status, result.error, static_cast<uint16_t>(result.data.size()));
    if (!result.data.empty() && !deliver(p, slot, s, result.data)) return;
    p.nonQueuedBusy = false;
    // The slot is retired (or the port stopped) before the FIS's interrupt is raised.
    if (result.failed()) {
        stopOnError(p, slot);
    } else {
        p.ci &= ~(1u << slot);
        p.issued &= ~(1u << slot);
    }
    // A successful PIO read ends with its PIO Setup interrupt, so no D2H FIS is sent for it.
    if (pioIn) {
        raise(p, bit::IsPss);
    } else {
        postD2h(p, result.status, result.error, result.lba, result.device, result.count,
                bit::IsDhrs | (result.failed() ? bit::IsTfes : 0));
    }
    if (result.failed()) return;
    // Pending work is issued first; becameIdle then finds the port busy and does not ask for a
    // low-power state.
    kick(p);
    becameIdle(p);
}

// For errors the device reports in a FIS. Unlike fatal it does not force BSY, since the device has
// finished the command and its status follows.
void AhciHba::stopOnError(Port& p, unsigned slot) {
    p.currentSlot = slot;
    halt(p);
}

// A software reset takes two of these FISes: the first sets SRST, which drops the device's work,
// and the second clears it, after which the signature is reported. p.srst remembers the first, so
// the second is told apart from an ordinary control update.
void AhciHba::controlFis(Port& p, unsigned slot, const Slot& s) {
    const bool srst = s.cfis[15] & 0x04;
    const uint32_t slotBit = 1u << slot;
    auto retire = [&p, slotBit] {
        p.ci &= ~slotBit;
        p.issued &= ~slotBit;
        p.tfd &= ~uint32_t(ata::StsBsy);
    };
    if (srst) {
        p.srst = true;
        p.deviceTags = 0;
        p.nonQueuedBusy = false;
        p.disk->reset();
    }
    // The header's C bit asks for BSY to be cleared as soon as the FIS is sent, which lets the
    // second FIS of the pair go out although the device has not answered.
    if (s.clearBusy()) retire();
    if (!srst && p.srst) {
        // SRST released: the device runs its diagnostics and answers with its signature.
        p.srst = false;
        later(p, Scope::Command, config_.timing.deviceReady, [this, &p, retire] {
            retire();
            deviceSignature(p);
        });
        return;
    }
    if (!srst && !s.clearBusy()) retire();  // nothing answers a plain device control FIS
    kick(p);
}

}  // namespace hbxhw::ahci
