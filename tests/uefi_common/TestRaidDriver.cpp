/*
 * Implements the RAID protocol as a table of plain functions that stand in for a driver. Each
 * operation first logs its name and arguments, then returns a held record, a scripted number or a
 * text. The functions carry no state of their own: they reach the log, scripts and records through
 * the one live TestRaidDriver. That object must therefore exist before any operation is called and
 * outlive the last call. Adding an instance builds a filled table and installs it in the firmware;
 * destroying the driver takes the instances out again.
 */
#include "TestRaidDriver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace uefitest {

using namespace uefi;

namespace {

// Set by the constructor and cleared by the destructor; null means no operation may be called.
TestRaidDriver* g_driver = nullptr;

// Joins the values in decimal with commas, so {3, 1, 0} becomes "3,1,0". Widening to 64 bits also
// makes a UINT8 print as a number and not as a character.
std::string args(std::initializer_list<uint64_t> values)
{
    std::string out;
    for (uint64_t v : values) {
        out += (out.empty() ? "" : ",") + std::to_string(v);
    }
    return out;
}

// Builds the log entry tests compare against, for example "deleteVolume(2)".
void call(const char* name, const std::string& arguments)
{
    TestRaidDriver::current().record(std::string(name) + "(" + arguments + ")");
}

uint64_t answer(const char* name)
{
    return TestRaidDriver::current().answerFor(name);
}

// Prefers the answer scripted for this argument and falls back to the plain one for the operation.
uint64_t answer(const char* name, uint64_t argument)
{
    return TestRaidDriver::current().answerFor(name, argument);
}

// A record handed in must be the caller's zero-filled buffer.
template <typename Record>
std::string recordState(const Record* record)
{
    if (record == nullptr) {
        return "null";
    }
    // Looks at every byte of the record, padding included, so one leftover byte anywhere makes it
    // "dirty".
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    for (size_t i = 0; i < sizeof(Record); ++i) {
        if (bytes[i] != 0) {
            return "dirty";
        }
    }
    return "clear";
}

// Logs an instance by its controller name, so calls on different instances can be told apart.
std::string self(RaidConfigProtocol* instance)
{
    return TestRaidDriver::current().instanceName(instance);
}

// Answers are stored as 64 bits and cut to the slot's return type: a scripted 256 would come back
// as 0 from a UINT8 operation.
UINT8 EFIAPI opGetArrayCount(RaidConfigProtocol* p) { call("getArrayCount", self(p)); return static_cast<UINT8>(answer("getArrayCount")); }
// A record the driver holds is copied out whole; a slot beyond them keeps
// the bare answer.
template <typename Record>
bool copyOut(const std::vector<Record>& held, size_t index, Record* to)
{
    // False means nothing was written, and the caller goes on to the scripted answer.
    if (to == nullptr || index >= held.size()) {
        return false;
    }
    std::memcpy(to, &held[index], sizeof(Record));
    return true;
}

UINT32 EFIAPI opGetArrayInfo(UINT8 a, RaidArrayRecord* r)
{
    // The state has to be taken before copyOut, which fills the same buffer and would make a clean
    // one look dirty.
    call("getArrayInfo", args({a}) + "," + recordState(r));
    if (copyOut(TestRaidDriver::current().arrays, a, r)) return 0;
    // Written whatever the scripted answer is, so the record is changed even when that answer is
    // an error code.
    if (r) r->diskCount = 2;
    return static_cast<UINT32>(answer("getArrayInfo"));
}
UINT32 EFIAPI opGetDiskInfo(UINT8 d, RaidDiskRecord* r)
{
    call("getDiskInfo", args({d}) + "," + recordState(r));
    if (copyOut(TestRaidDriver::current().disks, d, r)) return 0;
    if (r) r->diskId = d;
    return static_cast<UINT32>(answer("getDiskInfo"));
}
UINT32 EFIAPI opCreateVolume(RaidCreateParameters* p, UINT8 a, UINT8 c, UINT8 clear)
{
    // Logged before the size can be overwritten below, so the entry shows what the caller asked
    // for. Without parameters it begins "null,0,0,0", followed by the three flat arguments.
    call("createVolume", std::string(p && p->name ? p->name : "null") + "," + args({p ? p->sizeMb : 0u, p ? p->stripKb : 0u, p ? p->levelMask : 0u, a, c, clear}));
    // A zero c makes this a size query, and only a query whose scripted answer is 0 writes a size
    // back. With any other c the parameters are left as they came.
    if (p != nullptr && c == 0 && answer("createVolume") == 0) {
        p->sizeMb = TestRaidDriver::current().largestSizeMb;
    }
    return static_cast<UINT32>(answer("createVolume"));
}
UINT32 EFIAPI opGetVolumeInfo(UINT8 v, RaidVolumeRecord* r)
{
    call("getVolumeInfo", args({v}) + "," + recordState(r));
    if (copyOut(TestRaidDriver::current().volumes, v, r)) return 0;
    return static_cast<UINT32>(answer("getVolumeInfo"));
}
// Only the disk selects the answer; the other two arguments appear in the log alone.
UINT32 EFIAPI opSetDiskSelected(UINT8 d, UINT8 on, UINT8 z) { call("setDiskSelected", args({d, on, z})); return static_cast<UINT32>(answer("setDiskSelected", d)); }
UINT32 EFIAPI opDeleteVolume(UINT8 v) { call("deleteVolume", args({v})); return static_cast<UINT32>(answer("deleteVolume")); }
UINT16 EFIAPI opGetMinVolumeSize(RaidConfigProtocol* p, UINT8 z) { call("getMinVolumeSize", self(p) + "," + args({z})); return static_cast<UINT16>(answer("getMinVolumeSize")); }
UINT8 EFIAPI opIsLevelAllowedOnArray(UINT8 a, UINT32 l) { call("isLevelAllowedOnArray", args({a, l})); return static_cast<UINT8>(answer("isLevelAllowedOnArray", a)); }
// The answer depends on n, not on the level, so one scripted value serves all levels.
UINT32 EFIAPI opGetLevelDiskMask(UINT32 l, UINT8 n) { call("getLevelDiskMask", args({l, n})); return static_cast<UINT32>(answer("getLevelDiskMask", n)); }
UINT32 EFIAPI opGetDefaultRaidLevel(RaidConfigProtocol* p) { call("getDefaultRaidLevel", self(p)); return static_cast<UINT32>(answer("getDefaultRaidLevel")); }
UINT32 EFIAPI opResetDiskMetadata(UINT8 d) { call("resetDiskMetadata", args({d})); return static_cast<UINT32>(answer("resetDiskMetadata", d)); }
UINT16 EFIAPI opGetStripMask(UINT32 l, UINT8 z) { call("getStripMask", args({l, z})); return static_cast<UINT16>(answer("getStripMask")); }
const char* EFIAPI opGetStatusText(UINT32 s) { call("getStatusText", args({s})); return TestRaidDriver::current().text("getStatusText", s); }
const char* EFIAPI opGetStateText(UINT32 c) { call("getStateText", args({c})); return TestRaidDriver::current().text("getStateText", c); }
UINT8 EFIAPI opGetDiskCount(RaidConfigProtocol* p) { call("getDiskCount", self(p)); return static_cast<UINT8>(answer("getDiskCount")); }
UINT8 EFIAPI opGetVolumeCount(RaidConfigProtocol* p) { call("getVolumeCount", self(p)); return static_cast<UINT8>(answer("getVolumeCount")); }
UINT8 EFIAPI opGetPresentDiskCount(RaidConfigProtocol* p) { call("getPresentDiskCount", self(p)); return static_cast<UINT8>(answer("getPresentDiskCount")); }
UINT16 EFIAPI opStripBitToKb(UINT16 b) { call("stripBitToKb", args({b})); return static_cast<UINT16>(answer("stripBitToKb", b)); }
UINT32 EFIAPI opMarkSpare(UINT8 d) { call("markSpare", args({d})); return static_cast<UINT32>(answer("markSpare", d)); }
UINT8 EFIAPI opIsFeatureSupported(UINT8 f) { call("isFeatureSupported", args({f})); return static_cast<UINT8>(answer("isFeatureSupported", f)); }
const FirmwareVersionRecord* EFIAPI opGetVersionTable(RaidConfigProtocol* p)
{
    call("getVersionTable", self(p));
    TestRaidDriver& driver = TestRaidDriver::current();
    // Hands out a pointer into the driver object, not a copy: it is valid while the driver lives
    // and shows later changes to versionRecord.
    return driver.hasVersionTable ? &driver.versionRecord : nullptr;
}
// Only the presence of a record is logged and its contents do not affect the answer.
UINT8 EFIAPI opIsVolumeHidden(const RaidVolumeRecord* r) { call("isVolumeHidden", r ? "record" : "null"); return static_cast<UINT8>(answer("isVolumeHidden")); }
UINT8 EFIAPI opIsDiskHiddenFromVolumeList(const RaidDiskRecord* r) { call("isDiskHiddenFromVolumeList", r ? "record" : "null"); return static_cast<UINT8>(answer("isDiskHiddenFromVolumeList")); }
UINT32 EFIAPI opEndConfigurationCommand(UINT8 z) { call("endConfigurationCommand", args({z})); return static_cast<UINT32>(answer("endConfigurationCommand")); }
UINT32 EFIAPI opEnableRecoveryDisk(UINT8 v, UINT8 w) { call("enableRecoveryDisk", args({v, w})); return static_cast<UINT32>(answer("enableRecoveryDisk", w)); }
UINT8 EFIAPI opCheckRecoveryAction(UINT8 v, UINT8 w) { call("checkRecoveryAction", args({v, w})); return static_cast<UINT8>(answer("checkRecoveryAction", w)); }
UINT32 EFIAPI opRemoveAcceleration(const char* id, UINT8* flag)
{
    call("removeAcceleration", std::string(id ? id : "null"));
    // The flag is set even when the scripted answer reports a failure.
    if (flag != nullptr) {
        *flag = 1;
    }
    return static_cast<UINT32>(answer("removeAcceleration"));
}
UINT8 EFIAPI opIsHibernateResume(RaidConfigProtocol* p) { call("isHibernateResume", self(p)); return static_cast<UINT8>(answer("isHibernateResume")); }
UINT8 EFIAPI opIsVolumeAccelerated(const RaidVolumeRecord* r)
{
    call("isVolumeAccelerated", r ? "record" : "null");
    // The target id can only be read from a real record; a null one gets the plain answer.
    return static_cast<UINT8>(r ? answer("isVolumeAccelerated", r->targetId) : answer("isVolumeAccelerated"));
}
UINT32 EFIAPI opStartSync(UINT8 one) { call("startSync", args({one})); return static_cast<UINT32>(answer("startSync")); }
UINT16 EFIAPI opSyncStep(UINT32 o) { call("syncStep", args({o})); return static_cast<UINT16>(answer("syncStep", o)); }
// Returns nothing, so the log entry is its only effect.
VOID EFIAPI opFinishSync(const char* id) { call("finishSync", id ? id : "null"); }
UINT32 EFIAPI opGetSyncTotal(RaidConfigProtocol* p) { call("getSyncTotal", self(p)); return static_cast<UINT32>(answer("getSyncTotal")); }
UINT16 EFIAPI opGetDefaultStrip(UINT32 l, UINT8 n, UINT8 ssd) { call("getDefaultStrip", args({l, n, ssd})); return static_cast<UINT16>(answer("getDefaultStrip")); }
UINT8 EFIAPI opGetMinDisks(UINT32 l) { call("getMinDisks", args({l})); return static_cast<UINT8>(answer("getMinDisks")); }
UINT32 EFIAPI opCheckLevelForDiskCount(UINT8 n, UINT32 l) { call("checkLevelForDiskCount", args({n, l})); return static_cast<UINT32>(answer("checkLevelForDiskCount", n)); }
UINT16 EFIAPI opStripKbToBit(UINT16 kb) { call("stripKbToBit", args({kb})); return static_cast<UINT16>(answer("stripKbToBit")); }
UINT8 EFIAPI opGetDiskIdMajor(UINT32 id)
{
    call("getDiskIdMajor", args({id}));
    // With split ids, 258 (0x0102) gives major 1; the cast drops everything above bit 15.
    return static_cast<UINT8>(TestRaidDriver::current().splitDiskIds ? id >> 8 : answer("getDiskIdMajor"));
}
UINT32 EFIAPI opGetDiskInterfaceKind(UINT32 id) { call("getDiskInterfaceKind", args({id})); return static_cast<UINT32>(answer("getDiskInterfaceKind")); }
UINT32 EFIAPI opGetDiskInterfaceSubKind(UINT32 id) { call("getDiskInterfaceSubKind", args({id})); return static_cast<UINT32>(answer("getDiskInterfaceSubKind")); }
UINT8 EFIAPI opGetDiskIdMinor(UINT32 id)
{
    call("getDiskIdMinor", args({id}));
    // The cast keeps the low eight bits, so 258 gives minor 2.
    return static_cast<UINT8>(TestRaidDriver::current().splitDiskIds ? id : answer("getDiskIdMinor"));
}
UINT32 EFIAPI opGetDiskIdFromParts(UINT8 a, UINT8 b)
{
    call("getDiskIdFromParts", args({a, b}));
    // The inverse of the two split operations: parts 1 and 2 give 256 + 2 = 258. Ids with bits
    // above 15 do not survive the round trip.
    return static_cast<UINT32>(TestRaidDriver::current().splitDiskIds ? (UINT32{a} << 8) | b : answer("getDiskIdFromParts"));
}
const char* EFIAPI opGetDiskTypeText(UINT32 id) { call("getDiskTypeText", args({id})); return TestRaidDriver::current().text("getDiskTypeText", id); }
// The text is looked up by k alone, though s is logged too.
const char* EFIAPI opGetInterfaceText(UINT32 k, UINT32 s) { call("getInterfaceText", args({k, s})); return TestRaidDriver::current().text("getInterfaceText", k); }
UINT16 EFIAPI opConcatenate(const char* f, const char* s, UINT32 lba, UINT8 z)
{
    call("concatenate", std::string(f ? f : "null") + "," + (s ? s : "null") + "," + args({lba, z}));
    return static_cast<UINT16>(answer("concatenate"));
}
UINT16 EFIAPI opDeconcatenate(UINT8 safe, SeparationProgress* progress)
{
    call("deconcatenate", args({safe}));
    // Steps are reported synchronously, before the operation returns, and regardless of the answer
    // that follows. The progress argument itself is not logged.
    if (progress != nullptr && progress->callback != nullptr) {
        for (int percent : TestRaidDriver::current().separationSteps) {
            progress->callback(progress->context, percent);
        }
    }
    return static_cast<UINT16>(answer("deconcatenate"));
}
UINT32 EFIAPI opGetNuvellVolumeInfo(NuvellVolumeRecord* r)
{
    call("getNuvellVolumeInfo", recordState(r));
    // Only the first entry is ever handed out; an empty list leads to the scripted answer.
    if (copyOut(TestRaidDriver::current().nuvell, 0, r)) return 0;
    return static_cast<UINT32>(answer("getNuvellVolumeInfo"));
}

RaidConfigOperations allOperations()
{
    // Starts with every slot null, so an operation added to the protocol stays null until it is
    // assigned here.
    RaidConfigOperations ops{};
    ops.getArrayCount = opGetArrayCount;
    ops.getArrayInfo = opGetArrayInfo;
    ops.getDiskInfo = opGetDiskInfo;
    ops.createVolume = opCreateVolume;
    ops.getVolumeInfo = opGetVolumeInfo;
    ops.setDiskSelected = opSetDiskSelected;
    ops.deleteVolume = opDeleteVolume;
    ops.getMinVolumeSize = opGetMinVolumeSize;
    ops.isLevelAllowedOnArray = opIsLevelAllowedOnArray;
    ops.getLevelDiskMask = opGetLevelDiskMask;
    ops.getDefaultRaidLevel = opGetDefaultRaidLevel;
    ops.resetDiskMetadata = opResetDiskMetadata;
    ops.getStripMask = opGetStripMask;
    ops.getStatusText = opGetStatusText;
    ops.getStateText = opGetStateText;
    ops.getDiskCount = opGetDiskCount;
    ops.getVolumeCount = opGetVolumeCount;
    ops.getPresentDiskCount = opGetPresentDiskCount;
    ops.stripBitToKb = opStripBitToKb;
    ops.markSpare = opMarkSpare;
    ops.isFeatureSupported = opIsFeatureSupported;
    ops.getVersionTable = opGetVersionTable;
    ops.isVolumeHidden = opIsVolumeHidden;
    ops.isDiskHiddenFromVolumeList = opIsDiskHiddenFromVolumeList;
    ops.endConfigurationCommand = opEndConfigurationCommand;
    ops.enableRecoveryDisk = opEnableRecoveryDisk;
    ops.checkRecoveryAction = opCheckRecoveryAction;
    ops.removeAcceleration = opRemoveAcceleration;
    ops.isHibernateResume = opIsHibernateResume;
    ops.isVolumeAccelerated = opIsVolumeAccelerated;
    ops.startSync = opStartSync;
    ops.syncStep = opSyncStep;
    ops.finishSync = opFinishSync;
    ops.getSyncTotal = opGetSyncTotal;
    ops.getDefaultStrip = opGetDefaultStrip;
    ops.getMinDisks = opGetMinDisks;
    ops.checkLevelForDiskCount = opCheckLevelForDiskCount;
    ops.stripKbToBit = opStripKbToBit;
    ops.getDiskIdMajor = opGetDiskIdMajor;
    ops.getDiskInterfaceKind = opGetDiskInterfaceKind;
    ops.getDiskInterfaceSubKind = opGetDiskInterfaceSubKind;
    ops.getDiskIdMinor = opGetDiskIdMinor;
    ops.getDiskIdFromParts = opGetDiskIdFromParts;
    ops.getDiskTypeText = opGetDiskTypeText;
    ops.getInterfaceText = opGetInterfaceText;
    ops.concatenate = opConcatenate;
    ops.deconcatenate = opDeconcatenate;
    ops.getNuvellVolumeInfo = opGetNuvellVolumeInfo;
    return ops;
}

}  // namespace

