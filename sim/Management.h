// hbxsim's management client: what a storage administrator's tool does on a
// real machine, through the adapter's miniport I/O control and nothing else.
// It reads and changes the RAID engine through the driver's attribute
// interface ("TavixRdp" raw attribute requests: one field or every field of an
// object type), and asks the driver about itself through CSMI.
//
// Layers, each usable on its own:
//  - the byte layouts (encode a request, decode a reply through a checked
//    view): pure functions, the one place that knows the offsets;
//  - ManagementClient: one request at a time over a transport (the stand-in's
//    I/O-control call on the driver's adapter);
//  - the configuration requests a command makes of the engine (create,
//    delete, rename, disk actions) and the records it reads back (volumes,
//    maps, members, disks, error-log entries), with the engine's own result
//    code and text.
//
// A reply is outside input: every length, count and text in it is bounded
// before use, and texts reach the user only through SafeText.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "os/storport/MiniportIoControl.h"

namespace hbxsim {

// ---------------------------------------------------------------- byte layouts

namespace rdp {
constexpr char kSignature[9] = "TavixRdp";
constexpr uint32_t kRawAttribute = 0xC3512010;
constexpr uint32_t kHeaderBytes = 28;
// Offsets from the start of the header.
constexpr uint32_t kObjectType = 32;
constexpr uint32_t kObjectIndex = 36;
constexpr uint32_t kSelector1 = 40;  // words 1..3 at 40, 44, 48
constexpr uint32_t kMustBeZero = 52;
constexpr uint32_t kSelector4 = 56;
constexpr uint32_t kFieldId = 60;
constexpr uint32_t kDirection = 64;
constexpr uint32_t kDataOffset = 68;
constexpr uint32_t kDataLength = 72;
constexpr uint32_t kStatus = 76;
constexpr uint32_t kData = 80;
// The data offset the request names is counted from the payload (byte 28).
constexpr uint32_t kDataOffsetValue = kData - kHeaderBytes;
constexpr uint32_t kAllFields = 0xFFFFFFFF;
constexpr uint32_t kGet = 0;
constexpr uint32_t kSet = 1;
// The largest value buffer hbxsim asks for (the largest record it reads is far below).
constexpr uint32_t kMaxData = 4096;
}  // namespace rdp

// Which object of a type a request names: word 0 the object index, words 1..3 its sub-indices
// (an error-log entry, a volume record, a map, a member position), word 4 carried.
struct AttributeSelector {
    uint32_t index = 0;
    std::array<uint32_t, 3> sub{};
    uint32_t word4 = 0;
};

struct AttributeRequest {
    uint32_t objectType = 0;
    AttributeSelector selector;
    uint32_t fieldId = rdp::kAllFields;
    bool set = false;
    std::vector<uint8_t> data;  // set: the value; get: as many zero bytes as the reply may fill
};

std::vector<uint8_t> encodeAttributeRequest(const AttributeRequest& request, uint32_t timeoutSeconds = 30);

// What came back, read through the reply's own bounds.
struct AttributeReply {
    bool wellFormed = false;  // the reply holds the header and the words through the status
    std::string problem;      // why not, when not
    uint32_t status = 0;      // the engine's status (0 done, 3 no such object, ...)
    std::vector<uint8_t> data;
};
// `sent` is the data length of the request; the reply may not claim more.
AttributeReply decodeAttributeReply(const uint8_t* reply, size_t bytes, uint32_t sent);

// The engine's status words, in words.
std::string attributeStatusText(uint32_t status);

namespace csmi {
constexpr uint32_t kDriverInfo = 1;
constexpr uint32_t kControllerConfig = 2;
constexpr uint32_t kControllerStatus = 3;
constexpr uint32_t kDriverInfoBytes = 176;        // payload of GET_DRIVER_INFO
constexpr uint32_t kControllerConfigBytes = 180;  // payload of GET_CNTLR_CONFIG
constexpr uint32_t kControllerStatusBytes = 36;
}  // namespace csmi

std::vector<uint8_t> encodeCsmiRequest(uint32_t code, uint32_t timeoutSeconds = 30);

struct CsmiDriverInfo {
    std::string name, description;
    uint16_t major = 0, minor = 0, build = 0, release = 0;
    uint16_t csmiMajor = 0, csmiMinor = 0;
};
struct CsmiControllerConfig {
    uint32_t baseIoAddress = 0;
    uint64_t baseMemoryAddress = 0;
    uint32_t boardId = 0;
    uint16_t slotNumber = 0;
    uint8_t controllerClass = 0;
    uint8_t ioBusType = 0;
    uint8_t bus = 0, device = 0, function = 0;
    std::string serialNumber;
    std::array<uint16_t, 4> revision{};      // major, minor, build, release
    std::array<uint16_t, 4> biosRevision{};
    uint32_t controllerFlags = 0;
    std::array<uint16_t, 4> rromRevision{};
    std::array<uint16_t, 4> rromBiosRevision{};
};
// Null when the reply is too short for the structure.
std::optional<CsmiDriverInfo> decodeCsmiDriverInfo(const uint8_t* reply, size_t bytes);
std::optional<CsmiControllerConfig> decodeCsmiControllerConfig(const uint8_t* reply, size_t bytes);

// ---------------------------------------------------------------- records

// The object types hbxsim reads and changes.
namespace attr {
constexpr uint32_t kConfigManager = 1;
constexpr uint32_t kVolume = 2;
constexpr uint32_t kDisk = 3;
constexpr uint32_t kCreation = 4;
constexpr uint32_t kArray = 5;
constexpr uint32_t kErrorLog = 12;
constexpr uint32_t kVolumeState = 13;
constexpr uint32_t kMap = 15;
constexpr uint32_t kMapMember = 16;
constexpr uint32_t kNvCacheStats = 18;
constexpr uint32_t kNvCacheConfig = 19;
constexpr uint32_t kVolumeCache = 20;
// The volume's dirty segments in the engine's volatile cache (a field of type 20).
constexpr uint32_t kCacheDirtySegments = 644;
}  // namespace attr

// A record of all fields of one type, laid out as the engine's dispatcher lays them out: the
// fields in id order, each at the running sum of the sizes before it.
class AttributeRecord {
public:
    AttributeRecord() = default;
    AttributeRecord(uint32_t objectType, std::vector<uint8_t> bytes);
    // The bytes the record takes (the sum of its fields' sizes); 0 for a type hbxsim does not know.
    static uint32_t recordBytes(uint32_t objectType);
    // One field's size (0: not a field of the type).
    static uint32_t fieldSize(uint32_t objectType, uint32_t fieldId);
    uint32_t u32(uint32_t fieldId) const;
    uint64_t u64(uint32_t fieldId) const;
    // A text field: up to its first zero byte (a full field has none), any bytes.
    std::string text(uint32_t fieldId) const;
    std::vector<uint8_t> bytes(uint32_t fieldId) const;
    uint32_t objectType() const { return type_; }

private:
    const uint8_t* field(uint32_t fieldId, uint32_t* size) const;
    uint32_t type_ = 0;
    std::vector<uint8_t> bytes_;
};

// The configuration requests of field 42.
namespace request {
constexpr uint32_t kVolumeActions = 1;
constexpr uint32_t kDiskActions = 2;
constexpr uint32_t kInspectCreation = 4;
constexpr uint32_t kCreate = 5;
constexpr uint32_t kPrepareMigration = 9;
constexpr uint32_t kStartMigration = 10;
}  // namespace request
namespace volumeAction {
constexpr uint32_t kDelete = 1;
constexpr uint32_t kInitParity = 3;
constexpr uint32_t kVerifyParity = 4;  // parameter non-zero: verify and fix
constexpr uint32_t kCachePolicy = 9;   // parameter: high byte (the cache takes the volume) << 8 | write mode
}  // namespace volumeAction
// Migration types a volume reports (volume state field 424) while it migrates.
namespace migrationType {
constexpr uint32_t kInitialize = 0;
constexpr uint32_t kRebuild = 1;
constexpr uint32_t kVerify = 2;
constexpr uint32_t kMigration = 3;
constexpr uint32_t kStateChange = 4;
constexpr uint32_t kVerifyAndFix = 5;
}  // namespace migrationType
// "Initialize", "Rebuild", ... as the engine names them; "type N" for others.
std::string migrationTypeName(uint32_t type);
// The progress of a migration is in hundredths of a percent.
constexpr uint32_t kProgressDone = 10000;
namespace diskAction {
constexpr uint32_t kClaim = 1;
constexpr uint32_t kReset = 2;
constexpr uint32_t kMarkFailed = 3;
constexpr uint32_t kMarkGood = 4;
constexpr uint32_t kSpare = 5;
constexpr uint32_t kUnspare = 7;
}  // namespace diskAction
// Disk flag bits (disk field 103).
namespace diskFlag {
constexpr uint32_t kSpare = 0x1;
constexpr uint32_t kConfigured = 0x2;
constexpr uint32_t kFailed = 0x4;
constexpr uint32_t kDetected = 0x10;
constexpr uint32_t kClaimed = 0x20;
constexpr uint32_t kPassThrough = 0x40;
constexpr uint32_t kOffline = 0x80;
}  // namespace diskFlag

// ---------------------------------------------------------------- the client

// The management interface did not answer (no reply, a malformed one, an SRB failure other
// than the engine's own refusal): a failure of the run, not a refusal.
class ManagementFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine refused a configuration request; the text is its result code's own text, the
// reason what hbxsim found of why (the drive and what it is), when it could tell.
class ManagementRefusal : public std::runtime_error {
public:
    ManagementRefusal(uint32_t code, const std::string& text, std::string reason = "")
        : std::runtime_error(text), code(code), reason(std::move(reason)) {}
    uint32_t code;
    std::string reason;
};

class ManagementClient {
public:
    // Sends one I/O-control buffer (in place) and says what happened.
    using Transport = std::function<hbxos::MiniportIoControlResult(std::vector<uint8_t>& buffer)>;
    // Lets the machine run for a while between polls of a request that is still running.
    using Pause = std::function<void()>;

