/*
 * Gives the simulated UEFI firmware its hardware: a PCI tree behind one controller, block access
 * to a sector device, and NVMe commands sent through a controller's registers. Buses must be
 * numbered before memory is placed, because the placement walk descends by the secondary bus
 * numbers that the numbering walk wrote. Both walks reach configuration space through the
 * controller's BAR0, and placement moves one shared cursor through the memory window. The NVMe
 * side enables the controller on first use, opens its I/O queues at the first I/O command, copies
 * data through one bounce buffer and runs the machine while it waits for a completion.
 */
#include "UefiMachine.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "os/hal/MmioSpace.h"

namespace efisim {

// A read narrower than four bytes leaves the upper bytes of the result zero, since only `bytes`
// bytes of the cleared value are filled. The width must not exceed 4, the size of that local.
uint32_t ModelConfig::configRead(uint32_t offset, unsigned bytes)
{
    uint32_t value = 0;
    function_.read(offset, &value, bytes);
    return value;
}

// The value is cut to the access width, so a 2-byte write of 0x12345678 stores 0x5678. A width
// other than 4 or 2 is handled as a single byte.
void ModelConfig::configWrite(uint32_t offset, unsigned bytes, uint32_t value)
{
    if (bytes == 4) {
        function_.write32(offset, value);
    } else if (bytes == 2) {
        function_.write16(offset, static_cast<uint16_t>(value));
    } else {
        function_.write8(offset, static_cast<uint8_t>(value));
    }
}

// Publishes the controller to the firmware as function 0 of the configured slot, and maps BAR0 so
// that firmware memory accesses become calls to barRead and barWrite.
MachinePci::MachinePci(UefiFirmware& firmware, hbxhw::jox::JoxController& jox)
    : firmware_(firmware), jox_(jox), config_(jox.function())
{
    const auto& settings = jox_.config();
    controller_ = std::make_unique<PciFunction>(firmware_, 0, static_cast<uint8_t>(settings.slot), 0,
                                                config_, 4096);
    // The platform firmware placed the BARs; the window answers at BAR0.
    jox_.function().write32(0x10, static_cast<uint32_t>(settings.bar0Address) | 0x4);
    // The BAR is 64 bits wide, as the 0x4 in its low register says, so the upper half of the
    // address belongs in the next register.
    jox_.function().write32(0x14, static_cast<uint32_t>(settings.bar0Address >> 32));
    UefiFirmware::MmioRange window;
    window.base = settings.bar0Address;
    window.size = settings.bar0Size;
    // The callbacks take offsets relative to the window's base and capture this object, so the
    // range may not stay registered longer than the object lives.
    window.read = [this](uint64_t offset, unsigned bytes) { return jox_.barRead(0, offset, bytes); };
    window.write = [this](uint64_t offset, unsigned bytes, uint64_t value) { jox_.barWrite(0, offset, bytes, value); };
    windowKey_ = firmware_.addMmioRange(std::move(window));
    const auto slot = static_cast<uint8_t>(settings.slot);
    // Only bus 0, the configured slot, function 0 resolves to a backend; every other address gives
    // null.
    rootBridge_ = std::make_unique<PciRootBridge>(
        firmware_, [this, slot](uint8_t bus, uint8_t device, uint8_t function) -> PciConfigBackend* {
            return bus == 0 && device == slot && function == 0 ? &config_ : nullptr;
        });
}

// The root bridge's lookup hands out a pointer to config_, and the window's callbacks use jox_
// through this object. Both are withdrawn here, before the members they depend on are destroyed.
MachinePci::~MachinePci()
{
    rootBridge_.reset();
    firmware_.removeMmioRange(windowKey_);
}

// Each function owns 4096 bytes of the window, ordered by bus, device and function. Bus 1, device
// 2, function 3, offset 0x10 gives ((1 * 32 + 2) * 8 + 3) * 4096 + 0x10 = 0x113010.
uint32_t MachinePci::windowRead(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes)
{
    const uint64_t at = ((uint64_t{bus} * 32 + device) * 8 + function) * 4096 + offset;
    return static_cast<uint32_t>(jox_.barRead(0, at, bytes));
}

void MachinePci::windowWrite(unsigned bus, unsigned device, unsigned function, uint32_t offset, unsigned bytes,
                             uint32_t value)
{
    const uint64_t at = ((uint64_t{bus} * 32 + device) * 8 + function) * 4096 + offset;
    jox_.barWrite(0, at, bytes, value);
}

// Walks one bus and descends into each bridge as soon as it is found, so a bridge's subtree gets
// consecutive numbers. `next` is the first free bus number; the return value is the first one
// still free afterwards.
unsigned MachinePci::numberBelow(unsigned bus, unsigned next, unsigned depth)
{
    // The first domain's window reaches buses 1 to 127.
    constexpr unsigned kLastBus = 127;
    // Bounds the recursion; a bridge at the limit keeps its own number but nothing below it is
    // scanned.
    if (depth > 16) {
        return next;
    }
    for (unsigned device = 0; device < 32; ++device) {
        for (unsigned function = 0; function < 8; ++function) {
            // A vendor ID of 0xFFFF means nothing answers. Without function 0 the device is absent
            // and the other seven are skipped; a gap at a higher function number says nothing
            // about those after it.
            if (windowRead(bus, device, function, 0, 2) == 0xFFFF) {
                if (function == 0) {
                    break;
                }
                continue;
            }
            const uint32_t header = windowRead(bus, device, function, 0x0E, 1);
            // The low seven bits of the header type are 1 for a PCI-to-PCI bridge. Once bus 127
            // has been given out, further bridges stay unnumbered and are not descended into.
            if ((header & 0x7F) == 1 && next <= kLastBus) {
                const unsigned secondary = next++;
                // The top byte of this register is the secondary latency timer, not a bus number,
                // so it is carried over unchanged.
                const uint32_t numbers = windowRead(bus, device, function, 0x18, 4) & 0xFF000000u;
                // The subordinate number is opened to 0xFF for the time of the descent, because
                // the bridge must forward accesses to buses whose count is not known yet.
                windowWrite(bus, device, function, 0x18, 4, numbers | bus | secondary << 8 | 0xFFu << 16);
                next = numberBelow(secondary, next, depth + 1);
                // Closes the range to the last number used below. A bridge on bus 0 given
                // secondary 1, with one more bridge under it, ends with primary 0, secondary 1,
                // subordinate 2: 0x020100 below the timer byte.
                windowWrite(bus, device, function, 0x18, 4, numbers | bus | secondary << 8 | (next - 1) << 16);
            }
            if (function == 0 && (header & 0x80) == 0) {
                break;  // a single-function device
            }
        }
    }
    return next;
}

// Bus 0 is the starting point and needs no number, so the count begins at 1. With no bridge
// present the result is 0.
unsigned MachinePci::assignBuses() { return numberBelow(0, 1, 0) - 1; }

namespace {

constexpr uint64_t kBridgeGrain = 1ull << 20;  // bridge memory windows go in megabytes

// `grain` must be a power of two for the mask to work: alignUp(0x120000, 0x100000) is 0x200000,
// and an aligned value stays as it is.
uint64_t alignUp(uint64_t value, uint64_t grain) { return (value + grain - 1) & ~(grain - 1); }

}  // namespace

// The standard sizing handshake: all ones written, the read-back's fixed low
// bits give the size, and the register is given its address at once (not
// the old value back: nothing had placed this BAR before).
uint64_t MachinePci::placeBar(unsigned bus, unsigned device, unsigned function, unsigned index, bool* wide)
{
    const uint32_t at = 0x10 + 4 * index;
    *wide = false;
    const uint32_t original = windowRead(bus, device, function, at, 4);
    if ((original & 1) != 0) {
        return 0;  // I/O space: the firmware's drivers use none
    }
    *wide = ((original >> 1) & 3) == 2 && index < 5;
    windowWrite(bus, device, function, at, 4, 0xFFFFFFFFu);
    // The low four bits of a memory BAR are type and prefetch flags, not address bits, so they are
    // kept out of the size.
    uint64_t mask = windowRead(bus, device, function, at, 4) & ~0xFull;
    if (*wide) {
        windowWrite(bus, device, function, at + 4, 4, 0xFFFFFFFFu);
        mask |= uint64_t{windowRead(bus, device, function, at + 4, 4)} << 32;
    } else {
        // Ones in the upper half let the 64-bit size formula serve a 32-bit BAR too. A read-back
        // of 0xFFFF0000 becomes 0xFFFFFFFFFFFF0000, whose complement plus one is 0x10000.
        mask |= 0xFFFFFFFF00000000ull;
    }
    if (mask == 0xFFFFFFFF00000000ull || mask == 0) {
        windowWrite(bus, device, function, at, 4, original);
        return 0;  // not implemented
    }
    const uint64_t size = ~mask + 1;
    // A BAR decodes only addresses aligned to its own size. With the cursor at 0x90001000 and a
    // size of 0x4000, the base is 0x90004000 and the space in between stays unused.
    const uint64_t base = alignUp(memoryNext_, size);
    // Comparing the size with the limit first keeps the subtraction from wrapping below zero.
    if (size > memoryLimit_ || base > memoryLimit_ - size) {
        // A BAR that does not fit gets address zero with its type bits kept. The cursor has not
        // moved, so a smaller BAR found later can still be placed.
        windowWrite(bus, device, function, at, 4, original & 0xF);
        if (*wide) {
            windowWrite(bus, device, function, at + 4, 4, 0);
        }
        return 0;
    }
    windowWrite(bus, device, function, at, 4, static_cast<uint32_t>(base) | (original & 0xF));
    if (*wide) {
        windowWrite(bus, device, function, at + 4, 4, static_cast<uint32_t>(base >> 32));
    }
    memoryNext_ = base + size;
    return base;
}

// Visits functions in the same order as numberBelow. `hops` is the path to the current function:
// an entry is pushed on arrival and popped on leaving, so it is unchanged when the call returns.
void MachinePci::placeBelow(unsigned bus, unsigned depth, std::vector<std::pair<uint8_t, uint8_t>>& hops,
                            std::vector<Placed>& out)
{
    if (depth > 16) {
        return;
    }
    for (unsigned device = 0; device < 32; ++device) {
        for (unsigned function = 0; function < 8; ++function) {
            if (windowRead(bus, device, function, 0, 2) == 0xFFFF) {
                if (function == 0) {
                    break;
                }
                continue;
            }
            const uint32_t header = windowRead(bus, device, function, 0x0E, 1);
            hops.emplace_back(static_cast<uint8_t>(device), static_cast<uint8_t>(function));
            const bool bridge = (header & 0x7F) == 1;
            Placed placed;
            placed.bus = bus;
            placed.device = device;
            placed.function = function;
            // The lowest byte of this register is the revision; the shift drops it and leaves the
            // 24-bit class code.
            placed.classCode = windowRead(bus, device, function, 0x08, 4) >> 8;
            placed.hops = hops;
            // An ordinary function has six BAR registers and a bridge two; other header types get
            // none placed.
            const unsigned barCount = bridge ? 2 : (header & 0x7F) == 0 ? 6 : 0;
            for (unsigned index = 0; index < barCount; ++index) {
                bool wide = false;
                placed.bars[index] = placeBar(bus, device, function, index, &wide);
                // A 64-bit BAR uses two registers, so the one holding its upper half must not be
                // sized as a BAR of its own. Its entry in `bars` stays 0.
                if (wide) {
                    ++index;
                }
            }
            if (bridge) {
                const unsigned secondary = (windowRead(bus, device, function, 0x18, 4) >> 8) & 0xFF;
                // A bridge window starts and ends on a megabyte. Aligning the cursor before the
                // descent and again after it keeps neighbouring devices out of this bridge's
                // range.
                memoryNext_ = alignUp(memoryNext_, kBridgeGrain);
                const uint64_t first = memoryNext_;
                // A numbered bridge leads to a higher bus. One left without a number fails this
                // test, which also keeps the walk from going back up the tree.
                if (secondary > bus) {
                    placeBelow(secondary, depth + 1, hops, out);
                }
                // Rounding up may pass the end of the window, so the cursor is held at the limit.
                // If it already stood beyond the limit before the descent, it now lies below
                // `first` and the bridge is closed.
                memoryNext_ = std::min(alignUp(memoryNext_, kBridgeGrain), memoryLimit_);
                if (memoryNext_ > first) {
                    const uint64_t last = memoryNext_ - 1;
                    // Base and limit registers hold address bits 31 to 20 in their upper twelve
                    // bits. A range from 0x80000000 to 0x801FFFFF is written as 0x80108000, limit
                    // in the upper half.
                    windowWrite(bus, device, function, 0x20, 4,
                                static_cast<uint32_t>((first >> 16) & 0xFFF0) |
                                    static_cast<uint32_t>((last >> 16) & 0xFFF0) << 16);
                } else {
                    windowWrite(bus, device, function, 0x20, 4, 0x0000FFF0u);  // base above limit: closed
                }
                // The prefetchable window stays closed: every BAR goes in the plain one.
                windowWrite(bus, device, function, 0x24, 4, 0x0000FFF0u);
                windowWrite(bus, device, function, 0x28, 4, 0);
                windowWrite(bus, device, function, 0x2C, 4, 0);
            } else {
                out.push_back(placed);
            }
            const uint32_t command = windowRead(bus, device, function, 0x04, 2);
            // Decoding is turned on after the addresses are written. The access is two bytes wide
            // because the status register shares this dword and clears bits that are written as
            // one.
            windowWrite(bus, device, function, 0x04, 2, command | 0x6);  // memory space, bus master
            hops.pop_back();
            if (function == 0 && (header & 0x80) == 0) {
                break;
            }
        }
    }
}

// Each call starts again at the beginning of the BAR1 window. With a second domain present, only
// the first domain's share is handed out, and never more than BAR1 itself covers.
std::vector<MachinePci::Placed> MachinePci::assignMemory()
{
    const auto& settings = jox_.config();
    memoryNext_ = settings.bar1Address;
    const uint64_t bytes = jox_.hasSecondDomain() ? std::min<uint64_t>(settings.domain1MemoryBytes, settings.bar1Size)
                                                  : settings.bar1Size;
    memoryLimit_ = settings.bar1Address + bytes;
    std::vector<Placed> out;
    std::vector<std::pair<uint8_t, uint8_t>> hops;
    placeBelow(0, 0, hops, out);
    return out;
}

// 4096 gives 8 sectors a block. Sizes below 512, above 64 KiB or not a multiple of 512 leave per_
// at its default of 1.
SectorMedium::SectorMedium(hbxhw::firmware::preos::SectorDevice& device, uint32_t blockBytes) : device_(device)
{
    constexpr uint32_t kSector = hbxhw::firmware::preos::kSectorBytes;
    if (blockBytes >= kSector && blockBytes % kSector == 0 && blockBytes <= 64 * 1024) {
        per_ = blockBytes / kSector;
    }
}

namespace {

// At most this many 512-byte sectors go to the device in one call.
constexpr uint64_t kSectorsPerCall = 256;

}  // namespace

// The range is checked once, then moved at most kSectorsPerCall sectors a
// call; `move(sector, bytes, offset)` carries one piece.
template <typename Move>
bool SectorMedium::inPieces(uint64_t lba, uint64_t count, Move&& move)
{
    // Written as a subtraction so that a huge `count` cannot overflow lba + count. An empty
    // request at exactly the end passes and moves nothing.
    if (lba > blocks() || count > blocks() - lba) {
        return false;
    }
    // Pieces are whole blocks: with 4 KiB blocks a call carries 256 / 8 = 32 of them. The lower
    // bound of 1 keeps the loop advancing whatever the block size.
    const uint64_t blocksPerCall = std::max<uint64_t>(1, kSectorsPerCall / per_);
    for (uint64_t done = 0; done < count;) {
        const uint64_t step = std::min(count - done, blocksPerCall);
        // Stops at the first failing piece; the pieces before it have already been transferred.
        if (!move((lba + done) * per_, static_cast<uint32_t>(step * per_), done * blockSize())) {
            return false;
        }
        done += step;
    }
    return true;
}

bool SectorMedium::read(uint64_t lba, uint64_t count, uint8_t* out)
{
    return inPieces(lba, count, [&](uint64_t sector, uint32_t sectors, uint64_t offset) {
        return device_.read(sector, sectors, out + offset);
    });
}

bool SectorMedium::write(uint64_t lba, uint64_t count, const uint8_t* in)
{
    return inPieces(lba, count, [&](uint64_t sector, uint32_t sectors, uint64_t offset) {
        return device_.write(sector, sectors, in + offset);
    });
}

// ---- NVMe on a controller model -------------------------------------------------------

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kQueueEntries = 16;
constexpr int64_t kReadyLimit = 600'000'000;  // 60 s of virtual time
constexpr int64_t kNoTimeout = 600'000'000;

}  // namespace

