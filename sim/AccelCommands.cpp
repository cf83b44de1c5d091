/*
 * Carries out one request about a machine's accelerated volume by exchanging framed control
 * requests with the driver. runAccel takes a snapshot of the volume and its units, performs the
 * chosen action, reads the snapshot again where the action changed the volume, and renders it as
 * text and JSON in the CommandOutcome. Requests pass through ask and sendVlp: one that does not
 * complete becomes a ManagementError, while a refusal comes back as a status and a result code for
 * the caller to judge. Waiting for a copy means advancing virtual time and reading the state
 * again. Each new snapshot replaces the old one whole, so pointers into its unit list hold only
 * until the next read.
 */
#include "sim/AccelCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "os/classdisk/ClassDisk.h"
#include "os/storport/MiniportIoControl.h"
#include "sim/ControllerView.h"
#include "sim/CrashDump.h"
#include "sim/DiskView.h"
#include "sim/RaidCommands.h"
#include "sim/SafeText.h"
#include "sim/SimMachine.h"

namespace hbxsim {

namespace {

namespace vlp {
constexpr uint32_t kProgress = 0x80000D02;
constexpr uint32_t kCreate = 0x80000D01;
constexpr uint32_t kDisable = 0x80000D04;
constexpr uint32_t kVolumeInformation = 0x80000D06;
constexpr uint32_t kEraseRecord = 0x80000D0A;
constexpr uint32_t kUnitList = 0x80000D0B;
constexpr uint32_t kRelocate = 0x80000D15;
constexpr uint32_t kVolumeAddress = 0x80000D18;
// Replies are indexed from the start of the whole buffer, requests from the start of the payload:
// payload offset 4 of a request is byte 32 of its reply.
constexpr uint32_t kHeader = 28;
constexpr uint32_t kUnitRecord = 64;
// Sizes the unit list request and caps the count taken from its reply. It is sent in a single
// byte, so it must stay below 256.
constexpr uint32_t kMaxUnits = 32;
}  // namespace vlp

// A field that does not lie wholly inside the buffer reads as 0 instead of failing. sendVlp cuts
// replies to the bytes returned, so a short reply shows up as zero fields, and a zero capacity
// then means that there is no volume.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t u64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Unlike the readers, the writers check no bounds: the caller must have sized the vector so that
// at + 4 (or at + 8 for put64) does not pass its end.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Takes bits 16-23, 8-15 and 0-7 and ignores the top byte: 0x00010203 gives "1:2:3". The result is
// also the name diskFor looks the volume's disk up by.
std::string unitText(uint32_t packed) {
    return std::to_string((packed >> 16) & 0xFF) + ":" + std::to_string((packed >> 8) & 0xFF) + ":" +
           std::to_string(packed & 0xFF);
}

// A text field of a reply: up to its first zero byte, within its width.
std::string textAt(const std::vector<uint8_t>& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = at; i < at + width && i < b.size() && b[i] != 0; ++i) s += static_cast<char>(b[i]);
    return s;
}

// Trailing blanks and zero bytes go, but at the front only blanks do. A string of nothing but
// blanks becomes empty, which driveOfUnit treats as having no identifier.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return s.substr(i);
}

const char* kindName(uint32_t kind) {
    switch (kind) {
        case 0: return "undecided";
        case 1: return "member";
        case 2: return "plain";
        case 3: return "left after separation";
        case 4: return "hidden";
        default: return "unknown";
    }
}

// What the volume port knows of one unit.
struct AccelUnit {
    // Packed as unitText unpacks it; requests that name a unit send this value back unchanged.
    uint32_t address = 0;
    // Compared with a drive's sector count to tell apart drives that share an identifier.
    uint64_t blocks = 0;
    uint32_t kind = 0;
    std::string identifier;
    std::string drive;  // the description's drive it is, if hbxsim can tell
};

