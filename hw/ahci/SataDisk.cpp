/*
 * Answers ATA commands for a simulated SATA disk, turning each into a result that carries status,
 * error, data, a latency and a fate, with the sectors held in a block store. plan() gives the
 * protocol and byte count of a command, and execute() dispatches it. Reads, writes and verifies
 * meet in media(), which spins the disk up, checks the range and has the store's outcome
 * translated by fromStore(). The power mode and the awaiting-spin-up flag are shared by nearly all
 * of these paths and decide whether a command is refused or pays the spin-up time. A queued error
 * recorded by queuedError() blocks further queued commands until readLog() hands out its log page
 * or the disk is reset.
 */
#include "hw/ahci/SataDisk.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hbxhw::ahci {

namespace {

using hbxhw::media::Status;

// The highest address a 28-bit command can reach. It bounds the non-EXT commands and caps the
// 28-bit capacity in IDENTIFY words 60 and 61.
constexpr uint64_t kMax28 = 0x0FFFFFFF;
constexpr uint8_t kSmartSignatureMid = 0x4F;
constexpr uint8_t kSmartSignatureHigh = 0xC2;
constexpr uint8_t kLogDirectory = 0x00;
constexpr uint8_t kLogNcqError = 0x10;
constexpr uint8_t kLogIdentifyData = 0x30;
constexpr uint16_t kIdentifyLogPages = 8;
constexpr uint8_t kHostLogFirst = 0x80;
constexpr uint8_t kHostLogLast = 0x9F;
// Pages per host log address. The 32 addresses 80h to 9Fh with 16 pages of 512 bytes each make
// 262144 bytes in hostLogs_.
constexpr unsigned kHostLogPages = 16;
constexpr uint8_t kMicrocodeDownloadDeferred = 0x0E;
constexpr uint8_t kMicrocodeActivate = 0x0F;
constexpr uint8_t kSataFeatureHybridInformation = 0x0A;

// ATA strings: two characters per word, the first in the high byte, padded with spaces.
void putAtaString(std::array<uint16_t, 256>& id, unsigned word, unsigned words, const std::string& text) {
    // Text longer than the field is cut off without an error, so callers check lengths first.
    // "AB1" over two words becomes 4142h 3120h. The uint8_t casts keep a negative char from
    // spilling sign bits into the high byte.
    for (unsigned i = 0; i < words; ++i) {
        char a = 2 * i < text.size() ? text[2 * i] : ' ';
        char b = 2 * i + 1 < text.size() ? text[2 * i + 1] : ' ';
        id[word + i] = static_cast<uint16_t>(uint8_t(a) << 8 | uint8_t(b));
    }
}

// Sets the last byte so that all bytes of the page add up to 0 modulo 256: if the others sum to
// F0h, the last becomes 10h. It must run after the final change to the page, and the page must not
// be empty.
void sealChecksum(std::vector<uint8_t>& page) {
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < page.size(); ++i) sum = static_cast<uint8_t>(sum + page[i]);
    page.back() = static_cast<uint8_t>(-sum);
}

}  // namespace

// A store passed in the config is only borrowed, so it must outlive the disk. Without one the disk
// creates a RAM store and owns it. The rest of the code uses store_ and need not know which case
// applies.
SataDisk::SataDisk(SataDiskConfig config) : config_(std::move(config)) {
    if (config_.store) {
        store_ = config_.store;
    } else {
        owned_ = hbxhw::media::BlockStore::inRam({config_.sectorSize, config_.sectors}, config_.storeConfig);
        store_ = owned_.get();
    }
    // The store's geometry replaces the configured one, so the range checks and byte counts here
    // agree with the medium that is really used.
    config_.sectors = store_->capacity();
    config_.sectorSize = store_->sectorSize();
    // These limits are the widths of the IDENTIFY fields: 10, 20 and 4 words of two characters. A
    // longer string would otherwise be shortened silently.
    if (config_.serial.size() > 20 || config_.model.size() > 40 || config_.firmware.size() > 8) {
        throw std::invalid_argument("SataDisk: identify strings too long");
    }
    store_->setWriteCacheEnabled(config_.writeCache);
    // puisEnabled_ is the setting the host can change, while awaitingSpinUp_ says that the disk is
    // being held in standby right now. The setting takes effect at power-up.
    puisEnabled_ = config_.powerUpInStandby != PowerUpInStandby::Off;
    if (puisEnabled_) {
        mode_ = DiskPowerMode::Standby;
        awaitingSpinUp_ = true;
    }
    if (config_.hybrid.supported) hybrid_ = std::make_unique<SataHybrid>(config_.hybrid);
    if (config_.apm.supported) apmLevel_ = config_.apm.levelAtPowerOn;
}

SataDisk::~SataDisk() = default;

// Drops the queued error state, so queued commands are accepted again. Power mode, write cache,
// SMART and feature settings are left alone.
void SataDisk::reset() {
    ncqErrorPending_ = false;
    ncqErrorLog_.fill(0);
}

// The store takes the power loss before the write cache setting is restored, so the loss meets the
// cache as the host had left it. The power-up in standby setting survives the cycle, whereas the
// APM level and write cache go back to their configured values.
void SataDisk::powerCycle() {
    store_->powerLoss();
    reset();
    ++powerCycles_;
    store_->setWriteCacheEnabled(config_.writeCache);
    mode_ = puisEnabled_ ? DiskPowerMode::Standby : DiskPowerMode::Active;
    awaitingSpinUp_ = puisEnabled_;
    if (hybrid_) hybrid_->powerCycle();
    if (config_.apm.supported) apmLevel_ = config_.apm.levelAtPowerOn;
}