// The controller is reached only through its registers at bar0, as firmware reaches it.
ModelNvmeTarget::ModelNvmeTarget(hbxos::Machine& machine, hbxhw::nvme::NvmeController&, uint64_t bar0)
    : machine_(machine), bar0_(bar0)
{
}

// A non-null admin queue means start() has handed memory to the controller, which must stop using
// it before the pages are freed.
ModelNvmeTarget::~ModelNvmeTarget()
{
    if (admin_.sq != nullptr) {
        // Disabled again, so that nothing of it reaches memory given back.
        write32(0x14, read32(0x14) & ~1u);
        machine_.runUntil([this] { return (read32(0x1C) & 1) == 0; }, kReadyLimit);
    }
    for (void* p : pages_) {
        machine_.freeBuffer(p);
    }
}

uint32_t ModelNvmeTarget::read32(uint32_t offset)
{
    return static_cast<uint32_t>(hbxos::MmioSpace::instance().read(bar0_ + offset, 4));
}

void ModelNvmeTarget::write32(uint32_t offset, uint32_t value)
{
    hbxos::MmioSpace::instance().write(bar0_ + offset, 4, value);
}

void ModelNvmeTarget::write64(uint32_t offset, uint64_t value)
{
    write32(offset, static_cast<uint32_t>(value));
    write32(offset + 4, static_cast<uint32_t>(value >> 32));
}