// The accelerated volume as its information request shows it.
struct AccelState {
    bool exists = false;
    // Stays at this value when the driver refuses the address request, which does not make
    // readState fail.
    uint32_t address = 0xFFFFFFFF;
    uint64_t capacity = 0, regionStart = 0, position = 0, regionLength = 0;
    // The initial direction is neither of the named ones; the texts take 1 as towards the fast
    // drive and any other value as towards the slow one.
    uint32_t blockSize = 0, creationType = 0, layout = 0, migrationState = 0, direction = 3;
    // Values above 100 stand for an unknown progress, which copyText prints as "?".
    uint32_t progress = 0xFFFFFFFF;
    // Index 0 is the fast member and index 1 the slow one, in the order of the reply.
    AccelUnit members[2];
    std::vector<AccelUnit> units;
    // States 2 and 3 both count as a running copy; copyText marks state 2 as a relocation.
    // waitForCopy ends its loop as soon as this turns false.
    bool copying() const { return exists && (migrationState == 2 || migrationState == 3); }
};

// Ends a request that cannot go on. It is caught inside the guarded lambda of runAccel, which
// turns its text into the command's error.
class ManagementError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws only when the request did not complete. A completed request that the driver refused is
// returned as it is, so callers must still check srbStatus and, for actions, returnCode.
VlpReply ask(hbxos::StorPortAdapter& adapter, uint32_t code, const std::vector<uint8_t>& payload, const char* what) {
    VlpReply r = sendVlp(adapter, code, payload);
    if (!r.completed) throw ManagementError(std::string("the driver did not answer the ") + what + " request");
    return r;
}

// The identifier an NVMe drive's unit carries: its namespace GUID as the serial-number page
// shows it ("AEDC_F73A_..._B64B."), or its serial for a drive without one.
std::string identifierOf(const DriveDescription& d) {
    if (d.bus != DriveBus::Nvme) return trimmed(d.serial);
    const auto config = nvmeConfigOf(d, nullptr);
    const auto& g = config.namespaces.at(0).nguid;
    char text[64];
    size_t n = 0;
    // Prints two bytes per step, so the GUID needs an even length. Its 16 bytes give eight groups
    // of four digits and seven underscores, 39 characters; the period makes 40, which fits both
    // the local array and the 41 bytes unitAt reads.
    for (size_t i = 0; i < g.size(); i += 2) {
        n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, "%s%02X%02X", i == 0 ? "" : "_", g[i], g[i + 1]));
    }
    return std::string(text, n) + ".";
}

// The drive a unit is: its identifier, and its size where the two sides of a hybrid module
// share the module's identifier.
std::string driveOfUnit(const MachineDescription& machine, const std::string& identifier, uint64_t blocks) {
    const std::string id = trimmed(identifier);
    std::string found;
    for (const DriveDescription& d : machine.drives) {
        // An empty identifier must match nothing; otherwise a unit without one would be taken for
        // the first drive whose serial is blank.
        if (id.empty() || identifierOf(d) != id) continue;
        // An equal size settles the match at once, while the first drive with the right identifier
        // is kept as a fallback. With drives of 1000 and 500 sectors sharing an identifier, a unit
        // of 500 blocks gives the second drive and one of 400 blocks the first.
        if (d.sectors == blocks) return d.name;
        if (found.empty()) found = d.name;
    }
    return found;
}

// Decodes one unit record starting at byte at of the reply: address at +0, blocks at +8, kind at
// +16 and the identifier in the 41 bytes from +17. Volume members and unit list entries share this
// layout.
AccelUnit unitAt(const MachineDescription& machine, const std::vector<uint8_t>& b, size_t at) {
    AccelUnit u;
    u.address = u32(b, at);
    u.blocks = u64(b, at + 8);
    u.kind = at + 16 < b.size() ? b[at + 16] : 0;
    u.identifier = trimmed(textAt(b, at + 17, 41));
    u.drive = driveOfUnit(machine, u.identifier, u.blocks);
    return u;
}