    ManagementClient(Transport transport, Pause pause);
    // On the driver's adapter, addressed to 0:0:0; pauses run the machine for 10 ms.
    static ManagementClient onAdapter(hbxos::StorPortAdapter& adapter);

    // ---- raw attribute requests; the engine's status comes back, transport failures throw
    struct Result {
        uint32_t status = 0;
        std::vector<uint8_t> data;
        bool ok() const { return status == 0; }
    };
    Result get(uint32_t objectType, const AttributeSelector& selector, uint32_t fieldId, uint32_t bytes);
    Result set(uint32_t objectType, const AttributeSelector& selector, uint32_t fieldId, std::vector<uint8_t> value);
    // All fields of the object; nullopt when the object does not exist (status 3 or 4).
    std::optional<AttributeRecord> record(uint32_t objectType, const AttributeSelector& selector);
    uint32_t getU32(uint32_t objectType, const AttributeSelector& selector, uint32_t fieldId);
    void setU32(uint32_t objectType, const AttributeSelector& selector, uint32_t fieldId, uint32_t value);

    // ---- CSMI
    CsmiDriverInfo driverInfo();
    CsmiControllerConfig controllerConfig();

    // ---- configuration requests (ManagementRefusal carries the engine's result text)
    // Clears the result code, lets `prepare` write the request's parameters, runs request
    // type `type` through field 42 and waits until no action is in progress; a non-zero
    // result code then is a refusal.
    void configure(uint32_t type, const std::function<void()>& prepare);
    // Throws ManagementRefusal when the result code is not 0.
    void checkResult();
    uint32_t resultCode();
    std::string resultText();
    // Waits until the engine reports no action in progress and no disk action pending.
    void waitIdle();
    // Polls of waitIdle before it gives up (each after a pause).
    unsigned idlePolls = 12'000;
    // Called after each poll that found work still running (actions in progress, disk actions
    // pending, polls so far): a long wait can show its progress.
    std::function<void(uint32_t actions, uint32_t pending, unsigned polls)> onWait;