// Returns zeroed memory that pages_ keeps until the destructor. The zeroes matter for completion
// queues, whose phase bits must start at 0 so that no entry looks posted.
uint8_t* ModelNvmeTarget::page(size_t bytes)
{
    // Physically contiguous, as a firmware's DMA buffers are: a transfer of
    // several pages is described by consecutive page addresses.
    void* p = machine_.allocateContiguousBuffer(bytes);
    if (p == nullptr || machine_.physicalAddress(p) % kPage != 0) {
        throw std::runtime_error("no page-aligned contiguous memory for the NVMe queues");
    }
    pages_.push_back(p);
    std::memset(p, 0, bytes);
    return static_cast<uint8_t*>(p);
}

bool ModelNvmeTarget::start()
{
    if (admin_.sq != nullptr) {
        return true;
    }
    const uint64_t cap = read32(0x00) | uint64_t{read32(0x04)} << 32;
    // The doorbell spacing is 4 bytes shifted left by a capability field; a field of 0 gives 4
    // bytes, 1 gives 8.
    stride_ = 4u << ((cap >> 32) & 0xF);
    // The capability counts entries from zero, so one is added; the queue never exceeds what the
    // controller supports.
    const uint32_t entries = std::min<uint32_t>(kQueueEntries, static_cast<uint32_t>(cap & 0xFFFF) + 1);
    admin_.entries = entries;
    admin_.sq = page(kPage);
    admin_.cq = page(kPage);
    bounce_ = page(kMaxTransfer);
    prpList_ = page(kPage);
    // Queue sizes and addresses may be changed only while the controller is disabled, so the ready
    // bit must drop before they are written.
    write32(0x14, 0);
    if (!machine_.runUntil([this] { return (read32(0x1C) & 1) == 0; }, kReadyLimit)) {
        return false;
    }
    // Both sizes are zero-based: 16 entries are written as 0x000F000F.
    write32(0x24, (entries - 1) | (entries - 1) << 16);
    write64(0x28, machine_.physicalAddress(admin_.sq));
    write64(0x30, machine_.physicalAddress(admin_.cq));
    // NVM command set, 4 KiB pages, 64-byte submission and 16-byte completion entries.
    write32(0x14, 1u | 6u << 16 | 4u << 20);
    // The mask takes in the fatal status bit as well, so a controller that reports ready together
    // with a fatal error does not count as started.
    return machine_.runUntil([this] { return (read32(0x1C) & 3) == 1; }, kReadyLimit);
}