// Builds a fresh snapshot from four requests. Only a refused volume information request is an
// error; when one of the other three is refused, its fields keep their defaults and the rest of
// the snapshot still counts.
AccelState readState(SimMachine& sim, hbxos::StorPortAdapter& adapter) {
    const MachineDescription& machine = sim.fullDescription();
    AccelState s;
    // Header and payload together make 224 bytes. The buffer also receives the reply, so the
    // zero-filled payload is there to make room for the answer; the last record read, the second
    // member at 152, ends at 216.
    std::vector<uint8_t> info(224 - vlp::kHeader, 0);
    const VlpReply v = ask(adapter, vlp::kVolumeInformation, info, "volume information");
    if (SRB_STATUS(v.srbStatus) != SRB_STATUS_SUCCESS) throw ManagementError("the driver refused the volume information request");
    constexpr size_t r = 32;
    s.capacity = u64(v.bytes, r);
    // Capacity doubles as the sign that a volume exists. Without one the other volume fields are
    // not read and keep their defaults.
    s.exists = s.capacity != 0;
    if (s.exists) {
        s.regionStart = u64(v.bytes, r + 8);
        s.position = u64(v.bytes, r + 16);
        s.regionLength = u64(v.bytes, r + 24);
        s.blockSize = u32(v.bytes, r + 32);
        s.creationType = u32(v.bytes, r + 40);
        s.layout = u32(v.bytes, r + 44);
        s.migrationState = u32(v.bytes, r + 48);
        s.direction = u32(v.bytes, r + 52);
        s.members[0] = unitAt(machine, v.bytes, r + 56);
        s.members[1] = unitAt(machine, v.bytes, r + 120);
    }
    std::vector<uint8_t> address(36 - vlp::kHeader, 0);
    put32(address, 0, 1);
    const VlpReply a = ask(adapter, vlp::kVolumeAddress, address, "volume address");
    // The answer is the second word of the payload, behind the word set in the request.
    if (SRB_STATUS(a.srbStatus) == SRB_STATUS_SUCCESS) s.address = u32(a.bytes, 32);
    const VlpReply p = ask(adapter, vlp::kProgress, std::vector<uint8_t>(4, 0), "progress");
    if (SRB_STATUS(p.srbStatus) == SRB_STATUS_SUCCESS) s.progress = u32(p.bytes, 28);
    std::vector<uint8_t> list(4 + vlp::kUnitRecord * vlp::kMaxUnits, 0);
    // The first payload byte carries the number of records the buffer has room for; in the reply
    // the same byte holds the number of units.
    list[0] = vlp::kMaxUnits;
    const VlpReply l = ask(adapter, vlp::kUnitList, list, "unit list");
    // The size is checked before the count byte is indexed directly, since the reply may have been
    // cut to nothing.
    if (SRB_STATUS(l.srbStatus) == SRB_STATUS_SUCCESS && l.bytes.size() > 28) {
        const uint32_t count = std::min<uint32_t>(l.bytes[28], vlp::kMaxUnits);
        // A record is decoded only if it lies wholly within the reply, whatever the count says.
        // With a count of 3 and 160 bytes, the records ending at 96 and 160 are taken and the
        // third, ending at 224, stops the loop.
        for (uint32_t i = 0; i < count && 32 + vlp::kUnitRecord * (i + 1) <= l.bytes.size(); ++i) {
            s.units.push_back(unitAt(machine, l.bytes, 32 + vlp::kUnitRecord * i));
        }
    }
    return s;
}

std::string driveOrUnit(const AccelUnit& u) { return u.drive.empty() ? unitText(u.address) : u.drive; }

const char* layoutName(uint32_t layout) { return layout == 1 ? "concatenated" : layout == 2 ? "accelerated" : "unknown"; }

