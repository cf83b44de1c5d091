/*
 * Stops a running simulated machine, lets a second instance of the driver write a dump or
 * hibernation file to one of its disks, and checks the result after the next boot. While the
 * normal instance still runs, it marks the disk's usage, writes and flushes a seeded run of data
 * and fetches the dump pointers; none of this can wait until the stop. The dump instance then
 * starts from those pointers and writes the file. The report carries positions and seeds rather
 * than data, so the check regenerates the expected bytes and needs the same request that the crash
 * was given.
 */
#include "sim/CrashDump.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "hw/jox/JoxController.h"
#include "nt/dump.h"
#include "nt/unitcontrol.h"
#include "os/classdisk/ClassDisk.h"
#include "os/dump/DumpPort.h"
#include "os/dump/DumpStack.h"
#include "platform/DumpContextBlock.h"
#include "sim/RaidCommands.h"
#include "sim/SafeText.h"

namespace hbxsim {

namespace {

// The unit-usage record StorPort hands with ScsiUnitUsage.
struct UnitUsage {
    // The driver gets this record through an untyped pointer, so the order and types of the fields
    // are the layout it reads. The address lies in a buffer of its own that must stay valid during
    // the call.
    STOR_ADDRESS* Address;
    LONG UsageType;
    BOOLEAN InUse;
};
constexpr LONG kUsageHibernation = 2;
constexpr LONG kUsageDumpFile = 3;
constexpr LONG kUsageBoot = kUnitUsageBoot;
constexpr uint8_t kArenaFill = 0xE7;  // what the dump instance's half of the arena holds before

std::string address(const hbxos::UnitAddress& a) {
    return std::to_string(a.path) + ":" + std::to_string(a.target) + ":" + std::to_string(a.lun);
}

// Gives each write of the run its own pattern: seed 1 yields 1000004 for write 0 and 1000005 for
// write 1. Overflow wraps harmlessly in unsigned arithmetic.
uint64_t runSeed(uint64_t seed, unsigned i) { return seed * 1000003u + i + 1; }

}  // namespace

// True only when the guarded call ran to its end and the driver answered with success. The status
// starts as unsuccessful, so a call that breaks off cannot pass for an accepted one.
bool markUnitUsage(SimMachine& sim, hbxos::StorPortAdapter& adapter, const hbxos::UnitAddress& unit, LONG usage) {
    auto& m = sim.machine();
    auto* btl = static_cast<STOR_ADDRESS_BTL8*>(m.allocateBuffer(sizeof(STOR_ADDRESS_BTL8)));
    auto* record = static_cast<UnitUsage*>(m.allocateBuffer(sizeof(UnitUsage)));
    btl->Type = STOR_ADDRESS_TYPE_BTL8;
    // Counts the address bytes after the header (path, target, lun and a reserved byte), not the
    // size of the whole structure.
    btl->AddressLength = 4;
    btl->Path = unit.path;
    btl->Target = unit.target;
    btl->Lun = unit.lun;
    record->Address = reinterpret_cast<STOR_ADDRESS*>(btl);
    record->UsageType = usage;
    record->InUse = 1;
    SCSI_UNIT_CONTROL_STATUS status = ScsiUnitControlUnsuccessful;
    const bool ran = m.runGuarded([&] { status = adapter.unitControl(ScsiUnitUsage, record); });
    m.freeBuffer(record);
    m.freeBuffer(btl);
    return ran && status == ScsiUnitControlSuccess;
}

// A disk that is itself a drive gives that one drive; a volume, found by its own name or by its
// disk's name, gives its members. An empty result is no error: the report then has no sector
// counts.
std::vector<std::string> drivesBehind(SimMachine& sim, const std::string& disk) {
    if (sim.disks() != nullptr) {
        if (const DiskInfo* info = sim.disks()->find(disk); info != nullptr && !info->drive.empty()) {
            return {info->drive};
        }
    }
    for (const auto& v : sim.volumes().volumes) {
        if (v.name == disk || v.disk == disk) return v.members;
    }
    return {};
}

// The bytes follow from the seed, the kind of dump and the offset in the file, so verifyAfterCrash
// can rebuild a piece without the image being stored. A change here changes the written and the
// expected data together.
void fillDumpImage(const CrashRequest& request, uint64_t offset, uint8_t* data, size_t bytes) {
    fillPattern(request.seed ^ (request.hibernate ? 0x4849424552ull : 0x44554D50ull), offset, data, bytes);
}

// Puts the file in the middle of the disk, rounded down to a 4096-byte boundary. With 512-byte
// blocks the alignment is 8 blocks: a file of 100 blocks on a disk of 1000 gives 900 / 2 = 450,
// rounded down to 448. Blocks of 4096 bytes or more need no rounding. The early return keeps the
// unsigned subtraction from wrapping.
uint64_t dumpFileFirstBlock(uint64_t diskBlocks, uint32_t blockBytes, uint64_t fileBlocks) {
    const uint64_t align = std::max<uint64_t>(1, 4096 / std::max<uint32_t>(blockBytes, 1));
    if (fileBlocks >= diskBlocks) return 0;
    return (diskBlocks - fileBlocks) / 2 / align * align;
}

// The dump instance finds the controller at the same bus, slot and three BAR addresses as the
// controller model's configuration has them.
void setControllerResources(SimMachine& sim, hbxos::DumpPort::Setup* setup) {
    const auto& c = sim.controller().jox().config();
    setup->resources.bus = c.systemBus;
    setup->resources.slot = c.slot;
    setup->resources.deviceId = c.deviceId;
    setup->resources.accessRanges = {{c.bar0Address, static_cast<uint32_t>(c.bar0Size), true},
                                     {c.bar1Address, static_cast<uint32_t>(c.bar1Size), true},
                                     {c.bar2Address, static_cast<uint32_t>(c.bar2Size), true}};
}

// Errors come back in report.error, with the fields filled so far kept. The hook atCrash runs
// between the stop and the start of the dump instance, beforeFlush after the last write of the
// file; either may be empty.
CrashReport crashMachine(SimMachine& sim, const CrashRequest& request, const std::function<void()>& atCrash,
                         const std::function<void(hbxos::DumpPort&, const CrashReport&)>& beforeFlush) {
    CrashReport report;
    report.disk = request.disk;
    auto& m = sim.machine();
    // Adds the machine's latest violation when it has stopped, since that tells more than the step
    // that noticed it. The machine is also put into its dump state, so it leaves this function in
    // that state after an early failure just as after a finished dump.
    auto failed = [&](std::string why) {
        report.error = std::move(why);
        if (m.stopped() && !m.violations().empty()) {
            report.error += ": [" + m.violations().back().kind + "] " + m.violations().back().message;
        }
        if (!m.dumping()) m.beginDump();
        return report;
    };
    if (sim.disks() == nullptr || m.stopped()) return failed("the driver is not running");
    const DiskInfo* info = sim.disks()->find(request.disk);
    if (info == nullptr) return failed("no disk named " + request.disk);
    hbxos::ClassDisk* disk = sim.disks()->classDisk(*info);
    hbxos::StorPortAdapter* adapter = sim.driverAdapter();
    if (disk == nullptr || adapter == nullptr) return failed("disk " + request.disk + " is not ready");
    report.unit = info->address;
    report.blockBytes = info->blockSize;
    // The tests for zero come before the remainders they protect from a division by zero. Whole
    // blocks are needed because the dump writes are addressed by block number.
    if (info->blockSize == 0 || request.fileBytes == 0 || request.fileBytes % info->blockSize != 0 ||
        request.requestBytes == 0 || request.requestBytes % info->blockSize != 0) {
        return failed("the file and the dump requests must be whole blocks of the disk");
    }
    report.blocks = request.fileBytes / info->blockSize;
    // The file may take at most a quarter of the disk, 250 blocks of 1000, which leaves room
    // around it for the run's writes.
    if (report.blocks * 4 > info->blocks) return failed("the disk is too small for the file");
    report.firstBlock = dumpFileFirstBlock(info->blocks, info->blockSize, report.blocks);

    // The file system told the stack which disk holds the file.
    const std::vector<LONG> usages = request.hibernate ? std::vector<LONG>{kUsageBoot, kUsageHibernation}
                                                       : std::vector<LONG>{kUsageDumpFile};
    for (LONG usage : usages) {
        if (!markUnitUsage(sim, *adapter, report.unit, usage)) return failed("the driver refused the unit usage");
    }

    // The seeded write run: one write in each of its slots of the disk, none in the file.
    const uint64_t diskBytes = info->bytes();
    const uint64_t fileStart = report.firstBlock * info->blockSize;
    const uint64_t fileEnd = fileStart + request.fileBytes;
    // Two slots for each write: write i lands in slot 2i or 2i + 1, so no two writes share a slot
    // and none overwrites another's data. With 4 writes there are 8 slots, and write 3 takes slot
    // 6 or 7.
    const uint64_t slots = std::max<uint64_t>(1, request.runWrites) * 2;
    const uint64_t slotBytes = diskBytes / slots / 4096 * 4096;
    std::mt19937_64 rng(request.seed);
    // Slots under 8192 bytes mean a disk too small for the run, which is then left out without an
    // error.
    for (unsigned i = 0; i < request.runWrites && slotBytes >= 8192; ++i) {
        const uint64_t slot = (i * 2 + (rng() & 1)) % slots;
        const uint64_t bytes = std::min<uint64_t>(slotBytes / 2, 4096 * (1 + rng() % 16));
        // The random step counts the 4096-byte positions at which the write still ends inside its
        // slot. A slot of 65536 bytes and a write of 16384 leave 13 positions, 0 to 12.
        const uint64_t offset = slot * slotBytes + (rng() % ((slotBytes - bytes) / 4096 + 1)) * 4096;
        // A write that would touch the file is skipped, not moved, so the run can be shorter than
        // asked; report.run lists just the writes that were done.
        if (offset < fileEnd && offset + bytes > fileStart) continue;
        RunWrite w{offset, static_cast<uint32_t>(bytes), runSeed(request.seed, i)};
        std::vector<uint8_t> data(bytes);
        fillPattern(w.seed, 0, data.data(), data.size());
        bool ok = false;
        if (!m.runGuarded([&] { ok = disk->write(offset, data.data(), w.bytes); }) || !ok) {
            return failed("a write of the run failed at byte " + std::to_string(offset));
        }
        report.run.push_back(w);
    }
    bool flushed = false;
    // Completes the run before the stop, because verifyAfterCrash counts every difference in it as
    // lost data.
    if (!m.runGuarded([&] { flushed = disk->flush(); }) || !flushed) return failed("the run's flush failed");

    // The dump stack's preparation: the normal instance's private dump data.
    UCHAR status = 0;
    // The request goes through the normal adapter, so it must come before beginDump. SRB_STATUS
    // strips the flag bits from the status before the comparison.
    MINIPORT_DUMP_POINTERS pointers{};
    if (!m.runGuarded([&] {
            pointers = hbxos::DumpStack::current().askDumpPointers(
                [&](SCSI_REQUEST_BLOCK* srb) { adapter->submitAndWait(srb); }, &status);
        }) ||
        SRB_STATUS(status) != SRB_STATUS_SUCCESS || pointers.MiniportPrivateDumpData == nullptr) {
        return failed("the normal instance gave no dump pointers");
    }
    if (request.hibernate) {
        // The power manager takes the adapter down for hibernation before the image is written.
        bool ok = false;
        if (!m.runGuarded([&] { ok = adapter->setPower(false, StorPowerActionHibernate); }) || !ok) {
            return failed("the adapter did not power down for hibernation");
        }
    }

    // The system stops.
    m.beginDump();
    if (atCrash) atCrash();
    const auto* block = static_cast<const DumpContextBlock*>(pointers.MiniportPrivateDumpData);
    UCHAR* half = nullptr;
    if (block->arenaAddress != nullptr && block->arenaSize != 0) {
        // The arena is split evenly: of 65536 bytes a crash gets those from 32768 up, a
        // hibernation those below. Without an arena, half stays null and the measurement at the
        // end is skipped.
        report.arenaLimit = block->arenaSize / 2;
        // A crash dump takes the upper half, a hibernation the lower one.
        half = block->arenaAddress + (request.hibernate ? 0 : report.arenaLimit);
        std::memset(half, kArenaFill, report.arenaLimit);
    }
    const std::vector<std::string> drives = drivesBehind(sim, request.disk);
    std::vector<uint64_t> before;
    // Taken after the run was flushed, so the later difference leaves the run's own writes out of
    // the dump's count.
    for (const auto& d : drives) before.push_back(sim.store(d).stats().writtenSectors);
    const int64_t started = m.now();

    hbxos::DumpPort::Setup setup;
    setup.imagePath = sim.driverPath();
    setup.dumpMode = request.hibernate ? DUMP_MODE_HIBER : DUMP_MODE_CRASH;
    setup.dumpData = pointers.MiniportPrivateDumpData;
    // The dump region is as large as the normal instance asked for at its find-adapter: the
    // bus driver's request is the sum of its children's, so it grows with the drives behind it.
    if (const ULONG requested = adapter->portConfig().RequestedDumpBufferSize; requested != 0) {
        // A request of zero leaves the size that Setup brings by itself.
        setup.dumpRegionBytes = requested;
    }
    setControllerResources(sim, &setup);
    std::shared_ptr<hbxos::DumpPort> port;
    std::string error;
    // A null port comes with the reason in error; when that is empty, the guarded call was cut
    // short and the message says so.
    if (!m.runGuarded([&] { port = hbxos::DumpPort::start(m, setup, &error); }) || port == nullptr) {
        return failed(error.empty() ? "the machine stopped while the dump instance started" : error);
    }
    std::string ioError;
    const bool ran = m.runGuarded([&] {
        uint64_t capacity = 0;
        uint32_t blockBytes = 0;
        // Each request is counted before it is sent, so a failing one is included. A file of 1 MiB
        // in pieces of 64 KiB makes 16 writes, plus capacity, flush and shutdown: 19.
        ++report.requests;
        UCHAR s = port->readCapacity(report.unit, &capacity, &blockBytes);
        // The dump instance must see the same block size as the normal one, because firstBlock and
        // the block numbers below were worked out from that.
        if (SRB_STATUS(s) != SRB_STATUS_SUCCESS || blockBytes != report.blockBytes) {
            ioError = "the dump instance could not read the disk's capacity (status " + std::to_string(s) + ")";
            return;
        }
        std::vector<uint8_t> chunk(request.requestBytes);
        for (uint64_t done = 0; done < request.fileBytes; done += chunk.size()) {
            // The last piece may be shorter: 10240 bytes in pieces of 4096 go out as 4096, 4096
            // and 2048. Each stays a whole number of blocks because both sizes were checked above.
            const uint64_t bytes = std::min<uint64_t>(chunk.size(), request.fileBytes - done);
            fillDumpImage(request, done, chunk.data(), bytes);
            ++report.requests;
            s = port->write(report.unit, report.firstBlock + done / report.blockBytes, chunk.data(),
                            static_cast<uint32_t>(bytes));
            // Recorded before the status is looked at, so a failed write also shows which unit the
            // dump instance addressed; the outputs give it beside the unit of the normal instance.
            report.written = port->lastAddress();
            if (SRB_STATUS(s) != SRB_STATUS_SUCCESS) {
                ioError = "the dump instance's write at block " +
                          std::to_string(report.firstBlock + done / report.blockBytes) + " failed (status " +
                          std::to_string(s) + ")";
                return;
            }
        }
        if (beforeFlush) beforeFlush(*port, report);
        // The end of the file: the caches go to the media and the instance is told the system
        // goes down (a volume it marked dirty is marked clean again).
        ++report.requests;
        s = port->flush(report.unit);
        if (SRB_STATUS(s) != SRB_STATUS_SUCCESS) {
            ioError = "the dump instance's flush failed (status " + std::to_string(s) + ")";
            return;
        }
        ++report.requests;
        s = port->shutdown(report.unit);
        if (SRB_STATUS(s) != SRB_STATUS_SUCCESS) ioError = "the dump instance's shutdown failed (status " + std::to_string(s) + ")";
    });
    report.port = port;
    // The figures are gathered before the two failure checks below, so a failed dump still reports
    // them.
    report.polls = port->adapter().polls;
    report.poolBytes = port->poolBytes();
    // The machine's clock counts in units of 100 ns, hence the division: 25000 of them are 2500
    // microseconds. The span includes the start of the dump instance.
    report.virtualMicroseconds = static_cast<uint64_t>(m.now() - started) / 10;
    if (half != nullptr) {
        // Searches down from the end for the last byte that no longer holds the fill, so the
        // result is a high-water mark: a last change at index 999 gives 1000. Untouched gaps below
        // it count as used, and a final byte written with the fill value itself goes unnoticed.
        uint64_t top = report.arenaLimit;
        while (top > 0 && half[top - 1] == kArenaFill) --top;
        report.arenaUsed = top;
    }
    for (size_t i = 0; i < drives.size(); ++i) {
        report.sectorsWritten.push_back({drives[i], sim.store(drives[i]).stats().writtenSectors - before[i]});
    }
    // A stopped machine is reported ahead of an I/O error.
    if (!ran) return failed("the machine stopped while the dump instance wrote");
    if (!ioError.empty()) return failed(ioError);
    return report;
}

// Reads through the class disk of the newly booted machine and returns an empty string when all is
// equal, otherwise the first difference found. The request must be the one given to crashMachine,
// as the expected bytes come from its seed, kind and sizes.
std::string verifyAfterCrash(SimMachine& sim, const CrashRequest& request, const CrashReport& report) {
    if (sim.disks() == nullptr) return "the driver is not running";
    const DiskInfo* info = sim.disks()->find(request.disk);
    hbxos::ClassDisk* disk = info != nullptr ? sim.disks()->classDisk(*info) : nullptr;
    if (disk == nullptr) return "disk " + request.disk + " is not ready after the boot";
    auto& m = sim.machine();
    std::vector<uint8_t> back(request.requestBytes), want(request.requestBytes);
    const uint64_t fileStart = report.firstBlock * report.blockBytes;
    for (uint64_t done = 0; done < request.fileBytes; done += back.size()) {
        const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(back.size(), request.fileBytes - done));
        bool ok = false;
        if (!m.runGuarded([&] { ok = disk->read(fileStart + done, back.data(), bytes); }) || !ok) {
            return "the file could not be read back at byte " + std::to_string(fileStart + done);
        }
        // Just the bytes of this piece are rebuilt and compared; after a short last piece the rest
        // of both buffers still holds older data.
        fillDumpImage(request, done, want.data(), bytes);
        if (std::memcmp(back.data(), want.data(), bytes) != 0) {
            return "the file differs from the image in its bytes " + std::to_string(done) + "..." +
                   std::to_string(done + bytes);
        }
    }
    // The run is checked after the file. Its writes neither overlap each other nor the file, so
    // each must still be there in full.
    for (const RunWrite& w : report.run) {
        std::vector<uint8_t> data(w.bytes), expect(w.bytes);
        fillPattern(w.seed, 0, expect.data(), expect.size());
        bool ok = false;
        if (!m.runGuarded([&] { ok = disk->read(w.offset, data.data(), w.bytes); }) || !ok) {
            return "the run's write at byte " + std::to_string(w.offset) + " could not be read back";
        }
        if (data != expect) return "the run's write at byte " + std::to_string(w.offset) + " was lost";
    }
    return {};
}