// Submits one command and waits for the next completion on the same queue. True means that the
// command completed, not that it succeeded: the status in entry[3] is left to the caller.
bool ModelNvmeTarget::run(Queue& queue, const uint32_t (&dwords)[16], uint64_t timeout100ns, uint32_t (&entry)[4])
{
    uint32_t command[16];
    std::memcpy(command, dwords, sizeof(command));
    const uint16_t id = queue.nextId++;
    command[0] = (command[0] & 0xFFFF) | uint32_t{id} << 16;
    std::memcpy(queue.sq + queue.tail * 64, command, 64);
    queue.tail = (queue.tail + 1) % queue.entries;
    // Submission and completion doorbells alternate by queue. With a 4-byte stride, queue 1 has
    // its tail at 0x1008 and its head at 0x100C. The command must be in memory before this write,
    // which lets the controller fetch it.
    write32(0x1000 + 2 * queue.id * stride_, queue.tail);
    auto posted = [&] {
        uint32_t dw3 = 0;
        std::memcpy(&dw3, queue.cq + queue.head * 16 + 12, 4);
        // An entry is new when its phase bit equals the expected one. The controller inverts the
        // bit on each pass through the queue, so old entries never need clearing.
        return ((dw3 >> 16) & 1) == (queue.phase ? 1u : 0u);
    };
    // Zero and anything above the 60 s limit both become that limit, which also keeps the
    // conversion to a signed value in range.
    const int64_t limit = timeout100ns == 0 || timeout100ns > uint64_t{kNoTimeout} ? kNoTimeout
                                                                                     : static_cast<int64_t>(timeout100ns);
    if (!machine_.runUntil(posted, limit)) {
        return false;
    }
    std::memcpy(entry, queue.cq + queue.head * 16, 16);
    queue.head = (queue.head + 1) % queue.entries;
    if (queue.head == 0) {
        queue.phase = !queue.phase;
    }
    write32(0x1000 + (2 * queue.id + 1) * stride_, queue.head);
    // A completion carrying another command's identifier counts as failure, though its entry has
    // been consumed.
    return (entry[3] & 0xFFFF) == id;
}