// Computes the transfer without changing state or checking that the command will succeed. An empty
// plan covers commands without data as well as ones this switch does not know. readWrite() and
// queuedReadWrite() take their sector count from here, so a change affects both the transfer size
// and the media access.
AtaPlan SataDisk::plan(const AtaCommand& cmd) const {
    const uint64_t ss = config_.sectorSize;
    // A count of zero means the maximum: 65536 sectors for EXT commands, 256 for the others. The
    // 28-bit form looks at the low byte alone, so a count of 0100h also gives 256 sectors, or
    // 131072 bytes at 512 bytes per sector.
    auto sectors = [&](bool ext) -> uint64_t {
        if (ext) return cmd.count ? cmd.count : 65536;
        uint8_t c = cmd.count & 0xFF;
        return c ? c : 256;
    };
    switch (cmd.command) {
        case ata::ReadDma: return {AtaProtocol::DmaIn, sectors(false) * ss};
        case ata::ReadDmaExt: return {AtaProtocol::DmaIn, sectors(true) * ss};
        case ata::WriteDma: return {AtaProtocol::DmaOut, sectors(false) * ss};
        case ata::WriteDmaExt:
        case ata::WriteDmaFuaExt: return {AtaProtocol::DmaOut, sectors(true) * ss};
        case ata::ReadFpdmaQueued:
        case ata::WriteFpdmaQueued: {
            // Queued commands carry the sector count in the features field, because the count
            // field holds the tag in bits 7:3. A count of 28h is tag 5.
            uint64_t n = cmd.features ? cmd.features : 65536;
            return {cmd.command == ata::ReadFpdmaQueued ? AtaProtocol::FpdmaIn : AtaProtocol::FpdmaOut, n * ss,
                    static_cast<uint8_t>((cmd.count >> 3) & 0x1F)};
        }
        case ata::IdentifyDevice: return {AtaProtocol::PioIn, 512};
        case ata::Smart:
            switch (cmd.features & 0xFF) {
                case 0xD0:
                case 0xD1: return {AtaProtocol::PioIn, 512};
                case 0xD5: return (cmd.count & 0xFF) ? AtaPlan{AtaProtocol::PioIn, (cmd.count & 0xFFu) * 512ull} : AtaPlan{};
                case 0xD6: return (cmd.count & 0xFF) ? AtaPlan{AtaProtocol::PioOut, (cmd.count & 0xFFu) * 512ull} : AtaPlan{};
                default: return {};
            }
        case ata::DownloadMicrocode:
        case ata::DownloadMicrocodeDma: {
            // Activation (0Fh) moves no data and so gets the empty plan. For the download, a count
            // of 10h with LBA (7:0) at 01h is 110h blocks, which is 272 blocks or 139264 bytes.
            if ((cmd.features & 0xFF) != kMicrocodeDownloadDeferred) return {};
            // The block count's low byte is in the count register, its high byte in LBA (7:0).
            const uint64_t blocks = (cmd.count & 0xFFu) | (cmd.lba & 0xFFu) << 8;
            return {cmd.command == ata::DownloadMicrocode ? AtaProtocol::PioOut : AtaProtocol::DmaOut, blocks * 512};
        }
        case ata::ReadLogExt:
        case ata::ReadLogDmaExt: {
            // Zero pages stays zero here instead of meaning 65536, and readLog() aborts such a
            // command.
            uint64_t pages = cmd.count;
            return {cmd.command == ata::ReadLogExt ? AtaProtocol::PioIn : AtaProtocol::DmaIn, pages * 512};
        }
        case ata::DataSetManagement: return {AtaProtocol::DmaOut, uint64_t(cmd.count ? cmd.count : 65536) * 512};
        default: return {};
    }
}

AtaResult SataDisk::done(int64_t latency) const {
    AtaResult r;
    r.latency = latency;
    return r;
}

AtaResult SataDisk::aborted() const {
    AtaResult r;
    r.status = ata::StsDrdy | ata::StsErr;
    r.error = ata::ErrAbrt;
    r.latency = config_.commandTime;
    return r;
}

// Makes the disk ready for media access and returns the time that costs, or nothing when the disk
// still waits for the host's spin-up command. The mode changes at once, so the caller must add the
// returned time to its latency: a second call returns 0.
std::optional<int64_t> SataDisk::wake() {
    if (awaitingSpinUp_) return std::nullopt;
    if (mode_ == DiskPowerMode::Standby) {
        mode_ = DiskPowerMode::Active;
        return config_.spinUpTime;
    }
    mode_ = DiskPowerMode::Active;
    return 0;
}