TestRaidDriver::TestRaidDriver(efisim::UefiFirmware& firmware) : firmware_(firmware)
{
    // Throwing before the assignment leaves the first driver registered, since the destructor does
    // not run for an object whose constructor threw.
    if (g_driver != nullptr) {
        throw std::logic_error("one test RAID driver at a time");
    }
    g_driver = this;
}

TestRaidDriver::~TestRaidDriver()
{
    // Each instance is uninstalled before it is deleted, so the firmware does not keep a pointer
    // to freed memory. The firmware must outlive the driver for this.
    for (size_t i = 0; i < instances_.size(); ++i) {
        firmware_.uninstallProtocol(handles_[i], kRaidConfigProtocolGuid, instances_[i]);
        delete instances_[i];
    }
    g_driver = nullptr;
}

// Without a live driver there is nothing to log to or answer from, so the process ends with a
// message.
TestRaidDriver& TestRaidDriver::current()
{
    if (g_driver == nullptr) {
        std::fprintf(stderr, "RAID operation called without a driver\n");
        std::abort();
    }
    return *g_driver;
}

// Names, instances and handles grow together and share an index, which the destructor and
// instanceName rely on. The driver owns the returned instance.
RaidConfigProtocol& TestRaidDriver::addInstance(const char* name, UINT32 version, UINT32 size)
{
    names_.emplace_back(name);
    auto* instance = new RaidConfigProtocol{version, size, nullptr, allOperations()};
    instances_.push_back(instance);
    // The names live as long as the driver; the vector may move its strings,
    // so the pointers are taken once every name is in place.
    for (size_t i = 0; i < instances_.size(); ++i) {
        instances_[i]->controllerName = names_[i].c_str();
    }
    // A null handle asks the firmware for a new one, which gives each instance its own. Installing
    // comes last, once the controller name is set.
    EFI_HANDLE handle = nullptr;
    firmware_.installProtocol(&handle, kRaidConfigProtocolGuid, instance);
    handles_.push_back(handle);
    return *instance;
}