// Fetches one 4096-byte page, so the first PRP entry is enough. Shifting entry[3] by 17 drops the
// identifier and the phase bit; what remains is zero only on success.
bool ModelNvmeTarget::adminData(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint8_t* out)
{
    uint32_t command[16] = {};
    command[0] = opcode;
    command[1] = nsid;
    const uint64_t physical = machine_.physicalAddress(bounce_);
    command[6] = static_cast<uint32_t>(physical);
    command[7] = static_cast<uint32_t>(physical >> 32);
    command[10] = cdw10;
    uint32_t entry[4] = {};
    if (!run(admin_, command, 0, entry) || (entry[3] >> 17) != 0) {
        return false;
    }
    std::memcpy(out, bounce_, kPage);
    return true;
}

std::vector<uint32_t> ModelNvmeTarget::namespaces()
{
    std::vector<uint32_t> ids;
    std::vector<uint8_t> list(kPage);
    // The active namespace list (CNS 2), from the start.
    if (!start() || !adminData(0x06, 0, 2, list.data())) {
        return ids;
    }
    // The page holds up to 1024 identifiers and a zero ends the list early.
    for (size_t i = 0; i < kPage / 4; ++i) {
        uint32_t id = 0;
        std::memcpy(&id, list.data() + 4 * i, 4);
        if (id == 0) {
            break;
        }
        ids.push_back(id);
    }
    return ids;
}