// State 2, direction 1 and progress 40 give "relocating, copying to the fast drive, 40%".
std::string copyText(const AccelState& s) {
    if (!s.copying()) return "none";
    const std::string to = s.direction == 1 ? "to the fast drive" : "back to the slow drive";
    return std::string(s.migrationState == 2 ? "relocating, " : "") + "copying " + to + ", " +
           (s.progress <= 100 ? std::to_string(s.progress) + "%" : std::string("?"));
}

// Appends to the outcome's text and sets the "accelerated" and "units" keys. runAccel calls it
// after a refused action too, so the user sees the state the refusal left behind.
void describe(CommandOutcome& o, const AccelState& s) {
    // Remains null when there is no volume, so the key is present in the document either way.
    nlohmann::ordered_json v = nullptr;
    if (s.exists) {
        v = nlohmann::ordered_json::object();
        v["unit"] = unitText(s.address);
        v["layout"] = layoutName(s.layout);
        v["creationType"] = s.creationType;
        v["blocks"] = s.capacity;
        v["blockSize"] = s.blockSize;
        v["regionStart"] = s.regionStart;
        v["regionBlocks"] = s.regionLength;
        v["position"] = s.position;
        v["copying"] = s.copying();
        if (s.copying()) {
            v["direction"] = s.direction == 1 ? "to fast" : "to slow";
            v["progress"] = s.progress;
        }
        v["fast"] = driveOrUnit(s.members[0]);
        v["slow"] = driveOrUnit(s.members[1]);
        o.text += "Accelerated volume at " + unitText(s.address) + ": " + layoutName(s.layout) + ", creation type " +
                  std::to_string(s.creationType) + ", " + std::to_string(s.capacity) + " blocks; fast " +
                  driveOrUnit(s.members[0]) + ", slow " + driveOrUnit(s.members[1]) + "; region " +
                  std::to_string(s.regionStart) + "+" + std::to_string(s.regionLength) + ", position " +
                  std::to_string(s.position) + "; copy: " + copyText(s) + "\n";
    } else {
        o.text += "No accelerated volume.\n";
    }
    o.document["accelerated"] = v;
    nlohmann::ordered_json units = nlohmann::ordered_json::array();
    for (const AccelUnit& u : s.units) {
        // A unit that matched no drive has an empty "drive" here and a "?" in the text. The
        // identifier comes from the driver's reply, so it passes through safeText before it is put
        // out.
        units.push_back({{"unit", unitText(u.address)},
                         {"drive", u.drive},
                         {"kind", kindName(u.kind)},
                         {"identifier", safeText(u.identifier)},
                         {"blocks", u.blocks}});
        o.text += "  unit " + unitText(u.address) + " " + (u.drive.empty() ? std::string("?") : u.drive) + ": " +
                  kindName(u.kind) + ", " + std::to_string(u.blocks) + " blocks\n";
    }
    o.document["units"] = units;
}

// The unit the volume port knows a drive by.
const AccelUnit* unitOfDrive(const AccelState& s, const std::string& drive) {
    // The result points into the snapshot's list and is void once that snapshot is read again.
    for (const AccelUnit& u : s.units) {
        if (u.drive == drive) return &u;
    }
    return nullptr;
}

// Runs the machine until the copy between the members has ended; false when the limit ran out.
bool waitForCopy(SimMachine& sim, hbxos::StorPortAdapter& adapter, uint64_t limitSeconds, AccelState* state) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // The limit counts virtual time, not the time the user waits.
    const int64_t limit = static_cast<int64_t>(limitSeconds) * kSecond;
    int64_t waited = 0;
    bool shown = false;
    uint32_t shownProgress = 0xFFFFFFFF;
    // The state is read before the limit is tested, so a limit of 0 still succeeds if no copy
    // runs. When the limit runs out, *state holds the last reading, with the copy still going.
    for (;;) {
        *state = readState(sim, adapter);
        if (!state->copying()) break;
        if (waited >= limit) return false;
        // Every second, and whenever the copy moved on: a short copy shows more than its start.
        if (terminal && (waited % kSecond == 0 || state->progress != shownProgress)) {
            shown = true;
            shownProgress = state->progress;
            std::cerr << "\rCopying the accelerated region: " << copyText(*state) << "   " << std::flush;
        }
        sim.machine().advance(kSecond / 10);
        waited += kSecond / 10;
    }
    // Blanks out the progress line so that later output does not run into its remains.
    if (shown) std::cerr << "\r" << std::string(70, ' ') << "\r" << std::flush;
    // The volume may have gone (the copy back ends in its removal): its units settle first.
    sim.machine().runUntilIdle(10 * kSecond);
    *state = readState(sim, adapter);
    return true;
}

