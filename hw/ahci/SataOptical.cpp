/*
 * Models an ATAPI CD/DVD drive on top of the SATA disk class, whose own medium it leaves alone.
 * The transport asks plan() for the transfer a command needs, then execute() answers ATA commands
 * itself and hands PACKET to packet(), which dispatches on the SCSI opcode. Handlers end in good()
 * or check(), which set the registers and the sense data that a later REQUEST SENSE returns. Tray,
 * disc, unit attention and media event are shared state: changes to the medium set them, and later
 * commands report and clear the last two.
 */
#include "hw/ahci/SataOptical.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hbxhw::ahci {

namespace {

constexpr uint8_t kIdentifyPacketDevice = 0xA1;
constexpr uint8_t kDeviceReset = 0x08;

// SCSI operation codes the drive answers.
namespace op {
constexpr uint8_t TestUnitReady = 0x00;
constexpr uint8_t RequestSense = 0x03;
constexpr uint8_t Inquiry = 0x12;
constexpr uint8_t StartStopUnit = 0x1B;
constexpr uint8_t PreventAllow = 0x1E;
constexpr uint8_t ReadCapacity = 0x25;
constexpr uint8_t Read10 = 0x28;
constexpr uint8_t GetConfiguration = 0x46;
constexpr uint8_t GetEventStatus = 0x4A;
constexpr uint8_t ModeSense10 = 0x5A;
constexpr uint8_t ReportLuns = 0xA0;
constexpr uint8_t Read12 = 0xA8;
}  // namespace op

// The values are sense key, additional sense code and qualifier. Key 2 means not ready, 5 illegal
// request and 6 unit attention; key 0 means nothing is pending, which is what packet() and
// requestSense() test for.
constexpr OpticalSense kNoSense{0, 0, 0};
constexpr OpticalSense kInvalidOpcode{5, 0x20, 0};
constexpr OpticalSense kInvalidField{5, 0x24, 0};
constexpr OpticalSense kOutOfRange{5, 0x21, 0};
constexpr OpticalSense kSavingNotSupported{5, 0x39, 0};
constexpr OpticalSense kRemovalPrevented{5, 0x53, 0x02};
constexpr OpticalSense kPowerOnReset{6, 0x29, 0};
constexpr OpticalSense kMediumChanged{6, 0x28, 0};
constexpr OpticalSense kNoMediumTrayClosed{2, 0x3A, 0x01};
constexpr OpticalSense kNoMediumTrayOpen{2, 0x3A, 0x02};

constexpr uint16_t kProfileDvdRom = 0x0010;
constexpr uint16_t kProfileCdRom = 0x0008;

// SCSI fields are big-endian, unlike the little-endian words of the ATA identify data, so CDBs and
// replies go through these helpers.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}
void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    putBe16(v, at, x >> 16);
    putBe16(v, at + 2, x);
}

// ATA strings put the first character of each pair in the high byte of the word: "AB" becomes
// 4142h. Short text is padded with spaces, long text is cut at the field's width.
void putAtaString(std::array<uint16_t, 256>& id, unsigned word, unsigned words, const std::string& text) {
    for (unsigned i = 0; i < words; ++i) {
        char a = 2 * i < text.size() ? text[2 * i] : ' ';
        char b = 2 * i + 1 < text.size() ? text[2 * i + 1] : ' ';
        id[word + i] = static_cast<uint16_t>(uint8_t(a) << 8 | uint8_t(b));
    }
}

// SCSI strings are plain bytes in order, without the swapping of putAtaString().
void putPadded(std::vector<uint8_t>& v, size_t at, size_t width, const std::string& text) {
    for (size_t i = 0; i < width; ++i) v[at + i] = i < text.size() ? uint8_t(text[i]) : uint8_t(' ');
}

SataDiskConfig baseConfig(const SataOpticalConfig& c) {
    SataDiskConfig d;
    d.serial = c.serial;
    d.model = c.model;
    d.firmware = c.revision;
    d.sectors = 16;  // the ATA medium of the base is never used
    d.maxSpeed = c.maxSpeed;
    d.rotationRate = 0;
    d.commandTime = c.commandTime;
    return d;
}