// The refusal below answers the new command and touches no queued state. Recording the error for
// the log is a separate call to queuedError().
AtaResult SataDisk::execute(const AtaCommand& cmd, std::span<const uint8_t> dataOut, uint32_t queuedOutstanding) {
    const bool queuedCommand = cmd.command == ata::ReadFpdmaQueued || cmd.command == ata::WriteFpdmaQueued;
    // A non-queued command while queued ones are outstanding: all of them are aborted.
    if (!queuedCommand && queuedOutstanding) return aborted();
    switch (cmd.command) {
        case ata::ReadDma: return readWrite(cmd, dataOut, false, false, false);
        case ata::ReadDmaExt: return readWrite(cmd, dataOut, false, false, true);
        case ata::WriteDma: return readWrite(cmd, dataOut, true, false, false);
        case ata::WriteDmaExt: return readWrite(cmd, dataOut, true, false, true);
        case ata::WriteDmaFuaExt: return readWrite(cmd, dataOut, true, true, true);
        case ata::ReadFpdmaQueued: return queuedReadWrite(cmd, dataOut, false);
        case ata::WriteFpdmaQueued: return queuedReadWrite(cmd, dataOut, true);
        case ata::FlushCache:
        case ata::FlushCacheExt: return flush();
        case ata::ReadVerify: return verify(cmd, false);
        case ata::ReadVerifyExt: return verify(cmd, true);
        case ata::DataSetManagement: return dataSetManagement(cmd, dataOut);
        case ata::ReadLogExt:
        case ata::ReadLogDmaExt: return readLog(cmd);
        case ata::Smart: return smart(cmd, dataOut);
        case ata::DownloadMicrocode:
        case ata::DownloadMicrocodeDma: return downloadMicrocode(cmd, dataOut);
        case ata::SetFeatures: return setFeatures(cmd);
        case ata::IdentifyDevice: return identify();
        case ata::CheckPowerMode: {
            AtaResult r = done(config_.commandTime);
            // The mode is read without wake(), so asking does not spin the disk up. A disk held at
            // power-up reports 00h like any other standby.
            r.count = mode_ == DiskPowerMode::Standby ? 0x00 : mode_ == DiskPowerMode::Idle ? 0x80 : 0xFF;
            return r;
        }
        case ata::IdleImmediate:
        case ata::Idle: {
            if (awaitingSpinUp_) return aborted();
            // The unload feature: features 44h with "UNL" in LBA (55h 4Eh 4Ch).
            if (cmd.command == ata::IdleImmediate && (cmd.features & 0xFF) == 0x44 &&
                (cmd.lba & 0xFFFFFF) == 0x554E4C) {
                // The unload returns before the mode changes and before the idle counter moves, so
                // it is not counted as an ordinary idle request. The next media access clears the
                // flag.
                headsUnloaded_ = true;
                AtaResult r = done(config_.commandTime);
                r.lba = 0xC4;  // unload accepted
                return r;
            }
            int64_t t = config_.commandTime;
            if (cmd.command == ata::IdleImmediate) ++idleImmediates_;
            // Going from standby to idle spins the platters up, so the cost is paid here and the
            // next media access finds nothing left to wait for.
            if (mode_ == DiskPowerMode::Standby) t += config_.spinUpTime;
            mode_ = DiskPowerMode::Idle;
            return done(t);
        }
        case ata::StandbyImmediate:
        case ata::Standby: return standby();
        case ata::ExecuteDeviceDiagnostic: {
            AtaResult r = done(config_.commandTime);
            // For this command the error field is a diagnostic code, so a nonzero value does not
            // mean that the command failed.
            r.error = 0x01;  // device 0 passed
            r.count = 1;
            r.lba = 0;
            return r;
        }
        default: return aborted();
    }
}

// Translates a store result into one of three kinds: success, an ATA error with status and error
// bits, or a fate under which the command does not complete normally. In the last kind no error
// bits are set, so callers have to check the fate as well as failed().
AtaResult SataDisk::fromStore(const hbxhw::media::Result& res, uint64_t lba, bool write) {
    AtaResult r;
    r.latency = static_cast<int64_t>(res.latency);
    switch (res.status) {
        case Status::Ok: return r;
        case Status::OutOfRange:
            r.status = ata::StsDrdy | ata::StsErr;
            r.error = ata::ErrIdnf;
            r.lba = lba;
            return r;
        case Status::MediumError:
            // An unrecovered write is reported as a device fault with ABRT, and an unrecovered
            // read as UNC. The address is the one the store says failed, not the start of the
            // command.
            r.status = ata::StsDrdy | ata::StsErr | (write ? ata::StsDf : 0);
            r.error = write ? ata::ErrAbrt : ata::ErrUnc;
            r.lba = res.failedLba;
            return r;
        case Status::Busy: {
            // A busy store becomes a plain abort that takes the fixed command time instead of the
            // store's latency.
            AtaResult a = aborted();
            a.lba = lba;
            return a;
        }
        case Status::Timeout: r.fate = AtaFate::Never; return r;
        case Status::LinkLost: r.fate = AtaFate::LinkLost; return r;
        case Status::Removed: r.fate = AtaFate::Removed; return r;
    }
    return r;
}

// Common path of reads, writes and verifies. Spin-up comes before the range check, so even an
// out-of-range command wakes the disk and is charged for it. For writes, bytes in dataOut beyond
// count sectors are ignored.
AtaResult SataDisk::media(bool write, uint64_t lba, uint64_t count, std::span<const uint8_t> dataOut, bool fua) {
    headsUnloaded_ = false;
    auto spin = wake();
    if (!spin) return aborted();
    const uint64_t ss = config_.sectorSize;
    // Testing lba first keeps the subtraction from going below zero, and subtracting avoids a sum
    // that could wrap. With 1000 sectors, lba 996 and count 4 pass, while count 5 fails.
    if (lba >= config_.sectors || count > config_.sectors - lba) {
        AtaResult r;
        r.status = ata::StsDrdy | ata::StsErr;
        r.error = ata::ErrIdnf;
        r.lba = lba;
        r.latency = *spin + config_.commandTime;
        return r;
    }
    AtaResult r;
    if (write && dataOut.size() < count * ss) {
        // Less data arrived than the command moves: an interface error, nothing is written.
        r = aborted();
        r.error |= ata::ErrIcrc;
        r.lba = lba;
        return r;
    }
    if (write) {
        r = fromStore(store_->write(lba, count, dataOut.first(count * ss), fua), lba, true);
    } else {
        std::vector<uint8_t> data(count * ss);
        hbxhw::media::Result res = store_->read(lba, count, data);
        r = fromStore(res, lba, false);
        // After a medium error the sectors ahead of the bad one are still returned. Reading 8
        // sectors from 100 with a failure at 103 keeps 3 sectors, 1536 bytes at 512 per sector.
        // This relies on failedLba not being below lba.
        if (res.status == Status::MediumError) data.resize((res.failedLba - lba) * ss);
        if (r.fate == AtaFate::Completes) r.data = std::move(data);
        // Other failures return no data, so the buffer is dropped. Medium errors are exempt
        // because of the partial data kept above.
        if (r.failed() && res.status != Status::MediumError) r.data.clear();
    }
    // The spin-up time is added last, since fromStore() has replaced the whole result in both
    // branches.
    r.latency += *spin;
    return r;
}