// Meant for a finished dump: the last block printed is inclusive, 448 + 100 - 1 = 547, which needs
// at least one block.
std::string crashText(const CrashReport& report, bool hibernate) {
    std::ostringstream out;
    const char* what = hibernate ? "hibernation image" : "crash dump";
    out << "The " << what << " of " << report.blocks * report.blockBytes << " bytes went to disk "
        << safeText(report.disk) << " (unit " << address(report.unit) << "), blocks " << report.firstBlock << "..."
        << report.firstBlock + report.blocks - 1 << ", written by the dump instance at unit "
        << address(report.written) << " in " << report.requests << " requests (" << report.polls << " polls, "
        << report.virtualMicroseconds << " us of virtual time).\n";
    out << "Dump instance memory: " << report.arenaUsed << " of " << report.arenaLimit
        << " bytes of its preserved arena, " << report.poolBytes << " bytes of pool.\n";
    for (const auto& [drive, sectors] : report.sectorsWritten) {
        out << "  drive " << safeText(drive) << ": " << sectors << " sectors written\n";
    }
    return out.str();
}

// The ordered JSON type keeps the keys in the order written here. Without known drives,
// sectorsWritten is an empty object rather than a missing key.
nlohmann::ordered_json crashJson(const CrashReport& report, bool hibernate) {
    nlohmann::ordered_json drives = nlohmann::ordered_json::object();
    for (const auto& [drive, sectors] : report.sectorsWritten) drives[safeText(drive)] = sectors;
    return {{"kind", hibernate ? "hibernation" : "crash"},
            {"disk", safeText(report.disk)},
            {"unit", address(report.unit)},
            {"writtenUnit", address(report.written)},
            {"blockBytes", report.blockBytes},
            {"firstBlock", report.firstBlock},
            {"blocks", report.blocks},
            {"requests", report.requests},
            {"polls", report.polls},
            {"virtualMicroseconds", report.virtualMicroseconds},
            {"arenaUsed", report.arenaUsed},
            {"arenaLimit", report.arenaLimit},
            {"poolBytes", report.poolBytes},
            {"sectorsWritten", drives}};
}

}  // namespace hbxsim
