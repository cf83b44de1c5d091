// The attribute handlers of one volume: summary (type 2), identity (9),
// geometry (10), host settings (11), error-log entries (12), state (13),
// migration (14), maps and their members (15, 16) and the volume's cache
// setting, with its dirty segments in the volatile cache, and action (20, 21).
//
// Every selector word comes from a management request and is checked before
// it picks anything: the volume index against the engine's table, sub-volume,
// map and member positions against what the record holds, never more than a
// map can list. A position a handler cannot serve answers 4 and leaves the
// value untouched.
#include <string.h>

#include "platform/TraceLogger.h"
#include "raid/cache/CacheMgr.h"
#include "raid/config/CfgArray.h"
#include "raid/config/CfgDisk.h"
#include "raid/config/CfgRaidDev.h"
#include "raid/config/RaidCfgMgr.h"
#include "raid/config/attributes/Attributes.h"
#include "raid/engine/Disk.h"
#include "raid/engine/Host.h"
#include "raid/engine/RaidQob.h"
#include "raid/metadata/ArrayMpbMgr.h"
#include "raid/metadata/ErrorLog.h"
#include "raid/volume/RaidDev.h"
#include "raid/volume/RaidMap.h"
#include "raid/volume/RaidVol.h"

namespace {

// Record sizes the management side lays the types out with.
constexpr ULONG kSummaryRecordBytes = 132;
constexpr ULONG kIdentityRecordBytes = 84;
constexpr ULONG kGeometryRecordBytes = 24;
constexpr ULONG kHostSettingsRecordBytes = 20;
constexpr ULONG kErrorLogRecordBytes = 32;
constexpr ULONG kStateRecordBytes = 168;
constexpr ULONG kMigrationRecordBytes = 16;
constexpr ULONG kMapRecordBytes = 44;
constexpr ULONG kMemberRecordBytes = 52;
constexpr ULONG kCacheSettingRecordBytes = 12;

constexpr ULONG kSectorBytes = 512;
// A sector is 512 bytes, so 2048 sectors, or 1 << 11, make one MiB; shifting a sector count right
// by 11 turns it into MiB.
constexpr ULONG kSectorsPerMibShift = 11;
constexpr ULONG kNameField = 16;

// Identity texts for a volume that has no single backing disk. RaidDev::getField takes the disk's
// own texts instead when singleDiskMember() returns one.
constexpr const char kVendorText[] = "Tavix          ";
constexpr const char kRevisionText[] = "1.0.00";

// Field ids, 32 x type + n.
namespace Field {
// type 2
constexpr ULONG SummarySize = 65, SummaryName = 66, TargetId = 67, Level = 68, BlockSize = 69, SizeMib = 70,
                StripKb = 71, Members = 72, ProgressText = 73, RaidState = 74, Domains = 75, Migrating = 76,
                PendingAction = 77, ActionResult = 78, ArrayPosition = 79, StateCode = 80, SourceMapState = 81,
                ConfigFlags = 82, MirrorStatus = 83, PhysSectorSize = 84, Alignment = 85, MemberKindMix = 86,
                RotationRate = 87;
// type 9
constexpr ULONG IdentitySize = 289, Vendor = 290, Product = 291, Serial = 292, Revision = 293, Model = 294,
                VolumeId = 295;
// type 10
constexpr ULONG GeometrySize = 321, GeometryBlockSize = 322, SizeSectors = 323, TargetState = 324;
// type 11
constexpr ULONG HostSettingsSize = 353, SettingA = 354, SettingB = 355, SettingC = 356, SettingD = 357, SettingE = 358,
                SettingF = 359;
// type 12
constexpr ULONG ErrorLogSize = 385, FirstEntryField = 386, LastEntryField = 391;
// type 13
constexpr ULONG StateSize = 417, Name = 418, HostAddress = 419, StatePendingAction = 420, StateText = 421,
                StateRaidState = 422, StateMigrating = 423, MigrationType = 424, MigrationProgress = 425,
                IoThrottle = 426, StateSizeMib = 427, ErrorLogEntries = 428, ManagementWord = 429, StateStateCode = 430,
                PolicyBytes = 431, NvCacheLayerFlag = 432, DefaultPair = 433, ActionParameter = 434,
                WriteCachePolicy = 435, VerifyErrors = 436, BadBlocks = 437, MirrorMaster = 438, PatrolState = 439,
                PatrolPosition = 440;
// type 14
constexpr ULONG MigrationSize = 449, MigrationState = 450, MigrationKind = 451, MigrationZero = 452;
// type 15
constexpr ULONG MapSize = 481, MapState = 482, MapLevel = 483, MapMembers = 484, MapStartLow = 485, MapStripKb = 486,
                MapPerMemberLow = 487, MapStripesLow = 488, MapDomains = 489, MapStartHigh = 490,
                MapPerMemberHigh = 491;
// type 16
constexpr ULONG MemberSize = 513, MemberSerial = 514, MemberRole = 515, MemberPath = 516, MemberTarget = 517,
                MemberLun = 518, MemberTypeCode = 519;
// type 20
constexpr ULONG CacheSettingSize = 641, CacheSettingZero = 642, CacheFlag = 643, CacheDirtySegments = 644;
}  // namespace Field

// The throttle levels field 426 takes.
constexpr ULONG kMaxIoThrottle = 2;

// The n-th volume of the engine's table (slots in order, empty ones
// skipped); null when there is none or it is being deleted.
RaidDev* selectRaidDev(RaidQob* engine, const ULONG* selector) {
    // A non-null result carries a promise the handlers below rely on: the volume has a
    // configuration. They read raidDev->config straight away without testing it, so the check for
    // a null config further down must stay.
    if (engine == nullptr || selector == nullptr) {
        return nullptr;
    }
    const LONG inUse = engine->raidDevSlotsInUse;
    // The count is signed: zero or less gives no slots, and anything above kMaxRaidDevSlots is cut
    // to the table's size, so the loop can't run past raidDevs.
    const ULONG slots = inUse <= 0 ? 0 : (static_cast<ULONG>(inUse) < kMaxRaidDevSlots ? inUse : kMaxRaidDevSlots);
    ULONG remaining = selector[0];
    for (ULONG i = 0; i < slots; ++i) {
        RaidDev* raidDev = engine->raidDevs[i];
        if (raidDev == nullptr) {
            continue;
        }
        // The index counts occupied slots, not slot numbers. With slots {A, empty, B} and selector
        // 1, A takes the count from 1 to 0, the empty slot is passed over and B is the match. The
        // decrement wraps below zero just on the match itself, where the loop ends.
        if (remaining-- != 0) {
            continue;
        }
        // A volume being deleted still uses up its position, and asking for it yields null rather
        // than the next volume. The indexes of the volumes behind it therefore don't shift while
        // its slot is still occupied.
        if (raidDev->beingDeleted != 0 || raidDev->config == nullptr) {
            return nullptr;
        }
        return raidDev;
    }
    return nullptr;
}

// Bounds the recorded count by the size of the spans array, so a position checked against this
// result can index spans directly.
ULONG spanCountOf(const CfgRaidDev* config) {
    return config->spanCount < kCfgMaxSpans ? config->spanCount : kCfgMaxSpans;
}

// Selector word 1 of types 14-16: the top volume record (0) or sub-volume k.
const CfgRaidVol* selectVolumeRecord(const CfgRaidDev* config, ULONG word) {
    if (word == 0) {
        return &config->volume;
    }
    // Sub-volumes are numbered from 1 because 0 means the top record. With two spans, word 2 gives
    // spans[1] and word 3 gives null, which the callers answer with NotServed.
    return word <= spanCountOf(config) ? &config->spans[word - 1] : nullptr;
}

// Selector word 2: the first map unless the record (or, for a sub-volume,
// the top record) migrates; then the word chooses.
const CfgRaidMap* selectMap(const CfgRaidDev* config, const CfgRaidVol* record, ULONG word) {
    // A word above 1 is refused whether or not a migration runs, as a record is read here through
    // maps 0 and 1. Word 1 without a migration is accepted but gives map 0, so a caller that asks
    // for both maps of a settled volume sees the same map twice. The top record's migration counts
    // for its sub-volumes too, which lets word 1 reach their second map.
    if (word > 1) {
        return nullptr;
    }
    const bool migrating = record->migrating() || (record != &config->volume && config->volume.migrating());
    return &record->maps[migrating ? word : 0];
}

// How many member slots of a map may be read: its count, never more than a
// map holds (the count comes from the disks).
ULONG readableMembers(const CfgRaidMap& map) {
    return map.memberCount < kCfgMapMaxMembers ? map.memberCount : kCfgMapMaxMembers;
}


// Builds the product text of a volume that isn't shown as a single disk. The recovery mirror is
// tested first, since its role text replaces the RAID level altogether; roles other than 1 and 2
// get the general text. Otherwise the level comes from the first map of the top record.
void putProductText(const RaidDev* raidDev, void* value) {
    const CfgRaidDev* config = raidDev->config;
    if ((config->flags & CfgRaidDevFlag::RecoveryMirror) != 0) {
        const ULONG roles = config->getVyxRoles();
        const char* text = roles == 1 ? "YVN Master" : roles == 2 ? "YVN Recovery" : "Recovery Volume";
        putFieldText(value, kNameField, text, kNameField);
        return;
    }
    const CfgRaidMap& map = config->volume.maps[0];
    char text[kNameField] = {};
    // Four members at level 1 are presented as RAID 10 although the map records level 1. A
    // two-member map of the same level falls to the general form and reads "Raid 1 Volume".
    if (map.level == 1 && map.memberCount == 4) {
        formatText(text, sizeof(text), "Raid 10 Volume");
    } else {
        formatText(text, sizeof(text), "Raid %u Volume", static_cast<unsigned>(map.level));
    }
    putFieldText(value, kNameField, text, kNameField - 1);
}

// Serves two fields of different width: 32 bytes for the summary and 64 for the state. The local
// buffer caps the length at 64 whatever size is passed, and at most bytes - 1 characters are
// handed on, 31 or 63 for the two callers. A size of 0 must not be passed, because bytes - 1 would
// wrap.
void putProgressText(const CfgRaidDev* config, void* value, ULONG size) {
    char text[64] = {};
    const ULONG bytes = size < sizeof(text) ? size : sizeof(text);
    config->getProgressText(text, bytes);
    putFieldText(value, size, text, bytes - 1);
}

// Rounds down to whole MiB: 1,000,000 sectors give 488, and fewer than 2048 give 0. Field 323
// reports the exact sector count in 64 bits.
ULONG sizeMib(const CfgRaidDev* config) { return static_cast<ULONG>(config->sizeSectors >> kSectorsPerMibShift); }

// The runtime map, as opposed to the recorded one in config->volume.maps. It is null while the
// volume object hasn't been built, so callers need an answer for that case.
const RaidMap* lowMapOf(const RaidDev* raidDev) {
    return raidDev->volume != nullptr ? raidDev->volume->lowMap : nullptr;
}

bool migrating(const RaidDev* raidDev) { return raidDev->isMigrating(); }

// The array's metadata, stored with a configuration change.
void storeArrayMetadata(const RaidDev* raidDev, UCHAR bits) {
    // Does nothing for a volume without an array or an array without a metadata manager; the
    // change then stays in memory. Callers alter the configuration or the log first and call this
    // last, so that the store works from the new values. The raidDev must have a configuration,
    // which setField has checked by then.
    CfgArray* array = raidDev->config->array;
    if (array != nullptr && array->mpbMgr != nullptr) {
        array->mpbMgr->storeMpb(bits);
    }
}

// Another volume of the configuration, or a volume of this array's metadata
// that the engine keeps without building it, already has the name.
bool nameTakenByOther(const RaidQob* engine, const CfgRaidDev* config, const char* name) {
    // Two places are searched because a kept volume isn't built and the configuration manager's
    // lookup may not be the one to find it. Finding the volume itself under the name is no
    // conflict, hence the comparison with config.
    const RaidCfgMgr* manager = engine->raidCfgMgr;
    if (manager != nullptr) {
        const CfgRaidDev* holder = manager->findConfiguredRaidDev(name);
        if (holder != nullptr && holder != config) {
            return true;
        }
    }
    const CfgArray* array = config->array;
    if (array == nullptr) {
        return false;
    }
    // The kept count is bounded by the array's capacity before it drives the loop. Names are
    // compared over at most 16 characters, so a name that fills its field without a terminator is
    // still compared within bounds.
    const ULONG kept = array->keptCount < kCfgArrayMaxRaidDevs ? array->keptCount : kCfgArrayMaxRaidDevs;
    for (ULONG i = 0; i < kept; ++i) {
        if (strncmp(array->keptNames[i], name, kNameField) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- type 2

ULONG RaidQob::getVolume(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    // Answers come from two sources. The recorded configuration gives name, level, size and
    // states; the runtime volume and its map give what depends on the disks in use. An unknown
    // field leaves the value untouched and answers NoField, where the other volume types answer
    // NotServed.
    RaidDev* raidDev = selectRaidDev(engine, selector);
    if (raidDev == nullptr) {
        return AttrStatus::NoObject;
    }
    const CfgRaidDev* config = raidDev->config;
    const CfgRaidMap& first = config->volume.maps[0];
    const RaidMap* map = lowMapOf(raidDev);
    switch (fieldId) {
    case Field::SummarySize:
        putFieldU32(value, kSummaryRecordBytes);
        break;
    case Field::SummaryName:
        putFieldText(value, kNameField, config->name, kNameField);
        break;
    case Field::TargetId:
        putFieldU32(value, config->target);
        break;
    case Field::Level:
        putFieldU32(value, first.level);
        break;
    case Field::BlockSize:
        putFieldU32(value, kSectorBytes);
        break;
    case Field::SizeMib:
        putFieldU32(value, sizeMib(config));
        break;
    case Field::StripKb:
        // Two 512-byte sectors make a KiB, so a strip of 256 sectors is reported as 128.
        putFieldU32(value, first.stripSectors / 2);
        break;
    case Field::Members:
        putFieldU32(value, first.getMemberCount());
        break;
    case Field::ProgressText:
        putProgressText(config, value, 32);
        break;
    case Field::RaidState:
        putFieldU32(value, config->getRaidState());
        break;
    case Field::Domains:
        putFieldU32(value, first.domains);
        break;
    case Field::Migrating:
        putFieldU32(value, migrating(raidDev) ? 1 : 0);
        break;
    case Field::PendingAction:
        putFieldU32(value, config->pendingAction);
        break;
    case Field::ActionResult:
        putFieldU32(value, static_cast<ULONG>(config->actionResult));
        break;
    case Field::ArrayPosition: {
        // Without a manager or an array the position is -1, which the unsigned field carries as
        // 0xFFFFFFFF. Zero couldn't serve for this, as it is a valid index.
        const LONG position = engine->raidCfgMgr != nullptr && config->array != nullptr
                                  ? engine->raidCfgMgr->arrayIndex(config->array)
                                  : -1;
        putFieldU32(value, static_cast<ULONG>(position));
        break;
    }
    case Field::StateCode:
        putFieldU32(value, config->getStateCode());
        break;
    case Field::SourceMapState:
        putFieldU32(value, raidDev->volume != nullptr ? static_cast<ULONG>(raidDev->volume->getMapState(0)) : 0);
        break;
    case Field::ConfigFlags:
        putFieldU32(value, config->flags);
        break;
    case Field::MirrorStatus:
        // The recovery mirror's live status: which side is out, what the
        // partner does.
        putFieldU32(value, raidDev->isRecoveryMirror() ? raidDev->getVyxStatusWord() : 0);
        break;
    case Field::PhysSectorSize:
        // This field and the alignment and rotation-rate fields read the runtime map, and each has
        // a fixed answer for a volume without one: 512 for the sector size, 0 for the alignment
        // word and 1 for the rotation rate. The request still ends in Done, so the requester can't
        // tell a default from a measured value.
        putFieldU32(value, map != nullptr ? map->getMaxPhysSectorSize() : kSectorBytes);
        break;
    case Field::Alignment:
        putFieldU32(value, map != nullptr ? map->getAlignmentWord() : 0);
        break;
    case Field::MemberKindMix:
        putFieldU32(value, static_cast<ULONG>(raidDev->getMemberKindMix()));
        break;
    case Field::RotationRate:
        putFieldU32(value, map != nullptr ? map->getRotationRate() : 1);
        break;
    default:
        return AttrStatus::NoField;
    }
    return AttrStatus::Done;
}

ULONG RaidQob::setVolume(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    RaidDev* raidDev = selectRaidDev(engine, selector);
    if (raidDev == nullptr) {
        return AttrStatus::NoObject;
    }
    // The pending action is the one summary field that can be set; the rest of type 2 is
    // read-only. The volume is looked up first, so a bad index answers NoObject even when the
    // field is wrong as well.
    if (fieldId != Field::PendingAction) {
        return AttrStatus::NoField;
    }
    CfgRaidDev* config = raidDev->config;
    // While the array carries out volume actions a new one would be taken
    // up (or lost) in the middle of the run: it is refused silently.
    if (config->array != nullptr && config->array->volumeActionsRunning != 0) {
        host::logPrint(3, "RaidQob::setVolume: setMenuAction for RaidDev '%s' IGNORED\n", raidDev->name);
        return AttrStatus::Done;
    }
    // Records the action in the configuration and does no more: nothing is started from here.
    config->pendingAction = getFieldU32(value);
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- types 9, 10,
// 11, 13

ULONG RaidQob::getRaidDevField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    // One pair of entry points can serve four types because the field ids already carry the type:
    // 289 to 295, 321 to 324, 353 to 359 and 417 to 440 don't overlap. RaidDev::getField and
    // setField therefore need just the id, and the type isn't checked again.
    RaidDev* raidDev = selectRaidDev(engine, selector);
    return raidDev != nullptr ? raidDev->getField(fieldId, value) : AttrStatus::NoObject;
}

ULONG RaidQob::setRaidDevField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    RaidDev* raidDev = selectRaidDev(engine, selector);
    return raidDev != nullptr ? raidDev->setField(fieldId, value) : AttrStatus::NoObject;
}

ULONG RaidDev::getField(ULONG fieldId, void* value) {
    const CfgRaidDev* cfg = config;
    if (cfg == nullptr) {
        return AttrStatus::NoObject;
    }
    // When the volume is presented as one disk, its identity fields show that disk's vendor,
    // product, serial and revision. In the other case they are made up from the volume's name,
    // level and fixed texts. The choice is made once here and used by the identity fields alone.
    const Disk* single = singleDiskMember();
    switch (fieldId) {
    // ---- identity
    case Field::IdentitySize:
        putFieldU32(value, kIdentityRecordBytes);
        break;
    case Field::Vendor:
        putFieldText(value, kNameField, single != nullptr ? single->texts[0] : kVendorText, kNameField);
        break;
    case Field::Product:
        if (single != nullptr) {
            putFieldText(value, kNameField, single->texts[1], kNameField);
        } else {
            putProductText(this, value);
        }
        break;
    case Field::Serial:
        if (single != nullptr) {
            putFieldText(value, kNameField, single->serial, kNameField);
        } else {
            putFieldText(value, kNameField, cfg->name, kNameField - 1);
        }
        break;
    case Field::Revision:
        putFieldText(value, 8, single != nullptr ? single->texts[3] : kRevisionText, 8);
        break;
    case Field::Model:
        // The model text begins where the product text does: its first
        // 16 bytes are the product text the Disk keeps.
        if (single != nullptr) {
            putFieldText(value, kNameField, single->texts[1], kNameField);
        } else {
            putFieldText(value, kNameField, cfg->name, kNameField - 1);
        }
        break;
    case Field::VolumeId: {
        const MpbMgr* store = cfg->array != nullptr ? cfg->array->mpbMgr : nullptr;
        auto* out = static_cast<UCHAR*>(value);
        // Eight bytes are filled: the array's original family in bytes 0 to 3, the low 16 bits of
        // the sequence number in bytes 4 and 5, and zeros in 6 and 7. A sequence number of 0x12345
        // is thus stored as 0x2345. The zeros are written explicitly so that no old content of the
        // caller's buffer is returned. Without a metadata manager the family part is 0.
        putFieldU32(out, store != nullptr ? store->originalFamily : 0);
        const USHORT sequence = static_cast<USHORT>(cfg->sequenceNumber);
        memcpy(out + 4, &sequence, sizeof(sequence));
        memset(out + 6, 0, 2);
        break;
    }

    // ---- geometry
    case Field::GeometrySize:
        putFieldU32(value, kGeometryRecordBytes);
        break;
    case Field::GeometryBlockSize:
        putFieldU32(value, kSectorBytes);
        break;
    case Field::SizeSectors:
        putFieldU64(value, cfg->sizeSectors);
        break;
    case Field::TargetState:
        putFieldU32(value, cfg->getTargetState());
        break;

    // ---- host settings
    case Field::HostSettingsSize:
        putFieldU32(value, kHostSettingsRecordBytes);
        break;
    case Field::SettingA:
        // The first three settings are copied with the size of their own member, while the later
        // three go out as 32-bit words. Changing the type of one of these members changes how many
        // bytes the field writes into the caller's buffer.
        memcpy(value, &hostSetting0, sizeof(hostSetting0));
        break;
    case Field::SettingB:
        memcpy(value, &hostSetting1, sizeof(hostSetting1));
        break;
    case Field::SettingC:
        memcpy(value, &hostSetting2, sizeof(hostSetting2));
        break;
    case Field::SettingD:
        putFieldU32(value, hostSetting3);
        break;
    case Field::SettingE:
        putFieldU32(value, hostSetting4);
        break;
    case Field::SettingF:
        putFieldU32(value, hostSetting5);
        break;

    // ---- state
    case Field::StateSize:
        putFieldU32(value, kStateRecordBytes);
        break;
    case Field::Name:
        putFieldText(value, kNameField, cfg->name, kNameField);
        break;
    case Field::HostAddress:
        // Packs the address into one word with the path on top: path 1, target 2, lun 3 give
        // 0x010203. The casts widen path and target before they are shifted.
        putFieldU32(value, static_cast<ULONG>(path) << 16 | static_cast<ULONG>(target) << 8 | lun);
        break;
    case Field::StatePendingAction:
        putFieldU32(value, cfg->pendingAction);
        break;
    case Field::StateText:
        putProgressText(cfg, value, 64);
        break;
    case Field::StateRaidState:
        putFieldU32(value, cfg->getRaidState());
        break;
    case Field::StateMigrating:
        putFieldU32(value, migrating(this) ? 1 : 0);
        break;
    case Field::MigrationType:
        putFieldU32(value, static_cast<ULONG>(migrType));
        break;
    case Field::MigrationProgress:
        putFieldU32(value, cfg->migrationProgress());
        break;
    case Field::IoThrottle:
        putFieldU32(value, cfg->ioThrottleLevel);
        break;
    case Field::StateSizeMib:
        putFieldU32(value, sizeMib(cfg));
        break;
    case Field::ErrorLogEntries:
        putFieldU32(value, errorLog != nullptr ? errorLog->entryCount() : 0);
        break;
    case Field::ManagementWord:
        putFieldU32(value, managementWord);
        break;
    case Field::StateStateCode:
        putFieldU32(value, cfg->getStateCode());
        break;
    case Field::PolicyBytes:
        // The high policy byte goes into bits 8 to 15 and the low one into bits 0 to 7, so 1 and 2
        // read as 0x102.
        putFieldU32(value, static_cast<ULONG>(cfg->policyHigh) << 8 | cfg->policyLow);
        break;
    case Field::NvCacheLayerFlag:
        // No volume of this engine has a non-volatile cache layer.
        putFieldU32(value, 0);
        break;
    case Field::DefaultPair:
        // Two flag bits are moved to the lowest bit of separate bytes: 0x4 becomes 0x100 and 0x8
        // becomes 1. With both set the answer is 0x101, with neither it is 0.
        putFieldU32(value, ((cfg->flags & 0x4) != 0 ? 0x100u : 0u) | ((cfg->flags & 0x8) != 0 ? 1u : 0u));
        break;
    case Field::ActionParameter:
        putFieldU32(value, cfg->actionParameter);
        break;
    case Field::WriteCachePolicy:
        // The policy bits are reported in place, masked but not shifted down, so a reader must
        // compare them against the mask's own bit positions.
        putFieldU32(value, cfg->flags & CfgRaidDevFlag::WriteCacheMask);
        break;
    case Field::VerifyErrors:
        // The runtime counter is preferred while the volume object exists; the recorded one covers
        // the time without it. The bad-block count below follows the same rule.
        putFieldU32(value, volume != nullptr ? volume->verifyErrorCount : cfg->volume.verifyErrors);
        break;
    case Field::BadBlocks:
        putFieldU32(value, volume != nullptr ? volume->badBlockCount : cfg->volume.badBlocks);
        break;
    case Field::MirrorMaster:
        putFieldU32(value, isRecoveryMirror() ? static_cast<ULONG>(partnerIndex) : 0);
        break;
    case Field::PatrolState:
        putFieldU32(value, static_cast<ULONG>(patrolState));
        break;
    case Field::PatrolPosition:
        // Zero is reported both for a stopped patrol and for one at the very start; field 439
        // tells the two apart.
        putFieldU32(value, patrolState != RaidDevPatrol::Stopped && volume != nullptr
                               ? static_cast<ULONG>(volume->patrolLba)
                               : 0);
        break;
    default:
        return AttrStatus::NotServed;
    }
    return AttrStatus::Done;
}

// Returns Done also for some requests that change nothing, such as a refused name or a patrol
// position while no patrol runs. Fields that live in the configuration are followed by a metadata
// store where they must outlast a restart; host settings, the management word and the action
// parameter are changed in memory without one. Settings D and F can be read through getField but
// have no case here.
ULONG RaidDev::setField(ULONG fieldId, const void* value) {
    CfgRaidDev* cfg = config;
    if (cfg == nullptr) {
        return AttrStatus::NoObject;
    }
    switch (fieldId) {
    case Field::TargetState:
        // Bit 0 of the value decides and the other bits are ignored, so 1 and 3 both set the flag
        // and 2 clears it. The metadata is stored in either case, even when the flag already had
        // that state.
        if ((getFieldU32(value) & 1) != 0) {
            cfg->setFlags(CfgRaidDevFlag::SurvivesReset);
        } else {
            cfg->clearFlags(CfgRaidDevFlag::SurvivesReset);
        }
        storeArrayMetadata(this, kMpbStoreConfigChange);
        break;
    case Field::SettingA:
        memcpy(&hostSetting0, value, sizeof(hostSetting0));
        break;
    case Field::SettingB:
        memcpy(&hostSetting1, value, sizeof(hostSetting1));
        break;
    case Field::SettingC:
        memcpy(&hostSetting2, value, sizeof(hostSetting2));
        break;
    case Field::SettingE:
        hostSetting4 = getFieldU32(value);
        break;
    case Field::Name: {
        char next[kNameField];
        // The new name is prepared in a local buffer, so a name that fails validation leaves the
        // current one as it was. The checks run from cheap to costly: valid form, then unchanged,
        // then unique.
        if (!validateVolumeName(engine, value, next)) {
            break;  // the refusal is the configuration result code
        }
        // An unchanged name ends here with Done and spares the uniqueness search and a metadata
        // store.
        if (strncmp(next, cfg->name, kNameField) == 0) {
            break;
        }
        if (nameTakenByOther(engine, cfg, next)) {
            // A duplicate isn't reported through the status, which stays Done. The requester has
            // to look at the manager's last result to learn that the rename didn't happen.
            engine->raidCfgMgr->lastResult = ConfigResult::VolumeNameNotUnique;
            break;
        }
        // The volume object and its configuration each keep the name and must change together. The
        // terminator is written separately because the copied characters may fill the whole
        // length, and setName is then given the terminated copy. The store comes last so that it
        // records the new name.
        memcpy(name, next, kRaidDevNameChars);
        name[kRaidDevNameChars] = '\0';
        cfg->setName(name);
        storeArrayMetadata(this, kMpbStoreConfigChange);
        break;
    }
    case Field::IoThrottle: {
        const ULONG level = getFieldU32(value);
        // Levels 0, 1 and 2 pass. The comparison is unsigned, so a negative number sent as a word,
        // such as 0xFFFFFFFF for -1, is refused too, before either copy of the level is touched.
        if (level > kMaxIoThrottle) {
            return AttrStatus::BadValue;
        }
        cfg->setIoThrottle(level);
        // The level is kept twice: in the configuration, which the metadata store follows, and in
        // the volume object. Updating one alone would let the running volume and its configuration
        // disagree.
        throttleLevel = static_cast<LONG>(level);
        storeArrayMetadata(this, kMpbStoreConfigChange);
        break;
    }
    case Field::ErrorLogEntries:
        // Writing the entry count is the way to clear the log, so 0 is the one accepted value;
        // writing 5 answers NotServed and keeps the entries. Clearing a volume that has no log is
        // a success that does nothing.
        if (getFieldU32(value) != 0) {
            return AttrStatus::NotServed;
        }
        if (errorLog != nullptr) {
            errorLog->clear();
            // The log reaches the members behind a metadata store; without
            // one the cleared entries would come back at the next start.
            storeArrayMetadata(this, kMpbStoreCleanDirty);
        }
        break;
    case Field::ManagementWord:
        managementWord = getFieldU32(value);
        break;
    case Field::ActionParameter:
        cfg->actionParameter = getFieldU32(value);
        break;
    case Field::PatrolPosition:
        // The position belongs to the runtime volume and means something just while a patrol is
        // under way. At other times the write is dropped and the answer is still Done.
        if (patrolState != RaidDevPatrol::Stopped && volume != nullptr) {
            volume->patrolLba = getFieldU32(value);
        }
        break;
    default:
        return AttrStatus::NotServed;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 12

ULONG RaidQob::getErrorLogField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    RaidDev* raidDev = selectRaidDev(engine, selector);
    if (raidDev == nullptr) {
        return AttrStatus::NoObject;
    }
    // The field id is judged before the entry: an id outside 385 to 391 answers AccessRefused even
    // for a volume without a log, while a missing entry answers NotServed.
    if (fieldId != Field::ErrorLogSize && (fieldId < Field::FirstEntryField || fieldId > Field::LastEntryField)) {
        return AttrStatus::AccessRefused;
    }
    const ErrorLog* log = raidDev->errorLog;
    const ULONG entry = selector[1];
    // The test applies to the record-size field as well, so with three entries, entry 2 is served
    // and entry 3 answers NotServed for whichever field is asked. A requester can therefore walk
    // the entries upward until it is refused.
    if (log == nullptr || entry >= log->entryCount()) {
        return AttrStatus::NotServed;
    }
    if (fieldId == Field::ErrorLogSize) {
        putFieldU32(value, kErrorLogRecordBytes);
        return AttrStatus::Done;
    }
    // The six entry fields have the log's own sizes, which are the fields'.
    UCHAR field[8];
    // The ids 386 to 391 map to entry fields 0 to 5, so 388 asks for field 2. The entry is read
    // into a local buffer first, which keeps the caller's value untouched if the read fails. That
    // buffer must be at least as large as the largest size in kFieldSizes.
    if (log->getEntryField(entry, fieldId - Field::FirstEntryField, field) != 0) {
        return AttrStatus::NotServed;
    }
    memcpy(value, field, ErrorLog::kFieldSizes[fieldId - Field::FirstEntryField]);
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- type 14

ULONG RaidQob::getVolumeMigration(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    RaidDev* raidDev = selectRaidDev(engine, selector);
    if (raidDev == nullptr) {
        return AttrStatus::NoObject;
    }
    const CfgRaidVol* record = selectVolumeRecord(raidDev->config, selector[1]);
    if (record == nullptr) {
        return AttrStatus::NotServed;
    }
    // A running migration is reported as it runs: the record holds what was
    // last stored.
    const RaidVol* runtime = raidDev->volume;
    if (runtime != nullptr && selector[1] != 0) {
        const RaidMap* low = runtime->lowMap;
        const ULONG span = selector[1] - 1;
        // For a sub-volume the runtime counterpart is a member of the top volume's map, and
        // members hold volumes just at level 10 and above. Word 2 becomes span 1 and needs at
        // least two members. The second bound isn't redundant: a negative memberCount turns into a
        // huge number when cast, and kRaidMapMaxMembers still keeps the index inside the array.
        runtime = low != nullptr && low->level >= 10 && span < static_cast<ULONG>(low->memberCount) &&
                          span < static_cast<ULONG>(kRaidMapMaxMembers)
                      ? low->members[span].volume
                      : nullptr;
    }
    // A runtime volume that isn't migrating is treated like a missing one, so both fields below
    // fall back to the record together and can't mix a live state with a stored type.
    if (runtime != nullptr && runtime->migrating == 0) {
        runtime = nullptr;
    }
    switch (fieldId) {
    case Field::MigrationSize:
        putFieldU32(value, kMigrationRecordBytes);
        break;
    case Field::MigrationState:
        // A non-null runtime means a migration is in progress at this point, so the state is 1
        // without asking further.
        putFieldU32(value, runtime != nullptr ? 1u : record->migrationState);
        break;
    case Field::MigrationKind:
        putFieldU32(value, runtime != nullptr ? static_cast<ULONG>(runtime->migrType) : record->migrationType);
        break;
    case Field::MigrationZero:
        putFieldU32(value, 0);
        break;
    default:
        return AttrStatus::NotServed;
    }
    return AttrStatus::Done;
}

// ---------------------------------------------------------------- types 15, 16

namespace {

// The 64-bit start and per-member sizes are split over two fields each. A start at 0x100000800
// gives 0x800 in the low field and 1 in the high one, and a reader has to fetch both to rebuild
// it. The member count is reported as recorded; the limit from readableMembers applies where
// member slots are read.
ULONG getMapGeometryField(const CfgRaidMap& map, ULONG fieldId, void* value) {
    switch (fieldId) {
    case Field::MapSize:
        putFieldU32(value, kMapRecordBytes);
        break;
    case Field::MapState:
        putFieldU32(value, map.state);
        break;
    case Field::MapLevel:
        putFieldU32(value, map.level);
        break;
    case Field::MapMembers:
        putFieldU32(value, map.memberCount);
        break;
    case Field::MapStartLow:
        putFieldU32(value, static_cast<ULONG>(map.startLba));
        break;
    case Field::MapStripKb:
        putFieldU32(value, map.stripSectors / 2);
        break;
    case Field::MapPerMemberLow:
        putFieldU32(value, static_cast<ULONG>(map.blocksPerMember));
        break;
    case Field::MapStripesLow:
        putFieldU32(value, static_cast<ULONG>(map.stripeCount));
        break;
    case Field::MapDomains:
        putFieldU32(value, map.domains);
        break;
    case Field::MapStartHigh:
        putFieldU32(value, static_cast<ULONG>(map.startLba >> 32));
        break;
    case Field::MapPerMemberHigh:
        putFieldU32(value, static_cast<ULONG>(map.blocksPerMember >> 32));
        break;
    default:
        return AttrStatus::NotServed;
    }
    return AttrStatus::Done;
}

ULONG getMapMemberField(const CfgRaidMap& map, ULONG position, ULONG fieldId, void* value) {
    // A nested map lists sub-volumes, not disks: it has no member disk to show.
    if (map.nested() || position >= readableMembers(map)) {
        return AttrStatus::NotServed;
    }
    const CfgDisk* member = map.members[position].disk;
    if (member == nullptr) {
        return AttrStatus::NotServed;
    }
    // A configured member may have no disk object behind it. Its serial, role and type code come
    // from the configuration and are still served, while path, target and lun each read 0xFF to
    // show that there is no address.
    const Disk* disk = member->disk;
    switch (fieldId) {
    case Field::MemberSize:
        putFieldU32(value, kMemberRecordBytes);
        break;
    case Field::MemberSerial:
        putFieldText(value, kNameField, member->serial, kCfgSerialChars);
        break;
    case Field::MemberRole: {
        char role[kCfgDiskTypeNameBytes];
        member->getTypeName(role);
        putFieldText(value, kNameField, role, kNameField);
        break;
    }
    case Field::MemberPath:
        putFieldU32(value, disk != nullptr ? disk->path : 0xFF);
        break;
    case Field::MemberTarget:
        putFieldU32(value, disk != nullptr ? disk->target : 0xFF);
        break;
    case Field::MemberLun:
        putFieldU32(value, disk != nullptr ? disk->lun : 0xFF);
        break;
    case Field::MemberTypeCode:
        putFieldU32(value, member->getTypeCode());
        break;
    default:
        return AttrStatus::NotServed;
    }
    return AttrStatus::Done;
}

}  // namespace

ULONG RaidQob::getMapField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    RaidDev* raidDev = selectRaidDev(engine, selector);
    if (raidDev == nullptr) {
        return AttrStatus::NoObject;
    }
    const CfgRaidVol* record = selectVolumeRecord(raidDev->config, selector[1]);
    // The words narrow the choice step by step: volume, record, map and, for type 16, member. The
    // record must be known before selectMap is called, because that function reads through it. To
    // reach the disks under a nested map, word 1 has to name the sub-volume; with word 1 at 0 the
    // nested map's geometry is served but its members aren't.
    const CfgRaidMap* map = record != nullptr ? selectMap(raidDev->config, record, selector[2]) : nullptr;
    if (map == nullptr) {
        return AttrStatus::NotServed;
    }
    // Types 15 and 16 share this handler, and the field id alone decides between them. Word 3 of
    // the selector is read just for the member fields, so a type 15 request needs no more than
    // three words.
    if (fieldId >= Field::MapSize && fieldId <= Field::MapPerMemberHigh) {
        return getMapGeometryField(*map, fieldId, value);
    }
    if (fieldId >= Field::MemberSize && fieldId <= Field::MemberTypeCode) {
        return getMapMemberField(*map, selector[3], fieldId, value);
    }
    return AttrStatus::NotServed;
}

// ---------------------------------------------------------------- types 20, 21

ULONG RaidQob::getVolumeCacheField(RaidQob* engine, const ULONG* selector, const char*, ULONG fieldId, void* value) {
    RaidDev* raidDev = selectRaidDev(engine, selector);
    if (raidDev == nullptr) {
        return AttrStatus::NoObject;
    }
    switch (fieldId) {
    case Field::CacheSettingSize:
        putFieldU32(value, kCacheSettingRecordBytes);
        break;
    case Field::CacheSettingZero:
        putFieldU32(value, 0);
        break;
    case Field::CacheFlag:
        // Bit 0 of the configuration's flag byte is the whole answer; other bits in that byte are
        // kept from the requester.
        putFieldU32(value, raidDev->config->cacheFlagByte & 1u);
        break;
    case Field::CacheDirtySegments:
        // The volatile cache as it stands on the worker, where every change
        // to it is made: no write-back or host write lands halfway through
        // the count. No cache, or a volume it never held, has none.
        putFieldU32(value, engine->cacheMgr != nullptr ? engine->cacheMgr->dirtySegmentsOf(raidDev) : 0);
        break;
    default:
        return AttrStatus::NotServed;
    }
    return AttrStatus::Done;
}

ULONG RaidQob::checkVolumeCacheField(RaidQob* engine, const ULONG* selector, const char*, ULONG, void*) {
    // No field of the cache setting can be changed through this interface.
    return selectRaidDev(engine, selector) != nullptr ? AttrStatus::NotServed : AttrStatus::NoObject;
}

ULONG RaidQob::getVolumeCacheAction(RaidQob* engine, const ULONG* selector, const char*, ULONG, void*) {
    // The cache action belongs to the non-volatile cache manager and its
    // metadata; an engine without that manager has no action to report.
    // This engine builds no such manager, so the type is never served.
    if (engine == nullptr || engine->nvCacheMgr == nullptr) {
        return AttrStatus::NotServed;
    }
    // With a manager present the volume index matters: a missing volume answers NoObject and an
    // existing one NotServed. Neither path writes to the value.
    return selectRaidDev(engine, selector) != nullptr ? AttrStatus::NotServed : AttrStatus::NoObject;
}