AtaResult SataDisk::readWrite(const AtaCommand& cmd, std::span<const uint8_t> dataOut, bool write, bool fua,
                              bool ext) {
    // A 28-bit command keeps address bits 27:24 in the low nibble of the device register. An LBA
    // field of 345678h with device E2h addresses sector 2345678h.
    uint64_t lba = ext ? cmd.lba : ((cmd.lba & 0xFFFFFF) | uint64_t(cmd.device & 0x0F) << 24);
    uint64_t count = plan(cmd).bytes / config_.sectorSize;
    // The count is at least 1 here, so the subtraction is harmless. A command for sector 0FFFFFFFh
    // alone passes this test, and one that runs a sector further is aborted before it reaches the
    // medium.
    if (!ext && lba + count - 1 > kMax28) return aborted();
    AtaResult r = media(write, lba, count, dataOut, fua);
    r.device = 0x40;
    return r;
}

AtaResult SataDisk::queuedReadWrite(const AtaCommand& cmd, std::span<const uint8_t> dataOut, bool write) {
    // A disk that owes the host its error log takes no queued command until it is read.
    if (ncqErrorPending_) return aborted();
    uint64_t count = plan(cmd).bytes / config_.sectorSize;
    // Queued writes have no separate FUA opcode; bit 7 of the device register carries the request.
    bool fua = cmd.device & 0x80;
    AtaResult r = media(write, cmd.lba, count, dataOut, fua);
    r.device = 0x40;
    // The hybrid cache model hears only of commands that completed without error, so failed or
    // lost ones leave its state unchanged.
    if (hybrid_ && !r.failed() && r.fate == AtaFate::Completes) hybrid_->onQueued(cmd.auxiliary, count);
    return r;
}

AtaResult SataDisk::flush() {
    if (awaitingSpinUp_) return aborted();
    int64_t spin = 0;
    // The disk spins up only if there is something to write, so flushing an empty cache leaves a
    // sleeping disk in standby. The test has to come before the flush, which is what empties the
    // cache.
    if (store_->unflushedSectors() && mode_ == DiskPowerMode::Standby) {
        spin = config_.spinUpTime;
        mode_ = DiskPowerMode::Active;
    }
    AtaResult r = fromStore(store_->flush(), 0, true);
    r.latency += spin;
    return r;
}

AtaResult SataDisk::verify(const AtaCommand& cmd, bool ext) {
    uint64_t lba = ext ? cmd.lba : ((cmd.lba & 0xFFFFFF) | uint64_t(cmd.device & 0x0F) << 24);
    uint64_t count = ext ? (cmd.count ? cmd.count : 65536) : ((cmd.count & 0xFF) ? (cmd.count & 0xFF) : 256);
    // Verify is a real read whose data is thrown away, so it shares the spin-up, range check and
    // medium errors of a read. The failing address stays in the result.
    AtaResult r = media(false, lba, count, {}, false);
    r.data.clear();
    return r;
}

// Trims the ranges in the order they arrive and stops at the first bad one. Ranges before it stay
// trimmed, and the latency returned covers the work done up to that point.
AtaResult SataDisk::dataSetManagement(const AtaCommand& cmd, std::span<const uint8_t> dataOut) {
    if (!(cmd.features & 1)) return aborted();  // only TRIM
    auto spin = wake();
    if (!spin) return aborted();
    int64_t latency = *spin + config_.commandTime;
    for (size_t at = 0; at + 8 <= dataOut.size(); at += 8) {
        uint64_t entry = 0;
        std::memcpy(&entry, dataOut.data() + at, 8);
        // Each entry is 8 bytes with the LBA in the low 48 bits and the length in the high 16. The
        // value 0008000000001000h trims 8 sectors from 1000h. The copy above takes the bytes in
        // host order, which matches the wire format on a little-endian host.
        uint64_t lba = entry & 0xFFFFFFFFFFFFull;
        uint64_t n = entry >> 48;
        // A length of zero marks an unused entry, unlike the zero count of a read or write, which
        // means the maximum.
        if (!n) continue;
        if (lba >= config_.sectors || n > config_.sectors - lba) {
            AtaResult r = aborted();
            r.latency = latency;
            return r;
        }
        AtaResult r = fromStore(store_->trim(lba, n), lba, true);
        latency += r.latency;
        if (r.fate != AtaFate::Completes || r.failed()) {
            r.latency = latency;
            return r;
        }
    }
    return done(latency);
}

// Fills the page that readLog() returns at address 10h and makes the disk refuse queued commands
// until it is read. A new error overwrites the previous one.
void SataDisk::queuedError(uint8_t tag, const AtaCommand& cmd, const AtaResult& result, bool nonQueued) {
    ncqErrorPending_ = true;
    ncqErrorLog_.fill(0);
    auto& p = ncqErrorLog_;
    // Bit 7 says the failure came from a non-queued command, in which case the address and device
    // bytes are zero. Tag 5 gives 05h for a queued failure.
    p[0] = static_cast<uint8_t>((nonQueued ? 0x80 : 0) | (tag & 0x1F));
    p[2] = result.status;
    p[3] = result.error;
    uint64_t lba = nonQueued ? 0 : result.lba;
    p[4] = uint8_t(lba);
    p[5] = uint8_t(lba >> 8);
    p[6] = uint8_t(lba >> 16);
    p[7] = nonQueued ? 0 : result.device;
    p[8] = uint8_t(lba >> 24);
    p[9] = uint8_t(lba >> 32);
    p[10] = uint8_t(lba >> 40);
    p[12] = uint8_t(cmd.count);
    p[13] = uint8_t(cmd.count >> 8);
    // The sense data the error maps to (medium error / unrecovered read error, or aborted).
    if (!nonQueued && (result.error & ata::ErrUnc)) {
        p[14] = 0x03, p[15] = 0x11, p[16] = 0x00;
    } else {
        p[14] = 0x0B, p[15] = 0x00, p[16] = 0x00;
    }
    // The last byte brings the sum of all 512 bytes to 0 modulo 256, so it must be computed after
    // every other field is set.
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    p[511] = static_cast<uint8_t>(-sum);
}