// Also used when the request failed by its SRB status alone; the return code may then be 0, which
// falls to the default text.
const char* createResultText(uint32_t code) {
    switch (code) {
        case 1: return "the pair is refused (a drive is not a candidate, or the two do not belong together)";
        case 2: return "a drive or its unit is missing";
        case 3: return "the platform does not allow the accelerated volume";
        case 4: return "an accelerated volume exists";
        case 5: return "a boot drive cannot take that place";
        case 6: return "the region does not fit";
        case 7: return "the region is below 128 KiB";
        case 8: return "no room behind the slow drive's partitions";
        case 9: return "no volume after the rebuild";
        case 10: return "layout or creation type not supported";
        case 11: return "the region starts inside the partition tables";
        case 12: return "the records could not be written to both drives";
        default: return "refused";
    }
}

const char* relocateResultText(uint32_t code) {
    switch (code) {
        case 1: return "a copy is running";
        case 2: return "no accelerated volume";
        case 3: return "the new region does not fit";
        case 4: return "the relocation did not start";
        case 5: return "the region cannot move (creation type 1, a start inside the partition tables, or no boot drive)";
        case 6: return "a member is missing";
        default: return "refused";
    }
}

// Records the refusal and leaves the control flow to the caller, which must skip its success text
// itself. The raw code goes into the document so that scripts need not parse the message.
void refuse(CommandOutcome& o, const std::string& what, uint32_t code, const char* text) {
    o.code = kExitUsage;
    o.error = "the driver refused " + what + ": " + text + " (result code " + std::to_string(code) + ")";
    o.document["resultCode"] = code;
}

void waitAndReport(CommandOutcome& o, SimMachine& sim, hbxos::StorPortAdapter& adapter, const AccelRequest& request,
                   AccelState* state) {
    if (request.noWait) {
        // Even without waiting, the machine runs for a tenth of a virtual second before the state
        // is read, so that the snapshot reflects what the driver has begun.
        sim.machine().advance(kSecond / 10);
        *state = readState(sim, adapter);
        return;
    }
    if (!waitForCopy(sim, adapter, request.limitSeconds, state)) {
        o.code = kExitFailed;
        o.error = "the copy did not end within " + std::to_string(request.limitSeconds) + " s of virtual time";
    }
}

// The class disk of the accelerated volume or of a named disk, found afresh.
hbxos::ClassDisk* diskFor(SimMachine& sim, const AccelRequest& request, const AccelState& s, const DiskInfo** info,
                          std::string* why) {
    // Pending work is run and the disks are inspected again before the set is fetched, because an
    // earlier set may lack a volume that has just appeared or still show one that has gone.
    sim.machine().runUntilIdle(10 * kSecond);
    sim.inspectDisks();
    DiskSet* disks = sim.disks();
    if (disks == nullptr) {
        *why = "the driver exposes no disks";
        return nullptr;
    }
    // A disk named in the request takes precedence over the accelerated volume, even if one
    // exists.
    if (!request.disk.empty()) {
        *info = disks->find(request.disk);
    } else if (s.exists) {
        *info = disks->find(unitText(s.address));
    } else {
        *why = "there is no accelerated volume (name a disk with --disk)";
        return nullptr;
    }
    if (*info == nullptr) {
        *why = request.disk.empty() ? "the driver does not expose the accelerated volume" : "no disk named '" + request.disk + "'";
        return nullptr;
    }
    // From here *info is set even if no class disk comes back; transfer relies on that to tell a
    // disk that is not ready from one that was not found.
    hbxos::ClassDisk* disk = disks->classDisk(**info);
    if (disk == nullptr) *why = "disk " + (*info)->name + " is not ready";
    return disk;
}

