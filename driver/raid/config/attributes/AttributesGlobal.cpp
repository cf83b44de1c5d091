// The attributes of the engine itself (type 0), of the configuration manager
// and the engine's settings (type 1), and the parameters of a volume being
// created (type 4). One getter and one setter serve all three types; they
// ignore the selector. The dispatcher has already bounded the value to the
// field's declared size.
#include <string.h>

#include "platform/FeatureTable.h"
#include "platform/PlatformContext.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Host.h"
#include "raid/engine/IntervalTimer.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ReadCfgMgr.h"
#include "raid/volume/RaidDev.h"

namespace {

// Record sizes the management side lays out (reported by field n = 1).
constexpr ULONG kEngineRecordBytes = 60;
constexpr ULONG kConfigRecordBytes = 220;
// Equal to the sum of the type 4 descriptor sizes: seven fields of 4 bytes and the 16-byte name
// give 44.
constexpr ULONG kCreationRecordBytes = 44;
constexpr ULONG kAttributeVersion = 16;  // field 52
constexpr ULONG kSerialFieldBytes = 16;
constexpr ULONG kResultTextFieldBytes = 128;
constexpr ULONG kResultTextChars = 63;

// Field ids of types 0, 1 and 4.
namespace Field {
// An id is 32 x type + n with n starting at 1, so 54 is type 1, n = 22, and 129 is type 4, n = 1.
// The ids here have to agree with the descriptor tables, because the dispatcher takes a field's
// size and access from there before a handler runs.
constexpr ULONG EngineRecordSize = 1;
constexpr ULONG Vendor = 2;
constexpr ULONG Product = 3;
constexpr ULONG Blank = 4;
constexpr ULONG Revision = 5;
constexpr ULONG ConfigRecordSize = 33;
constexpr ULONG VolumeCount = 34;
constexpr ULONG DiskCount = 35;
constexpr ULONG ManagerWord = 36;
constexpr ULONG ResultCode = 37;
constexpr ULONG ResultText = 38;
constexpr ULONG SourceSerial = 39;
constexpr ULONG SourceIndex = 40;
constexpr ULONG One = 41;
constexpr ULONG ConfigRequest = 42;
constexpr ULONG ArrayCount = 43;
constexpr ULONG RequestArray = 44;
constexpr ULONG MarkShutdown = 45;
constexpr ULONG ActionsInProgress = 46;
constexpr ULONG DiskActionsPending = 47;
constexpr ULONG ConfigRead = 48;
constexpr ULONG DataCacheMb = 49;
constexpr ULONG EngineWord = 50;
constexpr ULONG EngineSecondWord = 51;
constexpr ULONG Version = 52;
constexpr ULONG ReadPatrol = 53;
constexpr ULONG RebuildOnHotInsert = 54;
constexpr ULONG CreationRecordSize = 129;
constexpr ULONG CreationName = 130;
constexpr ULONG CreationSizeMb = 131;
constexpr ULONG CreationStripKb = 132;
constexpr ULONG CreationLevel = 133;
constexpr ULONG CreationMembers = 134;
constexpr ULONG CreationDomains = 135;
constexpr ULONG CreationFlags = 136;
}  // namespace Field

// The identity texts of type 0, each exactly its field's bytes.
constexpr char kVendorText[16] = "Tavix          ";
// Fifteen characters and the terminator fill the 16 bytes; a longer literal would not compile.
constexpr char kProductText[16] = "Raid QOB       ";
constexpr char kBlankText[16] = "               ";
// Six characters; the language zeroes the last two bytes, so copying all eight is well defined.
constexpr char kRevisionText[8] = "1.0.00";

// ---- the configuration manager's counts

ULONG liveVolumeCount(const RaidCfgMgr* manager) {
    ULONG count = 0;
    // Bounded by the count and by the table's size, so a count above the slots cannot read past
    // the table.
    for (ULONG i = 0; i < manager->raidDevCount && i < kCfgRaidDevSlots; ++i) {
        const CfgRaidDev* volume = manager->raidDevTable[i];
        // A volume being deleted still occupies its slot but is left out, so field 34 can report
        // fewer volumes than raidDevCount.
        if (volume != nullptr && volume->deleteInProgress == 0) {
            ++count;
        }
    }
    return count;
}

// Adds the running volume actions of the listed arrays and one for each creation flag that is set.
// Two arrays with 2 and 1 actions while createInProgress is set and nvCacheCreateInProgress is
// clear give 4.
ULONG actionsInProgress(const RaidCfgMgr* manager) {
    ULONG count = 0;
    for (const CfgArray* array = manager->arrayFirst; array != nullptr; array = array->next) {
        count += array->volumeActionsRunning;
    }
    count += manager->createInProgress != 0 ? 1 : 0;
    count += manager->nvCacheCreateInProgress != 0 ? 1 : 0;
    return count;
}

// Member count of the volume being prepared; a nested level counts the
// members of its spans.
ULONG creationMemberCount(const RaidCfgMgr* manager) {
    const CfgRaidDev* scratch = manager->scratchRaidDev();
    if (scratch == nullptr) {
        return 0;
    }
    const CfgRaidMap& map = scratch->volume.maps[0];
    // A level below 10, such as 5, has its members in the first map itself. From 10 on, the spans'
    // first maps are summed: two spans of two members give 4.
    if (map.level < 10) {
        return map.getMemberCount();
    }
    ULONG count = 0;
    for (ULONG i = 0; i < scratch->spanCount && i < kCfgMaxSpans; ++i) {
        count += scratch->spans[i].maps[0].getMemberCount();
    }
    return count;
}

// ---- the source disk

// Names the source disk by its serial: the first disk whose serial is the
// given 16 bytes, or none.
void nameSourceBySerial(RaidCfgMgr* manager, const void* value) {
    // One byte longer than the serial and zeroed, so the copy is terminated even when the caller
    // fills all the serial bytes.
    char wanted[kCfgSerialChars + 1] = {};
    memcpy(wanted, value, kCfgSerialChars);
    // Cleared before the search, so a serial that matches no disk leaves no source and index -1
    // instead of the previous choice.
    manager->sourceDisk = nullptr;
    manager->sourceDiskIndex = -1;
    LONG position = 0;
    for (CfgDisk* disk = manager->diskFirst; disk != nullptr; disk = disk->next, ++position) {
        if (strncmp(disk->serial, wanted, kCfgSerialChars) == 0) {
            manager->sourceDisk = disk;
            // The position counts from 0 along the disk list, the same numbering nameSourceByIndex
            // uses, so disk and index describe the same entry whichever field set them.
            manager->sourceDiskIndex = position;
            return;
        }
    }
}

void nameSourceByIndex(RaidCfgMgr* manager, LONG index) {
    // The index is kept as given even if no disk answers to it, and field 40 reads it back. With
    // four disks, 3 selects the last one, while 4 is stored with no source disk.
    manager->sourceDiskIndex = index;
    manager->sourceDisk = nullptr;
    // A negative index passes this test and the walk below makes no step, so it selects the first
    // disk, as 0 does.
    if (index >= 0 && static_cast<ULONG>(index) >= manager->diskCount) {
        return;
    }
    CfgDisk* disk = manager->diskFirst;
    // The null test also covers a list that is shorter than diskCount.
    for (LONG i = 0; disk != nullptr && i < index; ++i) {
        disk = disk->next;
    }
    manager->sourceDisk = disk;
}

// ---- settings the platform may allow: read patrol, rebuild on hot insert

struct PlatformSetting {
    // Ties together the places a setting lives in: its index in the platform's feature table, its
    // registry value name, and the InitParms byte that the getters report. The member pointer lets
    // setPlatformSetting serve both settings with the same code.
    ULONG switchNumber;
    const char* registryName;
    UCHAR InitParms::*engineSwitch;
};

constexpr PlatformSetting kReadPatrolSetting{kSwitchReadPatrol, "ReadPatrol", &InitParms::readPatrol};
constexpr PlatformSetting kRebuildOnHotInsertSetting{kSwitchRebuildOnHotInsert, "RebuildOnHotInsert",
                                                     &InitParms::rebuildOnHotInsert};

// suspendPatrol takes a completion event, and nothing has to follow the stop here, so the callback
// is empty.
void patrolStopped(void*, ULONG_PTR) {}

// Read patrol switched: due patrols start, running ones stop.
void applyReadPatrol(RaidQob* engine, bool on) {
    const RaidCfgMgr* manager = engine->raidCfgMgr;
    for (ULONG i = 0; i < manager->raidDevCount && i < kCfgRaidDevSlots; ++i) {
        const CfgRaidDev* volume = manager->raidDevTable[i];
        RaidDev* raidDev = volume != nullptr ? volume->raidDev : nullptr;
        if (raidDev == nullptr) {
            continue;
        }
        if (on) {
            // Only a stopped patrol is started, so switching on a second time leaves a running one
            // alone.
            if (raidDev->patrolDue != 0 && raidDev->patrolState == RaidDevPatrol::Stopped) {
                raidDev->startPatrol();
            }
        } else if (raidDev->patrolState != RaidDevPatrol::Stopped) {
            // An idle patrol waits on its pacing event, which would wake it again.
            if (raidDev->patrolState == RaidDevPatrol::Idle && engine->intervalTimer != nullptr) {
                engine->intervalTimer->removeEvent(&raidDev->patrolTickEvent);
            }
            raidDev->suspendPatrol(QobEvent{&patrolStopped, nullptr, 0});
        }
    }
}

// Zero always clears the switch; any other value sets it to 1, but only if the platform has the
// feature and allows it. The engine's byte then follows the table entry, not the requested value,
// so the two agree even after a refusal.
ULONG setPlatformSetting(RaidQob* engine, const PlatformSetting& setting, ULONG value) {
    PlatformContext* context = host::platformContext(engine->host());
    if (context == nullptr) {
        return AttrStatus::NotAllowed;
    }
    FeatureTable& table = context->featureTable;
    featureSwitch& entry = table.switches[setting.switchNumber];
    if (value == 0) {
        entry.enabled = 0;
        table.verOutput2Built = 0;
    } else if (entry.present != 0 && entry.allowed != 0) {
        entry.enabled = 1;
        table.verOutput2Built = 0;
    }
    engine->initParms.*setting.engineSwitch = entry.enabled;
    // A refused request ends here, before the registry and the patrols are touched. If the entry
    // was already enabled, the request counts as done.
    if (value != 0 && entry.enabled == 0) {
        return AttrStatus::NotAllowed;
    }
    // A failed write is only logged: the setting is already in force in the running engine, and
    // the caller still gets Done.
    if (!context->registry.writeDword(setting.registryName, entry.enabled)) {
        host::logPrint(3, "RaidQob::setGlobalField: %s not written to the registry", setting.registryName);
    }
    // Read patrol has work to start or stop at once; the hot-insert setting only changes its flag.
    if (setting.switchNumber == kSwitchReadPatrol) {
        applyReadPatrol(engine, entry.enabled != 0);
    }
    return AttrStatus::Done;
}

// ---- shutdown marking

// Marks every volume as shutting down. A volume marked before is a request
// from outside that must not stop the engine: it is refused, not asserted.
ULONG markVolumesShuttingDown(RaidQob* engine) {
    ULONG status = AttrStatus::Done;
    for (LONG i = 0; i < engine->raidDevSlotsInUse && i < static_cast<LONG>(kMaxRaidDevSlots); ++i) {
        RaidDev* raidDev = engine->raidDevs[i];
        if (raidDev == nullptr) {
            continue;
        }
        if (raidDev->shutdownState != 0) {
            host::logPrint(2, "RaidDev::startShutdown: RaidDev::startShutdown called illegally");
            // The loop goes on after a refusal. With three volumes and the second already marked,
            // the first and third are still marked and the result is NotServed.
            status = AttrStatus::NotServed;
            continue;
        }
        raidDev->shutdownState = 1;
    }
    return status;
}

// ---- configuration re-read

void configReReadDone(void* argument, ULONG_PTR) {
    auto* engine = static_cast<RaidQob*>(argument);
    // The generation is taken from the tick counter when the read completes, not when it is
    // requested.
    engine->configGeneration = engine->oneTickCounters[0];
    host::logPrint(4, "RaidCfgMgr: configuration re-read for management done");
}

void startConfigReRead(RaidQob* engine) {
    ReadCfgMgr* reader = engine->readCfgMgr;
    // Without a reader, or while a read is running, the request is dropped without an error. The
    // setter reports Done in either case, and field 48 shows whether a read is in progress.
    if (reader == nullptr || reader->readInProgress()) {
        return;
    }
    reader->readConfig(QobEvent{&configReReadDone, engine, 0}, kReadCfgFirst);
}

// ---- the three types' getters

ULONG getEngineField(ULONG fieldId, void* value) {
    switch (fieldId) {
    case Field::EngineRecordSize:
        putFieldU32(value, kEngineRecordBytes);
        return AttrStatus::Done;
    case Field::Vendor:
        memcpy(value, kVendorText, sizeof(kVendorText));
        return AttrStatus::Done;
    case Field::Product:
        memcpy(value, kProductText, sizeof(kProductText));
        return AttrStatus::Done;
    case Field::Blank:
        memcpy(value, kBlankText, sizeof(kBlankText));
        return AttrStatus::Done;
    case Field::Revision:
        memcpy(value, kRevisionText, sizeof(kRevisionText));
        return AttrStatus::Done;
    default:
        return AttrStatus::NotServed;
    }
}

ULONG getManagerField(RaidQob* engine, ULONG fieldId, void* value) {
    // Not null here: getGlobalField checks the manager before calling. Cases that break leave a
    // number for the common 4-byte write at the end; the text fields write their own value and
    // return.
    const RaidCfgMgr* manager = engine->raidCfgMgr;
    ULONG number = 0;
    switch (fieldId) {
    case Field::ConfigRecordSize:
        number = kConfigRecordBytes;
        break;
    case Field::VolumeCount:
        number = liveVolumeCount(manager);
        break;
    case Field::DiskCount:
        number = manager->diskCount;
        break;
    case Field::ManagerWord:
        number = manager->managementWord;
        break;
    case Field::ResultCode:
        number = static_cast<ULONG>(manager->lastResult);
        break;
    case Field::ResultText:
        putFieldText(value, kResultTextFieldBytes, configResultText(static_cast<ULONG>(manager->lastResult)),
                     kResultTextChars);
        return AttrStatus::Done;
    case Field::SourceSerial:
        // The placeholder text appears when no source was chosen or the last serial or index found
        // no disk.
        putFieldText(value, kSerialFieldBytes, manager->sourceDisk != nullptr ? manager->sourceDisk->serial : "huh???",
                     kCfgSerialChars);
        return AttrStatus::Done;
    case Field::SourceIndex:
        // No source, index -1, reads back as 0xFFFFFFFF.
        number = static_cast<ULONG>(manager->sourceDiskIndex);
        break;
    case Field::One:
        number = 1;
        break;
    case Field::ConfigRequest:
        number = 0;
        break;
    case Field::ArrayCount:
        number = manager->activeArrayCount;
        break;
    case Field::RequestArray:
        number = static_cast<ULONG>(manager->requestArrayIndex);
        break;
    case Field::ActionsInProgress:
        number = actionsInProgress(manager);
        break;
    case Field::DiskActionsPending:
        number = manager->countRunningDiskActions();
        break;
    case Field::ConfigRead:
        number = engine->readCfgMgr != nullptr && engine->readCfgMgr->readInProgress() ? 1 : 0;
        break;
    case Field::DataCacheMb:
        // Kilobytes to megabytes, rounded down: 65536 gives 64 and 1536 gives 1.
        number = engine->dramCacheSizeKb >> 10;
        break;
    case Field::EngineWord:
        number = engine->managementWord;
        break;
    case Field::EngineSecondWord:
        number = engine->secondManagementWord;
        break;
    case Field::Version:
        number = kAttributeVersion;
        break;
    case Field::ReadPatrol:
        number = engine->initParms.readPatrol != 0 ? 1 : 0;
        break;
    case Field::RebuildOnHotInsert:
        number = engine->initParms.rebuildOnHotInsert != 0 ? 1 : 0;
        break;
    default:
        return AttrStatus::NotServed;
    }
    putFieldU32(value, number);
    return AttrStatus::Done;
}

ULONG getCreationField(RaidQob* engine, ULONG fieldId, void* value) {
    const RaidCfgMgr* manager = engine->raidCfgMgr;
    ULONG number = 0;
    switch (fieldId) {
    case Field::CreationRecordSize:
        number = kCreationRecordBytes;
        break;
    case Field::CreationName: {
        const CfgRaidDev* scratch = manager->scratchRaidDev();
        putFieldText(value, kCfgNameChars, scratch != nullptr ? scratch->name : "", kCfgNameChars);
        return AttrStatus::Done;
    }
    case Field::CreationSizeMb:
        number = manager->sizeMb;
        break;
    case Field::CreationStripKb:
        number = manager->stripKb;
        break;
    case Field::CreationLevel:
        number = manager->raidLevel;
        break;
    case Field::CreationMembers:
        // Counted from the scratch volume's maps, unlike the neighbouring numbers, which the
        // manager holds as request values.
        number = creationMemberCount(manager);
        break;
    case Field::CreationDomains:
        number = manager->domainCount;
        break;
    case Field::CreationFlags:
        number = manager->requestFlags;
        break;
    default:
        return AttrStatus::NotServed;
    }
    putFieldU32(value, number);
    return AttrStatus::Done;
}

// ---- the setters

ULONG setManagerField(RaidQob* engine, ULONG fieldId, const void* value) {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    switch (fieldId) {
    case Field::ManagerWord:
        manager->managementWord = getFieldU32(value);
        return AttrStatus::Done;
    case Field::ResultCode:
        // The written value is not looked at; any set of this field resets the last result to Ok.
        manager->lastResult = ConfigResult::Ok;
        manager->lastResultByte = 0;
        return AttrStatus::Done;
    case Field::SourceSerial:
        nameSourceBySerial(manager, value);
        return AttrStatus::Done;
    case Field::SourceIndex:
        // In a set of all fields this runs after the serial field, so the index decides the source
        // disk.
        nameSourceByIndex(manager, static_cast<LONG>(getFieldU32(value)));
        return AttrStatus::Done;
    case Field::ConfigRequest:
        manager->triggerResetConfig(getFieldU32(value));
        return AttrStatus::Done;
    case Field::RequestArray:
        manager->requestArrayIndex = static_cast<LONG>(getFieldU32(value));
        return AttrStatus::Done;
    case Field::MarkShutdown:
        // The value is ignored, so a set of all fields that reaches this field marks the volumes
        // too.
        return markVolumesShuttingDown(engine);
    case Field::ConfigRead:
        if (getFieldU32(value) == 1) {
            startConfigReRead(engine);
        }
        return AttrStatus::Done;
    case Field::DataCacheMb:
        // Accepted without effect. A set of all fields stops at the first status other than Done,
        // so an error here would keep the later fields from being applied.
        return AttrStatus::Done;
    case Field::EngineWord:
        engine->managementWord = getFieldU32(value);
        return AttrStatus::Done;
    case Field::ReadPatrol:
        return setPlatformSetting(engine, kReadPatrolSetting, getFieldU32(value));
    case Field::RebuildOnHotInsert:
        return setPlatformSetting(engine, kRebuildOnHotInsertSetting, getFieldU32(value));
    default:
        return AttrStatus::NotServed;
    }
}

ULONG setCreationField(RaidQob* engine, ULONG fieldId, const void* value) {
    RaidCfgMgr* manager = engine->raidCfgMgr;
    switch (fieldId) {
    case Field::CreationName: {
        char name[kCfgNameChars];
        CfgRaidDev* scratch = manager->scratchRaidDev();
        if (validateVolumeName(engine, value, name) && scratch != nullptr) {
            // validateVolumeName fills exactly kCfgNameChars bytes with no room for a terminator,
            // so the name goes through a zeroed buffer one byte longer before setName. Without a
            // valid name or a scratch volume nothing changes, and the result is still Done.
            char terminated[kCfgNameChars + 1] = {};
            memcpy(terminated, name, kCfgNameChars);
            scratch->setName(terminated);
        }
        return AttrStatus::Done;
    }
    case Field::CreationSizeMb:
        manager->sizeMb = getFieldU32(value);
        return AttrStatus::Done;
    case Field::CreationStripKb:
        manager->stripKb = getFieldU32(value);
        return AttrStatus::Done;
    case Field::CreationLevel: {
        const ULONG level = getFieldU32(value);
        // Other levels, 10 included, are refused and the previous level stays. In a set of all
        // fields the refusal ends the walk: name, size and strip are already stored, domains and
        // flags are not.
        if (level != 0 && level != 1 && level != 5) {
            return AttrStatus::BadValue;
        }
        manager->raidLevel = level;
        return AttrStatus::Done;
    }
    case Field::CreationDomains:
        manager->domainCount = getFieldU32(value);
        return AttrStatus::Done;
    case Field::CreationFlags:
        manager->requestFlags = getFieldU32(value);
        return AttrStatus::Done;
    default:
        return AttrStatus::NotServed;
    }
}

// The type of a field id of these handlers: 0, 1 or 4 (ids are 32 x type + n).
ULONG typeOfField(ULONG fieldId) { return fieldId == 0 ? 0 : (fieldId - 1) / 32; }

}  // namespace

ULONG RaidQob::getGlobalField(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    // Ids start at n = 1, hence the subtraction in typeOfField: 54 gives 53 / 32 = 1 and 136 gives
    // 135 / 32 = 4. Type 0 is constant data and is answered even without a configuration manager.
    switch (typeOfField(fieldId)) {
    case 0:
        return getEngineField(fieldId, value);
    case 1:
        return engine->raidCfgMgr != nullptr ? getManagerField(engine, fieldId, value) : AttrStatus::NotServed;
    case 4:
        return engine->raidCfgMgr != nullptr ? getCreationField(engine, fieldId, value) : AttrStatus::NotServed;
    default:
        return AttrStatus::NotServed;
    }
}

ULONG RaidQob::setGlobalField(RaidQob* engine, const ULONG*, const char*, ULONG fieldId, void* value) {
    // The check can come first because type 0 has no settable field; types 1 and 4 both write
    // through the manager.
    if (engine->raidCfgMgr == nullptr) {
        return AttrStatus::NotServed;
    }
    switch (typeOfField(fieldId)) {
    case 1:
        return setManagerField(engine, fieldId, value);
    case 4:
        return setCreationField(engine, fieldId, value);
    default:
        return AttrStatus::NotServed;
    }
}