AtaResult SataDisk::readLog(const AtaCommand& cmd) {
    const uint8_t address = cmd.lba & 0xFF;
    // The page number is split: its low byte is in LBA bits 15:8 and its high byte in bits 39:32.
    // An LBA of 0330h asks for page 3 of log 30h.
    const uint16_t page = static_cast<uint16_t>(((cmd.lba >> 8) & 0xFF) | ((cmd.lba >> 32) & 0xFF) << 8);
    const uint16_t pages = cmd.count;
    const bool identifyLog = config_.microcode.supported;
    const bool hybridLog = hybrid_ != nullptr && address == SataHybrid::kLogHybridInformation;
    const bool nonDataLog =
        hybrid_ != nullptr && hybrid_->config().ncqNonDataLog && address == SataHybrid::kLogNcqNonData;
    // An address that is unknown, or belongs to a feature not configured, has zero pages and is
    // aborted by the check below.
    uint16_t available = address == kLogDirectory || address == kLogNcqError || hybridLog || nonDataLog ? 1
                         : address == kLogIdentifyData && identifyLog ? kIdentifyLogPages
                                                                      : 0;
    // The sum is made in 32 bits, so page FFFFh plus one page cannot wrap to 0 and pass. For the
    // 8-page identify log, 5 pages from page 3 are accepted and 6 are not.
    if (!available || pages == 0 || page + uint32_t(pages) > available) return aborted();
    AtaResult r = done(config_.commandTime);
    r.data.assign(512, 0);
    if (address == kLogDirectory) {
        r.data[0] = 0x01;  // general purpose logging version
        // The directory holds one little-endian 16-bit page count per log address, at twice the
        // address. The counts here fit the low byte, so the high byte stays zero. Every log
        // accepted above needs its entry here.
        r.data[kLogNcqError * 2] = 1;
        if (identifyLog) r.data[kLogIdentifyData * 2] = kIdentifyLogPages;
        if (hybrid_) r.data[SataHybrid::kLogHybridInformation * 2] = 1;
        if (hybrid_ && hybrid_->config().ncqNonDataLog) r.data[SataHybrid::kLogNcqNonData * 2] = 1;
    } else if (hybridLog) {
        r.data = hybrid_->informationLog();
    } else if (nonDataLog) {
        r.data = hybrid_->ncqNonDataLog();
    } else if (address == kLogIdentifyData) {
        r.data.clear();
        for (uint16_t n = 0; n < pages; ++n) {
            const auto one = identifyLogPage(static_cast<uint8_t>(page + n));
            r.data.insert(r.data.end(), one.begin(), one.end());
        }
    } else {
        std::copy(ncqErrorLog_.begin(), ncqErrorLog_.end(), r.data.begin());
        // Handing out the page is what lets queued commands run again. The bytes stay in place
        // until the next error or a reset.
        ncqErrorPending_ = false;
    }
    return r;
}

// The IDENTIFY DEVICE data log: page 00h lists the pages, page 03h (supported
// capabilities) carries the DOWNLOAD MICROCODE segment sizes in its qword at 16.
std::vector<uint8_t> SataDisk::identifyLogPage(uint8_t page) const {
    std::vector<uint8_t> data(512, 0);
    auto putQword = [&data](unsigned at, uint64_t v) {
        for (int b = 0; b < 8; ++b) data[at + b] = uint8_t(v >> (8 * b));
    };
    if (page == 0) {
        // Byte 8 is the number of entries and the page numbers follow from byte 9. Pages with no
        // content of their own are listed too, and carry just the header qword.
        data[8] = kIdentifyLogPages;
        for (uint8_t n = 0; n < kIdentifyLogPages; ++n) data[9 + n] = n;
        return data;
    }
    putQword(0, 1ull << 63 | uint64_t(page) << 16 | 1);  // valid, page number, revision 1
    if (page == 3) {
        const auto& m = config_.microcode;
        // Bit 63 marks the qword valid, bit 34 reports deferred activation, bits 31:16 hold the
        // largest segment and the low bits the smallest. A minimum of 1 and maximum of 100h with
        // deferral give 8000000401000001h.
        putQword(16, 1ull << 63 | (m.deferredActivation ? 1ull << 34 : 0) | uint64_t(m.maximumBlocks) << 16 |
                         m.minimumBlocks);
    }
    return data;
}

std::vector<uint8_t> SataDisk::smartLog(uint8_t address, uint8_t page) const {
    std::vector<uint8_t> data(512, 0);
    if (address == kLogDirectory) {
        data[0] = 0x01;  // SMART logging version
        for (unsigned a = kHostLogFirst; a <= kHostLogLast; ++a) data[a * 2] = kHostLogPages;
    } else if (address >= kHostLogFirst && address <= kHostLogLast && page < kHostLogPages) {
        // Logs lie one after another, 16 pages each, so page 2 of address 81h starts at (1 * 16 +
        // 2) * 512 = 9216. The size test leaves the page zeroed when no host log has been written
        // yet.
        const size_t at = (size_t(address - kHostLogFirst) * kHostLogPages + page) * 512;
        if (at + 512 <= hostLogs_.size()) std::copy_n(hostLogs_.begin() + at, 512, data.begin());
    }
    return data;
}