void transfer(CommandOutcome& o, SimMachine& sim, const AccelRequest& request, const AccelState& s) {
    const bool writing = request.action == AccelAction::Write;
    const DiskInfo* info = nullptr;
    std::string why;
    hbxos::ClassDisk* disk = diskFor(sim, request, s, &info, &why);
    if (disk == nullptr) {
        // A named disk that cannot be found is the user's mistake. A missing accelerated volume,
        // or a disk that exists but is not ready, is a failure of the run.
        o.code = request.disk.empty() || info != nullptr ? kExitFailed : kExitUsage;
        o.error = why;
        return;
    }
    // Comparing in MiB, with the disk's size rounded down, keeps the later shift from overflowing:
    // a disk of 1,500,000 bytes counts as 1 MiB, so a request for 2 is refused.
    if (request.mib > (info->bytes() >> 20)) {
        o.code = kExitUsage;
        o.error = "--mib " + std::to_string(request.mib) + " is more than disk " + info->name + " holds";
        return;
    }
    // The largest value means that no mismatch was found. The pattern side writes through this
    // pointer during the transfer, so the variable must outlive the call.
    uint64_t mismatchAt = UINT64_MAX;
    const TransferResult moved = transferWithDisk(
        *disk, *info, writing, 0, request.mib << 20, seededPatternSide(request.seed, writing, &mismatchAt),
        std::string(writing ? "Writing " : "Verifying ") + info->name);
    o.document["disk"] = info->name;
    o.document["unit"] = info->unit;
    // Recorded ahead of the error check, so the position reaches the document even when the
    // transfer ends in an error.
    if (mismatchAt != UINT64_MAX) o.document["mismatchAt"] = mismatchAt;
    if (!moved.error.empty()) {
        o.code = kExitFailed;
        o.error = moved.error;
        return;
    }
    o.doneKey = writing ? "written" : "verified";
    o.doneText = std::string(writing ? "Wrote " : "Verified ") + std::to_string(request.mib) + " MiB " +
                 (writing ? "to " : "on ") + info->name + " (seed " + std::to_string(request.seed) + ").\n";
}

}  // namespace

// Frames the payload behind a header laid out like Windows' SRB_IO_CONTROL: header length,
// signature, timeout, control code, return code and payload length. The return code at offset 20
// starts as 0.
VlpReply sendVlp(hbxos::StorPortAdapter& adapter, uint32_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> buffer(vlp::kHeader + payload.size(), 0);
    put32(buffer, 0, vlp::kHeader);
    std::memcpy(buffer.data() + 4, "TavixVlp", 8);
    put32(buffer, 12, 30);
    put32(buffer, 16, code);
    put32(buffer, 24, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), buffer.begin() + vlp::kHeader);
    hbxos::MiniportIoControlRequest r;
    // One buffer serves as input and output, and the reply overwrites the request. The output is
    // therefore no longer than the input, and a caller must size its payload for the larger of the
    // two.
    r.buffer = buffer.data();
    r.inputLength = static_cast<uint32_t>(buffer.size());
    r.outputLength = static_cast<uint32_t>(buffer.size());
    const hbxos::MiniportIoControlResult result = hbxos::sendMiniportIoControl(adapter, r);
    VlpReply reply;
    reply.completed = result.completed();
    reply.srbStatus = result.srbStatus;
    reply.returnCode = result.returnCode;
    // Cuts the buffer to what was returned but does not let it grow: a larger count leaves the
    // length as it was.
    buffer.resize(std::min<size_t>(buffer.size(), result.bytesReturned));
    reply.bytes = std::move(buffer);
    return reply;
}