// Allocation length of the data-in commands, or 0 for a command without data.
uint64_t dataInBytes(const uint8_t* cdb) {
    // Each opcode keeps its length in a different place: one byte at 4, two bytes at 7 or four
    // bytes at 6. The READ commands count blocks, and the product is taken in 64 bits because a
    // READ(12) count alone can fill 32.
    switch (cdb[0]) {
        case op::RequestSense:
        case op::Inquiry: return cdb[4];
        case op::ReadCapacity: return 8;
        case op::Read10: return uint64_t(be16(cdb + 7)) * kOpticalBlockBytes;
        case op::Read12: return uint64_t(be32(cdb + 6)) * kOpticalBlockBytes;
        case op::GetConfiguration:
        case op::GetEventStatus:
        case op::ModeSense10: return be16(cdb + 7);
        case op::ReportLuns: return be32(cdb + 6);
        default: return 0;
    }
}

}  // namespace

// The base class is initialized before config_, so baseConfig() reads the configuration before it
// is moved from. The length checks match the fixed inquiry fields of 8, 16 and 4 characters.
SataOptical::SataOptical(SataOpticalConfig config) : SataDisk(baseConfig(config)), config_(std::move(config)) {
    if (config_.vendor.size() > 8 || config_.product.size() > 16 || config_.revision.size() > 4) {
        throw std::invalid_argument("SataOptical: inquiry strings too long");
    }
    if (config_.mediumPresent) insertMedium(config_.medium);
    // insertMedium() has just recorded a medium change. A disc present from the start is no
    // change, so the power-on attention replaces it and the event is dropped.
    unitAttention_ = kPowerOnReset;
    mediaEvent_ = 0;
}

void SataOptical::insertMedium(std::vector<uint8_t> image) {
    // Pads the image with zeros to whole blocks, so that one block and one byte become two blocks
    // and read() never meets a partial one.
    image.resize((image.size() + kOpticalBlockBytes - 1) / kOpticalBlockBytes * kOpticalBlockBytes);
    image_ = std::move(image);
    present_ = true;
    trayOpen_ = false;
    mediaEvent_ = 2;  // NewMedia
    unitAttention_ = kMediumChanged;
}

void SataOptical::removeMedium() {
    image_.clear();
    present_ = false;
    mediaEvent_ = 3;  // MediaRemoval
    unitAttention_ = kMediumChanged;
}

// Entries queue up in order and packet() uses each one once. Opcode FFh matches any command except
// REQUEST SENSE, so the host can still fetch the injected sense.
void SataOptical::injectSense(uint8_t opcode, OpticalSense sense, unsigned times) {
    for (unsigned i = 0; i < times; ++i) injected_.push_back({opcode, sense});
}

void SataOptical::reset() {
    SataDisk::reset();
    // A hardware reset of the device: the next command learns of it.
    pending_ = kNoSense;
    // The removal lock and the asynchronous notification setting survive a reset; powerCycle()
    // clears them.
    unitAttention_ = kPowerOnReset;
}

void SataOptical::powerCycle() {
    SataDisk::powerCycle();
    pending_ = kNoSense;
    unitAttention_ = kPowerOnReset;
    preventRemoval_ = false;
    asyncNotification_ = false;
}

// Only a real change of state counts. While the power is off, execute() leaves commands
// unanswered; switching it on restores the same power-on state of this class as powerCycle(), but
// does not touch the base class. Disc and tray stay as they were.
void SataOptical::setPowered(bool on) {
    if (on == powered_) return;
    powered_ = on;
    if (!on) {
        ++powerOffs_;
        return;
    }
    pending_ = kNoSense;
    unitAttention_ = kPowerOnReset;
    preventRemoval_ = false;
    asyncNotification_ = false;
}