std::vector<uint8_t> SataDisk::smartPage() const {
    std::vector<uint8_t> page(512, 0);
    page[0] = 0x10;  // revision
    struct Attribute {
        uint8_t id;
        uint16_t flags;
        uint8_t value, worst;
        uint64_t raw;
    };
    // Power-on hours are not measured but made up from the power cycles at 24 hours each, so 3
    // cycles read as 72 hours.
    const uint64_t hours = powerCycles_ * 24;
    // The ids and their order match the table in smartThresholds(), so entry i sits at the same
    // offset in both pages. The temperature is normalised as 100 minus degrees: 35 degrees gives
    // the value 65 with 35 in the raw field.
    const std::array<Attribute, 7> attributes = {{
        {1, 0x000F, 100, 100, 0},
        {5, 0x0033, 100, 100, 0},
        {9, 0x0032, 99, 99, hours},
        {12, 0x0032, 100, 100, powerCycles_},
        {194, 0x0022, uint8_t(100 - config_.temperatureCelsius), 60, config_.temperatureCelsius},
        {197, 0x0012, 100, 100, 0},
        {199, 0x003E, 200, 200, 0},
    }};
    for (size_t i = 0; i < attributes.size(); ++i) {
        // Entries are 12 bytes and begin at offset 2, so the third starts at 26. The raw value
        // takes six bytes, low byte first, and the twelfth byte stays zero.
        uint8_t* e = &page[2 + i * 12];
        e[0] = attributes[i].id;
        e[1] = uint8_t(attributes[i].flags);
        e[2] = uint8_t(attributes[i].flags >> 8);
        e[3] = attributes[i].value;
        e[4] = attributes[i].worst;
        for (int b = 0; b < 6; ++b) e[5 + b] = uint8_t(attributes[i].raw >> (8 * b));
    }
    page[362] = 0x82;  // off-line data collection completed
    page[364] = 120;   // seconds to complete off-line collection
    page[367] = 0x5B;  // off-line capabilities
    page[368] = 0x03;  // saves data across power mode changes, autosave
    page[370] = 0x01;  // error logging supported
    page[372] = 2;     // short self-test minutes
    page[373] = 180;   // extended self-test minutes
    sealChecksum(page);
    return page;
}

std::vector<uint8_t> SataDisk::smartThresholds() const {
    std::vector<uint8_t> page(512, 0);
    page[0] = 0x10;
    // Pairs of attribute id and limit, in the same order as the attributes of smartPage(). Adding
    // an attribute means changing both tables.
    const std::array<std::pair<uint8_t, uint8_t>, 7> limits = {{{1, 6}, {5, 36}, {9, 0}, {12, 0}, {194, 0}, {197, 0}, {199, 0}}};
    for (size_t i = 0; i < limits.size(); ++i) {
        page[2 + i * 12] = limits[i].first;
        page[3 + i * 12] = limits[i].second;
    }
    sealChecksum(page);
    return page;
}

AtaResult SataDisk::downloadMicrocode(const AtaCommand& cmd, std::span<const uint8_t> dataOut) {
    const auto& m = config_.microcode;
    if (!m.supported || (cmd.command == ata::DownloadMicrocodeDma && !m.dmaSupported)) return aborted();
    switch (cmd.features & 0xFF) {
        case kMicrocodeDownloadDeferred: {
            const uint64_t blocks = (cmd.count & 0xFFu) | (cmd.lba & 0xFFu) << 8;
            // The offset counts 512-byte blocks in LBA bits 23:8. An LBA of 000800h places the
            // segment at block 8, byte 4096.
            const uint64_t offset = ((cmd.lba >> 8) & 0xFFFF) * 512;
            // A configured maximum of 0 or FFFFh sets no limit on the segment size.
            const bool tooLarge = m.maximumBlocks != 0 && m.maximumBlocks != 0xFFFF && blocks > m.maximumBlocks;
            // Segments arrive in order: each starts where the image so far ends (0 starts over).
            if (blocks == 0 || tooLarge || dataOut.size() != blocks * 512 ||
                (offset != 0 && offset != pendingMicrocode_.size())) {
                return aborted();
            }
            // A segment at offset 0 throws away any image collected so far, so a host can restart
            // a broken download without activating it.
            if (offset == 0) pendingMicrocode_.clear();
            pendingMicrocode_.insert(pendingMicrocode_.end(), dataOut.begin(), dataOut.end());
            AtaResult r = done(config_.commandTime);
            r.count = 0x01;  // segment saved, more may follow
            return r;
        }
        case kMicrocodeActivate: {
            if (pendingMicrocode_.empty()) return aborted();
            // The image names its revision in its first 8 bytes.
            std::string revision;
            // Reading stops at eight characters, which is what the IDENTIFY firmware field holds,
            // or at the first unprintable byte. If the first byte is already unprintable, the old
            // revision stays although the activation succeeds.
            for (size_t i = 0; i < 8 && i < pendingMicrocode_.size(); ++i) {
                const char c = static_cast<char>(pendingMicrocode_[i]);
                if (c < 0x20 || c > 0x7E) break;
                revision += c;
            }
            if (!revision.empty()) config_.firmware = revision;
            // The image is used up here, so a second activation without a new download is aborted.
            pendingMicrocode_.clear();
            ++microcodeActivations_;
            AtaResult r = done(config_.commandTime);
            r.count = 0x02;  // the new microcode is in use
            return r;
        }
        default: return aborted();
    }
}