    // Requests sent so far (for tests and the trace).
    uint64_t requests = 0;

private:
    std::vector<uint8_t> exchange(std::vector<uint8_t> buffer, const char* what, bool engineMayRefuse);
    Transport transport_;
    Pause pause_;
};

// ---------------------------------------------------------------- controllers and phys

// The driver's "TOPOLOGY" report over every controller of the adapter and
// CSMI's phy information merged over the SATA controllers, decoded through
// the reply's own bounds (texts unchecked: print them through SafeText).
struct TopologyDevice {
    uint32_t id = 0;  // the controller's child index in bits 23:16, the port or unit in 15:8
    uint32_t kind = 0;
    uint32_t state = 0;
    std::string vendor, model, firmware;
    uint64_t capacityKiB = 0;
};
struct TopologyController {
    uint32_t id = 0;  // the bus driver's child index
    uint32_t state = 0;
    uint32_t kind = 0;  // 2 AHCI, 3 NVMe
    uint32_t version = 0;
    std::string vendorId, deviceId, revision;
    std::vector<TopologyDevice> devices;
};
struct PhyEntry {
    uint32_t phy = 0;   // the bus driver's number: child index x 8 + port
    uint32_t port = 0;  // the port within its controller
    uint32_t child = 0;
    uint32_t negotiatedRate = 0, maximumRate = 0;  // CSMI link-rate codes (0x08 1.5 Gb/s ...)
    bool attached = false;
};
namespace topology {
constexpr uint32_t kRequestBytes = 28 + 8192;
constexpr uint32_t kPhyInfoRequestBytes = 28 + 2052;
}  // namespace topology
std::vector<TopologyController> decodeTopology(const std::vector<uint8_t>& reply);
std::vector<PhyEntry> decodePhyInfo(const std::vector<uint8_t>& reply);
// Sent to the adapter's first unit; ManagementFailure when the driver does not answer with success.
std::vector<TopologyController> readTopology(hbxos::StorPortAdapter& adapter);
std::vector<PhyEntry> readPhyInfo(hbxos::StorPortAdapter& adapter);

// ---------------------------------------------------------------- what hbxsim reads

struct ManagedMember {
    std::string serial;  // as the engine names the disk
    std::string role;    // the disk's role text
    uint32_t path = 0, target = 0, lun = 0;
    uint32_t stateCode = 0;
};

struct ManagedErrorLogEntry {
    uint64_t time = 0;  // 100 ns units since 1601, local time
    uint32_t code = 0, subcode = 0, key = 0;
    uint32_t repeat = 0;     // bits 0..7 of the fourth field
    uint32_t parameter = 0;  // its bits 8..31
};

// What a volume's background work is as of one request: its migration (a read patrol is not
// one: it never ends) and the counts its verify keeps.
struct ManagedMigration {
    bool migrating = false;
    uint32_t type = 0;          // migrationType, while migrating
    uint32_t progress = 0;      // hundredths of a percent, at most kProgressDone
    uint32_t verifyErrors = 0;  // parity mismatches the volume's verifies found
    uint32_t badBlocks = 0;     // the volume's bad-block count
    uint32_t patrolState = 0;   // read patrol: 0 stopped, 1 running, 2 idle
};

struct ManagedVolume {
    uint32_t index = 0;  // the n-th volume, as requests name it
    std::string name;
    uint32_t level = 0;  // the engine's level (1 with four members is RAID 10)
    uint32_t memberCount = 0;
    uint32_t stripKiB = 0;
    uint32_t sizeMiB = 0;
    uint64_t sectors = 0;
    std::string progress;  // the state and progress text
    uint32_t raidState = 0;
    uint32_t stateCode = 0;
    bool migrating = false;
    uint32_t arrayIndex = 0;
    uint32_t path = 0, target = 0, lun = 0;
    ManagedMigration migration;
    uint64_t memberSectors = 0;  // of the first map: what each member holds of the volume
    uint32_t cachePolicy = 0;    // the two policy bytes: high << 8 | low (the write mode)
    uint32_t configFlags = 0;    // the engine's configuration flags (0x4000: the NV cache's device)
    // The segments of the volume only the engine's volatile cache holds now; none when the
    // driver did not say.
    std::optional<uint32_t> cacheDirtySegments;
    std::vector<ManagedMember> members;
    std::vector<ManagedErrorLogEntry> errorLog;
    // The level as a user names it: 10 for level 1 with four members.
    unsigned userLevel() const { return level == 1 && memberCount == 4 ? 10 : level; }
};

struct ManagedDisk {
    uint32_t index = 0;
    std::string serial;
    std::string role;
    uint32_t flags = 0;
    uint32_t path = 0, target = 0, lun = 0;
    uint64_t sectors = 0;
    int32_t arrayIndex = -1;
    uint32_t stateCode = 0;
};

struct ManagedArray {
    uint32_t index = 0;
    uint32_t members = 0;
    uint32_t volumes = 0;
    uint32_t freeMiB = 0;
    uint32_t capacityMiB = 0;
};

struct ManagedConfiguration {
    std::vector<ManagedVolume> volumes;
    std::vector<ManagedDisk> disks;
    std::vector<ManagedArray> arrays;
    // The non-volatile cache: the volume indexes of its device and of the volume it
    // accelerates (-1: none), and its mode as the cache's header records it.
    int32_t nvCacheDevice = -1;
    int32_t nvCacheAccelerated = -1;
    uint32_t nvCacheMode = 0;
    const ManagedVolume* volume(const std::string& name) const;
};

// Every volume (with members and error log), disk and array the engine reports.
ManagedConfiguration readConfiguration(ManagementClient& client);

// ---- the configuration requests of hbxsim's commands

struct ManagedCreate {
    std::string name;
    unsigned level = 0;                   // 0, 1, 5 or 10
    std::vector<uint32_t> diskIndexes;    // the member disks, as the engine numbers them
    uint32_t stripKiB = 0;
    int32_t sizeMiB = -1;                 // -1: as large as the members allow
    uint32_t flags = 0;                   // request flags (0x400 recovery volume, 0x800 on request)
    // The array the volume joins (the engine's array index, whose members are the disks); -1
    // for a new array of diskIndexes.
    int32_t arrayIndex = -1;
};
// Selects the members, writes the creation parameters and has the engine inspect them; then
// claims the members that are pass-through disks for RAID (inspecting again) and creates.
// A volume in an existing array takes that array's disks; nothing is claimed.
// Throws ManagementRefusal with the engine's text.
void createVolume(ManagementClient& client, const ManagedConfiguration& config, const ManagedCreate& request);
// A volume's new layout: level as a user names it (0, 1, 5, 10), strip, size and the disks
// that join it. The engine lays it out (request 9) and starts the migration (request 10);
// throws ManagementRefusal with the engine's text when either is refused.
struct ManagedMigrate {
    unsigned level = 0;   // 50: RAID 5 spans, `spans` of them
    uint32_t spans = 0;
    uint32_t stripKiB = 0;
    uint32_t sizeMiB = 0;
    std::vector<uint32_t> addDiskIndexes;
};
void migrateVolume(ManagementClient& client, const ManagedConfiguration& config, const ManagedVolume& volume,
                   const ManagedMigrate& request);
void deleteVolume(ManagementClient& client, const ManagedVolume& volume);
void renameVolume(ManagementClient& client, const ManagedVolume& volume, const std::string& name);
void runDiskAction(ManagementClient& client, const ManagedDisk& disk, uint32_t action);
// A volume action with its parameter (volumeAction); ManagementRefusal carries the engine's text.
void runVolumeAction(ManagementClient& client, const ManagedVolume& volume, uint32_t action, uint32_t parameter = 0);
// The volume's migration as of now, in one request; nullopt when the volume is gone.
std::optional<ManagedMigration> readMigration(ManagementClient& client, uint32_t volumeIndex);

// The 16-byte name field of a volume: the name, zero-padded. The name must be at most 16 bytes.
std::vector<uint8_t> nameField(const std::string& name);

}  // namespace hbxsim