int runAccel(const RunContext& context, const AccelRequest& request) {
    CommandOutcome o;
    return onMachine(context, o, nullptr, [&](SimMachine& sim) {
        hbxos::StorPortAdapter* adapter = sim.driverAdapter();
        if (adapter == nullptr) {
            o.code = kExitFailed;
            o.error = "the driver has no started adapter";
            return;
        }
        // The whole exchange runs guarded, and a false result means that the machine stopped in
        // the middle of it. Inside the lambda, a return skips the final description, while a break
        // from the switch still reaches it.
        const bool ran = sim.machine().runGuarded([&] {
            try {
                AccelState s = readState(sim, *adapter);
                switch (request.action) {
                    case AccelAction::List:
                        break;
                    case AccelAction::Create: {
                        // Both pointers lead into s.units, so they are used only to build the
                        // request; after waitAndReport has replaced s, the texts take the drive
                        // names from the request.
                        const AccelUnit* fast = unitOfDrive(s, request.fast);
                        const AccelUnit* slow = unitOfDrive(s, request.slow);
                        if (fast == nullptr || slow == nullptr) {
                            o.code = kExitUsage;
                            o.error = "the volume port knows no unit of drive " + (fast == nullptr ? request.fast : request.slow);
                            return;
                        }
                        const uint64_t blockSize = 512;
                        std::vector<uint8_t> p(64 - vlp::kHeader, 0);
                        put32(p, 0, fast->address);
                        put32(p, 4, slow->address);
                        put64(p, 12, request.regionStart);
                        // The region's length goes out in blocks: 64 MiB is 67,108,864 bytes, or
                        // 131,072 blocks of 512. A length of 0 gets past the next check only with
                        // creation type 1.
                        put64(p, 20, request.regionMiB == 0 ? 0 : (request.regionMiB << 20) / blockSize);
                        put32(p, 28, 2);  // the accelerated layout
                        put32(p, 32, request.creationType);
                        if (request.regionMiB == 0 && request.creationType != 1) {
                            o.code = kExitUsage;
                            o.error = "--region-mib M is needed: creation type " + std::to_string(request.creationType) +
                                      " makes M MiB of the slow drive the region the fast drive holds (only type 1 "
                                      "takes the whole fast drive)";
                            return;
                        }
                        const VlpReply r = ask(*adapter, vlp::kCreate, p, "creation");
                        // Success needs both: the SRB status tells whether the request was
                        // accepted, and the return code whether the operation was.
                        if (SRB_STATUS(r.srbStatus) != SRB_STATUS_SUCCESS || r.returnCode != 0) {
                            refuse(o, "the creation", r.returnCode, createResultText(r.returnCode));
                            break;
                        }
                        waitAndReport(o, sim, *adapter, request, &s);
                        o.doneKey = "created";
                        o.doneText = "Created the accelerated volume over " + request.fast + " (fast) and " +
                                     request.slow + " (slow)" + (s.copying() ? ", its region still copying" : "") + ".\n";
                        break;
                    }
                    case AccelAction::Wait: {
                        // Works on a copy with noWait cleared, since the request is const and
                        // waiting is all this action does.
                        AccelRequest waiting = request;
                        waiting.noWait = false;
                        waitAndReport(o, sim, *adapter, waiting, &s);
                        o.doneKey = "waited";
                        o.doneText = "No copy runs.\n";
                        break;
                    }
                    case AccelAction::Separate: {
                        // There is no payload, so the buffer is the bare header and the result
                        // comes back in its return code.
                        const VlpReply r = ask(*adapter, vlp::kDisable, {}, "separation");
                        if (SRB_STATUS(r.srbStatus) != SRB_STATUS_SUCCESS || r.returnCode != 0) {
                            refuse(o, "the separation", r.returnCode,
                                   r.returnCode == 1 ? "no accelerated volume" : r.returnCode == 2 ? "a copy is running" : "refused");
                            break;
                        }
                        waitAndReport(o, sim, *adapter, request, &s);
                        o.doneKey = "separated";
                        // Whether the volume still exists in the new snapshot tells the cases
                        // apart: it is removed only when the copy back has ended.
                        o.doneText = s.exists ? "The region is copying back to the slow drive.\n"
                                              : "Separated: the accelerated volume is gone, its data on the slow drive.\n";
                        break;
                    }
                    case AccelAction::Relocate: {
                        // The system tells the stack at every start which disk holds its boot files.
                        if (request.bootDisk && s.exists) {
                            // Splits the packed address the way unitText does; the casts drop the
                            // higher bits, so 0x00010203 becomes 1, 2, 3. The usage has to be set
                            // before the relocation request, which the driver can refuse for want
                            // of a boot drive.
                            const hbxos::UnitAddress volume{static_cast<UCHAR>(s.address >> 16),
                                                            static_cast<UCHAR>(s.address >> 8),
                                                            static_cast<UCHAR>(s.address)};
                            if (!markUnitUsage(sim, *adapter, volume, kUnitUsageBoot)) {
                                o.code = kExitFailed;
                                o.error = "the driver refused the accelerated volume's boot usage";
                                break;
                            }
                        }
                        std::vector<uint8_t> p(48 - vlp::kHeader, 0);
                        put64(p, 4, request.newStart);
                        const VlpReply r = ask(*adapter, vlp::kRelocate, p, "relocation");
                        if (SRB_STATUS(r.srbStatus) != SRB_STATUS_SUCCESS || r.returnCode != 0) {
                            refuse(o, "the relocation", r.returnCode, relocateResultText(r.returnCode));
                            // The hint is added only if the user did not already give the option,
                            // as code 5 has other causes that it would not cure.
                            if (r.returnCode == 5 && !request.bootDisk) {
                                o.error += "; --boot says the volume holds the boot files";
                            }
                            break;
                        }
                        waitAndReport(o, sim, *adapter, request, &s);
                        o.doneKey = "relocated";
                        o.doneText = "Relocated the accelerated region to block " + std::to_string(request.newStart) + ".\n";
                        break;
                    }
                    case AccelAction::Dissolve: {
                        const AccelUnit* unit = unitOfDrive(s, request.drive);
                        if (unit == nullptr) {
                            o.code = kExitUsage;
                            o.error = "the volume port knows no unit of drive " + request.drive;
                            return;
                        }
                        std::vector<uint8_t> p(32 - vlp::kHeader, 0);
                        put32(p, 0, unit->address);
                        const VlpReply r = ask(*adapter, vlp::kEraseRecord, p, "record erasure");
                        if (SRB_STATUS(r.srbStatus) != SRB_STATUS_SUCCESS || r.returnCode != 0) {
                            refuse(o, "the record erasure", r.returnCode,
                                   r.returnCode == 1 ? "the drive carries no record of a volume that is not running"
                                                     : "the record could not be written");
                            break;
                        }
                        // Lets the work that follows the erasure finish before the units are read,
                        // so that the description shows them as they are afterwards.
                        sim.machine().runUntilIdle(10 * kSecond);
                        s = readState(sim, *adapter);
                        o.doneKey = "dissolved";
                        o.doneText = "Erased the accelerated-volume record of " + request.drive + ".\n";
                        break;
                    }
                    case AccelAction::Write:
                    case AccelAction::Verify:
                        // transfer sets the outcome itself, errors included. The snapshot is not
                        // read again, so the description shows the state from before the transfer.
                        transfer(o, sim, request, s);
                        break;
                }
                describe(o, s);
            } catch (const ManagementError& e) {
                o.code = kExitFailed;
                o.error = e.what();
            }
        });
        if (!ran) {
            // Overrides whatever the action had recorded, because a stopped machine leaves its
            // result incomplete.
            o.code = kExitFailed;
            o.error = "the machine stopped during the request";
        }
    });
}

}  // namespace hbxsim