AtaResult SataDisk::smart(const AtaCommand& cmd, std::span<const uint8_t> dataOut) {
    const uint8_t mid = (cmd.lba >> 8) & 0xFF, high = (cmd.lba >> 16) & 0xFF;
    // SMART commands must carry C24Fh in LBA bits 23:8. The low LBA byte is free for the log
    // address.
    if (mid != kSmartSignatureMid || high != kSmartSignatureHigh) return aborted();
    const uint8_t sub = cmd.features & 0xFF;
    switch (sub) {
        // Enabling and disabling work whatever the current state, while the other subcommands
        // below abort when SMART is off.
        case 0xD8: smartEnabled_ = true; return done(config_.commandTime);
        case 0xD9: smartEnabled_ = false; return done(config_.commandTime);
        case 0xD0: {
            if (!smartEnabled_) return aborted();
            AtaResult r = done(config_.commandTime);
            r.data = smartPage();
            return r;
        }
        case 0xD1: {
            if (!smartEnabled_) return aborted();
            AtaResult r = done(config_.commandTime);
            r.data = smartThresholds();
            return r;
        }
        case 0xD5: {
            const uint8_t address = cmd.lba & 0xFF;
            const unsigned pages = cmd.count & 0xFF;
            const bool known = address == kLogDirectory || (address >= kHostLogFirst && address <= kHostLogLast);
            const unsigned available = address == kLogDirectory ? 1 : kHostLogPages;
            if (!smartEnabled_ || !known || pages == 0 || pages > available) return aborted();
            AtaResult r = done(config_.commandTime);
            // A SMART log read has no page field, so it starts at page 0 and returns as many pages
            // as the count asks for.
            for (unsigned n = 0; n < pages; ++n) {
                const auto one = smartLog(address, static_cast<uint8_t>(n));
                r.data.insert(r.data.end(), one.begin(), one.end());
            }
            return r;
        }
        case 0xD6: {
            const uint8_t address = cmd.lba & 0xFF;
            const unsigned pages = cmd.count & 0xFF;
            // The data must match the page count exactly. With at most 16 pages, a write cannot
            // run into the log of the next address.
            if (!smartEnabled_ || address < kHostLogFirst || address > kHostLogLast || pages == 0 ||
                pages > kHostLogPages || dataOut.size() != pages * 512u) {
                return aborted();
            }
            // The storage is created by the first write. Later calls ask for the same size and so
            // keep the logs already stored. Address 82h starts at 2 * 16 * 512 = 16384.
            hostLogs_.resize(size_t(kHostLogLast - kHostLogFirst + 1) * kHostLogPages * 512);
            std::copy(dataOut.begin(), dataOut.end(),
                      hostLogs_.begin() + size_t(address - kHostLogFirst) * kHostLogPages * 512);
            return done(config_.commandTime);
        }
        case 0xDA: {
            if (!smartEnabled_) return aborted();
            AtaResult r = done(config_.commandTime);
            // LBA mid/high: the signature when every attribute is within its threshold.
            const uint8_t answerMid = config_.smartThresholdExceeded ? 0xF4 : kSmartSignatureMid;
            const uint8_t answerHigh = config_.smartThresholdExceeded ? 0x2C : kSmartSignatureHigh;
            // The answer in LBA bits 23:8 is C24Fh while the attributes are good and 2CF4h once a
            // threshold is exceeded. It follows the configured flag and is not worked out from the
            // attribute table.
            r.lba = uint64_t(answerHigh) << 16 | uint64_t(answerMid) << 8;
            return r;
        }
        default: return aborted();
    }
}

AtaResult SataDisk::setFeatures(const AtaCommand& cmd) {
    switch (cmd.features & 0xFF) {
        case 0x02:
        case 0x82: {
            // Until the next power cycle: the disk powers up with its default again.
            bool on = (cmd.features & 0xFF) == 0x02;
            // The store may refuse the change, and the host then sees a device fault together with
            // the abort.
            if (!store_->setWriteCacheEnabled(on)) {
                AtaResult r = aborted();
                r.status |= ata::StsDf;
                return r;
            }
            return done(config_.commandTime);
        }
        case 0x10:        // enable a SATA feature
        case 0x90:        // disable a SATA feature
            // The count selects the SATA feature. Others are accepted without effect, so a host
            // that tries to set them does not see an error.
            if ((cmd.count & 0xFF) == kSataFeatureHybridInformation) {
                if (!hybrid_) return aborted();
                hybrid_->setEnabled((cmd.features & 0xFF) == 0x10);
            }
            return done(config_.commandTime);
        case 0x03:        // transfer mode
            return done(config_.commandTime);
        case 0x05: {      // APM on, at the level in the count
            const uint8_t level = cmd.count & 0xFF;
            // Levels run from 1 to FEh. Zero is kept out because apmLevel_ uses it to mean that
            // APM is off.
            if (!config_.apm.supported || level == 0 || level == 0xFF) return aborted();
            apmLevel_ = level;
            ++apmLevelsSet_;
            return done(config_.commandTime);
        }
        case 0x85:        // APM off
            if (!config_.apm.supported) return aborted();
            apmLevel_ = 0;
            return done(config_.commandTime);
        case 0x55:        // read look-ahead off
        case 0xAA:        // read look-ahead on
            // IDENTIFY word 85 bit 6 reports it from now on.
            lookAhead_ = (cmd.features & 0xFF) == 0xAA;
            return done(config_.commandTime);
        case 0x06:
        case 0x86:
            if (config_.powerUpInStandby == PowerUpInStandby::Off) return aborted();  // not supported
            // This changes what the next power cycle does. A disk already waiting for spin-up goes
            // on waiting.
            puisEnabled_ = (cmd.features & 0xFF) == 0x06;
            return done(config_.commandTime);
        case 0x07: {
            // Each pending failure uses up one attempt and leaves the disk as it was, still
            // waiting if it waited before, so the host can try again.
            if (failSpinUps_) {
                --failSpinUps_;
                AtaResult r = aborted();
                r.latency = config_.spinUpTime;
                return r;
            }
            // The time has to be worked out before the mode is overwritten. This is the command
            // that releases a disk held at power-up; until then wake() refuses media access.
            int64_t t = config_.commandTime + (mode_ == DiskPowerMode::Standby ? config_.spinUpTime : 0);
            awaitingSpinUp_ = false;
            mode_ = DiskPowerMode::Active;
            return done(t);
        }
        default: return aborted();
    }
}