uint64_t ModelNvmeTarget::eui64(uint32_t namespaceId)
{
    std::vector<uint8_t> data(kPage);
    if (!start() || !adminData(0x06, namespaceId, 0, data.data())) {
        return 0;
    }
    uint64_t eui = 0;
    // The eight bytes are copied in the order the controller stores them, without a swap. A result
    // of 0 can mean a failed command or a namespace that has no such identifier.
    std::memcpy(&eui, data.data() + 120, 8);
    return eui;
}

bool ModelNvmeTarget::openIoQueues()
{
    if (io_.sq != nullptr) {
        return true;
    }
    Queue q;
    q.id = 1;
    q.entries = admin_.entries;
    q.sq = page(kPage);
    q.cq = page(kPage);
    uint32_t entry[4] = {};
    uint32_t numberOfQueues[16] = {0x09};
    numberOfQueues[10] = 0x07;  // Number of Queues: one of each (0-based counts of 0)
    if (!run(admin_, numberOfQueues, 0, entry) || (entry[3] >> 17) != 0) {
        return false;
    }
    // The completion queue is created first because the submission queue's command names it in the
    // upper half of dword 11.
    uint32_t createCq[16] = {0x05};
    const uint64_t cq = machine_.physicalAddress(q.cq);
    createCq[6] = static_cast<uint32_t>(cq);
    createCq[7] = static_cast<uint32_t>(cq >> 32);
    createCq[10] = q.id | (q.entries - 1) << 16;
    createCq[11] = 1;  // physically contiguous, interrupts off: the firmware polls
    if (!run(admin_, createCq, 0, entry) || (entry[3] >> 17) != 0) {
        return false;
    }
    uint32_t createSq[16] = {0x01};
    const uint64_t sq = machine_.physicalAddress(q.sq);
    createSq[6] = static_cast<uint32_t>(sq);
    createSq[7] = static_cast<uint32_t>(sq >> 32);
    createSq[10] = q.id | (q.entries - 1) << 16;
    createSq[11] = 1 | uint32_t{q.id} << 16;
    if (!run(admin_, createSq, 0, entry) || (entry[3] >> 17) != 0) {
        return false;
    }
    // io_ is set only after all three commands succeed, so its sq pointer also tells later calls
    // that the queues are usable.
    io_ = q;
    return true;
}

