/*
 * Emulates an NVMe controller behind a PCI function: the host reaches it through mmioRead and
 * mmioWrite, and it reaches host memory by physical address through the current machine. A
 * submission doorbell schedules fetch, which copies entries, runs them through execute and
 * schedules post to write each completion and signal its interrupt. Timed work goes through later,
 * which drops an event once generation_ has moved on, so resets and power cuts cancel work by
 * raising that counter. Command errors travel back as status codes, while many host protocol
 * mistakes are also kept as text by hostFault.
 */
#include "hw/nvme/NvmeController.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "os/kernel/Machine.h"

namespace hbxhw::nvme {

namespace {

using hbxhw::media::Status;

// These three copy with memcpy so that a field may start at any offset, such as the temperature at
// byte 1 of the health page. Bytes go out in the running machine's own order, so the little-endian
// NVMe layouts built with them assume a little-endian machine.
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
// Fixed-width text has no terminator: "AB" in a width of 8 becomes those two letters and six
// spaces, and text longer than the width is cut.
void putText(uint8_t* p, const std::string& s, size_t width) {
    std::memset(p, ' ', width);
    std::memcpy(p, s.data(), std::min(width, s.size()));
}

// Looked up on each call instead of being stored, so the model works with whichever machine is
// current and throws when there is none.
hbxos::Machine& machine() {
    auto* m = hbxos::Machine::current();
    if (!m) throw std::logic_error("NVMe model used without a machine");
    return *m;
}

hbxhw::pci::FunctionIdentity identityOf(const NvmeConfig& c) {
    hbxhw::pci::FunctionIdentity id;
    id.vendorId = c.vendorId;
    id.deviceId = c.deviceId;
    id.baseClass = 0x01;  // mass storage
    id.subclass = 0x08;   // non-volatile memory
    id.progIf = 0x02;     // NVM Express
    id.subsystemVendorId = c.subsystemVendorId;
    id.subsystemId = c.subsystemId;
    return id;
}

}  // namespace

// The PCI identity is built from config_, not from the moved-from parameter, so config_ has to be
// declared before pci_: members are initialised in declaration order.
NvmeController::NvmeController(NvmeConfig config)
    : config_(std::move(config)), pci_(identityOf(config_), {hbxhw::pci::BarSpec{kBar0Size, true}}) {
    // Identify returns the active namespace list in one 4096-byte page of 4-byte identifiers,
    // which holds 1024 of them.
    if (config_.namespaces.size() > 1024) throw std::invalid_argument("too many namespaces");
    uint32_t highest = 0;
    for (const auto& spec : config_.namespaces) {
        // Zero names no namespace and 0xFFFFFFFF is the broadcast identifier that flush uses, so
        // neither can belong to a real one.
        if (spec.nsid == 0 || spec.nsid == 0xFFFFFFFF) throw std::invalid_argument("bad nsid");
        for (const auto& other : namespaces_)
            if (other.spec.nsid == spec.nsid) throw std::invalid_argument("duplicate nsid");
        NamespaceState state;
        state.spec = spec;
        // A supplied store stays the caller's and must outlive the controller. Its capacity and
        // sector size replace those in the spec, so the range checks in the I/O commands agree
        // with the store that serves them.
        if (spec.backing != nullptr) {
            state.store = spec.backing;
            state.spec.blocks = spec.backing->capacity();
            state.spec.blockSize = spec.backing->sectorSize();
        } else {
            hbxhw::media::Geometry g{spec.blockSize, spec.blocks};
            state.owned = hbxhw::media::BlockStore::inRam(g, config_.store);
            state.store = state.owned.get();
        }
        // Moving the state hands over ownership without moving the store itself, so the raw
        // pointer taken from owned stays valid.
        namespaces_.push_back(std::move(state));
        highest = std::max(highest, spec.nsid);
    }
    // Identify walks this vector to build the active namespace list, which has to be in ascending
    // order.
    std::sort(namespaces_.begin(), namespaces_.end(),
              [](const NamespaceState& a, const NamespaceState& b) { return a.spec.nsid < b.spec.nsid; });
    // Identifiers may have gaps. With namespaces 1 and 5, nn becomes 5, and 3 then counts as
    // inactive instead of out of range.
    if (config_.nn == 0) config_.nn = highest;
    // The log must not stay empty, because vendor takes an index modulo its size. The default
    // bytes run 1, 8, 15 and so on, wrapping at 256, so a test can tell which offset a byte came
    // from.
    if (config_.vendorLog.empty()) {
        config_.vendorLog.resize(512);
        for (size_t i = 0; i < 512; ++i) config_.vendorLog[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Identify reports the number of power states minus one, so at least one entry is needed to
    // keep that from wrapping.
    if (config_.powerStates.empty()) config_.powerStates.push_back(PowerStateSpec{});
    for (auto& ns : namespaces_) ns.store->setWriteCacheEnabled(config_.vwc);
    // Feature 0x06 mirrors the write cache setting just given to the stores; resetQueues restores
    // the same pair.
    features_[0x06] = config_.vwc ? 1 : 0;
    // Used space is kept at or below the buffer size, so the subtraction in slcAvailablePercent
    // cannot go below zero.
    slcUsed_ = std::min(config_.slc.usedAtPowerOn, config_.slc.bytes);
}

// The address space knows this controller by its pointer, so its claims must go before the object
// does. Scheduled events need no such step: they test life_ before touching the controller.
NvmeController::~NvmeController() { hbxos::MmioSpace::instance().releaseAll(this); }

// Moves the register window, giving up an earlier claim first; a bar0_ of zero means nothing is
// claimed. The 64-bit address is split over two configuration registers: 0x180000000 puts
// 0x80000000 in the one at 0x10 and 1 in the one at 0x14.
void NvmeController::mapBar0(uint64_t physical) {
    auto& space = hbxos::MmioSpace::instance();
    if (bar0_) space.release(bar0_);
    pci_.write32(0x10, static_cast<uint32_t>(physical));
    pci_.write32(0x14, static_cast<uint32_t>(physical >> 32));
    pci_.write16(0x04, 0x0006);  // memory space, bus master
    bar0_ = physical;
    space.claim(physical, kBar0Size, this);
}

// The count is kept at one or more because MSI delivery masks a vector with vectors_ - 1. That
// mask works as a modulo for powers of two: with 4 messages, vector 5 goes out as message 1.
void NvmeController::setInterruptMode(InterruptMode mode, unsigned vectors) {
    mode_ = mode;
    vectors_ = std::max(1u, vectors);
}

// Returns null for an unknown namespace. The pointer is borrowed: the store belongs to the
// controller or to whoever supplied the backing.
hbxhw::media::BlockStore* NvmeController::store(uint32_t nsid) {
    auto* n = ns(nsid);
    return n ? n->store : nullptr;
}

NvmeController::NamespaceState* NvmeController::ns(uint32_t nsid) {
    for (auto& n : namespaces_)
        if (n.spec.nsid == nsid) return &n;
    return nullptr;
}

// Rules are tried in the order they were armed, and an earlier one that fires hides the later ones
// for that command. The value returned is the rule's position, counted from one.
uint64_t NvmeController::armFault(const NvmeFaultRule& rule) {
    faults_.push_back(ArmedFault{rule});
    return faults_.size();
}

void NvmeController::hostFault(std::string what) { hostFaults_.push_back(std::move(what)); }

// Turns a physical range into a pointer and, if a check is installed, asks it whether the host
// still owns the range. A refused read is reported but still returns the real memory. A refused
// write is reported and sent to a scratch buffer, so the command carries on while the host's
// memory stays untouched.
void* NvmeController::hostMemory(uint64_t physical, uint64_t bytes, bool write, const char* what) {
    void* p = machine().dmaPointer(physical, bytes);
    if (!hostMemoryCheck_ || hostMemoryCheck_(physical, bytes)) return p;
    char text[160];
    std::snprintf(text, sizeof text, "%s %s at 0x%llx (+%llu bytes), memory the host no longer owns",
                  write ? "write to" : "read of", what, static_cast<unsigned long long>(physical),
                  static_cast<unsigned long long>(bytes));
    hostFault(text);
    if (!write) return p;
    // The scratch buffer only grows and is shared by all refused writes. Use the returned pointer
    // before the next hostMemory call, since growth may move the buffer.
    if (strayWrites_.size() < bytes) strayWrites_.resize(bytes);
    return strayWrites_.data();
}

// Queue 0 is the admin queue and does not count as an I/O queue. It is absent until the controller
// becomes ready, hence the lookup instead of a fixed minus one.
size_t NvmeController::ioSqCount() const { return sqs_.size() - (sqs_.count(0) ? 1 : 0); }
size_t NvmeController::ioCqCount() const { return cqs_.size() - (cqs_.count(0) ? 1 : 0); }

// A feature with no stored value reads as zero, which callers take as off.
uint32_t NvmeController::feature(uint8_t fid) const {
    auto it = features_.find(fid);
    return it == features_.end() ? 0 : it->second;
}

// Runs fn after a delay on the machine's clock, treating a negative delay as zero. The event
// remembers the current generation and does nothing if a reset, panic, fatal status or power cut
// has raised it since. Whatever must survive such a change has to be scheduled after the counter
// moves.
template <class F>
void NvmeController::later(int64_t delay, F fn) {
    std::weak_ptr<int> alive = life_;
    uint64_t gen = generation_;
    machine().scheduleHardwareEvent(machine().now() + std::max<int64_t>(delay, 0), [this, alive, gen, fn]() mutable {
        // The lifetime test comes first because generation_ is read through this, which must not
        // be touched once the controller is gone.
        if (alive.expired() || gen != generation_) return;
        fn();
    });
}

// ---------------------------------------------------------------- registers

uint64_t NvmeController::capValue() const {
    // MQES is zero-based: a value of 1023 allows 1024 entries, which is why createCq and createSq
    // compare against mqes + 1.
    uint64_t cap = config_.mqes;
    cap |= 1ull << 16;  // contiguous queues required
    // The timeout field counts in units of 500 ms and tells the host how long to wait for a change
    // of the ready bit.
    cap |= uint64_t(config_.timeout) << 24;
    cap |= uint64_t(config_.dstrd & 0xF) << 32;
    if (config_.cssNvm) cap |= 1ull << 37;
    cap |= uint64_t(config_.mpsmin & 0xF) << 48;
    cap |= uint64_t(config_.mpsmax & 0xF) << 52;
    return cap;
}

uint64_t NvmeController::mmioRead(uint64_t offset, unsigned bytes) {
    // With slot power off, reads return all ones, as from a PCIe device that is not there. Eight
    // bytes are handled apart because shifting a 64-bit value by 64 is undefined.
    if (allOnes_) return bytes == 8 ? ~0ull : (1ull << (bytes * 8)) - 1;
    // Registers are served as aligned 8-byte pairs and then cut to the requested part. A 4-byte
    // read at 0x1C selects the pair at 0x18, shifts right by 32 and so returns CSTS.
    uint64_t aligned = offset & ~7ull;
    uint64_t value = 0;
    switch (aligned) {
        case reg::CAP: value = capValue(); break;
        // INTMS and INTMC both read back the current mask. Each shares its pair with a neighbour:
        // VS sits below INTMS, and CC above INTMC.
        case reg::VS: value = config_.version | uint64_t(intms_) << 32; break;
        case reg::INTMC: value = intms_ | uint64_t(cc_) << 32; break;
        case 0x18: value = uint64_t(csts_) << 32; break;  // CSTS at 0x1C
        case 0x20: value = uint64_t(aqa_) << 32; break;   // NSSR reads 0, AQA at 0x24
        case reg::ASQ: value = asq_; break;
        case reg::ACQ: value = acq_; break;
        default: value = 0; break;  // doorbells and reserved space read zero
    }
    value >>= (offset & 7) * 8;
    if (bytes < 8) value &= (1ull << (bytes * 8)) - 1;
    return value;
}

void NvmeController::mmioWrite(uint64_t offset, unsigned bytes, uint64_t value) {
    if (allOnes_) return;
    if (offset >= reg::DOORBELLS) {
        uint64_t rel = offset - reg::DOORBELLS;
        // Doorbells are 32-bit registers spaced one stride apart. Another width, or an address
        // between two of them, is reported and has no effect.
        if (bytes != 4 || rel % doorbellStride() != 0) {
            hostFault("doorbell access at 0x" + std::to_string(offset) + " of " + std::to_string(bytes) +
                      " bytes is not a doorbell");
            return;
        }
        doorbell(static_cast<uint32_t>(rel / doorbellStride()), static_cast<uint32_t>(value));
        return;
    }
    auto low32 = [&](uint64_t v) { return static_cast<uint32_t>(v); };
    switch (offset) {
        case reg::INTMS:
            // The mask registers belong to pin and MSI interrupts; MSI-X masks each vector in its
            // own table. A write in that mode is reported and leaves the mask alone.
            if (mode_ == InterruptMode::MsiX) {
                hostFault("INTMS written while MSI-X is in use");
                return;
            }
            intmsWrites_.push_back(low32(value));
            intms_ |= low32(value);
            reevaluateIntx();
            return;
        case reg::INTMC: {
            if (mode_ == InterruptMode::MsiX) {
                hostFault("INTMC written while MSI-X is in use");
                return;
            }
            intmcWrites_.push_back(low32(value));
            // Only bits that were set and are now cleared can release a held message; clearing a
            // bit that is already clear sends nothing.
            uint32_t cleared = intms_ & low32(value);
            intms_ &= ~low32(value);
            if (mode_ == InterruptMode::Msi) {
                // A message unmasked with a completion still unacknowledged behind it goes out now.
                for (auto& [id, cq] : cqs_) {
                    unsigned msg = cq.vector & (vectors_ - 1);
                    // The pending mark goes even when the host has already consumed every entry,
                    // but the message is sent only if entries remain. Without the head and tail
                    // test, unmasking would raise an interrupt with nothing behind it.
                    if (cq.interruptPending && (cleared >> msg & 1)) {
                        cq.interruptPending = false;
                        if (cq.head != cq.tail) deliver(msg);
                    }
                }
            }
            reevaluateIntx();
            return;
        }
        case reg::CC:
            writeCc(low32(value));
            // The observer runs after the write has taken effect, so it sees the controller
            // already reset or starting up.
            if (ccObserver_) ccObserver_(low32(value));
            return;
        case reg::NSSR: return;  // subsystem reset not supported (CAP.NSSRS is 0)
        // The two queue sizes take 12 bits each, at bits 0 and 16; the reserved bits between and
        // above them are dropped.
        case reg::AQA: aqa_ = low32(value) & 0x0FFF0FFF; return;
        case reg::ASQ:
            // The host may write a queue base in one 8-byte access or as two 4-byte halves, and a
            // half must leave the other one as it was. The low 12 bits are cleared because the
            // base is page aligned.
            if (bytes == 8) asq_ = value & ~0xFFFull;
            else asq_ = (asq_ & ~0xFFFFFFFFull) | (value & 0xFFFFF000u);
            return;
        case reg::ASQ + 4: asq_ = (asq_ & 0xFFFFFFFFull) | (value << 32); return;
        case reg::ACQ:
            if (bytes == 8) acq_ = value & ~0xFFFull;
            else acq_ = (acq_ & ~0xFFFFFFFFull) | (value & 0xFFFFF000u);
            return;
        case reg::ACQ + 4: acq_ = (acq_ & 0xFFFFFFFFull) | (value << 32); return;
        default: return;  // read-only or reserved
    }
}

// Acts on changes of CC, not on its value: EN going from 0 to 1 starts the controller, EN going
// from 1 to 0 resets it, and SHN leaving zero begins a shutdown. Writing the same value again
// starts nothing new.
void NvmeController::writeCc(uint32_t value) {
    ++ccWrites_;
    uint32_t old = cc_;
    cc_ = value;
    if (csts_ & 2) return;  // a controller in fatal status does nothing until reset below
    bool wasEnabled = old & 1, enabled = value & 1;
    if (!wasEnabled && enabled) {
        enable();
    } else if (wasEnabled && !enabled) {
        if (panicEnds_ == PanicEnds::ControllerReset) panicked_ = false;
        // The queues are reset before the ready bit is scheduled to clear. In the other order, the
        // generation change in resetQueues would drop that event and CSTS.RDY would stay at 1.
        resetQueues();
        later(config_.readyDelay, [this] {
            if (!readyStuck_) csts_ &= ~1u;
        });
    }
    uint32_t shn = (value >> 14) & 3, oldShn = (old >> 14) & 3;
    // CSTS bits 2 and 3 hold the shutdown state: 1 while processing and 2 when complete. The flush
    // comes just before completion is shown, so a host that waits for it finds its cached writes
    // on the medium. A reset or power cut during the delay drops the event, and the flush with it.
    if (shn && !oldShn && enabled) {
        csts_ = (csts_ & ~0xCu) | (1u << 2);  // shutdown processing
        later(config_.shutdownDelay, [this] {
            if (shutdownStuck_) return;
            for (auto& n : namespaces_) n.store->flush();
            csts_ = (csts_ & ~0xCu) | (2u << 2);  // shutdown complete
        });
    }
}

// Lists the address and byte length of each range the controller may still touch. Completion
// entries take 16 bytes and submission entries 64, so a pair of 32-entry queues gives 512 and 2048
// bytes. An enabled host memory buffer adds its descriptor list and each chunk.
std::vector<std::pair<uint64_t, uint64_t>> NvmeController::hostMemoryInUse() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& [id, cq] : cqs_) out.push_back({cq.base, uint64_t(cq.entries) * 16});
    for (const auto& [id, sq] : sqs_) out.push_back({sq.base, uint64_t(sq.entries) * 64});
    if (hmbEnabled_) {
        out.push_back({hmbListAddress_, uint64_t(hmb_.size()) * 16});
        for (const auto& d : hmb_) out.push_back({d.address, uint64_t(d.pages) * pageSize()});
    }
    return out;
}

void NvmeController::setReadyStuck(bool on) {
    readyStuck_ = on;
    // Finishes a disable that was held back: EN is already 0 but RDY still reads 1. EN is tested
    // again when the event runs, because the host may have enabled the controller in the meantime.
    if (!on && !(cc_ & 1) && (csts_ & 1)) {
        later(config_.readyDelay, [this] {
            if (!readyStuck_ && !(cc_ & 1)) csts_ &= ~1u;
        });
    }
}

void NvmeController::enable() {
    // The host must see RDY at 0 before setting EN; enabling over a controller still
    // ready is a host error the controller does not survive well.
    if (csts_ & 1) hostFault("CC.EN set while CSTS.RDY was still 1");
    uint32_t mps = (cc_ >> 7) & 0xF;
    uint32_t css = (cc_ >> 4) & 7;
    // The checks do not stop at the first failure, so each mistake in the host's setup is reported
    // before the enable is given up.
    bool valid = true;
    if (mps < config_.mpsmin || mps > config_.mpsmax) {
        hostFault("CC.MPS " + std::to_string(mps) + " outside CAP.MPSMIN..MPSMAX");
        valid = false;
    }
    if (css != 0) {
        hostFault("CC.CSS selects an unsupported command set");
        valid = false;
    }
    // Both sizes are zero-based: an AQA of 0x001F001F gives 32 entries in each queue. Two is the
    // least that works, because one slot stays empty to tell a full queue from an empty one.
    uint32_t asqs = (aqa_ & 0xFFF) + 1, acqs = ((aqa_ >> 16) & 0xFFF) + 1;
    if (asqs < 2 || acqs < 2) {
        hostFault("admin queue size below two entries");
        valid = false;
    }
    if (!asq_ || !acq_) {
        hostFault("admin queue base address is zero");
        valid = false;
    }
    csts_ &= ~0xCu;  // shutdown status clears on enable
    if (!valid) {
        later(config_.readyDelay, [this] { csts_ |= 2; });  // fatal status: the controller gives up
        return;
    }
    // The admin queues appear in the same event that sets RDY, so a host that waits for the bit
    // finds them in place. The sizes were fixed when EN was written, while the base addresses are
    // read when the event runs.
    later(config_.readyDelay, [this, asqs, acqs] {
        if (readyStuck_) return;
        Cq acq;
        acq.id = 0;
        acq.base = acq_;
        acq.entries = acqs;
        acq.vector = 0;
        cqs_[0] = acq;
        Sq asq;
        asq.id = 0;
        asq.base = asq_;
        asq.entries = asqs;
        asq.cqid = 0;
        sqs_[0] = asq;
        csts_ |= 1;
    });
}

void NvmeController::resetQueues() {
    ++generation_;  // drops every scheduled fetch and completion
    sqs_.clear();
    cqs_.clear();
    aers_.clear();
    healthWarningsReported_ = 0;  // the events went with the reset: a held condition reports again
    // With no queues granted, creating an I/O queue fails until the host sets Number of Queues
    // again.
    grantedSq_ = grantedCq_ = 0;
    queuesGranted_ = false;
    // The dropped completions will not reach post, which normally lowers this count, so it is
    // zeroed here.
    inFlight_ = 0;
    hmbEnabled_ = false;
    hmb_.clear();
    hmbSize_ = 0;
    features_.clear();
    features_[0x06] = config_.vwc ? 1 : 0;
    for (auto& n : namespaces_) n.store->setWriteCacheEnabled(config_.vwc);
    powerState_ = 0;
    // The line is recorded as low so that the first completion after the reset counts as a new
    // rising edge.
    intxLine_ = false;
    intms_ = 0;
}

// Repeating the current state does nothing. Switching off does all the resetting and makes reads
// return all ones; switching on just lifts that, so the host meets registers that are already
// clear. A panic outlives the power cut only if it was raised with PanicEnds::Never.
void NvmeController::setSlotPower(bool on) {
    if (on == slotPowered_) return;
    slotPowered_ = on;
    if (on) {
        allOnes_ = false;
        return;
    }
    ++powerCycles_;
    if (panicEnds_ != PanicEnds::Never) panicked_ = false;
    ++generation_;  // nothing in flight completes
    controllerReset();
    pci_.reset();
    allOnes_ = true;
}

void NvmeController::controllerReset() {
    // The panic's setting decides how strong a reset it takes to end it. One marked FunctionReset
    // survives the host clearing CC.EN, which writeCc handles, but ends here.
    if (panicEnds_ == PanicEnds::ControllerReset || panicEnds_ == PanicEnds::FunctionReset) panicked_ = false;
    resetQueues();
    cc_ = 0;
    csts_ = 0;
    aqa_ = 0;
    asq_ = acq_ = 0;
    // A reset is the moment at which a firmware slot that was committed for later takes over.
    activatePendingFirmware();
}

// Stops the drive from taking commands while its registers go on answering. The identifier is
// stored in the vendor log from byte 4, lowest byte first: 0x0102 puts 02 at byte 4 and 01 at byte
// 5.
void NvmeController::panic(uint64_t panicId, PanicEnds ends) {
    std::vector<uint8_t>& log = config_.vendorLog;
    if (log.size() < 512) log.resize(512);
    for (int i = 0; i < 8; ++i) log[4 + i] = static_cast<uint8_t>(panicId >> (8 * i));
    panicked_ = true;
    panicEnds_ = ends;
    ++generation_;  // what was in flight never completes
    // Raised after the generation change, because the event's own completion goes through later
    // and would otherwise be dropped with the rest. Its log page number, 0xC1, is the one under
    // which getLogPage returns the vendor log.
    raiseAsyncEvent(7, 0, 0xC1);
}

// Sets CSTS.CFS, after which fetch takes no more commands and doorbell refuses writes.
void NvmeController::raiseFatalStatus() {
    csts_ |= 2;
    ++generation_;  // nothing in flight completes any more
}

// ---------------------------------------------------------------- doorbells and queues

void NvmeController::doorbell(uint32_t index, uint32_t value) {
    // Doorbells come in pairs for each queue number: index 4 is the tail of submission queue 2 and
    // index 5 the head of completion queue 2.
    uint16_t qid = static_cast<uint16_t>(index / 2);
    bool completion = index & 1;
    if (!(csts_ & 1) || (csts_ & 2)) {
        hostFault("doorbell written while the controller is not ready");
        return;
    }
    if (!completion) {
        auto it = sqs_.find(qid);
        if (it == sqs_.end()) {
            hostFault("tail doorbell of submission queue " + std::to_string(qid) + " that does not exist");
            return;
        }
        Sq& sq = it->second;
        // A tail is an index, so it runs from 0 to entries - 1. A value outside that is refused,
        // since fetch would otherwise read past the end of the queue.
        if (value >= sq.entries) {
            hostFault("submission queue " + std::to_string(qid) + " tail " + std::to_string(value) +
                      " beyond its " + std::to_string(sq.entries) + " entries");
            return;
        }
        sq.tail = value;
        scheduleFetch(sq);
        return;
    }
    auto it = cqs_.find(qid);
    if (it == cqs_.end()) {
        hostFault("head doorbell of completion queue " + std::to_string(qid) + " that does not exist");
        return;
    }
    Cq& cq = it->second;
    if (value >= cq.entries) {
        hostFault("completion queue " + std::to_string(qid) + " head " + std::to_string(value) + " beyond its " +
                  std::to_string(cq.entries) + " entries");
        return;
    }
    // The head may only move over entries the controller has posted.
    uint32_t posted = (cq.tail + cq.entries - cq.head) % cq.entries;
    // Adding entries before subtracting keeps the unsigned distance from going below zero. With 8
    // entries, head 6 and tail 2, four are posted: a new head of 1 moves three and is accepted,
    // while 3 would move five and is refused.
    uint32_t moved = (value + cq.entries - cq.head) % cq.entries;
    if (moved > posted) {
        hostFault("completion queue " + std::to_string(qid) + " head moved past the posted entries");
        return;
    }
    cq.head = value;
    // The freed slots take completions that found the queue full, oldest first. The loop leaves
    // one slot empty, because equal head and tail mean an empty queue.
    while (!cq.waiting.empty() && (cq.tail + 1) % cq.entries != cq.head) {
        auto entry = cq.waiting.front();
        cq.waiting.pop_front();
        writeCqe(cq, entry);
        signal(cq);
    }
    // Consuming the last entry may let the INTx line drop, and that has to be seen before a later
    // completion can raise it again.
    reevaluateIntx();
}

// Several doorbell writes before the fetch runs share one event, which reads up to the newest
// tail. The event carries the queue's number and not a reference, because the queue may be deleted
// by then.
void NvmeController::scheduleFetch(Sq& sq) {
    if (sq.fetchScheduled) return;
    sq.fetchScheduled = true;
    uint16_t id = sq.id;
    later(config_.fetchDelay, [this, id] { fetch(id); });
}

// Drains the queue up to its tail. Each entry is copied and executed at once, with its data moved
// in this same event, and just the completion is put off to a later one. Fatal status, loss of
// readiness or a panic stops the loop, leaving the remaining entries unread.
void NvmeController::fetch(uint16_t sqid) {
    auto it = sqs_.find(sqid);
    if (it == sqs_.end()) return;
    it->second.fetchScheduled = false;
    while (true) {
        it = sqs_.find(sqid);  // a command may delete queues
        if (it == sqs_.end() || (csts_ & 2) || !(csts_ & 1) || panicked_) return;
        Sq& sq = it->second;
        if (sq.head == sq.tail) return;
        Sqe cmd;
        std::memcpy(cmd.dw.data(), hostMemory(sq.base + uint64_t(sq.head) * 64, 64, false, "submission queue entry"), 64);
        // The head moves on before the command runs, so the head reported in its completion frees
        // this slot as well.
        sq.head = (sq.head + 1) % sq.entries;
        // Copied now because the completion is posted from a later event, when the submission
        // queue may no longer exist.
        uint16_t cqid = sq.cqid;
        ++inFlight_;
        // A drive works in its host memory buffer whenever it likes; with an ownership check
        // set, every command it takes is such a moment.
        if (hostMemoryCheck_ && hmbEnabled_) {
            for (const HmbDescriptor& d : hmb_) hostMemory(d.address, uint64_t(d.pages) * pageSize(), false, "host memory buffer");
        }
        Outcome out = execute(sqid, cmd);
        if (keepHistory_) {
            // The record holds the status known at this point. A command that a fault rule delays
            // is recorded before it has run.
            CommandRecord rec;
            rec.sqid = sqid;
            rec.cid = cmd.cid();
            rec.opcode = cmd.opcode();
            rec.nsid = cmd.nsid();
            for (int i = 0; i < 6; ++i) rec.cdw10to15[i] = cmd.dw[10 + i];
            rec.prp1 = cmd.prp1();
            rec.prp2 = cmd.prp2();
            rec.status = out.status;
            history_.push_back(rec);
        }
        // A held command is an event request waiting for something to report, so it does not count
        // as in flight; raiseAsyncEvent counts it again when it completes. A command that never
        // completes stays in the count until a reset.
        if (out.held) --inFlight_;
        if (out.never || out.held) continue;
        if (out.delay) {
            uint16_t cid = cmd.cid();
            // The command runs now, after the delay, and through admin or nvm directly. Going
            // through execute would match the fault rule again.
            later(out.delay, [this, sqid, cqid, cid, cmd] {
                Outcome late = sqid == 0 ? admin(cmd, cid) : nvm(cmd);
                post(cqid, sqid, cid, late);
            });
            continue;
        }
        uint16_t cid = cmd.cid();
        // The mask keeps the status type and code and leaves out the flag bits above them, so only
        // a real error is logged. When the medium named no failing block, the starting LBA from
        // dwords 10 and 11 stands in for it.
        if ((out.status & 0x7FF) != 0) {
            recordError(sqid, cid, out.status, out.errorLba.value_or(cmd.dw[10] | uint64_t(cmd.dw[11]) << 32),
                        cmd.nsid());
            out.status |= kMore;  // the error log holds an entry for this command
        }
        // Only what the completion entry carries rides along: the whole outcome would not fit
        // in the event's room and would cost an allocation per command.
        const uint16_t st = out.status;
        const uint32_t dw0 = out.dw0;
        later(config_.fetchDelay + out.latency, [this, cqid, sqid, cid, st, dw0] {
            Outcome done;
            done.status = st;
            done.dw0 = dw0;
            post(cqid, sqid, cid, done);
        });
    }
}

// Builds the completion entry and either writes it or holds it back. If the completion queue is
// gone, the completion is dropped; if just the submission queue is gone, it is still posted, with
// a head of zero.
void NvmeController::post(uint16_t cqid, uint16_t sqid, uint16_t cid, const Outcome& outcome) {
    // Guards against wrapping below zero, since this count is reset independently of the commands.
    if (inFlight_) --inFlight_;
    auto it = cqs_.find(cqid);
    if (it == cqs_.end()) return;
    Cq& cq = it->second;
    auto sq = sqs_.find(sqid);
    uint32_t sqhd = sq == sqs_.end() ? 0 : sq->second.head;
    std::array<uint32_t, 4> entry{};
    entry[0] = outcome.dw0;
    entry[2] = sqhd | uint32_t(sqid) << 16;
    // Bit 16 is left for the phase tag, which writeCqe fills in, so the status starts at bit 17: a
    // status of 2 becomes 0x40000.
    entry[3] = cid | uint32_t(outcome.status & 0x7FFF) << 17;
    // A new entry also waits if older ones are waiting, even with a slot free, so completions
    // reach the host in the order they were posted.
    if ((cq.tail + 1) % cq.entries == cq.head || !cq.waiting.empty()) {
        cq.waiting.push_back(entry);  // full: held until the host frees a slot
        return;
    }
    writeCqe(cq, entry);
    signal(cq);
}

// The caller must have made sure that a slot is free. The phase is set here and not in post,
// because an entry that had to wait may be written after the queue has wrapped.
void NvmeController::writeCqe(Cq& cq, const std::array<uint32_t, 4>& e) {
    std::array<uint32_t, 4> entry = e;
    entry[3] = (entry[3] & ~0x10000u) | (cq.phase ? 0x10000u : 0);
    std::memcpy(hostMemory(cq.base + uint64_t(cq.tail) * 16, 16, true, "completion queue entry"), entry.data(), 16);
    cq.tail = (cq.tail + 1) % cq.entries;
    // The phase changes with each pass through the queue, which lets the host tell a new entry
    // from one left over from the pass before.
    if (cq.tail == 0) cq.phase = !cq.phase;
}

// ---------------------------------------------------------------- interrupts

void NvmeController::signal(Cq& cq) {
    // A queue created without interrupts is left for the host to poll.
    if (!cq.ien) return;
    switch (mode_) {
        case InterruptMode::MsiX: deliver(cq.vector); return;
        case InterruptMode::Msi: {
            unsigned msg = cq.vector & (vectors_ - 1);
            // A masked message is remembered, not lost: writing INTMC later sends it if the host
            // still has entries to consume.
            if (intms_ >> msg & 1) {
                cq.interruptPending = true;
                return;
            }
            deliver(msg);
            return;
        }
        case InterruptMode::Intx: reevaluateIntx(); return;
    }
}

// A pin interrupt is a level: it stays asserted while some interrupt-enabled queue has unconsumed
// entries. Mask bit 0 alone covers it, since a pin has one vector.
bool NvmeController::intxAsserted() const {
    if (mode_ != InterruptMode::Intx || (intms_ & 1)) return false;
    for (const auto& [id, cq] : cqs_)
        if (cq.ien && cq.head != cq.tail) return true;
    return false;
}

// Turns the level into calls to the sink by delivering only when the line rises. Two completions
// without a head move between them give one call; masking and unmasking the line with entries
// still waiting gives another.
void NvmeController::reevaluateIntx() {
    if (mode_ != InterruptMode::Intx) return;
    bool line = intxAsserted();
    if (line && !intxLine_) deliver(0);
    intxLine_ = line;
}

// Interrupts armed to be lost are used up first and do not count as raised. The completion entry
// is already in memory by then, so a host can still find it by polling.
void NvmeController::deliver(unsigned vector) {
    if (interruptsToLose_) {
        --interruptsToLose_;
        return;
    }
    ++interruptsRaised_;
    if (sink_) sink_(vector);
}

void NvmeController::driveTemperature(uint16_t kelvin) {
    config_.temperatureKelvin = kelvin;
    // The threshold at index 0 is the upper limit for the composite temperature, set through
    // feature 0x04; zero means the host set none. Exactly reaching the limit is not yet a warning.
    uint16_t over = tempThresholds_[0] ? tempThresholds_[0] : config_.wctemp;
    if (kelvin > over) {
        healthWarnings_ |= 0x02;
    } else {
        healthWarnings_ &= static_cast<uint8_t>(~0x02);
        // Forgetting the report once the drive has cooled lets the next rise raise a new event.
        healthWarningsReported_ &= static_cast<uint8_t>(~0x02);
    }
    raiseHealthEvents();
}

void NvmeController::raiseHealthEvents() {
    uint32_t enabled = feature(0x0B);
    // Critical-warning bit to the event's information value (SMART/health status).
    static constexpr std::pair<uint8_t, uint8_t> kInfo[] = {{0x04, 0x00}, {0x02, 0x01}, {0x01, 0x02}};
    for (auto [bit, info] : kInfo) {
        // An event needs a present warning that the host has enabled and that has not been
        // reported yet. The enable bits of feature 0x0B line up with the warning bits, so one mask
        // tests both. The reported mark keeps a lasting condition from raising an event on each
        // call.
        if (!(healthWarnings_ & bit) || !(enabled & bit) || (healthWarningsReported_ & bit)) continue;
        healthWarningsReported_ |= bit;
        raiseAsyncEvent(1, info, 0x02);
    }
}

// An event needs a waiting host request to carry it. With none there it is queued, and the next
// such request takes it from admin at once.
void NvmeController::raiseAsyncEvent(uint8_t type, uint8_t info, uint8_t logPage) {
    if (aers_.empty()) {
        pendingEvents_.push_back({type, info, logPage});
        return;
    }
    Aer a = aers_.front();
    aers_.pop_front();
    Outcome out;
    // Type sits in the low bits, information in the second byte and log page in the third: a
    // temperature event with type 1, information 1 and page 2 gives 0x020101.
    out.dw0 = (type & 7u) | uint32_t(info) << 8 | uint32_t(logPage) << 16;
    ++inFlight_;
    later(config_.adminLatency, [this, a, out] { post(0, 0, a.cid, out); });
}

// ---------------------------------------------------------------- command execution

NvmeController::Outcome NvmeController::execute(uint16_t sqid, const Sqe& cmd) {
    // The first armed rule that fires decides the outcome, and the command itself is then not run
    // here; with no match it goes to the admin or I/O handler.
    for (auto& f : faults_) {
        if (f.rule.sqid && *f.rule.sqid != sqid) continue;
        if (f.rule.opcode && *f.rule.opcode != cmd.opcode()) continue;
        if (f.rule.times && f.fired >= f.rule.times) continue;
        // A rule without a queue or opcode matches any, and a times of zero has no limit. With
        // skip 2 and times 1, the first two matching commands pass, the third fails and the rule
        // is spent. A skipped command may still be caught by a later rule.
        if (f.seen++ < f.rule.skip) continue;
        ++f.fired;
        Outcome out;
        out.latency = config_.adminLatency;
        if (f.rule.neverComplete) {
            out.never = true;
            return out;
        }
        if (f.rule.delay) {
            out.delay = f.rule.delay;
            return out;
        }
        out.status = status(f.rule.statusType, f.rule.statusCode, f.rule.dnr);
        return out;
    }
    if (sqid == 0) {
        Outcome out = admin(cmd, cmd.cid());
        // Handlers that set no latency of their own get the general one for admin commands.
        if (!out.latency) out.latency = config_.adminLatency;
        return out;
    }
    return nvm(cmd);
}

NvmeController::Outcome NvmeController::admin(const Sqe& cmd, uint16_t cid) {
    Outcome out;
    switch (cmd.opcode()) {
        case 0x00: return deleteSq(cmd);
        case 0x01: return createSq(cmd);
        case 0x02: return getLogPage(cmd);
        case 0x04: return deleteCq(cmd);
        case 0x05: return createCq(cmd);
        case 0x06: return identify(cmd);
        // Abort itself succeeds; bit 0 of dword 0 tells the host that the other command was left
        // to finish.
        case 0x08: out.dw0 = 1; return out;  // abort: the command was not aborted
        case 0x09: return setFeatures(cmd);
        case 0x0A: return getFeatures(cmd);
        case 0x0C:
            // The limit is zero-based: with an aerl of 3, four requests may wait and the fifth is
            // refused.
            if (aers_.size() > config_.aerl) {
                out.status = status(sct::CommandSpecific, sc::AerLimitExceeded);
                return out;
            }
            if (!pendingEvents_.empty()) {
                PendingEvent e = pendingEvents_.front();
                pendingEvents_.pop_front();
                out.dw0 = (e.type & 7u) | uint32_t(e.info) << 8 | uint32_t(e.logPage) << 16;
                return out;
            }
            aers_.push_back({cid});
            // The request gets no completion now; fetch passes over it, and raiseAsyncEvent
            // completes it later under the saved identifier.
            out.held = true;
            return out;
        case 0x10: return firmwareCommit(cmd);
        case 0x11: return firmwareDownload(cmd);
        case 0x81:
        case 0x82:
            if (!config_.security) break;
            return cmd.opcode() == 0x81 ? securitySend(cmd) : securityReceive(cmd);
        case 0xC0: return vendor(cmd);
        case 0xF3:
        case 0xF4:
            if (!config_.slc.present) break;
            return slcFlush(cmd, cmd.opcode() == 0xF3);
        case 0xC2: return telemetryBlocks(cmd);
        case 0xD2: return telemetrySets(cmd);
        default: break;
    }
    // Optional commands that are switched off in the configuration also end up here, so the host
    // sees them as unknown.
    out.status = status(sct::Generic, sc::InvalidOpcode, true);
    return out;
}

NvmeController::Outcome NvmeController::firmwareDownload(const Sqe& cmd) {
    Outcome out;
    // The length is a zero-based dword count, so 1023 means 4096 bytes; the offset is a plain
    // dword count. Each is limited to 64 MiB before the buffer is allocated.
    uint64_t bytes = (uint64_t(cmd.dw[10]) + 1) * 4;
    uint64_t offset = uint64_t(cmd.dw[11]) * 4;
    if (bytes > (64u << 20) || offset > (64u << 20)) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    std::vector<uint8_t> data(bytes);
    if (!transfer(cmd, data.data(), bytes, false)) {
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    // Pieces may arrive in any order: the image grows to the furthest end seen, with zeros in the
    // gaps. Going through a separate buffer keeps a failed transfer from disturbing the image.
    if (firmwareImage_.size() < offset + bytes) firmwareImage_.resize(offset + bytes);
    std::memcpy(&firmwareImage_[offset], data.data(), bytes);
    return out;
}

NvmeController::Outcome NvmeController::firmwareCommit(const Sqe& cmd) {
    Outcome out;
    uint8_t slot = cmd.dw[10] & 7;
    uint8_t action = (cmd.dw[10] >> 3) & 7;
    const uint8_t slots = std::max<uint8_t>(1, std::min<uint8_t>(config_.firmwareSlots, 7));
    // Actions 0 and 1 store the downloaded image in the slot, 1 and 2 make the slot active at the
    // next reset, and 3 switches to it at once.
    bool replaces = action == 0 || action == 1;
    // Slot 0: the controller picks (the first writable slot).
    if (slot == 0) slot = replaces && config_.firmwareSlot1ReadOnly && slots > 1 ? 2 : 1;
    if (slot > slots || (replaces && slot == 1 && config_.firmwareSlot1ReadOnly)) {
        out.status = status(sct::CommandSpecific, 0x06, true);  // invalid firmware slot
        return out;
    }
    if (replaces && firmwareImage_.empty()) {
        out.status = status(sct::CommandSpecific, 0x07, true);  // invalid firmware image
        return out;
    }
    if (replaces) {
        std::string revision;
        // The model takes the revision from the first bytes of the image, up to 8 or the first
        // zero byte. The image is kept, so one download can be committed to several slots.
        for (size_t i = 0; i < 8 && i < firmwareImage_.size() && firmwareImage_[i] != 0; ++i)
            revision.push_back(static_cast<char>(firmwareImage_[i]));
        slotRevisions_[slot] = revision;
    }
    if (action == 1 || action == 2) pendingSlot_ = slot;
    if (action == 3) {
        // The slot becomes active before its revision is looked up. For a slot with none recorded,
        // slotRevision then returns the current firmware string instead of an empty one.
        activeSlot_ = slot;
        pendingSlot_ = 0;
        config_.firmware = slotRevision(slot);
    }
    committedSlot_ = slot;
    return out;
}

// Bit 0 says slot 1 is read-only and the slot count starts at bit 1: three slots with a read-only
// first one give 7. The count is limited to 7 because a commit names its slot in three bits.
uint8_t NvmeController::firmwareSlotField() const {
    const uint8_t slots = std::max<uint8_t>(1, std::min<uint8_t>(config_.firmwareSlots, 7));
    return static_cast<uint8_t>(slots << 1 | (config_.firmwareSlot1ReadOnly ? 1 : 0));
}

// A slot that was never written has a revision only if it is the active one, whose text comes from
// the configuration.
std::string NvmeController::slotRevision(uint8_t slot) const {
    auto it = slotRevisions_.find(slot);
    if (it != slotRevisions_.end()) return it->second;
    return slot == activeSlot_ ? config_.firmware : std::string();
}

void NvmeController::fillFirmwareSlotLog(std::vector<uint8_t>& page) const {
    page.assign(512, 0);
    // The active slot is in the low bits and the one for the next reset starts at bit 4: slot 1
    // active with 2 pending gives 0x21. Revisions follow in 8-byte fields, slot 1 at byte 8, and
    // an empty slot keeps its zeros.
    page[0] = static_cast<uint8_t>(activeSlot_ | pendingSlot_ << 4);
    const uint8_t slots = std::max<uint8_t>(1, std::min<uint8_t>(config_.firmwareSlots, 7));
    for (uint8_t s = 1; s <= slots; ++s) {
        std::string revision = slotRevision(s);
        if (!revision.empty()) putText(&page[8 * s], revision, 8);
    }
}

// Does nothing unless a commit left a slot pending. As in firmwareCommit, the active slot changes
// before the revision lookup, which depends on it.
void NvmeController::activatePendingFirmware() {
    if (pendingSlot_ == 0) return;
    activeSlot_ = pendingSlot_;
    pendingSlot_ = 0;
    config_.firmware = slotRevision(activeSlot_);
}

// Stores the payload without interpreting it. Each send replaces the last one, and a length of
// zero leaves an empty buffer.
NvmeController::Outcome NvmeController::securitySend(const Sqe& cmd) {
    Outcome out;
    uint32_t bytes = cmd.dw[11];
    lastSecuritySend_.assign(bytes, 0);
    if (bytes && !transfer(cmd, lastSecuritySend_.data(), bytes, false)) {
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
    }
    return out;
}

NvmeController::Outcome NvmeController::securityReceive(const Sqe& cmd) {
    // Protocol 0 lists the protocols served: 0 itself and 1 (a TCG-style protocol the model
    // answers with an empty block).
    Outcome out;
    uint8_t protocol = cmd.dw[10] >> 24;
    uint32_t bytes = cmd.dw[11];
    std::vector<uint8_t> data(bytes, 0);
    if (protocol == 0) {
        const uint8_t list[] = {0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x01};
        // A host buffer shorter than the list receives just its beginning, and a longer one has
        // zeros behind it.
        for (size_t i = 0; i < sizeof list && i < bytes; ++i) data[i] = list[i];
    } else if (protocol != 1) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    if (bytes && !transfer(cmd, data.data(), bytes, true)) out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
    return out;
}

NvmeController::Outcome NvmeController::createCq(const Sqe& cmd) {
    Outcome out;
    uint16_t qid = cmd.dw[10] & 0xFFFF;
    // The size is zero-based: dword 10 of 0x001F0001 asks for queue 1 with 32 entries.
    uint32_t qsize = (cmd.dw[10] >> 16) + 1;
    bool pc = cmd.dw[11] & 1, ien = cmd.dw[11] & 2;
    uint16_t iv = cmd.dw[11] >> 16;
    // Reporting is all this line does. The command then fails on the identifier test below,
    // because nothing has been granted and any queue number is above zero.
    if (!queuesGranted_) hostFault("I/O completion queue created before Number of Queues was set");
    if (qid == 0 || qid > grantedCq_ || cqs_.count(qid)) {
        out.status = status(sct::CommandSpecific, sc::InvalidQueueIdentifier, true);
        return out;
    }
    if (qsize < 2 || qsize > uint32_t(config_.mqes) + 1) {
        out.status = status(sct::CommandSpecific, sc::InvalidQueueSize, true);
        return out;
    }
    if (!pc) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    if (cmd.prp1() % pageSize() != 0) {
        hostFault("completion queue base is not page aligned");
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    // What counts as a valid vector depends on the interrupt mode. MSI accepts up to 31 even with
    // fewer messages in use, since signal folds the vector onto them; a pin has just vector 0. The
    // result matters only when the queue asks for interrupts.
    bool ivBad = mode_ == InterruptMode::MsiX ? iv >= vectors_
               : mode_ == InterruptMode::Msi  ? iv >= 32
                                              : iv != 0;
    if (ien && ivBad) {
        out.status = status(sct::CommandSpecific, sc::InvalidInterruptVector, true);
        return out;
    }
    machine().dmaPointer(cmd.prp1(), uint64_t(qsize) * 16);  // the whole queue must be host memory
    Cq cq;
    cq.id = qid;
    cq.base = cmd.prp1();
    cq.entries = qsize;
    cq.ien = ien;
    cq.vector = iv;
    cqs_[qid] = cq;
    return out;
}

NvmeController::Outcome NvmeController::createSq(const Sqe& cmd) {
    Outcome out;
    uint16_t qid = cmd.dw[10] & 0xFFFF;
    uint32_t qsize = (cmd.dw[10] >> 16) + 1;
    bool pc = cmd.dw[11] & 1;
    uint16_t cqid = cmd.dw[11] >> 16;
    if (qid == 0 || qid > grantedSq_ || sqs_.count(qid)) {
        out.status = status(sct::CommandSpecific, sc::InvalidQueueIdentifier, true);
        return out;
    }
    if (qsize < 2 || qsize > uint32_t(config_.mqes) + 1) {
        out.status = status(sct::CommandSpecific, sc::InvalidQueueSize, true);
        return out;
    }
    // The completion queue has to exist first, and the admin one is not accepted for I/O. Together
    // with the test in deleteCq, this keeps each I/O submission queue tied to a live completion
    // queue.
    if (cqid == 0 || !cqs_.count(cqid)) {
        out.status = status(sct::CommandSpecific, sc::CompletionQueueInvalid, true);
        return out;
    }
    if (!pc) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    if (cmd.prp1() % pageSize() != 0) {
        hostFault("submission queue base is not page aligned");
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    // Called for its check that the whole queue lies in host memory; the pointer itself is looked
    // up anew for each fetch.
    machine().dmaPointer(cmd.prp1(), uint64_t(qsize) * 64);
    Sq sq;
    sq.id = qid;
    sq.base = cmd.prp1();
    sq.entries = qsize;
    sq.cqid = cqid;
    sqs_[qid] = sq;
    return out;
}

// Entries not yet fetched are dropped with the queue. Commands already executed still complete,
// because their events carry the completion queue's number.
NvmeController::Outcome NvmeController::deleteSq(const Sqe& cmd) {
    Outcome out;
    uint16_t qid = cmd.dw[10] & 0xFFFF;
    if (qid == 0 || !sqs_.count(qid)) {
        out.status = status(sct::CommandSpecific, sc::InvalidQueueIdentifier, true);
        return out;
    }
    sqs_.erase(qid);
    return out;
}

NvmeController::Outcome NvmeController::deleteCq(const Sqe& cmd) {
    Outcome out;
    uint16_t qid = cmd.dw[10] & 0xFFFF;
    if (qid == 0 || !cqs_.count(qid)) {
        out.status = status(sct::CommandSpecific, sc::InvalidQueueIdentifier, true);
        return out;
    }
    // Refused while a submission queue still reports here, so the host must delete submission
    // queues first.
    for (const auto& [id, sq] : sqs_)
        if (sq.cqid == qid) {
            out.status = status(sct::CommandSpecific, sc::InvalidQueueDeletion, true);
            return out;
        }
    cqs_.erase(qid);
    // Entries left in the deleted queue may have been the reason the INTx line was up.
    reevaluateIntx();
    return out;
}

// Builds the 4096-byte page for the structure chosen in dword 10: the controller for 1, one
// namespace for 0 and the active namespace list for 2. The page starts as zeros, so a field that
// is not filled in reads as not supported or not reported.
NvmeController::Outcome NvmeController::identify(const Sqe& cmd) {
    Outcome out;
    uint8_t cns = cmd.dw[10] & 0xFF;
    std::vector<uint8_t> d(4096, 0);
    if (cns == 1) {
        put16(&d[0], config_.vendorId);
        put16(&d[2], config_.subsystemVendorId);
        putText(&d[4], config_.serial, 20);
        putText(&d[24], config_.model, 40);
        putText(&d[64], config_.firmware, 8);
        d[72] = 6;  // recommended arbitration burst
        d[73] = config_.ieeeOui[0];
        d[74] = config_.ieeeOui[1];
        d[75] = config_.ieeeOui[2];
        d[77] = config_.mdts;
        put16(&d[78], config_.controllerId);
        put32(&d[80], config_.version);
        put32(&d[88], config_.rtd3r);
        put32(&d[92], config_.rtd3e);
        put32(&d[96], 0x100);                 // namespace attribute notices
        put32(&d[100], config_.hmpre ? 0 : 0);
        put16(&d[256], 0x0004 | (config_.security ? 0x0001 : 0));  // firmware commit/download, security
        d[258] = 3;                           // abort command limit
        d[259] = config_.aerl;
        d[260] = firmwareSlotField();
        d[261] = 0x02;                        // command effects log and extended data
        d[262] = config_.elpe;
        // Zero-based: a drive with five power states reports 4.
        d[263] = static_cast<uint8_t>(config_.powerStates.size() - 1);
        d[264] = config_.vendorCommandFormat ? 1 : 0;  // vendor specific commands use the standard format
        d[265] = config_.apsta ? 1 : 0;
        if (config_.slc.present) d[3333] = 0x05;  // vendor area: SLC buffer log and flush commands
        put16(&d[266], config_.wctemp);
        put16(&d[268], config_.cctemp);
        put32(&d[272], config_.hmpre);
        put32(&d[276], config_.hmmin);
        uint64_t total = 0;
        for (const auto& n : namespaces_) total += n.spec.blocks * n.spec.blockSize;
        put64(&d[280], total);
        put16(&d[322], config_.hctma);
        put16(&d[324], config_.mntmt);
        put16(&d[326], config_.mxtmt);
        d[512] = 0x66;  // SQES: 64 bytes required and maximum
        d[513] = 0x44;  // CQES: 16 bytes
        put16(&d[514], 0);
        put32(&d[516], config_.nn);
        put16(&d[520], config_.oncs);
        d[525] = config_.vwc ? 1 : 0;
        put16(&d[526], 0);
        d[530] = config_.vendorCommandFormat ? 1 : 0;  // NVM vendor specific commands use the standard format
        // The page has room for 32 descriptors of 32 bytes each, from byte 2048 up to byte 3072.
        for (size_t i = 0; i < config_.powerStates.size() && i < 32; ++i) {
            uint8_t* p = &d[2048 + 32 * i];
            const auto& s = config_.powerStates[i];
            put16(p, s.maxPowerCentiWatts);
            p[3] = s.nonOperational ? 0x02 : 0;
            put32(p + 4, s.entryLatencyUs);
            put32(p + 8, s.exitLatencyUs);
            // The last four bytes rank the state's read and write throughput and latency against
            // the others, lower being better. Using the index makes each state rank behind the one
            // before it.
            p[12] = static_cast<uint8_t>(i);
            p[13] = static_cast<uint8_t>(i);
            p[14] = static_cast<uint8_t>(i);
            p[15] = static_cast<uint8_t>(i);
        }
    } else if (cns == 0) {
        uint32_t nsid = cmd.nsid();
        if (nsid == 0 || (nsid > config_.nn && nsid != 0xFFFFFFFF)) {
            out.status = status(sct::Generic, sc::InvalidNamespace, true);
            return out;
        }
        // An identifier within nn that has no namespace is inactive, not an error: the host
        // receives a page of zeros with a successful status.
        if (auto* n = ns(nsid)) {
            put64(&d[0], n->spec.blocks);
            put64(&d[8], n->spec.blocks);
            put64(&d[16], n->spec.blocks);
            d[24] = 0x04 | (n->spec.thinProvisioned ? 0x01 : 0);  // deallocated-error bit, thin provisioning
            d[25] = 1;     // two formats: 512 and 4096
            d[26] = n->spec.blockSize == 4096 ? 1 : 0;
            d[33] = 0x01;  // deallocated blocks read zero
            d[29] = n->spec.protectionType & 7;
            std::memcpy(&d[104], n->spec.nguid.data(), 16);
            // Without a configured identifier, one is made from the namespace number, so that
            // namespaces differ: number 1 gives the bytes 01 to 08.
            if (n->spec.eui64) std::memcpy(&d[120], n->spec.eui64->data(), 8);
            else for (int i = 0; i < 8; ++i) d[120 + i] = static_cast<uint8_t>(nsid + i);
            // The format in use carries the metadata (MS), if any.
            const uint32_t ms = n->spec.metadataSize;
            // The block size is given as a power of two, so 9 stands for 512 bytes and 12 for
            // 4096.
            put32(&d[128], 9u << 16 | 2u << 24 | (d[26] == 0 ? ms : 0));  // LBA format 0: 512 bytes, good
            put32(&d[132], 12u << 16 | 0u << 24 | (d[26] == 1 ? ms : 0));  // LBA format 1: 4096 bytes, best
            if (ms != 0) {
                d[27] = 0x03;  // metadata both at the end of the data and apart
                // Bit 4 says that metadata follows each block's data. It is set after the two
                // formats are filled in, because those lines compare d[26] with the bare format
                // index.
                if (n->spec.extendedMetadata) d[26] |= 0x10;
            }
        }
    } else if (cns == 2) {
        uint32_t from = cmd.nsid();
        if (from >= 0xFFFFFFFE) {
            out.status = status(sct::Generic, sc::InvalidNamespace, true);
            return out;
        }
        size_t k = 0;
        for (const auto& n : namespaces_) {
            // Lists the identifiers above the given one, so a host can continue from the last one
            // it received. With namespaces 1, 2 and 5, asking from 2 returns 5, and asking from 0
            // returns all three.
            if (n.spec.nsid > from && k < 1024) put32(&d[4 * k++], n.spec.nsid);
        }
    } else {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    if (!transfer(cmd, d.data(), d.size(), true)) out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
    return out;
}

NvmeController::Outcome NvmeController::getLogPage(const Sqe& cmd) {
    Outcome out;
    uint8_t lid = cmd.dw[10] & 0xFF;
    // The dword count is split over two fields and zero-based: 127 in the lower field alone means
    // 128 dwords, or 512 bytes.
    uint64_t numd = ((cmd.dw[10] >> 16) | uint64_t(cmd.dw[11] & 0xFFFF) << 16) + 1;
    uint64_t offset = cmd.dw[12] | uint64_t(cmd.dw[13]) << 32;
    std::vector<uint8_t> page;
    switch (lid) {
        case 0x01: {
            page.assign(64 * (size_t(config_.elpe) + 1), 0);
            size_t i = 0;
            // Entries are stored oldest first and reported newest first, so the walk goes
            // backwards. Slots without an entry stay zero.
            for (auto it = errorLog_.rbegin(); it != errorLog_.rend() && i <= config_.elpe; ++it, ++i)
                std::memcpy(&page[64 * i], it->data(), 64);
            break;
        }
        case 0x02: {
            page.assign(512, 0);
            page[0] = static_cast<uint8_t>(((csts_ & 2) ? 0x08 : 0) | criticalWarning_ | healthWarnings_);
            // Clearing the mark also allows a warning that still holds to be reported again.
            healthWarningsReported_ = 0;  // reading the log clears the event
            put16(&page[1], config_.temperatureKelvin);
            page[3] = 100;
            page[4] = 10;
            page[5] = 0;
            // Data is counted in thousands of 512-byte units, rounded up: 1 MiB is 2048 units and
            // is reported as 3.
            put64(&page[32], (bytesRead_ / 512 + 999) / 1000);
            put64(&page[48], (bytesWritten_ / 512 + 999) / 1000);
            put64(&page[64], hostReads_);
            put64(&page[80], hostWrites_);
            put64(&page[112], 1);
            // The clock ticks in 100 ns steps, so an hour is 36,000,000,000 ticks.
            put64(&page[128], uint64_t(machine().now() / 36'000'000'000LL));
            put64(&page[160], mediaErrors_);
            put64(&page[176], errorCount_);
            break;
        }
        case 0x03: fillFirmwareSlotLog(page); break;
        case 0xC1: page = config_.vendorLog; break;
        case 0xF2:
            if (!config_.slc.present) {
                out.status = status(sct::CommandSpecific, sc::InvalidLogPage, true);
                return out;
            }
            page.assign(60, 0);
            put64(&page[0], slcAvailablePercent());
            put64(&page[8], config_.slc.bytes);
            page[16] = slcFlushing_ ? 1 : 0;
            break;
        default: out.status = status(sct::CommandSpecific, sc::InvalidLogPage, true); return out;
    }
    if (offset % 4) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    std::vector<uint8_t> data(numd * 4, 0);
    // The host may ask beyond the end of the page; it gets zeros there and no error.
    for (uint64_t i = 0; i < data.size() && offset + i < page.size(); ++i) data[i] = page[offset + i];
    if (!transfer(cmd, data.data(), data.size(), true)) out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
    return out;
}

NvmeController::Outcome NvmeController::setFeatures(const Sqe& cmd) {
    Outcome out;
    uint8_t fid = cmd.dw[10] & 0xFF;
    bool save = cmd.dw[10] >> 31;
    uint32_t v = cmd.dw[11];
    if (save) {
        out.status = status(sct::CommandSpecific, sc::FeatureNotSaveable, true);
        return out;
    }
    // Sets the error and returns the outcome, so each case can give up with a single return.
    auto invalid = [&] {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    };
    switch (fid) {
        case 0x02:
            if ((v & 0x1F) >= config_.powerStates.size()) return invalid();
            powerState_ = v & 0x1F;
            features_[fid] = v & 0xFF;
            return out;
        case 0x04: {
            unsigned sel = (v >> 16) & 0xF, thsel = (v >> 20) & 3;
            if (sel > 8 || thsel > 1) return invalid();
            // Each of the nine sensors has two entries, upper limit first: the lower limit of
            // sensor 3 is at index 7.
            tempThresholds_[sel * 2 + thsel] = v & 0xFFFF;
            return out;
        }
        case 0x06:
            if (!config_.vwc) return invalid();
            {
                // Turning the cache off writes what it holds; a medium that refuses it keeps
                // its cache on and the feature as it was, and the command fails.
                bool all = true;
                // The call stands before the && so that it is made for each namespace, even after
                // one has refused.
                for (auto& n : namespaces_) all = n.store->setWriteCacheEnabled(v & 1) && all;
                if (!all) {
                    out.status = status(sct::Generic, sc::InternalError, true);
                    return out;
                }
            }
            features_[fid] = v & 1;
            return out;
        case 0x07: {
            uint32_t nsqr = v & 0xFFFF, ncqr = v >> 16;
            if (nsqr == 0xFFFF || ncqr == 0xFFFF) return invalid();
            if (ioSqCount() || ioCqCount()) {
                out.status = status(sct::Generic, sc::CommandSequenceError, true);
                return out;
            }
            // The first grant stands until a reset, and asking again returns the same numbers.
            // Requests and answers are zero-based: 7 asks for eight queues, and with a limit of 4
            // the answer is 3.
            if (!queuesGranted_) {
                grantedSq_ = static_cast<uint16_t>(std::min<uint32_t>(nsqr + 1, config_.maxIoSq));
                grantedCq_ = static_cast<uint16_t>(std::min<uint32_t>(ncqr + 1, config_.maxIoCq));
                queuesGranted_ = true;
            }
            out.dw0 = uint32_t(grantedSq_ - 1) | uint32_t(grantedCq_ - 1) << 16;
            return out;
        }
        case 0x0B:
            features_[fid] = v;
            // A warning that already holds is reported as soon as the host enables its event.
            raiseHealthEvents();
            return out;
        case 0x0C: {
            if (!config_.apsta) return invalid();
            std::vector<uint8_t> table(256);
            // The table is read into a temporary buffer, so a failed transfer leaves the old one
            // in force.
            if (!transfer(cmd, table.data(), table.size(), false)) return invalid();
            std::memcpy(apstTable_.data(), table.data(), 256);
            features_[fid] = v & 1;
            return out;
        }
        case 0x0D: {
            if (!config_.hmpre) return invalid();
            bool ehm = v & 1;
            if (!ehm) {
                hmbEnabled_ = false;
                hmb_.clear();
                hmbSize_ = 0;
                features_[fid] = 0;
                return out;
            }
            if (hmbEnabled_) {
                // Enabling an enabled buffer is a sequence error.
                out.status = status(sct::Generic, sc::CommandSequenceError, true);
                return out;
            }
            uint32_t hsize = cmd.dw[12];
            uint64_t list = cmd.dw[13] | uint64_t(cmd.dw[14]) << 32;
            uint32_t count = cmd.dw[15];
            uint64_t mpsUnitsPer4k = pageSize() / 4096;
            // The buffer size comes in controller pages and the minimum in 4 KiB units. With 16
            // KiB pages each page counts as four units, so 16 pages meet a minimum of 64.
            if (hsize * mpsUnitsPer4k < config_.hmmin || count == 0 || list % 16) {
                if (list % 16) hostFault("host memory descriptor list is not 16-byte aligned");
                return invalid();
            }
            const uint8_t* raw = static_cast<const uint8_t*>(hostMemory(list, uint64_t(count) * 16, false, "host memory descriptor list"));
            // Descriptors are gathered in a local list and adopted only after all of them pass and
            // their pages add up to the stated size. A refused command therefore leaves the buffer
            // disabled, as it was.
            std::vector<HmbDescriptor> descs;
            uint64_t total = 0;
            for (uint32_t i = 0; i < count; ++i) {
                HmbDescriptor d;
                std::memcpy(&d.address, raw + 16 * i, 8);
                std::memcpy(&d.pages, raw + 16 * i + 8, 4);
                if (d.address % pageSize() || d.pages == 0) {
                    hostFault("host memory descriptor " + std::to_string(i) + " is malformed");
                    return invalid();
                }
                machine().dmaPointer(d.address, uint64_t(d.pages) * pageSize());
                total += d.pages;
                descs.push_back(d);
            }
            if (total != hsize) {
                hostFault("host memory descriptors add up to " + std::to_string(total) + " pages, HSIZE says " +
                          std::to_string(hsize));
                return invalid();
            }
            hmb_ = std::move(descs);
            hmbSize_ = hsize;
            hmbListAddress_ = list;
            hmbEnabled_ = true;
            features_[fid] = 1;
            return out;
        }
        case 0x0E: {
            std::array<uint8_t, 8> ts{};
            if (!transfer(cmd, ts.data(), ts.size(), false)) return invalid();
            // The timestamp has 48 bits, so six bytes are copied; zeroing first clears the upper
            // two. The machine time is saved beside it, so that getFeatures can add what has
            // passed since.
            timestampMs_ = 0;
            std::memcpy(&timestampMs_, ts.data(), 6);
            timestampSetAt_ = machine().now();
            return out;
        }
        case 0x10: {
            if (!config_.hctma) return invalid();
            uint16_t tmt2 = v & 0xFFFF, tmt1 = v >> 16;
            auto bad = [&](uint16_t t) { return t && (t < config_.mntmt || t > config_.mxtmt); };
            // Zero turns a limit off. Limits that are set must lie in the supported range, and the
            // first, where lighter throttling begins, must be below the second.
            if (bad(tmt1) || bad(tmt2) || (tmt1 && tmt2 && tmt1 >= tmt2)) return invalid();
            features_[fid] = v;
            return out;
        }
        default: return invalid();
    }
}

NvmeController::Outcome NvmeController::getFeatures(const Sqe& cmd) {
    Outcome out;
    uint8_t fid = cmd.dw[10] & 0xFF;
    // A select value of 1 asks for the default, and 3 for what can be done with the feature. Other
    // values are answered with the current setting.
    unsigned sel = (cmd.dw[10] >> 8) & 7;
    if (sel == 3) {
        out.dw0 = 0x4;  // changeable, not saveable
        return out;
    }
    switch (fid) {
        case 0x02: out.dw0 = sel == 1 ? 0 : powerState_; return out;
        case 0x04: {
            unsigned s = (cmd.dw[11] >> 16) & 0xF, th = (cmd.dw[11] >> 20) & 3;
            if (s > 8 || th > 1) break;
            uint16_t t = tempThresholds_[s * 2 + th];
            // Without a limit from the host, the upper one falls back to the drive's warning
            // temperature and the lower one to zero.
            if (!t) t = th ? 0 : config_.wctemp;
            out.dw0 = t | s << 16 | th << 20;
            return out;
        }
        case 0x06:
            if (!config_.vwc) break;
            out.dw0 = sel == 1 ? 1 : feature(0x06);
            return out;
        case 0x07:
            // Before the host has asked for queues, the answer shows the most it could get.
            out.dw0 = queuesGranted_ ? (uint32_t(grantedSq_ - 1) | uint32_t(grantedCq_ - 1) << 16)
                                     : (uint32_t(config_.maxIoSq - 1) | uint32_t(config_.maxIoCq - 1) << 16);
            return out;
        case 0x0B: out.dw0 = feature(0x0B); return out;
        case 0x0C:
            if (!config_.apsta) break;
            out.dw0 = feature(0x0C);
            if (!transfer(cmd, apstTable_.data(), 256, true)) break;
            return out;
        case 0x0D: {
            if (!config_.hmpre) break;
            out.dw0 = hmbEnabled_ ? 1 : 0;
            std::vector<uint8_t> attr(4096, 0);
            put32(&attr[0], hmbSize_);
            put64(&attr[4], hmbListAddress_);
            put32(&attr[12], static_cast<uint32_t>(hmb_.size()));
            if (!transfer(cmd, attr.data(), attr.size(), true)) break;
            return out;
        }
        case 0x0E: {
            std::array<uint8_t, 8> ts{};
            // Clock ticks of 100 ns divided by 10,000 give milliseconds: 50,000,000 ticks, or five
            // seconds, add 5000 to the time the host set.
            uint64_t ms = timestampMs_ + uint64_t(machine().now() - timestampSetAt_) / 10'000;
            std::memcpy(ts.data(), &ms, 6);
            ts[6] = timestampSetAt_ || timestampMs_ ? 0x02 : 0;
            if (!transfer(cmd, ts.data(), ts.size(), true)) break;
            return out;
        }
        case 0x10:
            if (!config_.hctma) break;
            out.dw0 = feature(0x10);
            return out;
        default: break;
    }
    // Unknown features, features that are switched off and failed data transfers all leave the
    // switch to end here.
    out.status = status(sct::Generic, sc::InvalidField, true);
    return out;
}

// The buffer drains only on paper: the fill level is brought up to date when someone needs it,
// with no timer running. At 100,000,000 bytes a second, 5,000,000 ticks drain 50,000,000 bytes,
// and the level stops at zero.
void NvmeController::settleSlc() {
    const int64_t now = machine().now();
    if (slcFlushing_ && now > slcSettledAt_) {
        const uint64_t drained = uint64_t(now - slcSettledAt_) * config_.slc.drainBytesPerSecond / 10'000'000ull;
        slcUsed_ = drained >= slcUsed_ ? 0 : slcUsed_ - drained;
    }
    // The time moves on even while no flush is active; otherwise a later flush would be credited
    // with the idle time before it.
    slcSettledAt_ = now;
}

void NvmeController::slcWritten(uint64_t bytes) {
    if (!config_.slc.present) return;
    // Settled before the new bytes are added, or they would be drained for time that passed before
    // they were written.
    settleSlc();
    slcUsed_ = std::min(config_.slc.bytes, slcUsed_ + bytes);
}

uint64_t NvmeController::slcAvailablePercent() {
    if (!config_.slc.present || config_.slc.bytes == 0) return 100;
    settleSlc();
    // Integer division rounds down: a buffer of 1000 bytes with 333 used reports 66 percent.
    return (config_.slc.bytes - slcUsed_) * 100 / config_.slc.bytes;
}

NvmeController::Outcome NvmeController::slcFlush(const Sqe& cmd, bool start) {
    Outcome out;
    // The commands move no data and address the whole controller.
    if (cmd.dw[10] != 0 || (cmd.nsid() != 0 && cmd.nsid() != 0xFFFFFFFFu)) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    // The time up to now has to be accounted for under the old setting before the flush is
    // switched on or off.
    settleSlc();
    slcFlushing_ = start;
    return out;
}

NvmeController::Outcome NvmeController::vendor(const Sqe& cmd) {
    // A vendor data read: CDW10 counts the dwords wanted; the drive returns its vendor block.
    Outcome out;
    // The count here is not zero-based, unlike in getLogPage: zero asks for no data and skips the
    // transfer.
    uint64_t bytes = uint64_t(cmd.dw[10]) * 4;
    if (bytes) {
        std::vector<uint8_t> data(bytes, 0);
        // A request longer than the vendor block receives it repeated from the start.
        for (uint64_t i = 0; i < bytes; ++i) data[i] = config_.vendorLog[i % config_.vendorLog.size()];
        if (!transfer(cmd, data.data(), data.size(), true)) out.status = status(sct::Generic, sc::PrpOffsetInvalid);
    }
    out.dw0 = 0xC0;
    return out;
}

NvmeController::Outcome NvmeController::telemetrySets(const Sqe& cmd) {
    Outcome out;
    // The set number takes eight bits from bit 5, and bit 13 must be set for the request to be
    // accepted: 0x2020 selects set 1.
    const uint32_t set = (cmd.dw[12] >> 5) & 0xFF;
    const uint64_t offset = uint64_t(cmd.dw[13]) * 4;
    const uint64_t bytes = uint64_t(cmd.dw[10]) * 4;
    if (config_.telemetrySets.empty() || (cmd.dw[12] & 0x2000) == 0 || set >= config_.telemetrySets.size() ||
        bytes == 0 || bytes > (1u << 20)) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    const NvmeConfig::TelemetrySet& s = config_.telemetrySets[set];
    std::vector<uint8_t> data(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        const uint64_t at = offset + i;
        // Each byte depends only on its position, and past 4096 on the set as well, so a host
        // reading in pieces gets the same data as one reading it whole.
        data[i] = at < 4096 ? uint8_t(0xA5 ^ at) : telemetrySetByte(set, at);
    }
    if (offset == 0) {
        auto put = [&](size_t at, uint32_t v, size_t n) {
            // A header field that does not fit the requested length entirely is left out: with 8
            // bytes, the version and revision are written but the set count at byte 8 is not.
            if (at + n <= data.size()) std::memcpy(&data[at], &v, n);
        };
        put(0, s.version, 2);
        put(2, s.revision, 2);
        put(8, static_cast<uint32_t>(config_.telemetrySets.size()), 4);
        put(20, s.itemBytes, 4);
        put(s.version == 3 ? 52 : 56, s.itemId, 4);
    }
    if (!transfer(cmd, data.data(), data.size(), true)) out.status = status(sct::Generic, sc::PrpOffsetInvalid);
    return out;
}

NvmeController::Outcome NvmeController::telemetryBlocks(const Sqe& cmd) {
    Outcome out;
    const uint64_t bytes = uint64_t(cmd.dw[10]) * 4;
    const uint32_t kind = cmd.dw[12];
    if (config_.telemetryBlocks == 0 || bytes == 0 || bytes > (1u << 20) || (kind != 0x40 && kind != 0x57) ||
        (kind == 0x57 && cmd.dw[13] >= config_.telemetryBlocks)) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    std::vector<uint8_t> data(bytes);
    if (kind == 0x40) {
        for (uint64_t i = 0; i < bytes; ++i) data[i] = uint8_t(0x3C ^ i);
        // The header fields are filled in only when the request reaches past the last of them. The
        // block count is stored highest byte first, so 0x0102 is written as 00 00 01 02.
        if (bytes >= 0x2A4) {
            data[3] = config_.telemetryBlockCode;
            const uint32_t n = config_.telemetryBlocks;
            data[0x2A0] = uint8_t(n >> 24);
            data[0x2A1] = uint8_t(n >> 16);
            data[0x2A2] = uint8_t(n >> 8);
            data[0x2A3] = uint8_t(n);
        }
    } else {
        for (uint64_t i = 0; i < bytes; ++i) data[i] = telemetryBlockByte(cmd.dw[13], i);
    }
    if (!transfer(cmd, data.data(), data.size(), true)) out.status = status(sct::Generic, sc::PrpOffsetInvalid);
    return out;
}

// ---------------------------------------------------------------- NVM command set

// An I/O command for a namespace that is not there: an identifier within NN names an
// inactive namespace (Invalid Field in Command); 0 or one beyond NN names none at all.
uint16_t NvmeController::absentNamespace(uint32_t nsid) const {
    if (nsid != 0 && nsid <= config_.nn) return status(sct::Generic, sc::InvalidField, true);
    return status(sct::Generic, sc::InvalidNamespace, true);
}

NvmeController::Outcome NvmeController::nvm(const Sqe& cmd) {
    Outcome out;
    uint8_t op = cmd.opcode();
    if (op == 0x00) {  // flush
        // Cached data the medium did not take is a write that failed (Write Fault); a
        // broadcast flush still flushes every namespace and reports the first failure.
        auto flushOne = [this, &out](NamespaceState& n) {
            auto r = n.store->flush();
            out.latency = std::max<int64_t>(out.latency, r.latency);
            // The latency still grows to the slowest namespace after a failure, but the first
            // failure's status stays.
            if (r.ok() || out.status != 0 || out.never) return;
            if (r.status == Status::MediumError) {
                ++mediaErrors_;
                out.status = status(sct::Media, sc::WriteFault, true);
                return;
            }
            const Outcome failed = mediaStatus(r, 0);
            out.status = failed.status;
            out.never = failed.never;
        };
        if (cmd.nsid() == 0xFFFFFFFF) {
            for (auto& n : namespaces_) flushOne(n);
            return out;
        }
        auto* n = ns(cmd.nsid());
        if (!n) {
            out.status = absentNamespace(cmd.nsid());
            return out;
        }
        flushOne(*n);
        return out;
    }
    switch (op) {
        case 0x01: return readWrite(cmd, true);
        case 0x02: return readWrite(cmd, false);
        case 0x05: return compare(cmd);
        case 0x09: return datasetManagement(cmd);
        case 0x0C:
            // Bit 7 of ONCS announces Verify, so the command works exactly when Identify says it
            // does.
            if (config_.oncs & 0x80) return verify(cmd);
            out.status = status(sct::Generic, sc::InvalidOpcode, true);
            return out;
        case 0x04:
        case 0x08: {
            auto* n = ns(cmd.nsid());
            if (!n) {
                out.status = absentNamespace(cmd.nsid());
                return out;
            }
            uint64_t slba = cmd.dw[10] | uint64_t(cmd.dw[11]) << 32;
            uint64_t nlb = (cmd.dw[12] & 0xFFFF) + 1ull;
            // The block count is zero-based in the command and at least 1 here. The second test
            // catches a start so high that the sum wraps round and would pass the first.
            if (slba + nlb > n->spec.blocks || slba + nlb < slba) {
                out.status = status(sct::Generic, sc::LbaOutOfRange, true);
                return out;
            }
            if (op == 0x08) {
                // Zeros go through the ordinary write path, so later reads find them as written
                // data.
                std::vector<uint8_t> zeros(nlb * n->spec.blockSize, 0);
                auto r = n->store->write(slba, nlb, zeros, false);
                if (!r.ok()) return mediaStatus(r, slba);
                out.latency = r.latency;
                return out;
            }
            // The marked blocks must fail from the medium itself, not be read back from cache.
            n->store->flush();
            n->store->lbaFaults().add(slba, nlb, hbxhw::media::LbaFault{true, false, true});
            return out;
        }
        default: out.status = status(sct::Generic, sc::InvalidOpcode, true); return out;
    }
}

// Translates a store result into a command status. A timeout becomes a command that never
// completes. Busy, link and removal errors are given without the do-not-retry flag, unlike range
// and medium errors.
NvmeController::Outcome NvmeController::mediaStatus(const hbxhw::media::Result& r, uint64_t) {
    Outcome out;
    out.latency = r.latency;
    switch (r.status) {
        case Status::Ok: break;
        case Status::OutOfRange: out.status = status(sct::Generic, sc::LbaOutOfRange, true); break;
        case Status::MediumError:
            // Medium errors are counted here, so callers that handle one themselves have to count
            // it too.
            ++mediaErrors_;
            out.status = status(sct::Media, sc::UnrecoveredReadError, true);
            out.errorLba = r.failedLba;
            break;
        case Status::Timeout: out.never = true; break;
        case Status::Busy: out.status = status(sct::Generic, sc::NamespaceNotReady); break;
        case Status::LinkLost: out.status = status(sct::Generic, sc::DataTransferError); break;
        case Status::Removed: out.status = status(sct::Generic, sc::InternalError); break;
    }
    return out;
}

NvmeController::Outcome NvmeController::readWrite(const Sqe& cmd, bool write) {
    Outcome out;
    auto* n = ns(cmd.nsid());
    if (!n) {
        out.status = absentNamespace(cmd.nsid());
        return out;
    }
    if (n->spec.metadataSize != 0) return withMetadata(cmd, *n);
    uint64_t slba = cmd.dw[10] | uint64_t(cmd.dw[11]) << 32;
    uint64_t nlb = (cmd.dw[12] & 0xFFFF) + 1ull;
    bool fua = cmd.dw[12] >> 30 & 1;
    uint64_t bytes = nlb * n->spec.blockSize;
    // The limit is a power of two in units of the smallest page: an mdts of 5 with an mpsmin of 0
    // allows 32 times 4096 bytes, or 128 KiB. Zero means no limit.
    if (config_.mdts && bytes > (uint64_t(1) << config_.mdts) * (4096ull << config_.mpsmin)) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    if (slba + nlb > n->spec.blocks || slba + nlb < slba) {
        out.status = status(sct::Generic, sc::LbaOutOfRange, true);
        return out;
    }
    if (write) {
        // The pointer may lead straight into host memory or into ioBuffer_, so it has to be used
        // before the next transfer.
        const uint8_t* source = dataFromHost(cmd, bytes);
        if (source == nullptr) {
            out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
            return out;
        }
        auto r = n->store->write(slba, nlb, std::span<const uint8_t>(source, bytes), fua);
        // Handled apart from mediaStatus, which would report the failure as an unrecovered read.
        if (r.status == Status::MediumError) {
            ++mediaErrors_;
            out.status = status(sct::Media, sc::WriteFault, true);
            out.latency = r.latency;
            out.errorLba = r.failedLba;
            return out;
        }
        if (!r.ok()) return mediaStatus(r, slba);
        ++hostWrites_;
        bytesWritten_ += bytes;
        slcWritten(bytes);
        out.latency = r.latency;
        return out;
    }
    // Not cleared: a read hands the host only what the medium filled in. The buffer is the
    // controller's, kept from one command to the next.
    if (ioBuffer_.size() < bytes) ioBuffer_.resize(bytes);
    const std::span<uint8_t> data(ioBuffer_.data(), bytes);
    auto r = n->store->read(slba, nlb, data);
    if (r.status == Status::MediumError) {
        // The blocks before the bad one reach the host, as the medium moved them.
        uint64_t good = (r.failedLba - slba) * n->spec.blockSize;
        if (good) transfer(cmd, data.data(), good, true);
    }
    if (!r.ok()) return mediaStatus(r, slba);
    if (!transfer(cmd, data.data(), bytes, true)) {
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    ++hostReads_;
    bytesRead_ += bytes;
    out.latency = r.latency;
    return out;
}

NvmeController::Outcome NvmeController::compare(const Sqe& cmd) {
    Outcome out;
    auto* n = ns(cmd.nsid());
    if (!n) {
        out.status = absentNamespace(cmd.nsid());
        return out;
    }
    if (n->spec.metadataSize != 0) return withMetadata(cmd, *n);
    uint64_t slba = cmd.dw[10] | uint64_t(cmd.dw[11]) << 32;
    uint64_t nlb = (cmd.dw[12] & 0xFFFF) + 1ull;
    if (slba + nlb > n->spec.blocks || slba + nlb < slba) {
        out.status = status(sct::Generic, sc::LbaOutOfRange, true);
        return out;
    }
    uint64_t bytes = nlb * n->spec.blockSize;
    std::vector<uint8_t> medium(bytes), host(bytes);
    // The medium is read first, so an unreadable block is reported as a medium error and not as a
    // mismatch.
    auto r = n->store->read(slba, nlb, medium);
    if (!r.ok()) return mediaStatus(r, slba);
    if (!transfer(cmd, host.data(), bytes, false)) {
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    out.latency = r.latency;
    if (medium != host) out.status = status(sct::Media, sc::CompareFailure, true);
    return out;
}

// The host's bytes of the command are the blocks' data with, for extended LBAs, each block's
// metadata behind its data; separate metadata moves through the metadata pointer (command
// dwords 4 and 5) as one contiguous buffer, whatever address that names.
NvmeController::Outcome NvmeController::withMetadata(const Sqe& cmd, NamespaceState& n) {
    Outcome out;
    const uint8_t op = cmd.opcode();
    const uint64_t slba = cmd.dw[10] | uint64_t(cmd.dw[11]) << 32;
    const uint64_t nlb = (cmd.dw[12] & 0xFFFF) + 1ull;
    const bool fua = cmd.dw[12] >> 30 & 1;
    const uint64_t block = n.spec.blockSize;
    const uint64_t ms = n.spec.metadataSize;
    const bool extended = n.spec.extendedMetadata;
    // With extended LBAs the metadata counts as part of the transfer: eight blocks of 512 bytes
    // with 8 bytes each come to 4160 bytes, and the size limit applies to that sum.
    const uint64_t hostBytes = nlb * (extended ? block + ms : block);
    if (config_.mdts && hostBytes > (uint64_t(1) << config_.mdts) * (4096ull << config_.mpsmin)) {
        out.status = status(sct::Generic, sc::InvalidField, true);
        return out;
    }
    if (slba + nlb > n.spec.blocks || slba + nlb < slba) {
        out.status = status(sct::Generic, sc::LbaOutOfRange, true);
        return out;
    }
    std::vector<uint8_t> host(hostBytes), data(nlb * block), meta(nlb * ms);
    // Write and compare both bring the host's data in first; only a read goes the other way.
    const bool fromHost = op != 0x02;
    const uint64_t mptr = cmd.dw[4] | uint64_t(cmd.dw[5]) << 32;
    if (fromHost) {
        if (!transfer(cmd, host.data(), hostBytes, false)) {
            out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
            return out;
        }
        if (extended) {
            for (uint64_t i = 0; i < nlb; ++i) {
                std::memcpy(&data[i * block], &host[i * (block + ms)], block);
                std::memcpy(&meta[i * ms], &host[i * (block + ms) + block], ms);
            }
        } else {
            data = host;
            const void* source = hostMemory(mptr, meta.size(), false, "metadata");
            if (source == nullptr) {
                out.status = status(sct::Generic, sc::DataTransferError, true);
                return out;
            }
            std::memcpy(meta.data(), source, meta.size());
        }
    }
    if (op == 0x01) {
        auto r = n.store->write(slba, nlb, data, fua);
        if (!r.ok()) return mediaStatus(r, slba);
        // The store holds just the data, so metadata is kept per block in the namespace. It is
        // updated only after the data write has succeeded, so a failed write leaves the old
        // metadata in place.
        for (uint64_t i = 0; i < nlb; ++i) n.metadata[slba + i].assign(&meta[i * ms], &meta[i * ms] + ms);
        ++hostWrites_;
        bytesWritten_ += hostBytes;
        slcWritten(hostBytes);
        out.latency = r.latency;
        return out;
    }
    std::vector<uint8_t> medium(nlb * block), kept(nlb * ms, 0);
    auto r = n.store->read(slba, nlb, medium);
    if (!r.ok()) return mediaStatus(r, slba);
    out.latency = r.latency;
    for (uint64_t i = 0; i < nlb; ++i) {
        auto it = n.metadata.find(slba + i);
        // Blocks whose metadata was never written read back as zeros.
        if (it != n.metadata.end()) std::memcpy(&kept[i * ms], it->second.data(), ms);
    }
    if (op == 0x05) {
        // A compare succeeds only if both the data and the metadata match.
        if (medium != data || kept != meta) out.status = status(sct::Media, sc::CompareFailure, true);
        return out;
    }
    if (extended) {
        for (uint64_t i = 0; i < nlb; ++i) {
            std::memcpy(&host[i * (block + ms)], &medium[i * block], block);
            std::memcpy(&host[i * (block + ms) + block], &kept[i * ms], ms);
        }
    } else {
        host = medium;
        void* target = hostMemory(mptr, kept.size(), true, "metadata");
        if (target == nullptr) {
            out.status = status(sct::Generic, sc::DataTransferError, true);
            return out;
        }
        std::memcpy(target, kept.data(), kept.size());
    }
    if (!transfer(cmd, host.data(), hostBytes, true)) {
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    ++hostReads_;
    bytesRead_ += hostBytes;
    return out;
}

// Verify: the blocks are read from the medium and checked, nothing moves to the host. With
// FUA the write cache is flushed first, so the check sees what the medium holds.
NvmeController::Outcome NvmeController::verify(const Sqe& cmd) {
    Outcome out;
    auto* n = ns(cmd.nsid());
    if (!n) {
        out.status = absentNamespace(cmd.nsid());
        return out;
    }
    uint64_t slba = cmd.dw[10] | uint64_t(cmd.dw[11]) << 32;
    uint64_t nlb = (cmd.dw[12] & 0xFFFF) + 1ull;
    if (slba + nlb > n->spec.blocks || slba + nlb < slba) {
        out.status = status(sct::Generic, sc::LbaOutOfRange, true);
        return out;
    }
    if (cmd.dw[12] >> 30 & 1) {
        auto f = n->store->flush();
        // A failed flush ends the command, since a read could then be answered from the cache.
        if (!f.ok()) return mediaStatus(f, slba);
    }
    std::vector<uint8_t> medium(nlb * n->spec.blockSize);
    auto r = n->store->read(slba, nlb, medium);
    if (!r.ok()) return mediaStatus(r, slba);
    out.latency = r.latency;
    return out;
}

NvmeController::Outcome NvmeController::datasetManagement(const Sqe& cmd) {
    Outcome out;
    auto* n = ns(cmd.nsid());
    if (!n) {
        out.status = absentNamespace(cmd.nsid());
        return out;
    }
    uint32_t ranges = (cmd.dw[10] & 0xFF) + 1;
    bool deallocate = cmd.dw[11] & 4;
    std::vector<uint8_t> list(size_t(ranges) * 16);
    if (!transfer(cmd, list.data(), list.size(), false)) {
        out.status = status(sct::Generic, sc::PrpOffsetInvalid, true);
        return out;
    }
    // The other attributes are hints about how the data will be used; they are accepted and have
    // no effect.
    if (!deallocate) return out;
    // All ranges are checked before any is trimmed, so one bad range leaves the whole medium
    // untouched.
    for (uint32_t i = 0; i < ranges; ++i) {
        uint32_t count;
        uint64_t slba;
        // In each 16-byte range the length is at byte 4 and the starting block at byte 8. The
        // length is a plain count, not zero-based.
        std::memcpy(&count, &list[16 * i + 4], 4);
        std::memcpy(&slba, &list[16 * i + 8], 8);
        if (slba + count > n->spec.blocks || slba + count < slba) {
            out.status = status(sct::Generic, sc::LbaOutOfRange, true);
            return out;
        }
    }
    for (uint32_t i = 0; i < ranges; ++i) {
        uint32_t count;
        uint64_t slba;
        std::memcpy(&count, &list[16 * i + 4], 4);
        std::memcpy(&slba, &list[16 * i + 8], 8);
        if (count) {
            auto r = n->store->trim(slba, count);
            // A medium error stops the loop; ranges trimmed before it stay trimmed.
            if (!r.ok()) return mediaStatus(r, slba);
            out.latency = std::max<int64_t>(out.latency, r.latency);
        }
    }
    return out;
}

void NvmeController::recordError(uint16_t sqid, uint16_t cid, uint16_t st, uint64_t lba, uint32_t nsid) {
    std::array<uint8_t, 64> e{};
    ++errorCount_;
    put64(&e[0], errorCount_);
    put16(&e[8], sqid);
    put16(&e[10], cid);
    // Bit 0 of this field is the phase tag's place, so the status moves up by one, as it does in a
    // completion entry.
    put16(&e[12], static_cast<uint16_t>(st << 1));
    // The value 0xFFFF says that no particular command field is named as the cause.
    put16(&e[14], 0xFFFF);
    put64(&e[16], lba);
    put32(&e[24], nsid);
    errorLog_.push_back(e);
    while (errorLog_.size() > size_t(config_.elpe) + 1) errorLog_.pop_front();
}

// ---------------------------------------------------------------- PRPs

bool NvmeController::prpSegments(uint64_t prp1, uint64_t prp2, uint64_t bytes,
                                 std::vector<std::pair<uint64_t, uint32_t>>* out) {
    const uint64_t page = pageSize();
    if (prp1 & 3) {
        hostFault("PRP1 0x" + std::to_string(prp1) + " is not dword aligned");
        return false;
    }
    // Only the first segment may start inside a page, and it ends at that page's end. With
    // 4096-byte pages, 8192 bytes at 0x1200 begin with 3584 bytes, and the other 4608 need a list.
    uint64_t first = std::min<uint64_t>(bytes, page - prp1 % page);
    out->push_back({prp1, static_cast<uint32_t>(first)});
    uint64_t remaining = bytes - first;
    if (!remaining) return true;
    // What fits in one page is addressed by PRP2 directly; with more left, PRP2 points to a list
    // instead.
    if (remaining <= page) {
        if (prp2 % page) {
            hostFault("PRP2 entry 0x" + std::to_string(prp2) + " has an offset");
            return false;
        }
        out->push_back({prp2, static_cast<uint32_t>(remaining)});
        return true;
    }
    if (prp2 & 7) {
        hostFault("PRP list pointer 0x" + std::to_string(prp2) + " is not quadword aligned");
        return false;
    }
    uint64_t list = prp2;
    while (remaining) {
        // Entries left in this list page; the last slot chains to the next list page when more follow.
        uint64_t slots = (page - list % page) / 8;
        uint64_t needed = (remaining + page - 1) / page;
        // A full 4096-byte list page has 512 slots. If 512 more pages are needed, all slots name
        // data; if 513 are, 511 name data and the last one points to the next list.
        uint64_t here = needed <= slots ? needed : slots - 1;
        auto* entries = static_cast<const uint64_t*>(hostMemory(list, slots * 8, false, "PRP list"));
        for (uint64_t i = 0; i < here; ++i) {
            uint64_t e = entries[i];
            if (e % page) {
                hostFault("PRP list entry 0x" + std::to_string(e) + " has an offset");
                return false;
            }
            uint64_t len = std::min(remaining, page);
            out->push_back({e, static_cast<uint32_t>(len)});
            remaining -= len;
        }
        if (remaining) {
            list = entries[slots - 1];
            if (list & 7) {
                hostFault("chained PRP list pointer is not quadword aligned");
                return false;
            }
        }
    }
    return true;
}

bool NvmeController::transfer(const Sqe& cmd, uint8_t* data, uint64_t bytes, bool toHost) {
    if (!bytes) return true;
    // These two bits select the form of the data pointer; anything but zero means SGLs.
    if (cmd.dw[0] >> 14 & 3) {
        hostFault("command asks for SGL data transfer, which the controller does not support");
        return false;
    }
    std::vector<std::pair<uint64_t, uint32_t>>& segs = prpScratch_;
    segs.clear();
    // All addresses are resolved before the first byte is copied, so a malformed list moves no
    // data.
    if (!prpSegments(cmd.prp1(), cmd.prp2(), bytes, &segs)) return false;
    uint64_t at = 0;
    for (auto [addr, len] : segs) {
        void* host = hostMemory(addr, len, toHost, "data");
        if (toHost) std::memcpy(host, data + at, len);
        else std::memcpy(data + at, host, len);
        at += len;
    }
    return true;
}

// Returns the command's data as one contiguous block, avoiding a copy where possible, or null if
// the pointers are malformed. The result is borrowed and holds until the next command reuses
// ioBuffer_ or the host changes its memory.
const uint8_t* NvmeController::dataFromHost(const Sqe& cmd, uint64_t bytes) {
    if (cmd.dw[0] >> 14 & 3) {
        hostFault("command asks for SGL data transfer, which the controller does not support");
        return nullptr;
    }
    std::vector<std::pair<uint64_t, uint32_t>>& segs = prpScratch_;
    segs.clear();
    if (!prpSegments(cmd.prp1(), cmd.prp2(), bytes, &segs)) return nullptr;
    // Entries that continue one another physically are one run of memory.
    size_t runs = 0;
    // Merges neighbours in place; the write position cannot pass the read position. Pages at
    // 0x1000 and 0x2000 of 4096 bytes each become one run of 8192.
    for (size_t i = 0; i < segs.size(); ++i) {
        if (runs > 0 && segs[runs - 1].first + segs[runs - 1].second == segs[i].first) {
            segs[runs - 1].second += segs[i].second;
        } else {
            segs[runs++] = segs[i];
        }
    }
    segs.resize(runs);
    // Data within one page (or physically contiguous throughout) is read where it lies.
    if (segs.size() == 1) return static_cast<const uint8_t*>(hostMemory(segs[0].first, segs[0].second, false, "data"));
    // Scattered data is gathered in the same buffer that readWrite uses for reads. It only grows,
    // so repeated commands do not allocate anew.
    if (ioBuffer_.size() < bytes) ioBuffer_.resize(bytes);
    uint64_t at = 0;
    for (auto [addr, len] : segs) {
        std::memcpy(ioBuffer_.data() + at, hostMemory(addr, len, false, "data"), len);
        at += len;
    }
    return ioBuffer_.data();
}

}  // namespace hbxhw::nvme