void SataOptical::pressEjectButton() {
    // The button does not move the tray. The request waits for the host to poll it with GET EVENT
    // STATUS, and the host then ejects with START STOP UNIT.
    if (powered_) mediaEvent_ = 1;  // EjectRequest
}

std::array<uint16_t, 256> SataOptical::identifyPacketData() const {
    std::array<uint16_t, 256> id{};
    // ATAPI, CD-ROM device type, removable, DRQ within 50 us, 12-byte packets.
    id[0] = 2u << 14 | 5u << 8 | 1u << 7 | 2u << 5;
    putAtaString(id, 10, 10, config_.serial);
    putAtaString(id, 23, 4, config_.revision);
    putAtaString(id, 27, 20, config_.model);
    id[49] = 1u << 9 | 1u << 8;  // LBA, DMA
    id[53] = 0x0006;             // words 64-70 and 88 valid
    id[62] = config_.dmaDirRequired ? uint16_t(0x8000 | 0x003F) : 0;
    id[63] = 0x0007;
    id[64] = 0x0003;
    id[65] = id[66] = id[67] = id[68] = 120;
    id[71] = id[72] = 30;
    uint16_t speeds = 0;
    // Bit g stands for speed generation g, so a maximum of 3 gives 000Eh.
    for (unsigned g = 1; g <= config_.maxSpeed && g <= 3; ++g) speeds |= uint16_t(1u << g);
    id[76] = speeds;
    id[77] = config_.zeroPower ? uint16_t(1u << 4) : 0;  // device attention
    id[78] = 1u << 5;                                     // asynchronous notification
    // Word 78 says the drive can notify, while this one shows whether the host turned it on with
    // SET FEATURES.
    id[79] = asyncNotification_ ? uint16_t(1u << 5) : 0;
    id[80] = 0x01F0;              // ATA/ATAPI-4 to -8
    id[82] = 1u << 14 | 1u << 9 | 1u << 4;  // NOP, DEVICE RESET, PACKET
    id[83] = 0x4000;
    id[84] = 0x4000;
    id[85] = id[82];
    id[86] = 0;
    id[87] = 0x4000;
    id[88] = 0x003F | 1u << 13;   // UDMA 0-5, mode 5 selected
    id[127] = 0x0001;             // removable media status notification
    id[222] = 0x1000 | 0x001F;    // Serial ATA
    // Integrity word: signature A5h and the checksum that makes the 512 bytes sum to 0.
    id[255] = 0x00A5;
    const auto* bytes = reinterpret_cast<const uint8_t*>(id.data());
    uint8_t sum = 0;
    // The signature has to be in place before summing, since byte 510 counts too. Byte 511 is left
    // out because it receives the checksum: a sum of 30h puts D0h there.
    for (unsigned i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    id[255] = static_cast<uint16_t>(0x00A5 | uint16_t(uint8_t(-sum)) << 8);
    return id;
}

// Only sizes the transfer; whether the drive is ready or the command valid is decided in packet(),
// which may return less data or none. No command here moves data to the device, and anything not
// listed stays non-data.
AtaPlan SataOptical::plan(const AtaCommand& cmd) const {
    AtaPlan p;
    if (cmd.command == kIdentifyPacketDevice) {
        p.protocol = AtaProtocol::PioIn;
        p.bytes = 512;
    } else if (cmd.command == ata::Packet) {
        p.bytes = dataInBytes(cmd.packet.data());
        // Bit 0 of the PACKET features register selects DMA. A zero length leaves the command
        // non-data even when the host set that bit.
        if (p.bytes != 0) p.protocol = (cmd.features & 1) ? AtaProtocol::DmaIn : AtaProtocol::PioIn;
    }
    return p;
}

AtaResult SataOptical::ataDone() const {
    AtaResult r;
    r.latency = config_.commandTime;
    return r;
}

AtaResult SataOptical::ataAborted() const {
    AtaResult r = ataDone();
    r.status = ata::StsDrdy | ata::StsErr;
    r.error = ata::ErrAbrt;
    return r;
}

// The outgoing data and the count of queued commands are ignored, as no command here uses either.
AtaResult SataOptical::execute(const AtaCommand& cmd, std::span<const uint8_t>, uint32_t) {
    if (!powered_) {
        AtaResult r;
        r.fate = AtaFate::Never;
        return r;
    }
    switch (cmd.command) {
        case kIdentifyPacketDevice: {
            AtaResult r = ataDone();
            const auto id = identifyPacketData();
            r.data.resize(512);
            std::memcpy(r.data.data(), id.data(), 512);
            return r;
        }
        case ata::IdentifyDevice: {
            // A packet device refuses IDENTIFY DEVICE and shows its signature.
            AtaResult r = ataAborted();
            // The signature's lowest byte goes to the count register and the three above it to LBA
            // low, mid and high, which lets the host recognize a packet device.
            r.lba = kAtapiSignature >> 8;
            r.count = kAtapiSignature & 0xFF;
            return r;
        }
        case ata::Packet: return packet(cmd);
        case ata::SetFeatures: {
            const uint8_t sub = static_cast<uint8_t>(cmd.features);
            // Subcommand 10h enables and 90h disables a SATA feature, and a count of 5 names
            // asynchronous notification. Other subcommands succeed without any effect.
            if ((sub == 0x10 || sub == 0x90) && (cmd.count & 0xFF) == 5) asyncNotification_ = sub == 0x10;
            return ataDone();
        }
        case kDeviceReset:
            // Leaves a power-on unit attention behind, so the next packet command that does not
            // pass attentions fails with it.
            reset();
            return ataDone();
        case ata::CheckPowerMode: {
            AtaResult r = ataDone();
            // FFh means active or idle. The power commands below are accepted without changing any
            // state, so this answer holds whatever the host sent before.
            r.count = 0xFF;
            return r;
        }
        case ata::IdleImmediate:
        case ata::StandbyImmediate:
        case ata::Idle:
        case ata::Standby: return ataDone();
        default: return ataAborted();
    }
}

// Ends a packet command with an error and keeps the sense for REQUEST SENSE. The sense key also
// goes into the upper half of the error register: key 5 shows as 50h. No data is returned.
AtaResult SataOptical::check(OpticalSense sense) {
    pending_ = sense;
    AtaResult r = ataDone();
    r.status = ata::StsDrdy | ata::StsErr;
    r.error = static_cast<uint8_t>(sense.key << 4);
    r.count = 0x03;  // I/O and C/D: the status phase
    return r;
}

// Success discards older sense, so the host must ask for it right after the failure. Data beyond
// the allocation length is cut without an error, as SCSI expects.
AtaResult SataOptical::good(std::vector<uint8_t> data, uint32_t allocation) {
    pending_ = kNoSense;
    AtaResult r = ataDone();
    if (data.size() > allocation) data.resize(allocation);
    r.data = std::move(data);
    r.count = 0x03;
    return r;
}

bool SataOptical::notReady(OpticalSense* sense) const {
    // The tray comes first because a disc lying in an open tray still counts as present. The sense
    // is written only when the result is true.
    if (trayOpen_) {
        *sense = kNoMediumTrayOpen;
        return true;
    }
    if (!present_) {
        *sense = kNoMediumTrayClosed;
        return true;
    }
    return false;
}

AtaResult SataOptical::packet(const AtaCommand& cmd) {
    const uint8_t* cdb = cmd.packet.data();
    // Recorded before any check, so commands that fail are in the history too.
    packets_.push_back(cmd.packet);
    features_.push_back(cmd.features);
    const uint8_t opcode = cdb[0];
    // Injected errors come before the unit attention, which therefore stays pending for a later
    // command. The sense is copied out before erase() invalidates the iterator.
    for (auto it = injected_.begin(); it != injected_.end(); ++it) {
        if (it->opcode == opcode || (it->opcode == 0xFF && opcode != op::RequestSense)) {
            const OpticalSense sense = it->sense;
            injected_.erase(it);
            return check(sense);
        }
    }
    // Commands that report the drive's state run through a unit attention; the others meet it.
    const bool passesAttention = opcode == op::Inquiry || opcode == op::RequestSense ||
                                 opcode == op::GetConfiguration || opcode == op::GetEventStatus ||
                                 opcode == op::ReportLuns;
    // The attention is reported once. After power on, the first TEST UNIT READY fails with 6/29h
    // and the second one sees the real state of the tray and disc.
    if (unitAttention_.key != 0 && !passesAttention) {
        const OpticalSense sense = unitAttention_;
        unitAttention_ = kNoSense;
        return check(sense);
    }
    OpticalSense sense;
    switch (opcode) {
        case op::TestUnitReady:
            if (notReady(&sense)) return check(sense);
            return good({}, 0);
        case op::RequestSense: return requestSense(cdb);
        case op::Inquiry:
            // Bit 0 asks for a vital product data page, and the drive offers none.
            if (cdb[1] & 1) return check(kInvalidField);
            return good(inquiry(), cdb[4]);
        case op::StartStopUnit: return startStop(cdb);
        case op::PreventAllow:
            preventRemoval_ = (cdb[4] & 1) != 0;
            return good({}, 0);
        case op::ReadCapacity: return readCapacity();
        case op::Read10: return read(be32(cdb + 2), be16(cdb + 7), cdb);
        case op::Read12: return read(be32(cdb + 2), be32(cdb + 6), cdb);
        case op::GetConfiguration: return getConfiguration(cdb);
        case op::GetEventStatus: return eventStatus(cdb);
        case op::ModeSense10: return modeSense(cdb);
        default: return check(kInvalidOpcode);
    }
}

std::vector<uint8_t> SataOptical::inquiry() const {
    std::vector<uint8_t> d(36, 0);
    d[0] = 0x05;  // CD/DVD device
    d[1] = 0x80;  // removable
    d[2] = 0x05;  // SPC-3
    d[3] = 0x32;  // response data format 2, HiSup
    // Counts the bytes after this one: 36 - 5.
    d[4] = 31;
    putPadded(d, 8, 8, config_.vendor);
    putPadded(d, 16, 16, config_.product);
    putPadded(d, 32, 4, config_.revision);
    return d;
}

// The sense of the last failed command goes first; without one, a waiting unit attention is handed
// over and used up. Since good() clears the pending sense, it is returned only once. The REQUEST
// SENSE itself succeeds, whatever it reports.
AtaResult SataOptical::requestSense(const uint8_t* cdb) {
    OpticalSense s = pending_;
    if (s.key == 0 && unitAttention_.key != 0) {
        s = unitAttention_;
        unitAttention_ = kNoSense;
    }
    std::vector<uint8_t> d(18, 0);
    d[0] = 0x70;
    d[2] = s.key;
    d[7] = 10;
    d[12] = s.asc;
    d[13] = s.ascq;
    AtaResult r = good(std::move(d), cdb[4]);
    return r;
}

AtaResult SataOptical::readCapacity() {
    OpticalSense sense;
    if (notReady(&sense)) return check(sense);
    std::vector<uint8_t> d(8, 0);
    // The reply holds the address of the last block, not the number of blocks: a disc of 100
    // blocks reports 99. The test keeps an empty image from wrapping around to FFFFFFFFh.
    putBe32(d, 0, blocks() == 0 ? 0 : blocks() - 1);
    putBe32(d, 4, kOpticalBlockBytes);
    return good(std::move(d), 8);
}

AtaResult SataOptical::read(uint64_t lba, uint64_t count, const uint8_t*) {
    OpticalSense sense;
    if (notReady(&sense)) return check(sense);
    // The sum is formed in 64 bits and cannot wrap. On a disc of 100 blocks, reading 2 blocks at
    // 98 passes and 3 blocks fails. A count of zero within range succeeds without data.
    if (lba + count > blocks()) return check(kOutOfRange);
    std::vector<uint8_t> d(image_.begin() + static_cast<std::ptrdiff_t>(lba * kOpticalBlockBytes),
                           image_.begin() + static_cast<std::ptrdiff_t>((lba + count) * kOpticalBlockBytes));
    const uint32_t bytes = static_cast<uint32_t>(d.size());
    return good(std::move(d), bytes);
}

AtaResult SataOptical::getConfiguration(const uint8_t* cdb) {
    // The request type selects what is listed: 0 is every feature from the starting code up, 1
    // only the current ones among them, 2 just the feature with that code.
    const unsigned rt = cdb[1] & 3;
    const uint32_t start = be16(cdb + 2);
    if (rt == 3) return check(kInvalidField);
    const bool loaded = present_ && !trayOpen_;
    struct Feature {
        uint16_t code;
        uint8_t version;
        bool persistent, current;
        std::vector<uint8_t> body;
    };
    // Goes into bits 7:5 of the removable medium feature, where 1 is a tray and 0 a slot. The
    // whole byte is 39h for a tray drive and 09h for a slot drive.
    const uint8_t mechanism = config_.trayLoading ? 1 : 0;
    std::vector<Feature> features = {
        {0x0000, 0, true, true,
         {uint8_t(kProfileDvdRom >> 8), uint8_t(kProfileDvdRom), uint8_t(loaded ? 1 : 0), 0, uint8_t(kProfileCdRom >> 8),
          uint8_t(kProfileCdRom), 0, 0}},
        {0x0001, 2, true, true, {0, 0, 0, 2, 1, 0, 0, 0}},  // ATAPI, DBE
        {0x0002, 1, true, true, {0x02, 0, 0, 0}},           // OCEvent
        {0x0003, 1, true, true,
         {uint8_t(mechanism << 5 | (config_.trayLoading ? 0x10 : 0) | 0x08 | 0x01), 0, 0, 0}},
        {0x0010, 0, false, loaded, {0, 0, 0x08, 0, 0, 1, 0, 0}},  // 2048-byte blocks, blocking 1
        {0x0100, 0, true, true, {}},
    };
    std::vector<uint8_t> d(8, 0);
    // The current profile is zero without a readable disc; an open tray counts as no disc.
    putBe16(d, 6, loaded ? kProfileDvdRom : 0);
    for (const Feature& f : features) {
        // With type 1 and no disc loaded, only feature 0010h drops out. Type 2 returns it even
        // then, with its current bit clear.
        const bool wanted = rt == 2 ? f.code == start : f.code >= start && (rt == 0 || f.current);
        if (!wanted) continue;
        d.push_back(uint8_t(f.code >> 8));
        d.push_back(uint8_t(f.code));
        // Version 2, persistent and current gives 0Bh.
        d.push_back(uint8_t(f.version << 2 | (f.persistent ? 2 : 0) | (f.current ? 1 : 0)));
        d.push_back(uint8_t(f.body.size()));
        d.insert(d.end(), f.body.begin(), f.body.end());
    }
    // The length leaves out its own four bytes and describes the full list, even when good() cuts
    // the data. A host can thus read the header first and learn how large a buffer it needs.
    putBe32(d, 0, static_cast<uint32_t>(d.size() - 4));
    return good(std::move(d), be16(cdb + 7));
}

AtaResult SataOptical::modeSense(const uint8_t* cdb) {
    // The top two bits choose current, changeable, default or saved values. The drive stores no
    // saved values, so it refuses those.
    const unsigned control = cdb[2] >> 6;
    const unsigned page = cdb[2] & 0x3F;
    if (control == 3) return check(kSavingNotSupported);
    std::vector<uint8_t> d(8, 0);
    auto errorRecovery = [&] {
        const uint8_t p[12] = {0x01, 0x0A, 0, 5, 0, 0, 0, 0, 5, 0, 0, 0};
        d.insert(d.end(), p, p + sizeof p);
    };
    auto capabilities = [&] {
        std::vector<uint8_t> p(22, 0);
        p[0] = 0x2A;
        p[1] = 20;
        p[2] = 0x3B;  // reads CD-R, CD-RW, method 2, DVD-ROM...
        p[4] = 0x71;  // audio play, composite, digital ports, mode 2 form 1/2
        p[6] = uint8_t((config_.trayLoading ? 1 : 0) << 5 | 0x08 | (preventRemoval_ ? 0x02 : 0) | 0x01);
        // The page code and length stay, so the host can still parse the page.
        if (control == 1) std::fill(p.begin() + 2, p.end(), 0);  // nothing is changeable
        d.insert(d.end(), p.begin(), p.end());
    };
    if (page == 0x01) errorRecovery();
    else if (page == 0x2A) capabilities();
    else if (page == 0x3F) errorRecovery(), capabilities();
    else return check(kInvalidField);
    // The length leaves out its own two bytes. Page 2Ah alone makes 8 + 22 bytes and reports 28;
    // page 3Fh returns both pages and reports 40.
    putBe16(d, 0, static_cast<uint32_t>(d.size() - 2));
    return good(std::move(d), be16(cdb + 7));
}

AtaResult SataOptical::startStop(const uint8_t* cdb) {
    const bool start = cdb[4] & 1;
    const bool loadEject = cdb[4] & 2;
    // Only loading and ejecting have an effect. Plain start or stop and requests with a power
    // condition succeed and change nothing.
    if (!loadEject || (cdb[4] >> 4) != 0) return good({}, 0);
    if (!start) {
        // The lock is checked only for an eject, so loading works while removal is prevented.
        if (preventRemoval_) return check(kRemovalPrevented);
        // In a tray drive the disc stays present and comes back when the tray closes. In a slot
        // drive it is gone until insertMedium() is called.
        if (config_.trayLoading) {
            trayOpen_ = true;
        } else {
            image_.clear();
            present_ = false;
        }
        mediaEvent_ = 3;  // MediaRemoval
        return good({}, 0);
    }
    // Closing the tray over a disc counts as a new medium, since the host cannot know whether it
    // was swapped. An empty tray closes without an event, and a load with the tray already closed
    // does nothing.
    if (trayOpen_) {
        trayOpen_ = false;
        if (present_) {
            mediaEvent_ = 2;  // NewMedia
            unitAttention_ = kMediumChanged;
        }
    }
    return good({}, 0);
}

AtaResult SataOptical::eventStatus(const uint8_t* cdb) {
    if (!(cdb[1] & 1)) return check(kInvalidField);  // only polled operation
    // One bit per event class: 1, 2 and 4. Classes the host asks for beyond these are masked out,
    // so the search below ends at 4 at the latest.
    constexpr uint8_t kSupported = 1u << 1 | 1u << 2 | 1u << 4;
    const uint8_t request = cdb[4] & kSupported;
    std::vector<uint8_t> d(4, 0);
    d[3] = kSupported;
    if (request == 0) {
        d[2] = 0x80;  // no event available
        putBe16(d, 0, 2);
        return good(std::move(d), be16(cdb + 7));
    }
    // The lowest requested class is reported.
    unsigned cls = 1;
    while (!(request >> cls & 1)) ++cls;
    // Only one class fits in a reply. A request mask of 14h gets class 2, and the media event
    // stays pending until the host asks for class 4 without the lower ones.
    d[2] = uint8_t(cls);
    d.resize(8, 0);
    if (cls == 4) {
        d[4] = mediaEvent_;
        // A disc in an open tray shows as 03h.
        d[5] = uint8_t((present_ ? 0x02 : 0) | (trayOpen_ ? 0x01 : 0));
        // An event is delivered once; later polls return 0 until something new happens. There is a
        // single slot, so a newer event replaces one that was not polled yet.
        mediaEvent_ = 0;
    } else if (cls == 2) {
        d[5] = 1;  // active
    }
    putBe16(d, 0, 6);
    return good(std::move(d), be16(cdb + 7));
}

}  // namespace hbxhw::ahci