bool ModelNvmeTarget::execute(bool admin, uint32_t namespaceId, const EFI_NVM_EXPRESS_COMMAND& command, void* data,
                              uint32_t length, uint64_t timeout100ns, EFI_NVM_EXPRESS_COMPLETION* completion)
{
    // The size and pointer checks come first, so a malformed request does not start the
    // controller.
    if (length > kMaxTransfer || (length != 0 && data == nullptr) || !start() || (!admin && !openIoQueues())) {
        return false;
    }
    uint32_t dwords[16] = {};
    dwords[0] = command.Cdw0 & 0x3FF;  // opcode and fused bits; the identifier is the queue's
    dwords[1] = namespaceId;
    const uint32_t* given[] = {&command.Cdw2, &command.Cdw3, &command.Cdw10, &command.Cdw11,
                               &command.Cdw12, &command.Cdw13, &command.Cdw14, &command.Cdw15};
    const unsigned slots[] = {2, 3, 10, 11, 12, 13, 14, 15};
    for (unsigned i = 0; i < 8; ++i) {
        // Bit i of the flags says that the i-th listed dword is valid; a dword without its bit is
        // sent as zero.
        if ((command.Flags & (1u << i)) != 0) {
            dwords[slots[i]] = *given[i];
        }
    }
    if (length != 0) {
        // The bounce buffer is page aligned: the first page in PRP1, the
        // second in PRP2, more through a list.
        std::memcpy(bounce_, data, length);
        const uint64_t first = machine_.physicalAddress(bounce_);
        const uint32_t pages = (length + kPage - 1) / kPage;
        uint64_t second = 0;
        if (pages == 2) {
            second = first + kPage;
        } else if (pages > 2) {
            // The list leaves out the first page, which PRP1 already names. A 12288-byte transfer
            // has 3 pages and 2 list entries; the 128 KiB maximum needs 31, well within one page.
            for (uint32_t i = 1; i < pages; ++i) {
                const uint64_t entry = first + uint64_t{i} * kPage;
                std::memcpy(prpList_ + 8 * (i - 1), &entry, 8);
            }
            second = machine_.physicalAddress(prpList_);
        }
        dwords[6] = static_cast<uint32_t>(first);
        dwords[7] = static_cast<uint32_t>(first >> 32);
        dwords[8] = static_cast<uint32_t>(second);
        dwords[9] = static_cast<uint32_t>(second >> 32);
    }
    uint32_t entry[4] = {};
    if (!run(admin ? admin_ : io_, dwords, timeout100ns, entry)) {
        return false;
    }
    if (length != 0) {
        // Copied back whatever the direction. Bytes the controller did not write return as they
        // went in, since the buffer was filled from `data` beforehand.
        std::memcpy(data, bounce_, length);
    }
    completion->DW0 = entry[0];
    completion->DW1 = entry[1];
    completion->DW2 = entry[2];
    completion->DW3 = entry[3];
    return true;
}

}  // namespace efisim