// Builds the page afresh from the configuration and the current settings, so feature changes and a
// newly activated firmware revision show up in the next IDENTIFY.
std::array<uint16_t, 256> SataDisk::identifyData() const {
    std::array<uint16_t, 256> id{};
    const bool puis = config_.powerUpInStandby != PowerUpInStandby::Off;
    // In this mode a disk that has not spun up omits its capacity. Word 2 and bit 2 of word 0 tell
    // the host that the data is incomplete.
    const bool incomplete = awaitingSpinUp_ && config_.powerUpInStandby == PowerUpInStandby::IdentifyIncomplete;
    id[0] = static_cast<uint16_t>(0x0040 | (incomplete ? 0x0004 : 0));
    id[1] = 16383;
    id[2] = !awaitingSpinUp_ ? 0xC837
            : config_.powerUpInStandby == PowerUpInStandby::IdentifyIncomplete ? 0x37C8 : 0x738C;
    id[3] = 16;
    id[6] = 63;
    putAtaString(id, 10, 10, config_.serial);
    putAtaString(id, 23, 4, config_.firmware);
    putAtaString(id, 27, 20, config_.model);
    id[47] = 0x8010;
    id[49] = 0x0F00;  // LBA, DMA, IORDY
    id[50] = 0x4000;
    id[53] = 0x0006;
    id[63] = 0x0007;
    id[64] = 0x0003;
    const bool microcode = config_.microcode.supported;
    if (microcode && config_.microcode.dmaSupported) id[69] = 0x0100;  // DOWNLOAD MICROCODE DMA
    id[65] = id[66] = id[67] = id[68] = 120;
    id[75] = 31;  // queue depth 32
    uint16_t speeds = 0;
    // Sets one bit per supported speed generation from bit 1 up, with anything above 3 capped. A
    // maximum of 3 gives 0Eh, which makes word 76 030Eh.
    for (unsigned g = 1; g <= std::min(config_.maxSpeed, 3u); ++g) speeds |= uint16_t(1u << g);
    id[76] = static_cast<uint16_t>(0x0100 | 0x0200 | speeds);  // NCQ, host-initiated power management
    if (hybrid_) {
        if (hybrid_->config().ncqNonDataLog) id[77] = 0x0020;  // NCQ NON-DATA
        id[78] = 0x0200;                                       // hybrid information
        id[79] = hybrid_->enabled() ? 0x0200 : 0;
    }
    id[80] = 0x0FF0;  // ATA/ATAPI-4 through ACS-4
    id[82] = 0x0069;  // SMART, power management, write cache, look-ahead
    id[83] = static_cast<uint16_t>(0x4000 | 0x2000 | 0x1000 | 0x0400 | (puis ? 0x0060 : 0) | (microcode ? 0x0001 : 0));
    id[84] = 0x4060;  // FUA, general purpose logging
    id[85] = static_cast<uint16_t>(0x0008 | (lookAhead_ ? 0x0040 : 0) | (smartEnabled_ ? 0x0001 : 0) |
                                   (store_->writeCacheEnabled() ? 0x0020 : 0));
    // Word 86 reports what is switched on, where word 83 reports what is supported. That is why
    // this one follows puisEnabled_ and word 83 follows the configuration.
    id[86] = static_cast<uint16_t>(0x8000 | 0x2000 | 0x1000 | 0x0400 | (puisEnabled_ ? 0x0060 : 0) |
                                   (microcode ? 0x0001 : 0));
    if (config_.apm.supported) {
        id[83] |= 0x0008;
        if (apmLevel_ != 0) id[86] |= 0x0008;
        id[91] = apmLevel_;
    }
    id[87] = 0x4060;
    id[88] = 0x407F;
    id[106] = 0x4000;
    if (config_.sectorSize > 512) {
        id[106] |= 0x1000;
        // Words 117 and 118 give the sector size in 16-bit words, low half first: 4096 bytes are
        // reported as 2048.
        uint32_t words = config_.sectorSize / 2;
        id[117] = uint16_t(words);
        id[118] = uint16_t(words >> 16);
    }
    // Logs by DMA and DOWNLOAD MICROCODE with offsets.
    id[119] = static_cast<uint16_t>(0x4000 | (microcode ? 0x0018 : 0));
    id[120] = static_cast<uint16_t>(0x4000 | (microcode ? 0x0018 : 0));
    id[168] = 0x0003;
    id[169] = 0x0001;  // TRIM
    id[217] = config_.rotationRate;
    id[222] = 0x10FF;
    if (!incomplete) {
        const uint64_t n = config_.sectors;
        // Disks too large for 28-bit commands report the cap in words 60 and 61, and the full size
        // in words 100 to 103. With 12345678h sectors, word 60 is FFFFh and word 61 is 0FFFh.
        const uint64_t n28 = std::min<uint64_t>(n, kMax28);
        id[60] = uint16_t(n28);
        id[61] = uint16_t(n28 >> 16);
        for (int i = 0; i < 4; ++i) id[100 + i] = uint16_t(n >> (16 * i));
    }
    id[255] = 0x00A5;
    uint8_t sum = 0;
    // The loop leaves out word 255, so its signature byte A5h is added separately. The high byte
    // then brings all 512 bytes to 0 modulo 256. No word may change after this.
    for (int i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (id[i] & 0xFF) + (id[i] >> 8));
    sum = static_cast<uint8_t>(sum + 0xA5);
    id[255] = static_cast<uint16_t>(0xA5 | uint8_t(-sum) << 8);
    return id;
}

// Needs no spin-up, so a host can identify a disk that is still held in standby and learn from the
// data that it must be started.
AtaResult SataDisk::identify() {
    AtaResult r = done(config_.commandTime);
    auto id = identifyData();
    r.data.resize(512);
    std::memcpy(r.data.data(), id.data(), 512);
    return r;
}

AtaResult SataDisk::standby() {
    // The disk commits its cache before the heads unload.
    AtaResult r = fromStore(store_->flush(), 0, true);
    // If the cache could not be committed, the disk stays in its present mode and the host gets
    // the flush error.
    if (r.fate != AtaFate::Completes || r.failed()) return r;
    // A disk already in standby pays only for the flush. awaitingSpinUp_ is left alone, so this
    // command does not release a disk held at power-up.
    if (mode_ != DiskPowerMode::Standby) r.latency += config_.commandTime;
    mode_ = DiskPowerMode::Standby;
    return r;
}

}  // namespace hbxhw::ahci