// Scripts for one argument are stored under "operation#argument". With answerWhen("markSpare", 3,
// 5), disk 3 gets 5, while disk 2 falls through to the plain answer.
uint64_t TestRaidDriver::answerFor(const std::string& operation, uint64_t argument) const
{
    auto it = answers_.find(operation + "#" + std::to_string(argument));
    return it != answers_.end() ? it->second : answerFor(operation);
}

uint64_t TestRaidDriver::answerFor(const std::string& operation) const
{
    auto it = answers_.find(operation);
    return it != answers_.end() ? it->second : 0;
}

// Every call stores a new string, even for a repeated argument, and none is dropped before the
// driver goes. Earlier pointers therefore stay valid across later calls.
const char* TestRaidDriver::text(const std::string& operation, uint64_t argument)
{
    auto named = namedTexts_.find(operation + "#" + std::to_string(argument));
    texts_.push_back(named != namedTexts_.end() ? named->second : "text(" + std::to_string(argument) + ")");
    return texts_.back().c_str();
}

// Compares addresses only and never reads through the pointer, so a null or foreign one simply
// gives "?".
std::string TestRaidDriver::instanceName(const void* instance) const
{
    for (size_t i = 0; i < instances_.size(); ++i) {
        if (instances_[i] == instance) {
            return names_[i];
        }
    }
    return "?";
}

}  // namespace uefitest
